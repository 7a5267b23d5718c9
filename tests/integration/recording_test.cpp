// The recording service playing a test file to the speech-service simulator with the real
// client, through the transcript processor to a page's `transcript_update` events.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/auth_service.hpp"
#include "backend/session_service.hpp"
#include "channel/ws_service.hpp"
#include "fakes/speech_simulator.hpp"
#include "platform/process.hpp"
#include "presentation/overlay_service.hpp"
#include "speech/recording_service.hpp"
#include "speech/transcript_processor.hpp"
#include "support/wait.hpp"
#include "support/wav.hpp"
#include "support/ws_test_client.hpp"

namespace tarnwick::speech {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::SimStep;
using fakes::SimUtterance;
using tarnwick::testing::wait_until;

std::vector<Json> events_of(const testing::WsTestClient& page, const std::string& type) {
  std::vector<Json> out;
  for (const std::string& m : page.messages()) {
    Json e = Json::parse(m);
    if (e["type"] == type) out.push_back(e["data"]);
  }
  return out;
}

// The event channel started, with one page connected to it.
void connect_page(channel::WSService& ws, testing::WsTestClient& page) {
  ws.start();
  ASSERT_TRUE(ws.wait_until_ready(5s));
  ASSERT_TRUE(page.connect("127.0.0.1", ws.listening_port())) << page.error();
  ASSERT_TRUE(wait_until([&] { return ws.client_count() == 1; }));
}

TEST(RecordingWithSpeechSimulator, ATestFileRunsThroughToTranscriptUpdatesAndEndsWithoutReconnect) {
  fakes::SpeechSimulatorOptions so;
  so.accepted_key = "test-key";
  fakes::SpeechSimulator sim(so);
  sim.set_script({
      SimStep::result_after(1, {SimUtterance{"今天", 0, 400, false}}),
      SimStep::result_after(4, {SimUtterance{"今天我們聊聊直播。", 0, 600, true}}),
      SimStep::result_after(0,
                            {SimUtterance{"今天我們聊聊直播。", 0, 600, true},
                             SimUtterance{"歡迎提問", 700, 1000, true}},
                            true)
          .at(SimStep::When::after_end_of_stream),
  });

  const fs::path wav =
      fs::temp_directory_path() /
      ("tarnwick-recording-" + std::to_string(tarnwick::platform::current_process_id()) + ".wav");
  testing::write_tone_wav(wav, 16000, 1.0);

  channel::WSService ws(0, [] { return false; });
  testing::WsTestClient page;
  connect_page(ws, page);

  // Logged out: no back-end request is made, and a given viewer is continued with.
  backend::AuthService auth("http://127.0.0.1:9/api");
  auto sessions = std::make_shared<backend::SessionService>(auth.shared_backend());
  presentation::OverlayService overlay(ws, nullptr);  // announces the pending lines
  TranscriptProcessor tp(ws, session_transcript_store(sessions));
  tp.set_overlay_service(&overlay);
  RecordingService recording(link_session_service(sessions), tp, speech_service_clients([&] {
                               return SpeechEndpoint{"test-key", sim.url()};
                             }));
  tp.set_is_running_fn([&] { return recording.is_running(); });
  tp.start_queue_processor();

  StartRequest r;
  r.test_mode = true;
  r.test_file_path = wav.string();
  r.viewer_id = 42;
  ASSERT_EQ(recording.start_transcription(r), (Json{{"success", true}, {"viewer_id", 42}}));

  ASSERT_TRUE(wait_until([&] { return !recording.is_running(); }, 20s));
  ASSERT_TRUE(wait_until([&] { return events_of(page, "transcript_update").size() == 2; }));
  const auto lines = events_of(page, "transcript_update");
  EXPECT_EQ(lines[0]["text"], "今天我们聊聊直播。");
  EXPECT_EQ(lines[1]["text"], "欢迎提问");
  EXPECT_EQ(lines[0]["speaker"], "测试音频");
  EXPECT_THAT(lines[0]["id"].get<std::string>(), ::testing::StartsWith("transcript_42_"));
  const auto pending = events_of(page, "transcript_pending");
  EXPECT_THAT(pending, ::testing::Contains(Json{{"speaker", "测试音频"}, {"text", "今天"}}));

  // The file was sent whole, ended by one end-of-stream frame, and the run was not repeated.
  ASSERT_TRUE(wait_until([&] { return !recording.workers_alive(); }));
  EXPECT_EQ(sim.connection_count(), 1u);
  const auto c = sim.connections().front();
  EXPECT_TRUE(c.violations.empty()) << ::testing::PrintToString(c.violations);
  EXPECT_EQ(c.end_of_stream_frames, 1);
  EXPECT_NEAR(static_cast<double>(c.audio_bytes), 32000.0, 4.0);
  EXPECT_TRUE(recording.active_devices().empty());
  fs::remove(wav);
}

// The speech service failing in each way (refusing the upgrade, dropping the connection
// mid-utterance, sending frames that are not of its protocol): the bridge's start and stop
// answer within their bounds, and once the service behaves the next run transcribes, with the
// same recording service.
TEST(RecordingWithSpeechSimulator, AfterEachFaultOfTheServiceTheNextRunTranscribes) {
  fakes::SpeechSimulatorOptions so;
  so.accepted_key = "test-key";
  fakes::SpeechSimulator sim(so);
  // A line of its own per run, so no run's line repeats an earlier one.
  const auto good = [](const std::string& text) {
    return std::vector<SimStep>{
        SimStep::result_after(2, {SimUtterance{text, 0, 600, true}}),
        SimStep::result_after(0, {SimUtterance{text, 0, 600, true}}, true)
            .at(SimStep::When::after_end_of_stream),
    };
  };

  const fs::path wav = fs::temp_directory_path() /
                       ("tarnwick-recording-faults-" + std::to_string(getpid()) + ".wav");
  testing::write_tone_wav(wav, 16000, 1.0);

  channel::WSService ws(0, [] { return false; });
  testing::WsTestClient page;
  connect_page(ws, page);

  backend::AuthService auth("http://127.0.0.1:9/api");
  auto sessions = std::make_shared<backend::SessionService>(auth.shared_backend());
  TranscriptProcessor tp(ws, session_transcript_store(sessions));
  RecordingService recording(link_session_service(sessions), tp, speech_service_clients([&] {
                               return SpeechEndpoint{"test-key", sim.url()};
                             }));
  tp.set_is_running_fn([&] { return recording.is_running(); });
  tp.start_queue_processor();

  struct Case {
    const char* name;
    std::function<void()> fault;
    // The fault has happened on the connection: the moment to stop the run.
    std::function<bool(const fakes::SimConnection&)> happened;
  };
  const auto ended = [](const fakes::SimConnection& c) { return c.ended; };
  const std::vector<Case> cases = {
      {"refused", [&] { sim.set_accepted_key("another-key"); }, ended},
      {"dropped mid-utterance",
       [&] {
         sim.set_script({SimStep::result_after(1, {SimUtterance{"今天", 0, 400, false}}),
                         SimStep::drop_after(2)});
       },
       ended},
      {"garbage frames",
       [&] {
         sim.set_script({SimStep::raw_after(1, std::string("\x11\x91\x10\x00garbage", 11)),
                         SimStep::raw_after(2, std::string("\xff\xff\xff\xff\x00\x00", 6)),
                         SimStep::raw_after(3, std::string())});
       },
       ended},
      // Takes the whole file and never answers.
      {"stalled after the audio", [&] { sim.set_script({}); },
       [](const fakes::SimConnection& c) { return c.end_of_stream_seen(); }},
      // Never answers the upgrade.
      {"stalled upgrade", [&] { sim.set_accept_delay(60s); },
       [](const fakes::SimConnection&) { return true; }},
  };
  StartRequest r;
  r.test_mode = true;
  r.test_file_path = wav.string();
  r.viewer_id = 42;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    const std::size_t before = sim.connection_count();
    EXPECT_EQ(recording.start_transcription(r), (Json{{"success", true}, {"viewer_id", 42}}));
    ASSERT_TRUE(wait_until([&] { return sim.connection_count() > before; }));
    ASSERT_TRUE(wait_until([&] { return c.happened(sim.connections().back()); }, 15s));
    EXPECT_TRUE(recording.stop_transcription(true));
    EXPECT_FALSE(recording.is_running());
    ASSERT_TRUE(wait_until([&] { return !recording.workers_alive(); }, 15s));

    // Back to normal.
    sim.set_accepted_key("test-key");
    sim.set_accept_delay(0ms);
    const std::string line = std::string("恢复以后：") + c.name + "。";
    sim.set_script(good(line));
    const std::size_t shown = events_of(page, "transcript_update").size();
    EXPECT_EQ(recording.start_transcription(r), (Json{{"success", true}, {"viewer_id", 42}}));
    ASSERT_TRUE(wait_until([&] { return !recording.is_running(); }, 20s));
    ASSERT_TRUE(wait_until([&] { return events_of(page, "transcript_update").size() > shown; }));
    EXPECT_EQ(events_of(page, "transcript_update").back()["text"], line);
    ASSERT_TRUE(wait_until([&] { return !recording.workers_alive(); }, 15s));
  }
  fs::remove(wav);
}

