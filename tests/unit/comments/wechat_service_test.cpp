// The WeChat Channels monitor without a display: comment responses as the hook hands them over,
// and the console's window driven on the in-memory toolkit.
#include "comments/wechat_service.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <type_traits>

#include <gtest/gtest.h>

#include "ui/headless/headless_toolkit.hpp"

namespace tarnwick::comments {
namespace {

using namespace std::chrono_literals;

Json message(Json fields) {
  Json m{{"type", 1},
         {"nickname", "小鱼儿"},
         {"username", "wxid_a"},
         {"headUrl", "https://wx.example/a"},
         {"content", "老师好"},
         {"clientMsgId", "m1"}};
  for (auto& [k, v] : fields.items()) {
    if (v.is_null()) {
      m.erase(k);
    } else {
      m[k] = v;
    }
  }
  return m;
}

// A braced list of one element would be taken as a copy of it by some compilers, not as an array.
Json body(std::initializer_list<Json> messages) {
  return Json{{"data", {{"msgList", Json::array_t(messages)}}}};
}

class WechatTest : public ::testing::Test {
 protected:
  WechatTest() {
    script_ = std::filesystem::temp_directory_path() /
              ("wechat_hook_" + std::to_string(::getpid()) + ".js");
    std::ofstream(script_) << "window.__wechat_interceptor_injected__ = true;";
    toolkit_.add_script_rule("typeof window.tarnwick",
                             [](const std::string&) { return ui::eval_value("object"); });
    toolkit_.add_script_rule("window.location.href", [this](const std::string&) {
      std::lock_guard<std::mutex> lock(mutex_);
      return ui::eval_value(address_);
    });
    toolkit_.add_script_rule("进入直播间", [this](const std::string&) {
      ++clicks_;
      return ui::eval_value(click_answer_.load() ? "clicked_iframe" : "not_found");
    });
    make_service();
  }
  ~WechatTest() override {
    // The monitor's threads may be waiting on a script: this thread answers them while it goes.
    off_gui_thread([this] {
      service_.reset();
      return true;
    });
    std::filesystem::remove(script_);
  }

  void make_service(std::chrono::milliseconds check_interval = 1h) {
    service_.reset();
    WechatServiceOptions options;
    options.toolkit = &toolkit_;
    options.console_origin = "https://channels.weixin.qq.com";
    options.script_path = script_;
    options.timings.bridge_poll = 10ms;
    options.timings.settle_interval = 5ms;
    options.timings.live_build_wait = 5ms;
    options.timings.navigation_delay = 5ms;
    options.timings.resume_check = 5ms;
    options.timings.click_interval = 5ms;
    options.timings.check_interval = check_interval;
    options.timings.hide_delay = 5ms;
    service_ = std::make_unique<WechatService>(
        [this](const std::string& type, const Json& data) {
          std::lock_guard<std::mutex> lock(mutex_);
          events_.push_back({type, data});
        },
        [this](const CommentView& c) {
          std::lock_guard<std::mutex> lock(mutex_);
          records_.push_back(to_record(c));
        },
        options);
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
  void set_address(std::string a) {
    std::lock_guard<std::mutex> lock(mutex_);
    address_ = std::move(a);
  }

  ui::HeadlessToolkit toolkit_;
  std::filesystem::path script_;
  std::mutex mutex_;
  std::string address_ = "https://channels.weixin.qq.com/platform/live/home";
  std::atomic<bool> click_answer_{true};
  std::atomic<int> clicks_{0};
  std::vector<std::pair<std::string, Json>> events_;
  std::vector<CommentRecord> records_;
  std::unique_ptr<WechatService> service_;
};

TEST_F(WechatTest, CommentResponses) {
  struct Case {
    const char* name;
    Json response;
    Json answer;
  };
  const Case cases[] = {
      {"a comment", body({message({})}), Json{{"success", true}, {"processed", 1}}},
      {"the same id again", body({message({})}), Json{{"success", true}, {"processed", 0}}},
      {"type 2 and no type",
       body({message({{"type", 2}, {"clientMsgId", "m2"}}),
             message({{"type", nullptr}, {"clientMsgId", "m3"}})}),
       Json{{"success", true}, {"processed", 0}}},
      {"no id: never a repeat",
       body({message({{"clientMsgId", nullptr}}), message({{"clientMsgId", nullptr}})}),
       Json{{"success", true}, {"processed", 2}}},
      {"an empty comment keeps its id",
       body({message({{"content", ""}, {"clientMsgId", "m4"}}), message({{"clientMsgId", "m4"}})}),
       Json{{"success", true}, {"processed", 0}}},
      {"members of the wrong type count as absent",
       body({message({{"content", 7}, {"clientMsgId", "m5"}}), 42,
             message({{"headUrl", Json::array()}, {"clientMsgId", "m6"}})}),
       Json{{"success", true}, {"processed", 1}}},
      {"no data", Json{{"errCode", 0}}, Json{{"success", true}, {"processed", 0}}},
      {"not an object at all", Json("x"), Json{{"success", true}, {"processed", 0}}},
      {"no msgList", Json{{"data", Json::object()}}, Json{{"success", true}, {"processed", 0}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(service_->on_wechat_api_response(c.response), c.answer) << c.name;
  }
  const Json not_object = service_->on_wechat_api_response(Json{{"data", "x"}});
  EXPECT_EQ(not_object["success"], false);
  EXPECT_TRUE(not_object["error"].is_string());
  EXPECT_EQ(service_->on_wechat_api_response(Json{{"data", {{"msgList", 3}}}})["success"], false);

  const std::vector<CommentRecord> all = records();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].id, "m1");
  EXPECT_EQ(all[0].user_id, "wxid_a");
  EXPECT_EQ(all[0].user_short_id, "");
  EXPECT_EQ(all[0].username, "小鱼儿");
  EXPECT_EQ(all[0].secUid, "");
  EXPECT_EQ(all[0].avatarThumb, std::vector<std::string>{"https://wx.example/a"});
  EXPECT_EQ(all[0].platform, "wechat");
  EXPECT_GT(all[0].timestamp, 1'700'000'000'000);
  EXPECT_EQ(all[1].id, "");
  EXPECT_TRUE(all[3].avatarThumb.empty());
}

TEST_F(WechatTest, TheWindowOpensOnTheConsoleAndEntersTheLiveConsole) {
  EXPECT_EQ(service_->start_wechat_monitor(),
            (Json{{"success", true}, {"message", "微信监听窗口已打开"}}));
  const auto w = toolkit_.find_window("微信视频号助手");
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->options().hidden);
  EXPECT_FALSE(w->options().on_top);
  EXPECT_EQ(w->options().bridge_origins,
            std::vector<std::string>{"https://channels.weixin.qq.com"});
  EXPECT_EQ(w->url(),
            std::optional<std::string>("https://channels.weixin.qq.com/platform/live/home"));
  EXPECT_FALSE(service_->wechat_monitor_running());

