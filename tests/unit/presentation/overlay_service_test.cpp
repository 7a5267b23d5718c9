#include "presentation/overlay_service.hpp"

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channel/ws_service.hpp"
#include "platform/os.hpp"
#include "support/log_capture.hpp"
#include "support/page_events.hpp"
#include "support/wait.hpp"
#include "support/ws_test_client.hpp"
#include "ui/headless/headless_toolkit.hpp"

namespace tarnwick::presentation {
namespace {

using namespace std::chrono_literals;
using speech::PendingLine;
using speech::TranscriptLine;
using tarnwick::testing::wait_until;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// The data a redraw script hands to the page (the script ends with "(<json>)").
Json shown_lines(const std::string& script) {
  const auto at = script.rfind("})(");
  if (at == std::string::npos || script.back() != ')') return Json("not a redraw script");
  return Json::parse(script.substr(at + 3, script.size() - at - 4));
}

// The redraw scripts a window was given, without the style sheets put in after each load.
std::vector<std::string> draws(ui::HeadlessWindow& window) {
  std::vector<std::string> out;
  for (const std::string& script : window.scripts()) {
    if (script.find("tarnwick-style") == std::string::npos) out.push_back(script);
  }
  return out;
}

class OverlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_.start();
    ASSERT_TRUE(ws_.wait_until_ready(5s));
    ASSERT_TRUE(page_.connect("127.0.0.1", ws_.listening_port()));
    ASSERT_TRUE(wait_until([&] { return ws_.client_count() == 1; }));
    overlay_.set_transcript_fn([this](std::size_t) {
      std::lock_guard<std::mutex> lock(mutex_);
      return transcript_;
    });
  }
  void TearDown() override { platform::reset_os_for_testing(); }

  void set_transcript(int lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    transcript_.clear();
    for (int i = 1; i <= lines; ++i) {
      transcript_.push_back(TranscriptLine{"id" + std::to_string(i), "2025-03-07 09:05:01", "主播",
                                           "第" + std::to_string(i) + "句"});
    }
  }

  std::vector<Json> events() { return testing::page_events(ws_, page_); }
  std::vector<Json> events_of(const std::string& type) {
    return testing::page_events_of(ws_, page_, type);
  }

  std::shared_ptr<ui::HeadlessWindow> precreate() {
    overlay_.precreate_hidden_window([this] { return app_closing_; });
    auto window = toolkit_.find_window(kOverlayTitle);
    EXPECT_NE(window, nullptr);
    return window;
  }

  channel::WSService ws_{0, [] { return false; }};
  testing::WsTestClient page_;
  ui::HeadlessToolkit toolkit_;
  // Before the service: its style workers read the transcript until the service has ended them.
  std::mutex mutex_;
  std::vector<TranscriptLine> transcript_;
  OverlayService overlay_{ws_, &toolkit_};
  bool app_closing_ = false;
};

TEST_F(OverlayTest, RedrawShowsTheLastFourLinesThenTheInterimLine) {
  auto window = precreate();
  ASSERT_EQ(overlay_.toggle_overlay(), Json({{"visible", true}}));
  set_transcript(6);
  overlay_.update_overlay_with_pending(PendingLine{"嘉宾", "还在说"});

  // Script 0 is the drawing made when the window was shown.
  ASSERT_EQ(window->scripts().size(), 2u);
  EXPECT_EQ(
      shown_lines(window->scripts()[1]),
      Json::parse(R"([{"speaker": "主播", "text": "第3句"}, {"speaker": "主播", "text": "第4句"},
                            {"speaker": "主播", "text": "第5句"}, {"speaker": "主播", "text": "第6句"},
                            {"speaker": "嘉宾", "text": "还在说...", "pending": true}])"));
  EXPECT_EQ(events_of("transcript_pending"),
            std::vector<Json>{Json::parse(R"({"speaker": "嘉宾", "text": "还在说"})")});

  // Fewer lines than four: all of them; nothing at all: the empty list (the waiting text).
  set_transcript(2);
  overlay_.update_overlay_with_pending(std::nullopt);
  EXPECT_EQ(shown_lines(window->scripts()[2]).size(), 2u);
  set_transcript(0);
  overlay_.update_overlay_with_pending(std::nullopt);
  EXPECT_EQ(shown_lines(window->scripts()[3]), Json::array());
  const auto pending = events_of("transcript_pending");
  ASSERT_EQ(pending.size(), 3u);
  EXPECT_EQ(pending[2], Json::parse(R"({"speaker": null, "text": null})"));
}