// The recording service and its processor on the speech simulator, with the page's events
// collected from the service's own sink.
class RecordingOnSimulator {
 public:
  explicit RecordingOnSimulator(const common::Clock& clock, ClientFactory clients = {})
      : ws(0, [] { return false; }),
        sessions(std::make_shared<backend::SessionService>(auth.shared_backend())),
        tp(ws, session_transcript_store(sessions)),
        recording(link_session_service(sessions), tp,
                  clients ? std::move(clients) : speech_service_clients([this] {
                    return SpeechEndpoint{"test-key", sim.url()};
                  }),
                  clock) {
    tp.set_is_running_fn([this] { return recording.is_running(); });
    tp.start_queue_processor();
    recording.set_event_sink([this](const std::string& type, const Json& data) {
      if (type != "feed_status") return;
      std::lock_guard<std::mutex> lock(mutex);
      states.push_back(data["source"].get<std::string>() + " " + data["state"].get<std::string>());
    });
  }
  ~RecordingOnSimulator() {
    if (recording.is_running()) recording.stop_transcription();
  }
  std::vector<std::string> feed_states() const {
    std::lock_guard<std::mutex> lock(mutex);
    return states;
  }

  fakes::SpeechSimulator sim{[] {
    fakes::SpeechSimulatorOptions so;
    so.accepted_key = "test-key";
    return so;
  }()};
  channel::WSService ws;
  backend::AuthService auth{"http://127.0.0.1:9/api"};
  std::shared_ptr<backend::SessionService> sessions;
  TranscriptProcessor tp;
  RecordingService recording;
  mutable std::mutex mutex;
  std::vector<std::string> states;
};

