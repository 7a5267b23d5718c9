#include "common/tasks.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <list>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/threads.hpp"

namespace tarnwick::common {

namespace {

using namespace std::chrono_literals;

// Longer waits are cut to this, so deadlines never overflow the clocks' 64-bit counts.
constexpr Clock::duration kLongestWait = std::chrono::hours(24 * 365 * 100);

Clock::duration bounded(Clock::duration d) {
  return std::clamp(d, Clock::duration::zero(), kLongestWait);
}

void set_thread_name(const std::string& name) { platform::name_current_thread(name); }

constexpr auto kDetachWait = std::chrono::seconds(10);

}  // namespace

void spawn(std::string name, std::function<void()> fn) {
  // The thread begins its work only once it is detached. mingw-w64's thread library recycles the
  // record of a thread that is detached after its function has returned while the thread is
  // still on its way out; that exit then wipes the record of the next thread started, whose
  // function never runs. A thread detached before it can return retires its own record.
  auto detached = std::make_shared<StopSignal>();
  std::thread thread([detached, name = std::move(name), fn = std::move(fn)]() {
    // Set right after the detach below; the bound only keeps a descheduled spawner from holding
    // the work up for good.
    detached->wait_for(kDetachWait);
    set_thread_name(name);
    try {
      fn();
    } catch (const std::exception& e) {
      spdlog::error("后台线程 {} 异常退出: {}", name, e.what());
    } catch (...) {
      spdlog::error("后台线程 {} 异常退出", name);
    }
  });
  thread.detach();
  detached->set();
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

std::shared_ptr<void> Clock::call_at(time_point deadline, std::function<void()> fire) const {
  // A clock of unknown kind only offers waits, so its alarm needs a thread to wait on it; the
  // real and the manual clocks do without.
  struct Alarm {
    StopSignal cancelled;
    StopSignal left;  // the waiting thread is off the clock
  };
  struct Handle {
    explicit Handle(std::shared_ptr<Alarm> a) : alarm(std::move(a)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    std::shared_ptr<Alarm> alarm;
    ~Handle() {
      alarm->cancelled.set();
      // The clock only has to outlive the handle.
      alarm->left.wait_for(std::chrono::seconds(5));
    }
  };
  auto alarm = std::make_shared<Alarm>();
  spawn("clock-alarm", [this, alarm, deadline, fire = std::move(fire)] {
    bool due = false;
    for (;;) {
      const duration left = deadline - now();
      if (left <= left.zero()) {
        due = true;
        break;
      }
      if (wait_for(alarm->cancelled, left)) break;
    }
    alarm->left.set();
    if (due && !alarm->cancelled.is_set()) fire();
  });
  return std::make_shared<Handle>(std::move(alarm));
}

class RealClockImpl final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::now();
  }
  bool wait_for(const StopSignal& stop, duration d) const override { return stop.wait_for(d); }
  std::shared_ptr<void> call_at(time_point, std::function<void()>) const override {
    return nullptr;
  }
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
  struct Alarm {
    time_point deadline;
    std::function<void()> fire;
  };

  // Lock order: `mutex`, then a waiter's StopSignal mutex. A waiter never holds its signal's
  // mutex while taking `mutex`.
  mutable std::mutex mutex;
  mutable std::condition_variable waiters_changed;
  std::list<Waiter> waiters;
  std::list<std::shared_ptr<Alarm>> alarms;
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

std::shared_ptr<void> ManualClock::call_at(time_point deadline, std::function<void()> fire) const {
  struct Handle {
    Handle(std::shared_ptr<State> s, std::shared_ptr<State::Alarm> a)
        : state(std::move(s)), alarm(std::move(a)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    std::shared_ptr<State> state;
    std::shared_ptr<State::Alarm> alarm;
    ~Handle() {
      std::lock_guard<std::mutex> lock(state->mutex);
      const auto it = std::find(state->alarms.begin(), state->alarms.end(), alarm);
      if (it == state->alarms.end()) return;  // fired already
      state->alarms.erase(it);
      state->waiters_changed.notify_all();
    }
  };
  auto alarm = std::make_shared<State::Alarm>(State::Alarm{deadline, std::move(fire)});
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (deadline > state_->now()) {
      state_->alarms.push_back(alarm);
      state_->waiters_changed.notify_all();
      return std::make_shared<Handle>(state_, alarm);
    }
  }
  alarm->fire();
  return std::make_shared<Handle>(state_, std::move(alarm));
}

void ManualClock::advance(duration d) {
  if (d <= d.zero()) return;  // time never runs backwards
  std::vector<std::shared_ptr<State::Alarm>> due;
  {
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
    for (auto it = state_->alarms.begin(); it != state_->alarms.end();) {
      if ((*it)->deadline <= now) {
        due.push_back(*it);
        it = state_->alarms.erase(it);
      } else {
        ++it;
      }
    }
    if (!due.empty()) state_->waiters_changed.notify_all();
  }
  // Outside the lock: a timer's completion may arm the next alarm at once.
  for (const auto& alarm : due) alarm->fire();
}

namespace {

// A thread whose deadline has passed is on its way out, not waiting: counting it would let a test
// advance the clock again before that thread waits anew, and the advance would be lost.
template <typename State>
int still_waiting(const State& state) {
  const auto now = state.now();
  const auto waiting = std::count_if(state.waiters.begin(), state.waiters.end(),
                                     [&](const auto& w) { return w.deadline > now; });
  return static_cast<int>(waiting + static_cast<std::ptrdiff_t>(state.alarms.size()));
}

}  // namespace

int ManualClock::waiters() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return still_waiting(*state_);
}

bool ManualClock::wait_for_waiters(int n, std::chrono::milliseconds real_timeout) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->waiters_changed.wait_for(lock, real_timeout,
                                          [&] { return still_waiting(*state_) >= n; });
}

