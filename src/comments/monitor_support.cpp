#include "comments/monitor_support.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <utility>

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

// ---- SilenceWatch ----

namespace {

long long whole_seconds(common::Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// A step of the watch that fails is logged; the watch goes on.
void run_step(const std::function<void()>& step, const std::string& tag, const char* what) {
  if (!step) return;
  try {
    step();
  } catch (const std::exception& e) {
    spdlog::debug("{} {}失败: {}", tag, what, e.what());
  }
}

}  // namespace

SilenceWatch::SilenceWatch(std::string name, std::string tag, MonitorTasks& tasks,
                           net::FeedStatusSink sink, Steps steps, std::chrono::milliseconds limit,
                           std::chrono::milliseconds slow_retry)
    : name_(std::move(name)),
      tag_(std::move(tag)),
      tasks_(tasks),
      sink_(std::move(sink)),
      steps_(std::move(steps)),
      limit_(limit),
      slow_retry_(slow_retry) {}

SilenceWatch::~SilenceWatch() { halt(); }

void SilenceWatch::start() {
  auto wake = std::make_shared<common::StopSignal>();
  std::shared_ptr<common::StopSignal> previous;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation = ++generation_;
    previous = std::exchange(wake_, wake);
    running_ = true;
    stage_ = Stage::watching;
    quiet_since_ = tasks_.clock().now();
    seen_reports_ = reports_.load(std::memory_order_acquire);
    // The first report after a start says "connected", even when the feed was connected before.
    said_.reset();
    wake_on_report_ = true;
  }
  // A watch of an earlier start ends at once.
  if (previous) previous->set();
  if (!tasks_.spawn(name_, [this, generation, wake] { run(generation, wake); })) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation_ == generation) {
      running_ = false;
      wake_on_report_ = false;
    }
  }
}

void SilenceWatch::start_if_idle() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (running_) return;
  }
  start();
}

void SilenceWatch::report() {
  last_report_.store(tasks_.clock().now().time_since_epoch().count(), std::memory_order_relaxed);
  reports_.fetch_add(1, std::memory_order_release);
  if (!wake_on_report_.load(std::memory_order_acquire)) return;
  std::shared_ptr<common::StopSignal> wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    wake = wake_;
  }
  if (wake) wake->set();
}

void SilenceWatch::stop() { end(false); }

void SilenceWatch::halt() { end(true); }

bool SilenceWatch::running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

void SilenceWatch::end(bool quietly) {
  // After any state the watch is sending: "stopped" is the last word.
  std::lock_guard<std::mutex> order(emit_mutex_);
  std::shared_ptr<common::StopSignal> wake;
  bool say = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    running_ = false;
    wake = std::move(wake_);
    say = spoken_ && !quietly;
    spoken_ = false;
    said_.reset();
    wake_on_report_ = false;
  }
  if (wake) wake->set();
  if (!say || !sink_) return;
  try {
    sink_(net::FeedState::stopped, "监听已停止");
  } catch (const std::exception& e) {
    spdlog::error("{} 状态通知出错: {}", tag_, e.what());
  }
}

bool SilenceWatch::emit(std::uint64_t generation, net::FeedState state, const std::string& detail) {
  std::lock_guard<std::mutex> order(emit_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation_ != generation) return false;
    said_ = state;
    spoken_ = true;
    wake_on_report_ = state != net::FeedState::connected;
  }
  if (!sink_) return true;
  try {
    sink_(state, detail);
  } catch (const std::exception& e) {
    spdlog::error("{} 状态通知出错: {}", tag_, e.what());
  }
  return true;
}

