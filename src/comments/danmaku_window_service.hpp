// The floating comment window: a small always-on-top window that shows the room's comments over
// the broadcast. The comment service sends each comment and the connection status to it; the
// front-end shows, hides and toggles it.
//
// It also owns the window-creation queue. Where windows may only be made on the GUI thread
// (Windows), a request to show a window that does not exist yet is queued, the main page is asked
// to call `process_window_queue`, and the window is made inside that bridge call. The subtitle
// overlay's on-demand window comes through the same queue.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "comments/monitor_hooks.hpp"
#include "common/tasks.hpp"
#include "ui/toolkit.hpp"

namespace tarnwick::platform {
class Win32Calls;
}

namespace tarnwick::comments {

inline constexpr const char* kDanmakuWindowTitle = "抖音弹幕";
// The address the comment window's page counts as loaded from. Nothing can ever be served from
// it (.invalid never resolves), so the bridge answers only the page we put there; a page the
// window is navigated to elsewhere gets nothing.
inline constexpr const char* kDanmakuPageBaseUrl = "http://danmaku.tarnwick.invalid/";
inline constexpr const char* kDanmakuPageOrigin = "http://danmaku.tarnwick.invalid";

// A window waiting in the creation queue.
struct WindowCreationRequest {
  std::string request_id;                 // a random UUID
  std::string window_type;                // "danmaku" or "overlay"
  Json config;                            // for the overlay's creator; empty for comment windows
  double timestamp = 0;                   // when it was queued, in seconds since the epoch
  common::Clock::time_point queued_at{};  // the same moment on the steady clock (its age)
};

struct DanmakuWindowOptions {
  // Makes the windows; without one no window can be created.
  ui::Toolkit* toolkit = nullptr;
  // The page; its absence is reported when a window is to be made.
  std::filesystem::path page_path;
  // Times the age of queued requests, the hide after a refused close and the foreground retries.
  const common::Clock* clock = nullptr;
  // The foreground calls on Windows; the system's when null.
  std::shared_ptr<platform::Win32Calls> win32;
};

class DanmakuWindowService : public DanmakuWindow {
 public:
  using EventFn = std::function<void(const std::string& type, const Json& data)>;
  // Told once whether a queued creation succeeded, with the error text when it did not.
  using CreationCallback = std::function<void(bool ok, const std::string& error)>;
  // Makes the subtitle overlay's window now (on the queue's call); throws on failure.
  using OverlayCreator = std::function<void(const Json& config)>;

  static constexpr std::size_t kRequestsPerCall = 3;
  static constexpr std::chrono::milliseconds kRequestLifetime{5000};
  static constexpr std::chrono::milliseconds kHideDelay{100};
  static constexpr int kForegroundAttempts = 5;
  static constexpr std::chrono::milliseconds kForegroundRetry{50};

  DanmakuWindowService(EventFn broadcast, DanmakuWindowOptions options);
  ~DanmakuWindowService() override;
  DanmakuWindowService(const DanmakuWindowService&) = delete;
  DanmakuWindowService& operator=(const DanmakuWindowService&) = delete;

  // --- for the front-end ---------------------------------------------------------------------
  // {success, visible, message}.
  Json show_danmaku_window();
  // {success, visible[, message]}.
  Json toggle_danmaku_window();
  // A transition to hidden.
  Json hide_danmaku_window_on_view_switch();
  // Carries out up to three queued creations, oldest first. Returns at once while another call
  // is doing it.
  void process_window_queue();

  // --- for other services (DanmakuWindow) ----------------------------------------------------
  bool danmaku_window_visible() const override;
  std::shared_ptr<ui::Window> danmaku_window() const override;
  std::string danmaku_window_state() const override;
  // Any thread; never throws. The script runs asynchronously: a failure reported later marks the
  // window hidden, so comments stop going to it until it is shown again.
  bool safe_eval(const std::string& script) override;
  void update_status(bool connected, const std::string& text) override;

  // Any thread. Queues a creation and asks the main page to process the queue; the request id.
  std::string queue_window_creation(const std::string& window_type, const Json& config,
                                    CreationCallback callback);
  // Makes the comment window now, shown, with `js_api` as its page's bridge. Only the queue calls
  // it. Throws when the page is missing or the window cannot be made.
  void create_danmaku_window_sync(const Json& config, std::shared_ptr<ui::BridgeObject> js_api);