// Opened in the middle of a broadcast, the window shows what is being said at once instead of
// the waiting text until the next line.
TEST_F(OverlayTest, AWindowThatShowsUpIsDrawnAtOnce) {
  auto window = precreate();
  set_transcript(5);
  overlay_.update_overlay_with_pending(PendingLine{"嘉宾", "还在说"});
  window->simulate_loaded();
  EXPECT_THAT(draws(*window), IsEmpty());

  ASSERT_EQ(overlay_.toggle_overlay(), Json({{"visible", true}}));
  // The load's style worker may draw too, with the same lines.
  ASSERT_FALSE(draws(*window).empty());
  const Json shown = shown_lines(draws(*window)[0]);
  ASSERT_EQ(shown.size(), 5u);
  EXPECT_EQ(shown[0]["text"], "第2句");
  EXPECT_EQ(shown[4], Json::parse(R"({"speaker": "嘉宾", "text": "还在说...", "pending": true})"));

  // A page loaded (again) while shown is drawn too; the pending line ended meanwhile. Each load
  // also puts the style back from a worker, which draws once more after it.
  overlay_.update_overlay_with_pending(std::nullopt);
  window->simulate_loaded();
  ASSERT_TRUE(toolkit_.run_until([&] {
    const auto drawn = draws(*window);
    return drawn.size() >= 3u && shown_lines(drawn.back()).size() == 4u;
  }));
  // Showing the window sends nothing to the page.
  EXPECT_EQ(events_of("transcript_pending").size(), 2u);
}

TEST_F(OverlayTest, PendingIsSentWhileTheWindowIsHiddenOrMissingButNothingIsDrawn) {
  set_transcript(3);
  overlay_.update_overlay_with_pending(PendingLine{"主播", "一"});  // no window at all
  auto window = precreate();                                        // hidden
  overlay_.update_overlay_with_pending(PendingLine{"主播", "二"});
  EXPECT_THAT(window->scripts(), IsEmpty());
  EXPECT_EQ(events_of("transcript_pending").size(), 2u);

  // A window destroyed behind the service's back is not drawn into either.
  overlay_.toggle_overlay();
  const auto drawn = window->scripts().size();
  window->destroy();
  overlay_.update_overlay_with_pending(std::nullopt);
  EXPECT_EQ(window->scripts().size(), drawn);
}

TEST_F(OverlayTest, RedrawFailuresAreLoggedAndNeverReachTheCaller) {
  auto window = precreate();
  overlay_.toggle_overlay();
  window->add_script_rule("getElementById('content')",
                          [](const std::string&) { return ui::eval_error("page gone"); });
  testing::LogCapture log;
  overlay_.update_overlay_with_pending(std::nullopt);
  toolkit_.process_pending();
  EXPECT_TRUE(log.contains("更新悬浮窗内容失败: page gone"));

  overlay_.set_transcript_fn([](std::size_t) -> std::vector<TranscriptLine> {
    throw std::runtime_error("no transcript");
  });
  EXPECT_NO_THROW(overlay_.update_overlay_with_pending(std::nullopt));
  EXPECT_TRUE(log.contains("更新悬浮窗失败: no transcript"));
}

TEST_F(OverlayTest, RedrawScriptCarriesMarkupAsDataOnly) {
  const std::string script = OverlayService::redraw_script(
      Json::array({Json{{"speaker", "<b>x</b>"}, {"text", "</script><img src=x onerror=1>\"'"}}}));
  EXPECT_THAT(script, Not(HasSubstr("innerHTML")));
  EXPECT_THAT(script, HasSubstr("textContent"));
  EXPECT_EQ(shown_lines(script)[0]["text"], "</script><img src=x onerror=1>\"'");
}

TEST_F(OverlayTest, PageHasTheStylesAndTheWaitingText) {
  const std::string& page = OverlayService::get_overlay_html();
  EXPECT_THAT(page, HasSubstr("<!DOCTYPE html>"));
  EXPECT_THAT(page, HasSubstr("<meta charset=\"UTF-8\">"));
  EXPECT_THAT(page, HasSubstr("<title>实时字幕</title>"));
  EXPECT_THAT(page, HasSubstr("<div id=\"content\" class=\"empty\">等待语音输入...</div>"));
  EXPECT_THAT(page, HasSubstr("background: #1a1a1a;"));
  EXPECT_THAT(page, HasSubstr("white-space: pre-wrap;"));
  EXPECT_THAT(page, HasSubstr("color: rgba(255, 255, 255, 0.5);"));
  EXPECT_THAT(page, Not(HasSubstr("<script")));
}

