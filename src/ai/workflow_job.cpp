#include "ai/workflow_job.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

namespace tarnwick::ai {

using namespace std::chrono_literals;

void emit_event(const net::BroadcastFn& broadcast, const std::string& type, const Json& data) {
  if (!broadcast) return;
  try {
    broadcast(type, data);
  } catch (const std::exception& e) {
    spdlog::warn("⚠️ 事件 {} 发送失败: {}", type, e.what());
  }
}

common::Clock::duration interval_duration(double seconds) {
  if (!std::isfinite(seconds) || !(seconds > 0)) {
    // An endless interval never fires; a century is as good as forever here.
    return std::isinf(seconds) && seconds > 0 ? std::chrono::hours(24 * 365 * 100)
                                              : common::Clock::duration::zero();
  }
  const double capped = std::min(seconds, 100.0 * 365 * 24 * 3600);
  return std::chrono::duration_cast<common::Clock::duration>(std::chrono::duration<double>(capped));
}

// ---- cancellation ----

Cancellation::Run::~Run() { owner_.forget(response_); }

void Cancellation::Run::watch(StreamOptions& options, std::function<bool()> also_stop) {
  Cancellation* owner = &owner_;
  if (also_stop) {
    options.stop_check = [owner, also_stop = std::move(also_stop)] {
      return owner->cancelled() || also_stop();
    };
  } else {
    options.stop_check = [owner] { return owner->cancelled(); };
  }
  // Registered before the request goes out, so a cancellation also reaches a call that is still
  // connecting or waiting for its first line.
  options.on_response = [this](const WorkflowResponsePtr& response) {
    response_ = response;
    owner_.open(response);
  };
}

void Cancellation::open(const WorkflowResponsePtr& response) {
  std::lock_guard<std::mutex> lock(mutex_);
  open_.insert(response);
}

void Cancellation::forget(const WorkflowResponsePtr& response) {
  if (!response) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.erase(response);
  }
  response->close();
}

void Cancellation::reset() {
  flag_ = false;
  if (common::StopSignal* outside = outside_.load()) outside->reset();
}

void Cancellation::halt() { flag_ = true; }

std::size_t Cancellation::cancel() {
  flag_ = true;
  std::set<WorkflowResponsePtr> open;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    open.swap(open_);
  }
  for (const auto& response : open) response->close();
  return open.size();
}

bool Cancellation::cancelled() const {
  if (flag_.load()) return true;
  const common::StopSignal* outside = outside_.load();
  return outside && outside->is_set();
}

void Cancellation::follow(common::StopSignal* outside) { outside_ = outside; }

// ---- auto-extraction timer ----

struct AutoExtractTimer::Run {
  common::StopSignal stop;
  common::StopSignal ended;
};

AutoExtractTimer::AutoExtractTimer(std::string thread_name, std::string stop_log,
                                   const common::Clock& clock)
    : thread_name_(std::move(thread_name)), stop_log_(std::move(stop_log)), clock_(clock) {}

AutoExtractTimer::~AutoExtractTimer() { shutdown(5s); }

bool AutoExtractTimer::alive() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_ && !current_->ended.is_set();
}

bool AutoExtractTimer::stop_and_wait(common::Clock::duration wait) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run = std::exchange(current_, nullptr);
  }
  if (!run) return true;
  run->stop.set();
  return run->ended.is_set() || clock_.wait_for(run->ended, wait);
}

void AutoExtractTimer::signal_stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_) current_->stop.set();
}

void AutoExtractTimer::start(common::Clock::duration interval, std::function<void()> work) {
  auto run = std::make_shared<Run>();
  std::shared_ptr<Run> replaced;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    replaced = std::exchange(current_, run);
  }
  if (replaced) replaced->stop.set();
  common::spawn(thread_name_,
                [run, interval, work = std::move(work), clock = &clock_, stop_log = stop_log_] {
                  struct Ended {
                    common::StopSignal& signal;
                    ~Ended() { signal.set(); }
                  } ended{run->ended};
                  for (;;) {
                    // A stop that lands just as the wait times out still counts: a replaced timer
                    // starts no further run.
                    if (clock->wait_for(run->stop, interval) || run->stop.is_set()) {
                      spdlog::info("{}", stop_log);
                      return;
                    }
                    work();
                  }
                });
}

void AutoExtractTimer::restart(double interval_seconds, Cancellation& runs,
                               std::function<void()> work) {
  std::lock_guard<std::mutex> lock(restart_mutex_);
  if (alive()) {
    runs.halt();
    stop_and_wait(1s);
  }
  const common::Clock::duration period = interval_duration(interval_seconds);
  if (period > period.zero()) {
    runs.reset();
    start(period, std::move(work));
  }
}

void AutoExtractTimer::shutdown(std::chrono::milliseconds real_wait) {
  std::shared_ptr<Run> run;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    run = std::exchange(current_, nullptr);
  }
  if (!run) return;
  run->stop.set();
  if (!run->ended.wait_for(real_wait)) {
    spdlog::warn("⚠️ {} 线程未在 {} ms 内结束", thread_name_, real_wait.count());
  }
}

// ---- the job ----

WorkflowJob::WorkflowJob(net::BroadcastFn broadcast) : broadcast_(std::move(broadcast)) {}

WorkflowJob::WorkflowJob(net::BroadcastFn broadcast, const common::Clock& clock,
                         AutoExtraction auto_extraction)
    : broadcast_(std::move(broadcast)), auto_extraction_(std::move(auto_extraction)) {
  timer_.emplace(auto_extraction_->thread_name, auto_extraction_->stop_log, clock);
}

WorkflowJob::~WorkflowJob() { shutdown(); }

void WorkflowJob::emit(const std::string& type, const Json& data) const {
  emit_event(broadcast_, type, data);
}

void WorkflowJob::set_transcript_processor(const TranscriptSource* processor) {
  std::lock_guard<std::mutex> lock(wiring_mutex_);
  transcript_processor_ = processor;
}

void WorkflowJob::set_is_running_fn(std::function<bool()> fn) {
  std::lock_guard<std::mutex> lock(wiring_mutex_);
  is_running_fn_ = std::move(fn);
}

std::vector<TranscriptLine> WorkflowJob::live_transcript() const {
  const TranscriptSource* source;
  {
    std::lock_guard<std::mutex> lock(wiring_mutex_);
    source = transcript_processor_;
  }
  return source ? source->full_transcript() : std::vector<TranscriptLine>{};
}

bool WorkflowJob::is_running() const {
  std::function<bool()> fn;
  {
    std::lock_guard<std::mutex> lock(wiring_mutex_);
    fn = is_running_fn_;
  }
  return fn ? fn() : false;
}

void WorkflowJob::watch(Cancellation::Run& run, StreamOptions& options) {
  if (timer_) {
    run.watch(options, [this] { return !is_running(); });
  } else {
    run.watch(options);
  }
}

void WorkflowJob::tick() {
  try {
    if (!is_running() || live_transcript().empty()) return;
    auto_extraction_->run();
  } catch (const std::exception& e) {
    spdlog::error("{}{}", auto_extraction_->failure_log, e.what());
  }
}

void WorkflowJob::set_auto_extract_interval(double interval) {
  if (timer_) timer_->restart(interval, runs_, [this] { tick(); });
}

bool WorkflowJob::auto_extract_alive() const { return timer_ && timer_->alive(); }

void WorkflowJob::stop() {
  runs_.cancel();
  if (timer_) timer_->signal_stop();
}

void WorkflowJob::shutdown() {
  stop();
  if (timer_) timer_->shutdown(5s);
}

}  // namespace tarnwick::ai
