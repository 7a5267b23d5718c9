// The comment window in the whole program on the headless toolkit: made hidden at start-up
// outside Windows; on Windows made on demand through the bridge and the queue that the main page
// drains, together with the subtitle overlay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/startup.hpp"
#include "bridge/transcription_api.hpp"
#include "comments/comment_record.hpp"
#include "comments/danmaku_service.hpp"
#include "platform/process.hpp"
#include "presentation/overlay_service.hpp"
#include "support/log_capture.hpp"
#include "window_fixture.hpp"

namespace tarnwick::comments::testing {
namespace {

using platform::Os;
using ::testing::Contains;
using ::testing::HasSubstr;

constexpr const char* kFrontend = "http://localhost:5173";

class AppWindows : public ::testing::Test {
 protected:
  AppWindows() {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarnwick-app-windows-" + std::to_string(tarnwick::platform::current_process_id()));
    std::filesystem::create_directories(dir_);
    page_ = dir_ / "danmaku_overlay.html";
    std::ofstream(page_) << kTestPage;

    auto toolkit = std::make_unique<ui::HeadlessToolkit>();
    headless_ = toolkit.get();
    app_.toolkit = std::move(toolkit);
    bridge::BridgeOptions options;
    options.ws_port = 0;
    options.channel_uses_tls = [] { return false; };
    options.server_url = "http://127.0.0.1:9/api";
    options.toolkit = headless_;
    options.danmaku_page = page_;
    app_.api = std::make_unique<bridge::TranscriptionAPI>(std::move(options));

    ui::WindowOptions main;
    main.title = "Tarnwick";
    main.url = std::string(kFrontend) + "/";
    main.bridge = app_.api->methods();
    main.bridge_origins = {kFrontend};
    main_ = std::dynamic_pointer_cast<ui::HeadlessWindow>(headless_->create_window(main));
    main_->add_script_rule("process_window_queue", [this](const std::string&) {
      ++asks_;
      return ui::eval_value(true);
    });
    app_.main_window = main_;
    app_.api->set_window(main_);
  }
  ~AppWindows() override {
    platform::reset_os_for_testing();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  Json page_calls(const std::string& method) {
    const ui::BridgeReply reply = main_->call_bridge(method, Json::array());
    EXPECT_TRUE(reply.ok) << method << ": " << reply.error;
    return reply.result;
  }

  std::filesystem::path dir_;
  std::filesystem::path page_;
  app::App app_;
  ui::HeadlessToolkit* headless_ = nullptr;
  std::shared_ptr<ui::HeadlessWindow> main_;
  std::atomic<int> asks_{0};
};

TEST_F(AppWindows, ElsewhereTheCommentWindowIsMadeHiddenAtStartUp) {
  platform::set_os_for_testing(Os::macos);
  tarnwick::testing::LogCapture log;
  app::create_secondary_windows(app_);
  auto window = headless_->find_window(kDanmakuWindowTitle);
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(log.contains("✅ 弹幕窗口预创建完成"));
  EXPECT_FALSE(window->visible());
  EXPECT_EQ(window->options().width, 400);
  EXPECT_EQ(window->options().height, 450);
  EXPECT_EQ(window->options().min_width, 300);
  EXPECT_EQ(window->options().min_height, 300);
  EXPECT_TRUE(window->options().on_top);
  EXPECT_EQ(window->options().html, kTestPage);
  EXPECT_EQ(window->options().bridge, app_.api->methods());
  DanmakuWindowService& service = app_.api->danmaku_win();
  EXPECT_EQ(service.danmaku_window(), window);
  EXPECT_FALSE(service.danmaku_window_visible());
  EXPECT_EQ(service.danmaku_window_state(), "hidden");
  EXPECT_NE(headless_->find_window(presentation::kOverlayTitle), nullptr);

  // The page's script may call the front-end's bridge methods; nothing else in that window may.
  EXPECT_EQ(window->call_bridge("get_platform", Json::array()).result, "darwin");
  EXPECT_FALSE(window->call_bridge("https://elsewhere.example", "get_platform", Json::array()).ok);

  // Shown from the front-end, comments flow into it.
  EXPECT_EQ(page_calls("toggle_danmaku_window")["visible"], true);
  window->simulate_loaded();
  CommentRecord record;
  record.id = "1";
  record.user_id = "2";
  record.username = "小明";
  record.content = "老师好";
  app_.api->danmaku()._on_danmaku_message(record);
  EXPECT_THAT(window->scripts(), Contains("addDanmaku(\"小明\", \"老师好\");"));
  EXPECT_EQ(page_calls("hide_danmaku_window_on_view_switch")["message"], "弹幕窗口已隐藏");

  // The user's close hides it; once the application closes it may go.
  EXPECT_FALSE(window->simulate_close());
  app_.api->_app_closing = true;
  EXPECT_TRUE(window->simulate_close());
}

TEST_F(AppWindows, WithoutItsPageOrWhenCreationFailsThereIsNoCommentWindow) {
  platform::set_os_for_testing(Os::other);
  {
    std::filesystem::remove(page_);
    tarnwick::testing::LogCapture log;
    app::create_secondary_windows(app_);
    EXPECT_TRUE(log.contains("⚠️ 弹幕窗口 HTML 文件不存在"));
    EXPECT_EQ(headless_->find_window(kDanmakuWindowTitle), nullptr);
    EXPECT_EQ(page_calls("show_danmaku_window")["message"], "弹幕窗口未初始化");
  }
  {
    std::ofstream(page_) << kTestPage;
    headless_->fail_window_creation("no display");
    tarnwick::testing::LogCapture log;
    app::create_secondary_windows(app_);
    EXPECT_TRUE(log.contains("❌ 预创建弹幕窗口失败: no display"));
    EXPECT_EQ(app_.api->danmaku_win().danmaku_window(), nullptr);
  }
}

// Windows: nothing is made at start-up; the front-end's first show queues the window, the main
// page is asked to process the queue, and the window is made inside that bridge call. The
// subtitle overlay's first toggle goes the same way.
TEST_F(AppWindows, WindowsMakesBothWindowsThroughTheQueue) {
  platform::set_os_for_testing(Os::windows);
  app::create_secondary_windows(app_);
  EXPECT_EQ(headless_->windows().size(), 1u);

  EXPECT_EQ(page_calls("show_danmaku_window"),
            (Json{{"success", true}, {"visible", false}, {"message", "弹幕窗口创建中..."}}));
  EXPECT_EQ(page_calls("toggle_overlay"),
            (Json{{"visible", false}, {"message", "悬浮窗创建中..."}}));
  EXPECT_EQ(asks_, 2);
  EXPECT_EQ(headless_->windows().size(), 1u);

  EXPECT_TRUE(page_calls("process_window_queue").is_null());
  auto comments = headless_->find_window(kDanmakuWindowTitle);
  auto overlay = headless_->find_window(presentation::kOverlayTitle);
  ASSERT_NE(comments, nullptr);
  ASSERT_NE(overlay, nullptr);
  EXPECT_TRUE(comments->visible());
  EXPECT_TRUE(overlay->visible());
  EXPECT_EQ(comments->options().bridge, app_.api->methods());
  EXPECT_EQ(app_.api->overlay().overlay_window(), overlay);
  EXPECT_TRUE(app_.api->overlay().overlay_visible());
  EXPECT_EQ(app_.api->danmaku_win().danmaku_window_state(), "visible");
  EXPECT_TRUE(app_.api->danmaku_win().window_creation_queue().empty());

  // From here the toggles flip the windows.
  EXPECT_EQ(page_calls("toggle_danmaku_window"), (Json{{"success", true}, {"visible", false}}));
  EXPECT_FALSE(comments->visible());
  EXPECT_EQ(page_calls("toggle_overlay"), (Json{{"visible", false}}));
  EXPECT_EQ(app_.api->danmaku().get_danmaku_status()["window_exists"], true);
}

}  // namespace
}  // namespace tarnwick::comments::testing