TEST(RecordingWithSpeechSimulator, ATestFileWhoseConnectionDropsGoesOnFromWhereItWas) {
  RecordingOnSimulator rig(common::real_clock());
  rig.sim.set_script({SimStep::drop_after(4)});
  const fs::path wav =
      fs::temp_directory_path() / ("tarnwick-resume-" + std::to_string(getpid()) + ".wav");
  testing::write_tone_wav(wav, 16000, 2.0);

  StartRequest r;
  r.test_mode = true;
  r.test_file_path = wav.string();
  r.viewer_id = 42;
  ASSERT_TRUE(rig.recording.start_transcription(r)["success"]);
  // The second connection comes after the 2-second clean-up pause: it is not dropped.
  ASSERT_TRUE(wait_until([&] { return rig.sim.connection_count() == 1; }));
  rig.sim.set_script({SimStep::result_after(0, {SimUtterance{"接着说完", 0, 600, true}}, true)
                          .at(SimStep::When::after_end_of_stream)});

  ASSERT_TRUE(wait_until([&] { return !rig.recording.is_running(); }, 30s));
  ASSERT_EQ(rig.sim.connection_count(), 2u);
  const auto c = rig.sim.connections();
  EXPECT_TRUE(c[1].violations.empty()) << ::testing::PrintToString(c[1].violations);
  EXPECT_FALSE(c[0].end_of_stream_seen());
  EXPECT_EQ(c[1].end_of_stream_frames, 1);
  // The file was sent once in all: the second connection took up after what the first took,
  // give or take the block that was under way when the line went. That block may have reached
  // the service and still count as unsent (on Windows a send that the drop overtook can complete
  // as aborted though its bytes went out): it then goes again on the second connection.
  const double sent = static_cast<double>(c[0].audio_bytes + c[1].audio_bytes);
  EXPECT_NEAR(sent, 64000.0, 6400.0);
  const long resumed_at = 64000L - static_cast<long>(c[1].audio_bytes);
  EXPECT_GE(resumed_at, static_cast<long>(c[0].audio_bytes) - 6400L);
  EXPECT_GE(c[0].audio_bytes, 4 * 6400u);
  ASSERT_TRUE(wait_until([&] { return rig.tp.full_transcript().size() == 1; }));
  EXPECT_EQ(rig.feed_states(),
            (std::vector<std::string>{"test_file reconnecting", "test_file connected",
                                      "test_file stopped"}));
  ASSERT_TRUE(wait_until([&] { return !rig.recording.workers_alive(); }));
  fs::remove(wav);
}

