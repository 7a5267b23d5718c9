// Scripts for the comment window from many threads: they reach a shown window, never a hidden or
// vanished one, and a window that refuses them counts as hidden until it is shown again. Status
// lines arrive escaped, as one string argument.
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/auth_service.hpp"
#include "backend/session_service.hpp"
#include "comments/comment_record.hpp"
#include "comments/danmaku_service.hpp"
#include "window_fixture.hpp"

namespace tarnwick::comments::testing {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class Scripts : public WindowServiceTest {
 protected:
  // `threads` workers each send `each` comments at once; how many were taken.
  int send_from_threads(int threads, int each) {
    std::atomic<int> taken{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&, t] {
        for (int i = 0; i < each; ++i) {
          taken += service_->safe_eval("addDanmaku(\"t" + std::to_string(t) + "\", \"" +
                                       std::to_string(i) + "\");");
        }
      });
    }
    for (auto& w : workers) w.join();
    return taken;
  }
  static std::size_t comment_scripts(const ui::HeadlessWindow& window) {
    std::size_t n = 0;
    for (const auto& s : window.scripts()) n += s.rfind("addDanmaku(", 0) == 0;
    return n;
  }
};

TEST_F(Scripts, FromWorkerThreadsWhileShownHiddenAndGone) {
  // No window yet.
  EXPECT_EQ(send_from_threads(2, 10), 0);

  auto window = make_visible();
  EXPECT_EQ(send_from_threads(4, 100), 400);
  EXPECT_EQ(comment_scripts(*window), 400u);

  // Toggled while the workers send: every script is taken or refused as a whole, and the
  // window ends in the state of the last toggle.
  std::atomic<bool> stop{false};
  std::thread toggler([&] {
    for (int i = 0; i < 50 && !stop; ++i) service_->toggle_danmaku_window();
  });
  send_from_threads(3, 100);
  stop = true;
  toggler.join();
  EXPECT_EQ(window->visible(), service_->danmaku_window_visible());

  service_->hide_danmaku_window_on_view_switch();
  window->clear_calls();
  EXPECT_EQ(send_from_threads(4, 50), 0);
  EXPECT_EQ(comment_scripts(*window), 0u);

  service_->show_danmaku_window();
  window->destroy();  // gone behind the service's back
  EXPECT_FALSE(service_->safe_eval("addDanmaku(\"a\", \"b\");"));
  EXPECT_FALSE(service_->danmaku_window_visible());
  EXPECT_EQ(send_from_threads(2, 10), 0);
}

// A script the page refuses is found out when its answer comes back: from then on the window
// counts as hidden and gets nothing until a show. While the page still loads it has not defined
// its functions yet, which is no reason to stop.
TEST_F(Scripts, ARefusedScriptMarksTheWindowHidden) {
  service_->precreate_hidden_window();
  auto window = comment_window();
  window->add_script_rule("addDanmaku",
                          [](const std::string&) { return ui::eval_error("page gone"); });
  service_->show_danmaku_window();

  EXPECT_TRUE(service_->safe_eval("addDanmaku(\"a\", \"1\");"));
  toolkit_.process_pending();
  EXPECT_TRUE(service_->danmaku_window_visible());  // still loading

  window->simulate_loaded();
  EXPECT_TRUE(service_->safe_eval("addDanmaku(\"a\", \"2\");"));
  toolkit_.process_pending();
  EXPECT_FALSE(service_->danmaku_window_visible());
  EXPECT_EQ(service_->danmaku_window_state(), "visible");  // only the flag changes
  EXPECT_FALSE(service_->safe_eval("addDanmaku(\"a\", \"3\");"));

  EXPECT_EQ(service_->show_danmaku_window()["visible"], true);
  EXPECT_TRUE(service_->safe_eval("addDanmaku(\"a\", \"4\");"));
}

TEST_F(Scripts, StatusLinesAreOneEscapedStringArgument) {
  struct Case {
    bool connected;
    std::string text;
    std::string script;
  };
  const std::vector<Case> cases = {
      {true, "", "setStatus(true, \"已连接\");"},
      {false, "", "setStatus(false, \"未连接\");"},
      {true, "房间 7318", "setStatus(true, \"房间 7318\");"},
      {false, "say \"hi\"\nthen\r\\go", "setStatus(false, \"say \\\"hi\\\"\\nthen\\r\\\\go\");"},
      {true, "</script><b>🎉</b>", "setStatus(true, \"</script><b>🎉</b>\");"},
  };
  auto window = make_visible();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(DanmakuWindowService::status_script(c.connected, c.text), c.script);
    window->clear_calls();
    service_->update_status(c.connected, c.text);
    EXPECT_THAT(window->scripts(), ElementsAre(c.script));
  }
}

// A status sent while the window was hidden is shown as soon as the window is.
TEST_F(Scripts, TheLastStatusFollowsTheWindowWhenItShows) {
  auto window = make_hidden();
  service_->update_status(true, "房间 7318");
  EXPECT_THAT(window->scripts(), IsEmpty());
  service_->show_danmaku_window();
  EXPECT_THAT(window->scripts(), ElementsAre("setStatus(true, \"房间 7318\");"));
}

// The comment service's branch for an attached window: a shown window gets each comment as one
// addDanmaku call, a hidden one none.
TEST_F(Scripts, TheCommentServiceSendsCommentsToTheShownWindow) {
  backend::AuthService auth("http://127.0.0.1:9/api", nullptr, "0a:1b:2c:3d:4e:5f");
  backend::SessionService sessions(auth.shared_backend());
  DanmakuService comments([](const std::string&, const Json&) {}, auth.backend(), sessions);
  comments.set_danmaku_window_service(service_.get());
  CommentRecord record;
  record.id = "7312000000000000001";
  record.user_id = "3856000000000007919";
  record.username = "小明 \\ \"引号\"";
  record.content = "<img src=x onerror=alert(1)>\n第二行 🎉";

  auto window = make_hidden();
  comments._on_danmaku_message(record);
  EXPECT_EQ(comment_scripts(*window), 0u);
  service_->show_danmaku_window();
  comments._on_danmaku_message(record);
  EXPECT_THAT(window->scripts(), Contains("addDanmaku(\"小明 \\\\ \\\"引号\\\"\", "
                                          "\"<img src=x onerror=alert(1)>\\n第二行 🎉\");"));
  EXPECT_EQ(comments.get_danmaku_status()["visible"], true);
  EXPECT_EQ(comments.get_danmaku_status()["window_state"], "visible");
  EXPECT_EQ(comments.get_danmaku_status()["window_exists"], true);
}

}  // namespace
}  // namespace tarnwick::comments::testing
