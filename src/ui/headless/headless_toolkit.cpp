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

struct HeadlessWindow::Core : GuiLoop {
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::thread::id owner = std::this_thread::get_id();
  std::thread::id gui = owner;
  bool stop = false;
  bool auto_loaded = false;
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

  bool is_gui_thread() const override {
    std::lock_guard<std::mutex> lock(mutex);
    return std::this_thread::get_id() == gui;
  }
  bool may_run_here() const override { return true; }

  // Notifying under the lock: a woken run() may end and its toolkit go at once.
  void post(std::function<void()> fn) override {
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

  void run_loop() override {
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = false;
      gui = std::this_thread::get_id();
    }
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [&] { return stop || !queue.empty(); });
        if (stop) break;
        fn = std::move(queue.front());
        queue.pop_front();
      }
      run_one(fn);
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      stop = false;
      gui = owner;
    }
    notify();
  }

  void stop_loop() override {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
    ++generation;
    cv.notify_all();
  }

  void run_nested_once() override {
    if (process_pending() > 0) return;
    unsigned long long seen = 0;
    std::unique_lock<std::mutex> lock(mutex);
    seen = generation;
    cv.wait_for(lock, std::chrono::milliseconds(5), [&] { return generation != seen; });
  }

  static void run_one(const std::function<void()>& fn) {
    guarded("GUI 线程任务", [&] {
      if (fn) fn();
    });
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

  // Runs `fn` on the GUI thread and gives its value; nothing when it could not run in time.
  template <typename T>
  std::optional<T> on_gui(std::function<T()> fn) {
    if (is_gui_thread()) return fn();
    auto answer = std::make_shared<Answer<T>>();
    post([answer, fn]() { answer->give(fn()); });
    return answer->wait_for(kHandlerWait);
  }
};

struct HeadlessWindow::State {
  mutable std::mutex mutex;
  std::vector<std::string> calls;
  bool visible = false;
  bool on_top = false;
  double opacity = 1.0;
  std::optional<std::string> url;
  std::optional<std::string> html;
  std::vector<Rule> rules;
};

HeadlessWindow::HeadlessWindow(std::shared_ptr<Core> core, WindowOptions options)
    : CoreWindow(core, std::move(options)),
      core_(std::move(core)),
      state_(std::make_shared<State>()) {
  state_->visible = !this->options().hidden;
  state_->on_top = this->options().on_top;
  state_->url = this->options().url;
  state_->html = this->options().html;
}

HeadlessWindow::~HeadlessWindow() = default;

void HeadlessWindow::record(std::string entry) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->calls.push_back(std::move(entry));
}

void HeadlessWindow::load(std::optional<std::string> url, std::optional<std::string> html,
                          std::string entry) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->calls.push_back(std::move(entry));
    if (!exists()) return;
    state_->url = std::move(url);
    state_->html = std::move(html);
  }
}

void HeadlessWindow::load_url(const std::string& url) {
  load(url, std::nullopt, "load_url:" + url);
  CoreWindow::load_url(url);
}

void HeadlessWindow::load_html(const std::string& html) {
  load(std::nullopt, html, "load_html:" + html);
  CoreWindow::load_html(html);
}

void HeadlessWindow::reload() {
  record("reload");
  CoreWindow::reload();
}

void HeadlessWindow::loaded_soon() {
  page_load_started();
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (!core_->auto_loaded) return;
  }
  std::weak_ptr<CoreWindow> weak = weak_from_this();
  core_->post([weak]() {
    auto self = std::static_pointer_cast<HeadlessWindow>(weak.lock());
    if (self && !self->gone()) self->page_loaded();
  });
}

void HeadlessWindow::native_load_url(const std::string&) { loaded_soon(); }

void HeadlessWindow::native_load_html(const std::string&, const std::string&) { loaded_soon(); }

void HeadlessWindow::native_reload() { loaded_soon(); }

EvalResult HeadlessWindow::answer(const std::string& script) {
  std::optional<ScriptAnswer> rule;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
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
  record("evaluate:" + script);
  CoreWindow::evaluate_async(script, std::move(done));
}

void HeadlessWindow::native_evaluate(const std::string& script,
                                     std::function<void(EvalResult)> done) {
  // An engine answers later, never inside the call.
  core_->post([done = std::move(done), result = answer(script)]() { done(result); });
}

void HeadlessWindow::show() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->calls.push_back("show");
    if (exists()) state_->visible = true;
  }
  CoreWindow::show();
}

void HeadlessWindow::hide() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->calls.push_back("hide");
    if (exists()) state_->visible = false;
  }
  CoreWindow::hide();
}

void HeadlessWindow::restore() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->calls.push_back("restore");
    if (exists()) state_->visible = true;
  }
  CoreWindow::restore();
}

void HeadlessWindow::destroy() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->calls.push_back("destroy");
    state_->visible = false;
  }
  CoreWindow::destroy();
}

void HeadlessWindow::native_destroy() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->visible = false;
  }
  native_gone();
  core_->notify();
}

