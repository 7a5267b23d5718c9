#include "ui/toolkit_core.hpp"

#include <algorithm>
#include <exception>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/tasks.hpp"

namespace tarnwick::ui {

void guarded(const char* what, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    spdlog::error("{}异常: {}", what, e.what());
  } catch (...) {
    spdlog::error("{}异常", what);
  }
}

EvalResult eval_failure(std::string error) {
  EvalResult result;
  result.error = std::move(error);
  return result;
}

// ---- GuiLoop ----

bool GuiLoop::add_end_wait(std::function<void()> end) {
  std::lock_guard<std::mutex> lock(waits_mutex_);
  if (loop_ended_) return false;
  end_waits_.push_back(std::move(end));
  return true;
}

void GuiLoop::end_all_waits() {
  std::vector<std::function<void()>> ends;
  {
    std::lock_guard<std::mutex> lock(waits_mutex_);
    loop_ended_ = true;
    ends.swap(end_waits_);
  }
  for (auto& end : ends) end();
}

void GuiLoop::window_built(const std::shared_ptr<CoreWindow>& window) {
  windows_.erase(std::remove_if(windows_.begin(), windows_.end(),
                                [](const std::weak_ptr<CoreWindow>& w) { return w.expired(); }),
                 windows_.end());
  windows_.push_back(window);
  ++live_windows_;
}

void GuiLoop::window_gone() {
  --live_windows_;
  if (live_windows_ == 0 && running_) stop_loop();
}

std::vector<std::shared_ptr<CoreWindow>> GuiLoop::live_windows() const {
  std::vector<std::shared_ptr<CoreWindow>> out;
  for (const auto& weak : windows_) {
    if (auto window = weak.lock(); window && !window->gone()) out.push_back(std::move(window));
  }
  return out;
}

// ---- CoreWindow ----

CoreWindow::CoreWindow(std::shared_ptr<GuiLoop> loop, WindowOptions options)
    : loop_(std::move(loop)), options_(std::move(options)) {
  if (options_.bridge) {
    std::weak_ptr<GuiLoop> weak = loop_;
    bridge_ = std::make_shared<BridgeHost>(options_.bridge, options_.bridge_origins,
                                           [weak](std::function<void()> fn) {
                                             if (auto loop = weak.lock()) loop->post(std::move(fn));
                                           });
  }
}

CoreWindow::~CoreWindow() = default;

void CoreWindow::on_gui(std::function<void(CoreWindow&)> fn) {
  auto run = [self = shared_from_this(), fn = std::move(fn)]() {
    if (!self->gone_) fn(*self);
  };
  if (loop_->is_gui_thread()) {
    run();
  } else {
    loop_->post(std::move(run));
  }
}

void CoreWindow::load_url(const std::string& url) {
  on_gui([url](CoreWindow& self) { self.native_load_url(url); });
}

void CoreWindow::load_html(const std::string& html) {
  on_gui([html](CoreWindow& self) { self.native_load_html(html, self.options_.html_base_url); });
}

void CoreWindow::reload() {
  on_gui([](CoreWindow& self) { self.native_reload(); });
}

void CoreWindow::evaluate_async(const std::string& script, std::function<void(EvalResult)> done) {
  auto run = [self = shared_from_this(), script, done = std::move(done)]() mutable {
    if (self->gone_) {
      if (done) done(eval_failure("window destroyed"));
      return;
    }
    const auto id = self->next_eval_++;
    self->pending_evals_[id] = std::move(done);
    std::weak_ptr<CoreWindow> weak = self;
    self->native_evaluate(script, [weak, id](EvalResult result) {
      if (auto window = weak.lock()) window->finish_eval(id, std::move(result));
    });
  };
  if (loop_->is_gui_thread()) {
    run();
  } else {
    loop_->post(std::move(run));
  }
}

void CoreWindow::finish_eval(std::uint64_t id, EvalResult result) {
  auto it = pending_evals_.find(id);
  if (it == pending_evals_.end()) return;  // answered already: the window went
  auto done = std::move(it->second);
  pending_evals_.erase(it);
  if (done) guarded("脚本结果处理", [&] { done(std::move(result)); });
}

EvalResult CoreWindow::evaluate(const std::string& script, std::chrono::milliseconds timeout) {
  if (loop_->is_gui_thread()) return eval_failure("evaluate would block the GUI thread");
  if (!exists()) return eval_failure("window destroyed");
  auto answer = std::make_shared<Answer<EvalResult>>();
  evaluate_async(script, [answer](EvalResult result) { answer->give(std::move(result)); });
  auto result = answer->wait_for(timeout);
  if (!result) return eval_failure("evaluation timed out");
  return std::move(*result);
}

void CoreWindow::show() {
  on_gui([](CoreWindow& self) { self.native_show(); });
}

