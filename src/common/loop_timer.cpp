#include "common/loop_timer.hpp"

#include <cstdint>
#include <mutex>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

namespace tarnwick::common {

namespace asio = boost::asio;

struct LoopTimer::Impl : std::enable_shared_from_this<Impl> {
  // Where an alarm posts its completion. Cleared when the timer goes, so an alarm that fires
  // on another thread at that moment posts to no loop that may already be gone. The alarm holds
  // only this: were it to hold the timer's state, the state could end on the alarm's thread
  // after the loop, and its loop timer with it.
  struct Target {
    explicit Target(asio::io_context& l) : loop(&l) {}
    std::mutex mutex;
    asio::io_context* loop;
  };

  Impl(asio::io_context& l, const Clock& c)
      : target(std::make_shared<Target>(l)), clock(c), timer(l) {}

  const std::shared_ptr<Target> target;
  const Clock& clock;
  asio::steady_timer timer;
  std::shared_ptr<void> alarm;
  std::uint64_t generation = 0;
  std::function<void()> fire;

  void fire_if_current(std::uint64_t armed) {
    if (armed != generation || !fire) return;
    auto f = std::move(fire);
    fire = nullptr;
    alarm.reset();
    f();
  }
};

LoopTimer::LoopTimer(asio::io_context& loop, const Clock& clock)
    : impl_(std::make_shared<Impl>(loop, clock)) {}

LoopTimer::~LoopTimer() {
  cancel();
  std::lock_guard<std::mutex> lock(impl_->target->mutex);
  impl_->target->loop = nullptr;
}

void LoopTimer::start(Clock::duration delay, std::function<void()> fire) {
  cancel();
  Impl& impl = *impl_;
  const std::uint64_t armed = ++impl.generation;
  impl.fire = std::move(fire);
  const Clock::time_point deadline = impl.clock.now() + delay;
  auto post_fire = [target = impl.target, weak = std::weak_ptr<Impl>(impl_), armed] {
    std::lock_guard<std::mutex> lock(target->mutex);
    if (target->loop == nullptr) return;
    asio::post(*target->loop, [weak, armed] {
      if (const auto alive = weak.lock()) alive->fire_if_current(armed);
    });
  };
  impl.alarm = impl.clock.call_at(deadline, std::move(post_fire));
  if (impl.alarm) return;
  // The steady clock: the loop's own timer.
  impl.timer.expires_at(deadline);
  impl.timer.async_wait(
      [weak = std::weak_ptr<Impl>(impl_), armed](const boost::system::error_code& ec) {
        const auto self = weak.lock();
        if (!ec && self) self->fire_if_current(armed);
      });
}

void LoopTimer::cancel() {
  Impl& impl = *impl_;
  ++impl.generation;
  impl.fire = nullptr;
  impl.alarm.reset();
  impl.timer.cancel();
}

}  // namespace tarnwick::common
