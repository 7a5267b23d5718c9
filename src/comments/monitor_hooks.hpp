// What the comment service asks of the two collaborators that may be attached to it later: the
// browser-hooked Douyin monitor and the floating comment window. Either may be absent; the
// service then routes every room to the direct client and shows comments only on the event
// channel.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick::ui {
class Window;
}

namespace tarnwick::comments {

using Json = nlohmann::ordered_json;

// The monitor that lets the live site's own page, in a hidden window, receive the comments.
class DouyinMonitor {
 public:
  virtual ~DouyinMonitor() = default;

  virtual bool douyin_monitor_running() const = 0;
  // The room address the monitor is to show, when it holds one.
  virtual std::optional<std::string> pending_room_url() const = 0;
  // {success, message}.
  virtual Json start_with_room(const std::string& room_url) = 0;
  // {success, message}; closes the monitor's window.
  virtual Json stop_douyin_monitor() = 0;
};

// The floating window that shows comments over the broadcast.
class DanmakuWindow {
 public:
  virtual ~DanmakuWindow() = default;

  virtual bool danmaku_window_visible() const = 0;
  // Null while the window has not been created.
  virtual std::shared_ptr<ui::Window> danmaku_window() const = 0;
  // "not_created", "creating", "visible" or "hidden".
  virtual std::string danmaku_window_state() const = 0;
  // Runs `script` in the window when it shows; false when it does not or the script failed.
  virtual bool safe_eval(const std::string& script) = 0;
  // An empty text shows the default for the connection state.
  virtual void update_status(bool connected, const std::string& text) = 0;
};

}  // namespace tarnwick::comments
