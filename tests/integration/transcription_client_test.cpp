// The transcription client against the speech-service simulator: what goes on the wire when a
// run is stopped or ended by the service, the shutdown's bounds, and a file played whole.
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <numbers>

#include "common/tasks.hpp"
#include "fakes/speech_simulator.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "speech/audio_input.hpp"
#include "speech/audio_service.hpp"
#include "speech/transcription_client.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "support/wav.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tarnwick::common::StopSignal;
using tarnwick::fakes::SimConnection;
using tarnwick::fakes::SimStep;
using tarnwick::fakes::SimUtterance;
using tarnwick::fakes::SpeechSimulator;
using tarnwick::speech::AsrSegment;
using tarnwick::speech::AudioSource;
using tarnwick::speech::TranscriptionClient;
using tarnwick::testing::wait_until;

tarnwick::fakes::SpeechSimulatorOptions sim_options() {
  tarnwick::fakes::SpeechSimulatorOptions o;
  o.accepted_key = "test-key";
  return o;
}

// What a test feeds the client and how the client treated the source.
struct Feed {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::string> blocks;
  bool stall = false;  // reads ignore the stop until released
  bool in_read = false;
  int reads = 0;          // reads begun
  int handed_out_at = 0;  // the read that handed out the latest block
  int channels = 2;
  int rate = 48000;
  bool stopped = false;
  bool closed = false;
  bool terminated = false;

  void push(std::string block) {
    std::lock_guard<std::mutex> lock(mutex);
    blocks.push_back(std::move(block));
    changed.notify_all();
  }
  void release() {
    std::lock_guard<std::mutex> lock(mutex);
    stall = false;
    changed.notify_all();
  }
  bool reading() {
    std::lock_guard<std::mutex> lock(mutex);
    return in_read;
  }
  bool was_closed() {
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
  }
  bool was_terminated() {
    std::lock_guard<std::mutex> lock(mutex);
    return terminated;
  }
  // The reader has taken every fed block and begun its next read, so it has passed them on.
  bool all_passed_on() {
    std::lock_guard<std::mutex> lock(mutex);
    return blocks.empty() && reads > handed_out_at;
  }
};

// A device stand-in: each read hands out the next fed block, waiting for one; it answers an
// empty block once the stop is set, unless it stalls, as a device read stuck in a driver does.
class FeedSource : public AudioSource {
 public:
  explicit FeedSource(std::shared_ptr<Feed> feed) : feed_(std::move(feed)) {}
  int channels() const override { return feed_->channels; }
  int rate() const override { return feed_->rate; }
  bool live() const override { return true; }
  std::optional<std::string> read(std::size_t, const StopSignal& stop) override {
    std::unique_lock<std::mutex> lock(feed_->mutex);
    feed_->in_read = true;
    ++feed_->reads;
    std::string block;
    for (;;) {
      if (!feed_->stall) {
        if (!feed_->blocks.empty()) {
          block = std::move(feed_->blocks.front());
          feed_->blocks.pop_front();
          feed_->handed_out_at = feed_->reads;
          break;
        }
        if (stop.is_set()) break;
      }
      // The stop signal has its own lock, so it is polled.
      feed_->changed.wait_for(lock, 10ms);
    }
    feed_->in_read = false;
    return block;
  }
  bool is_active() const override { return !feed_->stopped; }
  void stop() override {
    std::lock_guard<std::mutex> lock(feed_->mutex);
    feed_->stopped = true;
  }
  void close() override {
    std::lock_guard<std::mutex> lock(feed_->mutex);
    feed_->closed = true;
  }
  void terminate() override {
    std::lock_guard<std::mutex> lock(feed_->mutex);
    feed_->terminated = true;
  }

 private:
  std::shared_ptr<Feed> feed_;
};

// One 48 kHz stereo block of 3200 frames of a quiet tone.
std::string device_block() {
  std::string out(3200 * 2 * 2, '\0');
  for (int i = 0; i < 3200; ++i) {
    const auto s = static_cast<std::int16_t>(3000 * std::sin(i * 0.05));
    for (int c = 0; c < 2; ++c) std::memcpy(out.data() + (2 * i + c) * 2, &s, 2);
  }
  return out;
}

