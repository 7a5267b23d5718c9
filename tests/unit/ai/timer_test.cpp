// The auto-extraction timers on a manual clock: wait first, then work, only while recording
// runs with a transcript; the restart rule with its 1-second wait; a replaced timer never
// starting another run; interval 0 and stop() ending the timer.
//
// No workflow is configured, so each extraction fails at once with its configuration error:
// the question service still sends its start and final events, which count the runs here.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ai/ai_answer_service.hpp"
#include "ai/ai_background_service.hpp"
#include "backend/auth_service.hpp"
#include "backend/session_service.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace tarnwick::ai {
namespace {

using namespace std::chrono_literals;
using testing::wait_until;

// A transcript whose reads can be held at a gate, so a test can keep a run in flight.
class GatedTranscript : public TranscriptSource {
 public:
  std::vector<TranscriptLine> full_transcript() const override {
    std::unique_lock<std::mutex> lock(mutex_);
    if (armed_) {
      armed_ = false;
      held_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, 10s, [&] { return !held_; });
    }
    return lines_;
  }
  void set_lines(int count) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.assign(count, TranscriptLine{"id", "2025-03-07 09:05:01", "主播", "大家好"});
  }
  // The next read stops at the gate until release().
  void arm() {
    std::lock_guard<std::mutex> lock(mutex_);
    armed_ = true;
  }
  bool wait_held() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return held_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    cv_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  mutable bool armed_ = false;
  mutable bool held_ = false;
  std::vector<TranscriptLine> lines_;
};

class AutoExtraction : public ::testing::Test {
 protected:
  AutoExtraction() {
    transcript_.set_lines(3);
    for (auto* service : {&answers_}) {
      service->set_transcript_processor(&transcript_);
      service->set_is_running_fn([this] {
        ++running_checks_;
        return running_.load();
      });
    }
    backgrounds_.set_transcript_processor(&transcript_);
    backgrounds_.set_is_running_fn([this] { return running_.load(); });
  }
  ~AutoExtraction() override { transcript_.release(); }

  int question_runs() const { return question_runs_.load(); }
  // Lets the timer thread get back to its wait on the clock.
  void expect_timer_waiting() { ASSERT_TRUE(clock_.wait_for_waiters(1, 10s)); }

  common::ManualClock clock_;
  testing::LogCapture log_;
  GatedTranscript transcript_;
  std::atomic<bool> running_{true};
  std::atomic<int> running_checks_{0};
  std::atomic<int> question_runs_{0};
  // Nothing listens on the discard port; no test here may reach it.
  backend::AuthService auth_{"http://127.0.0.1:9/api", nullptr, "0a:1b:2c:3d:4e:5f"};
  backend::SessionService sessions_{auth_.shared_backend()};
  backend::BroadcastFn sink_ = [this](const std::string& type, const Json& data) {
    if (type == "question_stream_update" && data.value("is_start", false)) ++question_runs_;
  };
  AIAnswerService answers_{auth_, sessions_, auth_.backend(), sink_, clock_};
  AIBackgroundService backgrounds_{auth_, sessions_, auth_.backend(), {}, clock_};
};

TEST_F(AutoExtraction, WaitsThenWorksEveryIntervalWhileRecordingRuns) {
  answers_.set_auto_extract_interval(5);
  EXPECT_TRUE(answers_.auto_extract_alive());
  expect_timer_waiting();
  clock_.advance(4s);
  EXPECT_EQ(question_runs(), 0);
  clock_.advance(1s);
  ASSERT_TRUE(wait_until([&] { return question_runs() == 1; }));

  expect_timer_waiting();
  clock_.advance(5s);
  ASSERT_TRUE(wait_until([&] { return question_runs() == 2; }));

  // Paused recording, then an empty transcript: the timer wakes and does nothing.
  running_ = false;
  expect_timer_waiting();
  int checks = running_checks_;
  clock_.advance(5s);
  ASSERT_TRUE(wait_until([&] { return running_checks_ > checks; }));
  running_ = true;
  transcript_.set_lines(0);
  expect_timer_waiting();
  checks = running_checks_;
  clock_.advance(5s);
  ASSERT_TRUE(wait_until([&] { return running_checks_ > checks; }));
  expect_timer_waiting();
  EXPECT_EQ(question_runs(), 2);
}

TEST_F(AutoExtraction, IntervalZeroStopsAndALaterIntervalStartsAgain) {
  answers_.set_auto_extract_interval(5);
  expect_timer_waiting();
  answers_.set_auto_extract_interval(0);
  EXPECT_FALSE(answers_.auto_extract_alive());
  EXPECT_TRUE(log_.contains("问题识别循环收到停止信号"));
  clock_.advance(30s);
  EXPECT_EQ(clock_.waiters(), 0);
  EXPECT_EQ(question_runs(), 0);

  answers_.set_auto_extract_interval(5);
  expect_timer_waiting();
  clock_.advance(5s);
  ASSERT_TRUE(wait_until([&] { return question_runs() == 1; }));

  // stop() at the end of recording ends the timer as well.
  answers_.stop();
  ASSERT_TRUE(wait_until([&] { return !answers_.auto_extract_alive(); }));
  clock_.advance(30s);
  EXPECT_EQ(question_runs(), 1);
}

TEST_F(AutoExtraction, ReplacedTimerWaitsOneSecondAndNeverRunsAgain) {
  answers_.set_auto_extract_interval(5);
  expect_timer_waiting();
  // The first run stops at the gate: the timer is busy and cannot end on its signal.
  transcript_.arm();
  clock_.advance(5s);
  ASSERT_TRUE(transcript_.wait_held());

  std::atomic<bool> restarted{false};
  std::thread restart([&] {
    answers_.set_auto_extract_interval(5);
    restarted = true;
  });
  // The restart waits on the clock for the busy timer; only a second of clock time frees it.
  ASSERT_TRUE(clock_.wait_for_waiters(1, 10s));
  EXPECT_FALSE(restarted);
  clock_.advance(1s);
  ASSERT_TRUE(wait_until([&] { return restarted.load(); }));
  restart.join();

  // The run in flight may finish; its timer then ends instead of waiting again.
  transcript_.release();
  ASSERT_TRUE(wait_until([&] { return question_runs() == 1; }));
  ASSERT_TRUE(wait_until([&] { return log_.contains("问题识别循环收到停止信号"); }));

  // Only the new timer runs from here on, once per interval counted from the restart.
  expect_timer_waiting();
  EXPECT_EQ(clock_.waiters(), 1);
  clock_.advance(5s);
  ASSERT_TRUE(wait_until([&] { return question_runs() == 2; }));
  expect_timer_waiting();
  EXPECT_EQ(question_runs(), 2);
}

TEST_F(AutoExtraction, BackgroundTimerFollowsTheSameRule) {
  backgrounds_.set_auto_extract_interval(2);
  expect_timer_waiting();
  clock_.advance(2s);
  // The extraction fails on its configuration and logs it; the loop goes on.
  ASSERT_TRUE(wait_until(
      [&] { return log_.contains("未配置工作流 Token: dify_background_workflow_token"); }));
  expect_timer_waiting();
  EXPECT_TRUE(backgrounds_.auto_extract_alive());

  backgrounds_.set_auto_extract_interval(-1);
  EXPECT_FALSE(backgrounds_.auto_extract_alive());
  EXPECT_TRUE(log_.contains("背景提取循环收到停止信号"));
  EXPECT_EQ(clock_.waiters(), 0);
}

}  // namespace
}  // namespace tarnwick::ai
