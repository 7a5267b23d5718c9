// Background threads, stop signals, one-shot timers and the replaceable clock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace tarnwick::common {

// Starts a detached thread named `name` (truncated to the OS limit). An exception escaping `fn`
// is logged as an error and ends the thread; it never ends the process. Background threads never
// keep the process alive: main ends the process without joining them.
void spawn(std::string name, std::function<void()> fn);

class StopSignal;

// Time source for everything that pauses or times things, so tests can run schedules without
// sleeping for real.
class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual std::chrono::system_clock::time_point system_now() const = 0;

  // Waits until `d` has passed on this clock or `stop` is set, whichever comes first.
  // Returns true when `stop` was set.
  virtual bool wait_for(const StopSignal& stop, duration d) const = 0;
  // Sleeps `d` on this clock (no early wake-up).
  void sleep_for(duration d) const;

  // Calls `fire` once this clock has reached `deadline` (at once when it has), from whichever
  // thread gets it there, unless the returned handle is released first; `fire` must be short
  // (event loops only post their timer's completion from it). nullptr: this is the steady
  // clock, and event loops time against it with timers of their own.
  virtual std::shared_ptr<void> call_at(time_point deadline, std::function<void()> fire) const;
};

// The real steady and system clocks.
Clock& real_clock();

// A clock that only moves when a test moves it. Waiters wake as soon as the time they wait for
// is reached by advance().
class ManualClock : public Clock {
 public:
  ManualClock();
  ~ManualClock() override;
  time_point now() const override;
  std::chrono::system_clock::time_point system_now() const override;
  bool wait_for(const StopSignal& stop, duration d) const override;
  std::shared_ptr<void> call_at(time_point deadline, std::function<void()> fire) const override;

  void advance(duration d);
  // Number of threads and timers currently waiting on this clock (lets a test wait until a
  // thread sleeps or a timer is armed).
  int waiters() const;
  // Blocks (bounded by `real_timeout` of real time) until at least `n` threads or timers wait on
  // the clock.
  bool wait_for_waiters(int n, std::chrono::milliseconds real_timeout) const;

 private:
  bool wait_until(const StopSignal& stop, time_point deadline) const;

  struct State;
  std::shared_ptr<State> state_;
};

// A latch that wakes every wait on it at once; it can be reset for reuse.
class StopSignal {
 public:
  void set();
  void reset();
  bool is_set() const;
  // Real-time wait: true when set before `d` has passed.
  bool wait_for(std::chrono::steady_clock::duration d) const;
  // Wait on a clock (real or manual).
  bool wait_for(std::chrono::steady_clock::duration d, const Clock& clock) const {
    return clock.wait_for(*this, d);
  }

 private:
  friend class ManualClock;
  friend class RealClockImpl;
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  // Counts set() calls, so a wait that a set() interrupted returns true even when reset() ran
  // before the waiter got the lock back.
  std::uint64_t sets_ = 0;
};

// Runs a function once after a delay, unless cancelled first. Every one-shot timer of the
// process waits on one shared event loop, whose thread ("timers") runs the functions: they must
// be short. Starting it again cancels the pending run: a replaced timer never fires.
class OneShotTimer {
 public:
  explicit OneShotTimer(std::string name, const Clock& clock = real_clock());
  ~OneShotTimer();  // cancels
  OneShotTimer(const OneShotTimer&) = delete;
  OneShotTimer& operator=(const OneShotTimer&) = delete;

  void start(Clock::duration delay, std::function<void()> fn);
  void cancel();
  bool pending() const;

 private:
  struct Run;
  struct Shared;
  std::string name_;
  const Clock& clock_;
  // Shared with the timer loop's handlers, which may outlive the timer.
  std::shared_ptr<Shared> shared_;
};

}  // namespace tarnwick::common
