// The facade the front-end talks to and the composition root of every service: it builds, wires
// and owns them all, hands each its configuration, and exposes the bridge methods by name. The
// class keeps its name because the front-end's contract knows it by that name.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/method_table.hpp"
#include "speech/audio_service.hpp"
#include "speech/recording_service.hpp"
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

namespace tarnwick::backend {
class AuthService;
class BackendClient;
class SessionService;
}  // namespace tarnwick::backend

namespace tarnwick::ai {
class AIAnswerService;
class AIBackgroundService;
class AIQAService;
}  // namespace tarnwick::ai

namespace tarnwick::common {
class TranscriptSource;
}

namespace tarnwick::comments {
class DanmakuService;
class DanmakuWindowService;
class DouyinService;
class WechatService;
}  // namespace tarnwick::comments

namespace tarnwick::platform {
class InstallerCalls;
class WindowAppearanceCalls;
}  // namespace tarnwick::platform
namespace tarnwick::presentation {
class SettingsService;
}
namespace tarnwick::update {
class UpdateService;
}
namespace tarnwick::net {
class HttpClient;
}

namespace tarnwick::bridge {
struct CommentsDeps;
struct MonitorDeps;
}  // namespace tarnwick::bridge

namespace tarnwick::bridge {

struct BackendDeps;
struct AiDeps;
class AiRecordingHook;
struct RecordingDeps;

struct BridgeOptions {
  int ws_port = 8765;
  // Whether the event channel speaks TLS, asked when it starts.
  std::function<bool()> channel_uses_tls;
  // Origins whose pages may connect to the event channel (the front-end's own).
  std::vector<std::string> frontend_origins;
  ui::Toolkit* toolkit = nullptr;

  // The build flavour, which picks the folders of certificates and of the old database:
  // a production run (certificates in the user's folder) and a packaged build.
  bool is_prod = false;
  bool is_frozen = false;

  // --- back-end ---
  // The back-end base URL; the development stack's when absent.
  std::optional<std::string> server_url;
  // Where writes that did not reach the back-end wait to be sent again (a file in the runtime
  // data directory); without it such a write is lost.
  std::optional<std::filesystem::path> outbox_file;
  // Where the old local database lies; get_db_path(is_frozen) when empty.
  std::function<std::string()> old_database_path;
  // Lists the audio devices; PortAudio when empty (tests pass a fixed list).
  speech::AudioDeviceListOpener audio_device_opener;
  // How long the first listing may wait for start_device_listing (the start sets it off once the
  // front-end has loaded, so that the probe does not compete with the page); a call that needs the
  // list sets it off at once. Zero: it begins at construction.
  std::chrono::milliseconds audio_listing_delay{0};

  // --- AI assistance ---
  // Where the AI services read the live transcript; the transcript processor when null (tests
  // fill a MemoryTranscript).
  std::shared_ptr<common::TranscriptSource> ai_transcript;
  // --- recording ---
  // Builds the transcription clients; the speech service's when empty (tests pass fakes).
  speech::ClientFactory transcription_clients;
  // The speech service's address and its locally configured key; the key from the back-end's
  // remote configuration replaces the local one once it has arrived.
  std::string speech_url;
  std::string speech_api_key;

  // --- settings and updates: this machine's when null (tests pass fakes) ---
  std::shared_ptr<platform::WindowAppearanceCalls> window_appearance;
  std::shared_ptr<platform::InstallerCalls> installer_calls;
  // Downloads and the release listing; a client of the back-end's when null.
  std::shared_ptr<net::HttpClient> update_http;

  // --- comment window ---
  // Its page (start-up hands in the resource directory's); the source tree's when absent.
  std::optional<std::filesystem::path> danmaku_page;
  // --- live comments ---
  // Where the hook scripts lie (start-up hands in the resource directory's data folder); the
  // source tree's when absent.
  std::optional<std::string> data_dir;
  // The live site's home page the Douyin monitor opens (its origin alone reaches the monitor);
  // from the live site configuration when absent.
  std::optional<std::string> douyin_home_url;
  // The WeChat Channels console's origin (start-up hands in TARNWICK_WECHAT_CONSOLE_ORIGIN when
  // set); the console's own when absent.
  std::optional<std::string> wechat_console_origin;
  // How long a monitor's live page may hand over nothing before it is worked on;
  // net::kCommentSilenceLimit when absent (tests shorten it).
  std::optional<std::chrono::milliseconds> monitor_silence_limit;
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

