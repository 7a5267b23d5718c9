// The page-hooked comment monitors in real WebKitGTK windows, against the live-room and console
// stand-ins on loopback: comments travel from the site's own page through the hook script to
// the event channel.
#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/transcription_api.hpp"
#include "channel/ws_service.hpp"
#include "comments/danmaku_service.hpp"
#include "comments/douyin_danmaku_client.hpp"
#include "comments/douyin_service.hpp"
#include "comments/wechat_service.hpp"
#include "common/gzip.hpp"
#include "fakes/live_room_fake.hpp"
#include "fakes/static_server.hpp"
#include "fakes/wechat_console_fake.hpp"
#include "gtk_fixture.hpp"
#include "support/wait.hpp"
#include "support/ws_test_client.hpp"
#include "ui/bridge_host.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;
using fakes::LiveEvent;
using fakes::LiveFrame;
using fakes::LiveViewer;
using testing::wait_js;
using testing::wait_until;

std::string data_dir() {
  return (std::filesystem::path(TARNWICK_FRONTEND_DIR).parent_path().parent_path() / "data")
      .string();
}

LiveViewer viewer(std::uint64_t id, std::string name) {
  LiveViewer v;
  v.id = id;
  v.short_id = id % 100000;
  v.nickname = std::move(name);
  v.avatar_urls = {"https://p3.example/" + std::to_string(id) + ".jpg"};
  return v;
}

LiveFrame chats(std::uint64_t log_id, std::vector<std::pair<std::int64_t, std::string>> lines) {
  LiveFrame frame;
  frame.log_id = log_id;
  frame.need_ack = true;
  frame.internal_ext = "internal_src:pushserver|seq:" + std::to_string(log_id);
  for (auto& [id, text] : lines) {
    frame.events.push_back(
        LiveEvent::chat(id, viewer(3856000000000000000ull + id % 97, "观众"), text, 1700000000));
  }
  return frame;
}

class Monitors : public testing::GtkFixture {
 protected:
  void SetUp() override { start_toolkit("tarnwick-monitors-"); }

  // The program's bridge pointed at the stand-in, with a page on its event channel.
  void open_program(const fakes::LiveRoomFake& live, std::string wechat_origin = {},
                    std::string frontend_origin = {}) {
    comments::set_live_site_config(live.site_config());
    bridge::BridgeOptions options;
    options.ws_port = 0;
    options.channel_uses_tls = [] { return false; };
    options.server_url = "http://127.0.0.1:9/api";
    options.toolkit = toolkit_.get();
    options.data_dir = data_dir();
    options.douyin_home_url = "http://" + live.site_host();
    if (!wechat_origin.empty()) options.wechat_console_origin = wechat_origin;
    if (!frontend_origin.empty()) options.frontend_origins = {frontend_origin};
    options.monitor_silence_limit = silence_limit_;
    api_ = std::make_unique<bridge::TranscriptionAPI>(options);
    ASSERT_TRUE(api_->ws().wait_until_ready(10s));
    page_ = std::make_unique<testing::WsTestClient>();
    ASSERT_TRUE(page_->connect("127.0.0.1", api_->ws().listening_port()));
  }

  void TearDown() override {
    page_.reset();
    api_.reset();
    GtkFixture::TearDown();
  }

  // What the page got so far; every test waits on a condition of it, as the monitors keep
  // reporting on their own.
  std::vector<Json> events(const std::string& type) {
    std::vector<Json> out;
    for (const auto& text : page_->messages()) {
      Json event = Json::parse(text);
      if (event["type"] == type) out.push_back(std::move(event["data"]));
    }
    return out;
  }
  std::vector<std::string> comment_texts() {
    std::vector<std::string> out;
    for (const Json& e : events("danmaku_message")) out.push_back(e["content"]);
    return out;
  }
  // The states a feed reported so far, in order.
  std::vector<std::string> feed_states(const std::string& source) {
    std::vector<std::string> out;
    for (const Json& e : events("feed_status")) {
      if (e["source"] == source) out.push_back(e["state"]);
    }
    return out;
  }
  std::shared_ptr<ui::Window> douyin_window() { return api_->douyin().douyin_window(); }
  std::string page_text(ui::Window& w, const std::string& script) {
    const auto r = w.evaluate(script, 2s);
    return r.ok && r.value.is_string() ? r.value.get<std::string>() : "";
  }

  std::optional<std::chrono::milliseconds> silence_limit_;
  std::unique_ptr<bridge::TranscriptionAPI> api_;
  std::unique_ptr<testing::WsTestClient> page_;
};

