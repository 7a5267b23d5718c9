// The page-hooked Douyin monitor without a display: frames built by the live-room stand-in go
// through the hook callback, and the window's life is driven on the in-memory toolkit.
#include "comments/douyin_service.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "comments/douyin.pb.h"
#include "common/base64.hpp"
#include "common/gzip.hpp"
#include "fakes/live_room_fake.hpp"
#include "ui/bridge_host.hpp"
#include "ui/headless/headless_toolkit.hpp"

namespace tarnwick::comments {
namespace {

using namespace std::chrono_literals;
using fakes::build_push_frame;
using fakes::LiveEvent;
using fakes::LiveFrame;
using fakes::LiveViewer;

constexpr const char* kSite = "live.douyin.com";
constexpr const char* kRoom = "https://live.douyin.com/646454278948";

LiveViewer viewer() {
  LiveViewer v;
  v.id = 3856000000000000001ull;
  v.short_id = 2020000001;
  v.nickname = "小鱼儿";
  v.sec_uid = "MS4wLjABAAAAfake1";
  v.avatar_urls = {"https://p3.example/a.jpg", "https://p6.example/a.jpg"};
  return v;
}

LiveFrame chat_frame(std::int64_t msg_id, std::string content = "老师好",
                     std::uint64_t create_time = 0) {
  LiveFrame frame;
  frame.events.push_back(LiveEvent::chat(msg_id, viewer(), std::move(content), create_time));
  return frame;
}

Json hook_data(const std::string& bytes) { return Json{{"data", common::base64_encode(bytes)}}; }

class RecordingWindowService : public DanmakuWindow {
 public:
  bool danmaku_window_visible() const override { return false; }
  std::shared_ptr<ui::Window> danmaku_window() const override { return nullptr; }
  std::string danmaku_window_state() const override { return "not_created"; }
  bool safe_eval(const std::string&) override { return false; }
  void update_status(bool connected, const std::string& text) override {
    std::lock_guard<std::mutex> lock(mutex);
    statuses.emplace_back(connected, text);
  }
  std::mutex mutex;
  std::vector<std::pair<bool, std::string>> statuses;
};

class DouyinMonitorTest : public ::testing::Test {
 protected:
  DouyinMonitorTest() {
    script_path_ = std::filesystem::temp_directory_path() /
                   ("douyin_hook_" + std::to_string(::getpid()) + ".js");
    std::ofstream(script_path_) << "window.__douyin_interceptor_injected__ = true;";
    // The page answers as the live site's does once the hook is in.
    toolkit_.add_script_rule("typeof window.tarnwick",
                             [](const std::string&) { return ui::eval_value("object"); });
    toolkit_.add_script_rule("__douyin_interceptor_injected__)",
                             [](const std::string&) { return ui::eval_value(true); });
    toolkit_.add_script_rule("window.location.href", [this](const std::string& script) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (script.rfind("window.location.href = ", 0) == 0) navigations_.push_back(script);
      return ui::eval_value(page_address_);
    });
    make_service();
  }
  ~DouyinMonitorTest() override {
    // The monitor's threads may be waiting on a script: this thread answers them while it goes.
    off_gui_thread([this] {
      service_.reset();
      return true;
    });
    std::filesystem::remove(script_path_);
  }

  // Evaluations block, so what makes them never runs on the toolkit's own thread (this one),
  // which turns meanwhile to answer them.
  template <class Fn>
  std::invoke_result_t<Fn> off_gui_thread(Fn fn) {
    auto answer = std::async(std::launch::async, fn);
    EXPECT_TRUE(
        toolkit_.run_until([&] { return answer.wait_for(0s) == std::future_status::ready; }, 20s));
    return answer.get();
  }

