#include "bridge/transcription_api.hpp"

#include "app/settings.hpp"
#include "backend/auth_service.hpp"
#include "backend/session_service.hpp"
#include "bridge/methods_comments.hpp"
#include "channel/ws_service.hpp"
#include "comments/danmaku_service.hpp"
#include "speech/audio_service.hpp"

namespace tarnwick::bridge {

namespace {

std::string text_arg(const Json& value, const char* method, const char* name) {
  if (!value.is_string()) {
    throw CallError(std::string(method) + ": argument '" + name + "' must be text");
  }
  return value.get<std::string>();
}

}  // namespace

TranscriptionAPI::TranscriptionAPI(BridgeOptions options) : options_(std::move(options)) {
  auto use_tls = options_.channel_uses_tls ? options_.channel_uses_tls : [] { return false; };
  ws_ = std::make_unique<channel::WSService>(options_.ws_port, std::move(use_tls));
  ws_->set_allowed_origins(options_.frontend_origins);

  auth_ = std::make_unique<backend::AuthService>(
      options_.server_url.empty() ? app::settings().server_url() : options_.server_url);
  session_ = std::make_unique<backend::SessionService>(*auth_, broadcaster());
  build_comments();

  register_methods();

  ws_->start();
}

TranscriptionAPI::~TranscriptionAPI() {
  // The session service must not reach the comment service while it goes away.
  if (session_) session_->set_danmaku_service(nullptr);
  danmaku_.reset();
}

backend::BroadcastFn TranscriptionAPI::broadcaster() {
  return [ws = ws_.get()](const std::string& type, const Json& data) { ws->broadcast(type, data); };
}

// Live comments: the comment service reports on the event channel, saves through the back-end
// session, and is flushed and stopped by the end of a broadcast.
void TranscriptionAPI::build_comments() {
  danmaku_ = std::make_unique<comments::DanmakuService>(broadcaster(), *auth_, *session_);
  session_->set_danmaku_service(&danmaku_->session_hook());
  comments_deps_ = std::make_unique<CommentsDeps>(CommentsDeps{*danmaku_});
}

std::shared_ptr<ui::Window> TranscriptionAPI::window() const {
  std::lock_guard<std::mutex> lock(window_mutex_);
  return window_;
}

void TranscriptionAPI::set_window(std::shared_ptr<ui::Window> window) {
  {
    std::lock_guard<std::mutex> lock(window_mutex_);
    window_ = window;
  }
  if (!window) return;
  // The services that drive windows (settings, comments, recording, comment window, overlay)
  // receive it here, in that order, as they arrive.
  if (danmaku_) danmaku_->set_window(window);
}

// One place lists every method the page can call, grouped by the service it reaches.
void TranscriptionAPI::register_methods() {
  MethodTable& t = *methods_;

  // Event channel.
  t.add({"start_websocket_server", {}, [this](const std::vector<Json>&) -> Json {
           ws_->start();
           return nullptr;
         }});
  t.add({"ws_broadcast",
         {required("event_type"), required("data")},
         [this](const std::vector<Json>& a) -> Json {
           ws_->broadcast(text_arg(a[0], "ws_broadcast", "event_type"), a[1]);
           return nullptr;
         }});

  // Live comments.
  register_comments_methods(t, *comments_deps_);

  // Audio devices.
  t.add({"get_platform", {}, [](const std::vector<Json>&) -> Json {
           return speech::AudioService::get_platform();
         }});
}

}  // namespace tarnwick::bridge