  // --- back-end ---
  // Every back-end call of every service goes through it.
  backend::BackendClient& backend() { return *backend_; }
  backend::AuthService& auth() { return *auth_; }
  backend::SessionService& session() { return *session_; }
  // The event channel's broadcast, for services that report to the page (`account_disabled`).
  void broadcast(const std::string& event_type, const Json& data);

  // --- AI assistance ---
  ai::AIAnswerService& answers() { return *answers_; }
  ai::AIBackgroundService& backgrounds() { return *backgrounds_; }
  ai::AIQAService& ai_qa() { return *ai_qa_; }
  // --- recording ---
  // The AI services join it through its set_ai_services hook.
  speech::RecordingService& recording() { return *recording_; }
  // The device list, loaded in the background from construction on.
  speech::AudioService& audio() { return *audio_; }
  // Lets the first device listing begin now (see `audio_listing_delay`).
  void start_device_listing() { audio_->start_background_load(); }

  // --- live comments ---
  comments::DanmakuService& danmaku() { return *danmaku_; }
  // The comment window and the window-creation queue; its window and visibility are read and
  // written through it at start-up and shutdown.
  comments::DanmakuWindowService& danmaku_win() { return *danmaku_win_; }
  comments::DouyinService& douyin() { return *douyin_; }
  comments::WechatService& wechat() { return *wechat_; }

  // --- settings and updates ---
  presentation::SettingsService& settings_service() { return *settings_svc_; }
  update::UpdateService& updates() { return *update_; }

  // The health view: per recording device, per comment source, the event channel and the
  // measured hand-offs (the bridge method get_diagnostics).
  Json get_diagnostics() const;

  // Shutdown flags; each only ever changes from false to true.
  std::atomic<bool> _app_closing{false};
  std::atomic<bool> _cleanup_done{false};
  std::atomic<bool> _close_confirmed{false};

 private:
  void register_methods();
  void build_ai_services();
  void build_comments();

  BridgeOptions options_;
  std::shared_ptr<MethodTable> methods_ = std::make_shared<MethodTable>();
  // Declared in construction order, so that services are destroyed before what they use.
  // Shared with the session service, whose transcript-line saves may still be in flight.
  std::shared_ptr<backend::BackendClient> backend_;
  std::unique_ptr<backend::AuthService> auth_;
  std::unique_ptr<channel::WSService> ws_;
  std::unique_ptr<presentation::SettingsService> settings_svc_;
  std::unique_ptr<update::UpdateService> update_;
  // Shared with the processor's back-end saves, which may still be in flight.
  std::shared_ptr<backend::SessionService> session_;
  std::unique_ptr<BackendDeps> backend_deps_;
  std::unique_ptr<speech::AudioService> audio_;
  // Declared before the processor, whose worker redraws it, so it is destroyed after.
  std::unique_ptr<presentation::OverlayService> overlay_;
  std::unique_ptr<speech::TranscriptProcessor> transcript_;
  // --- recording: after the processor, whose callbacks its clients hold ---
  std::shared_ptr<speech::RecordingService> recording_;
  std::unique_ptr<RecordingDeps> recording_deps_;

  std::shared_ptr<common::TranscriptSource> ai_transcript_;
  std::unique_ptr<ai::AIAnswerService> answers_;
  std::unique_ptr<ai::AIBackgroundService> backgrounds_;
  std::unique_ptr<ai::AIQAService> ai_qa_;
  std::unique_ptr<AiDeps> ai_deps_;
  std::shared_ptr<AiRecordingHook> ai_hook_;
  // --- live comments ---
  std::unique_ptr<comments::DanmakuWindowService> danmaku_win_;
  std::unique_ptr<comments::DanmakuService> danmaku_;
  // After the comment service, whose sink it holds: destroyed first.
  std::unique_ptr<comments::WechatService> wechat_;
  std::unique_ptr<comments::DouyinService> douyin_;
  std::unique_ptr<CommentsDeps> comments_deps_;
  std::unique_ptr<MonitorDeps> monitor_deps_;

  mutable std::mutex window_mutex_;
  std::shared_ptr<ui::Window> window_;
};

}  // namespace tarnwick::bridge