  void make_service(DouyinTimings timings = fast(), const common::Clock* clock = nullptr) {
    service_.reset();
    DouyinServiceOptions options;
    options.toolkit = &toolkit_;
    options.site_host = kSite;
    options.script_path = script_path_;
    options.timings = timings;
    options.clock = clock;
    service_ = std::make_unique<DouyinService>(
        [this](const std::string& type, const Json& data) {
          std::lock_guard<std::mutex> lock(mutex_);
          events_.push_back({type, data});
        },
        [this](const CommentView& c) {
          std::lock_guard<std::mutex> lock(mutex_);
          records_.push_back(to_record(c));
        },
        options);
    service_->set_danmaku_window_service(&window_service_);
  }

  static DouyinTimings fast() {
    DouyinTimings t;
    t.bridge_wait = 500ms;
    t.bridge_poll = 10ms;
    t.reload_check = 50ms;
    t.post_login_navigation = 50ms;
    t.check_interval = 1h;
    t.hide_delay = 10ms;
    t.eval_timeout = 1s;
    return t;
  }

  DouyinService& service() { return *service_; }
  std::shared_ptr<ui::HeadlessWindow> window() { return toolkit_.find_window("dozadu"); }

  std::vector<CommentRecord> records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  std::vector<Json> events(const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Json> out;
    for (const auto& [t, d] : events_) {
      if (t == type) out.push_back(d);
    }
    return out;
  }
  std::vector<std::string> navigations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return navigations_;
  }
  void set_page_address(std::string address) {
    std::lock_guard<std::mutex> lock(mutex_);
    page_address_ = std::move(address);
  }
  bool script_seen(const std::string& fragment) {
    const auto w = window();
    if (!w) return false;
    for (const auto& s : w->scripts()) {
      if (s.find(fragment) != std::string::npos) return true;
    }
    return false;
  }

  ui::HeadlessToolkit toolkit_;
  std::filesystem::path script_path_;
  RecordingWindowService window_service_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<CommentRecord> records_;
  std::vector<std::string> navigations_;
  std::string page_address_ = "https://live.douyin.com/";
  common::ManualClock clock_;
  std::unique_ptr<DouyinService> service_;
};

// ---- frames ----

TEST_F(DouyinMonitorTest, FramesOfEveryWrappingAreDecoded) {
  LiveFrame plain_payload = chat_frame(0);
  plain_payload.payload = LiveFrame::Payload::plain;  // labelled gzip, yet not gzip
  LiveFrame unlabelled = chat_frame(0);
  unlabelled.payload_encoding = "";  // gzip all the same: its magic tells
  LiveFrame empty = chat_frame(0);
  empty.payload = LiveFrame::Payload::empty;
  LiveFrame only_others;
  only_others.events = {LiveEvent::gift(0, viewer(), "送出了 小心心"),
                        LiveEvent::member(0, viewer()), LiveEvent::like(0, viewer(), 3),
                        LiveEvent::other(0, "WebcastRoomStats")};

  struct Case {
    const char* name;
    std::string bytes;
    std::size_t processed;
  };
  const Case cases[] = {
      {"the site's frame (gzip payload)", build_push_frame(chat_frame(0)), 1},
      {"the whole frame gzip-wrapped", common::gzip_compress(build_push_frame(chat_frame(0))), 1},
      {"a payload labelled gzip that is not", build_push_frame(plain_payload), 1},
      {"a gzip payload without a label", build_push_frame(unlabelled), 1},
      {"no payload", build_push_frame(empty), 0},
      {"gifts, entries, likes and others only", build_push_frame(only_others), 0},
  };
  for (const Case& c : cases) {
    const Json answer = service().on_douyin_raw_ws_data(hook_data(c.bytes));
    EXPECT_EQ(answer, (Json{{"success", true}, {"processed", c.processed}})) << c.name;
  }
  ASSERT_EQ(records().size(), 4u);
  const std::vector<CommentRecord> all = records();
  const CommentRecord& r = all[0];
  EXPECT_EQ(r.user_id, "3856000000000000001");
  EXPECT_EQ(r.user_short_id, "2020000001");
  EXPECT_EQ(r.username, "小鱼儿");
  EXPECT_EQ(r.secUid, "MS4wLjABAAAAfake1");
  EXPECT_EQ(r.avatarThumb,
            (std::vector<std::string>{"https://p3.example/a.jpg", "https://p6.example/a.jpg"}));
  EXPECT_EQ(r.content, "老师好");
  EXPECT_EQ(r.platform, "douyin");
  // Without a time of its own a comment is stamped now, in milliseconds.
  EXPECT_GT(r.timestamp, 1'700'000'000'000);
}

