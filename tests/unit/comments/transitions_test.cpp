// Show, toggle and the view-switch hide from every state of the window, on Windows (windows made
// on demand through the queue, toggles flip the window directly) and elsewhere (the window made
// at start-up, every change a transition); and what a request meets while a transition runs.
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "window_fixture.hpp"

namespace tarnwick::comments::testing {
namespace {

using platform::Os;
using tarnwick::testing::wait_until;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

Json result(bool success, bool visible, const char* message = nullptr) {
  Json r{{"success", success}, {"visible", visible}};
  if (message) r["message"] = message;
  return r;
}

enum class Start { not_created, creating, hidden, visible };
enum class Action { show, toggle, view_switch };

const char* name(Start s) {
  switch (s) {
    case Start::not_created:
      return "not created";
    case Start::creating:
      return "creating";
    case Start::hidden:
      return "hidden";
    case Start::visible:
      return "visible";
  }
  return "?";
}
const char* name(Action a) {
  switch (a) {
    case Action::show:
      return "show";
    case Action::toggle:
      return "toggle";
    case Action::view_switch:
      return "view switch";
  }
  return "?";
}
const char* name(Os os) {
  return os == Os::windows ? "windows" : os == Os::macos ? "macos" : "other";
}

struct Row {
  Os os;
  Start start;
  Action action;
  Json answer;
  const char* state_after;
  bool visible_after;
  std::vector<std::string> events;        // types, in order
  std::vector<std::string> window_calls;  // what was done to the window
  std::size_t queued = 0;                 // creation requests added
  std::size_t foreground = 0;             // SetForegroundWindow calls
};

const char* const kCreated = "danmaku_window_created";
const char* const kClosed = "danmaku_window_closed";

class Transitions : public WindowServiceTest {
 protected:
  std::shared_ptr<ui::HeadlessWindow> arrange(const Row& row) {
    std::shared_ptr<ui::HeadlessWindow> window;
    switch (row.start) {
      case Start::not_created:
        break;
      case Start::creating:
        platform::set_os_for_testing(Os::windows);
        service_->show_danmaku_window();
        break;
      case Start::hidden:
        window = make_hidden();
        break;
      case Start::visible:
        window = make_visible();
        break;
    }
    platform::set_os_for_testing(row.os);
    clear_events();
    if (window) window->clear_calls();
    win32_->reset();
    return window;
  }

  Json act(Action action) {
    switch (action) {
      case Action::show:
        return service_->show_danmaku_window();
      case Action::toggle:
        return service_->toggle_danmaku_window();
      case Action::view_switch:
        return service_->hide_danmaku_window_on_view_switch();
    }
    return nullptr;
  }
};

TEST_F(Transitions, EveryStateAgainstEveryRequest) {
  const Json none = result(false, false, "弹幕窗口未初始化");
  const Json creating = result(true, false, "弹幕窗口创建中...");
  const Json shown = result(true, true, "弹幕窗口已显示");
  const Json hidden = result(true, false, "弹幕窗口已隐藏");
  const Json already_hidden = result(true, false, "已处于目标状态");
  const std::vector<std::string> nothing;
  const std::vector<std::string> shows = {"restore", "show"};
  const std::vector<std::string> hides = {"hide"};

  const std::vector<Row> rows = {
      // Elsewhere the window exists from the start or not at all.
      {Os::other, Start::not_created, Action::show, none, "not_created", false, {}, nothing},
      {Os::other, Start::not_created, Action::toggle, none, "not_created", false, {}, nothing},
      {Os::other, Start::not_created, Action::view_switch, none, "not_created", false, {}, nothing},
      {Os::other, Start::hidden, Action::show, shown, "visible", true, {kCreated}, shows},
      {Os::other, Start::hidden, Action::toggle, shown, "visible", true, {kCreated}, shows},
      {Os::other, Start::hidden, Action::view_switch, already_hidden, "hidden", false, {}, nothing},
      {Os::other, Start::visible, Action::show, shown, "visible", true, {}, nothing},
      {Os::other, Start::visible, Action::toggle, hidden, "hidden", false, {kClosed}, hides},
      {Os::other, Start::visible, Action::view_switch, hidden, "hidden", false, {kClosed}, hides},
      // macOS shows without restoring first.
      {Os::macos, Start::hidden, Action::show, shown, "visible", true, {kCreated}, {"show"}},

      // Windows: a show without a window queues its creation, once.
      {Os::windows, Start::not_created, Action::show, creating, "creating", false, {}, nothing, 1},
      {Os::windows,
       Start::not_created,
       Action::toggle,
       creating,
       "creating",
       false,
       {},
       nothing,
       1},
      {Os::windows,
       Start::not_created,
       Action::view_switch,
       none,
       "not_created",
       false,
       {},
       nothing},
      {Os::windows, Start::creating, Action::show, creating, "creating", false, {}, nothing},
      {Os::windows, Start::creating, Action::toggle, creating, "creating", false, {}, nothing},
      {Os::windows, Start::creating, Action::view_switch, none, "creating", false, {}, nothing},
      // Windows: the toggle flips the window itself and leaves the state text as it was.
      {Os::windows, Start::hidden, Action::show, shown, "visible", true, {kCreated}, shows, 0, 1},
      {Os::windows,
       Start::hidden,
       Action::toggle,
       result(true, true),
       "hidden",
       true,
       {kCreated},
       {"show"},
       0,
       1},
      {Os::windows,
       Start::hidden,
       Action::view_switch,
       already_hidden,
       "hidden",
       false,
       {},
       nothing},
      {Os::windows, Start::visible, Action::show, shown, "visible", true, {}, nothing},
      {Os::windows,
       Start::visible,
       Action::toggle,
       result(true, false),
       "visible",
       false,
       {kClosed},
       hides},
      {Os::windows, Start::visible, Action::view_switch, hidden, "hidden", false, {kClosed}, hides},
  };

  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(name(row.os)) + ", " + name(row.start) + ", " + name(row.action));
    service_ = std::make_unique<DanmakuWindowService>(
        [this](const std::string& type, const Json& data) {
          std::lock_guard<std::mutex> lock(events_mutex_);
          events_.push_back({type, data});
        },
        options());
    const auto window = arrange(row);
    const std::size_t queued_before = service_->window_creation_queue().size();

