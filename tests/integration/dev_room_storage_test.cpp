// The development room's comments reach the back-end stand-in's storage on every run: the lively
// room never repeats a message id of an earlier start, and the stand-in refuses a repeated id as
// a conflict, which the comment service logs.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/auth_service.hpp"
#include "backend/session_service.hpp"
#include "comments/comment_record.hpp"
#include "comments/danmaku_service.hpp"
#include "fakes/backend_server.hpp"
#include "fakes/live_room_fake.hpp"
#include "net/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "ui/headless/headless_toolkit.hpp"

namespace tarnwick::comments {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::wait_until;

class DevRoomStorage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(auth_.login_to_server("demo", "demo")["success"], true);
    ui::WindowOptions o;
    o.title = "Tarnwick";
    o.url = "http://localhost:5173/";
    main_ = std::dynamic_pointer_cast<ui::HeadlessWindow>(toolkit_.create_window(o));
    main_->add_script_rule("getDouyinSignature", [](const std::string& script) {
      const auto open = script.find('"');
      return ui::eval_value(
          fakes::fake_douyin_signature(script.substr(open + 1, script.rfind('"') - open - 1)));
    });
  }

  std::unique_ptr<DanmakuService> service(const fakes::LiveRoomFake& room) {
    DanmakuServiceOptions options;
    options.site = room.site_config();
    auto service = std::make_unique<DanmakuService>(
        [this](const std::string& type, const Json& data) {
          if (type != "danmaku_message" || data["user_id"] == "" || data["id"] == "") return;
          std::lock_guard<std::mutex> lock(mutex_);
          shown_.push_back(data["id"].get<std::string>());
        },
        auth_.backend(), sessions_, options);
    // The front-end page signs the connection as the stand-in expects.
    service->set_window(main_);
    return service;
  }

  std::set<std::string> stored() const {
    std::set<std::string> ids;
    for (const auto& row : Json::parse(backend_.dump_table("danmaku_messages"))) {
      ids.insert(row["id"].get<std::string>());
    }
    return ids;
  }
  // Every comment the service showed that it also saves, in order (repeats kept).
  std::vector<std::string> shown() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shown_;
  }

  static fakes::LiveRoomFakeOptions lively_room() {
    fakes::LiveRoomFakeOptions o;
    o.lively = true;
    o.lively_interval = 10ms;
    return o;
  }

  ui::HeadlessToolkit toolkit_;
  std::shared_ptr<ui::HeadlessWindow> main_;
  fakes::BackendServer backend_;
  backend::AuthService auth_{backend_.base_url(), std::make_shared<net::HttpClient>(),
                             "0a:1b:2c:3d:4e:5f"};
  backend::SessionService sessions_{auth_.shared_backend()};
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

TEST_F(DevRoomStorage, EveryRunsCommentsAreStored) {
  testing::LogCapture log;
  std::size_t first_run = 0;
  for (int run = 0; run < 2; ++run) {
    // Each start of the development stack starts the room afresh.
    fakes::LiveRoomFake room(lively_room());
    auto comments = service(room);
    ASSERT_EQ(comments->start_danmaku(room.room_url())["success"], true);
    // The room's signature is asked of the main page on the GUI thread (this one), which turns.
    ASSERT_TRUE(toolkit_.run_until([&] { return shown().size() >= first_run + 30; }, 20s));
    comments->stop_danmaku();
    comments->flush_danmaku_buffer();
    ASSERT_TRUE(wait_until([&] { return stored().size() >= shown().size(); }, 10s))
        << stored().size() << " stored of " << shown().size() << " shown";
    first_run = shown().size();
  }
  const std::vector<std::string> all = shown();
  EXPECT_EQ(stored(), std::set<std::string>(all.begin(), all.end()));
  EXPECT_EQ(stored().size(), all.size());
  EXPECT_FALSE(log.contains("批量保存弹幕失败"));
}

TEST_F(DevRoomStorage, ARepeatedIdIsRefusedAsAConflictAndLogged) {
  fakes::LiveRoomFake room(lively_room());
  auto comments = service(room);
  CommentRecord first;
  first.id = "7312000000000000001";
  first.user_id = "3856000000000007919";
  first.username = "小明";
  first.content = "老师好";
  first.timestamp = 1741338301000;
  comments->_on_danmaku_message(first);
  comments->flush_danmaku_buffer();
  ASSERT_EQ(stored(), std::set<std::string>{first.id});

  // The same id again, in a batch with a new one: the stand-in stores neither and answers 409.
  testing::LogCapture log;
  CommentRecord fresh = first;
  fresh.id = "7312000000000000002";
  fresh.content = "又一条";
  comments->_on_danmaku_message(first);
  comments->_on_danmaku_message(fresh);
  comments->flush_danmaku_buffer();
  EXPECT_TRUE(log.contains("[弹幕] 批量保存弹幕失败: 409"));
  EXPECT_EQ(stored(), std::set<std::string>{first.id});
  EXPECT_EQ(backend_.requests_to("POST", "/danmaku/messages").size(), 2u);
}

}  // namespace
}  // namespace tarnwick::comments
