#include "ui/headless/headless_toolkit.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "common/tasks.hpp"

namespace tarnwick::ui {

EvalResult eval_value(Json value) {
  EvalResult result;
  result.ok = true;
  result.value = std::move(value);
  return result;
}

EvalResult eval_error(std::string message) {
  EvalResult result;
  result.error = std::move(message);
  return result;
}

namespace {

struct Rule {
  ScriptMatch match;
  ScriptAnswer answer;
};

ScriptMatch contains(std::string fragment) {
  return [fragment = std::move(fragment)](const std::string& script) {
    return script.find(fragment) != std::string::npos;
  };
}

// A rule, if any, for `script`, the most recent first.
std::optional<ScriptAnswer> find_rule(const std::vector<Rule>& rules, const std::string& script) {
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) {
    if (it->match(script)) return it->answer;
  }
  return std::nullopt;
}

constexpr auto kHandlerWait = std::chrono::seconds(10);

}  // namespace

struct HeadlessWindow::Core {
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::thread::id owner = std::this_thread::get_id();
  std::thread::id gui = owner;
  bool running = false;
  bool stop = false;
  bool quit_requested = false;
  bool debug = false;
  bool auto_loaded = false;
  int live_windows = 0;
  // Moves on every post and notify, so waiters see that something happened.
  unsigned long long generation = 0;
  std::vector<std::shared_ptr<HeadlessWindow>> windows;
  std::vector<Rule> rules;
  bool confirm_answer = false;
  std::function<bool(const std::string&, const std::string&)> confirm_handler;
  std::optional<std::string> open_file_answer;
  std::vector<std::string> dialogs;
  std::optional<std::string> create_failure;
  bool composited = true;

  bool is_gui_thread() const {
    std::lock_guard<std::mutex> lock(mutex);
    return std::this_thread::get_id() == gui;
  }

  // Notifying under the lock: a woken run() may end and its toolkit go at once.
  void post(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(std::move(fn));
    ++generation;
    cv.notify_all();
  }

  void notify() {
    std::lock_guard<std::mutex> lock(mutex);
    ++generation;
    cv.notify_all();
  }

  static void run_one(const std::function<void()>& fn) {
    try {
      if (fn) fn();
    } catch (const std::exception& e) {
      spdlog::error("GUI 线程任务异常: {}", e.what());
    } catch (...) {
      spdlog::error("GUI 线程任务异常");
    }
  }

  std::size_t process_pending() {
    if (!is_gui_thread()) return 0;
    std::size_t count = 0;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (queue.empty()) return count;
        fn = std::move(queue.front());
        queue.pop_front();
      }
      run_one(fn);
      ++count;
    }
  }

  // On the GUI thread posted functions run meanwhile; elsewhere this only waits (the GUI thread
  // or the test's own threads make the condition true).
  bool wait(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    const bool gui_thread = is_gui_thread();
    for (;;) {
      unsigned long long seen = 0;
      {
        std::lock_guard<std::mutex> lock(mutex);
        seen = generation;
      }
      if (gui_thread) process_pending();
      if (condition()) return true;
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return false;
      // Conditions may also change without a post or notify (a test's own state), so look
      // again soon in any case.
      std::unique_lock<std::mutex> lock(mutex);
      cv.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(5)),
                    [&] { return generation != seen; });
    }
  }

  // Runs `fn` on the GUI thread and gives its value; false-y default when it could not run.
  template <typename T>
  std::optional<T> on_gui(std::function<T()> fn) {
    if (is_gui_thread()) return fn();
    struct Slot {
      std::mutex mutex;
      std::condition_variable cv;
      std::optional<T> value;
    };
    auto slot = std::make_shared<Slot>();
    post([slot, fn]() {
      T value = fn();
      {
        std::lock_guard<std::mutex> lock(slot->mutex);
        slot->value = std::move(value);
      }
      slot->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(slot->mutex);
    slot->cv.wait_for(lock, kHandlerWait, [&] { return slot->value.has_value(); });
    return slot->value;
  }

  void window_gone() {
    std::lock_guard<std::mutex> lock(mutex);
    --live_windows;
    if (live_windows == 0 && running) stop = true;
    ++generation;
    cv.notify_all();
  }
};

struct HeadlessWindow::State {
  mutable std::mutex mutex;
  std::vector<std::string> calls;
  bool visible = false;
  bool on_top = false;
  double opacity = 1.0;
  bool destroyed = false;
  std::optional<std::string> url;
  std::optional<std::string> html;
  std::vector<Rule> rules;
  std::function<void()> on_loaded;
  std::function<bool()> on_closing;
};

HeadlessWindow::HeadlessWindow(std::shared_ptr<Core> core, WindowOptions options)
    : core_(std::move(core)), options_(std::move(options)), state_(std::make_shared<State>()) {
  state_->visible = !options_.hidden;
  state_->on_top = options_.on_top;
  state_->url = options_.url;
  state_->html = options_.html;
  if (options_.bridge) {
    std::weak_ptr<Core> weak = core_;
    bridge_ = std::make_shared<BridgeHost>(options_.bridge, options_.bridge_origins,
                                           [weak](std::function<void()> fn) {
                                             if (auto core = weak.lock()) core->post(std::move(fn));
                                           });
  }
}

HeadlessWindow::~HeadlessWindow() = default;

void HeadlessWindow::record(std::string entry) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->calls.push_back(std::move(entry));
}

