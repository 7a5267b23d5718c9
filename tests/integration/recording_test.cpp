// The recording service playing a test file to the speech-service simulator with the real
// client, through the transcript processor to a page's `transcript_update` events.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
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

}  // namespace
}  // namespace tarnwick::speech