// The client's call operator on a thread of its own, with its outcome.
class Runner {
 public:
  explicit Runner(TranscriptionClient& client)
      : thread_([this, &client] {
          try {
            client();
          } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(mutex_);
            error_ = e.what();
          }
          done_ = true;
        }) {}
  ~Runner() {
    if (!wait(10s)) ADD_FAILURE() << "the run did not return";
    if (done_) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  bool wait(std::chrono::milliseconds timeout = 10s) {
    return wait_until([this] { return done_.load(); }, timeout);
  }
  bool done() const { return done_; }
  std::optional<std::string> error() {
    std::lock_guard<std::mutex> lock(mutex_);
    return error_;
  }

 private:
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::optional<std::string> error_;
  std::thread thread_;
};

class TranscriptionClientTest : public ::testing::Test {
 protected:
  TranscriptionClient::Options options(const tarnwick::common::Clock* clock = nullptr) {
    TranscriptionClient::Options o;
    o.api_key = "test-key";
    o.url = sim_.url();
    o.clock = clock;
    o.open_source = [feed = feed_] { return std::make_unique<FeedSource>(feed); };
    o.transcription_callback = [this](const std::string& text, const std::vector<AsrSegment>&) {
      std::lock_guard<std::mutex> lock(mutex_);
      texts_.push_back(text);
    };
    return o;
  }

  SimConnection connection() {
    auto all = sim_.connections();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? SimConnection{} : all.front();
  }
  bool audio_frames_seen(std::size_t n) {
    return wait_until([&] {
      auto all = sim_.connections();
      return !all.empty() && all.front().audio_frames >= n;
    });
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }

  tarnwick::testing::LogCapture log_;
  SpeechSimulator sim_{sim_options()};
  std::shared_ptr<Feed> feed_ = std::make_shared<Feed>();
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

TEST_F(TranscriptionClientTest, UserStopsSendExactlyOneEndOfStreamFrameBeforeClosing) {
  std::size_t delivered = 0;
  for (const std::string reason : {"pause", "stop", "reconnect"}) {
    SCOPED_TRACE(reason);
    ++delivered;
    SpeechSimulator sim(sim_options());
    sim.set_script({SimStep::result_after(1, {SimUtterance{"你好", 0, 900, true}})});
    auto feed = std::make_shared<Feed>();
    auto o = options();
    o.url = sim.url();
    o.open_source = [feed] { return std::make_unique<FeedSource>(feed); };
    TranscriptionClient client(std::move(o));
    {
      Runner run(client);
      for (int i = 0; i < 3; ++i) feed->push(device_block());
      ASSERT_TRUE(wait_until([&] {
        auto all = sim.connections();
        return !all.empty() && all.front().audio_frames >= 3;
      }));
      // The result to the first block reaches us while the session still delivers.
      ASSERT_TRUE(wait_until([&] { return texts().size() == delivered; }));
      client.close_websocket(reason);
      ASSERT_TRUE(run.wait());
      EXPECT_EQ(run.error(), std::nullopt);
    }
    ASSERT_TRUE(wait_until([&] { return sim.connections().front().ended; }));
    const SimConnection c = sim.connections().front();
    EXPECT_TRUE(c.authorized);
    EXPECT_TRUE(c.violations.empty()) << ::testing::PrintToString(c.violations);
    EXPECT_EQ(c.end_of_stream_frames, 1);
    // The full request, three blocks of 1066 samples each, then the end of the stream.
    EXPECT_EQ(c.sequences, (std::vector<std::int32_t>{1, 2, 3, 4, -5}));
    EXPECT_EQ(c.audio_bytes, 3u * 2132u);
    EXPECT_EQ(client.get_stop_reason(), reason);
    EXPECT_TRUE(client.is_shutdown_complete());
    EXPECT_TRUE(feed->was_closed());
    EXPECT_TRUE(feed->was_terminated());
    EXPECT_FALSE(client.has_stream());
  }
  EXPECT_EQ(texts(), (std::vector<std::string>{"你好", "你好", "你好"}));
  EXPECT_TRUE(log_.contains("EOS frame sent"));
  // The service answers the end of the stream by closing; ours completes that close in time.
  EXPECT_FALSE(log_.contains("Timed out while closing websocket connection"));
  EXPECT_TRUE(log_.contains("Audio stop requested, entering coordinated shutdown: reason=pause"));
}

// The sender notices a stop by itself before the stop's own wake-up reaches the run: the run
// is still ended by the stop, with its log line and exactly one end-of-stream frame.
TEST_F(TranscriptionClientTest, AStopThatTheSenderSeesFirstStillEndsTheRunAsAStop) {
  sim_.set_script({SimStep::result_after(1, {SimUtterance{"你好", 0, 900, true}})});
  std::unique_ptr<TranscriptionClient> client;
  std::atomic<bool> asked{false};
  std::atomic<bool> passed_on{false};
  auto o = options();
  // On the run's own thread, as results are delivered: the sender's wake-up for a fresh block
  // is queued before the stop is asked for.
  o.transcription_callback = [&](const std::string&, const std::vector<AsrSegment>&) {
    if (asked.exchange(true)) return;
    feed_->push(device_block());
    passed_on = wait_until([&] { return feed_->all_passed_on(); });
    client->close_websocket("pause");
  };
  client = std::make_unique<TranscriptionClient>(std::move(o));
  {
    Runner run(*client);
    feed_->push(device_block());
    ASSERT_TRUE(run.wait());
    EXPECT_EQ(run.error(), std::nullopt);
  }
  EXPECT_TRUE(passed_on);
  ASSERT_TRUE(wait_until([&] { return sim_.connections().front().ended; }));
  const SimConnection c = connection();
  EXPECT_TRUE(c.violations.empty()) << ::testing::PrintToString(c.violations);
  EXPECT_EQ(c.end_of_stream_frames, 1);
  EXPECT_EQ(c.sequences, (std::vector<std::int32_t>{1, 2, -3}));
  EXPECT_EQ(client->get_stop_reason(), "pause");
  EXPECT_TRUE(client->is_shutdown_complete());
  EXPECT_TRUE(log_.contains("Audio stop requested, entering coordinated shutdown: reason=pause"));
}

// The level is read from the device's own block on the reader thread, before conversion.
TEST_F(TranscriptionClientTest, TheProbeHearsTheBlocksLevelsAndCountsTheFramesSent) {
  auto probe = std::make_shared<tarnwick::speech::AudioProbe>();
  std::mutex levels_mutex;
  std::vector<tarnwick::speech::AudioLevel> levels;
  probe->on_level = [&](const tarnwick::speech::AudioLevel& level) {
    std::lock_guard<std::mutex> lock(levels_mutex);
    levels.push_back(level);
  };
  auto o = options();
  o.probe = probe;
  TranscriptionClient client(std::move(o));
  {
    Runner run(client);
    for (int i = 0; i < 4; ++i)
      feed_->push(tarnwick::testing::sine_pcm16(-6.0, 440, 48000, 3200, 2));
    ASSERT_TRUE(audio_frames_seen(4));
    ASSERT_TRUE(wait_until([&] { return probe->frames_sent.load() == 4; }));
    client.close_websocket("stop");
    ASSERT_TRUE(run.wait());
  }
  std::lock_guard<std::mutex> lock(levels_mutex);
  ASSERT_FALSE(levels.empty());
  for (const auto& level : levels) {
    EXPECT_NEAR(level.peak_db, -6.0, 0.1);
    EXPECT_NEAR(level.rms_db, -9.0, 0.1);
  }
}

TEST_F(TranscriptionClientTest, ASessionEndedByTheServiceSendsNoEndOfStreamFrame) {
  struct Case {
    const char* name;
    SimStep step;
    bool sim_keeps_reading;  // a dropped connection reads nothing more
  };
  const std::vector<Case> cases = {
      {"close handshake", SimStep::close_after(2), true},
      {"dropped connection", SimStep::drop_after(2), false},
      {"error frame", SimStep::error_after(2, 45000001, "invalid audio"), true},
      {"last packet", SimStep::result_after(2, {SimUtterance{"完", 0, 300, true}}, true), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechSimulator sim(sim_options());
    sim.set_script({c.step});
    auto feed = std::make_shared<Feed>();
    auto o = options();
    o.url = sim.url();
    o.open_source = [feed] { return std::make_unique<FeedSource>(feed); };
    TranscriptionClient client(std::move(o));
    {
      Runner run(client);
      feed->push(device_block());
      feed->push(device_block());
      ASSERT_TRUE(run.wait());
      // An ordinary end: the recording service reconnects such a run.
      EXPECT_EQ(run.error(), std::nullopt);
    }
    EXPECT_EQ(client.get_stop_reason(), "remote_close");
    EXPECT_FALSE(log_.contains("EOS frame sent"));
    if (c.sim_keeps_reading) {
      ASSERT_TRUE(wait_until([&] { return sim.connections().front().ended; }));
    }
    const SimConnection conn = sim.connections().front();
    EXPECT_EQ(conn.end_of_stream_frames, 0);
    EXPECT_EQ(conn.audio_frames, 2u);
    EXPECT_TRUE(client.is_shutdown_complete());
    EXPECT_TRUE(feed->was_closed());
    // A later stop from the user still takes over the reason, and changes nothing else.
    client.close_websocket("stop");
    EXPECT_EQ(client.get_stop_reason(), "stop");
  }
}

TEST_F(TranscriptionClientTest, AReaderStalledPastFiveSecondsLeavesTheStreamOpen) {
  tarnwick::common::ManualClock clock;
  feed_->stall = true;
  TranscriptionClient client(options(&clock));
  {
    Runner run(client);
    ASSERT_TRUE(wait_until([&] { return feed_->reading() && sim_.accepted_count() == 1; }));
    ASSERT_TRUE(wait_until([&] { return client.recording(); }));
    client.close_websocket("stop");
    ASSERT_TRUE(wait_until([&] { return log_.contains("Waiting for the audio reader thread"); }));
    ASSERT_TRUE(clock.wait_for_waiters(1, std::chrono::milliseconds(5000)));
    clock.advance(4900ms);
    EXPECT_FALSE(client.is_shutdown_complete());
    clock.advance(200ms);
    ASSERT_TRUE(run.wait());
    EXPECT_EQ(run.error(), std::nullopt);
  }
  EXPECT_TRUE(client.is_shutdown_complete());
  EXPECT_TRUE(log_.contains(
      "Audio reader thread did not exit cleanly; skipping PortAudio close to avoid crash"));
  EXPECT_TRUE(log_.contains("Audio client shutdown complete"));
  // The stream was neither stopped nor closed under the read, and is still there.
  EXPECT_TRUE(feed_->reading());
  EXPECT_FALSE(feed_->was_closed());
  EXPECT_FALSE(feed_->was_terminated());
  EXPECT_TRUE(client.has_stream());
  // The session itself ended as usual.
  const SimConnection c = connection();
  EXPECT_EQ(c.end_of_stream_frames, 1);
  feed_->release();
  EXPECT_TRUE(wait_until([&] { return !feed_->reading(); }));
}

TEST_F(TranscriptionClientTest, ASenderErrorReachesTheCallerAfterTheWholeShutdown) {
  feed_->channels = 0;  // a block that cannot be converted
  TranscriptionClient client(options());
  Runner run(client);
  feed_->push(device_block());
  ASSERT_TRUE(run.wait());
  EXPECT_EQ(run.error(), "channel count must be positive");
  EXPECT_TRUE(client.is_shutdown_complete());
  EXPECT_TRUE(feed_->was_closed());
  ASSERT_TRUE(wait_until([&] { return sim_.connections().front().ended; }));
  const SimConnection c = connection();
  EXPECT_TRUE(c.client_closed);
  EXPECT_EQ(c.end_of_stream_frames, 0);  // no stop reason, so no end of the stream
  EXPECT_FALSE(client.is_expected_shutdown_exception(std::runtime_error(*run.error())));
}

TEST_F(TranscriptionClientTest, AConnectFailureIsTheRunsError) {
  sim_.set_accepted_key("another-key");
  TranscriptionClient client(options());
  Runner run(client);
  ASSERT_TRUE(run.wait());
  ASSERT_TRUE(run.error().has_value());
  EXPECT_TRUE(client.is_shutdown_complete());
  EXPECT_TRUE(feed_->was_closed());
  EXPECT_TRUE(log_.contains("Error during microphone recording: "));
}

// ---- test mode: a file played through the same path ----

void put16(std::ofstream& out, std::uint16_t v) { out.write(reinterpret_cast<char*>(&v), 2); }
void put32(std::ofstream& out, std::uint32_t v) { out.write(reinterpret_cast<char*>(&v), 4); }

void write_wav(const fs::path& path, int rate, int channels, double seconds) {
  const auto frames = static_cast<std::uint32_t>(rate * seconds);
  const std::uint32_t data_bytes = frames * channels * 2;
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  put32(out, 36 + data_bytes);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(channels));
  put32(out, static_cast<std::uint32_t>(rate));
  put32(out, static_cast<std::uint32_t>(rate * channels * 2));
  put16(out, static_cast<std::uint16_t>(channels * 2));
  put16(out, 16);
  out.write("data", 4);
  put32(out, data_bytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto s =
        static_cast<std::int16_t>(8000 * std::sin(2 * std::numbers::pi * 300 * i / rate));
    for (int c = 0; c < channels; ++c) put16(out, static_cast<std::uint16_t>(s));
  }
}

// Pacing without waiting: each wait moves this clock on at once.
class StepClock : public tarnwick::common::Clock {
 public:
  time_point now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return base_ + elapsed_;
  }
  std::chrono::system_clock::time_point system_now() const override { return {}; }
  bool wait_for(const StopSignal& stop, duration d) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (d > d.zero()) elapsed_ += d;
    return stop.is_set();
  }
  duration elapsed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return elapsed_;
  }

 private:
  mutable std::mutex mutex_;
  time_point base_ = std::chrono::steady_clock::now();
  mutable duration elapsed_{};
};