    EXPECT_EQ(act(row.action), row.answer);
    EXPECT_EQ(service_->danmaku_window_state(), row.state_after);
    EXPECT_EQ(service_->danmaku_window_visible(), row.visible_after);
    std::vector<std::string> types;
    for (const Event& e : events()) {
      types.push_back(e.type);
      EXPECT_EQ(e.data, (Json{{"visible", e.type == kCreated}}));
    }
    EXPECT_EQ(types, row.events);
    if (window) {
      EXPECT_EQ(window->calls(), row.window_calls);
      EXPECT_EQ(window->visible(), row.visible_after);
    }
    EXPECT_EQ(service_->window_creation_queue().size() - queued_before, row.queued);
    std::size_t foreground = 0;
    for (const auto& call : win32_->seen_calls()) {
      foreground += call.rfind("SetForegroundWindow:", 0) == 0;
    }
    EXPECT_EQ(foreground, row.foreground);
    EXPECT_FALSE(service_->transition_in_progress());
    platform::reset_os_for_testing();
    toolkit_.process_pending();
  }
}

// While one transition runs, every other request that would start one answers at once.
TEST_F(Transitions, ARequestDuringATransitionAnswersAtOnce) {
  for (const bool showing : {true, false}) {
    SCOPED_TRACE(showing ? "while showing" : "while hiding");
    service_ = std::make_unique<DanmakuWindowService>(nullptr, options());
    ui::WindowOptions o;
    o.title = kDanmakuWindowTitle;
    auto held = std::make_shared<HeldWindow>(toolkit_.create_window(o));
    service_->set_danmaku_window(held);
    service_->set_danmaku_window_visible(!showing);

    auto first = std::async(std::launch::async, [&] {
      return showing ? service_->show_danmaku_window()
                     : service_->hide_danmaku_window_on_view_switch();
    });
    ASSERT_TRUE(held->wait_held());
    EXPECT_TRUE(service_->transition_in_progress());
    const Json busy = result(true, !showing, "切换中");
    EXPECT_EQ(service_->toggle_danmaku_window(), busy);
    EXPECT_EQ(service_->hide_danmaku_window_on_view_switch(), busy);
    // A show of a window that shows answers before it would start a transition.
    EXPECT_EQ(service_->show_danmaku_window(),
              showing ? busy : result(true, true, "弹幕窗口已显示"));

    held->release();
    EXPECT_EQ(first.get(), showing ? result(true, true, "弹幕窗口已显示")
                                   : result(true, false, "弹幕窗口已隐藏"));
    // The mark is cleared: the next request runs.
    EXPECT_FALSE(service_->transition_in_progress());
    EXPECT_EQ(service_->toggle_danmaku_window()["visible"], !showing);
  }
}

