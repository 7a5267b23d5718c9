// The main window's closing handler, its question and the ordered shutdown, on the in-memory
// toolkit with a clock the test moves.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/lifecycle.hpp"
#include "app/startup.hpp"
#include "backend/session_service.hpp"
#include "bridge/transcription_api.hpp"
#include "comments/danmaku_window_service.hpp"
#include "comments/douyin_service.hpp"
#include "comments/wechat_service.hpp"
#include "common/tasks.hpp"
#include "platform/os.hpp"
#include "presentation/overlay_service.hpp"
#include "support/gui_loop_thread.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "ui/headless/headless_toolkit.hpp"

namespace tarnwick::app {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using testing::wait_until;

TEST(SessionDuration, WholeSecondsFromTheBackEndsStartTime) {
  const auto now = std::chrono::sys_days{std::chrono::year{2025} / 3 / 7} + 9h + 5min + 1s +
                   std::chrono::milliseconds(900);
  struct Case {
    Json start;
    long long seconds;
  };
  const Case cases[] = {
      {"2025-03-07T08:05:01Z", 3600},
      {"2025-03-07T08:05:01", 3600},    // the back-end's times are UTC with or without the "Z"
      {"2025-03-07T09:04:59.100Z", 2},  // 2.8 s: the fraction is cut off
      {"2025-03-07T09:05:01.999999Z", 0},
      {"2025-03-07T10:05:01+01:00", 0},
      {"2025-03-07T09:05:10Z", 0},  // a start after now (clock skew) counts as none
      {nullptr, 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(session_duration_seconds(c.start, now), c.seconds) << c.start.dump();
  }
  EXPECT_THROW(session_duration_seconds("yesterday", now), std::invalid_argument);
  EXPECT_THROW(session_duration_seconds(1741338301, now), std::invalid_argument);
}

class Closing : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_os_for_testing(platform::Os::other);
    auto toolkit = std::make_unique<ui::HeadlessToolkit>();
    toolkit_ = toolkit.get();
    app_.toolkit = std::move(toolkit);
    bridge::BridgeOptions o;
    o.ws_port = 0;
    o.channel_uses_tls = [] { return false; };
    o.server_url = "http://127.0.0.1:9/api";  // logged out: nothing is sent anywhere
    o.toolkit = toolkit_;
    app_.api = std::make_unique<bridge::TranscriptionAPI>(std::move(o));
    ui::WindowOptions w;
    w.title = "Tarnwick";
    w.html = "<p>main</p>";
    app_.main_window = toolkit_->create_window(w);
    create_secondary_windows(app_);
    main_ = toolkit_->find_window("Tarnwick");
    // The closing question and the windows' ends are carried to a GUI thread that turns.
    gui_ = std::make_unique<testing::GuiLoopThread>(*toolkit_);
  }
  void TearDown() override {
    // The sequence's thread must be out of the waits before the clock goes.
    if (lifecycle_ && app_.api->_app_closing) lifecycle_->wait_until_done(5s);
    platform::reset_os_for_testing();
  }

  Lifecycle& lifecycle(LifecycleOptions o = {}) {
    o.clock = &clock_;
    lifecycle_ = std::make_unique<Lifecycle>(*app_.api, *toolkit_, app_.main_window, o);
    lifecycle_->install();
    return *lifecycle_;
  }

  // The shutdown thread sits in a wait on the clock once `log` shows `line`.
  bool waiting_after(const testing::LogCapture& log, const std::string& line) {
    return wait_until([&] { return log.contains(line) && clock_.waiters() >= 1; });
  }

  std::size_t confirm_dialogs() const {
    const auto d = toolkit_->dialogs();
    return static_cast<std::size_t>(std::count(
        d.begin(), d.end(),
        std::string(
            "confirm:确认关闭:确定要关闭 Tarnwick 吗？\n\n关闭后将保存当前数据并结束直播。")));
  }

  common::ManualClock clock_;
  App app_;
  ui::HeadlessToolkit* toolkit_ = nullptr;
  std::shared_ptr<ui::HeadlessWindow> main_;
  std::unique_ptr<Lifecycle> lifecycle_;
  std::unique_ptr<testing::GuiLoopThread> gui_;
};

