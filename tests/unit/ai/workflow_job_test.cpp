// The workflow job's cancellation against calls at every stage: not yet sent, sent and held,
// finished; a stop that races a timed run; the outside signal of the self-service answers.
//
// The calls here stand in for DifyClient's: they take their options from the job, hand over
// their response before the request would go out and then hold it, as a stream does.
#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "ai/workflow_job.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace tarnwick::ai {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

TEST(Cancellation, ReachesACallBeforeDuringAndNotAfterIt) {
  Cancellation runs;
  auto sent = std::make_shared<WorkflowResponse>();
  auto finished = std::make_shared<WorkflowResponse>();
  StreamOptions sent_options;
  StreamOptions finished_options;
  {
    Cancellation::Run done(runs);
    done.watch(finished_options);
    finished_options.on_response(finished);
  }
  // The finished call's response left the open set when its operation ended.
  EXPECT_TRUE(finished->close_requested());

  Cancellation::Run running(runs);
  running.watch(sent_options);
  sent_options.on_response(sent);
  EXPECT_FALSE(sent_options.stop_check());

  EXPECT_EQ(runs.cancel(), 1u);
  EXPECT_TRUE(sent->close_requested());
  EXPECT_TRUE(sent_options.stop_check());
  // A call that had not gone out yet when the cancel came stops at its first check.
  StreamOptions late_options;
  Cancellation::Run late(runs);
  late.watch(late_options);
  EXPECT_TRUE(late_options.stop_check());

  // The next operation of the kind starts clean; the runs already cancelled stay closed.
  runs.reset();
  EXPECT_FALSE(late_options.stop_check());
  EXPECT_EQ(runs.cancel(), 0u);
}

TEST(Cancellation, HaltOnlyFlagsAndAFollowedSignalIsClearedAtEachStart) {
  Cancellation runs;
  StreamOptions options;
  auto response = std::make_shared<WorkflowResponse>();
  Cancellation::Run run(runs);
  bool recording = true;
  run.watch(options, [&] { return !recording; });
  options.on_response(response);

  EXPECT_FALSE(options.stop_check());
  recording = false;
  EXPECT_TRUE(options.stop_check());
  recording = true;
  runs.halt();
  EXPECT_TRUE(options.stop_check());
  EXPECT_FALSE(response->close_requested());
  runs.reset();

  common::StopSignal outside;
  runs.follow(&outside);
  outside.set();
  EXPECT_TRUE(options.stop_check());
  runs.reset();
  EXPECT_FALSE(outside.is_set());
  EXPECT_FALSE(options.stop_check());
  outside.set();
  EXPECT_TRUE(options.stop_check());
  runs.follow(nullptr);
  EXPECT_FALSE(options.stop_check());
}

// A timed job whose run is one held call; the test decides when each call may end.
class TimedJob : public ::testing::Test {
 protected:
  TimedJob() {
    transcript_.append({"id", "2025-03-07 09:05:01", "主播", "大家好"});
    job_.set_transcript_processor(&transcript_);
    job_.set_is_running_fn([] { return true; });
  }
  ~TimedJob() override {
    open_gate();
    finish_call();
    job_.shutdown();
  }

  struct Call {
    WorkflowResponsePtr response;
    bool stopped_when_sent = false;
    bool stopped_when_held = false;
  };

  void call() {
    StreamOptions options;
    Cancellation::Run run(job_.cancellation());
    {
      std::unique_lock<std::mutex> lock(mutex_);
      at_gate_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, 10s, [&] { return gate_open_; });
      at_gate_ = false;
    }
    job_.watch(run, options);
    auto response = std::make_shared<WorkflowResponse>();
    options.on_response(response);
    const bool stopped_when_sent = options.stop_check();
    std::unique_lock<std::mutex> lock(mutex_);
    calls_.push_back({response, stopped_when_sent, false});
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return call_may_end_; });
    calls_.back().stopped_when_held = options.stop_check();
    call_may_end_ = false;
  }

  bool wait_at_gate() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return at_gate_; });
  }
  void open_gate() {
    std::lock_guard<std::mutex> lock(mutex_);
    gate_open_ = true;
    cv_.notify_all();
  }
  bool wait_calls(std::size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= n; });
  }
  void finish_call() {
    std::lock_guard<std::mutex> lock(mutex_);
    call_may_end_ = true;
    cv_.notify_all();
  }
  Call call_at(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.at(i);
  }
  std::size_t calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }

  common::ManualClock clock_;
  testing::LogCapture log_;
  MemoryTranscript transcript_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool at_gate_ = false;
  bool gate_open_ = false;
  bool call_may_end_ = false;
  std::vector<Call> calls_;
  WorkflowJob job_{
      {}, clock_, {"job-test", "测试循环收到停止信号", "测试失败: ", [this] { call(); }}};
};

TEST_F(TimedJob, StopDuringAHeldResponseClosesItAndEndsTheTimer) {
  open_gate();
  job_.set_auto_extract_interval(5);
  ASSERT_TRUE(clock_.wait_for_waiters(1, 10s));
  clock_.advance(5s);
  ASSERT_TRUE(wait_calls(1));
  EXPECT_FALSE(call_at(0).stopped_when_sent);
  EXPECT_FALSE(call_at(0).response->close_requested());

  job_.stop();
  EXPECT_TRUE(call_at(0).response->close_requested());
  finish_call();
  ASSERT_TRUE(wait_until([&] { return !job_.auto_extract_alive(); }));
  EXPECT_TRUE(call_at(0).stopped_when_held);
  EXPECT_TRUE(log_.contains("测试循环收到停止信号"));
  clock_.advance(30s);
  EXPECT_EQ(calls(), 1u);
}

TEST_F(TimedJob, StopRacingATickStopsTheCallItHadNotSentYet) {
  job_.set_auto_extract_interval(5);
  ASSERT_TRUE(clock_.wait_for_waiters(1, 10s));
  clock_.advance(5s);
  // The tick has found recording running and a transcript; its call is not out yet.
  ASSERT_TRUE(wait_at_gate());
  job_.stop();
  open_gate();
  ASSERT_TRUE(wait_calls(1));
  EXPECT_TRUE(call_at(0).stopped_when_sent);
  finish_call();
  ASSERT_TRUE(wait_until([&] { return !job_.auto_extract_alive(); }));

  // A new interval after the stop lets the calls run again.
  job_.set_auto_extract_interval(5);
  ASSERT_TRUE(clock_.wait_for_waiters(1, 10s));
  clock_.advance(5s);
  ASSERT_TRUE(wait_calls(2));
  EXPECT_FALSE(call_at(1).stopped_when_sent);
  finish_call();
}

}  // namespace
}  // namespace tarnwick::ai