TEST_F(OverlayTest, ElsewhereTheHiddenWindowIsToggledAndClosingHidesIt) {
  platform::set_os_for_testing(platform::Os::other);
  EXPECT_EQ(overlay_.toggle_overlay(),
            Json::parse(R"({"visible": false, "error": "悬浮窗未初始化"})"));

  auto window = precreate();
  const ui::WindowOptions& o = window->options();
  EXPECT_TRUE(o.hidden);
  EXPECT_TRUE(o.on_top);
  EXPECT_TRUE(o.resizable);
  EXPECT_EQ(std::vector<int>({o.width, o.height, o.min_width, o.min_height}),
            std::vector<int>({500, 300, 400, 200}));
  EXPECT_EQ(o.html, OverlayService::get_overlay_html());
  EXPECT_FALSE(window->has_bridge());
  EXPECT_FALSE(overlay_.overlay_visible());

  EXPECT_EQ(overlay_.toggle_overlay(), Json({{"visible", true}}));
  EXPECT_TRUE(window->visible());
  EXPECT_EQ(overlay_.toggle_overlay(), Json({{"visible", false}}));
  EXPECT_FALSE(window->visible());
  EXPECT_EQ(overlay_.toggle_overlay(), Json({{"visible", true}}));

  // The user closes it: refused at once, hidden shortly after, and the page is told.
  EXPECT_FALSE(window->simulate_close());
  ASSERT_TRUE(wait_until([&] { return !window->visible() && !overlay_.overlay_visible(); }));
  ASSERT_TRUE(wait_until([&] { return !events_of("overlay_closed").empty(); }));
  EXPECT_EQ(events_of("overlay_closed")[0], Json({{"visible", false}}));
  EXPECT_TRUE(window->exists());
  EXPECT_EQ(overlay_.toggle_overlay(), Json({{"visible", true}}));

  // While the application closes the window may go.
  app_closing_ = true;
  EXPECT_TRUE(window->simulate_close());
  EXPECT_FALSE(window->exists());
}

TEST_F(OverlayTest, AVanishedWindowIsForgotten) {
  platform::set_os_for_testing(platform::Os::other);
  // Shown when it vanished: the toggle answers hidden.
  auto window = precreate();
  overlay_.toggle_overlay();
  window->destroy();
  EXPECT_EQ(overlay_.toggle_overlay(), Json({{"visible", false}}));
  EXPECT_EQ(overlay_.overlay_window(), nullptr);

  // Hidden when it vanished: the toggle starts over and finds no window.
  window = precreate();
  window->destroy();
  EXPECT_EQ(overlay_.toggle_overlay(),
            Json::parse(R"({"visible": false, "error": "悬浮窗未初始化"})"));
  EXPECT_EQ(overlay_.overlay_window(), nullptr);
}

// The window-creation queue as the comment-window service will run it on the GUI thread.
struct FakeQueue {
  struct Request {
    std::string type;
    Json config;
    OverlayService::CreationCallback done;
  };
  std::vector<Request> requests;

  OverlayService::QueueWindowFn fn() {
    return
        [this](const std::string& type, const Json& config, OverlayService::CreationCallback done) {
          requests.push_back(Request{type, config, std::move(done)});
        };
  }
  // Runs every request through `create`, reporting as the queue does.
  void drain(OverlayService& overlay) {
    auto pending = std::move(requests);
    requests.clear();
    for (auto& r : pending) {
      try {
        overlay.create_overlay_window_sync(r.config);
        r.done(true, "");
      } catch (const std::exception& e) {
        r.done(false, e.what());
      }
    }
  }
};

TEST_F(OverlayTest, OnWindowsTheFirstToggleQueuesACreation) {
  platform::set_os_for_testing(platform::Os::windows);
  FakeQueue queue;
  overlay_.set_queue_window_fn(queue.fn());

  EXPECT_EQ(overlay_.toggle_overlay(),
            Json::parse(R"({"visible": false, "message": "悬浮窗创建中..."})"));
  ASSERT_EQ(queue.requests.size(), 1u);
  EXPECT_EQ(queue.requests[0].type, "overlay");
  EXPECT_EQ(queue.requests[0].config, Json::object());
  EXPECT_EQ(toolkit_.find_window(kOverlayTitle), nullptr);

  queue.drain(overlay_);
  auto window = toolkit_.find_window(kOverlayTitle);
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(window->options().hidden);
  EXPECT_TRUE(window->options().on_top);
  EXPECT_FALSE(window->has_bridge());
  EXPECT_TRUE(overlay_.overlay_visible());
  EXPECT_EQ(events_of("overlay_created"), std::vector<Json>{Json({{"visible", true}})});

  EXPECT_EQ(overlay_.toggle_overlay(), Json({{"visible", false}}));
  EXPECT_FALSE(window->visible());
  EXPECT_EQ(overlay_.toggle_overlay(), Json({{"visible", true}}));

  // Closed by the user: forgotten, the page told, and the next toggle queues again.
  EXPECT_TRUE(window->simulate_close());
  EXPECT_EQ(overlay_.overlay_window(), nullptr);
  EXPECT_FALSE(overlay_.overlay_visible());
  EXPECT_EQ(events_of("overlay_closed"), std::vector<Json>{Json({{"visible", false}})});
  EXPECT_EQ(overlay_.toggle_overlay()["message"], "悬浮窗创建中...");
  EXPECT_EQ(queue.requests.size(), 1u);
}

