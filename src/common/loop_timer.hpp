// A one-shot timer on an event loop, timed by a replaceable clock: the steady clock through the
// loop's own timer, a manual clock through its alarms, so a bounded wait on a loop needs no
// thread of its own and tests move it with the clock.
#pragma once

#include <functional>
#include <memory>

#include "common/tasks.hpp"

namespace boost::asio {
class io_context;
}

namespace tarnwick::common {

class LoopTimer {
 public:
  // Both must outlive the timer.
  LoopTimer(boost::asio::io_context& loop, const Clock& clock);
  ~LoopTimer();  // cancels
  LoopTimer(const LoopTimer&) = delete;
  LoopTimer& operator=(const LoopTimer&) = delete;

  // `fire` runs on the loop, never inline, once `delay` has passed on the clock, unless the
  // timer is cancelled, restarted or destroyed first. Loop thread only, as is cancel().
  void start(Clock::duration delay, std::function<void()> fire);
  void cancel();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::common