  // Where windows may be made from any thread (outside Windows), at start-up: the window made
  // hidden with the bridge exposed to its page. Throws when the page is missing (the caller
  // checks first) or the window cannot be made.
  void precreate_hidden_window();

  // --- wiring --------------------------------------------------------------------------------
  void set_window(std::shared_ptr<ui::Window> main_window);
  void set_js_api(std::shared_ptr<ui::BridgeObject> js_api);
  void set_overlay_service(OverlayCreator create_overlay);
  // Consulted by the closing handler besides the application-closing flag.
  void set_app_closing_fn(std::function<bool()> app_closing);

  // --- state the application hands over and reads (start-up, shutdown) ----------------------
  void set_danmaku_window(std::shared_ptr<ui::Window> window);
  void set_danmaku_window_visible(bool visible);
  // While set, the closing handler lets the window close.
  void set_application_closing(bool closing);
  bool application_closing() const;
  // Whether the page file exists, and where it is looked for.
  bool page_exists() const;
  const std::filesystem::path& page_path() const { return options_.page_path; }
  // The requests waiting, oldest first.
  std::vector<WindowCreationRequest> window_creation_queue() const;
  bool transition_in_progress() const;

  // The script that shows a status line (text escaped for a double-quoted literal).
  static std::string status_script(bool connected, const std::string& text);

 private:
  struct Snapshot {
    std::shared_ptr<ui::Window> window;
    bool visible = false;
    std::string state;
  };
  Snapshot snapshot() const;
  // Writes the visibility (and the state text, when given) if `window` is still the current one.
  void record(const std::shared_ptr<ui::Window>& window, bool visible, const char* state);
  Json transition(bool target_visible);
  Json queue_danmaku_creation();
  void bring_to_front();
  void broadcast(const std::string& type, const Json& data);
  // Asks the main page to call process_window_queue (failures ignored).
  void trigger_main_page();
  void process_requests();
  void carry_out(const WindowCreationRequest& request);
  CreationCallback take_callback(const std::string& request_id);
  // Sends the last status line again to a window that has just become able to show it.
  void replay_status();
  // The closing handler and the loaded handler of a window this service made.
  void attach_handlers(const std::shared_ptr<ui::Window>& window);
  bool on_user_close(const std::weak_ptr<ui::Window>& weak);
  ui::WindowOptions window_options(const std::string& html, bool hidden) const;
  // Makes the window from `o` and keeps it as the comment window (shown unless `o.hidden`).
  void make_window(const ui::WindowOptions& o);
  std::string read_page() const;

  EventFn broadcast_;
  DanmakuWindowOptions options_;
  const common::Clock& clock_;
  std::shared_ptr<platform::Win32Calls> win32_;

  // danmaku_window_lock: the window, its visibility and its state text.
  mutable std::mutex window_mutex_;
  std::shared_ptr<ui::Window> danmaku_window_;
  bool danmaku_window_visible_ = false;
  std::string danmaku_window_state_ = "not_created";
  // A window made here whose page has not finished loading: scripts sent now would find no
  // addDanmaku and count as a window that refuses scripts.
  std::weak_ptr<ui::Window> loading_window_;
  std::optional<std::string> last_status_;

  // danmaku_window_transition_lock.
  mutable std::mutex transition_mutex_;
  bool transition_in_progress_ = false;
  std::optional<bool> target_visible_;

  // The queue and the callbacks (held only to change them).
  mutable std::mutex queue_mutex_;
  std::deque<WindowCreationRequest> window_creation_queue_;
  std::map<std::string, CreationCallback> pending_window_callbacks_;
  // window_queue_lock and the processing mark: one processing at a time.
  std::mutex window_queue_lock_;
  std::atomic<bool> window_queue_processing_{false};

  // Collaborators.
  mutable std::mutex wiring_mutex_;
  std::shared_ptr<ui::Window> main_window_;
  std::shared_ptr<ui::BridgeObject> js_api_;
  OverlayCreator create_overlay_;
  std::function<bool()> app_closing_fn_;
  std::atomic<bool> application_closing_{false};

  // Handlers and hide threads hold this; they do nothing once the service is gone.
  struct Life;
  std::shared_ptr<Life> life_;
};

}  // namespace tarnwick::comments