TEST_F(OverlayTest, OnWindowsTwoEarlyTogglesQueueTwoAndTheLastWindowIsKept) {
  platform::set_os_for_testing(platform::Os::windows);
  FakeQueue queue;
  overlay_.set_queue_window_fn(queue.fn());
  overlay_.toggle_overlay();
  overlay_.toggle_overlay();
  ASSERT_EQ(queue.requests.size(), 2u);
  queue.drain(overlay_);

  const auto windows = toolkit_.windows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(overlay_.overlay_window(), windows[1]);
  // The replaced one would float on screen without ever being updated.
  EXPECT_FALSE(windows[0]->exists());
  EXPECT_EQ(events_of("overlay_created").size(), 2u);
  // The replaced window's close (had it stayed) would not forget the kept one.
  EXPECT_TRUE(windows[1]->exists());
}

TEST_F(OverlayTest, OnWindowsAFailedCreationIsReportedAsAnEvent) {
  platform::set_os_for_testing(platform::Os::windows);
  FakeQueue queue;
  overlay_.set_queue_window_fn(queue.fn());
  toolkit_.fail_window_creation("no display");
  testing::LogCapture log;
  overlay_.toggle_overlay();
  queue.drain(overlay_);
  EXPECT_EQ(events_of("overlay_error"), std::vector<Json>{Json({{"error", "no display"}})});
  EXPECT_TRUE(log.contains("❌ 悬浮窗创建失败: no display"));
  EXPECT_EQ(overlay_.overlay_window(), nullptr);

  // A queue that expires the request reports its own error text.
  toolkit_.fail_window_creation(std::nullopt);
  overlay_.toggle_overlay();
  queue.requests[0].done(false, "Timeout");
  EXPECT_EQ(events_of("overlay_error").back(), Json({{"error", "Timeout"}}));

  // Without a queue the toggle still answers at once.
  OverlayService unqueued(ws_, &toolkit_);
  EXPECT_EQ(unqueued.toggle_overlay()["message"], "悬浮窗创建中...");
}

// A window whose engine fails every request.
class BrokenWindow : public ui::Window {
 public:
  void load_url(const std::string&) override {}
  void load_html(const std::string&) override {}
  void evaluate_async(const std::string&, std::function<void(ui::EvalResult)>) override {
    throw ui::ToolkitError("engine gone");
  }
  ui::EvalResult evaluate(const std::string&, std::chrono::milliseconds) override { return {}; }
  void show() override { throw ui::ToolkitError("cannot show"); }
  void hide() override { throw ui::ToolkitError("cannot hide"); }
  void restore() override {}
  void destroy() override {}
  void set_on_top(bool) override {}
  bool exists() const override { return true; }
  std::string title() const override { return kOverlayTitle; }
  void on_loaded(std::function<void()>) override {}
  void on_closing(std::function<bool()>) override {}
};

TEST_F(OverlayTest, WindowErrorsBecomeTheToggleAnswerAndAreLogged) {
  testing::LogCapture log;
  overlay_.set_overlay_window(std::make_shared<BrokenWindow>());
  EXPECT_EQ(overlay_.toggle_overlay(),
            Json::parse(R"({"visible": false, "error": "cannot show"})"));
  EXPECT_TRUE(log.contains("切换悬浮窗失败: cannot show"));
  overlay_.set_overlay_visible(true);
  EXPECT_EQ(overlay_.toggle_overlay()["error"], "cannot hide");
  EXPECT_NO_THROW(overlay_.update_overlay_with_pending(std::nullopt));
  EXPECT_TRUE(log.contains("更新悬浮窗失败: engine gone"));

  OverlayService no_toolkit(ws_, nullptr);
  EXPECT_THROW(no_toolkit.precreate_hidden_window(nullptr), ui::ToolkitError);
  EXPECT_THROW(no_toolkit.create_overlay_window_sync(Json::object()), ui::ToolkitError);
}

}  // namespace
}  // namespace tarnwick::presentation
