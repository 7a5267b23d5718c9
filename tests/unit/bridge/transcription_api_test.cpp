#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "bridge/transcription_api.hpp"

#include "ai/ai_answer_service.hpp"
#include "ai/ai_background_service.hpp"
#include "ai/transcript_source.hpp"
#include "backend/session_service.hpp"
#include "channel/ws_service.hpp"
#include "common/tasks.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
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

// The whole index of the front-end contract: every method, its arguments in order and the default
// of each trailing optional one. Methods of services not built yet stand here as such, so the
// table says exactly which ones the page cannot call yet.
enum Status { kRegistered, kNotYet };
struct Arg {
  Arg(const char* n) : name(n) {}  // a required argument reads as its name
  Arg(const char* n, Json d) : name(n), default_value(std::move(d)) {}
  const char* name;
  std::optional<Json> default_value;
};
struct Row {
  const char* name;
  std::vector<Arg> args;
  Status status;
};
const Row kIndex[] = {
    {"start_websocket_server", {}, kRegistered},
    {"ws_broadcast", {{"event_type"}, {"data"}}, kRegistered},
    {"get_audio_devices", {}, kRegistered},
    {"get_platform", {}, kRegistered},
    {"load_audio_devices", {}, kRegistered},
    {"start_transcription",
     {{"selected_devices"},
      {"speaker_names"},
      {"test_mode"},
      {"test_file_path", nullptr},
      {"viewer_name", nullptr},
      {"viewer_id", nullptr}},
     kRegistered},
    {"stop_transcription", {{"clear_history", true}}, kRegistered},
    {"clear_transcript", {}, kRegistered},
    {"save_transcript", {{"filename"}}, kRegistered},
    {"to_simplified", {{"text"}}, kRegistered},
    {"start_douyin_monitor", {}, kRegistered},
    {"stop_douyin_monitor", {}, kRegistered},
    {"get_douyin_monitor_status", {}, kRegistered},
    {"navigate_douyin_room", {{"room_url"}}, kRegistered},
    {"on_douyin_login_status", {{"data"}}, kRegistered},
    {"on_douyin_hook_status", {{"data"}}, kRegistered},
    {"on_douyin_live_ended", {{"data"}}, kRegistered},
    {"on_douyin_raw_ws_data", {{"data"}}, kRegistered},
    {"start_danmaku", {{"room_url"}}, kRegistered},
    {"stop_danmaku", {}, kRegistered},
    {"get_danmaku_status", {}, kRegistered},
    {"get_douyin_signature", {{"room_id"}, {"user_unique_id"}}, kRegistered},
    {"save_danmaku_url", {{"url"}}, kRegistered},
    {"get_saved_danmaku_url", {}, kRegistered},
    {"mark_danmaku_user_read", {{"user_id"}}, kRegistered},
    {"start_wechat_monitor", {}, kRegistered},
    {"stop_wechat_monitor", {}, kRegistered},
    {"get_wechat_monitor_status", {}, kRegistered},
    {"on_wechat_api_response", {{"response_data"}}, kRegistered},
    {"toggle_danmaku_window", {}, kRegistered},
    {"show_danmaku_window", {}, kRegistered},
    {"hide_danmaku_window_on_view_switch", {}, kRegistered},
    {"process_window_queue", {}, kRegistered},
    {"extract_question", {}, kRegistered},
    {"generate_answer", {{"question"}}, kRegistered},
    {"generate_answer_for_question",
     {{"question_id"}, {"question_text"}, {"viewer_id", nullptr}},
     kRegistered},
    {"generate_answer_for_message",
     {{"message_id"}, {"message_content"}, {"user_messages", nullptr}},
     kRegistered},
    {"cancel_answer_requests", {}, kRegistered},
    {"extract_student_background", {}, kRegistered},
    {"set_auto_extract_intervals", {{"bg_interval"}, {"q_interval"}}, kRegistered},
    {"extract_background_from_danmaku", {{"user_id"}, {"user_messages"}}, kRegistered},
    {"generate_ai_qa_answer", {{"question"}, {"view_type", "viewer"}}, kRegistered},
    {"set_auth_token", {{"token"}, {"user_info", nullptr}}, kRegistered},
    {"login_to_server", {{"account"}, {"password"}, {"server_url", nullptr}}, kRegistered},
    {"logout_from_server", {}, kRegistered},
    {"create_session", {}, kRegistered},
    {"update_session", {{"session_id"}, {"duration"}}, kRegistered},
    {"get_sessions_by_month", {{"year"}, {"month"}}, kRegistered},
    {"start_broadcast", {}, kRegistered},
    {"end_broadcast", {{"duration"}}, kRegistered},
    {"get_current_session_info", {}, kRegistered},
    {"get_current_session_id", {}, kRegistered},
    {"get_history_sessions", {{"year"}, {"month"}}, kRegistered},
    {"get_session_danmaku_messages", {{"session_id"}}, kRegistered},
    {"save_viewers_data", {{"viewers_json"}}, kRegistered},
    {"save_onsite_viewers_data", {{"viewers_json"}}, kRegistered},
    {"load_viewers_data", {{"session_id", nullptr}}, kRegistered},
    {"notify_save_completed", {}, kRegistered},
    {"check_migration_status", {{"token", nullptr}}, kRegistered},
    {"migrate_data_to_server", {{"token", nullptr}}, kRegistered},
    {"toggle_overlay", {}, kRegistered},
    {"get_overlay_html", {}, kRegistered},
    {"load_config", {}, kRegistered},
    {"save_config", {}, kRegistered},
    {"select_file", {}, kRegistered},
    {"save_audio_settings", {{"settings_json"}, {"token", nullptr}}, kRegistered},
    {"load_audio_settings", {{"token", nullptr}}, kRegistered},
    {"save_app_settings", {{"settings_json"}, {"token", nullptr}}, kRegistered},
    {"load_app_settings", {{"token", nullptr}}, kRegistered},
    {"set_window_transparency", {{"enabled"}}, kRegistered},
    {"set_window_on_top", {{"enabled"}}, kRegistered},
    {"get_current_version", {}, kRegistered},
    {"check_for_updates", {}, kRegistered},
    {"get_update_info", {}, kRegistered},
    {"download_and_install_update", {{"download_url"}, {"file_size"}}, kRegistered},
    {"cancel_download", {}, kRegistered},
    {"restart_and_install", {}, kRegistered},
};