TEST_F(TranscriptionClientTest, ATestFileIsStreamedWholeAndEndsTheRunWithOneEndOfStream) {
  const fs::path dir =
      fs::temp_directory_path() /
      ("tarnwick-client-" + std::to_string(tarnwick::platform::current_process_id()));
  fs::create_directories(dir);
  const fs::path wav = dir / "speech.wav";
  write_wav(wav, 44100, 2, 1.5);
  sim_.set_script({SimStep::result_after(1, {SimUtterance{"第一句", 0, 700, false}}),
                   SimStep::result_after(0, {SimUtterance{"第一句话", 0, 1400, true}}, true)
                       .at(SimStep::When::after_end_of_stream)});
  StepClock pace;
  auto o = options();
  o.open_source = [&] { return tarnwick::speech::open_file_source(wav.string(), pace); };
  TranscriptionClient client(std::move(o));
  EXPECT_EQ(client.rate(), 16000);
  EXPECT_EQ(client.channels(), 1);
  {
    Runner run(client);
    ASSERT_TRUE(run.wait());  // nobody asks it to stop
    EXPECT_EQ(run.error(), std::nullopt);
  }
  fs::remove_all(dir);
  EXPECT_EQ(client.get_stop_reason(), "stop");
  // The file's pace: 1.5 s of sound.
  EXPECT_NEAR(std::chrono::duration<double>(pace.elapsed()).count(), 1.5, 0.01);
  ASSERT_TRUE(wait_until([&] { return sim_.connections().front().ended; }));
  const SimConnection c = connection();
  EXPECT_TRUE(c.violations.empty()) << ::testing::PrintToString(c.violations);
  EXPECT_EQ(c.end_of_stream_frames, 1);
  // 24000 samples in blocks of 3200: 7 full ones and a shorter last one, then the end.
  EXPECT_EQ(c.audio_frames, 9u);
  EXPECT_NEAR(static_cast<double>(c.audio_bytes), 48000.0, 4.0);
  // The last result came after the end of the stream and was still delivered.
  EXPECT_EQ(texts(), (std::vector<std::string>{"第一句", "第一句话"}));
}

