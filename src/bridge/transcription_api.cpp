#include "bridge/transcription_api.hpp"

#include "channel/ws_service.hpp"
#include "presentation/overlay_service.hpp"
#include "speech/audio_service.hpp"
#include "speech/transcript_processor.hpp"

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

  overlay_ = std::make_unique<presentation::OverlayService>(*ws_, options_.toolkit);
  // The back-end store and the running state are bound when the session and recording services
  // join the facade; until then nothing is processed.
  transcript_ = std::make_unique<speech::TranscriptProcessor>(*ws_, nullptr);
  transcript_->set_overlay_service(overlay_.get());
  overlay_->set_transcript_fn([this] { return transcript_->full_transcript(); });
  transcript_->start_queue_processor();

  register_methods();

  ws_->start();
}

TranscriptionAPI::~TranscriptionAPI() = default;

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
  overlay_->set_window(window);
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

  // Audio devices.
  t.add({"get_platform", {}, [](const std::vector<Json>&) -> Json {
           return speech::AudioService::get_platform();
         }});

  // Transcript.
  t.add({"to_simplified", {required("text")}, [this](const std::vector<Json>& a) -> Json {
           return transcript_->to_simplified(text_arg(a[0], "to_simplified", "text"));
         }});

  // Subtitle overlay.
  t.add({"toggle_overlay", {}, [this](const std::vector<Json>&) -> Json {
           return overlay_->toggle_overlay();
         }});
  t.add({"get_overlay_html", {}, [](const std::vector<Json>&) -> Json {
           return presentation::OverlayService::get_overlay_html();
         }});
}

}  // namespace tarnwick::bridge