TEST_F(Monitors, TheRoomPagesCommentsReachTheEventChannelOnceEachAcrossAReload) {
  fakes::LiveRoomFake live;
  open_program(live);
  drive([&] {
    const Json started = api_->danmaku().start_danmaku(live.room_url());
    EXPECT_EQ(started, (Json{{"success", true}, {"message", "抖音页面已在后台加载"}}));
    auto window = douyin_window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_until([&] { return live.open_count() == 1; }, 20s));
    // Hidden, muted and hooked.
    EXPECT_EQ(page_text(*window, "document.visibilityState"), "hidden");
    ASSERT_TRUE(wait_until(
        [&] {
          for (const Json& e : events("douyin_hook_status")) {
            if (e["status"] == "hooked") return true;
          }
          return false;
        },
        10s));
    // The frame goes to the channels open now: the hooked page's own must be among them, not
    // only that of a page the monitor reloaded (each room page opens one).
    ASSERT_TRUE(wait_until(
        [&] { return live.open_count() == 1 && live.connection_count() == live.page_requests(); },
        20s));

    live.send(chats(1, {{7312000000000000001, "老师好"}, {7312000000000000002, "怎么报名"}}));
    ASSERT_TRUE(wait_until([&] { return comment_texts().size() == 2; }, 10s));
    const Json first = events("danmaku_message")[0];
    EXPECT_EQ(first["id"], "7312000000000000001");
    EXPECT_EQ(first["username"], "观众");
    EXPECT_EQ(first["timestamp"], 1700000000000);
    EXPECT_EQ(first["platform"], "douyin");
    // The page itself acknowledged the frame, as the site's page does. A first page whose
    // channel opened before the hook and stayed silent is reloaded by the monitor, so the frame
    // went to the latest channel, not always the first.
    ASSERT_TRUE(wait_until(
        [&] {
          const auto c = live.connections();
          return !c.empty() && !c.back().acks.empty() && c.back().acks[0].matched;
        },
        10s));

    // The channel closes, the page reloads, the hook comes back; a frame sent again brings
    // nothing twice.
    const std::size_t before_close = live.connection_count();
    live.close_all();
    ASSERT_TRUE(wait_until(
        [&] { return live.open_count() == 1 && live.connection_count() == before_close + 1; },
        20s));
    ASSERT_TRUE(wait_js(*window, "window.__douyin_interceptor_injected__ === true"));
    live.send(chats(2, {{7312000000000000002, "怎么报名"}, {7312000000000000003, "有回放吗"}}));
    ASSERT_TRUE(wait_until([&] { return comment_texts().size() >= 3; }, 10s));
    EXPECT_EQ(comment_texts(), (std::vector<std::string>{"老师好", "怎么报名", "有回放吗"}));

    // The broadcast ends on the page: the front-end hears of it; the monitor stays.
    live.end_live();
    ASSERT_TRUE(wait_until([&] { return !events("douyin_live_ended").empty(); }, 10s));
    EXPECT_EQ(events("douyin_live_ended")[0], (Json{{"ended", true}, {"reason", "直播已结束"}}));
    EXPECT_TRUE(api_->douyin().douyin_monitor_running());
    EXPECT_EQ(api_->danmaku().get_danmaku_status()["room_id"], live.room_url());

    EXPECT_EQ(api_->danmaku().stop_danmaku()["success"], true);
    EXPECT_FALSE(api_->douyin().douyin_monitor_running());
  });
}

