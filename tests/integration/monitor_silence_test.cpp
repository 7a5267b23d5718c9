// The page monitors' watch for a live page gone quiet, on a manual clock: both monitors go through
// the same schedule of silence, a new hook, one reload, failure and the slow retries, and a
// report brings them back.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "comments/douyin_service.hpp"
#include "comments/wechat_service.hpp"
#include "common/base64.hpp"
#include "fakes/live_room_fake.hpp"
#include "ui/headless/headless_toolkit.hpp"

namespace tarnwick::comments {
namespace {

using namespace std::chrono_literals;

constexpr const char* kRoom = "https://live.douyin.com/646454278948";
constexpr const char* kLiveConsole = "https://channels.weixin.qq.com/platform/live/liveBuild";

// How the page says it has nothing to hand over.
enum class Offline { douyin_ended, douyin_login, wechat_elsewhere };

struct FeedEvent {
  std::string state;
  std::string detail;
};

class PageSilence : public ::testing::TestWithParam<Offline> {
 protected:
  PageSilence() {
    script_ = std::filesystem::temp_directory_path() /
              ("silence_hook_" + std::to_string(::getpid()) + ".js");
    std::ofstream(script_) << kHook;
    toolkit_.add_script_rule("typeof window.tarnwick",
                             [](const std::string&) { return ui::eval_value("object"); });
    // The page has lost its hook: every installation evaluates the script.
    toolkit_.add_script_rule("__douyin_interceptor_injected__)",
                             [](const std::string&) { return ui::eval_value(false); });
    toolkit_.add_script_rule("window.location.href", [this](const std::string&) {
      std::lock_guard<std::mutex> lock(mutex_);
      return ui::eval_value(address_);
    });
  }
  ~PageSilence() override {
    // The monitors' threads may be waiting on a script: this thread answers them while they go.
    auto gone = std::async(std::launch::async, [this] {
      douyin_.reset();
      wechat_.reset();
    });
    EXPECT_TRUE(
        toolkit_.run_until([&] { return gone.wait_for(0s) == std::future_status::ready; }, 20s));
    std::filesystem::remove(script_);
  }

  bool douyin() const { return GetParam() != Offline::wechat_elsewhere; }

  net::FeedStatusSink sink() {
    return [this](net::FeedState state, const std::string& detail) {
      std::lock_guard<std::mutex> lock(mutex_);
      feed_.push_back({net::feed_state_name(state), detail});
    };
  }

  // The monitor started for capture, with its watch waiting.
  void start() {
    if (douyin()) {
      DouyinServiceOptions options;
      options.toolkit = &toolkit_;
      options.script_path = script_;
      options.clock = &clock_;
      options.on_feed_status = sink();
      douyin_ = std::make_unique<DouyinService>(
          nullptr, [](const CommentView&) {}, options);
      ASSERT_EQ(douyin_->start_with_room(kRoom)["success"], true);
      window_ = toolkit_.find_window("dozadu");
    } else {
      set_address(kLiveConsole);
      WechatServiceOptions options;
      options.toolkit = &toolkit_;
      options.console_origin = "https://channels.weixin.qq.com";
      options.script_path = script_;
      options.clock = &clock_;
      options.on_feed_status = sink();
      options.timings.settle_interval = 0ms;
      options.timings.live_build_wait = 0ms;
      options.timings.resume_check = 0ms;
      wechat_ = std::make_unique<WechatService>(
          nullptr, [](const CommentView&) {}, options);
      ASSERT_EQ(wechat_->start_wechat_monitor()["success"], true);
      window_ = toolkit_.find_window("微信视频号助手");
      ASSERT_NE(window_, nullptr);
      // The console's first page: the hook goes in and capture runs.
      window_->simulate_loaded();
      ASSERT_TRUE(toolkit_.run_until([&] { return wechat_->wechat_monitor_running(); }, 10s));
    }
    ASSERT_NE(window_, nullptr);
    ASSERT_TRUE(toolkit_.run_until([&] { return clock_.waiters() == 1; }, 10s));
    installs_at_start_ = count(kHook);
  }

  void report() {
    if (douyin()) {
      fakes::LiveFrame frame;
      frame.events.push_back(fakes::LiveEvent::chat(++msg_id_, std::nullopt, "还在吗"));
      douyin_->on_douyin_raw_ws_data(
          Json{{"data", common::base64_encode(fakes::build_push_frame(frame))}});
    } else {
      wechat_->on_wechat_api_response(Json{{"data", {{"msgList", Json::array()}}}});
    }
  }

  void go_offline() {
    switch (GetParam()) {
      case Offline::douyin_ended:
        douyin_->on_douyin_live_ended(Json::object());
        break;
      case Offline::douyin_login:
        douyin_->on_douyin_login_status(Json{{"need_login", true}});
        break;
      case Offline::wechat_elsewhere:
        set_address("https://channels.weixin.qq.com/platform/live/home");
        break;
    }
  }

  // Started again while it runs (a new room, the console opened again).
  void restart() {
    if (douyin()) {
      ASSERT_EQ(douyin_->start_with_room(kRoom)["success"], true);
    } else {
      ASSERT_EQ(wechat_->start_wechat_monitor()["success"], true);
    }
  }

  void stop() {
    if (douyin()) {
      douyin_->stop_douyin_monitor();
    } else {
      wechat_->stop_wechat_monitor();
    }
  }

  std::size_t installs() { return count(kHook) - installs_at_start_; }
  std::size_t reloads() {
    return count(douyin() ? "location.reload()" : "window.location.reload()");
  }

