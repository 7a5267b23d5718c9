// The window-creation queue: requests are carried out only inside process_window_queue, oldest
// first and three per call, expire after 5 seconds, and tell their callbacks once how they went;
// the comment window's own requests turn into its events and state.
#include <future>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "window_fixture.hpp"

namespace tarnwick::comments::testing {
namespace {

using platform::Os;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct Outcome {
  std::string name;
  bool ok;
  std::string error;
  bool operator==(const Outcome&) const = default;
};

class Queue : public WindowServiceTest {
 protected:
  Queue() {
    ui::WindowOptions o;
    o.title = "Tarnwick";
    o.url = "http://localhost:5173/";
    main_ = std::dynamic_pointer_cast<ui::HeadlessWindow>(toolkit_.create_window(o));
    main_->add_script_rule("process_window_queue", [this](const std::string&) {
      ++asks_;
      return ui::eval_value(true);
    });
    service_->set_window(main_);
    service_->set_overlay_service([this](const Json& config) {
      std::lock_guard<std::mutex> lock(mutex_);
      made_.push_back(config);
    });
  }

  DanmakuWindowService::CreationCallback tell(std::string name) {
    return [this, name](bool ok, const std::string& error) {
      std::lock_guard<std::mutex> lock(mutex_);
      outcomes_.push_back({name, ok, error});
    };
  }
  std::vector<Outcome> outcomes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return outcomes_;
  }
  std::vector<Json> made() {
    std::lock_guard<std::mutex> lock(mutex_);
    return made_;
  }