void HeadlessWindow::load(std::optional<std::string> url, std::optional<std::string> html,
                          std::string entry) {
  bool fire = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->calls.push_back(std::move(entry));
    if (state_->destroyed) return;
    state_->url = std::move(url);
    state_->html = std::move(html);
  }
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    fire = core_->auto_loaded;
  }
  if (fire) {
    auto state = state_;
    core_->post([state]() {
      std::function<void()> handler;
      {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (state->destroyed) return;
        handler = state->on_loaded;
      }
      if (handler) handler();
    });
  }
}

void HeadlessWindow::load_url(const std::string& url) {
  load(url, std::nullopt, "load_url:" + url);
}

void HeadlessWindow::load_html(const std::string& html) {
  load(std::nullopt, html, "load_html:" + html);
}

EvalResult HeadlessWindow::answer(const std::string& script) {
  std::optional<ScriptAnswer> rule;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->calls.push_back("evaluate:" + script);
    if (state_->destroyed) return eval_error("window destroyed");
    rule = find_rule(state_->rules, script);
  }
  if (!rule) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    rule = find_rule(core_->rules, script);
  }
  if (!rule) return eval_value(nullptr);
  try {
    return (*rule)(script);
  } catch (const std::exception& e) {
    return eval_error(e.what());
  } catch (...) {
    return eval_error("unknown error");
  }
}

void HeadlessWindow::evaluate_async(const std::string& script,
                                    std::function<void(EvalResult)> done) {
  auto result = answer(script);
  if (!done) return;
  core_->post([done = std::move(done), result = std::move(result)]() { done(result); });
}

EvalResult HeadlessWindow::evaluate(const std::string& script, std::chrono::milliseconds) {
  if (core_->is_gui_thread()) return eval_error("evaluate would block the GUI thread");
  return answer(script);
}

void HeadlessWindow::show() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->calls.push_back("show");
  if (!state_->destroyed) state_->visible = true;
}

void HeadlessWindow::hide() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->calls.push_back("hide");
  if (!state_->destroyed) state_->visible = false;
}

void HeadlessWindow::restore() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->calls.push_back("restore");
  if (!state_->destroyed) state_->visible = true;
}

void HeadlessWindow::destroy() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->calls.push_back("destroy");
    if (state_->destroyed) return;
    state_->destroyed = true;
    state_->visible = false;
  }
  core_->window_gone();
}

void HeadlessWindow::set_on_top(bool on_top) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->calls.push_back(on_top ? "set_on_top:1" : "set_on_top:0");
  if (!state_->destroyed) state_->on_top = on_top;
}

bool HeadlessWindow::exists() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return !state_->destroyed;
}

std::string HeadlessWindow::title() const { return options_.title; }

void HeadlessWindow::on_loaded(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->on_loaded = std::move(handler);
}

void HeadlessWindow::on_closing(std::function<bool()> handler) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->on_closing = std::move(handler);
}

std::function<bool()> HeadlessWindow::closing_handler() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->on_closing;
}

std::function<void()> HeadlessWindow::loaded_handler() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->on_loaded;
}

std::vector<std::string> HeadlessWindow::calls() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->calls;
}

void HeadlessWindow::clear_calls() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->calls.clear();
}

bool HeadlessWindow::called(const std::string& entry) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return std::find(state_->calls.begin(), state_->calls.end(), entry) != state_->calls.end();
}

std::vector<std::string> HeadlessWindow::scripts() const {
  static const std::string kPrefix = "evaluate:";
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (const auto& entry : state_->calls) {
    if (entry.compare(0, kPrefix.size(), kPrefix) == 0) out.push_back(entry.substr(kPrefix.size()));
  }
  return out;
}

bool HeadlessWindow::visible() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->visible;
}

double HeadlessWindow::opacity() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->opacity;
}

bool HeadlessWindow::on_top() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->on_top;
}