TEST_F(DouyinMonitorTest, RepeatsIdsAndTimes) {
  const std::string frame = build_push_frame(chat_frame(7312000000000000001, "第一条", 1700000123));
  EXPECT_EQ(service().on_douyin_raw_ws_data(hook_data(frame))["processed"], 1);
  EXPECT_EQ(service().on_douyin_raw_ws_data(hook_data(frame))["processed"], 0);
  ASSERT_EQ(records().size(), 1u);
  EXPECT_EQ(records()[0].id, "7312000000000000001");
  EXPECT_EQ(records()[0].timestamp, 1700000123000);

  // Message.msgId 0: the id comes from Common.msgId, and such messages are never deduplicated.
  douyin::ChatMessage chat;
  chat.mutable_common()->set_msgid(555);
  chat.mutable_user()->set_id(0);
  chat.set_content("无编号");
  LiveEvent event = LiveEvent::chat(0, std::nullopt, "");
  event.raw_payload = chat.SerializeAsString();
  LiveFrame frame0;
  frame0.events = {event};
  const std::string bytes0 = build_push_frame(frame0);
  EXPECT_EQ(service().on_douyin_raw_ws_data(hook_data(bytes0))["processed"], 1);
  EXPECT_EQ(service().on_douyin_raw_ws_data(hook_data(bytes0))["processed"], 1);
  ASSERT_EQ(records().size(), 3u);
  EXPECT_EQ(records()[1].id, "555");
  EXPECT_EQ(records()[1].user_id, "");
  EXPECT_EQ(records()[1].user_short_id, "");
  EXPECT_EQ(records()[1].username, "匿名");
  EXPECT_TRUE(records()[1].avatarThumb.empty());
}

TEST_F(DouyinMonitorTest, TheMemoryOfIdsKeepsTheNewestHalfPastItsLimit) {
  LiveFrame frame;
  for (std::int64_t id = 1; id <= 10000; ++id)
    frame.events.push_back(LiveEvent::member(id, viewer()));
  frame.payload = LiveFrame::Payload::plain;
  EXPECT_EQ(service().on_douyin_raw_ws_data(hook_data(build_push_frame(frame)))["success"], true);
  EXPECT_EQ(service().processed_count(), 10000u);
  // The 10001st id drops the 5000 oldest at once.
  EXPECT_EQ(
      service().on_douyin_raw_ws_data(hook_data(build_push_frame(chat_frame(10001))))["processed"],
      1);
  EXPECT_EQ(service().processed_count(), 5001u);
  // Id 5000 was forgotten, 5001 was not.
  EXPECT_EQ(
      service().on_douyin_raw_ws_data(hook_data(build_push_frame(chat_frame(5000))))["processed"],
      1);
  EXPECT_EQ(
      service().on_douyin_raw_ws_data(hook_data(build_push_frame(chat_frame(5001))))["processed"],
      0);
}

