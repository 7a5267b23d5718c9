// The overlay window at start-up: made hidden outside Windows, left for on-demand creation there.
#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "bridge/transcription_api.hpp"
#include "platform/os.hpp"
#include "presentation/overlay_service.hpp"
#include "support/log_capture.hpp"
#include "ui/headless/headless_toolkit.hpp"

namespace tarnwick::app {
namespace {

class StartupWindows : public ::testing::Test {
 protected:
  void SetUp() override {
    auto toolkit = std::make_unique<ui::HeadlessToolkit>();
    headless_ = toolkit.get();
    app_.toolkit = std::move(toolkit);
    bridge::BridgeOptions options;
    options.ws_port = 0;
    options.channel_uses_tls = [] { return false; };
    options.toolkit = headless_;
    app_.api = std::make_unique<bridge::TranscriptionAPI>(std::move(options));
  }
  void TearDown() override { platform::reset_os_for_testing(); }

  App app_;
  ui::HeadlessToolkit* headless_ = nullptr;
};

TEST_F(StartupWindows, ElsewhereTheOverlayExistsHiddenAndClosesWithTheApplication) {
  platform::set_os_for_testing(platform::Os::macos);
  testing::LogCapture log;
  create_secondary_windows(app_);
  auto window = headless_->find_window(presentation::kOverlayTitle);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(app_.api->overlay().overlay_window(), window);
  EXPECT_FALSE(window->visible());
  EXPECT_TRUE(log.contains("✅ 悬浮窗窗口预创建完成"));

  app_.api->_app_closing = true;
  EXPECT_TRUE(window->simulate_close());
  EXPECT_TRUE(log.contains("🔍 应用退出，销毁悬浮窗"));
}

TEST_F(StartupWindows, OnWindowsNoOverlayIsMadeAtStartUp) {
  platform::set_os_for_testing(platform::Os::windows);
  testing::LogCapture log;
  create_secondary_windows(app_);
  EXPECT_TRUE(headless_->windows().empty());
  EXPECT_EQ(app_.api->overlay().overlay_window(), nullptr);
  EXPECT_TRUE(
      log.contains("⚠️  Windows 平台：跳过悬浮窗预创建（改为按需创建）"));
}

TEST_F(StartupWindows, AFailedCreationIsLoggedAndStartUpGoesOn) {
  platform::set_os_for_testing(platform::Os::other);
  headless_->fail_window_creation("no display");
  testing::LogCapture log;
  EXPECT_NO_THROW(create_secondary_windows(app_));
  EXPECT_TRUE(log.contains("❌ 预创建悬浮窗失败: no display"));
  EXPECT_EQ(app_.api->overlay().overlay_window(), nullptr);
}

}  // namespace
}  // namespace tarnwick::app