void CoreWindow::hide() {
  on_gui([](CoreWindow& self) { self.native_hide(); });
}

void CoreWindow::restore() {
  on_gui([](CoreWindow& self) { self.native_restore(); });
}

void CoreWindow::destroy() {
  destroyed_ = true;
  on_gui([](CoreWindow& self) { self.native_destroy(); });
}

void CoreWindow::set_on_top(bool on_top) {
  on_gui([on_top](CoreWindow& self) { self.native_set_on_top(on_top); });
}

void CoreWindow::on_loaded(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  loaded_ = std::move(handler);
}

void CoreWindow::on_closing(std::function<bool()> handler) {
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  closing_ = std::move(handler);
}

void CoreWindow::on_load_failed(
    std::function<void(const std::string& url, const std::string& error)> handler) {
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  load_failed_ = std::move(handler);
}

void CoreWindow::on_page_crashed(std::function<void(const std::string& reason)> handler) {
  std::lock_guard<std::mutex> lock(handlers_mutex_);
  crashed_ = std::move(handler);
}

void CoreWindow::when_destroyed(std::function<void()> fn) {
  if (gone_) {
    fn();
    return;
  }
  on_destroyed_.push_back(std::move(fn));
}

void CoreWindow::native_built() { self_ = shared_from_this(); }

void CoreWindow::load_first_page() {
  if (options_.url) {
    native_load_url(*options_.url);
  } else if (options_.html) {
    native_load_html(*options_.html, options_.html_base_url);
  }
}

void CoreWindow::page_load_started() { current_load_failed_ = false; }

void CoreWindow::page_committed(std::string uri) { committed_uri_ = std::move(uri); }

void CoreWindow::page_loaded() {
  // Engines report a failed load as finished too; its handler has been told already.
  if (current_load_failed_) return;
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(handlers_mutex_);
    handler = loaded_;
  }
  if (handler) guarded("页面加载处理", handler);
}

bool CoreWindow::page_load_failed(const std::string& url, const std::string& error) {
  current_load_failed_ = true;
  std::function<void(const std::string&, const std::string&)> handler;
  {
    std::lock_guard<std::mutex> lock(handlers_mutex_);
    handler = load_failed_;
  }
  if (!handler) return false;
  // After the engine is through with the failed load: the handler may start the next one.
  std::weak_ptr<CoreWindow> weak = weak_from_this();
  loop_->post([weak, handler, url, error]() {
    auto self = weak.lock();
    if (!self || self->gone_) return;
    guarded("页面加载失败处理", [&] { handler(url, error); });
  });
  return true;
}

void CoreWindow::page_crashed(const std::string& reason) {
  std::function<void(const std::string&)> handler;
  {
    std::lock_guard<std::mutex> lock(handlers_mutex_);
    handler = crashed_;
  }
  if (handler) guarded("页面进程退出处理", [&] { handler(reason); });
}

bool CoreWindow::closing_requested() {
  std::function<bool()> handler;
  {
    std::lock_guard<std::mutex> lock(handlers_mutex_);
    handler = closing_;
  }
  bool allow = true;
  if (handler) guarded("窗口关闭处理", [&] { allow = handler(); });
  return allow;
}

void CoreWindow::bridge_message(std::string text, BridgeHost::Respond respond) {
  // The page that posted is the one committed now: a page still being navigated to has not
  // replaced it yet.
  bridge_->dispatch(std::move(text), origin_of(committed_uri_), std::move(respond));
}

std::string CoreWindow::bridge_script(std::string_view channel) const {
  return bridge_ ? bridge_->init_script(channel) : std::string();
}

void CoreWindow::native_gone() {
  if (gone_) return;
  auto keep = std::move(self_);
  gone_ = true;
  destroyed_ = true;
  auto evals = std::move(pending_evals_);
  // A plain reference, not a structured binding: clang 14 (the fuzz build) cannot capture those.
  for (auto& entry : evals) {
    auto& done = entry.second;
    if (done) guarded("脚本结果处理", [&] { done(eval_failure("window destroyed")); });
  }
  auto ends = std::move(on_destroyed_);
  for (auto& end : ends) guarded("窗口销毁处理", end);
  loop_->window_gone();
}

// ---- ToolkitCore ----

ToolkitCore::ToolkitCore(std::shared_ptr<GuiLoop> loop) : loop_(std::move(loop)) {}

ToolkitCore::~ToolkitCore() { loop_->end_all_waits(); }

void ToolkitCore::close_all() {
  for (auto& window : loop_->live_windows()) window->native_destroy();
  loop_->windows_.clear();
  loop_->end_all_waits();
}

std::shared_ptr<CoreWindow> ToolkitCore::build_and_count(const WindowOptions& options) {
  auto window = build_window(options);
  window->native_built();
  loop_->window_built(window);
  return window;
}

