#include "common/tasks.hpp"

#if defined(__linux__)
#include <pthread.h>
#endif

#include <atomic>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace tarnwick::common {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::wait_until;

constexpr auto kBound = 10s;

// Runs `fn` on a thread and keeps its result; joined (after the test's checks) on destruction.
class Background {
 public:
  explicit Background(std::function<bool()> fn)
      : thread_([this, fn = std::move(fn)] {
          result_ = fn();
          done_ = true;
        }) {}
  ~Background() {
    if (wait_until([this] { return done(); }, kBound)) {
      thread_.join();
    } else {
      ADD_FAILURE() << "background thread still blocked";
      thread_.detach();
    }
  }
  bool done() const { return done_; }
  bool result() const { return result_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<bool> result_{false};
  std::thread thread_;
};

TEST(StopSignal, SetWakesEveryRealTimeWaiterAtOnce) {
  StopSignal stop;
  std::vector<std::unique_ptr<Background>> waiters;
  for (int i = 0; i < 4; ++i) {
    waiters.push_back(std::make_unique<Background>([&] { return stop.wait_for(1h); }));
  }
  stop.set();
  for (const auto& waiter : waiters) {
    ASSERT_TRUE(wait_until([&] { return waiter->done(); }, kBound));
    EXPECT_TRUE(waiter->result());
  }
}

TEST(StopSignal, ReportsTimeoutsAndState) {
  StopSignal stop;
  EXPECT_FALSE(stop.is_set());
  EXPECT_FALSE(stop.wait_for(1ms));
  EXPECT_FALSE(stop.wait_for(-1s));
  stop.set();
  EXPECT_TRUE(stop.is_set());
  EXPECT_TRUE(stop.wait_for(0s));
  EXPECT_TRUE(stop.wait_for(1h));
  stop.reset();
  EXPECT_FALSE(stop.is_set());
  EXPECT_FALSE(stop.wait_for(1ms));
}

TEST(StopSignal, WaitInterruptedBySetReportsItEvenAfterAReset) {
  ManualClock clock;
  StopSignal stop;
  Background waiter([&] { return stop.wait_for(1h, clock); });
  ASSERT_TRUE(clock.wait_for_waiters(1, kBound));
  stop.set();
  stop.reset();
  ASSERT_TRUE(wait_until([&] { return waiter.done(); }, kBound));
  EXPECT_TRUE(waiter.result());
}

TEST(ManualClock, WakesEachWaiterWhenItsTimeIsReached) {
  ManualClock clock;
  StopSignal stop;
  const auto start = clock.now();
  const auto system_start = clock.system_now();
  Background short_wait([&] { return clock.wait_for(stop, 5s); });
  Background long_wait([&] { return clock.wait_for(stop, 10s); });
  ASSERT_TRUE(clock.wait_for_waiters(2, kBound));

  clock.advance(4s);
  EXPECT_EQ(clock.waiters(), 2);
  clock.advance(3s);
  ASSERT_TRUE(wait_until([&] { return short_wait.done(); }, kBound));
  EXPECT_FALSE(short_wait.result());
  EXPECT_EQ(clock.waiters(), 1);
  EXPECT_FALSE(long_wait.done());

  clock.advance(3s);
  ASSERT_TRUE(wait_until([&] { return long_wait.done(); }, kBound));
  EXPECT_FALSE(long_wait.result());
  EXPECT_EQ(clock.now() - start, 10s);
  EXPECT_EQ(clock.system_now() - system_start, 10s);
}

TEST(ManualClock, StopWakesAWaiterWithoutAdvancing) {
  ManualClock clock;
  StopSignal stop;
  Background waiter([&] { return clock.wait_for(stop, 1h); });
  ASSERT_TRUE(clock.wait_for_waiters(1, kBound));
  stop.set();
  ASSERT_TRUE(wait_until([&] { return waiter.done(); }, kBound));
  EXPECT_TRUE(waiter.result());
  EXPECT_EQ(clock.waiters(), 0);
}

TEST(ManualClock, RunsASleepingScheduleWithoutRealSleeps) {
  ManualClock clock;
  const auto start = clock.now();
  std::atomic<int> done_steps{0};
  std::vector<Clock::duration> woke_at(3);
  Background schedule([&] {
    for (int i = 0; i < 3; ++i) {
      clock.sleep_for(std::chrono::seconds(1 << i));  // 1 s, 2 s, 4 s
      woke_at[static_cast<std::size_t>(i)] = clock.now() - start;
      ++done_steps;
    }
    return true;
  });
  const std::set<int> wake_ups = {1, 3, 7};
  for (int second = 1; second <= 7; ++second) {
    // After a wake-up the schedule's next sleep must be the one waiting, not the one just ended.
    ASSERT_TRUE(clock.wait_for_waiters(1, kBound));
    const int steps = done_steps;
    clock.advance(1s);
    if (wake_ups.count(second) != 0) {
      ASSERT_TRUE(wait_until([&] { return done_steps == steps + 1; }, kBound)) << second;
    } else {
      EXPECT_EQ(done_steps, steps) << second;
    }
  }
  ASSERT_TRUE(wait_until([&] { return schedule.done(); }, kBound));
  EXPECT_EQ(woke_at, (std::vector<Clock::duration>{1s, 3s, 7s}));
}

TEST(ManualClock, WaitForWaitersTimesOut) {
  ManualClock clock;
  EXPECT_FALSE(clock.wait_for_waiters(1, 1ms));
}

class OneShotTimerTest : public ::testing::Test {
 protected:
  ManualClock clock_;
  std::atomic<int> fired_{0};
  std::function<void()> count() {
    return [this] { ++fired_; };
  }
};

TEST_F(OneShotTimerTest, FiresOnceWhenTheDelayHasPassed) {
  OneShotTimer timer("test-timer", clock_);
  timer.start(10s, count());
  EXPECT_TRUE(timer.pending());
  ASSERT_TRUE(clock_.wait_for_waiters(1, kBound));
  clock_.advance(9s);
  EXPECT_EQ(clock_.waiters(), 1);
  EXPECT_EQ(fired_, 0);
  clock_.advance(1s);
  ASSERT_TRUE(wait_until([&] { return fired_ == 1; }, kBound));
  EXPECT_FALSE(timer.pending());
  ASSERT_TRUE(wait_until([&] { return clock_.waiters() == 0; }, kBound));
}

TEST_F(OneShotTimerTest, CountsTheDelayFromStartNotFromWhenItsThreadRuns) {
  OneShotTimer timer("test-timer", clock_);
  timer.start(10s, count());
  clock_.advance(10s);  // possibly before the timer's thread reached the clock
  ASSERT_TRUE(wait_until([&] { return fired_ == 1; }, kBound));
}

TEST_F(OneShotTimerTest, CancelledRunNeverFires) {
  {
    OneShotTimer timer("test-timer", clock_);
    timer.start(10s, count());
    ASSERT_TRUE(clock_.wait_for_waiters(1, kBound));
    timer.cancel();
    EXPECT_FALSE(timer.pending());
    ASSERT_TRUE(wait_until([&] { return clock_.waiters() == 0; }, kBound));
    clock_.advance(1h);
    timer.cancel();  // nothing pending: no effect
  }
  EXPECT_EQ(fired_, 0);
}

TEST_F(OneShotTimerTest, StartingAgainReplacesThePendingRun) {
  std::atomic<int> replaced{0};
  {
    OneShotTimer timer("test-timer", clock_);
    timer.start(5s, [&] { ++replaced; });
    ASSERT_TRUE(clock_.wait_for_waiters(1, kBound));
    clock_.advance(4s);
    timer.start(5s, count());  // now due at 9 s, not 5 s
    clock_.advance(1s);        // the replaced run's deadline
    clock_.advance(3s);
    EXPECT_TRUE(timer.pending());
    EXPECT_EQ(fired_, 0);
    clock_.advance(1s);
    ASSERT_TRUE(wait_until([&] { return fired_ == 1; }, kBound));
  }
  EXPECT_EQ(replaced, 0);
}

TEST_F(OneShotTimerTest, RestartRacingADueRunKeepsTheNewRunPending) {
  // The first run is due when the restart comes, so its thread races the restart for the timer.
  // Whichever wins, the new run must stay pending and fire.
  std::atomic<int> first{0};
  std::atomic<int> second{0};
  for (int i = 1; i <= 50; ++i) {
    OneShotTimer timer("test-timer", clock_);
    timer.start(1s, [&] { ++first; });
    clock_.advance(1s);
    timer.start(1s, [&] { ++second; });
    EXPECT_TRUE(timer.pending());
    clock_.advance(1s);
    ASSERT_TRUE(wait_until([&] { return second == i; }, kBound));
  }
  ASSERT_TRUE(wait_until([&] { return clock_.waiters() == 0; }, kBound));
}

TEST_F(OneShotTimerTest, FunctionMayRestartCancelOrDestroyItsOwnTimer) {
  OneShotTimer timer("test-timer", clock_);
  std::function<void()> again = [&] {
    if (++fired_ < 3) timer.start(1s, again);
  };
  timer.start(1s, again);
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock_.wait_for_waiters(1, kBound));
    clock_.advance(1s);
    ASSERT_TRUE(wait_until([&] { return fired_ == i; }, kBound));
  }
  ASSERT_TRUE(wait_until([&] { return !timer.pending(); }, kBound));

  std::atomic<bool> cancelled{false};
  timer.start(1s, [&] {
    timer.cancel();
    cancelled = true;
  });
  clock_.advance(1s);
  ASSERT_TRUE(wait_until([&] { return cancelled.load(); }, kBound));

  auto owned = std::make_unique<OneShotTimer>("test-timer", clock_);
  std::atomic<bool> destroyed{false};
  owned->start(1s, [&] {
    owned.reset();
    destroyed = true;
  });
  clock_.advance(1s);
  ASSERT_TRUE(wait_until([&] { return destroyed.load(); }, kBound));
}