// A page whose socket was open before the hook came is caught when it reads a message.
TEST_F(Monitors, ASocketOpenedBeforeTheHookIsCaughtAsThePageReadsIt) {
  fakes::LiveRoomFake live;
  live.set_connect_early(true);
  open_program(live);
  drive([&] {
    ASSERT_EQ(api_->danmaku().start_danmaku(live.room_url())["success"], true);
    ASSERT_TRUE(wait_until([&] { return live.open_count() == 1; }, 20s));
    auto window = douyin_window();
    ASSERT_TRUE(wait_js(*window, "window.__douyin_interceptor_injected__ === true"));
    // The same frame again until it is seen: the monitor's one forced reload may take the page
    // away meanwhile, and the frame's id keeps it from counting twice.
    bool seen = false;
    for (int i = 0; i < 40 && !seen; ++i) {
      live.send(chats(1, {{7312000000000000021, "早到的连接"}}));
      seen = wait_until([&] { return !comment_texts().empty(); }, 500ms);
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(comment_texts().size(), 1u);
    EXPECT_EQ(comment_texts()[0], "早到的连接");
    // The page kept its own copy: it shows the comment and acknowledged the frame.
    ASSERT_TRUE(wait_js(*window,
                        "document.getElementById('comments').textContent"
                        ".indexOf('早到的连接') !== -1"));
    EXPECT_TRUE(wait_until([&] {
      const auto c = live.connections();
      return !c.empty() && !c.back().acks.empty() && c.back().acks[0].matched;
    }));
  });
}

// Whatever the channel does to the page (garbage, a drop, silence), the program stays up, the
// page is answered for what it hands over, and capture goes on where it can.
TEST_F(Monitors, GarbageADroppedChannelAndSilenceLeaveCaptureGoingOn) {
  fakes::LiveRoomFake live;
  open_program(live);
  drive([&] {
    ASSERT_EQ(api_->danmaku().start_danmaku(live.room_url())["success"], true);
    auto window = douyin_window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_until([&] { return live.open_count() == 1; }, 20s));
    ASSERT_TRUE(wait_until(
        [&] {
          for (const Json& e : events("douyin_hook_status")) {
            if (e["status"] == "hooked") return true;
          }
          return false;
        },
        10s));

    // Garbage on the channel: the hook hands each message over, the monitor refuses those alone.
    live.send_raw(std::string("\x0a\xff\xff\xff\xff\x0f", 6));
    live.send_raw(common::gzip_compress(std::string(16u * 1024u * 1024u, '\0')));
    live.send_raw(std::string("\x1f\x8b\x08\x00broken", 10));
    live.send_text("{\"not\": \"a frame\"}");
    live.send(chats(1, {{7312000000000000031, "垃圾之后"}}));
    ASSERT_TRUE(wait_until([&] { return comment_texts().size() == 1; }, 10s));
    EXPECT_EQ(comment_texts()[0], "垃圾之后");
    // The page is told when what it hands over cannot be read.
    window->evaluate(
        "window.tarnwick.api.on_douyin_raw_ws_data({data: '%%%'})"
        ".then(function (r) { window.__told = JSON.stringify(r); },"
        " function (e) { window.__told = e.message; }), true",
        2s);
    ASSERT_TRUE(wait_js(*window, "window.__told !== undefined"));
    const Json told = Json::parse(page_text(*window, "window.__told"), nullptr, false);
    EXPECT_EQ(told.value("success", true), false) << page_text(*window, "window.__told");

    // The channel drops without a close frame: the page reloads, the hook comes back with it.
    live.drop_all();
    ASSERT_TRUE(
        wait_until([&] { return live.open_count() == 1 && live.connection_count() == 2; }, 20s));
    ASSERT_TRUE(wait_js(*window, "window.__douyin_interceptor_injected__ === true"));
    bool seen = false;
    for (int i = 0; i < 40 && !seen; ++i) {
      live.send(chats(2, {{7312000000000000032, "断线之后"}}));
      seen = wait_until([&] { return comment_texts().size() == 2; }, 500ms);
    }
    ASSERT_TRUE(seen);
    EXPECT_EQ(comment_texts()[1], "断线之后");

    // The channel goes silent: the monitor still answers, and stops at once.
    live.stall_all();
    EXPECT_EQ(api_->danmaku().get_danmaku_status()["room_id"], live.room_url());
    EXPECT_EQ(api_->douyin().get_douyin_monitor_status(), (Json{{"running", true}}));
    EXPECT_EQ(api_->danmaku().stop_danmaku()["success"], true);
    EXPECT_EQ(douyin_window(), nullptr);
    EXPECT_EQ(comment_texts().size(), 2u);
  });
}