std::optional<std::string> HeadlessWindow::url() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->url;
}

std::optional<std::string> HeadlessWindow::html() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->html;
}

std::string HeadlessWindow::page_origin() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->url) return origin_of(*state_->url);
  return origin_of(options_.html_base_url);
}

void HeadlessWindow::add_script_rule(std::string fragment, ScriptAnswer answer) {
  add_script_rule(contains(std::move(fragment)), std::move(answer));
}

void HeadlessWindow::add_script_rule(ScriptMatch match, ScriptAnswer answer) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->rules.push_back({std::move(match), std::move(answer)});
}

bool HeadlessWindow::simulate_close() {
  auto answer = core_->on_gui<bool>([this]() {
    if (!exists()) return false;
    bool allow = true;
    if (auto handler = closing_handler()) {
      try {
        allow = handler();
      } catch (const std::exception& e) {
        spdlog::error("窗口关闭处理异常: {}", e.what());
      }
    }
    if (allow) destroy();
    return allow;
  });
  return answer.value_or(false);
}

void HeadlessWindow::simulate_loaded() {
  core_->on_gui<bool>([this]() {
    if (!exists()) return false;
    if (auto handler = loaded_handler()) handler();
    return true;
  });
}

std::string HeadlessWindow::init_script() const {
  if (!bridge_) return {};
  return bridge_->init_script("function (text) { return Promise.resolve(text); }");
}

BridgeReply HeadlessWindow::post_bridge_message(const std::string& origin, const std::string& text,
                                                std::chrono::milliseconds timeout) {
  if (!bridge_) return BridgeReply::failure(nullptr, "window has no bridge");
  if (!exists()) return BridgeReply::failure(nullptr, "window destroyed");
  struct Slot {
    std::mutex mutex;
    std::optional<BridgeReply> reply;
  };
  auto slot = std::make_shared<Slot>();
  auto core = core_;
  bridge_->dispatch(text, origin_of(origin), [slot, core](const BridgeReply& reply) {
    {
      std::lock_guard<std::mutex> lock(slot->mutex);
      slot->reply = reply;
    }
    core->notify();
  });
  const bool answered = core_->wait(
      [&] {
        std::lock_guard<std::mutex> lock(slot->mutex);
        return slot->reply.has_value();
      },
      timeout);
  if (!answered) return BridgeReply::failure(nullptr, "no reply in time");
  std::lock_guard<std::mutex> lock(slot->mutex);
  return *slot->reply;
}

BridgeReply HeadlessWindow::call_bridge(const std::string& origin, const std::string& method,
                                        const Json& args, std::chrono::milliseconds timeout) {
  if (!bridge_) return BridgeReply::failure(nullptr, "window has no bridge");
  static std::atomic<long long> next_id{1};
  return post_bridge_message(origin, bridge_->call_message(next_id++, method, args), timeout);
}

BridgeReply HeadlessWindow::call_bridge(const std::string& method, const Json& args,
                                        std::chrono::milliseconds timeout) {
  return call_bridge(page_origin(), method, args, timeout);
}

HeadlessToolkit::HeadlessToolkit() : core_(std::make_shared<HeadlessWindow::Core>()) {}

HeadlessToolkit::~HeadlessToolkit() {
  // Windows hold the core; the core lets go of them so that neither keeps the other alive.
  std::vector<std::shared_ptr<HeadlessWindow>> windows;
  std::deque<std::function<void()>> queue;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    windows.swap(core_->windows);
    queue.swap(core_->queue);
  }
}

std::shared_ptr<Window> HeadlessToolkit::create_window(const WindowOptions& options) {
  bool auto_loaded = false;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->create_failure) throw ToolkitError(*core_->create_failure);
    auto_loaded = core_->auto_loaded;
  }
  if (options.url && options.html) throw ToolkitError("a window takes a url or html, not both");
  auto window = std::make_shared<HeadlessWindow>(core_, options);
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->windows.push_back(window);
    ++core_->live_windows;
    ++core_->generation;
  }
  core_->cv.notify_all();
  if (auto_loaded && (options.url || options.html)) {
    std::weak_ptr<HeadlessWindow> weak = window;
    core_->post([weak]() {
      auto window = weak.lock();
      if (!window || !window->exists()) return;
      if (auto handler = window->loaded_handler()) handler();
    });
  }
  return window;
}