TEST_F(DouyinMonitorTest, HostileDataFailsThatFrameOnly) {
  const std::string bomb = common::gzip_compress(std::string(64u * 1024u * 1024u, '\0'));
  const Json cases[] = {
      Json{{"data", "not base64!"}},
      Json{{"data", 42}},
      Json{{"data", std::string(8u * 1024u * 1024u, 'A')}},       // past the frame bound
      hook_data(bomb),                                            // inflates past the bound
      hook_data("\x0a\xff\xff\xff\xff\x0f"),                      // a length past the end
      hook_data(std::string("\x42\x05\x1f\x8b\x08\x00\x00", 7)),  // a broken gzip payload
  };
  for (const Json& data : cases) {
    EXPECT_EQ(service().on_douyin_raw_ws_data(data)["success"], false) << data.dump().substr(0, 60);
  }
  EXPECT_EQ(service().on_douyin_raw_ws_data(Json::object()),
            (Json{{"success", true}, {"processed", 0}}));
  EXPECT_EQ(service().on_douyin_raw_ws_data(nullptr)["processed"], 0);
  // Capture goes on.
  EXPECT_EQ(
      service().on_douyin_raw_ws_data(hook_data(build_push_frame(chat_frame(1))))["processed"], 1);
}

// ---- the window ----

TEST_F(DouyinMonitorTest, ARoomOpensHiddenAndTheLoadInstallsTheHook) {
  EXPECT_EQ(service().start_with_room(kRoom),
            (Json{{"success", true}, {"message", "抖音页面已在后台加载"}}));
  const auto w = window();
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(w->options().hidden);
  EXPECT_FALSE(w->options().on_top);
  EXPECT_EQ(w->options().width, 1400);
  EXPECT_EQ(w->options().height, 900);
  EXPECT_EQ(w->options().bridge_origins, std::vector<std::string>{"https://live.douyin.com"});
  EXPECT_EQ(w->url(), std::optional<std::string>(kRoom));
  EXPECT_EQ(service().pending_room_url(), std::optional<std::string>(kRoom));
  EXPECT_TRUE(service().douyin_monitor_running());

  w->simulate_loaded();
  ASSERT_TRUE(toolkit_.run_until([&] { return script_seen("'video, audio'"); }, 5s));
  EXPECT_EQ(w->scripts().front(), "window.__douyin_interceptor_injected__ = true;");
  // The hook never reported "hooked": the one forced reload comes.
  ASSERT_TRUE(toolkit_.run_until([&] { return script_seen("location.reload()"); }, 5s));
  EXPECT_TRUE(service().reload_attempted());
  EXPECT_TRUE(w->called("hide"));
}

TEST_F(DouyinMonitorTest, AMissingMarkerIsInstalledAgain) {
  toolkit_.add_script_rule("__douyin_interceptor_injected__)",
                           [](const std::string&) { return ui::eval_value(false); });
  ASSERT_EQ(service().start_with_room(kRoom)["success"], true);
  service().on_douyin_hook_status(Json{{"status", "hooked"}, {"message", "ok"}});
  window()->simulate_loaded();
  const std::string hook = "window.__douyin_interceptor_injected__ = true;";
  ASSERT_TRUE(toolkit_.run_until(
      [&] {
        const std::vector<std::string> scripts = window()->scripts();
        return std::count(scripts.begin(), scripts.end(), hook) >= 2;
      },
      5s));
}

// A page whose process ended is loaded again, once until a page has come; its load brings the
// hook back.
TEST_F(DouyinMonitorTest, APageWhoseProcessEndedIsLoadedAgain) {
  ASSERT_EQ(service().start_with_room(kRoom)["success"], true);
  const auto w = window();
  const auto reloads = [&] {
    const std::vector<std::string> calls = w->calls();
    return std::count(calls.begin(), calls.end(), "reload");
  };
  service().on_douyin_hook_status(Json{{"status", "hooked"}, {"message", "ok"}});
  w->simulate_page_crashed();
  EXPECT_EQ(reloads(), 1);
  EXPECT_FALSE(service().ws_hooked());
  w->simulate_page_crashed();
  EXPECT_EQ(reloads(), 1);

  const std::size_t before = w->scripts().size();
  w->simulate_loaded();
  EXPECT_GT(w->scripts().size(), before);
  EXPECT_EQ(w->scripts()[before], "window.__douyin_interceptor_injected__ = true;");
  w->simulate_page_crashed();
  EXPECT_EQ(reloads(), 2);
  EXPECT_TRUE(service().douyin_monitor_running());
}

