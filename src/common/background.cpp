#include "common/background.hpp"

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <exception>
#include <list>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

namespace tarnwick::common {

namespace {

using namespace std::chrono_literals;

// Longer waits are cut to this, so deadlines never overflow the clocks' 64-bit counts.
constexpr Clock::duration kLongestWait = std::chrono::hours(24 * 365 * 100);

Clock::duration bounded(Clock::duration d) {
  return std::clamp(d, Clock::duration::zero(), kLongestWait);
}

void set_thread_name(const std::string& name) {
#if defined(__linux__)
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#elif defined(__APPLE__)
  pthread_setname_np(name.substr(0, 63).c_str());
#else
  (void)name;
#endif
}

}  // namespace

void spawn(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)]() {
    set_thread_name(name);
    try {
      fn();
    } catch (const std::exception& e) {
      spdlog::error("后台线程 {} 异常退出: {}", name, e.what());
    } catch (...) {
      spdlog::error("后台线程 {} 异常退出", name);
    }
  }).detach();
}

// ---- StopSignal ----

void StopSignal::set() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = true;
  ++sets_;
  // Notified under the lock: a woken waiter may destroy the signal as soon as it returns.
  cv_.notify_all();
}

void StopSignal::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  set_ = false;
}

bool StopSignal::is_set() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

bool StopSignal::wait_for(std::chrono::steady_clock::duration d) const {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t seen = sets_;
  const auto stopped = [&] { return set_ || sets_ != seen; };
  if (d <= d.zero()) return stopped();
  return cv_.wait_for(lock, bounded(d), stopped);
}

// ---- clocks ----

void Clock::sleep_for(duration d) const {
  const StopSignal never;
  wait_for(never, d);
}

class RealClockImpl final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::now();
  }
  bool wait_for(const StopSignal& stop, duration d) const override { return stop.wait_for(d); }
};

Clock& real_clock() {
  // Never destroyed: detached threads may still wait on it while the process ends.
  static RealClockImpl* const clock = new RealClockImpl;
  return *clock;
}

struct ManualClock::State {
  struct Waiter {
    const StopSignal* stop;
    time_point deadline;
  };

  // Lock order: `mutex`, then a waiter's StopSignal mutex. A waiter never holds its signal's
  // mutex while taking `mutex`.
  mutable std::mutex mutex;
  mutable std::condition_variable waiters_changed;
  std::list<Waiter> waiters;
  // Read by waiters under their signal's mutex only, hence atomic; written under `mutex`.
  std::atomic<duration::rep> elapsed{0};
  time_point steady_start = std::chrono::steady_clock::now();
  std::chrono::system_clock::time_point system_start = std::chrono::system_clock::now();

  time_point now() const { return steady_start + duration(elapsed.load()); }
};

ManualClock::ManualClock() : state_(std::make_shared<State>()) {}

ManualClock::~ManualClock() = default;

Clock::time_point ManualClock::now() const { return state_->now(); }

std::chrono::system_clock::time_point ManualClock::system_now() const {
  return state_->system_start + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                    duration(state_->elapsed.load()));
}

bool ManualClock::wait_for(const StopSignal& stop, duration d) const {
  if (d <= d.zero()) return stop.is_set();
  return wait_until(stop, now() + bounded(d));
}

bool ManualClock::wait_until(const StopSignal& stop, time_point deadline) const {
  const std::shared_ptr<State> state = state_;
  // Sets are counted from the call on, even one that lands before the thread is registered.
  std::uint64_t seen;
  {
    std::lock_guard<std::mutex> lock(stop.mutex_);
    seen = stop.sets_;
  }
  std::list<State::Waiter>::iterator entry;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    entry = state->waiters.insert(state->waiters.end(), State::Waiter{&stop, deadline});
    state->waiters_changed.notify_all();
  }
  bool stopped;
  {
    // advance() publishes the new time before it takes this mutex to notify, so checking the
    // time under this mutex cannot miss a wake-up.
    std::unique_lock<std::mutex> lock(stop.mutex_);
    const auto was_stopped = [&] { return stop.set_ || stop.sets_ != seen; };
    stop.cv_.wait(lock, [&] { return was_stopped() || state->now() >= deadline; });
    stopped = was_stopped();
  }
  std::lock_guard<std::mutex> lock(state->mutex);
  state->waiters.erase(entry);
  state->waiters_changed.notify_all();
  return stopped;
}

