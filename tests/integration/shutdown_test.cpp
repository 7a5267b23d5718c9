// Closing during a broadcast against the back-end stand-in: the comments and transcript lines
// still on their way reach it first, then the session's end, then the logout.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "app/lifecycle.hpp"
#include "backend/auth_service.hpp"
#include "backend/backend_client.hpp"
#include "backend/session_service.hpp"
#include "bridge/transcription_api.hpp"
#include "comments/comment_record.hpp"
#include "comments/danmaku_service.hpp"
#include "common/tasks.hpp"
#include "common/time_text.hpp"
#include "fakes/backend_server.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "speech/recording_service.hpp"
#include "speech/transcript_processor.hpp"
#include "support/gui_loop_thread.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "ui/headless/headless_toolkit.hpp"

namespace tarnwick::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::wait_until;

// A speech session that runs until it is stopped; the test speaks through its callback.
class HeldClient : public speech::RecordingClient {
 public:
  explicit HeldClient(speech::ClientRequest r) : request(std::move(r)) {}
  void run() override {
    released_.wait_for(30s);
    done_.set();
  }
  void close_websocket(const std::string&) override { released_.set(); }
  bool is_shutdown_complete() const override { return done_.is_set(); }
  bool is_expected_shutdown_exception(const std::exception&) const override { return false; }
  bool has_stream() const override { return true; }

  speech::ClientRequest request;

 private:
  common::StopSignal released_;
  common::StopSignal done_;
};

comments::CommentRecord comment(const std::string& id) {
  comments::CommentRecord r;
  r.id = id;
  r.user_id = "u" + id;
  r.user_short_id = "12345";
  r.username = "观众" + id;
  r.content = "第 " + id + " 条";
  r.timestamp = 1741338301000;
  r.platform = "douyin";
  return r;
}

class ClosingABroadcast : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_os_for_testing(platform::Os::other);
    bridge::BridgeOptions o;
    o.ws_port = 0;
    o.channel_uses_tls = [] { return false; };
    o.server_url = backend_.base_url();
    o.outbox_file = outbox_file_.path;
    o.toolkit = &toolkit_;
    o.transcription_clients = [this](const speech::ClientRequest& r) {
      auto client = std::make_shared<HeldClient>(r);
      std::lock_guard<std::mutex> lock(mutex_);
      clients_.push_back(client);
      return client;
    };
    api_ = std::make_unique<bridge::TranscriptionAPI>(std::move(o));
    ui::WindowOptions w;
    w.title = "Tarnwick";
    w.html = "<p>main</p>";
    main_ = toolkit_.create_window(w);
    lifecycle_ = std::make_unique<Lifecycle>(*api_, toolkit_, main_);
    lifecycle_->install();
    // The closing question and the windows' ends are carried to a GUI thread that turns.
    gui_ = std::make_unique<testing::GuiLoopThread>(toolkit_);

    ASSERT_TRUE(api_->auth().set_auth_token(backend_.issue_token("demo")));
    const Json started = api_->session().start_broadcast();
    ASSERT_EQ(started["success"], true) << started.dump();
    session_path_ = "/sessions/" + api_->session().current_session_id().dump();
    // An hour and a bit ago, as the back-end would have said.
    start_ = std::chrono::system_clock::now() - 3725s;
    api_->session().set_current_session_start_time(common::utc_millisecond_time(start_));

    speech::StartRequest r;
    r.test_mode = true;
    // A file with nothing to play: the run starts and its reader ends at once.
    empty_file_ = std::filesystem::temp_directory_path() /
                  ("tarnwick-empty-" + std::to_string(platform::current_process_id()) + ".wav");
    std::ofstream(empty_file_).close();
    r.test_file_path = empty_file_.string();
    const Json recording = api_->recording().start_transcription(r);
    ASSERT_EQ(recording["success"], true) << recording.dump();
    ASSERT_TRUE(wait_until([&] { return client() != nullptr; }));
  }
  void TearDown() override {
    lifecycle_->wait_until_done(10s);
    platform::reset_os_for_testing();
    std::error_code ec;
    std::filesystem::remove(empty_file_, ec);
  }

  std::shared_ptr<HeldClient> client() {
    std::lock_guard<std::mutex> lock(mutex_);
    return clients_.empty() ? nullptr : clients_.back();
  }

  // What is in flight at the close: three comments in the save buffer, one line being stored
  // (the back-end answers slowly) and one heard but not yet final.
  void broadcast_in_full_swing() {
    backend_.set_delay(300ms);
    client()->request.transcription_callback("",
                                             {speech::AsrSegment{"第一句话。", 0.0, 1.0, true}});
    ASSERT_TRUE(
        wait_until([&] { return api_->transcript_processor().full_transcript().size() == 1; }));
    client()->request.transcription_callback("", {speech::AsrSegment{"还没说完", 1.2, 2.0, false}});
    ASSERT_TRUE(
        wait_until([&] { return !api_->transcript_processor().pending_segments().empty(); }));
    for (const char* id : {"1", "2", "3"}) api_->danmaku()._on_danmaku_message(comment(id));
  }

  // Method and path (without "/api") of every request after the broadcast's start, in order.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : backend_.requests()) out.push_back(r.method + " " + r.path.substr(4));
    return out;
  }

  void expect_everything_stored_then_closed_then_logged_out() {
    const auto all = calls();
    const auto at = [&](const std::string& call) {
      return std::find(all.begin(), all.end(), call) - all.begin();
    };
    const auto close = at("PUT " + session_path_);
    const auto logout = at("POST /auth/logout");
    ASSERT_LT(close, static_cast<long>(all.size())) << ::testing::PrintToString(all);
    ASSERT_LT(logout, static_cast<long>(all.size())) << ::testing::PrintToString(all);
    EXPECT_LT(close, logout);
    long transcripts = 0;
    long comment_batches = 0;
    for (long i = 0; i < static_cast<long>(all.size()); ++i) {
      if (all[i] == "POST /transcripts") {
        ++transcripts;
        EXPECT_LT(i, close) << ::testing::PrintToString(all);
      }
      if (all[i] == "POST /danmaku/messages") {
        ++comment_batches;
        EXPECT_LT(i, close) << ::testing::PrintToString(all);
      }
    }
    EXPECT_EQ(transcripts, 2) << ::testing::PrintToString(all);
    EXPECT_GE(comment_batches, 1);
    EXPECT_EQ(Json::parse(backend_.dump_table("danmaku_messages")).size(), 3u);
    EXPECT_EQ(Json::parse(backend_.dump_table("transcripts")).size(), 2u);

    const auto put = backend_.requests_to("PUT", session_path_);
    ASSERT_EQ(put.size(), 1u);
    const auto duration = Json::parse(put[0].body)["duration"];
    ASSERT_TRUE(duration.is_number_integer()) << put[0].body;
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - start_)
            .count();
    EXPECT_GE(duration.get<long long>(), 3725);
    EXPECT_LE(duration.get<long long>(), elapsed);
    EXPECT_TRUE(api_->session().current_session_id().is_null());
    EXPECT_FALSE(api_->auth().is_logged_in());
  }

  // Declared first, so the file goes only after the client that holds it.
  struct OutboxFile {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("tarnwick-shutdown-outbox-" + std::to_string(::getpid()));
    OutboxFile() { remove(); }
    ~OutboxFile() { remove(); }
    void remove() const {
      for (const char* suffix : {"", "-wal", "-shm"}) {
        std::error_code ignored;
        std::filesystem::remove(path.string() + suffix, ignored);
      }
    }
  } outbox_file_;
  fakes::BackendServer backend_;
  ui::HeadlessToolkit toolkit_;
  std::unique_ptr<bridge::TranscriptionAPI> api_;
  std::shared_ptr<ui::Window> main_;
  std::unique_ptr<Lifecycle> lifecycle_;
  std::string session_path_;
  std::chrono::system_clock::time_point start_;
  std::filesystem::path empty_file_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<HeldClient>> clients_;
  std::unique_ptr<testing::GuiLoopThread> gui_;
};

