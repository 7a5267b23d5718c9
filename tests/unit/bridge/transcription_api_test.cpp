#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "bridge/transcription_api.hpp"

#include "ai/ai_answer_service.hpp"
#include "ai/ai_background_service.hpp"
#include "ai/transcript_source.hpp"
#include "backend/session_service.hpp"
#include "channel/ws_service.hpp"
#include "common/background.hpp"
#include "presentation/overlay_service.hpp"
#include "speech/recording_service.hpp"
#include "support/wait.hpp"
#include "ui/headless/headless_toolkit.hpp"

namespace tarnwick::bridge {
namespace {

BridgeOptions loopback_options() {
  BridgeOptions o;
  o.ws_port = 0;  // the OS picks, so tests never collide
  o.channel_uses_tls = [] { return false; };
  // Nothing listens on the discard port: a request the facade made would fail, not hang.
  o.server_url = "http://127.0.0.1:9/api";
  return o;
}

// Every bridge method the page can call: name, required count, defaults of the trailing ones.
struct Row {
  const char* name;
  std::size_t required;
  std::vector<Json> defaults;
};
const Row kMethods[] = {
    {"start_websocket_server", 0, {}},
    {"ws_broadcast", 2, {}},
    {"get_audio_devices", 0, {}},
    {"get_platform", 0, {}},

    // Back-end: authentication.
    {"set_auth_token", 1, {nullptr}},
    {"login_to_server", 2, {nullptr}},
    {"logout_from_server", 0, {}},
    // Back-end: broadcast sessions and viewers.
    {"create_session", 0, {}},
    {"update_session", 2, {}},
    {"get_sessions_by_month", 2, {}},
    {"start_broadcast", 0, {}},
    {"end_broadcast", 1, {}},
    {"get_current_session_info", 0, {}},
    {"get_current_session_id", 0, {}},
    {"get_history_sessions", 2, {}},
    {"get_session_danmaku_messages", 1, {}},
    {"save_viewers_data", 1, {}},
    {"save_onsite_viewers_data", 1, {}},
    {"load_viewers_data", 0, {nullptr}},
    {"notify_save_completed", 0, {}},
    // Back-end: old-data migration.
    {"check_migration_status", 0, {nullptr}},
    {"migrate_data_to_server", 0, {nullptr}},

    // Recording and the transcript.
    {"load_audio_devices", 0, {}},
    {"start_transcription", 3, {nullptr, nullptr, nullptr}},
    {"stop_transcription", 0, {true}},
    {"clear_transcript", 0, {}},
    {"save_transcript", 1, {}},

    // Transcript and subtitle overlay.
    {"to_simplified", 1, {}},
    {"toggle_overlay", 0, {}},
    {"get_overlay_html", 0, {}},

    // AI assistance.
    {"extract_question", 0, {}},
    {"generate_answer", 1, {}},
    {"generate_answer_for_question", 2, {nullptr}},
    {"generate_answer_for_message", 2, {nullptr}},
    {"cancel_answer_requests", 0, {}},
    {"extract_student_background", 0, {}},
    {"set_auto_extract_intervals", 2, {}},
    {"extract_background_from_danmaku", 2, {}},
    {"generate_ai_qa_answer", 1, {"viewer"}},

    // Live comments.
    {"start_danmaku", 1, {}},
    {"stop_danmaku", 0, {}},
    {"get_danmaku_status", 0, {}},
    {"get_douyin_signature", 2, {}},
    {"save_danmaku_url", 1, {}},
    {"get_saved_danmaku_url", 0, {}},
    {"mark_danmaku_user_read", 1, {}},
};

TEST(TranscriptionAPI, MethodTableMatchesTheContract) {
  TranscriptionAPI api(loopback_options());
  std::vector<std::string> expected;
  for (const Row& row : kMethods) {
    expected.push_back(row.name);
    const MethodSpec* spec = api.methods()->find(row.name);
    ASSERT_NE(spec, nullptr) << row.name;
    std::size_t required = 0;
    std::vector<Json> defaults;
    for (const auto& p : spec->params) {
      if (p.default_value) {
        defaults.push_back(*p.default_value);
      } else {
        EXPECT_TRUE(defaults.empty()) << row.name << ": required after a default";
        ++required;
      }
    }
    EXPECT_EQ(required, row.required) << row.name;
    EXPECT_EQ(defaults, row.defaults) << row.name;
  }
  std::vector<std::string> names = api.methods()->method_names();
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

TEST(TranscriptionAPI, MethodsAnswerThroughTheTable) {
  TranscriptionAPI api(loopback_options());
  auto& t = *api.methods();
  EXPECT_EQ(t.call("get_platform", Json::array()), "linux");
  EXPECT_TRUE(t.call("ws_broadcast", Json::array({"x", {{"a", 1}}})).is_null());
  EXPECT_TRUE(t.call("start_websocket_server", Json::array()).is_null());
  EXPECT_THROW(t.call("ws_broadcast", Json::array({"x"})), CallError);
  EXPECT_THROW(t.call("ws_broadcast", Json::array({1, {}})), CallError);

  // Back-end methods answer without a login and without a request; defaults fill the rest.
  EXPECT_EQ(t.call("logout_from_server", Json::array()),
            (Json{{"success", true}, {"message", "未登录"}}));
  EXPECT_EQ(t.call("load_viewers_data", Json::array()), "[]");
  EXPECT_EQ(t.call("check_migration_status", Json::array()),
            (Json{{"need_migrate", true}, {"reason", "未登录"}}));
  EXPECT_EQ(t.call("set_auth_token", Json::array({nullptr})), true);
  EXPECT_THROW(t.call("end_broadcast", Json::array()), CallError);
  EXPECT_THROW(t.call("login_to_server", Json::array({"a", "b", "c", "d"})), CallError);
}

// Two inputs of the first host API, one of them a virtual link, as the device list is built.
class TwoInputs : public speech::AudioDeviceList {
 public:
  int device_count() override { return 2; }
  speech::AudioDeviceInfo device_info(int index) override {
    return {index == 0 ? "USB Mic" : "Link Bridge", 0, 1, 0, 48000.0, false};
  }
  int wasapi_host_api_index() override { throw std::runtime_error("no WASAPI"); }
};

TEST(TranscriptionAPI, AudioDevicesAreLoadedAtConstructionAndAnsweredFromTheList) {
  BridgeOptions o = loopback_options();
  int opened = 0;
  o.audio_device_opener = [&opened](bool) -> std::unique_ptr<speech::AudioDeviceList> {
    ++opened;
    return std::make_unique<TwoInputs>();
  };
  TranscriptionAPI api(std::move(o));
  EXPECT_EQ(opened, 1);
  const Json expected = Json::parse(R"([{"index": 0, "name": "USB Mic", "type": "microphone"}])");
  EXPECT_EQ(api.methods()->call("get_audio_devices", Json::array()), expected);
  EXPECT_EQ(opened, 1);  // asking again reads the loaded list, it does not list anew
}

// A session that runs until it is told to stop.
class HeldClient : public speech::RecordingClient {
 public:
  explicit HeldClient(speech::ClientRequest r) : request(std::move(r)) {}
  void run() override {
    released_.wait_for(std::chrono::seconds(30));
    done_.set();
  }
  void close_websocket(const std::string& reason) override {
    std::lock_guard<std::mutex> lock(mutex);
    reasons.push_back(reason);
    released_.set();
  }
  bool is_shutdown_complete() const override { return done_.is_set(); }
  bool is_expected_shutdown_exception(const std::exception&) const override { return false; }
  bool has_stream() const override { return true; }

  speech::ClientRequest request;
  std::mutex mutex;
  std::vector<std::string> reasons;

 private:
  common::StopSignal released_;
  common::StopSignal done_;
};

TEST(TranscriptionAPI, RecordingMethodsReachTheRecordingService) {
  BridgeOptions o = loopback_options();
  int listed = 0;
  o.audio_device_opener = [&listed](bool) -> std::unique_ptr<speech::AudioDeviceList> {
    ++listed;
    return std::make_unique<TwoInputs>();
  };
  std::mutex made_mutex;
  std::vector<std::shared_ptr<HeldClient>> made;
  o.transcription_clients = [&](const speech::ClientRequest& r) {
    auto c = std::make_shared<HeldClient>(r);
    std::lock_guard<std::mutex> lock(made_mutex);
    made.push_back(c);
    return c;
  };
  TranscriptionAPI api(std::move(o));
  auto& t = *api.methods();

  EXPECT_TRUE(t.call("load_audio_devices", Json::array()).is_null());
  EXPECT_EQ(listed, 2);
  // Logged out, the back-end creates no viewer; an existing one is continued with.
  EXPECT_EQ(t.call("start_transcription", Json::array({Json::array({0}), nullptr, false})),
            (Json{{"success", false}, {"message", "创建观众失败"}}));
  EXPECT_EQ(t.call("start_transcription",
                   Json::array({Json::array({5}), nullptr, false, nullptr, nullptr, "v9"})),
            (Json{{"success", false}, {"message", "无效的设备索引: [5]"}}));
  EXPECT_THROW(t.call("start_transcription", Json::array({Json::array({"mic"}), nullptr, false})),
               CallError);
  EXPECT_THROW(t.call("start_transcription", Json::array({Json::array({0}), nullptr})), CallError);
  EXPECT_EQ(t.call("start_transcription", Json::array({Json::array({0}), Json{{"0", "主播"}}, false,
                                                       nullptr, nullptr, "v9"})),
            (Json{{"success", true}, {"viewer_id", "v9"}}));
  EXPECT_TRUE(api.recording().is_running());
  // Recording arms both automatic extractions, which see it running.
  EXPECT_TRUE(api.answers().auto_extract_alive());
  EXPECT_TRUE(api.backgrounds().auto_extract_alive());
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->request.input_device_index, 0);
  EXPECT_EQ(made[0]->request.speaker_name, "主播");
  EXPECT_EQ(api.session().current_viewer_id(), "v9");

  // The default clears the history: the viewer goes with it.
  EXPECT_EQ(t.call("stop_transcription", Json::array()), true);
  EXPECT_FALSE(api.recording().is_running());
  EXPECT_FALSE(api.answers().auto_extract_alive());
  EXPECT_FALSE(api.backgrounds().auto_extract_alive());
  EXPECT_EQ(made[0]->reasons, std::vector<std::string>{"stop"});
  EXPECT_TRUE(api.session().current_viewer_id().is_null());
  EXPECT_EQ(t.call("stop_transcription", Json::array({false})), true);  // not running
  EXPECT_THROW(t.call("stop_transcription", Json::array({"yes"})), CallError);
  EXPECT_EQ(t.call("clear_transcript", Json::array()), true);
}

TEST(TranscriptionAPI, SaveTranscriptWritesIntoOutBelowTheWorkingDirectory) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / ("tarnwick-api-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const fs::path before = fs::current_path();
  fs::current_path(dir);
  {
    TranscriptionAPI api(loopback_options());
    EXPECT_EQ(api.methods()->call("save_transcript", Json::array({"../notes/场次.txt"})), true);
    EXPECT_THROW(api.methods()->call("save_transcript", Json::array()), CallError);
  }
  fs::current_path(before);
  EXPECT_TRUE(fs::exists(dir / "out" / "场次.txt"));
  EXPECT_FALSE(fs::exists(dir / "notes"));
  fs::remove_all(dir);
}

TEST(TranscriptionAPI, TranscriptAndOverlayMethods) {
  auto o = loopback_options();
  ui::HeadlessToolkit toolkit;
  o.toolkit = &toolkit;
  TranscriptionAPI api(o);
  auto& t = *api.methods();
  EXPECT_EQ(t.call("to_simplified", Json::array({"測試"})), "测试");
  EXPECT_THROW(t.call("to_simplified", Json::array({1})), CallError);
  EXPECT_EQ(t.call("get_overlay_html", Json::array()),
            presentation::OverlayService::get_overlay_html());
  EXPECT_EQ(t.call("toggle_overlay", Json::array())["error"], "悬浮窗未初始化");
  api.overlay().precreate_hidden_window(nullptr);
  EXPECT_EQ(t.call("toggle_overlay", Json::array()), Json({{"visible", true}}));
}

TEST(TranscriptionAPI, AiServicesReadTheFacadesTranscript) {
  BridgeOptions o = loopback_options();
  o.server_url = "http://127.0.0.1:9/api";  // nothing listens; no call may get that far
  auto transcript = std::make_shared<ai::MemoryTranscript>();
  o.ai_transcript = transcript;
  TranscriptionAPI api(o);
  auto& t = *api.methods();
  // An empty transcript ends the transcript operations before any workflow call.
  EXPECT_EQ(t.call("extract_question", Json::array()), "");
  EXPECT_EQ(t.call("extract_student_background", Json::array()), "");
  // With lines, the background reaches the workflow configuration, which is still empty.
  transcript->append({"transcript_1", "2025-03-07 09:05:01", "主播", "大家好"});
  EXPECT_EQ(t.call("extract_student_background", Json::array()),
            "未配置工作流 Token: dify_background_workflow_token");
  EXPECT_TRUE(t.call("set_auto_extract_intervals", Json::array({0, 0})).is_null());
  EXPECT_FALSE(api.answers().auto_extract_alive());
  EXPECT_FALSE(api.backgrounds().auto_extract_alive());
}

TEST(TranscriptionAPI, WindowPropagation) {
  TranscriptionAPI api(loopback_options());
  ui::HeadlessToolkit toolkit;
  ui::WindowOptions o;
  o.title = "Tarnwick";
  o.url = "http://localhost:5173";
  auto first = toolkit.create_window(o);
  api.set_window(first);
  EXPECT_EQ(api.window(), first);
  api.set_window(nullptr);
  EXPECT_EQ(api.window(), nullptr);

  // The comment service signs through the page of the window it was handed.
  auto page = std::dynamic_pointer_cast<ui::HeadlessWindow>(first);
  page->add_script_rule("getDouyinSignature",
                        [](const std::string&) { return ui::eval_value("signed"); });
  const Json args = Json::array({"7318000000000000001", "7512345678901234567"});
  auto ask = [&] {
    return std::async(std::launch::async,
                      [&] { return api.methods()->call("get_douyin_signature", args); })
        .get();
  };
  EXPECT_EQ(ask(), "signed");
  EXPECT_EQ(api.methods()->call("get_danmaku_status", Json::array())["connection_state"],
            "stopped");
}

}  // namespace
}  // namespace tarnwick::bridge
