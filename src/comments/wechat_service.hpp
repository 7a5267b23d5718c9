// The WeChat Channels monitor: the user's own live console, in a visible window where the user
// logs in by scanning a code, is driven to its live console page ("liveBuild") by clicking
// "进入直播间"; the hook script evaluated in each page hands the console's comment responses
// to the monitor, which passes every viewer comment to the comment service's sink.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "comments/comment_record.hpp"
#include "comments/monitor_support.hpp"
#include "common/tasks.hpp"
#include "net/event_sink.hpp"

namespace tarnwick::ui {
class Toolkit;
class Window;
}  // namespace tarnwick::ui

namespace tarnwick::comments {

struct WechatTimings : MonitorTimings {
  std::chrono::milliseconds settle_interval{500};
  std::chrono::milliseconds live_build_wait{3000};
  std::chrono::milliseconds navigation_delay{2000};
  std::chrono::milliseconds resume_check{500};
  std::chrono::milliseconds click_interval{2000};
  std::chrono::milliseconds check_interval{60000};
};

struct WechatServiceOptions {
  ui::Toolkit* toolkit = nullptr;
  // The console's origin ("https://" and its host name; a stand-in's may be plain http).
  std::string console_origin = "https://channels.weixin.qq.com";
  // The hook script "wechat_inject_stealth.js".
  std::filesystem::path script_path;
  const common::Clock* clock = nullptr;
  WechatTimings timings;
  // Where the console page's feed reports its state (silent, renewed, failed, back); none when
  // empty.
  net::FeedStatusSink on_feed_status;
};

class WechatService {
 public:
  static constexpr const char* INJECT_JS_FILENAME = "wechat_inject_stealth.js";
  static constexpr const char* kHomePath = "/platform/live/home";
  // Clicks the first button, link or role=button element whose text holds "进入直播间", in the
  // page and then in each frame it may reach; answers "clicked_main", "clicked_iframe" or
  // "not_found".
  static const char* const CLICK_ENTER_LIVE_JS;

  WechatService(net::BroadcastFn broadcast, CommentSink sink, WechatServiceOptions options);
  ~WechatService();
  WechatService(const WechatService&) = delete;
  WechatService& operator=(const WechatService&) = delete;

  // --- for the front-end ---
  Json start_wechat_monitor();
  Json stop_wechat_monitor();
  Json get_wechat_monitor_status() const;
  // The hook script's callback (page data: untrusted).
  Json on_wechat_api_response(const Json& response_data);

  // --- entering the live console ---
  // Exclusive without waiting: a second attempt while one runs answers false at once.
  bool enter_live_console(int max_attempts = 10, bool refresh_if_not_found = true);

  // --- shutdown: destroys the window and forgets it ---
  void destroy_window();

  std::shared_ptr<ui::Window> wechat_window() const;
  // WECHAT_HOME_URL
  const std::string& home_url() const { return home_url_; }
  std::shared_ptr<ui::BridgeObject> page_bridge() const { return page_bridge_; }
  bool wechat_monitor_running() const { return wechat_monitor_running_; }
  bool periodic_check_running() const { return periodic_check_.running(); }

 private:
  // Whether the window's first automatic navigation has been made; one per window.
  struct NavigationMarker {
    std::mutex mutex;
    bool navigated = false;
  };

  void handle_page_load(std::shared_ptr<ui::Window> window, std::string script,
                        std::shared_ptr<NavigationMarker> marker);
  std::string settled_address(ui::Window& window);
  std::string page_address(ui::Window& window);
  bool on_console(const std::string& address) const;
  void schedule_live_console_check(std::chrono::milliseconds wait);
  void start_periodic_check();
  bool click_series(ui::Window& window, int attempts);
  void broadcast(const std::string& type, const Json& data);
  // Whether the window shows the live console, whose page polls the comments (SilenceWatch).
  bool page_live();
  void reinstall_hook();

  net::BroadcastFn broadcast_;
  CommentSink sink_;
  WechatServiceOptions options_;
  std::string home_url_;
  const common::Clock& clock_;
  std::shared_ptr<CallbackBridge> page_bridge_;

  mutable std::mutex mutex_;
  std::shared_ptr<ui::Window> wechat_window_;
  // The hook script read for that window.
  std::string script_text_;

  std::atomic<bool> wechat_monitor_running_{false};
  PeriodicCheck periodic_check_;
  std::mutex navigation_mutex_;

  ProcessedIds<std::string> wechat_processed_msg_ids;
  SilenceWatch silence_watch_;
  // Last: its threads use everything above, and its destruction waits for them.
  MonitorTasks tasks_;
};

}  // namespace tarnwick::comments