std::shared_ptr<Window> ToolkitCore::create_window(const WindowOptions& options) {
  if (options.url && options.html) throw ToolkitError("a window takes a url or html, not both");
  if (loop_->is_gui_thread()) return build_and_count(options);

  struct Request {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool abandoned = false;
    std::shared_ptr<CoreWindow> window;
    std::string error;
  };
  auto request = std::make_shared<Request>();
  std::weak_ptr<int> alive = alive_;
  loop_->post([this, alive, options, request]() {
    {
      std::lock_guard<std::mutex> lock(request->mutex);
      if (request->abandoned) return;
    }
    std::shared_ptr<CoreWindow> window;
    std::string error = "the toolkit is gone";
    try {
      if (!alive.expired()) {
        window = build_and_count(options);
        error.clear();
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
    bool abandoned = false;
    {
      std::lock_guard<std::mutex> lock(request->mutex);
      abandoned = request->abandoned;
      request->done = true;
      request->window = window;
      request->error = error;
    }
    request->cv.notify_all();
    if (abandoned && window) window->destroy();
  });
  std::unique_lock<std::mutex> lock(request->mutex);
  if (!request->cv.wait_for(lock, kWindowCreateWait, [&] { return request->done; })) {
    request->abandoned = true;
    throw ToolkitError("window creation timed out: " + options.title);
  }
  if (!request->window) throw ToolkitError("window creation failed: " + request->error);
  return request->window;
}

void ToolkitCore::run(std::function<void()> on_started, bool debug) {
  if (!loop_->may_run_here()) throw ToolkitError("the GUI loop runs on the toolkit's thread");
  if (loop_->quit_requested_.exchange(false)) return;
  loop_->debug_ = debug;
  debug_changed(debug);
  if (on_started) {
    post([on_started = std::move(on_started)]() { common::spawn("gui-started", on_started); });
  }
  loop_->running_ = true;
  {
    std::lock_guard<std::mutex> lock(loop_->waits_mutex_);
    loop_->loop_ended_ = false;
  }
  loop_->run_loop();
  loop_->running_ = false;
  loop_->quit_requested_ = false;
  loop_->end_all_waits();
}

void ToolkitCore::quit() {
  // run() may return and the toolkit go before the GUI thread comes to this; the loop stays.
  auto loop = loop_;
  loop->quit_requested_ = true;
  loop->post([loop]() {
    if (loop->running_ && loop->quit_requested_) loop->stop_loop();
  });
}

void ToolkitCore::post(std::function<void()> fn) { loop_->post(std::move(fn)); }

bool ToolkitCore::is_gui_thread() const { return loop_->is_gui_thread(); }

// Shows a dialog on the GUI thread and waits for its answer: nested on the GUI thread, blocking
// elsewhere. The wait ends with `fallback` when the loop ends first or the parent goes.
template <typename T>
T ToolkitCore::ask(const std::shared_ptr<CoreWindow>& parent,
                   std::function<void(std::function<void(T)>)> show, T fallback) {
  auto answer = std::make_shared<Answer<T>>();
  std::weak_ptr<int> alive = alive_;
  auto open = [alive, parent, show = std::move(show), answer, fallback]() {
    if (alive.expired() || (parent && parent->gone())) {
      answer->give(fallback);
      return;
    }
    if (parent) parent->when_destroyed([answer, fallback]() { answer->give(fallback); });
    show([answer](T value) { answer->give(std::move(value)); });
  };
  if (loop_->is_gui_thread()) {
    open();
    while (!answer->given()) loop_->run_nested_once();
    return answer->wait();
  }
  if (!loop_->add_end_wait([answer, fallback]() { answer->give(fallback); })) return fallback;
  loop_->post(std::move(open));
  return answer->wait();
}

bool ToolkitCore::confirm(Window& parent, const std::string& title, const std::string& message) {
  auto* core = dynamic_cast<CoreWindow*>(&parent);
  auto owner = core ? std::static_pointer_cast<CoreWindow>(core->shared_from_this()) : nullptr;
  return ask<bool>(
      owner,
      [this, owner, title, message](std::function<void(bool)> answer) {
        show_confirm(owner, title, message, std::move(answer));
      },
      false);
}

std::optional<std::string> ToolkitCore::open_file(Window& parent,
                                                  const std::vector<FileFilter>& filters) {
  using Path = std::optional<std::string>;
  auto* core = dynamic_cast<CoreWindow*>(&parent);
  auto owner = core ? std::static_pointer_cast<CoreWindow>(core->shared_from_this()) : nullptr;
  return ask<Path>(
      owner,
      [this, owner, filters](std::function<void(Path)> answer) {
        show_open_file(owner, filters, std::move(answer));
      },
      Path{});
}

}  // namespace tarnwick::ui