  std::shared_ptr<ui::HeadlessWindow> main_;
  std::atomic<int> asks_{0};
  std::mutex mutex_;
  std::vector<Outcome> outcomes_;
  std::vector<Json> made_;
};

TEST_F(Queue, OldestFirstThreePerCallAndTheMainPageIsAskedEachTime) {
  for (int i = 1; i <= 4; ++i) {
    service_->queue_window_creation("overlay", Json{{"n", i}}, tell("r" + std::to_string(i)));
  }
  // Queueing only asks the page; nothing is made on the queueing thread.
  EXPECT_EQ(asks_, 4);
  EXPECT_THAT(made(), IsEmpty());
  ASSERT_EQ(service_->window_creation_queue().size(), 4u);

  service_->process_window_queue();
  EXPECT_THAT(made(), ElementsAre(Json{{"n", 1}}, Json{{"n", 2}}, Json{{"n", 3}}));
  EXPECT_THAT(outcomes(), ElementsAre(Outcome{"r1", true, ""}, Outcome{"r2", true, ""},
                                      Outcome{"r3", true, ""}));
  ASSERT_EQ(service_->window_creation_queue().size(), 1u);
  // The one left over makes the service ask again.
  EXPECT_EQ(asks_, 5);

  service_->process_window_queue();
  EXPECT_EQ(made().back(), (Json{{"n", 4}}));
  EXPECT_EQ(outcomes().back(), (Outcome{"r4", true, ""}));
  EXPECT_TRUE(service_->window_creation_queue().empty());
  EXPECT_EQ(asks_, 5);
  // Nothing left: a further call does nothing.
  service_->process_window_queue();
  EXPECT_EQ(outcomes().size(), 4u);
}

TEST_F(Queue, TheRequestRecord) {
  const auto before = std::chrono::duration<double>(clock_.system_now().time_since_epoch());
  const std::string id = service_->queue_window_creation("overlay", Json{{"a", 1}}, nullptr);
  const std::string other = service_->queue_window_creation("danmaku", nullptr, nullptr);
  EXPECT_TRUE(std::regex_match(
      id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_NE(id, other);
  const auto queue = service_->window_creation_queue();
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].request_id, id);
  EXPECT_EQ(queue[0].window_type, "overlay");
  EXPECT_EQ(queue[0].config, (Json{{"a", 1}}));
  EXPECT_DOUBLE_EQ(queue[0].timestamp, before.count());
  EXPECT_EQ(queue[1].window_type, "danmaku");
  EXPECT_EQ(queue[1].config, Json::object());
}

TEST_F(Queue, ARequestOlderThanFiveSecondsIsNotCarriedOut) {
  service_->queue_window_creation("overlay", Json{{"n", 1}}, tell("stale"));
  clock_.advance(1ms);
  service_->queue_window_creation("overlay", Json{{"n", 2}}, tell("five seconds old"));
  clock_.advance(5000ms);
  service_->process_window_queue();
  EXPECT_THAT(outcomes(), ElementsAre(Outcome{"stale", false, "Timeout"},
                                      Outcome{"five seconds old", true, ""}));
  EXPECT_THAT(made(), ElementsAre(Json{{"n", 2}}));
  EXPECT_TRUE(service_->window_creation_queue().empty());
}

TEST_F(Queue, FailuresAreToldAndTheNextRequestGoesOn) {
  tarnwick::testing::LogCapture log;
  int calls = 0;
  service_->set_overlay_service([&](const Json& config) {
    ++calls;
    if (config.contains("fail")) throw std::runtime_error("无法创建悬浮窗");
  });
  service_->queue_window_creation("overlay", Json{{"fail", true}}, tell("failing"));
  service_->queue_window_creation("overlay", Json::object(), [](bool, const std::string&) {
    throw std::runtime_error("boom");
  });
  service_->queue_window_creation("overlay", Json::object(), nullptr);
  service_->process_window_queue();
  EXPECT_THAT(outcomes(), ElementsAre(Outcome{"failing", false, "无法创建悬浮窗"}));
  EXPECT_EQ(calls, 3);  // the failing callback and the request without one did not stop it
  EXPECT_TRUE(log.contains("无法创建悬浮窗"));
  EXPECT_TRUE(log.contains("boom"));

  // An unknown type fails; without an overlay creator an overlay request still succeeds.
  service_->set_overlay_service(nullptr);
  service_->queue_window_creation("popup", Json::object(), tell("unknown"));
  service_->queue_window_creation("overlay", Json::object(), tell("no creator"));
  service_->process_window_queue();
  EXPECT_THAT(outcomes(), ElementsAre(Outcome{"failing", false, "无法创建悬浮窗"},
                                      Outcome{"unknown", false, "未知的窗口类型: popup"},
                                      Outcome{"no creator", true, ""}));
  EXPECT_EQ(calls, 3);
}

// One processing at a time: a call made while another is under way returns at once, both from
// inside the processing and from another thread.
TEST_F(Queue, ProcessingIsExclusive) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> made{0};
  service_->set_overlay_service([&](const Json&) {
    if (made++ == 0) {
      service_->process_window_queue();  // from inside: returns at once
      entered.set_value();
      released.wait_for(10s);
    }
  });
  service_->queue_window_creation("overlay", Json::object(), tell("first"));
  service_->queue_window_creation("overlay", Json::object(), tell("second"));
  auto running = std::async(std::launch::async, [&] { service_->process_window_queue(); });
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);
  service_->process_window_queue();  // from this thread, while the other holds the queue
  EXPECT_EQ(made, 1);
  EXPECT_THAT(outcomes(), IsEmpty());
  release.set_value();
  running.get();
  EXPECT_EQ(made, 2);
  EXPECT_THAT(outcomes(), ElementsAre(Outcome{"first", true, ""}, Outcome{"second", true, ""}));
}

