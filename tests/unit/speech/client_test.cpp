#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/audio_input.hpp"
#include "speech/transcription_client.hpp"
#include "support/log_capture.hpp"

namespace {

using tarnwick::common::StopSignal;
using tarnwick::speech::AudioBlockQueue;
using tarnwick::speech::AudioSource;
using tarnwick::speech::TranscriptionClient;
using tarnwick::speech::TranscriptionError;

// A source that has nothing to say; it only records how it was released.
struct Released {
  bool stopped = false;
  bool closed = false;
  bool terminated = false;
};

class QuietSource : public AudioSource {
 public:
  explicit QuietSource(std::shared_ptr<Released> r) : r_(std::move(r)) {}
  int channels() const override { return 2; }
  int rate() const override { return 48000; }
  bool live() const override { return true; }
  std::optional<std::string> read(std::size_t, const StopSignal& stop) override {
    stop.wait_for(std::chrono::seconds(5));
    return std::string();
  }
  bool is_active() const override { return !r_->stopped; }
  void stop() override { r_->stopped = true; }
  void close() override { r_->closed = true; }
  void terminate() override { r_->terminated = true; }

 private:
  std::shared_ptr<Released> r_;
};

TranscriptionClient::Options options_with(std::shared_ptr<Released> released) {
  TranscriptionClient::Options o;
  o.api_key = "key";
  o.url = "ws://127.0.0.1:9/unused";  // nothing may connect in these tests
  o.open_source = [released] { return std::make_unique<QuietSource>(released); };
  return o;
}

TEST(StopReasons, FirstUserReasonWinsAndReplacesARemoteClose) {
  struct Case {
    std::vector<std::string> requests;
    std::string recorded;
  };
  const std::vector<Case> cases = {
      {{"pause", "stop"}, "pause"},
      {{"stop", "pause"}, "stop"},
      {{"reconnect", "stop", "pause"}, "reconnect"},
      {{"remote_close"}, "remote_close"},
      {{"remote_close", "stop"}, "stop"},
      {{"remote_close", "remote_close", "pause"}, "pause"},
      {{"stop", "remote_close"}, "stop"},
      {{""}, "stop"},
      {{"", "pause"}, "stop"},
  };
  for (const auto& c : cases) {
    TranscriptionClient client(options_with(std::make_shared<Released>()));
    EXPECT_FALSE(client.get_stop_reason().has_value());
    for (const auto& r : c.requests) client.close_websocket(r);
    EXPECT_EQ(client.get_stop_reason(), c.recorded) << ::testing::PrintToString(c.requests);
  }
}

TEST(TranscriptionClientRun, StopBeforeTheRunSkipsTheSessionAndReleasesTheDevice) {
  auto released = std::make_shared<Released>();
  TranscriptionClient client(options_with(released));
  ASSERT_TRUE(client.has_stream());
  EXPECT_EQ(client.channels(), 2);
  EXPECT_EQ(client.rate(), 48000);
  tarnwick::testing::LogCapture log;
  client.close_websocket("pause");
  client();  // the unusable URL would make a connect attempt fail
  EXPECT_TRUE(client.is_shutdown_complete());
  EXPECT_TRUE(log.contains(
      "Stop was requested before microphone startup completed, skipping websocket session"));
  EXPECT_TRUE(released->closed);
  EXPECT_TRUE(released->terminated);
  EXPECT_FALSE(client.has_stream());
}

TEST(TranscriptionClientRun, ASourceThatCannotOpenFailsTheRunAndStillCompletesShutdown) {
  TranscriptionClient::Options o;
  o.open_source = []() -> std::unique_ptr<AudioSource> {
    throw std::runtime_error("Invalid number of channels");
  };
  tarnwick::testing::LogCapture log;
  TranscriptionClient client(std::move(o));
  EXPECT_FALSE(client.has_stream());
  EXPECT_EQ(client.open_error(), "Invalid number of channels");
  EXPECT_TRUE(log.contains("无法打开音频设备: Invalid number of channels"));
  try {
    client();
    ADD_FAILURE() << "the run went on without a stream";
  } catch (const TranscriptionError& e) {
    EXPECT_STREQ(e.what(), "Failed to initialize audio stream");
  }
  EXPECT_TRUE(client.is_shutdown_complete());
}

TEST(TranscriptionClientRun, ExpectedShutdownErrorsAreConnectionClosingOnes) {
  TranscriptionClient client(options_with(std::make_shared<Released>()));
  // No session: every connection-closing error counts as expected, nothing else does.
  EXPECT_TRUE(client.is_expected_shutdown_exception(TranscriptionError("boom", true)));
  EXPECT_TRUE(client.is_expected_shutdown_exception(
      std::runtime_error("Cannot write to closing transport")));
  EXPECT_FALSE(client.is_expected_shutdown_exception(std::runtime_error("401 Unauthorized")));
}

TEST(AudioQueue, The33rdBlockEvictsTheOldest) {
  AudioBlockQueue queue(32);
  for (int i = 0; i < 32; ++i) EXPECT_FALSE(queue.push_evicting(std::to_string(i)));
  EXPECT_TRUE(queue.push_evicting("32"));
  EXPECT_EQ(queue.size(), 32u);
  EXPECT_EQ(queue.try_pop(), "1");
  for (int i = 2; i <= 32; ++i) EXPECT_EQ(queue.try_pop(), std::to_string(i));
  EXPECT_FALSE(queue.try_pop().has_value());
}

TEST(AudioQueue, AWaitingPushGivesUpOnStop) {
  AudioBlockQueue queue(1);
  StopSignal stop;
  ASSERT_TRUE(queue.push_waiting("a", stop));
  stop.set();
  EXPECT_FALSE(queue.push_waiting("b", stop));
  EXPECT_EQ(queue.try_pop(), "a");
  StopSignal never;
  EXPECT_TRUE(queue.push_waiting("c", never));  // room again
}

}  // namespace