// Every pass of the periodic check puts a missing hook back, without a page load.
TEST_F(DouyinMonitorTest, ThePeriodicCheckPutsAMissingHookBack) {
  DouyinTimings timings = fast();
  timings.check_interval = 20ms;
  off_gui_thread([&] {
    make_service(timings);
    return true;
  });
  toolkit_.add_script_rule("__douyin_interceptor_injected__)",
                           [](const std::string&) { return ui::eval_value(false); });
  ASSERT_EQ(service().start_with_room(kRoom)["success"], true);
  const std::string hook = "window.__douyin_interceptor_injected__ = true;";
  const auto installs = [&] {
    const std::vector<std::string> scripts = window()->scripts();
    return std::count(scripts.begin(), scripts.end(), hook);
  };
  window()->simulate_loaded();
  // At once, when the load was handled, then once a pass.
  ASSERT_TRUE(toolkit_.run_until([&] { return installs() >= 5; }, 5s));
}

TEST_F(DouyinMonitorTest, LoginBringsTheWindowUpAndPutsItBackThenGoesToTheRoom) {
  ASSERT_EQ(service().start_with_room(kRoom)["success"], true);
  const auto w = window();
  EXPECT_EQ(service().on_douyin_login_status(Json{{"need_login", true}}),
            (Json{{"success", true}}));
  EXPECT_EQ(service().on_douyin_login_status(Json{{"need_login", true}})["success"], true);
  EXPECT_TRUE(w->visible());
  EXPECT_TRUE(w->on_top());
  EXPECT_EQ(events("douyin_login_status").size(), 2u);
  {
    std::lock_guard<std::mutex> lock(window_service_.mutex);
    EXPECT_EQ(window_service_.statuses.back(), std::make_pair(false, std::string("等待登录")));
  }

  // Logged in, the site shows its home page: the window goes back, then to the pending room.
  set_page_address("https://live.douyin.com/");
  EXPECT_EQ(service().on_douyin_login_status(Json{{"need_login", false}})["success"], true);
  EXPECT_FALSE(w->visible());
  EXPECT_FALSE(w->on_top());
  EXPECT_TRUE(service().is_logged_in());
  ASSERT_TRUE(toolkit_.run_until([&] { return !events("douyin_monitor_status").empty(); }, 5s));
  EXPECT_EQ(navigations(), std::vector<std::string>{
                               "window.location.href = 'https://live.douyin.com/646454278948'"});
  EXPECT_EQ(events("douyin_monitor_status")[0], (Json{{"running", true}, {"room_url", kRoom}}));

  // Logged in, a new room is a navigation of the same window (from a worker thread, as bridge
  // calls come).
  EXPECT_EQ(off_gui_thread([&] { return service().start_with_room("live.douyin.com/1'2\\3"); }),
            (Json{{"success", true}, {"message", "正在跳转到: https://live.douyin.com/1'2\\3"}}));
  EXPECT_EQ(navigations().back(), "window.location.href = 'https://live.douyin.com/1\\'2\\\\3'");
  EXPECT_EQ(toolkit_.windows().size(), 1u);
}