void SilenceWatch::run(std::uint64_t generation, std::shared_ptr<common::StopSignal> wake) {
  const common::Clock& clock = tasks_.clock();
  for (;;) {
    // Reset before the reports are looked at: one that comes later sets it again and ends the
    // wait below at once.
    wake->reset();
    bool recovered = false;
    bool was_troubled = false;
    bool due = false;
    common::Clock::duration pause{};
    Stage stage = Stage::watching;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (generation_ != generation || tasks_.closing()) return;
      const common::Clock::time_point now = clock.now();
      const std::uint64_t reports = reports_.load(std::memory_order_acquire);
      if (reports != seen_reports_) {
        seen_reports_ = reports;
        const common::Clock::time_point last{
            common::Clock::duration(last_report_.load(std::memory_order_relaxed))};
        quiet_since_ = std::max(quiet_since_, std::min(last, now));
        stage_ = Stage::watching;
        recovered = said_ != net::FeedState::connected;
        was_troubled = said_.has_value() && recovered;
      }
      if (!recovered) {
        const common::Clock::time_point due_at =
            quiet_since_ + (stage_ == Stage::failed ? slow_retry_ : limit_);
        if (now < due_at) {
          pause = due_at - now;
        } else {
          due = true;
          quiet_since_ = now;
          stage = stage_;
        }
      }
    }
    if (recovered) {
      if (!emit(generation, net::FeedState::connected, "已收到推送")) return;
      if (was_troubled) spdlog::info("✅ {} 已重新收到推送", tag_);
      continue;
    }
    if (!due) {
      clock.wait_for(*wake, pause);
      continue;
    }

    bool live = true;
    try {
      live = !steps_.page_live || steps_.page_live();
    } catch (const std::exception& e) {
      spdlog::debug("{} 读取页面状态失败: {}", tag_, e.what());
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (generation_ != generation) return;
      // A report that came meanwhile is seen at the top.
      if (reports_.load(std::memory_order_acquire) != seen_reports_) continue;
      if (!live) {
        // Not silence: the page has nothing to hand over, and its quiet spell counts afresh.
        stage_ = Stage::watching;
        continue;
      }
      switch (stage) {
        case Stage::watching:
          stage_ = Stage::reinstalled;
          break;
        case Stage::reinstalled:
          stage_ = Stage::reloaded;
          break;
        case Stage::reloaded:
        case Stage::failed:
          stage_ = Stage::failed;
          break;
      }
    }
    const long long limit = whole_seconds(limit_);
    const long long slow = whole_seconds(slow_retry_);
    switch (stage) {
      case Stage::watching:
        if (!emit(generation, net::FeedState::silent, fmt::format("{} 秒未收到任何推送", limit))) {
          return;
        }
        spdlog::warn("⚠️ {} {} 秒未收到任何推送，重新注入拦截器", tag_, limit);
        run_step(steps_.reinstall_hook, tag_, "重新注入拦截器");
        break;
      case Stage::reinstalled:
        if (!emit(generation, net::FeedState::reconnecting, "重新加载页面")) return;
        spdlog::warn("⚠️ {} 重新注入拦截器后仍未收到推送，重新加载页面",
                     tag_);
        run_step(steps_.reload_page, tag_, "重新加载页面");
        break;
      case Stage::reloaded:
        if (!emit(generation, net::FeedState::failed,
                  fmt::format("重新加载页面后仍未收到推送，每 {} 秒再试一次", slow))) {
          return;
        }
        spdlog::error("❌ {} 重新加载页面后仍未收到推送，每 {} 秒再试一次", tag_, slow);
        break;
      case Stage::failed:
        spdlog::info("🔍 {} 仍未收到推送，再次重新注入拦截器并重新加载页面", tag_);
        run_step(steps_.reinstall_hook, tag_, "重新注入拦截器");
        run_step(steps_.reload_page, tag_, "重新加载页面");
        break;
    }
  }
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

void reload_page(ui::Window& window, const std::string& script, std::chrono::milliseconds timeout) {
  const ui::EvalResult result = window.evaluate(script, timeout);
  if (result.ok) return;
  spdlog::debug("[弹幕监听] 页面未响应重新加载 ({})，由浏览器重新加载", result.error);
  window.reload();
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