TEST(RecordingWithSpeechSimulator, ASessionThatTakesAudioAndNeverAnswersIsReplaced) {
  common::ManualClock clock;
  const fs::path wav =
      fs::temp_directory_path() / ("tarnwick-unanswered-" + std::to_string(getpid()) + ".wav");
  testing::write_tone_wav(wav, 16000, 20.0);
  // A device that plays the file (at its real pace) to a service that answers nothing.
  fakes::SpeechSimulator* sim = nullptr;
  std::atomic<int> clients{0};
  RecordingOnSimulator rig(clock, [&](const ClientRequest& request) {
    ++clients;
    VolcengineTranscriptionClient::Options o;
    o.api_key = "test-key";
    o.url = sim->url();
    o.transcription_callback = request.transcription_callback;
    o.audio_file = wav.string();
    o.probe = request.probe;
    return make_speech_service_client(std::move(o));
  });
  sim = &rig.sim;
  rig.recording.set_audio_devices(Json::array({Json{{"index", 5}, {"name", "Mic"}}}));
  StartRequest r;
  r.selected_devices = {5};
  r.viewer_id = 7;
  ASSERT_TRUE(rig.recording.start_transcription(r)["success"]);
  ASSERT_TRUE(wait_until([&] {
    const auto c = rig.sim.connections();
    return !c.empty() && c[0].audio_frames >= 2;
  }));

  clock.advance(net::kSpeechSilenceLimit);
  // Replaced after the clean-up pause, which runs on the same clock. The clock moves only until
  // the new client is made: moved on while that client connects, it would also end the new
  // session's settling wait, and the state would already read "connected".
  ASSERT_TRUE(wait_until([&] {
    if (clients < 2 && clock.waiters() > 0) clock.advance(500ms);
    return clients == 2;
  }));
  ASSERT_TRUE(wait_until([&] { return rig.sim.connection_count() == 2; }));
  EXPECT_TRUE(rig.sim.connections()[0].client_closed || rig.sim.connections()[0].ended);
  const auto states = rig.feed_states();
  ASSERT_GE(states.size(), 2u);
  EXPECT_THAT(states, ::testing::Contains("device_5 silent"));
  EXPECT_EQ(states.back(), "device_5 reconnecting");
  EXPECT_TRUE(rig.recording.is_running());
  // The stop's settling pause runs on the manual clock too.
  auto stopped = std::async(std::launch::async, [&] { return rig.recording.stop_transcription(); });
  ASSERT_TRUE(wait_until([&] {
    if (clock.waiters() > 0) clock.advance(100ms);
    return stopped.wait_for(0s) == std::future_status::ready;
  }));
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(rig.feed_states().back(), "device_5 stopped");
  fs::remove(wav);
}

// A test file that cannot be played fails the start with the decoder's reason; nothing runs and
// the speech service is never called.
TEST(RecordingWithSpeechSimulator, AnUnplayableTestFileFailsTheStartWithTheDecodersReason) {
  fakes::SpeechSimulator sim;
  const fs::path text =
      fs::temp_directory_path() / ("tarnwick-not-audio-" + std::to_string(getpid()) + ".txt");
  std::ofstream(text) << "这不是音频文件\n";
  channel::WSService ws(0, [] { return false; });
  backend::AuthService auth("http://127.0.0.1:9/api");
  auto sessions = std::make_shared<backend::SessionService>(auth.shared_backend());
  TranscriptProcessor tp(ws, session_transcript_store(sessions));
  RecordingService recording(link_session_service(sessions), tp, speech_service_clients([&] {
                               return SpeechEndpoint{"test-key", sim.url()};
                             }));
  struct Case {
    std::string path;
    std::string reason;
  };
  const Case cases[] = {
#if defined(_WIN32)
    // Windows refuses to open a folder as a file; there is no endless device to read.
    {fs::temp_directory_path().string(), "Permission denied"},
#else
    {fs::temp_directory_path().string(), "Is a directory"},
    {"/dev/zero", "Invalid data found when processing input"},
#endif
    {text.string(), "Invalid data found when processing input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    StartRequest r;
    r.test_mode = true;
    r.test_file_path = c.path;
    r.viewer_id = 42;
    const Json answer = recording.start_transcription(r);
    EXPECT_EQ(answer["success"], false);
    EXPECT_EQ(answer["message"], "无法打开测试文件 " + c.path + ": " + c.reason);
    EXPECT_FALSE(recording.is_running());
    EXPECT_TRUE(recording.active_devices().empty());
  }
  EXPECT_EQ(sim.connection_count(), 0u);
  fs::remove(text);
}

}  // namespace
}  // namespace tarnwick::speech