// Windows: the first show queues the comment window; the queue makes it shown, with the page
// and the bridge, and the front-end hears of it.
TEST_F(Queue, WindowsMakesTheCommentWindowFromTheQueue) {
  platform::set_os_for_testing(Os::windows);
  class Api : public ui::BridgeObject {
   public:
    std::vector<std::string> method_names() const override { return {"get_platform"}; }
    Json call(const std::string&, const Json&) override { return "win32"; }
  };
  auto api = std::make_shared<Api>();
  service_->set_js_api(api);

  EXPECT_EQ(service_->show_danmaku_window(),
            (Json{{"success", true}, {"visible", false}, {"message", "弹幕窗口创建中..."}}));
  EXPECT_EQ(service_->show_danmaku_window()["message"], "弹幕窗口创建中...");
  EXPECT_EQ(service_->window_creation_queue().size(), 1u);
  EXPECT_EQ(comment_window(), nullptr);

  service_->process_window_queue();
  const auto window = comment_window();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->options().html, kTestPage);
  EXPECT_EQ(window->options().width, 800);
  EXPECT_EQ(window->options().height, 600);
  EXPECT_TRUE(window->options().on_top);
  EXPECT_TRUE(window->options().resizable);
  EXPECT_TRUE(window->visible());
  EXPECT_EQ(window->options().bridge, api);
  EXPECT_EQ(window->options().bridge_origins, std::vector<std::string>{kDanmakuPageOrigin});
  EXPECT_EQ(window->page_origin(), kDanmakuPageOrigin);
  EXPECT_EQ(service_->danmaku_window(), window);
  EXPECT_EQ(service_->danmaku_window_state(), "visible");
  EXPECT_TRUE(service_->danmaku_window_visible());
  EXPECT_THAT(events(), ElementsAre(Event{"danmaku_window_created", {{"visible", true}}}));
  EXPECT_EQ(service_->show_danmaku_window()["message"], "弹幕窗口已显示");

  // Its page calls the bridge; a page it is navigated to elsewhere cannot.
  EXPECT_TRUE(window->call_bridge("get_platform", Json::array()).ok);
  window->load_url("https://elsewhere.example/");
  EXPECT_FALSE(window->call_bridge("get_platform", Json::array()).ok);
  window->load_url("file:///tmp/other.html");
  EXPECT_FALSE(window->call_bridge("get_platform", Json::array()).ok);

  // A second request finds the window made and makes no other.
  service_->queue_window_creation("danmaku", Json::object(), tell("again"));
  service_->process_window_queue();
  EXPECT_EQ(outcomes().back(), (Outcome{"again", true, ""}));
  EXPECT_EQ(comment_window(), window);
  EXPECT_EQ(toolkit_.windows().size(), 2u);  // the main window and this one
}

TEST_F(Queue, WindowsCreationFailuresReachTheFrontEndAndAllowAnotherTry) {
  platform::set_os_for_testing(Os::windows);
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"page missing", [&] { std::filesystem::remove(page_); },
       "弹幕窗口 HTML 文件不存在: " + page_.string()},
      {"toolkit refuses", [&] { toolkit_.fail_window_creation("no display"); }, "no display"},
      {"waited too long", [&] { clock_.advance(5001ms); }, "Timeout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(page_) << kTestPage;
    toolkit_.fail_window_creation(std::nullopt);
    clear_events();
    ASSERT_EQ(service_->show_danmaku_window()["message"], "弹幕窗口创建中...");
    EXPECT_EQ(service_->danmaku_window_state(), "creating");
    c.arrange();
    service_->process_window_queue();
    EXPECT_THAT(events(), ElementsAre(Event{"danmaku_window_error", {{"error", c.error}}}));
    EXPECT_EQ(service_->danmaku_window_state(), "not_created");
    EXPECT_EQ(service_->danmaku_window(), nullptr);
    EXPECT_EQ(comment_window(), nullptr);
  }
  // Another show queues again, and this time it works.
  toolkit_.fail_window_creation(std::nullopt);
  std::ofstream(page_) << kTestPage;
  service_->show_danmaku_window();
  service_->process_window_queue();
  EXPECT_NE(comment_window(), nullptr);
  EXPECT_EQ(service_->danmaku_window_state(), "visible");
}

}  // namespace
}  // namespace tarnwick::comments::testing