TEST_F(Transitions, FailuresAreAnsweredAndClearTheMark) {
  class Throwing : public HeldWindow {
   public:
    using HeldWindow::HeldWindow;
    void show() override { throw ui::ToolkitError("show refused"); }
    void hide() override { throw ui::ToolkitError("hide refused"); }
  };
  ui::WindowOptions o;
  o.title = kDanmakuWindowTitle;
  service_->set_danmaku_window(std::make_shared<Throwing>(toolkit_.create_window(o)));
  service_->set_danmaku_window_visible(false);

  EXPECT_EQ(service_->show_danmaku_window(), result(false, false, "show refused"));
  EXPECT_FALSE(service_->transition_in_progress());
  platform::set_os_for_testing(Os::windows);
  EXPECT_EQ(service_->toggle_danmaku_window(), result(false, false, "显示失败: show refused"));
  service_->set_danmaku_window_visible(true);
  EXPECT_EQ(service_->toggle_danmaku_window(), result(false, true, "隐藏失败: hide refused"));
  EXPECT_THAT(events(), IsEmpty());
}

// Windows: the shown window is brought to the front, looked up by its title a few times while it
// has not appeared yet; failures of those calls never fail the show.
TEST_F(Transitions, WindowsBringsTheShownWindowToTheFront) {
  struct Case {
    int found_on;
    bool fail;
    std::size_t looks;
    std::vector<std::string> calls;
  };
  const std::string handle = std::to_string(FakeWin32::kHandle);
  const std::vector<Case> cases = {
      {1, false, 1, {"ShowWindow:" + handle + ":9", "SetForegroundWindow:" + handle}},
      {3, false, 3, {"ShowWindow:" + handle + ":9", "SetForegroundWindow:" + handle}},
      {0, false, 5, {}},
      {1, true, 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("found on look " + std::to_string(c.found_on) + (c.fail ? ", failing" : ""));
    service_ = std::make_unique<DanmakuWindowService>(nullptr, options());
    make_hidden();
    platform::set_os_for_testing(Os::windows);
    win32_->reset();
    win32_->found_on = c.found_on;
    win32_->fail = c.fail;

    auto shown = std::async(std::launch::async, [&] { return service_->show_danmaku_window(); });
    // Each miss but the last waits 0.05 s on the clock before looking again.
    while (shown.wait_for(0s) != std::future_status::ready) {
      if (clock_.wait_for_waiters(1, 50ms)) clock_.advance(50ms);
    }
    EXPECT_EQ(shown.get(), result(true, true, "弹幕窗口已显示"));
    EXPECT_EQ(win32_->seen_titles(), std::vector<std::string>(c.looks, kDanmakuWindowTitle));
    EXPECT_EQ(win32_->seen_calls(), c.calls);
    platform::reset_os_for_testing();
  }
  // Elsewhere nothing is looked up.
  platform::set_os_for_testing(Os::other);
  win32_->reset();
  service_ = std::make_unique<DanmakuWindowService>(nullptr, options());
  make_hidden();
  service_->show_danmaku_window();
  EXPECT_THAT(win32_->seen_titles(), IsEmpty());
  platform::reset_os_for_testing();
}

// The user's close hides the window (after a short pause, off the GUI thread) unless the
// application is closing, when the window may go.
TEST_F(Transitions, ClosingByTheUserHidesTheWindow) {
  tarnwick::testing::LogCapture log;
  auto window = make_visible();
  clear_events();
  EXPECT_FALSE(window->simulate_close());
  EXPECT_TRUE(window->exists());
  ASSERT_TRUE(clock_.wait_for_waiters(1, 10s));
  clock_.advance(100ms);
  ASSERT_TRUE(wait_until([&] { return !events().empty(); }));
  EXPECT_THAT(events(), ElementsAre(Event{"danmaku_window_closed", {{"visible", false}}}));
  EXPECT_FALSE(window->visible());
  EXPECT_FALSE(service_->danmaku_window_visible());
  EXPECT_EQ(service_->danmaku_window_state(), "hidden");
  EXPECT_TRUE(log.contains("🔍 弹幕窗口关闭事件触发，改为隐藏"));
  // Logged on the window's thread after the event went out.
  EXPECT_TRUE(wait_until([&] { return log.contains("🔍 弹幕窗口已隐藏"); }));
  // Shown again, it is the same window.
  EXPECT_EQ(service_->show_danmaku_window(), result(true, true, "弹幕窗口已显示"));
  EXPECT_EQ(service_->danmaku_window(), window);

  // The shutdown's flag, or the service's own, lets it close.
  bool app_closing = true;
  service_->set_app_closing_fn([&] { return app_closing; });
  EXPECT_TRUE(window->simulate_close());
  EXPECT_FALSE(window->exists());

  auto second = std::make_unique<DanmakuWindowService>(nullptr, options());
  second->precreate_hidden_window();
  second->set_application_closing(true);
  EXPECT_TRUE(comment_window()->simulate_close());
}

}  // namespace
}  // namespace tarnwick::comments::testing