// A file whose decoding breaks after two blocks: what was decoded goes out, then the end.
class BreakingFile : public AudioSource {
 public:
  int channels() const override { return 1; }
  int rate() const override { return 16000; }
  bool live() const override { return false; }
  std::optional<std::string> read(std::size_t frames, const StopSignal&) override {
    if (reads_++ == 2) throw std::runtime_error("Invalid data found when processing input");
    return std::string(frames * 2, '\x01');
  }
  bool is_active() const override { return true; }
  void stop() override {}
  void close() override {}
  void terminate() override {}

 private:
  int reads_ = 0;
};

TEST_F(TranscriptionClientTest, AFileThatBreaksMidwayEndsTheRunLikeItsEnd) {
  sim_.set_script({SimStep::close_after(0).at(SimStep::When::after_end_of_stream)});
  auto o = options();
  o.open_source = [] { return std::make_unique<BreakingFile>(); };
  TranscriptionClient client(std::move(o));
  {
    Runner run(client);
    ASSERT_TRUE(run.wait());
    EXPECT_EQ(run.error(), std::nullopt);
  }
  EXPECT_TRUE(log_.contains("Audio reader thread failed: Invalid data found"));
  ASSERT_TRUE(wait_until([&] { return sim_.connections().front().ended; }));
  const SimConnection c = connection();
  EXPECT_EQ(c.sequences, (std::vector<std::int32_t>{1, 2, 3, -4}));
  EXPECT_EQ(c.end_of_stream_frames, 1);
}

