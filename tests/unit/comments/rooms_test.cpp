// Starting and stopping capture: which source gets a room, what the front-end is told about
// the comments it shows, the combined status, and the stored room address and read marks.
#include <gtest/gtest.h>

#include "common/time_text.hpp"
#include "service_fixture.hpp"

namespace tarnwick::comments::testing {
namespace {

class Rooms : public ServiceTest {};
class Status : public ServiceTest {};
class Settings : public ServiceTest {};

Json ok(const std::string& message) { return Json{{"success", true}, {"message", message}}; }
Json monitor_status(const char* room) { return Json{{"running", true}, {"room_id", room}}; }

TEST_F(Rooms, SwitchingRoomsClearsTheCommentsAndRepeatingARoomDoesNot) {
  FakeWindowService window;
  service().set_danmaku_window_service(&window);

  EXPECT_EQ(service().start_danmaku(kUrlA), ok(std::string("已连接直播间 ") + kRoomA));
  ASSERT_EQ(clients().size(), 1u);
  EXPECT_TRUE(clients()[0]->running);
  EXPECT_EQ(clients()[0]->cookies, (Cookies{{"ttwid", "abc"}}));
  EXPECT_EQ(event_types(), (std::vector<std::string>{"danmaku_clear", "douyin_monitor_status"}));
  EXPECT_EQ(events()[0].data, Json::object());
  EXPECT_EQ(events()[1].data, monitor_status(kRoomA));
  EXPECT_EQ(service().connection_state(), "running");
  const auto saved = requests_to("PUT", "/settings");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(Json::parse(saved[0].body.value()), (Json{{"app", {{"danmaku_room_url", kUrlA}}}}));

  // The same room while its client's run flag is set (also after it gave up reconnecting).
  clear_events();
  EXPECT_EQ(service().start_danmaku(kUrlA), ok(std::string("已连接直播间 ") + kRoomA));
  EXPECT_EQ(clients().size(), 1u);
  EXPECT_EQ(clients()[0]->stops, 0);
  ASSERT_EQ(event_types(), (std::vector<std::string>{"douyin_monitor_status"}));
  EXPECT_EQ(events()[0].data, monitor_status(kRoomA));

  clear_events();
  EXPECT_EQ(service().start_danmaku(kUrlB), ok(std::string("已连接直播间 ") + kRoomB));
  ASSERT_EQ(clients().size(), 2u);
  EXPECT_FALSE(clients()[0]->running);
  EXPECT_TRUE(clients()[1]->running);
  EXPECT_EQ(event_types(), (std::vector<std::string>{"danmaku_clear", "douyin_monitor_status"}));
  EXPECT_EQ(service().room_id(), kRoomB);

  EXPECT_EQ(window.statuses,
            (std::vector<std::pair<bool, std::string>>{{true, std::string("房间 ") + kRoomA},
                                                       {true, std::string("房间 ") + kRoomA},
                                                       {true, std::string("房间 ") + kRoomB}}));
}

TEST_F(Rooms, SameRoomWhoseClientStoppedReconnectsAndKeepsTheComments) {
  service().start_danmaku(kUrlA);
  clients()[0]->running = false;
  clear_events();
  EXPECT_EQ(service().start_danmaku(kUrlA)["success"], true);
  ASSERT_EQ(clients().size(), 2u);
  EXPECT_EQ(clients()[0]->stops, 1);
  EXPECT_EQ(event_types(), (std::vector<std::string>{"douyin_monitor_status"}));
}

TEST_F(Rooms, StopForgetsTheRoomSoTheNextStartClears) {
  FakeWindowService window;
  service().set_danmaku_window_service(&window);
  service().start_danmaku(kUrlA);
  clear_events();

  EXPECT_EQ(service().stop_danmaku(), ok("弹幕已停止"));
  EXPECT_FALSE(clients()[0]->running);
  ASSERT_EQ(event_types(), (std::vector<std::string>{"douyin_monitor_status"}));
  EXPECT_EQ(events()[0].data, (Json{{"running", false}, {"room_id", nullptr}}));
  EXPECT_EQ(window.statuses.back(), (std::pair<bool, std::string>{false, ""}));
  EXPECT_EQ(service().connection_state(), "stopped");
  EXPECT_EQ(service().room_id(), std::nullopt);

  EXPECT_EQ(service().stop_danmaku(), ok("弹幕未在运行"));

  clear_events();
  service().start_danmaku(kUrlA);
  EXPECT_EQ(event_types(), (std::vector<std::string>{"danmaku_clear", "douyin_monitor_status"}));
}

TEST_F(Rooms, FailuresToStartAreReportedAsErrors) {
  EXPECT_EQ(service().start_danmaku("https://live.douyin.com/404"),
            (Json{{"success", false}, {"message", "无法获取直播间信息，请检查 URL"}}));
  EXPECT_EQ(service().connection_state(), "error");
  EXPECT_TRUE(clients().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(requests().empty());

  auto failing = options();
  failing.make_client = [](const RoomInfo&, CommentSink,
                           DouyinDanmakuClient::Signer) -> std::unique_ptr<DirectClient> {
    throw std::runtime_error("线程无法启动");
  };
  DanmakuService other([](const std::string&, const Json&) {}, *backend_, sessions_, failing);
  EXPECT_EQ(other.start_danmaku(kUrlA), (Json{{"success", false}, {"message", "线程无法启动"}}));
  EXPECT_EQ(other.connection_state(), "error");
}

TEST_F(Rooms, ClientsDeliverToTheSinkAndSignThroughTheMainPage) {
  service().start_danmaku(kUrlA);
  clear_events();
  clients()[0]->sink(record("1", "111111", "小明"));
  ASSERT_EQ(events().size(), 1u);
  EXPECT_EQ(events()[0].data["user_id"], "anonymous_4cf35069");
  // No main window is set: the signer answers empty, which fails the client's attempt.
  EXPECT_EQ(clients()[0]->signer("0123456789abcdef0123456789abcdef"), "");
}

TEST_F(Rooms, DouyinAddressesGoToTheMonitorWhenOneIsAttached) {
  FakeMonitor monitor;
  std::size_t settings_saved_before_start = 0;
  monitor.on_start = [&] { settings_saved_before_start = requests_to("PUT", "/settings").size(); };
  service().set_douyin_service(&monitor);

  EXPECT_EQ(service().start_danmaku(kUrlA), ok("抖音页面已在后台加载"));
  EXPECT_EQ(monitor.started, (std::vector<std::string>{kUrlA}));
  EXPECT_EQ(settings_saved_before_start, 1u);
  EXPECT_TRUE(clients().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(service().connection_state(), "starting");

  // Another site's address still goes to a direct client.
  rooms_["https://live.example.com/55"] = RoomInfo{"55", kRoomB, {}};
  EXPECT_EQ(service().start_danmaku("https://live.example.com/55")["success"], true);
  EXPECT_EQ(clients().size(), 1u);
  EXPECT_EQ(monitor.started.size(), 1u);

  // Stopping ends the monitor too.
  EXPECT_EQ(service().stop_danmaku(), ok("弹幕已停止"));
  EXPECT_EQ(monitor.stops, 1);
  EXPECT_EQ(service().stop_danmaku(), ok("弹幕未在运行"));
  EXPECT_EQ(monitor.stops, 1);
}

TEST_F(Rooms, EndOfBroadcastSavesTheCommentsUnderItsSessionAndStopsCapture) {
  sessions_.set_danmaku_service(&service().session_hook());
  sessions_.set_current_session_id(42);
  service().start_danmaku(kUrlA);
  service()._on_danmaku_message(record("1", "2001", "Ann"));
  clear_events();

  EXPECT_TRUE(sessions_.end_broadcast(600));
  ASSERT_EQ(batches().size(), 1u);
  EXPECT_EQ(batches()[0]["messages"][0]["session_id"], 42);
  EXPECT_FALSE(service().save_pending());
  EXPECT_FALSE(clients()[0]->running);
  EXPECT_EQ(event_types(), (std::vector<std::string>{"douyin_monitor_status"}));
  EXPECT_EQ(service().connection_state(), "stopped");
  sessions_.set_danmaku_service(nullptr);
}

TEST_F(Status, CombinesTheClientTheMonitorAndTheWindow) {
  auto status = [](bool running, Json room, bool visible, bool exists, const char* window_state,
                   const char* state) {
    return Json{{"running", running},           {"room_id", room},
                {"visible", visible},           {"window_exists", exists},
                {"window_state", window_state}, {"connection_state", state}};
  };
  EXPECT_EQ(service().get_danmaku_status(),
            status(false, nullptr, false, false, "not_created", "stopped"));

  FakeWindowService window;
  window.visible = true;
  window.window = std::shared_ptr<ui::Window>(nullptr);
  window.state = "visible";
  service().set_danmaku_window_service(&window);
  service().start_danmaku(kUrlA);
  EXPECT_EQ(service().get_danmaku_status(),
            status(true, kRoomA, true, false, "visible", "running"));

  // A client whose run flag went down reads as stopped, whatever the stored label says.
  clients()[0]->running = false;
  EXPECT_EQ(service().get_danmaku_status(),
            status(false, kRoomA, true, false, "visible", "stopped"));

  FakeMonitor monitor;
  service().set_douyin_service(&monitor);
  monitor.running = true;
  EXPECT_EQ(service().get_danmaku_status(),
            status(true, kRoomA, true, false, "visible", "running"));
  monitor.pending = kUrlB;
  EXPECT_EQ(service().get_danmaku_status(), status(true, kUrlB, true, false, "visible", "running"));

  service().start_danmaku("https://live.douyin.com/404");  // through the monitor, not looked up
  monitor.running = false;
  EXPECT_EQ(service().get_danmaku_status(),
            status(false, kRoomA, true, false, "visible", "starting"));
}

TEST_F(Settings, SavedAddressIsReadFromEitherBodyShape) {
  struct Case {
    const char* name;
    long status;
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"data with a value item", 200,
       R"({"code": 200, "data": {"app": {"danmaku_room_url": {"value": "https://live.douyin.com/1"}}}})",
       "https://live.douyin.com/1"},
      {"plain text without data", 200,
       R"({"app": {"danmaku_room_url": "https://live.douyin.com/2"}})",
       "https://live.douyin.com/2"},
      {"empty value", 200, R"({"data": {"app": {"danmaku_room_url": {"value": ""}}}})", ""},
      {"item without value", 200, R"({"data": {"app": {"danmaku_room_url": {}}}})", ""},
      {"no app group", 200, R"({"data": {"audio": {}}})", ""},
      {"failure status", 500, R"({"data": {"app": {"danmaku_room_url": "x"}}})", ""},
      {"not JSON", 200, "<html>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    respond([&c](const HttpRequest&) {
      HttpResponse r;
      r.status = c.status;
      r.body = c.body;
      return r;
    });
    EXPECT_EQ(service().get_saved_danmaku_url(), c.expected);
  }
  ASSERT_EQ(requests_to("GET", "/settings").size(), cases.size());
}

TEST_F(Settings, RoomAddressAndReadMarksNeedTheBackEnd) {
  EXPECT_TRUE(service().save_danmaku_url(kUrlA));
  EXPECT_TRUE(service().mark_danmaku_user_read("anonymous_4cf35069"));
  const auto marks = requests_to("PUT", "/danmaku/users/anonymous_4cf35069");
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(Json::parse(marks[0].body.value()),
            (Json{{"last_read_time", common::utc_millisecond_time(clock_.system_now())}}));

  respond([](const HttpRequest&) {
    HttpResponse r;
    r.status = 404;
    return r;
  });
  EXPECT_FALSE(service().save_danmaku_url(kUrlA));
  EXPECT_FALSE(service().mark_danmaku_user_read(2001));
  EXPECT_EQ(requests_to("PUT", "/danmaku/users/2001").size(), 1u);

  clear_requests();
  auth_.set_auth_token(nullptr);
  EXPECT_FALSE(service().save_danmaku_url(kUrlA));
  EXPECT_EQ(service().get_saved_danmaku_url(), "");
  EXPECT_FALSE(service().mark_danmaku_user_read("2001"));
  EXPECT_TRUE(requests().empty());
}

// What a source reports (the direct client, or a monitor through the same sink) reaches the
// page as feed_status once per change and the comment window's status line.
TEST_F(Rooms, FeedStatesReachThePageAndTheCommentWindow) {
  FakeWindowService window;
  service().set_danmaku_window_service(&window);
  const FeedStatusSink sink = service().feed_status_sink("douyin_monitor");
  sink(net::FeedState::connected, "");
  sink(net::FeedState::silent, "60 秒未收到任何推送");
  sink(net::FeedState::reconnecting, "重新注入");
  sink(net::FeedState::reconnecting, "重新加载页面");
  sink(net::FeedState::failed, "页面没有恢复");
  sink(net::FeedState::stopped, "");

  std::vector<std::string> states;
  for (const auto& e : events()) {
    if (e.type != "feed_status") continue;
    EXPECT_EQ(e.data["source"], "douyin_monitor");
    states.push_back(e.data["state"]);
  }
  EXPECT_EQ(states,
            (std::vector<std::string>{"connected", "silent", "reconnecting", "failed", "stopped"}));
  std::lock_guard<std::mutex> lock(window.mutex);
  EXPECT_EQ(window.statuses,
            (std::vector<std::pair<bool, std::string>>{{true, ""},
                                                       {false, "弹幕中断：60 秒未收到任何推送"},
                                                       {false, "弹幕重连中：重新注入"},
                                                       {false, "弹幕连接失败：页面没有恢复"}}));
  EXPECT_EQ(service().feed_statuses().size(), 1u);
}

}  // namespace
}  // namespace tarnwick::comments::testing