TEST_F(Closing, DecliningKeepsEverythingAndTheNextCloseAsksAgain) {
  testing::LogCapture log;
  lifecycle();
  toolkit_->set_confirm_answer(false);
  EXPECT_FALSE(main_->simulate_close());
  ASSERT_TRUE(wait_until([&] { return log.contains("🔍 用户取消关闭"); }));
  EXPECT_TRUE(log.contains("🔍 显示关闭确认对话框..."));
  EXPECT_TRUE(main_->exists());
  EXPECT_FALSE(app_.api->_app_closing);
  EXPECT_FALSE(app_.api->_close_confirmed);
  EXPECT_FALSE(log.contains("💾 发送保存数据请求到前端..."));

  EXPECT_FALSE(main_->simulate_close());
  ASSERT_TRUE(wait_until([&] { return confirm_dialogs() == 2; }));
  ASSERT_TRUE(wait_until([&] {
    const auto m = log.messages();
    return std::count(m.begin(), m.end(), "🔍 用户取消关闭") == 2;
  }));
  EXPECT_TRUE(main_->exists());
}

TEST_F(Closing, AnAcknowledgedSaveGoesOnAtOnceAndTheSequenceEndsWithTheMainWindow) {
  testing::LogCapture log;
  lifecycle();
  auto overlay = app_.api->overlay().overlay_window();
  ASSERT_NE(overlay, nullptr);
  auto comments = app_.api->danmaku_win().danmaku_window();
  ASSERT_NE(comments, nullptr);
  // Both monitors' windows are open.
  ASSERT_EQ(app_.api->wechat().start_wechat_monitor()["success"], true);
  ASSERT_EQ(app_.api->douyin().start_douyin_monitor()["success"], true);
  const auto wechat = app_.api->wechat().wechat_window();
  const auto douyin = app_.api->douyin().douyin_window();
  // The page answers `save_before_close` as soon as it is asked.
  std::atomic<bool> acknowledged{false};
  std::thread page([&] {
    if (wait_until([&] { return app_.api->session().save_completed_callback() != nullptr; })) {
      acknowledged = app_.api->session().notify_save_completed();
    }
  });
  toolkit_->set_confirm_answer(true);
  EXPECT_FALSE(main_->simulate_close());
  // Only the 0.3 s settling pause is left: the clock never passed the 2 s.
  ASSERT_TRUE(waiting_after(log, "✅ 已停止弹幕并关闭连接"));
  page.join();
  EXPECT_TRUE(acknowledged);
  EXPECT_TRUE(log.contains("✅ 前端数据保存完成（已确认）"));
  EXPECT_TRUE(app_.api->_close_confirmed);
  EXPECT_TRUE(main_->exists());
  clock_.advance(Lifecycle::kSettleWait);
  ASSERT_TRUE(lifecycle_->wait_until_done(5s));
  EXPECT_TRUE(app_.api->_cleanup_done);
  EXPECT_FALSE(main_->exists());
  EXPECT_FALSE(overlay->exists());
  EXPECT_FALSE(comments->exists());
  EXPECT_FALSE(wechat->exists());
  EXPECT_EQ(app_.api->wechat().wechat_window(), nullptr);
  EXPECT_FALSE(douyin->exists());
  EXPECT_FALSE(app_.api->douyin().douyin_monitor_running());
  // A late answer finds no shutdown waiting.
  EXPECT_FALSE(app_.api->session().notify_save_completed());

  // The steps in their order: the stops before the logout.
  const std::vector<std::string> expected = {
      "🔍 用户确认关闭",           "💾 发送保存数据请求到前端...", "✅ 前端数据保存完成（已确认）",
      "✅ 已停止录音并关闭连接",   "✅ 已停止弹幕并关闭连接",      "✅ 已记录退出登录时间",
      "🔍 清理完成，销毁主窗口..."};
  std::vector<std::string> seen;
  for (const auto& m : log.messages()) {
    if (std::find(expected.begin(), expected.end(), m) != expected.end()) seen.push_back(m);
  }
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(lifecycle_->on_main_window_closing());
  EXPECT_TRUE(log.contains("🔍 清理完成，允许窗口销毁"));
}