// Methods of this program's own beyond the front-end contract's index, kept apart from it.
const Row kExtensions[] = {
    {"export_transcript", {{"format"}, {"filename"}}, kRegistered},
    {"get_diagnostics", {}, kRegistered},
    {"set_overlay_style", {{"style"}}, kRegistered},
    {"get_overlay_style", {}, kRegistered},
};

TEST(TranscriptionAPI, MethodTableMatchesTheWholeIndex) {
  TranscriptionAPI api(loopback_options());
  std::vector<std::string> registered;
  std::vector<Row> rows(std::begin(kIndex), std::end(kIndex));
  rows.insert(rows.end(), std::begin(kExtensions), std::end(kExtensions));
  for (const Row& row : rows) {
    const MethodSpec* spec = api.methods()->find(row.name);
    if (row.status == kNotYet) {
      EXPECT_EQ(spec, nullptr) << row.name << " is registered: mark it so in the index";
      continue;
    }
    registered.push_back(row.name);
    ASSERT_NE(spec, nullptr) << row.name;
    ASSERT_EQ(spec->params.size(), row.args.size()) << row.name;
    for (std::size_t i = 0; i < row.args.size(); ++i) {
      EXPECT_EQ(spec->params[i].name, row.args[i].name) << row.name;
      EXPECT_EQ(spec->params[i].default_value, row.args[i].default_value)
          << row.name << "(" << row.args[i].name << ")";
    }
  }
  // Nothing outside the index reaches the page.
  std::vector<std::string> names = api.methods()->method_names();
  std::sort(names.begin(), names.end());
  std::sort(registered.begin(), registered.end());
  EXPECT_EQ(names, registered);
}