  std::size_t count(const std::string& script) {
    const std::vector<std::string> scripts = window_->scripts();
    return static_cast<std::size_t>(std::count(scripts.begin(), scripts.end(), script));
  }
  std::vector<std::string> states() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const FeedEvent& e : feed_) out.push_back(e.state);
    return out;
  }
  std::vector<FeedEvent> feed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return feed_;
  }
  void set_address(std::string address) {
    std::lock_guard<std::mutex> lock(mutex_);
    address_ = std::move(address);
  }

  static constexpr const char* kHook = "window.__hooked__ = true;";

  ui::HeadlessToolkit toolkit_;
  common::ManualClock clock_;
  std::filesystem::path script_;
  std::mutex mutex_;
  std::string address_ = kRoom;
  std::vector<FeedEvent> feed_;
  std::int64_t msg_id_ = 7312000000000000000;
  std::size_t installs_at_start_ = 0;
  std::unique_ptr<DouyinService> douyin_;
  std::unique_ptr<WechatService> wechat_;
  std::shared_ptr<ui::HeadlessWindow> window_;
};

TEST_P(PageSilence, AQuietLivePageIsRenewedThenRetriedEveryMinuteUntilAReportOrTheStop) {
  start();
  enum class Act { report, advance, offline, stop };
  struct Step {
    const char* what;
    Act act;
    common::Clock::duration by;
    std::vector<std::string> states;  // every state so far
    std::size_t installs;
    std::size_t reloads;
  };
  const std::vector<std::string> c{"connected"};
  const std::vector<std::string> cs{"connected", "silent"};
  const std::vector<std::string> csr{"connected", "silent", "reconnecting"};
  const std::vector<std::string> csrf{"connected", "silent", "reconnecting", "failed"};
  const std::vector<std::string> back{"connected", "silent", "reconnecting", "failed", "connected"};
  std::vector<std::string> stopped = back;
  stopped.push_back("stopped");
  const Step steps[] = {
      {"the first report", Act::report, {}, c, 0, 0},
      {"59 s quiet", Act::advance, 59s, c, 0, 0},
      {"a report starts the count again", Act::report, {}, c, 0, 0},
      {"59 s quiet again", Act::advance, 59s, c, 0, 0},
      {"60 s quiet: silent, a new hook", Act::advance, 1s, cs, 1, 0},
      {"still quiet: one reload", Act::advance, 60s, csr, 1, 1},
      {"still quiet: failed", Act::advance, 60s, csrf, 1, 1},
      {"a slow retry", Act::advance, 60s, csrf, 2, 2},
      {"another slow retry", Act::advance, 60s, csrf, 3, 3},
      {"a report brings it back", Act::report, {}, back, 3, 3},
      {"the page says it is not live", Act::offline, {}, back, 3, 3},
      {"quiet while not live is no silence", Act::advance, 60s, back, 3, 3},
      {"nor a minute later", Act::advance, 60s, back, 3, 3},
      {"the stop", Act::stop, {}, stopped, 3, 3},
      {"nothing after the stop", Act::advance, 180s, stopped, 3, 3},
  };
  bool stopped_yet = false;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    switch (step.act) {
      case Act::report:
        report();
        break;
      case Act::advance:
        clock_.advance(step.by);
        break;
      case Act::offline:
        go_offline();
        break;
      case Act::stop:
        stop();
        stopped_yet = true;
        break;
    }
    const int waiting = stopped_yet ? 0 : 1;
    // Done once the watch waits again with everything it was due to do.
    ASSERT_TRUE(toolkit_.run_until(
        [&] {
          return states() == step.states && installs() == step.installs &&
                 reloads() == step.reloads && clock_.waiters() == waiting;
        },
        10s))
        << ::testing::PrintToString(states()) << " installs " << installs() << " reloads "
        << reloads() << " waiters " << clock_.waiters();
  }
  const std::vector<FeedEvent> said = feed();
  EXPECT_EQ(said[1].detail, "60 秒未收到任何推送");
  EXPECT_EQ(said[2].detail, "重新加载页面");
  EXPECT_EQ(said[3].detail, "重新加载页面后仍未收到推送，每 60 秒再试一次");
}

// A start while the page is failing begins the count afresh, and a stop after it still says
// "stopped": no failure is left standing.
TEST_P(PageSilence, AFailureIsTakenBackByTheStopAfterARestart) {
  start();
  for (const std::string state : {"silent", "reconnecting", "failed"}) {
    clock_.advance(60s);
    ASSERT_TRUE(toolkit_.run_until(
        [&] { return !states().empty() && states().back() == state && clock_.waiters() == 1; },
        10s));
  }
  restart();
  ASSERT_TRUE(toolkit_.run_until([&] { return clock_.waiters() == 1; }, 10s));
  // Counted afresh: a minute later the page is silent again, not yet retried.
  clock_.advance(60s);
  ASSERT_TRUE(toolkit_.run_until(
      [&] { return states().back() == "silent" && clock_.waiters() == 1; }, 10s));
  stop();
  EXPECT_EQ(states(),
            (std::vector<std::string>{"silent", "reconnecting", "failed", "silent", "stopped"}));
}

INSTANTIATE_TEST_SUITE_P(Monitors, PageSilence,
                         ::testing::Values(Offline::douyin_ended, Offline::douyin_login,
                                           Offline::wechat_elsewhere),
                         [](const ::testing::TestParamInfo<Offline>& info) -> std::string {
                           switch (info.param) {
                             case Offline::douyin_ended:
                               return "DouyinBroadcastEnded";
                             case Offline::douyin_login:
                               return "DouyinAwaitingLogin";
                             case Offline::wechat_elsewhere:
                               return "WechatOffTheLiveConsole";
                           }
                           return "";
                         });

}  // namespace
}  // namespace tarnwick::comments
