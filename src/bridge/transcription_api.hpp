// The facade the front-end talks to: builds, wires and owns every service and exposes the
// bridge methods by name.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/method_table.hpp"
#include "ui/toolkit.hpp"

namespace tarnwick::channel {
class WSService;
}

namespace tarnwick::backend {
class AuthService;
class SessionService;
}  // namespace tarnwick::backend

namespace tarnwick::comments {
class DanmakuService;
}

namespace tarnwick::bridge {
struct CommentsDeps;
}

namespace tarnwick::bridge {

struct BridgeOptions {
  int ws_port = 8765;
  // Whether the event channel speaks TLS, asked when it starts.
  std::function<bool()> channel_uses_tls;
  // Origins whose pages may connect to the event channel (the front-end's own).
  std::vector<std::string> frontend_origins;
  ui::Toolkit* toolkit = nullptr;
  // The back-end base URL; the settings' server_url when empty.
  std::string server_url;
};

class TranscriptionAPI {
 public:
  explicit TranscriptionAPI(BridgeOptions options);
  ~TranscriptionAPI();
  TranscriptionAPI(const TranscriptionAPI&) = delete;
  TranscriptionAPI& operator=(const TranscriptionAPI&) = delete;

  // The object exposed to the main window's pages.
  std::shared_ptr<MethodTable> methods() const { return methods_; }

  std::shared_ptr<ui::Window> window() const;
  // Hands a present window to every service that drives windows; absent propagates nothing.
  void set_window(std::shared_ptr<ui::Window> window);

  channel::WSService& ws() { return *ws_; }
  backend::AuthService& auth() { return *auth_; }
  backend::SessionService& session() { return *session_; }
  comments::DanmakuService& danmaku() { return *danmaku_; }

  // Shutdown flags; each only ever changes from false to true.
  std::atomic<bool> _app_closing{false};
  std::atomic<bool> _cleanup_done{false};
  std::atomic<bool> _close_confirmed{false};

 private:
  void register_methods();
  void build_comments();
  // The event channel's broadcast, for services that report to the front-end.
  std::function<void(const std::string&, const Json&)> broadcaster();

  BridgeOptions options_;
  std::shared_ptr<MethodTable> methods_ = std::make_shared<MethodTable>();
  std::unique_ptr<channel::WSService> ws_;
  // The back-end session and the broadcast in progress; the comment service needs both.
  std::unique_ptr<backend::AuthService> auth_;
  std::unique_ptr<backend::SessionService> session_;
  // Live comments.
  std::unique_ptr<comments::DanmakuService> danmaku_;
  std::unique_ptr<CommentsDeps> comments_deps_;

  mutable std::mutex window_mutex_;
  std::shared_ptr<ui::Window> window_;
};

}  // namespace tarnwick::bridge
