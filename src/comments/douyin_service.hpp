// The browser-hooked Douyin monitor: the live site's own page, in a window that is normally
// hidden, receives the room's push traffic; the hook script evaluated in that page hands copies
// of the binary frames to the monitor, which decodes them and passes every chat comment to the
// comment service's sink. The page stays the site's real client (it connects, signs and
// acknowledges); the monitor only reads. The window comes up when the page asks for a login.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "comments/comment_record.hpp"
#include "comments/monitor_hooks.hpp"
#include "comments/monitor_support.hpp"
#include "common/tasks.hpp"
#include "net/event_sink.hpp"

namespace tarnwick::ui {
class Toolkit;
class Window;
}  // namespace tarnwick::ui

namespace tarnwick::comments {

struct DouyinTimings : MonitorTimings {
  std::chrono::milliseconds reload_check{3000};
  std::chrono::milliseconds post_login_navigation{3000};
  std::chrono::milliseconds check_interval{30000};
};

struct DouyinServiceOptions {
  // Creates the Douyin window; without one the monitor cannot open.
  ui::Toolkit* toolkit = nullptr;
  // Host name (with a port for stand-ins) of the live site's pages, e.g. "live.douyin.com".
  std::string site_host = "live.douyin.com";
  // "https://" + site_host unless set (a stand-in on loopback speaks plain http).
  std::string home_url;
  // The hook script "douyin_inject_stealth.js".
  std::filesystem::path script_path;
  const common::Clock* clock = nullptr;
  DouyinTimings timings;
  // Where the page's feed reports its state (silent, renewed, failed, back); none when empty.
  net::FeedStatusSink on_feed_status;
};

class DouyinService : public DouyinMonitor {
 public:
  static constexpr std::size_t MAX_PROCESSED_MSG_IDS = ProcessedIds<std::int64_t>::kLimit;
  static constexpr const char* INJECT_JS_FILENAME = "douyin_inject_stealth.js";

  DouyinService(net::BroadcastFn broadcast, CommentSink sink, DouyinServiceOptions options);
  // Ends the background threads (bounded) and destroys the window.
  ~DouyinService() override;
  DouyinService(const DouyinService&) = delete;
  DouyinService& operator=(const DouyinService&) = delete;

  void set_danmaku_window_service(DanmakuWindow* service);

  // --- for the comment service (DouyinMonitor) ---
  bool douyin_monitor_running() const override { return douyin_monitor_running_; }
  std::optional<std::string> pending_room_url() const override;
  Json start_with_room(const std::string& room_url) override;
  Json stop_douyin_monitor() override;

  // --- for the front-end ---
  // {success, message}. `initial_url` empty: the pending room, else the live site's home.
  Json start_douyin_monitor(const std::string& initial_url = {}, bool show_window = true);
  Json get_douyin_monitor_status() const;
  Json navigate_to_room(const std::string& room_url);

  // --- the hook script's callbacks (page data: untrusted) ---
  Json on_douyin_raw_ws_data(const Json& data);
  Json on_douyin_login_status(const Json& data);
  Json on_douyin_hook_status(const Json& data);
  Json on_douyin_live_ended(const Json& data);

  // --- shutdown ---
  void destroy();

  // The object the Douyin window exposes to its pages: the four callbacks above only.
  std::shared_ptr<ui::BridgeObject> page_bridge() const { return page_bridge_; }
  const std::string& home_url() const { return home_url_; }
  std::shared_ptr<ui::Window> douyin_window() const;

  // --- state, for tests ---
  bool is_logged_in() const { return _is_logged_in; }
  bool window_visible_requested() const { return _window_visible_requested; }
  bool ws_hooked() const { return _ws_hooked; }
  bool reload_attempted() const { return _reload_attempted; }
  std::size_t processed_count() const { return processed_msg_ids.size(); }

 private:
  std::optional<std::string> load_script();
  void handle_page_load(std::shared_ptr<ui::Window> window);
  bool ensure_hook(const std::shared_ptr<ui::Window>& window);
  void mute(const std::shared_ptr<ui::Window>& window);
  void apply_visibility();
  void show_for_login();
  void restore_after_login();
  void start_periodic_check();
  void schedule_reload_check(std::shared_ptr<ui::Window> window, std::uint64_t load);
  bool on_closing();
  void tear_down();
  void window_status(bool connected, const std::string& text);
  // Whether the page is meant to be receiving a room's comments now (SilenceWatch).
  bool page_live() const;
  void broadcast(const std::string& type, const Json& data);
  bool is_site_address(const std::string& url) const;
  std::size_t deliver_chat(std::string_view payload, std::int64_t msg_id);

  net::BroadcastFn broadcast_;
  CommentSink sink_;
  DouyinServiceOptions options_;
  std::string home_url_;
  const common::Clock& clock_;
  std::shared_ptr<CallbackBridge> page_bridge_;

  mutable std::mutex mutex_;
  std::shared_ptr<ui::Window> douyin_window_;
  std::optional<std::string> script_text_;
  std::optional<std::string> _pending_room_url;
  std::optional<bool> _last_need_login;
  DanmakuWindow* window_service_ = nullptr;

  std::atomic<bool> douyin_monitor_running_{false};
  std::atomic<bool> _is_logged_in{false};
  std::atomic<bool> _window_visible_requested{true};
  std::atomic<bool> _destroying_window{false};
  std::atomic<bool> _login_window_forced{false};
  std::atomic<bool> _ws_hooked{false};
  std::atomic<bool> _reload_attempted{false};
  // Pages the window has loaded; a reload check knows the page it was started for by this.
  std::atomic<std::uint64_t> page_loads_{0};
  // The page said the broadcast has ended; cleared by the next page and the next start.
  std::atomic<bool> _live_ended{false};

  PeriodicCheck periodic_check_;

  ProcessedIds<std::int64_t> processed_msg_ids;
  SilenceWatch silence_watch_;
  // Last: its threads use everything above, and its destruction waits for them.
  MonitorTasks tasks_;
};

}  // namespace tarnwick::comments
