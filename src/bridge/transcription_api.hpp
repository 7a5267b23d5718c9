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
namespace tarnwick::presentation {
class OverlayService;
}
namespace tarnwick::speech {
class TranscriptProcessor;
}

namespace tarnwick::bridge {

struct BridgeOptions {
  int ws_port = 8765;
  // Whether the event channel speaks TLS, asked when it starts.
  std::function<bool()> channel_uses_tls;
  // Origins whose pages may connect to the event channel (the front-end's own).
  std::vector<std::string> frontend_origins;
  ui::Toolkit* toolkit = nullptr;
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
  speech::TranscriptProcessor& transcript_processor() { return *transcript_; }
  // The overlay window and its visibility are read and written through it at start-up and
  // shutdown.
  presentation::OverlayService& overlay() { return *overlay_; }

  // Shutdown flags; each only ever changes from false to true.
  std::atomic<bool> _app_closing{false};
  std::atomic<bool> _cleanup_done{false};
  std::atomic<bool> _close_confirmed{false};

 private:
  void register_methods();

  BridgeOptions options_;
  std::shared_ptr<MethodTable> methods_ = std::make_shared<MethodTable>();
  std::unique_ptr<channel::WSService> ws_;
  // Declared before the processor, whose worker redraws it, so it is destroyed after.
  std::unique_ptr<presentation::OverlayService> overlay_;
  std::unique_ptr<speech::TranscriptProcessor> transcript_;

  mutable std::mutex window_mutex_;
  std::shared_ptr<ui::Window> window_;
};

}  // namespace tarnwick::bridge