// The room's login page and the home page the login leads to both come to their reload check
// as the navigation to the room that the login starts comes due: neither reloads, so nothing
// undoes that navigation. The room's own page then gets the one reload.
TEST_F(DouyinMonitorTest, AfterALoginOnlyTheRoomsPageIsReloaded) {
  DouyinTimings timings = fast();
  timings.reload_check = 3s;
  timings.post_login_navigation = 3s;
  off_gui_thread([&] {
    make_service(timings, &clock_);
    return true;
  });
  toolkit_.add_script_rule("location.href.indexOf", [this](const std::string&) {
    std::lock_guard<std::mutex> lock(mutex_);
    return ui::eval_value(page_address_.find("646454278948") != std::string::npos);
  });
  ASSERT_EQ(service().start_with_room(kRoom)["success"], true);
  const auto w = window();
  // The silence watch waits from the start.
  int waiting = 1;
  ASSERT_TRUE(toolkit_.run_until([&] { return clock_.waiters() == waiting; }, 5s));
  // Each load adds its reload check, the first also the periodic check.
  const auto load = [&](const std::string& address, int more) {
    set_page_address(address);
    w->simulate_loaded();
    waiting += more;
    return toolkit_.run_until([&] { return clock_.waiters() == waiting; }, 5s);
  };
  ASSERT_TRUE(load(kRoom, 2));
  service().on_douyin_login_status(Json{{"need_login", true}});
  ASSERT_TRUE(load("https://live.douyin.com/", 1));
  service().on_douyin_login_status(Json{{"need_login", false}});
  waiting += 1;
  ASSERT_TRUE(toolkit_.run_until([&] { return clock_.waiters() == waiting; }, 5s));

  clock_.advance(3s);
  ASSERT_TRUE(toolkit_.run_until(
      [&] {
        return !events("douyin_monitor_status").empty() && script_seen("location.href.indexOf") &&
               !service().reload_attempted();
      },
      5s));
  EXPECT_EQ(navigations().size(), 1u);
  waiting -= 3;
  ASSERT_TRUE(toolkit_.run_until([&] { return clock_.waiters() == waiting; }, 5s));
  EXPECT_FALSE(service().reload_attempted());

  ASSERT_TRUE(load(kRoom, 1));
  clock_.advance(3s);
  ASSERT_TRUE(toolkit_.run_until([&] { return service().reload_attempted(); }, 5s));
}

TEST_F(DouyinMonitorTest, NavigationNeedsAWindowAndAnAddressOfTheSite) {
  EXPECT_EQ(service().navigate_to_room(kRoom),
            (Json{{"success", false}, {"message", "抖音窗口未打开"}}));
  ASSERT_EQ(service().start_douyin_monitor(),
            (Json{{"success", true}, {"message", "抖音监听窗口已打开，请登录"}}));
  EXPECT_FALSE(window()->options().hidden);
  EXPECT_TRUE(window()->options().on_top);
  EXPECT_EQ(window()->url(), std::optional<std::string>("https://live.douyin.com"));
  EXPECT_EQ(service().navigate_to_room("https://example.com/1"),
            (Json{{"success", false}, {"message", "无效的直播间 URL"}}));
  EXPECT_EQ(service().start_douyin_monitor()["message"], "抖音弹幕监听已恢复");
  EXPECT_EQ(toolkit_.windows().size(), 1u);
}

TEST_F(DouyinMonitorTest, HookStateAndTheEndOfTheBroadcastAreReported) {
  const Json state{{"status", "hooked"}, {"message", "已捕获"}, {"url", "wss://x"}};
  EXPECT_EQ(service().on_douyin_hook_status(state), (Json{{"success", true}}));
  EXPECT_TRUE(service().ws_hooked());
  EXPECT_EQ(events("douyin_hook_status"), std::vector<Json>{state});
  EXPECT_EQ(service().on_douyin_live_ended(Json::object()), (Json{{"success", true}}));
  EXPECT_EQ(service().on_douyin_live_ended(Json{{"reason", "主播已下播"}})["success"], true);
  EXPECT_EQ(events("douyin_live_ended"),
            (std::vector<Json>{Json{{"ended", true}, {"reason", "直播已结束"}},
                               Json{{"ended", true}, {"reason", "主播已下播"}}}));
  std::lock_guard<std::mutex> lock(window_service_.mutex);
  EXPECT_EQ(window_service_.statuses,
            (std::vector<std::pair<bool, std::string>>{
                {true, "已连接"}, {false, "直播已结束"}, {false, "主播已下播"}}));
}