TEST_F(ClosingABroadcast, AConfirmedCloseStoresWhatIsInFlightBeforeTheSessionEndsAndTheLogout) {
  broadcast_in_full_swing();
  testing::LogCapture log;
  // The page acknowledges the save at once.
  std::thread page([&] {
    if (wait_until([&] { return api_->session().save_completed_callback() != nullptr; })) {
      api_->session().notify_save_completed();
    }
  });
  toolkit_.set_confirm_answer(true);
  EXPECT_FALSE(lifecycle_->on_main_window_closing());
  ASSERT_TRUE(lifecycle_->wait_until_done(30s));
  page.join();
  expect_everything_stored_then_closed_then_logged_out();
  EXPECT_TRUE(log.contains("✅ 已保存 session 结束时间和时长: "));
  EXPECT_TRUE(log.contains("✅ 已记录退出登录时间"));
  EXPECT_FALSE(main_->exists());
}

TEST_F(ClosingABroadcast, ATerminationRequestDoesTheSameWithoutAsking) {
  broadcast_in_full_swing();
  EXPECT_TRUE(lifecycle_->request_shutdown("SIGTERM"));
  EXPECT_FALSE(lifecycle_->request_shutdown("SIGTERM"));  // once
  ASSERT_TRUE(lifecycle_->wait_until_done(30s));
  expect_everything_stored_then_closed_then_logged_out();
  EXPECT_TRUE(toolkit_.dialogs().empty());
}

TEST_F(ClosingABroadcast, AWriteWaitingInTheOutboxGetsItsChanceBeforeTheLogout) {
  backend_.set_fail_status(503, "/transcripts");
  client()->request.transcription_callback("", {speech::AsrSegment{"第一句话。", 0.0, 1.0, true}});
  ASSERT_TRUE(wait_until([&] { return api_->backend().outbox_depth() == 1; }));

  // The back-end is back by the time the page has saved.
  std::thread page([&] {
    if (wait_until([&] { return api_->session().save_completed_callback() != nullptr; })) {
      backend_.set_fail_status(std::nullopt);
      api_->session().notify_save_completed();
    }
  });
  testing::LogCapture log;
  EXPECT_TRUE(lifecycle_->request_shutdown("SIGTERM"));
  ASSERT_TRUE(lifecycle_->wait_until_done(30s));
  page.join();

  EXPECT_EQ(api_->backend().outbox_depth(), 0u);
  EXPECT_EQ(Json::parse(backend_.dump_table("transcripts")).size(), 1u);
  const auto all = calls();
  const auto stored = std::find(all.rbegin(), all.rend(), "POST /transcripts");
  const auto logout = std::find(all.begin(), all.end(), "POST /auth/logout");
  ASSERT_NE(stored, all.rend());
  ASSERT_NE(logout, all.end());
  EXPECT_LT(all.rend() - stored - 1, logout - all.begin()) << ::testing::PrintToString(all);
}

}  // namespace
}  // namespace tarnwick::app