TEST(OneShotTimer, RunsOnTheRealClockAndDestructionDoesNotWaitForTheDelay) {
  std::atomic<bool> fired{false};
  OneShotTimer quick("quick-timer");
  quick.start(1ms, [&] { fired = true; });
  ASSERT_TRUE(wait_until([&] { return fired.load(); }, kBound));

  std::atomic<bool> late{false};
  {
    OneShotTimer slow("slow-timer");
    slow.start(1h, [&] { late = true; });
  }
  EXPECT_FALSE(late);
}

TEST(Spawn, LogsAnEscapingExceptionAndEndsOnlyItsThread) {
  tarnwick::testing::LogCapture log;
  spawn("failing-worker", [] { throw std::runtime_error("boom"); });
  spawn("odd-worker", [] { throw 42; });
  ASSERT_TRUE(
      wait_until([&] { return log.contains("后台线程 failing-worker 异常退出: boom"); }, kBound));
  ASSERT_TRUE(wait_until([&] { return log.contains("后台线程 odd-worker 异常退出"); }, kBound));
}

// The lifecycle's pattern: a thread that ends at once (the GUI loop's start report), then the next
// one (the closing question) started right after. Each must run; mingw-w64's thread library lost
// the second one now and then when the first had returned before its detach().
TEST(Spawn, AThreadStartedRightAfterAShortOneEndedRunsToo) {
  for (int round = 0; round < 100; ++round) {
    auto first = std::make_shared<std::atomic<bool>>(false);
    auto second = std::make_shared<std::atomic<bool>>(false);
    spawn("short", [first] { *first = true; });
    ASSERT_TRUE(wait_until([&] { return first->load(); }, kBound)) << "round " << round;
    spawn("next", [second] { *second = true; });
    ASSERT_TRUE(wait_until([&] { return second->load(); }, kBound))
        << "round " << round << ": the next thread never ran";
  }
}

#if defined(__linux__)
TEST(Spawn, NamesTheThreadWithinTheSystemLimit) {
  std::string name;
  std::atomic<bool> done{false};
  spawn("TranscriptionWorker-7", [&] {
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
    done = true;
  });
  ASSERT_TRUE(wait_until([&] { return done.load(); }, kBound));
  EXPECT_EQ(name, "TranscriptionWo");
}
#endif

}  // namespace
}  // namespace tarnwick::common
