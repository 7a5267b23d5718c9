#include "common/worker_pool.hpp"

#if defined(__linux__)
#include <pthread.h>
#endif

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/tasks.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace tarnwick::common {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::wait_until;

constexpr auto kBound = 10s;

// What the jobs leave behind; shared with them, so a failed check never leaves a job pointing at
// a test's dead locals.
struct Record {
  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::set<std::string> names;
  std::vector<int> order;
  std::atomic<int> done{0};

  void note(int index) {
    std::string name;
#if defined(__linux__)
    char buffer[16] = {};
    pthread_getname_np(pthread_self(), buffer, sizeof buffer);
    name = buffer;
#endif
    std::lock_guard<std::mutex> lock(mutex);
    threads.insert(std::this_thread::get_id());
    names.insert(name);
    order.push_back(index);
    ++done;
  }
  std::size_t thread_count() {
    std::lock_guard<std::mutex> lock(mutex);
    return threads.size();
  }
};

// A job that holds its worker until the test opens the gate (or the bound passes).
struct Gate {
  StopSignal open;
  std::atomic<bool> entered{false};
  std::atomic<bool> left{false};

  std::function<void()> job() {
    return [this] {
      entered = true;
      open.wait_for(kBound);
      left = true;
    };
  }
};

// Gates outlive the pool's jobs: opened on the way out of every test.
struct Gates {
  std::vector<std::shared_ptr<Gate>> all;
  std::shared_ptr<Gate> add() { return all.emplace_back(std::make_shared<Gate>()); }
  ~Gates() {
    for (const auto& gate : all) gate->open.set();
    for (const auto& gate : all) {
      if (gate->entered) {
        EXPECT_TRUE(wait_until([&] { return gate->left.load(); }, kBound));
      }
    }
  }
};

std::function<void()> blocking(const std::shared_ptr<Gate>& gate) {
  return [gate] { gate->job()(); };
}

TEST(WorkerPool, QuickJobsReuseAFewThreadsNamedAfterThePool) {
  WorkerPool pool("bridge-call", {.max_workers = 64, .max_queued = 10000, .keep_idle = 30s});
  auto record = std::make_shared<Record>();
  // One at a time, as calls come from a page: the one worker serves them all.
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(pool.submit([record, i] { record->note(i); }));
    ASSERT_TRUE(wait_until([&] { return record->done == i + 1 && pool.idle() == 1; }, kBound));
  }
  EXPECT_EQ(record->thread_count(), 1u);
  // A burst: more workers start, never past the bound, and they stay for the next burst.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(pool.submit([record, i] { record->note(i); }));
  ASSERT_TRUE(wait_until([&] { return record->done == 2000; }, kBound));
  EXPECT_LE(record->thread_count(), 64u);
  EXPECT_LE(pool.workers(), 64u);
#if defined(__linux__)
  EXPECT_EQ(record->names, std::set<std::string>{"bridge-call"});
#endif
}

TEST(WorkerPool, ABlockedJobHoldsUpNoOtherWhileUnderTheBound) {
  WorkerPool pool("test-pool", {.max_workers = 8, .max_queued = 10000, .keep_idle = 30s});
  Gates gates;
  auto record = std::make_shared<Record>();
  const auto gate = gates.add();
  ASSERT_TRUE(pool.submit(blocking(gate)));
  ASSERT_TRUE(wait_until([&] { return gate->entered.load(); }, kBound));
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(pool.submit([record, i] { record->note(i); }));
  ASSERT_TRUE(wait_until([&] { return record->done == 100; }, kBound));
  EXPECT_FALSE(gate->left);
}

