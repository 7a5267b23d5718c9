// The facade the front-end talks to: builds, wires and owns every service and exposes the
// bridge methods by name.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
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

namespace tarnwick::ai {
class AIAnswerService;
class AIBackgroundService;
class AIQAService;
class MemoryTranscript;
}  // namespace tarnwick::ai

namespace tarnwick::bridge {

struct AiDeps;

struct BridgeOptions {
  int ws_port = 8765;
  // Whether the event channel speaks TLS, asked when it starts.
  std::function<bool()> channel_uses_tls;
  // Origins whose pages may connect to the event channel (the front-end's own).
  std::vector<std::string> frontend_origins;
  ui::Toolkit* toolkit = nullptr;
  // The back-end's base URL; the settings record's when absent.
  std::optional<std::string> server_url;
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
  backend::SessionService& sessions() { return *sessions_; }

  // AI assistance. Until the transcript processor exists, the AI services read the live
  // transcript from this source.
  ai::MemoryTranscript& transcript() { return *transcript_; }
  ai::AIAnswerService& answers() { return *answers_; }
  ai::AIBackgroundService& backgrounds() { return *backgrounds_; }
  ai::AIQAService& ai_qa() { return *ai_qa_; }

  // Shutdown flags; each only ever changes from false to true.
  std::atomic<bool> _app_closing{false};
  std::atomic<bool> _cleanup_done{false};
  std::atomic<bool> _close_confirmed{false};

 private:
  void register_methods();
  void build_ai_services();

  BridgeOptions options_;
  std::shared_ptr<MethodTable> methods_ = std::make_shared<MethodTable>();
  // Declared in the order they are built; destroyed in reverse, so no service outlives one it
  // uses.
  std::unique_ptr<channel::WSService> ws_;
  std::unique_ptr<backend::AuthService> auth_;
  std::unique_ptr<backend::SessionService> sessions_;

  std::unique_ptr<ai::MemoryTranscript> transcript_;
  std::unique_ptr<ai::AIAnswerService> answers_;
  std::unique_ptr<ai::AIBackgroundService> backgrounds_;
  std::unique_ptr<ai::AIQAService> ai_qa_;
  std::unique_ptr<AiDeps> ai_deps_;

  mutable std::mutex window_mutex_;
  std::shared_ptr<ui::Window> window_;
};

}  // namespace tarnwick::bridge