// A room page whose channel goes quiet and whose hook is lost is noticed: the hook is put back in
// that page and, the channel still quiet, the page is loaded again; comments come through its new
// channel, and the feed says it is back.
TEST_F(Monitors, ARoomPageThatGoesQuietGetsItsHookBackThenALoadAndComesBack) {
  fakes::LiveRoomFake live;
  silence_limit_ = 2s;
  open_program(live);
  drive([&] {
    ASSERT_EQ(api_->danmaku().start_danmaku(live.room_url())["success"], true);
    auto window = douyin_window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_until([&] { return live.open_count() == 1; }, 20s));
    // Sent until seen: the watch may renew a page that is slow to get its first frame.
    const auto comes_through = [&](std::int64_t id, const std::string& text) {
      for (int i = 0; i < 60; ++i) {
        live.send(chats(static_cast<std::uint64_t>(id % 1000), {{id, text}}));
        if (wait_until([&] { return !comment_texts().empty() && comment_texts().back() == text; },
                       500ms)) {
          return true;
        }
      }
      return false;
    };
    ASSERT_TRUE(comes_through(7312000000000000041, "开场"));

    // The page loses its hook; putting it back in this page leaves a mark that outlives the
    // page's reload. A frame after that starts the quiet spell in this very page.
    const std::string lose_hook =
        "sessionStorage.removeItem('hook_put_back'), (function () { var on = false;"
        " Object.defineProperty(window, '__douyin_interceptor_injected__', {configurable: true,"
        " get: function () { return on; }, set: function (v) { on = v;"
        " if (v) sessionStorage.setItem('hook_put_back', '1'); }}); })(), true";
    const std::string hook_lost =
        "(function () { var d = Object.getOwnPropertyDescriptor(window,"
        " '__douyin_interceptor_injected__'); return !!(d && d.get); })()";
    bool lost = false;
    for (std::int64_t id = 7312000000000000050; id < 7312000000000000055 && !lost; ++id) {
      window->evaluate(lose_hook, 2s);
      ASSERT_TRUE(comes_through(id, "标记 " + std::to_string(id)));
      const auto r = window->evaluate(hook_lost, 2s);
      lost = r.ok && r.value == Json(true);
    }
    ASSERT_TRUE(lost);
    ASSERT_TRUE(wait_until(
        [&] {
          const auto states = feed_states("douyin_monitor");
          return !states.empty() && states.back() == "connected";
        },
        10s));
    const std::size_t said_before = feed_states("douyin_monitor").size();
    // Then the channel goes quiet.
    const std::size_t connections = live.connection_count();
    live.stall_all();
    ASSERT_TRUE(wait_until([&] { return live.connection_count() > connections; }, 30s));
    ASSERT_TRUE(wait_js(*window, "window.__douyin_interceptor_injected__ === true"));
    EXPECT_EQ(page_text(*window, "sessionStorage.getItem('hook_put_back')"), "1");
    ASSERT_TRUE(comes_through(7312000000000000042, "恢复之后"));
    ASSERT_TRUE(
        wait_until([&] { return feed_states("douyin_monitor").back() == "connected"; }, 10s));
    const std::vector<std::string> all = feed_states("douyin_monitor");
    const std::vector<std::string> since(all.begin() + static_cast<std::ptrdiff_t>(said_before),
                                         all.end());
    ASSERT_GE(since.size(), 3u);
    EXPECT_EQ(since[0], "silent");
    EXPECT_EQ(since[1], "reconnecting");

    EXPECT_EQ(api_->danmaku().stop_danmaku()["success"], true);
    ASSERT_TRUE(wait_until([&] { return feed_states("douyin_monitor").back() == "stopped"; }, 10s));
  });
}

TEST_F(Monitors, ALoginPromptShowsTheWindowAndTheLoginHidesItAndGoesToTheRoom) {
  fakes::LiveRoomFake live;
  live.set_require_login(true);
  open_program(live);
  drive([&] {
    ASSERT_EQ(api_->danmaku().start_danmaku(live.room_url())["success"], true);
    auto window = douyin_window();
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(wait_until(
        [&] {
          const auto e = events("douyin_login_status");
          return !e.empty() && e.back()["need_login"] == true;
        },
        20s));
    ASSERT_TRUE(wait_js(*window, "document.visibilityState === 'visible'"));

    // The user logs in; the site shows its home page, the window goes back and, 3 seconds
    // later, to the room.
    window->evaluate("document.getElementById('fake-login').click(), true", 2s);
    ASSERT_TRUE(wait_until(
        [&] {
          const auto e = events("douyin_login_status");
          return !e.empty() && e.back()["need_login"] == false;
        },
        20s));
    ASSERT_TRUE(wait_js(*window, "document.visibilityState === 'hidden'"));
    ASSERT_TRUE(wait_until([&] { return live.open_count() == 1; }, 20s));
    EXPECT_EQ(page_text(*window, "window.location.href"), live.room_url());
    ASSERT_TRUE(wait_until([&] { return !events("douyin_monitor_status").empty(); }, 10s));
    EXPECT_EQ(events("douyin_monitor_status").back(),
              (Json{{"running", true}, {"room_url", live.room_url()}}));

    live.send(chats(1, {{7312000000000000011, "登录后第一条"}}));
    ASSERT_TRUE(wait_until([&] { return comment_texts().size() == 1; }, 10s));
  });
}