TEST(TranscriptionAPI, MethodsAnswerThroughTheTable) {
  TranscriptionAPI api(loopback_options());
  auto& t = *api.methods();
  EXPECT_EQ(t.call("get_platform", Json::array()),
            platform::build_os() == platform::Os::windows ? "win32" : "linux");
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

  // The health view before anything ran: no devices, a stopped comment source, no hand-offs.
  const Json health = t.call("get_diagnostics", Json::array());
  EXPECT_EQ(health["devices"], Json::array());
  EXPECT_EQ(health["comment_sources"][0]["source"], "douyin");
  EXPECT_EQ(health["comment_sources"][0]["state"], "stopped");
  EXPECT_TRUE(health["comment_sources"][0]["last_comment_age_ms"].is_null());
  EXPECT_EQ(health["feeds"], Json::array());
  EXPECT_EQ(health["event_channel"], (Json{{"clients", 0}, {"dropped_clients", 0}}));
  EXPECT_TRUE(health["handoffs"]["transcript_update"].contains("p99_ms"));
  EXPECT_TRUE(health["handoffs"]["danmaku_message"].contains("median_ms"));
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
  std::atomic<int> opened{0};
  o.audio_device_opener = [&opened](bool) -> std::unique_ptr<speech::AudioDeviceList> {
    ++opened;
    return std::make_unique<TwoInputs>();
  };
  TranscriptionAPI api(std::move(o));
  // The listing runs beside the start; the first question waits for it.
  const Json expected = Json::parse(R"([{"index": 0, "name": "USB Mic", "type": "microphone"}])");
  EXPECT_EQ(api.methods()->call("get_audio_devices", Json::array()), expected);
  EXPECT_EQ(opened.load(), 1);
  EXPECT_EQ(api.methods()->call("get_audio_devices", Json::array()), expected);
  EXPECT_EQ(opened.load(), 1);  // asking again reads the loaded list, it does not list anew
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

// A device list that answers only once the test lets it: the start-up listing is still running.
class HeldList : public speech::AudioDeviceList {
 public:
  explicit HeldList(common::StopSignal& release) : release_(release) {}
  int device_count() override {
    release_.wait_for(std::chrono::seconds(30));
    return 1;
  }
  speech::AudioDeviceInfo device_info(int) override { return {"USB Mic", 0, 1, 0, 48000.0, false}; }
  int wasapi_host_api_index() override { throw std::runtime_error("no WASAPI"); }

 private:
  common::StopSignal& release_;
};

TEST(TranscriptionAPI, CallsThatNeedTheDevicesWaitForTheStartUpListing) {
  BridgeOptions o = loopback_options();
  common::StopSignal release;
  std::atomic<int> opened{0};
  o.audio_device_opener = [&](bool) -> std::unique_ptr<speech::AudioDeviceList> {
    ++opened;
    return std::make_unique<HeldList>(release);
  };
  std::vector<std::shared_ptr<HeldClient>> made;
  o.transcription_clients = [&](const speech::ClientRequest& r) {
    auto c = std::make_shared<HeldClient>(r);
    made.push_back(c);
    return c;
  };
  TranscriptionAPI api(std::move(o));
  auto& t = *api.methods();
  // The construction returned while the listing still runs.
  EXPECT_FALSE(api.audio().wait_for_first_load(std::chrono::milliseconds(0)));

  Json listed;
  Json started;
  std::thread page([&] {
    listed = t.call("get_audio_devices", Json::array());
    // Device 0 is known only from the listing: without the wait this would be refused.
    started =
        t.call("start_transcription",
               Json::array({Json::array({0}), Json{{"0", "主播"}}, false, nullptr, nullptr, "v9"}));
  });
  release.set();
  page.join();
  EXPECT_EQ(listed, Json::parse(R"([{"index": 0, "name": "USB Mic", "type": "microphone"}])"));
  EXPECT_EQ(started, (Json{{"success", true}, {"viewer_id", "v9"}}));
  EXPECT_EQ(opened.load(), 1);
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0]->request.input_device_index, 0);
  t.call("stop_transcription", Json::array());
}

TEST(TranscriptionAPI, SaveTranscriptWritesIntoOutBelowTheWorkingDirectory) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() /
                       ("tarnwick-api-" + std::to_string(tarnwick::platform::current_process_id()));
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
  // Outside Windows the overlay is made hidden at start-up; toggling shows that window.
  platform::set_os_for_testing(platform::Os::other);
  EXPECT_EQ(t.call("toggle_overlay", Json::array())["error"], "悬浮窗未初始化");
  api.overlay().precreate_hidden_window(nullptr);
  EXPECT_EQ(t.call("toggle_overlay", Json::array()), Json({{"visible", true}}));
  platform::reset_os_for_testing();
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
  // From a worker, as the page's calls come; this thread is the GUI thread and turns meanwhile.
  auto ask = [&] {
    auto answer = std::async(std::launch::async,
                             [&] { return api.methods()->call("get_douyin_signature", args); });
    toolkit.run_until(
        [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return answer.get();
  };
  EXPECT_EQ(ask(), "signed");
  EXPECT_EQ(api.methods()->call("get_danmaku_status", Json::array())["connection_state"],
            "stopped");
}

}  // namespace
}  // namespace tarnwick::bridge