void HeadlessToolkit::run(std::function<void()> on_started, bool debug) {
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->quit_requested) {
      core_->quit_requested = false;
      return;
    }
    core_->running = true;
    core_->stop = false;
    core_->debug = debug;
    core_->gui = std::this_thread::get_id();
  }
  if (on_started) {
    core_->post(
        [on_started = std::move(on_started)]() { common::spawn("gui-started", on_started); });
  }
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock<std::mutex> lock(core_->mutex);
      core_->cv.wait(lock, [&] { return core_->stop || !core_->queue.empty(); });
      if (core_->stop) break;
      fn = std::move(core_->queue.front());
      core_->queue.pop_front();
    }
    HeadlessWindow::Core::run_one(fn);
  }
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->running = false;
    core_->stop = false;
    core_->quit_requested = false;
    core_->gui = core_->owner;
  }
  core_->notify();
}

void HeadlessToolkit::quit() {
  // run() may return and the toolkit go as soon as `stop` is seen; the core stays until here.
  auto core = core_;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    if (core->running) {
      core->stop = true;
    } else {
      core->quit_requested = true;
    }
  }
  core->notify();
}

void HeadlessToolkit::post(std::function<void()> fn) { core_->post(std::move(fn)); }

bool HeadlessToolkit::is_gui_thread() const { return core_->is_gui_thread(); }

bool HeadlessToolkit::confirm(Window&, const std::string& title, const std::string& message) {
  std::function<bool(const std::string&, const std::string&)> handler;
  bool answer = false;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->dialogs.push_back("confirm:" + title + ":" + message);
    handler = core_->confirm_handler;
    answer = core_->confirm_answer;
  }
  return handler ? handler(title, message) : answer;
}

std::optional<std::string> HeadlessToolkit::open_file(Window&,
                                                      const std::vector<FileFilter>& filters) {
  std::string names;
  for (const auto& filter : filters) {
    if (!names.empty()) names += ",";
    names += filter.name;
  }
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->dialogs.push_back("open_file:" + names);
  return core_->open_file_answer;
}

std::optional<int> HeadlessToolkit::set_shown_windows_opacity(double opacity) {
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (!core_->composited) return std::nullopt;
  }
  int changed = 0;
  for (const auto& window : windows()) {
    std::lock_guard<std::mutex> lock(window->state_->mutex);
    if (window->state_->destroyed || !window->state_->visible) continue;
    window->state_->opacity = opacity;
    ++changed;
  }
  return changed;
}

void HeadlessToolkit::set_composited(bool composited) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->composited = composited;
}

std::vector<std::shared_ptr<HeadlessWindow>> HeadlessToolkit::windows() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->windows;
}

std::shared_ptr<HeadlessWindow> HeadlessToolkit::find_window(const std::string& title) const {
  const auto all = windows();
  for (auto it = all.rbegin(); it != all.rend(); ++it) {
    if ((*it)->title() == title && (*it)->exists()) return *it;
  }
  return nullptr;
}

std::shared_ptr<HeadlessWindow> HeadlessToolkit::wait_for_window(
    const std::string& title, std::chrono::milliseconds timeout) {
  std::shared_ptr<HeadlessWindow> found;
  core_->wait(
      [&] {
        found = find_window(title);
        return found != nullptr;
      },
      timeout);
  return found;
}

void HeadlessToolkit::add_script_rule(std::string fragment, ScriptAnswer answer) {
  add_script_rule(contains(std::move(fragment)), std::move(answer));
}

void HeadlessToolkit::add_script_rule(ScriptMatch match, ScriptAnswer answer) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->rules.push_back({std::move(match), std::move(answer)});
}

void HeadlessToolkit::set_confirm_answer(bool answer) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->confirm_answer = answer;
}

void HeadlessToolkit::set_confirm_handler(
    std::function<bool(const std::string&, const std::string&)> handler) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->confirm_handler = std::move(handler);
}

void HeadlessToolkit::set_open_file_answer(std::optional<std::string> path) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->open_file_answer = std::move(path);
}

std::vector<std::string> HeadlessToolkit::dialogs() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->dialogs;
}

void HeadlessToolkit::fail_window_creation(std::optional<std::string> error) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->create_failure = std::move(error);
}

void HeadlessToolkit::set_auto_loaded(bool on) {
  std::lock_guard<std::mutex> lock(core_->mutex);
  core_->auto_loaded = on;
}

std::size_t HeadlessToolkit::process_pending() { return core_->process_pending(); }

bool HeadlessToolkit::run_until(const std::function<bool()>& condition,
                                std::chrono::milliseconds timeout) {
  if (!core_->is_gui_thread()) return false;
  return core_->wait(condition, timeout);
}

bool HeadlessToolkit::running() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->running;
}

bool HeadlessToolkit::debug() const {
  std::lock_guard<std::mutex> lock(core_->mutex);
  return core_->debug;
}

}  // namespace tarnwick::ui