// ---- a real device: PortAudio on a PulseAudio null sink ----

bool on_path(const std::string& program) {
  return tarnwick::testing::find_on_path(program).has_value();
}

// `argv` with `env` added to this process's environment.
tarnwick::testing::ChildOptions command(std::vector<std::string> argv,
                                        const std::vector<std::string>& env) {
  tarnwick::testing::ChildOptions options;
  options.program = argv.front();
  options.arguments.assign(argv.begin() + 1, argv.end());
  options.environment = env;
  return options;
}

// PulseAudio in user mode with a private runtime folder and one null sink, whose monitor is
// the default source. The test process talks to it through PULSE_SERVER.
class PrivatePulse {
 public:
  static constexpr const char* kSink = "tarnwick_test_sink";

  PrivatePulse() {
    try {
      dir_ = tarnwick::platform::make_private_temp_dir("tarnwick-pulse-").string();
    } catch (const std::runtime_error&) {
      return;
    }
    env_ = {"XDG_RUNTIME_DIR=" + dir_, "HOME=" + dir_, "PULSE_SERVER=unix:" + dir_ + "/native"};
    daemon_ = std::make_unique<tarnwick::testing::ChildProcess>(
        command({"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "--use-pid-file=no",
                 "--load=module-native-protocol-unix auth-anonymous=1 socket=" + dir_ + "/native",
                 std::string("--load=module-null-sink sink_name=") + kSink},
                env_));
    ready_ = daemon_->started() &&
             wait_until(
                 [&] {
                   return run({"pactl", "info"});
                 },
                 10s) &&
             run({"pactl", "set-default-source", std::string(kSink) + ".monitor"});
  }
  ~PrivatePulse() {
    daemon_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  bool ready() const { return ready_; }
  const std::vector<std::string>& env() const { return env_; }
  bool run(std::vector<std::string> argv) {
    tarnwick::testing::ChildProcess child(command(std::move(argv), env_));
    return child.wait(15s) == 0;
  }

 private:
  std::string dir_;
  std::vector<std::string> env_;
  std::unique_ptr<tarnwick::testing::ChildProcess> daemon_;
  bool ready_ = false;
};

TEST(RealDevice, PortAudioCapturesWhatPlaysIntoANullSink) {
  if (!on_path("pulseaudio") || !on_path("pactl") || !on_path("paplay")) {
    GTEST_SKIP() << "PulseAudio is not installed";
  }
  PrivatePulse pulse;
  if (!pulse.ready()) GTEST_SKIP() << "PulseAudio could not start in user mode";
  // PortAudio's ALSA pulse plugin finds the private server through these; restored at the end.
  struct Env {
    std::string name;
    std::optional<std::string> before;
  };
  std::vector<Env> saved;
  for (const auto& e : pulse.env()) {
    const auto eq = e.find('=');
    const std::string name = e.substr(0, eq);
    if (name == "HOME") continue;
    const char* before = std::getenv(name.c_str());
    saved.push_back({name, before ? std::optional<std::string>(before) : std::nullopt});
    tarnwick::platform::set_env(name.c_str(), e.substr(eq + 1).c_str());
  }
  struct Restore {
    std::vector<Env>& saved;
    ~Restore() {
      for (const auto& e : saved) {
        if (e.before) {
          tarnwick::platform::set_env(e.name.c_str(), e.before->c_str());
        } else {
          tarnwick::platform::unset_env(e.name.c_str());
        }
      }
    }
  } restore{saved};

  tarnwick::speech::AudioService audio;
  audio.load_audio_devices();
  std::optional<int> index;
  for (const auto& d : audio.get_audio_devices()) {
    if (d["name"] == "pulse") index = d["index"].get<int>();
  }
  if (!index) GTEST_SKIP() << "PortAudio lists no PulseAudio device";

  auto sim_opts = sim_options();
  sim_opts.live = true;  // utterances from the sound itself
  SpeechSimulator sim(sim_opts);
  std::mutex mutex;
  std::vector<std::string> texts;
  TranscriptionClient::Options o;
  o.api_key = "test-key";
  o.url = sim.url();
  o.input_device_index = index;
  o.transcription_callback = [&](const std::string& text, const std::vector<AsrSegment>&) {
    std::lock_guard<std::mutex> lock(mutex);
    texts.push_back(text);
  };
  TranscriptionClient client(std::move(o));
  ASSERT_TRUE(client.has_stream()) << client.open_error();
  EXPECT_GT(client.rate(), 0);

  const fs::path wav =
      fs::temp_directory_path() /
      ("tarnwick-tone-" + std::to_string(tarnwick::platform::current_process_id()) + ".wav");
  write_wav(wav, 44100, 2, 1.0);
  {
    Runner run(client);
    ASSERT_TRUE(wait_until([&] { return client.recording(); }));
    // Silence first, then the tone: a segment opens and, after the quiet that follows, ends.
    ASSERT_TRUE(
        pulse.run({"paplay", std::string("--device=") + PrivatePulse::kSink, wav.string()}));
    const bool heard = wait_until(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          for (const auto& t : texts) {
            if (t.find("语音片段 1") != std::string::npos) return true;
          }
          return false;
        },
        15s);
    client.close_websocket("stop");
    ASSERT_TRUE(run.wait());
    EXPECT_EQ(run.error(), std::nullopt);
    EXPECT_TRUE(heard) << "no voice activity reached the simulator";
  }
  fs::remove(wav);
  ASSERT_EQ(sim.connections().size(), 1u);
  const SimConnection c = sim.connections().front();
  EXPECT_TRUE(c.violations.empty()) << ::testing::PrintToString(c.violations);
  EXPECT_GT(c.audio_frames, 3u);
  EXPECT_EQ(c.end_of_stream_frames, 1);
  EXPECT_FALSE(client.has_stream());
}

}  // namespace
