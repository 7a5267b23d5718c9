// Closing the main window in a real engine, as a window manager asks it to: the GTK question is
// answered from the test, the reference front-end acknowledges the save, and the GUI loop ends
// by itself once the sequence has destroyed every window.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app/lifecycle.hpp"
#include "app/startup.hpp"
#include "bridge/transcription_api.hpp"
#include "channel/ws_service.hpp"
#include "comments/danmaku_window_service.hpp"
#include "common/tasks.hpp"
#include "fakes/static_server.hpp"
#include "gtk_fixture.hpp"
#include "platform/os.hpp"
#include "presentation/overlay_service.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "ui/gtk/gtk_toolkit.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using testing::wait_js;
using testing::wait_until;

class Closing : public testing::GtkFixture {
 protected:
  void SetUp() override {
    platform::set_os_for_testing(platform::Os::other);
    start_toolkit("tarnwick-gui-closing-");
  }
  void TearDown() override {
    GtkFixture::TearDown();
    platform::reset_os_for_testing();
  }

  // The program's own start-up pieces on this toolkit: the bridge, the main window on `url`
  // (the reference front-end when empty), the hidden overlay and the closing handler, whose
  // sequence is timed by `clock`.
  void open(bool with_page, const common::Clock& clock = common::real_clock()) {
    bridge::BridgeOptions o;
    o.ws_port = 0;
    o.channel_uses_tls = [] { return false; };
    o.frontend_origins = {frontend_.base_url()};
    o.server_url = "http://127.0.0.1:9/api";
    o.toolkit = toolkit_.get();
    app_.api = std::make_unique<bridge::TranscriptionAPI>(std::move(o));
    ASSERT_TRUE(app_.api->ws().wait_until_ready(10s));
    ui::WindowOptions w;
    w.title = "Tarnwick";
    if (with_page) {
      w.url = frontend_.base_url() + "/?ws_port=" + std::to_string(app_.api->ws().listening_port());
    } else {
      w.html = "<p>no front-end here</p>";
    }
    w.width = 1000;
    w.height = 700;
    w.bridge = app_.api->methods();
    w.bridge_origins = {frontend_.base_url()};
    app_.main_window = toolkit_->create_window(w);
    app_.api->set_window(app_.main_window);
    app::LifecycleOptions options;
    options.clock = &clock;
    lifecycle_ = std::make_unique<app::Lifecycle>(*app_.api, *toolkit_, app_.main_window, options);
    lifecycle_->install();
    app::create_secondary_windows(app_);
  }

  // Runs `fn` on the GUI thread and answers its result.
  template <typename Fn>
  auto on_gui(Fn fn) {
    auto promise = std::make_shared<std::promise<decltype(fn())>>();
    auto future = promise->get_future();
    toolkit_->post([promise, fn]() mutable { promise->set_value(fn()); });
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
    return future.get();
  }
  void close_main() {
    ASSERT_TRUE(on_gui([this] { return ui::gtk_testing::request_close(*app_.main_window); }));
  }
  bool dialog_open() {
    return on_gui([this] { return ui::gtk_testing::dialog_open(*app_.main_window); });
  }
  bool answer(bool ok) {
    return on_gui([this, ok] { return ui::gtk_testing::answer_confirm(*app_.main_window, ok); });
  }

  fakes::StaticServer frontend_{TARNWICK_FRONTEND_DIR, 0};
  common::ManualClock clock_;
  app::App app_;
  std::unique_ptr<app::Lifecycle> lifecycle_;
};

TEST_F(Closing, DeclineKeepsTheWindowAndAConfirmedCloseIsAcknowledgedByThePageAtOnce) {
  // On the manual clock the sequence holds before it destroys the windows until the test has
  // looked at the page: the settle pause alone is no promise that the page is still there.
  open(/*with_page=*/true, clock_);
  testing::LogCapture log;
  const bool by_itself = run_until_windows_are_gone([&] {
    auto& main = *app_.main_window;
    ASSERT_TRUE(wait_js(main, "document.getElementById('ws-status').classList.contains('on')"));

    close_main();
    ASSERT_TRUE(wait_until([&] { return dialog_open(); }));
    ASSERT_TRUE(answer(false));
    ASSERT_TRUE(wait_until([&] { return log.contains("🔍 用户取消关闭"); }));
    EXPECT_TRUE(main.exists());
    EXPECT_FALSE(app_.api->_app_closing);
    EXPECT_FALSE(log.contains("💾 发送保存数据请求到前端..."));

    // A second close asks again; this time the user confirms.
    close_main();
    ASSERT_TRUE(wait_until([&] { return dialog_open(); }));
    ASSERT_TRUE(answer(true));
    ASSERT_TRUE(wait_until([&] { return log.contains("✅ 前端数据保存完成（已确认）"); }));
    EXPECT_FALSE(log.contains("⚠️  前端数据保存超时（2秒），继续关闭"));
    EXPECT_TRUE(wait_js(main, "!document.getElementById('closing-banner').hidden"));
    ASSERT_TRUE(clock_.wait_for_waiters(1, 30s));
    clock_.advance(app::Lifecycle::kSettleWait);
    ASSERT_TRUE(lifecycle_->wait_until_done(30s));
  });
  EXPECT_TRUE(by_itself) << "the GUI loop outlived the windows";
  EXPECT_FALSE(app_.main_window->exists());
  EXPECT_FALSE(app_.api->overlay().overlay_window()->exists());
  EXPECT_FALSE(app_.api->danmaku_win().danmaku_window()->exists());
}

TEST_F(Closing, WithoutAPageTheSaveWaitsTwoSecondsAndACloseMeanwhileAsksNothing) {
  open(/*with_page=*/false);
  testing::LogCapture log;
  std::chrono::steady_clock::duration waited{};
  const bool by_itself = run_until_windows_are_gone([&] {
    close_main();
    ASSERT_TRUE(wait_until([&] { return dialog_open(); }));
    // Taken before the confirmation, so before the wait can begin: a test thread that notices
    // the request late under load cannot shorten what it measures.
    const auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(answer(true));
    ASSERT_TRUE(wait_until([&] { return log.contains("💾 发送保存数据请求到前端..."); }));

    close_main();
    ASSERT_TRUE(wait_until([&] { return log.contains("🔍 清理进行中，等待完成..."); }));
    EXPECT_FALSE(dialog_open());

    ASSERT_TRUE(wait_until(
        [&] { return log.contains("⚠️  前端数据保存超时（2秒），继续关闭"); },
        10s));
    waited = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(lifecycle_->wait_until_done(30s));
  });
  EXPECT_TRUE(by_itself) << "the GUI loop outlived the windows";
  EXPECT_GE(waited, app::Lifecycle::kSaveWait);
  const auto messages = log.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "🔍 显示关闭确认对话框..."), 1);
}

}  // namespace
}  // namespace tarnwick