// ---- OneShotTimer ----

namespace {

namespace asio = boost::asio;

// The one event loop every one-shot timer waits on, with the work that keeps it running while no
// timer is pending. Never destroyed: its thread is a background thread like any other. The work
// guard lives beside the loop so that both stay reachable from here for the life of the process.
struct TimerLoop {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
};

asio::io_context& timer_loop() {
  static TimerLoop* const loop = [] {
    auto* made = new TimerLoop;
    spawn("timers", [made] { made->io.run(); });
    return made;
  }();
  return loop->io;
}

}  // namespace

struct OneShotTimer::Run {
  Clock::time_point deadline;
  std::function<void()> fn;
  // Clocks that move on their own: the alarm, guarded by Shared::mutex.
  std::shared_ptr<void> alarm;
  // The steady clock: a timer of the loop, touched on the loop's thread only.
  std::unique_ptr<asio::steady_timer> timer;
};

struct OneShotTimer::Shared {
  explicit Shared(std::string n) : name(std::move(n)) {}
  const std::string name;
  std::mutex mutex;
  // The one run allowed to fire. A run fires only if it still finds itself here, and takes
  // itself out under `mutex`, so a cancel or a restart either wins or sees it already firing.
  std::shared_ptr<Run> current;

  // On the timer loop.
  static void fire(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Run>& run) {
    std::function<void()> fn;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      if (shared->current != run) return;
      shared->current.reset();
      fn = std::move(run->fn);
    }
    try {
      fn();
    } catch (const std::exception& e) {
      spdlog::error("后台线程 {} 异常退出: {}", shared->name, e.what());
    } catch (...) {
      spdlog::error("后台线程 {} 异常退出", shared->name);
    }
  }

  // Any thread; `run` is no longer current.
  static void release(const std::shared_ptr<Shared>& shared, const std::shared_ptr<Run>& run) {
    if (!run) return;
    std::shared_ptr<void> alarm;
    {
      std::lock_guard<std::mutex> lock(shared->mutex);
      alarm = std::move(run->alarm);
    }
    alarm.reset();  // takes it off the clock at once
    asio::post(timer_loop(), [run] {
      if (run->timer) run->timer->cancel();
    });
  }
};

OneShotTimer::OneShotTimer(std::string name, const Clock& clock)
    : name_(name), clock_(clock), shared_(std::make_shared<Shared>(std::move(name))) {}

OneShotTimer::~OneShotTimer() { cancel(); }

void OneShotTimer::start(Clock::duration delay, std::function<void()> fn) {
  auto run = std::make_shared<Run>();
  run->deadline = clock_.now() + bounded(delay);
  run->fn = std::move(fn);
  std::shared_ptr<Run> replaced;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    replaced = std::exchange(shared_->current, run);
  }
  Shared::release(shared_, replaced);

  const std::shared_ptr<Shared> shared = shared_;
  // Weakly: the run holds its alarm, and a run that is no longer current has nothing to fire.
  std::shared_ptr<void> alarm =
      clock_.call_at(run->deadline, [shared, weak = std::weak_ptr<Run>(run)] {
        if (auto run = weak.lock()) {
          asio::post(timer_loop(), [shared, run] { Shared::fire(shared, run); });
        }
      });
  if (alarm) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    // A cancel or restart that came meanwhile has released the run already.
    if (shared->current == run) run->alarm = std::exchange(alarm, nullptr);
  } else {
    asio::post(timer_loop(), [shared, run] {
      {
        std::lock_guard<std::mutex> lock(shared->mutex);
        if (shared->current != run) return;
      }
      run->timer = std::make_unique<asio::steady_timer>(timer_loop(), run->deadline);
      run->timer->async_wait([shared, run](const boost::system::error_code& ec) {
        if (!ec) Shared::fire(shared, run);
      });
    });
  }
  alarm.reset();  // outside the lock: releasing it takes the clock's lock
}

void OneShotTimer::cancel() {
  std::shared_ptr<Run> cancelled;
  {
    std::lock_guard<std::mutex> lock(shared_->mutex);
    cancelled = std::move(shared_->current);
    shared_->current.reset();
  }
  Shared::release(shared_, cancelled);
}

bool OneShotTimer::pending() const {
  std::lock_guard<std::mutex> lock(shared_->mutex);
  return shared_->current != nullptr;
}

}  // namespace tarnwick::common