void HeadlessWindow::set_on_top(bool on_top) {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->calls.push_back(on_top ? "set_on_top:1" : "set_on_top:0");
    if (exists()) state_->on_top = on_top;
  }
  CoreWindow::set_on_top(on_top);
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
  return origin_of(options().html_base_url);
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
    const bool allow = closing_requested();
    if (allow) destroy();
    return allow;
  });
  return answer.value_or(false);
}

void HeadlessWindow::simulate_loaded() {
  core_->on_gui<bool>([this]() {
    if (!exists()) return false;
    page_loaded();
    return true;
  });
}

void HeadlessWindow::simulate_load_failed(const std::string& url, const std::string& error) {
  core_->on_gui<bool>([this, url, error]() {
    if (!exists()) return false;
    page_load_failed(url, error);
    page_loaded();  // engines report the failed load as finished as well
    return true;
  });
}

void HeadlessWindow::simulate_page_crashed(const std::string& reason) {
  core_->on_gui<bool>([this, reason]() {
    if (!exists()) return false;
    page_crashed(reason);
    return true;
  });
}

std::string HeadlessWindow::init_script() const {
  return bridge_script("function (text) { return Promise.resolve(text); }");
}

BridgeReply HeadlessWindow::post_bridge_message(const std::string& origin, const std::string& text,
                                                std::chrono::milliseconds timeout) {
  if (!has_bridge()) return BridgeReply::failure(nullptr, "window has no bridge");
  if (!exists()) return BridgeReply::failure(nullptr, "window destroyed");
  auto answer = std::make_shared<Answer<BridgeReply>>();
  auto core = core_;
  bridge_host()->dispatch(text, origin_of(origin), [answer, core](const BridgeReply& reply) {
    answer->give(reply);
    core->notify();
  });
  if (!core_->wait([&] { return answer->given(); }, timeout)) {
    return BridgeReply::failure(nullptr, "no reply in time");
  }
  return answer->wait();
}

BridgeReply HeadlessWindow::call_bridge(const std::string& origin, const std::string& method,
                                        const Json& args, std::chrono::milliseconds timeout) {
  if (!has_bridge()) return BridgeReply::failure(nullptr, "window has no bridge");
  static std::atomic<long long> next_id{1};
  return post_bridge_message(origin, bridge_host()->call_message(next_id++, method, args), timeout);
}

BridgeReply HeadlessWindow::call_bridge(const std::string& method, const Json& args,
                                        std::chrono::milliseconds timeout) {
  return call_bridge(page_origin(), method, args, timeout);
}

HeadlessToolkit::HeadlessToolkit() : HeadlessToolkit(std::make_shared<HeadlessWindow::Core>()) {}

HeadlessToolkit::HeadlessToolkit(std::shared_ptr<HeadlessWindow::Core> core)
    : ToolkitCore(core), core_(std::move(core)) {}

HeadlessToolkit::~HeadlessToolkit() {
  // As on an engine, windows go with their toolkit; the core lets go of them and of what was
  // posted, so that neither keeps the other alive.
  if (core_->is_gui_thread()) close_all();
  std::vector<std::shared_ptr<HeadlessWindow>> windows;
  std::deque<std::function<void()>> queue;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    windows.swap(core_->windows);
    queue.swap(core_->queue);
  }
}

std::shared_ptr<CoreWindow> HeadlessToolkit::build_window(const WindowOptions& options) {
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->create_failure) throw ToolkitError(*core_->create_failure);
  }
  auto window = std::make_shared<HeadlessWindow>(core_, options);
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->windows.push_back(window);
  }
  window->load_first_page();
  core_->notify();
  return window;
}

void HeadlessToolkit::show_confirm(const std::shared_ptr<CoreWindow>&, const std::string& title,
                                   const std::string& message, std::function<void(bool)> answer) {
  std::function<bool(const std::string&, const std::string&)> handler;
  bool value = false;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->dialogs.push_back("confirm:" + title + ":" + message);
    handler = core_->confirm_handler;
    value = core_->confirm_answer;
  }
  answer(handler ? handler(title, message) : value);
}

void HeadlessToolkit::show_open_file(const std::shared_ptr<CoreWindow>&,
                                     const std::vector<FileFilter>& filters,
                                     std::function<void(std::optional<std::string>)> answer) {
  std::string names;
  for (const auto& filter : filters) {
    if (!names.empty()) names += ",";
    names += filter.name;
  }
  std::optional<std::string> path;
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->dialogs.push_back("open_file:" + names);
    path = core_->open_file_answer;
  }
  answer(std::move(path));
}

std::optional<int> HeadlessToolkit::set_shown_windows_opacity(double opacity) {
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (!core_->composited) return std::nullopt;
  }
  int changed = 0;
  for (const auto& window : windows()) {
    if (!window->exists()) continue;
    std::lock_guard<std::mutex> lock(window->state_->mutex);
    if (!window->state_->visible) continue;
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

bool HeadlessToolkit::running() const { return core_->running(); }

bool HeadlessToolkit::debug() const { return core_->debug(); }

}  // namespace tarnwick::ui