TEST_F(Closing, WithoutAPageTheSaveWaitsTwoSecondsAndACloseMeanwhileIsRefusedUnasked) {
  testing::LogCapture log;
  lifecycle();
  toolkit_->set_confirm_answer(true);
  EXPECT_FALSE(main_->simulate_close());
  ASSERT_TRUE(waiting_after(log, "💾 发送保存数据请求到前端..."));

  EXPECT_FALSE(main_->simulate_close());
  EXPECT_TRUE(log.contains("🔍 清理进行中，等待完成..."));
  EXPECT_EQ(confirm_dialogs(), 1u);

  clock_.advance(Lifecycle::kSaveWait - 1ms);
  EXPECT_FALSE(log.contains("⚠️  前端数据保存超时（2秒），继续关闭"));
  clock_.advance(1ms);
  ASSERT_TRUE(waiting_after(log, "⚠️  前端数据保存超时（2秒），继续关闭"));
  clock_.advance(Lifecycle::kSettleWait);
  ASSERT_TRUE(lifecycle_->wait_until_done(5s));
  EXPECT_FALSE(main_->exists());
}

TEST_F(Closing, AClosedOverlayHidesAndTellsThePage) {
  testing::LogCapture log;
  lifecycle();
  auto overlay = toolkit_->find_window(presentation::kOverlayTitle);
  ASSERT_NE(overlay, nullptr);
  overlay->show();
  EXPECT_FALSE(overlay->simulate_close());
  EXPECT_TRUE(log.contains("🔍 悬浮窗关闭事件触发，改为隐藏"));
  // The overlay's own pause runs on the real clock.
  ASSERT_TRUE(wait_until([&] { return log.contains("🔍 悬浮窗已隐藏"); }));
  EXPECT_TRUE(overlay->exists());
  EXPECT_FALSE(overlay->visible());
  EXPECT_FALSE(app_.api->overlay().overlay_visible());
}

TEST_F(Closing, OnWindowsTheSequenceEndsTheProcessItself) {
  platform::set_os_for_testing(platform::Os::windows);
  testing::LogCapture log;
  std::atomic<int> ended{-1};
  LifecycleOptions o;
  o.end_process = [&](int status) { ended = status; };
  lifecycle(o);
  toolkit_->set_confirm_answer(true);
  main_->simulate_close();
  ASSERT_TRUE(waiting_after(log, "💾 发送保存数据请求到前端..."));
  clock_.advance(Lifecycle::kSaveWait);
  ASSERT_TRUE(waiting_after(log, "✅ 已记录退出登录时间"));
  clock_.advance(Lifecycle::kSettleWait);
  ASSERT_TRUE(waiting_after(log, "🔍 清理完成，销毁主窗口..."));
  EXPECT_EQ(ended, -1);
  clock_.advance(Lifecycle::kForcedExitWait);
  ASSERT_TRUE(wait_until([&] { return ended == 0; }));
  EXPECT_TRUE(log.contains("🔍 Windows 平台：强制退出程序..."));
}

#if !defined(_WIN32)
// Windows has no termination signals to hand on (a raised SIGTERM ends the process there): the
// program closes through its window.
TEST_F(Closing, ATerminationSignalRunsTheSequenceWithoutAsking) {
  testing::LogCapture log;
  shut_down_on_termination_signals(lifecycle());
  ASSERT_EQ(::raise(SIGTERM), 0);
  ASSERT_TRUE(waiting_after(log, "💾 发送保存数据请求到前端..."));
  EXPECT_TRUE(log.contains("🔍 收到 SIGTERM，开始关闭（不显示确认对话框）"));
  EXPECT_TRUE(toolkit_->dialogs().empty());
  EXPECT_FALSE(app_.api->_close_confirmed);
  // The window's close during it is refused as during a confirmed close.
  EXPECT_FALSE(main_->simulate_close());
  clock_.advance(Lifecycle::kSaveWait);
  ASSERT_TRUE(waiting_after(log, "✅ 已记录退出登录时间"));
  clock_.advance(Lifecycle::kSettleWait);
  ASSERT_TRUE(lifecycle_->wait_until_done(5s));
  EXPECT_FALSE(main_->exists());
}
#endif

}  // namespace
}  // namespace tarnwick::app
