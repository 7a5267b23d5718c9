#include "comments/monitor_support.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "common/text.hpp"

namespace tarnwick::comments {

Json monitor_result(bool success, std::string message) {
  return Json{{"success", success}, {"message", std::move(message)}};
}

void broadcast_event(const std::function<void(const std::string&, const Json&)>& broadcast,
                     const char* tag, const std::string& type, const Json& data) {
  try {
    broadcast(type, data);
  } catch (const std::exception& e) {
    spdlog::warn("{} 事件 {} 发送失败: {}", tag, type, e.what());
  }
}

// ---- CallbackBridge ----

CallbackBridge::CallbackBridge(std::vector<std::pair<std::string, Callback>> callbacks) {
  for (auto& [name, callback] : callbacks) {
    names_.push_back(name);
    callbacks_.emplace(std::move(name), std::move(callback));
  }
}

std::vector<std::string> CallbackBridge::method_names() const { return names_; }

Json CallbackBridge::call(const std::string& method, const Json& args) {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  const auto it = callbacks_.find(method);
  if (it == callbacks_.end()) throw std::runtime_error("monitor not available: " + method);
  if (args.is_array() && args.size() > 1) {
    throw std::invalid_argument(method + " takes one argument");
  }
  const Json data = args.is_array() && !args.empty() ? args[0] : Json();
  return it->second(data);
}

void CallbackBridge::detach() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  callbacks_.clear();
}

// ---- MonitorTasks ----

struct MonitorTasks::Gate {
  std::mutex mutex;
  std::condition_variable idle;
  bool open = true;
  int running = 0;
  common::StopSignal closing;
};

MonitorTasks::MonitorTasks(const common::Clock& clock)
    : clock_(clock), gate_(std::make_shared<Gate>()) {}

MonitorTasks::~MonitorTasks() { close(); }

MonitorTasks::Pass::Pass(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}

MonitorTasks::Pass::~Pass() {
  if (!gate_) return;
  std::lock_guard<std::mutex> lock(gate_->mutex);
  if (--gate_->running == 0) gate_->idle.notify_all();
}

MonitorTasks::Pass MonitorTasks::enter(const std::shared_ptr<Gate>& gate) {
  {
    std::lock_guard<std::mutex> lock(gate->mutex);
    if (!gate->open) return Pass(nullptr);
    ++gate->running;
  }
  return Pass(gate);
}

bool MonitorTasks::spawn(std::string name, std::function<void()> work) {
  auto pass = std::make_shared<Pass>(enter(gate_));
  if (!*pass) return false;
  try {
    common::spawn(std::move(name), [pass, work = std::move(work)] { work(); });
    return true;
  } catch (const std::exception& e) {
    spdlog::error("[弹幕监听] 无法启动后台线程: {}", e.what());
    return false;
  }
}

bool MonitorTasks::pause(common::Clock::duration d) const {
  return !clock_.wait_for(gate_->closing, d);
}

bool MonitorTasks::closing() const { return gate_->closing.is_set(); }

void MonitorTasks::close(std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->open = false;
  }
  gate_->closing.set();
  std::unique_lock<std::mutex> lock(gate_->mutex);
  if (!gate_->idle.wait_for(lock, limit, [&] { return gate_->running == 0; })) {
    spdlog::warn("[弹幕监听] 后台任务未及时结束");
  }
}

// ---- PeriodicCheck ----

void PeriodicCheck::start(MonitorTasks& tasks, std::string name, std::chrono::milliseconds interval,
                          std::function<bool()> pass) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_ && alive_) return;
  const std::uint64_t generation = ++generation_;
  running_ = true;
  alive_ = tasks.spawn(std::move(name), [this, &tasks, interval, generation, pass] {
    const auto current = [&] {
      std::lock_guard<std::mutex> lock(mutex_);
      return running_ && generation_ == generation;
    };
    while (current()) {
      if (!tasks.pause(interval) || !current()) break;
      if (!pass()) break;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation_ == generation) {
      running_ = false;
      alive_ = false;
    }
  });
  if (!alive_) running_ = false;
}

void PeriodicCheck::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
}

bool PeriodicCheck::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

// ---- page helpers ----

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return text.str();
}

std::string eval_text(ui::Window& window, const std::string& script,
                      std::chrono::milliseconds timeout) {
  const ui::EvalResult result = window.evaluate(script, timeout);
  if (!result.ok || !result.value.is_string()) return {};
  return result.value.get<std::string>();
}

bool wait_for_page_bridge(ui::Window& window, const MonitorTasks& tasks,
                          std::chrono::milliseconds limit, std::chrono::milliseconds poll,
                          std::chrono::milliseconds eval_timeout) {
  const auto deadline = tasks.clock().now() + limit;
  for (;;) {
    if (!window.exists()) return false;
    if (eval_text(window, "typeof window.tarnwick", eval_timeout) == "object") return true;
    if (tasks.clock().now() >= deadline) return false;
    if (!tasks.pause(poll)) return false;
  }
}

bool contains_ignoring_case(std::string_view text, std::string_view part) {
  return common::ascii_lower(text).find(common::ascii_lower(part)) != std::string::npos;
}

std::int64_t now_ms(const common::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             clock.system_now().time_since_epoch())
      .count();
}

std::string text_member(const Json& data, std::string_view key, std::string fallback) {
  if (!data.is_object()) return fallback;
  const auto it = data.find(key);
  if (it == data.end() || it->is_null()) return fallback;
  if (!it->is_string()) throw std::invalid_argument(std::string(key) + " is not text");
  return it->get<std::string>();
}

}  // namespace tarnwick::comments