void ManualClock::advance(duration d) {
  if (d <= d.zero()) return;  // time never runs backwards
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->elapsed.store(state_->elapsed.load() + d.count());
  const time_point now = state_->now();
  // Holding `mutex` keeps every listed waiter, and so its StopSignal, alive while notifying.
  for (const auto& waiter : state_->waiters) {
    if (waiter.deadline <= now) {
      std::lock_guard<std::mutex> stop_lock(waiter.stop->mutex_);
      waiter.stop->cv_.notify_all();
    }
  }
}

int ManualClock::waiters() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return static_cast<int>(state_->waiters.size());
}

bool ManualClock::wait_for_waiters(int n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->waiters_changed.wait_for(
      lock, real_timeout, [&] { return static_cast<int>(state_->waiters.size()) >= n; });
}

// ---- OneShotTimer ----

struct OneShotTimer::Run {
  StopSignal cancelled;
  Clock::time_point deadline;
  std::function<void()> fn;
};

struct OneShotTimer::Shared {
  std::mutex mutex;
  std::condition_variable clock_left;
  // The one run allowed to fire. A run's thread fires only if it still finds itself here, and
  // takes itself out under `mutex`, so a cancel or a restart either wins or sees it already
  // firing.
  std::shared_ptr<Run> current;
  // Runs whose thread has not yet left the clock; the destructor waits for none to be left so
  // the clock only has to outlive the timer.
  int in_clock = 0;
};

OneShotTimer::OneShotTimer(std::string name, const Clock& clock)
    : name_(std::move(name)), clock_(clock), shared_(std::make_shared<Shared>()) {}

OneShotTimer::~OneShotTimer() {
  cancel();
  std::unique_lock<std::mutex> lock(shared_->mutex);
  // Cancelled runs wake at once, so this is short; it never waits for a running function.
  if (!shared_->clock_left.wait_for(lock, 5s, [&] { return shared_->in_clock == 0; })) {
    spdlog::warn("定时器 {} 的后台线程未及时退出", name_);
  }
}

void OneShotTimer::start(Clock::duration delay, std::function<void()> fn) {
  auto run = std::make_shared<Run>();
  run->deadline = clock_.now() + bounded(delay);
  run->fn = std::move(fn);
  std::shared_ptr<Run> replaced;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    replaced = std::exchange(shared_->current, run);
    ++shared_->in_clock;
  }
  if (replaced) replaced->cancelled.set();

  try {
    spawn(name_, [shared = shared_, run, clock = &clock_] {
      if (const auto* manual = dynamic_cast<const ManualClock*>(clock)) {
        manual->wait_until(run->cancelled, run->deadline);
      } else {
        // Other clocks may wake early; only the deadline or a cancel ends the wait.
        for (;;) {
          const Clock::duration left = run->deadline - clock->now();
          if (left <= left.zero() || clock->wait_for(run->cancelled, left)) break;
        }
      }
      std::function<void()> fire;
      {
        std::lock_guard<std::mutex> lock(shared->mutex);
        --shared->in_clock;
        shared->clock_left.notify_all();
        if (shared->current == run) {
          shared->current.reset();
          fire = std::move(run->fn);
        }
      }
      if (fire) fire();
    });
  } catch (...) {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    if (shared_->current == run) shared_->current.reset();
    --shared_->in_clock;
    shared_->clock_left.notify_all();
    throw;
  }
}

void OneShotTimer::cancel() {
  std::shared_ptr<Run> cancelled;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    cancelled = std::move(shared_->current);
    shared_->current.reset();
  }
  if (cancelled) cancelled->cancelled.set();
}

bool OneShotTimer::pending() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->current != nullptr;
}

}  // namespace tarnwick::common
