// The floating comment window in a real engine under Xvfb, on the program's services and the
// reference front-end: comments from the live-room stand-in reach the window's own page (read
// back from its DOM), markup in a comment shows as typed and never runs, the status line follows
// the connection, the user's close hides the window and tells the front-end, and the shutdown
// destroys it, so the GUI loop ends with the main window.
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "app/lifecycle.hpp"
#include "bridge/transcription_api.hpp"
#include "channel/ws_service.hpp"
#include "comments/danmaku_service.hpp"
#include "comments/danmaku_window_service.hpp"
#include "comments/douyin_danmaku_client.hpp"
#include "comments/douyin_service.hpp"
#include "fakes/live_room_fake.hpp"
#include "fakes/static_server.hpp"
#include "gtk_fixture.hpp"
#include "presentation/overlay_service.hpp"
#include "support/wait.hpp"
#include "ui/gtk/gtk_toolkit.hpp"

namespace tarnwick::comments {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::wait_js;
using tarnwick::testing::wait_until;

class CommentWindowTest : public testing::GtkFixture {
 protected:
  void SetUp() override { start_toolkit("tarnwick-comment-window-gui-"); }
  void TearDown() override {
    set_live_site_config(saved_site_);
    GtkFixture::TearDown();
  }

  LiveSiteConfig saved_site_ = live_site_config();
};

TEST_F(CommentWindowTest, CommentsShowAsTextClosingHidesAndTheShutdownDestroysTheWindow) {
  fakes::LiveRoomFake room;  // plain ws, as the development stack's room
  set_live_site_config(room.site_config());
  fakes::StaticServer frontend(TARNWICK_FRONTEND_DIR, 0);

  bridge::BridgeOptions options;
  options.ws_port = 0;
  options.channel_uses_tls = [] { return false; };
  options.frontend_origins = {frontend.base_url()};
  options.toolkit = toolkit_.get();
  options.server_url = "http://127.0.0.1:9/api";
  options.danmaku_page =
      std::filesystem::path(TARNWICK_FRONTEND_DIR) / ".." / ".." / "data" / "danmaku_overlay.html";
  bridge::TranscriptionAPI api(options);
  ASSERT_TRUE(api.ws().wait_until_ready(10s));

  // As the start-up does on this system: the main window, then the comment window made hidden.
  const auto page = toolkit_->create_window(
      testing::main_window_options(frontend.base_url(), api.ws().listening_port(), api.methods()));
  api.set_window(page);
  DanmakuWindowService& service = api.danmaku_win();
  ASSERT_TRUE(service.page_exists()) << service.page_path();
  service.precreate_hidden_window();
  const auto window = service.danmaku_window();
  ASSERT_NE(window, nullptr);

  app::Lifecycle lifecycle(api, *toolkit_, page);
  lifecycle.install();
  const bool by_itself = run_until_windows_are_gone([&] {
    ASSERT_TRUE(wait_js(*page, "document.getElementById('ws-status').classList.contains('on')"));
    ASSERT_TRUE(wait_js(*window, "typeof window.addDanmaku === 'function'"));
    EXPECT_EQ(eval(*window, "document.title"), "抖音弹幕");
    EXPECT_EQ(eval(*window, "document.getElementById('status-text').textContent"), "未连接");
    // The page is ours: its script has the bridge.
    EXPECT_EQ(eval(*window, "typeof window.tarnwick.api.get_platform"), "function");

    click(*page, "toggle-danmaku-window");
    ASSERT_TRUE(wait_until([&] { return service.danmaku_window_visible(); }));
    ASSERT_TRUE(wait_js(*page,
                        "document.getElementById('danmaku-window-state')"
                        ".textContent === '弹幕窗口: 显示中'"));

    page->evaluate(
        "document.getElementById('danmaku-url').value = " + Json(room.room_url()).dump() + "; true",
        2s);
    click(*page, "danmaku-start");
    // Comments are sent once the hook has caught the room's socket: a first page whose socket
    // opened before the hook and stayed silent is reloaded by the monitor, and a frame sent to
    // that socket would go with it. The monitor's own state tells, not the front-end's last
    // status: the hook's reports are calls of their own and may arrive in either order.
    ASSERT_TRUE(wait_until([&] { return api.douyin().ws_hooked(); }, 20s));
    // And the hooked page's own channel is open, not only that of a page the monitor reloaded
    // (each room page opens one).
    ASSERT_TRUE(wait_until(
        [&] { return room.open_count() == 1 && room.connection_count() == room.page_requests(); },
        20s));
    ASSERT_TRUE(wait_js(*window,
                        "document.getElementById('status')"
                        ".classList.contains('connected')"));
    // A Douyin room goes to the page-hooked monitor, whose hook reports the room's socket.
    EXPECT_EQ(eval(*window, "document.getElementById('status-text').textContent"), "已连接");

    fakes::LiveFrame frame;
    const fakes::LiveViewer xiaoming{3856000000000007919, 42, "小明同学", "MS4w", {}};
    const fakes::LiveViewer prankster{3856000000000007920, 43, "<b>坏人</b>", "MS4x", {}};
    const std::string long_text(300, 'x');
    frame.events = {
        fakes::LiveEvent::chat(7312000000000000101, xiaoming, "老师好 🎉 こんにちは"),
        fakes::LiveEvent::chat(7312000000000000102, prankster,
                               "<img src=x onerror=\"window.hacked=1\">"),
        fakes::LiveEvent::chat(7312000000000000103, xiaoming, long_text),
    };
    room.send(frame);
    ASSERT_TRUE(wait_js(*window, "document.querySelectorAll('#list .item').length === 3"));
    EXPECT_EQ(eval(*window,
                   "Array.from(document.querySelectorAll('#list .item')).map(function (li) {"
                   " return li.querySelector('.name').textContent + '|' +"
                   " li.querySelector('.content').textContent; })"),
              Json::array({"小明同学|老师好 🎉 こんにちは",
                           "<b>坏人</b>|<img src=x onerror=\"window.hacked=1\">",
                           "小明同学|" + long_text}));
    EXPECT_EQ(eval(*window, "document.querySelectorAll('#list img, #list b').length"), 0);
    EXPECT_EQ(eval(*window, "typeof window.hacked"), "undefined");
    // A long comment wraps inside the window instead of widening it.
    EXPECT_EQ(eval(*window,
                   "(function () { var l = document.getElementById('list');"
                   " return l.scrollWidth <= l.clientWidth; })()"),
              true);

    // The user's close hides the window; the front-end hears of it.
    toolkit_->post([&] { ui::gtk_testing::request_close(*window); });
    ASSERT_TRUE(wait_until([&] { return !service.danmaku_window_visible(); }));
    EXPECT_EQ(service.danmaku_window_state(), "hidden");
    EXPECT_TRUE(window->exists());
    ASSERT_TRUE(wait_js(*page,
                        "document.getElementById('danmaku-window-state')"
                        ".textContent === '弹幕窗口: 未显示'"));
    ASSERT_TRUE(wait_js(*page,
                        "Array.from(document.querySelectorAll('#events .type'))"
                        ".some(function (e) {"
                        " return e.textContent === 'danmaku_window_closed'; })"));
    // Hidden, it gets no more comments.
    fakes::LiveFrame later;
    later.events = {fakes::LiveEvent::chat(7312000000000000104, xiaoming, "还在吗")};
    room.send(later);
    ASSERT_TRUE(wait_js(*page,
                        "document.getElementById('danmaku-list')"
                        ".textContent.indexOf('还在吗') >= 0"));
    EXPECT_EQ(eval(*window, "document.querySelectorAll('#list .item').length"), 3);

    // The shutdown (as after the user confirmed closing the main window) destroys it.
    ASSERT_TRUE(lifecycle.request_shutdown("test"));
    ASSERT_TRUE(lifecycle.wait_until_done(30s));
    EXPECT_TRUE(wait_until([&] { return !window->exists(); }));
    EXPECT_TRUE(wait_until([&] { return room.open_count() == 0; }));
  });
  EXPECT_TRUE(by_itself) << "the GUI loop outlived the windows";
}

}  // namespace
}  // namespace tarnwick::comments