TEST_F(Monitors, APageOfAnotherOriginCannotCallTheCallbacks) {
  fakes::LiveRoomFake live;
  fakes::StaticServer other(TARNWICK_FRONTEND_DIR, 0);
  open_program(live);
  drive([&] {
    ASSERT_EQ(api_->douyin().start_with_room(live.room_url())["success"], true);
    auto window = douyin_window();
    ASSERT_TRUE(wait_until([&] { return live.open_count() == 1; }, 20s));
    ASSERT_EQ(api_->douyin().navigate_to_room(live.room_url())["success"], true);
    // Sent elsewhere (a link, a redirect), the window's page finds the callbacks closed.
    window->load_url(other.base_url() + "/index.html");
    ASSERT_TRUE(wait_js(*window, "location.href.indexOf('" + other.base_url() + "') === 0"));
    window->evaluate(
        "window.tarnwick.api.on_douyin_hook_status({status: 'hooked', message: 'x'})"
        ".then(function () { window.__answer = 'called'; },"
        " function (e) { window.__answer = e.message; }), true",
        2s);
    ASSERT_TRUE(wait_js(*window, "window.__answer !== undefined"));
    EXPECT_EQ(page_text(*window, "window.__answer"), ui::kBridgeRefused);
    for (const Json& e : events("douyin_hook_status")) EXPECT_NE(e["message"], "x");
  });
}

// The console is entered by clicking "进入直播间", in the page or inside a frame, and its comments
// arrive marked as WeChat's.
TEST_F(Monitors, TheConsoleIsEnteredByClickingAndItsCommentsArrive) {
  for (const bool in_iframe : {false, true}) {
    SCOPED_TRACE(in_iframe ? "button in a frame" : "button in the page");
    fakes::LiveRoomFake live;
    fakes::WechatConsoleOptions console_options;
    console_options.button_in_iframe = in_iframe;
    console_options.poll_interval = 200ms;
    fakes::WechatConsoleFake console(console_options);
    open_program(live, console.origin());
    drive([&] {
      EXPECT_EQ(api_->wechat().start_wechat_monitor(),
                (Json{{"success", true}, {"message", "微信监听窗口已打开"}}));
      // The automatic entry comes 2 seconds after the home page has settled.
      ASSERT_TRUE(wait_until([&] { return console.entries() == 1; }, 30s));
      // The hook goes in after the console page has loaded, and the page polls from its start:
      // an answer to a poll sent before the hook never reaches the monitor. The comments go to
      // the polls the page sends once the hook is in.
      auto window = api_->wechat().wechat_window();
      ASSERT_NE(window, nullptr);
      long long hooked_after = -1;
      ASSERT_TRUE(wait_until(
          [&] {
            const auto r = window->evaluate(
                "window.__wechat_interceptor_injected__ === true && "
                "typeof window.__console_polls === 'number' ? window.__console_polls : -1",
                2s);
            if (r.ok && r.value.is_number_integer()) hooked_after = r.value.get<long long>();
            return hooked_after >= 0;
          },
          20s));
      const auto first_hooked = static_cast<std::size_t>(hooked_after) + 1;
      console.queue_comments({{1, "小鱼儿", "wxid_a", "https://wx.example/a", "老师好", "c1"},
                              {2, "系统", "wxid_s", "", "进入了直播间", "c2"},
                              {1, "Mia", "wxid_b", "", "怎么报名", "c3"}},
                             first_hooked);
      console.queue_comments({{1, "小鱼儿", "wxid_a", "https://wx.example/a", "老师好", "c1"}},
                             first_hooked);
      ASSERT_TRUE(wait_until([&] { return comment_texts().size() == 2; }, 10s));
      const auto got = events("danmaku_message");
      EXPECT_EQ(got[0]["platform"], "wechat");
      EXPECT_EQ(got[0]["user_id"], "wxid_a");
      EXPECT_EQ(got[0]["username"], "小鱼儿");
      EXPECT_EQ(got[0]["avatarThumb"], Json::array({"https://wx.example/a"}));
      EXPECT_EQ(got[1]["content"], "怎么报名");
      // Later polls bring the first comment again: it is not shown twice.
      ASSERT_TRUE(wait_until([&] { return console.api_polls() > 6; }, 10s));
      EXPECT_EQ(comment_texts().size(), 2u);
      EXPECT_EQ(api_->wechat().stop_wechat_monitor()["message"], "微信弹幕监听已暂停");
      api_->wechat().destroy_window();
    });
    api_.reset();
  }
}

