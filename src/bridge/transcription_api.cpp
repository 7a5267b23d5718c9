#include "bridge/transcription_api.hpp"

#include "ai/ai_answer_service.hpp"
#include "ai/ai_background_service.hpp"
#include "ai/ai_qa_service.hpp"
#include "ai/transcript_source.hpp"
#include "app/settings.hpp"
#include "backend/auth_service.hpp"
#include "backend/session_service.hpp"
#include "bridge/methods_ai.hpp"
#include "channel/ws_service.hpp"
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

  const backend::BroadcastFn broadcast =
      [ws = ws_.get()](const std::string& type, const Json& data) { ws->broadcast(type, data); };
  auth_ = std::make_unique<backend::AuthService>(
      options_.server_url ? *options_.server_url : app::settings().server_url());
  sessions_ = std::make_unique<backend::SessionService>(*auth_, broadcast);

  build_ai_services();

  register_methods();

  ws_->start();
}

TranscriptionAPI::~TranscriptionAPI() = default;

// AI assistance: question extraction and answers, viewer backgrounds, self-service Q&A. The
// recording service wires the recording state when it arrives; without it recording counts as
// not running, so the automatic extractions stay idle.
void TranscriptionAPI::build_ai_services() {
  const backend::BroadcastFn broadcast =
      [ws = ws_.get()](const std::string& type, const Json& data) { ws->broadcast(type, data); };
  transcript_ = std::make_unique<ai::MemoryTranscript>();
  answers_ = std::make_unique<ai::AIAnswerService>(*auth_, *sessions_, broadcast);
  backgrounds_ = std::make_unique<ai::AIBackgroundService>(*auth_, *sessions_, broadcast);
  ai_qa_ = std::make_unique<ai::AIQAService>(*auth_, *sessions_, broadcast);
  answers_->set_transcript_processor(transcript_.get());
  backgrounds_->set_transcript_processor(transcript_.get());
  ai_deps_ = std::make_unique<AiDeps>(AiDeps{*answers_, *backgrounds_, *ai_qa_});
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

  // AI assistance.
  register_ai_methods(t, *ai_deps_);
}

}  // namespace tarnwick::bridge