TEST_F(DouyinMonitorTest, ClosingHidesStopDestroys) {
  ASSERT_EQ(service().start_with_room(kRoom)["success"], true);
  const auto w = window();
  w->show();
  EXPECT_FALSE(w->simulate_close());
  ASSERT_TRUE(toolkit_.run_until([&] { return !events("douyin_window_closed").empty(); }, 5s));
  EXPECT_EQ(events("douyin_window_closed")[0], (Json{{"running", true}, {"hidden", true}}));
  EXPECT_FALSE(w->visible());
  EXPECT_EQ(service().get_douyin_monitor_status(), (Json{{"running", true}}));

  EXPECT_EQ(service().stop_douyin_monitor(),
            (Json{{"success", true}, {"message", "抖音弹幕监听页面已关闭"}}));
  EXPECT_TRUE(w->destroyed());
  EXPECT_EQ(service().pending_room_url(), std::nullopt);
  EXPECT_EQ(service().get_douyin_monitor_status(), (Json{{"running", false}}));
  EXPECT_EQ(service().stop_douyin_monitor(),
            (Json{{"success", true}, {"message", "抖音弹幕监听未在运行"}}));
  ASSERT_EQ(service().start_douyin_monitor()["success"], true);
  service().destroy();
  EXPECT_TRUE(window() == nullptr);
  EXPECT_FALSE(service().douyin_monitor_running());
}

TEST_F(DouyinMonitorTest, AMissingHookFileOpensNothing) {
  std::filesystem::remove(script_path_);
  EXPECT_EQ(service().start_with_room(kRoom),
            (Json{{"success", false}, {"message", "拦截器文件不存在"}}));
  EXPECT_TRUE(toolkit_.windows().empty());
}

TEST_F(DouyinMonitorTest, OnlyTheSitesPagesReachTheCallbacks) {
  ASSERT_EQ(service().start_with_room(kRoom)["success"], true);
  const auto w = window();
  const Json args = Json::array({hook_data(build_push_frame(chat_frame(1)))});
  EXPECT_EQ(w->call_bridge("https://evil.example", "on_douyin_raw_ws_data", args).error,
            ui::kBridgeRefused);
  EXPECT_EQ(w->call_bridge("http://live.douyin.com", "on_douyin_raw_ws_data", args).error,
            ui::kBridgeRefused);
  EXPECT_TRUE(records().empty());
  // The window offers the four callbacks and nothing of the main bridge.
  EXPECT_EQ(w->call_bridge("https://live.douyin.com", "start_danmaku", Json::array({kRoom})).error,
            std::string(ui::kUnknownMethodPrefix) + "start_danmaku");
  const ui::BridgeReply ok =
      w->call_bridge("https://live.douyin.com", "on_douyin_raw_ws_data", args);
  EXPECT_TRUE(ok.ok) << ok.error;
  EXPECT_EQ(ok.result["processed"], 1);

  // Whatever a page posts, capture goes on.
  const ui::BridgeReply huge =
      w->call_bridge("https://live.douyin.com", "on_douyin_raw_ws_data",
                     Json::array({Json{{"data", std::string(10u * 1024u * 1024u, 'A')}}}));
  EXPECT_TRUE(huge.ok) << huge.error;
  EXPECT_EQ(huge.result["success"], false);
  const std::string deep = "{\"id\": 1, \"method\": \"on_douyin_hook_status\", \"args\": [" +
                           std::string(200000, '[') + std::string(200000, ']') +
                           "], \"token\": \"\"}";
  EXPECT_FALSE(w->post_bridge_message("https://live.douyin.com", deep).ok);
  const ui::BridgeReply again =
      w->call_bridge("https://live.douyin.com", "on_douyin_raw_ws_data",
                     Json::array({hook_data(build_push_frame(chat_frame(2)))}));
  EXPECT_EQ(again.result["processed"], 1);
}

}  // namespace
}  // namespace tarnwick::comments