TEST_F(Monitors, TheConsolesLoginPageIsReported) {
  fakes::LiveRoomFake live;
  fakes::WechatConsoleOptions console_options;
  console_options.login = fakes::WechatConsoleOptions::Login::needs_login;
  fakes::WechatConsoleFake console(console_options);
  open_program(live, console.origin());
  drive([&] {
    ASSERT_EQ(api_->wechat().start_wechat_monitor()["success"], true);
    ASSERT_TRUE(wait_until([&] { return !events("wechat_login_status").empty(); }, 20s));
    EXPECT_EQ(events("wechat_login_status")[0],
              (Json{{"need_login", true}, {"reason", "login_page"}}));
    auto window = api_->wechat().wechat_window();
    ASSERT_TRUE(wait_js(*window, "document.body.innerText.indexOf('微信扫码登录') !== -1"));
    // The user scans; the console shows its home page, and the monitor goes in from there.
    window->evaluate("document.getElementById('scan').click(), true", 2s);
    ASSERT_TRUE(wait_until([&] { return console.entries() == 1; }, 30s));
    api_->wechat().destroy_window();
  });
}

// The reference front-end opens the monitors and shows what they report.
TEST_F(Monitors, TheFrontEndDrivesTheMonitorsAndShowsTheirReports) {
  fakes::LiveRoomFake live;
  fakes::StaticServer frontend(TARNWICK_FRONTEND_DIR, 0);
  open_program(live, {}, frontend.base_url());
  ui::WindowOptions options;
  options.title = "Tarnwick";
  options.url = frontend.base_url() + "/?ws_port=" + std::to_string(api_->ws().listening_port());
  options.width = 1200;
  options.height = 800;
  options.bridge = api_->methods();
  options.bridge_origins = {frontend.base_url()};
  auto main = toolkit_->create_window(options);
  const auto text = [&](const std::string& id) {
    return page_text(*main, "document.getElementById('" + id + "').textContent");
  };
  drive([&] {
    ASSERT_TRUE(wait_js(*main, "document.getElementById('ws-status').classList.contains('on')"));
    main->evaluate("document.getElementById('douyin-monitor-open').click(), true", 2s);
    ASSERT_TRUE(wait_js(*main,
                        "document.getElementById('douyin-monitor-state').textContent"
                        " === '运行中'"));
    EXPECT_EQ(text("monitor-notice"), "抖音监听窗口已打开，请登录");
    ASSERT_NE(douyin_window(), nullptr);
    // The site's home page asks for no login: the hook says so, and the page shows it.
    ASSERT_TRUE(wait_js(*main,
                        "document.getElementById('douyin-login-state').textContent"
                        " === '登录: 已登录'"));
    api_->ws().broadcast("douyin_hook_status", Json{{"status", "hooked"}, {"message", "已捕获"}});
    api_->ws().broadcast("douyin_live_ended", Json{{"ended", true}, {"reason", "直播已结束"}});
    ASSERT_TRUE(wait_js(*main,
                        "document.getElementById('monitor-notice').textContent"
                        ".indexOf('直播已结束') !== -1"));
    EXPECT_EQ(text("douyin-hook-state"), "拦截器: hooked 已捕获");
    api_->ws().broadcast("wechat_login_status",
                         Json{{"need_login", true}, {"reason", "login_page"}});
    ASSERT_TRUE(wait_js(*main,
                        "document.getElementById('wechat-login-state').textContent"
                        " === '登录: 请在微信窗口扫码登录'"));
    api_->ws().broadcast("douyin_window_closed", Json{{"running", true}, {"hidden", true}});
    ASSERT_TRUE(wait_js(*main,
                        "document.getElementById('monitor-notice').textContent"
                        " === '抖音窗口已隐藏，监听继续'"));
    api_->ws().broadcast("wechat_window_closed", Json{{"running", true}, {"hidden", true}});
    ASSERT_TRUE(wait_js(*main,
                        "document.getElementById('monitor-notice').textContent"
                        " === '微信窗口已隐藏，监听继续'"));
    main->evaluate("document.getElementById('douyin-monitor-stop').click(), true", 2s);
    ASSERT_TRUE(wait_js(*main,
                        "document.getElementById('douyin-monitor-state').textContent"
                        " === '未运行'"));
    main->destroy();
  });
}

}  // namespace
}  // namespace tarnwick