  w->simulate_loaded();
  ASSERT_TRUE(toolkit_.run_until([&] { return clicks_ > 0; }, 5s));
  EXPECT_TRUE(service_->wechat_monitor_running());
  EXPECT_TRUE(w->called("evaluate:window.__wechat_interceptor_injected__ = true;"));
  ASSERT_TRUE(toolkit_.run_until([&] { return service_->periodic_check_running(); }, 5s));

  EXPECT_EQ(service_->stop_wechat_monitor(),
            (Json{{"success", true}, {"message", "微信弹幕监听已暂停"}}));
  EXPECT_FALSE(w->visible());
  EXPECT_TRUE(w->exists());
  EXPECT_EQ(service_->stop_wechat_monitor()["message"], "微信弹幕监听未在运行");
  EXPECT_EQ(service_->start_wechat_monitor()["message"], "微信弹幕监听已恢复");
  EXPECT_TRUE(w->visible());
  EXPECT_EQ(service_->get_wechat_monitor_status(), (Json{{"running", true}}));

  // Closing by hand hides; the shutdown destroys.
  EXPECT_FALSE(w->simulate_close());
  ASSERT_TRUE(toolkit_.run_until([&] { return !events("wechat_window_closed").empty(); }, 5s));
  EXPECT_EQ(events("wechat_window_closed")[0], (Json{{"running", true}, {"hidden", true}}));
  service_->destroy_window();
  EXPECT_TRUE(w->destroyed());
  EXPECT_EQ(service_->wechat_window(), nullptr);
}

TEST_F(WechatTest, ALoginPageIsReportedAndALiveConsoleGetsNoCheckFromItsFirstLoad) {
  set_address("https://channels.weixin.qq.com/login.html");
  ASSERT_EQ(service_->start_wechat_monitor()["success"], true);
  const auto w = toolkit_.find_window("微信视频号助手");
  w->simulate_loaded();
  ASSERT_TRUE(toolkit_.run_until([&] { return !events("wechat_login_status").empty(); }, 5s));
  EXPECT_EQ(events("wechat_login_status")[0],
            (Json{{"need_login", true}, {"reason", "login_page"}}));
  EXPECT_EQ(clicks_, 0);

  service_->destroy_window();
  ASSERT_TRUE(toolkit_.run_until([&] { return !service_->periodic_check_running(); }, 5s));
  set_address("https://channels.weixin.qq.com/platform/live/liveBuild");
  ASSERT_EQ(service_->start_wechat_monitor()["success"], true);
  const auto second = toolkit_.find_window("微信视频号助手");
  second->simulate_loaded();
  ASSERT_TRUE(toolkit_.run_until([&] { return service_->wechat_monitor_running(); }, 5s));
  // Give the load its settling and its wait; no check starts from it.
  EXPECT_FALSE(toolkit_.run_until([&] { return service_->periodic_check_running(); }, 300ms));
  second->simulate_loaded();
  ASSERT_TRUE(toolkit_.run_until([&] { return service_->periodic_check_running(); }, 5s));
}

TEST_F(WechatTest, OneEntryAttemptAtATime) {
  click_answer_ = false;
  ASSERT_EQ(service_->start_wechat_monitor()["success"], true);
  auto first = std::async(std::launch::async, [&] { return service_->enter_live_console(); });
  ASSERT_TRUE(toolkit_.run_until([&] { return clicks_ > 0; }, 5s));
  EXPECT_FALSE(service_->enter_live_console());
  // Ten clicks, a reload, ten more, then it gives up.
  ASSERT_TRUE(
      toolkit_.run_until([&] { return first.wait_for(0s) == std::future_status::ready; }, 20s));
  EXPECT_FALSE(first.get());
  EXPECT_EQ(clicks_, 20);
  EXPECT_TRUE(toolkit_.find_window("微信视频号助手")->called("evaluate:window.location.reload()"));
}

// A console page whose process ended is loaded again, once until a page has come, and that load
// brings the hook back.
TEST_F(WechatTest, APageWhoseProcessEndedIsLoadedAgain) {
  ASSERT_EQ(service_->start_wechat_monitor()["success"], true);
  const auto w = toolkit_.find_window("微信视频号助手");
  const auto reloads = [&] {
    const std::vector<std::string> calls = w->calls();
    return std::count(calls.begin(), calls.end(), "reload");
  };
  w->simulate_page_crashed();
  w->simulate_page_crashed();
  EXPECT_EQ(reloads(), 1);
  w->simulate_loaded();
  ASSERT_TRUE(toolkit_.run_until([&] { return service_->wechat_monitor_running(); }, 5s));
  EXPECT_TRUE(w->called("evaluate:window.__wechat_interceptor_injected__ = true;"));
  w->simulate_page_crashed();
  EXPECT_EQ(reloads(), 2);
}

// Every pass of the periodic check tells the front-end whether the console asks for a login,
// and goes into the live console from the console's other pages.
TEST_F(WechatTest, ThePeriodicCheckReportsTheLoginAndEntersTheLiveConsole) {
  off_gui_thread([this] {
    make_service(20ms);
    return true;
  });
  // The rule may still be asked while the monitor goes, after this body: it owns what it reads.
  auto login_answer = std::make_shared<std::atomic<int>>(0);
  toolkit_.add_script_rule("重新登录", [login_answer](const std::string&) {
    static constexpr const char* kAnswers[] = {"not_logged_in", "ok", "expired"};
    return ui::eval_value(kAnswers[login_answer->load()]);
  });
  const auto last_login = [&] {
    const std::vector<Json> all = events("wechat_login_status");
    return all.empty() ? Json() : all.back();
  };
  ASSERT_EQ(service_->start_wechat_monitor()["success"], true);
  toolkit_.find_window("微信视频号助手")->simulate_loaded();
  ASSERT_TRUE(toolkit_.run_until([&] { return last_login() == Json{{"need_login", true}}; }, 5s));
  *login_answer = 1;
  ASSERT_TRUE(toolkit_.run_until([&] { return last_login() == Json{{"need_login", false}}; }, 5s));
  *login_answer = 2;
  ASSERT_TRUE(toolkit_.run_until([&] { return last_login() == Json{{"need_login", true}}; }, 5s));
  // The page stays on the console's home page: each pass clicks its way in again.
  ASSERT_TRUE(toolkit_.run_until([&] { return clicks_ >= 3; }, 5s));

  ASSERT_EQ(service_->stop_wechat_monitor()["success"], true);
  ASSERT_TRUE(toolkit_.run_until([&] { return !service_->periodic_check_running(); }, 5s));
}

TEST_F(WechatTest, AMissingHookFileNamesItsPath) {
  std::filesystem::remove(script_);
  EXPECT_EQ(service_->start_wechat_monitor(),
            (Json{{"success", false}, {"message", "拦截器文件不存在: " + script_.string()}}));
}

}  // namespace
}  // namespace tarnwick::comments