TEST(WorkerPool, PastTheBoundJobsWaitInArrivalOrderAndTheQueueHasALimit) {
  WorkerPool pool("test-pool", {.max_workers = 2, .max_queued = 20, .keep_idle = 30s});
  Gates gates;
  auto record = std::make_shared<Record>();
  const auto first = gates.add();
  const auto second = gates.add();
  ASSERT_TRUE(pool.submit(blocking(first)));
  ASSERT_TRUE(pool.submit(blocking(second)));
  ASSERT_TRUE(wait_until([&] { return first->entered && second->entered; }, kBound));
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(pool.submit([record, i] { record->note(i); }));
  EXPECT_EQ(pool.workers(), 2u);
  EXPECT_EQ(pool.queued(), 20u);
  bool refused_ran = false;
  EXPECT_FALSE(pool.submit([&refused_ran] { refused_ran = true; }));

  // One worker frees up and takes the waiting jobs oldest first.
  first->open.set();
  ASSERT_TRUE(wait_until([&] { return record->done == 20; }, kBound));
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[static_cast<std::size_t>(i)] = i;
  {
    std::lock_guard<std::mutex> lock(record->mutex);
    EXPECT_EQ(record->order, expected);
  }
  EXPECT_FALSE(second->left);
  EXPECT_TRUE(pool.submit([record] { record->note(20); }));
  ASSERT_TRUE(wait_until([&] { return record->done == 21; }, kBound));
  EXPECT_FALSE(refused_ran);
}

TEST(WorkerPool, IdleWorkersEndAfterTheirKeepTimeAndNewOnesStartLater) {
  WorkerPool pool("test-pool", {.max_workers = 8, .max_queued = 10000, .keep_idle = 50ms});
  Gates gates;
  std::vector<std::shared_ptr<Gate>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(gates.add());
    ASSERT_TRUE(pool.submit(blocking(held.back())));
  }
  ASSERT_TRUE(wait_until([&] { return pool.workers() == 4; }, kBound));
  for (const auto& gate : held) gate->open.set();
  ASSERT_TRUE(wait_until([&] { return pool.workers() == 0; }, kBound));

  auto record = std::make_shared<Record>();
  ASSERT_TRUE(pool.submit([record] { record->note(0); }));
  ASSERT_TRUE(wait_until([&] { return record->done == 1; }, kBound));
}

TEST(WorkerPool, AfterABurstASteadyTrickleLetsTheSurplusWorkersEnd) {
  WorkerPool pool("test-pool", {.max_workers = 8, .max_queued = 10000, .keep_idle = 200ms});
  Gates gates;
  std::vector<std::shared_ptr<Gate>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(gates.add());
    ASSERT_TRUE(pool.submit(blocking(held.back())));
  }
  ASSERT_TRUE(wait_until([&] { return pool.workers() == 8; }, kBound));
  for (const auto& gate : held) gate->open.set();
  ASSERT_TRUE(wait_until([&] { return pool.idle() == 8; }, kBound));

  // One short job every 20 ms: spread over all eight, each worker would get one well within its
  // 200 ms and none would ever end. The last worker to go idle takes the next job, so one or two
  // do the work and the rest end.
  auto record = std::make_shared<Record>();
  int submitted = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        EXPECT_TRUE(pool.submit([record, submitted] { record->note(submitted); }));
        ++submitted;
        EXPECT_TRUE(wait_until([&] { return record->done == submitted; }, kBound));
        std::this_thread::sleep_for(20ms);
        return pool.workers() <= 2;
      },
      kBound))
      << pool.workers() << " workers after " << submitted << " jobs";
}

TEST(WorkerPool, AnEscapingExceptionIsLoggedAndTheWorkerGoesOn) {
  tarnwick::testing::LogCapture log;
  WorkerPool pool("failing-pool", {.max_workers = 1, .max_queued = 10000, .keep_idle = 30s});
  auto record = std::make_shared<Record>();
  ASSERT_TRUE(pool.submit([] { throw std::runtime_error("boom"); }));
  ASSERT_TRUE(pool.submit([] { throw 42; }));
  ASSERT_TRUE(pool.submit([record] { record->note(0); }));
  ASSERT_TRUE(wait_until([&] { return record->done == 1; }, kBound));
  EXPECT_TRUE(log.contains("后台线程 failing-pool 异常退出: boom"));
  const auto messages = log.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "后台线程 failing-pool 异常退出"),
            messages.end());
  EXPECT_EQ(record->thread_count(), 1u);
}

}  // namespace
}  // namespace tarnwick::common
