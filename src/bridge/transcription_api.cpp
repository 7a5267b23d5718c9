#include "bridge/transcription_api.hpp"

#include <filesystem>

#include "ai/ai_answer_service.hpp"
#include "ai/ai_background_service.hpp"
#include "ai/ai_qa_service.hpp"
#include "ai/transcript_source.hpp"
#include "backend/auth_service.hpp"
#include "backend/backend_client.hpp"
#include "backend/data_migrator.hpp"
#include "backend/session_service.hpp"
#include "bridge/methods_ai.hpp"
#include "bridge/methods_backend.hpp"
#include "bridge/methods_comments.hpp"
#include "bridge/methods_monitors.hpp"
#include "bridge/methods_recording.hpp"
#include "bridge/methods_settings.hpp"
#include "channel/tls_context.hpp"
#include "channel/ws_service.hpp"
#include "comments/danmaku_service.hpp"
#include "comments/danmaku_window_service.hpp"
#include "comments/douyin_danmaku_client.hpp"
#include "comments/douyin_service.hpp"
#include "comments/wechat_service.hpp"
#include "common/handoff_meter.hpp"
#include "presentation/overlay_service.hpp"
#include "presentation/settings_service.hpp"
#include "speech/audio_service.hpp"
#include "speech/recording_service.hpp"
#include "speech/transcript_processor.hpp"
#include "update/update_service.hpp"

namespace tarnwick::bridge {

namespace {

std::string text_arg(const Json& value, const char* method, const char* name) {
  if (!value.is_string()) {
    throw CallError(std::string(method) + ": argument '" + name + "' must be text");
  }
  return value.get<std::string>();
}

}  // namespace

// The recording service arms and stops the AI services through this. Its workers may outlive the
// facade by a moment, so the facade detaches the hook before the services go.
class AiRecordingHook : public speech::AiServicesHook {
 public:
  AiRecordingHook(ai::AIAnswerService& answers, ai::AIBackgroundService& backgrounds)
      : answers_(&answers), backgrounds_(&backgrounds) {}
  void set_auto_extract_interval(int seconds) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!answers_) return;
    backgrounds_->set_auto_extract_interval(seconds);
    answers_->set_auto_extract_interval(seconds);
  }
  void stop() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!answers_) return;
    backgrounds_->stop();
    answers_->stop();
  }
  void clear_history() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!answers_) return;
    backgrounds_->clear_history();
    answers_->clear_history();
  }
  void detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_ = nullptr;
    backgrounds_ = nullptr;
  }

 private:
  std::mutex mutex_;
  ai::AIAnswerService* answers_;
  ai::AIBackgroundService* backgrounds_;
};

TranscriptionAPI::TranscriptionAPI(BridgeOptions options) : options_(std::move(options)) {
  // --- back-end: the one client of every call, and authentication (no request is made here) ---
  backend::BackendClientOptions backend_options;
  if (options_.outbox_file) {
    backend_options.outbox.emplace();
    backend_options.outbox->file = *options_.outbox_file;
  }
  backend_ = std::make_shared<backend::BackendClient>(
      options_.server_url.value_or("http://localhost:3005/api"), std::move(backend_options));
  auth_ = std::make_unique<backend::AuthService>(backend_);

  auto use_tls = options_.channel_uses_tls ? options_.channel_uses_tls : [] { return false; };
  ws_ = std::make_unique<channel::WSService>(options_.ws_port, std::move(use_tls));
  ws_->set_allowed_origins(options_.frontend_origins);
  // Asked only in TLS mode, on the channel's own thread when it starts.
  ws_->set_tls_context_provider(
      [is_prod = options_.is_prod] { return channel::create_wss_tls_context(is_prod); });
  // The page learns when saves start to wait for the back-end, and when all have landed.
  backend_->set_outbox_listener([ws = ws_.get()](std::size_t depth) {
    ws->broadcast("outbox_status", Json{{"depth", depth}});
  });

  // --- settings page and updates ---
  settings_svc_ = std::make_unique<presentation::SettingsService>(*auth_, options_.toolkit,
                                                                  options_.window_appearance);
  update::UpdaterContext updater;
  // The release listing stays on the back-end the program started with.
  updater.server_url = auth_->server_url();
  updater.http = options_.update_http ? options_.update_http : auth_->shared_http();
  updater.backend = backend_;
  updater.installer = options_.installer_calls;
  update_ = std::make_unique<update::UpdateService>(
      [this](const std::string& type, const Json& data) { broadcast(type, data); },
      std::move(updater));

  // --- back-end: broadcast sessions and viewers ---
  const net::BroadcastFn to_page = [this](const std::string& type, const Json& data) {
    broadcast(type, data);
  };
  // A 401 on the calls that mean "account disabled" (session creation, migration) reaches the
  // page once, as `account_disabled`.
  backend_->set_unauthorized_handler([this, to_page] { auth_->handle_auth_error(to_page); });
  session_ = std::make_shared<backend::SessionService>(backend_);
  auto old_database =
      options_.old_database_path ? options_.old_database_path : [is_frozen = options_.is_frozen] {
        return backend::get_db_path(is_frozen);
      };
  backend_deps_.reset(new BackendDeps{*auth_, *session_, *backend_, std::move(old_database)});

  // --- audio devices ---
  audio_ = options_.audio_device_opener
               ? std::make_unique<speech::AudioService>(options_.audio_device_opener)
               : std::make_unique<speech::AudioService>();

  overlay_ = std::make_unique<presentation::OverlayService>(*ws_, options_.toolkit);
  transcript_ = std::make_unique<speech::TranscriptProcessor>(
      *ws_, speech::session_transcript_store(session_));
  transcript_->set_overlay_service(overlay_.get());
  overlay_->set_transcript_fn([this](std::size_t count) { return transcript_->last_lines(count); });
  // The overlay's style is an app setting on the back-end, saved and loaded with the user's.
  overlay_->set_style_store(
      [this]() -> Json {
        const Json all = Json::parse(settings_svc_->load_app_settings(), nullptr, false);
        const auto it = all.is_object() ? all.find("overlay_style") : all.end();
        return all.is_object() && it != all.end() ? *it : Json(nullptr);
      },
      [this](const Json& style) {
        return settings_svc_->save_app_settings(Json{{"overlay_style", style}});
      });

  // --- recording: the processor commits only while the recording service runs ---
  recording_ = std::make_shared<speech::RecordingService>(
      speech::link_session_service(session_), *transcript_,
      options_.transcription_clients
          ? options_.transcription_clients
          : speech::speech_service_clients([this] {
              return speech::SpeechEndpoint{
                  auth_->speech_api_key().value_or(options_.speech_api_key), options_.speech_url};
            }));
  transcript_->set_is_running_fn([this] { return recording_->is_running(); });
  recording_->set_event_sink(to_page);
  recording_deps_.reset(new RecordingDeps{*audio_, *recording_, *transcript_});

  transcript_->start_queue_processor();

  // --- AI assistance ---
  build_ai_services();

  // --- live comments ---
  build_comments();

  register_methods();

  // Probing the sound system costs a good part of a second of a busy start, so it runs on a thread
  // of its own, after the start when asked to; the calls that need the list wait for it.
  audio_->load_audio_devices_in_background(
      [recording = recording_](const Json& devices) { recording->set_audio_devices(devices); },
      options_.audio_listing_delay);
  ws_->start();
}

TranscriptionAPI::~TranscriptionAPI() {
  // The listing may still reach the recording service and the test's device list.
  audio_->join_background_load();
  // The client may outlive the facade in a transcript-line save still in flight.
  backend_->set_unauthorized_handler(nullptr);
  backend_->set_outbox_listener(nullptr);
  // The session service must not reach the comment service while it goes away.
  if (session_) session_->set_danmaku_service(nullptr);
  if (danmaku_) danmaku_->set_douyin_service(nullptr);
  douyin_.reset();
  wechat_.reset();
  danmaku_.reset();
  overlay_->set_queue_window_fn(nullptr);
  recording_->set_ai_services(nullptr);
  if (ai_hook_) ai_hook_->detach();
}

void TranscriptionAPI::broadcast(const std::string& event_type, const Json& data) {
  ws_->broadcast(event_type, data);
}

// AI assistance: question extraction and answers, viewer backgrounds, self-service Q&A.
void TranscriptionAPI::build_ai_services() {
  const net::BroadcastFn to_page = [this](const std::string& type, const Json& data) {
    broadcast(type, data);
  };
  // Without a stand-in the AI services read the processor itself, which the facade owns.
  ai_transcript_ = options_.ai_transcript ? options_.ai_transcript
                                          : std::shared_ptr<common::TranscriptSource>(
                                                std::shared_ptr<void>(), transcript_.get());
  answers_ = std::make_unique<ai::AIAnswerService>(*auth_, *session_, *backend_, to_page);
  backgrounds_ = std::make_unique<ai::AIBackgroundService>(*auth_, *session_, *backend_, to_page);
  ai_qa_ = std::make_unique<ai::AIQAService>(*auth_, *session_, *backend_, to_page);
  answers_->set_transcript_processor(ai_transcript_.get());
  backgrounds_->set_transcript_processor(ai_transcript_.get());
  ai_deps_ = std::make_unique<AiDeps>(AiDeps{*answers_, *backgrounds_, *ai_qa_});

  // Extraction runs only while transcription does; recording arms and stops it.
  answers_->set_is_running_fn([this] { return recording_->is_running(); });
  backgrounds_->set_is_running_fn([this] { return recording_->is_running(); });
  ai_hook_ = std::make_shared<AiRecordingHook>(*answers_, *backgrounds_);
  recording_->set_ai_services(ai_hook_);
}

// Live comments: the comment service reports on the event channel, saves through the back-end
// session, and is flushed and stopped by the end of a broadcast.
void TranscriptionAPI::build_comments() {
  const net::BroadcastFn to_page = [this](const std::string& type, const Json& data) {
    broadcast(type, data);
  };
  comments::DanmakuWindowOptions window_options;
  window_options.toolkit = options_.toolkit;
  window_options.page_path = options_.danmaku_page ? *options_.danmaku_page
                                                   : std::filesystem::path(TARNWICK_SOURCE_DIR) /
                                                         "data" / "danmaku_overlay.html";
  danmaku_win_ = std::make_unique<comments::DanmakuWindowService>(to_page, window_options);

  comments::DanmakuServiceOptions danmaku_options;
  // Comments arrive by the thousand: their events go to the channel as text written directly.
  danmaku_options.broadcast_text = [this](const std::string& type, std::string_view data_json) {
    ws_->broadcast_text(type, data_json);
  };
  danmaku_ = std::make_unique<comments::DanmakuService>(to_page, *backend_, *session_,
                                                        std::move(danmaku_options));
  session_->set_danmaku_service(&danmaku_->session_hook());
  danmaku_->set_danmaku_window_service(danmaku_win_.get());
  // A comment window made later exposes the bridge to its page.
  danmaku_win_->set_js_api(methods_);
  danmaku_win_->set_app_closing_fn([this] { return _app_closing.load(); });
  // The overlay's on-demand window comes through the same creation queue.
  overlay_->set_queue_window_fn([this](const std::string& type, const Json& config,
                                       presentation::OverlayService::CreationCallback done) {
    danmaku_win_->queue_window_creation(type, config, std::move(done));
  });
  danmaku_win_->set_overlay_service(
      [this](const Json& config) { overlay_->create_overlay_window_sync(config); });

  const std::filesystem::path data_dir = options_.data_dir
                                             ? std::filesystem::path(*options_.data_dir)
                                             : std::filesystem::path(TARNWICK_SOURCE_DIR) / "data";

  // The WeChat Channels monitor: the user's live console in a window of its own.
  comments::WechatServiceOptions wechat_options;
  wechat_options.toolkit = options_.toolkit;
  if (options_.wechat_console_origin) {
    wechat_options.console_origin = *options_.wechat_console_origin;
  }
  wechat_options.script_path = data_dir / comments::WechatService::INJECT_JS_FILENAME;
  wechat_options.on_feed_status = danmaku_->feed_status_sink("wechat_monitor");
  if (options_.monitor_silence_limit) {
    wechat_options.timings.silence_limit = *options_.monitor_silence_limit;
  }
  wechat_ = std::make_unique<comments::WechatService>(to_page, danmaku_->message_sink(),
                                                      std::move(wechat_options));

  // The page-hooked Douyin monitor: the live site's own page in a window of its own.
  const comments::LiveSiteConfig site = comments::live_site_config();
  comments::DouyinServiceOptions douyin_options;
  douyin_options.toolkit = options_.toolkit;
  douyin_options.site_host = site.site_host;
  // A stand-in that speaks plain ws serves its pages over plain http too.
  douyin_options.home_url = options_.douyin_home_url
                                ? *options_.douyin_home_url
                                : (site.push_tls ? "https://" : "http://") + site.site_host;
  douyin_options.script_path = data_dir / comments::DouyinService::INJECT_JS_FILENAME;
  douyin_options.on_feed_status = danmaku_->feed_status_sink("douyin_monitor");
  if (options_.monitor_silence_limit) {
    douyin_options.timings.silence_limit = *options_.monitor_silence_limit;
  }
  douyin_ = std::make_unique<comments::DouyinService>(to_page, danmaku_->message_sink(),
                                                      std::move(douyin_options));
  danmaku_->set_douyin_service(douyin_.get());
  // Its status lines go to the comment window.
  douyin_->set_danmaku_window_service(danmaku_win_.get());
  comments_deps_ = std::make_unique<CommentsDeps>(CommentsDeps{*danmaku_, *danmaku_win_});
  monitor_deps_ = std::make_unique<MonitorDeps>(MonitorDeps{*douyin_, *wechat_});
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
  settings_svc_->set_window(window);
  danmaku_->set_window(window);
  recording_->set_window(window);
  danmaku_win_->set_window(window);
  overlay_->set_window(window);
}

Json TranscriptionAPI::get_diagnostics() const {
  const auto handoffs = [](const common::HandoffMeter& meter) {
    const auto s = meter.summary();
    return Json{{"count", s.count}, {"median_ms", s.median_ms}, {"p99_ms", s.p99_ms}};
  };
  // Every comment source and recording device that has reported a state.
  Json feeds = danmaku_->feed_statuses();
  for (Json& f : recording_->feed_statuses()) feeds.push_back(std::move(f));
  return Json{{"devices", recording_->device_diagnostics()},
              {"comment_sources", danmaku_->comment_diagnostics()},
              {"feeds", std::move(feeds)},
              {"event_channel", Json{{"clients", ws_->client_count()},
                                     {"dropped_clients", ws_->dropped_client_count()}}},
              {"handoffs", Json{{"transcript_update", handoffs(common::transcript_handoffs())},
                                {"danmaku_message", handoffs(common::comment_handoffs())}}}};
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

  // Program extension: the health view, across the channel, recording and comments.
  t.add({"get_diagnostics", {}, [this](const std::vector<Json>&) -> Json {
           return get_diagnostics();
         }});

  // Live comments.
  register_comments_methods(t, *comments_deps_);
  register_monitor_methods(t, *monitor_deps_);

  // Audio devices.
  t.add({"get_audio_devices", {}, [this](const std::vector<Json>&) -> Json {
           audio_->wait_for_first_load();
           return audio_->get_audio_devices();
         }});
  t.add({"get_platform", {}, [](const std::vector<Json>&) -> Json {
           return speech::AudioService::get_platform();
         }});

  // Back-end: login and token hand-over, broadcast sessions and viewers, old-data migration.
  register_backend_methods(t, *backend_deps_);

  // --- recording: devices, start, pause and stop, clearing and export of the transcript ---
  register_recording_methods(t, *recording_deps_);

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
  // Program extensions: the overlay's style.
  t.add({"set_overlay_style", {required("style")}, [this](const std::vector<Json>& a) -> Json {
           // A page may hand the style over as an object or as its JSON text.
           const Json style =
               a[0].is_string() ? Json::parse(a[0].get<std::string>(), nullptr, false) : a[0];
           return overlay_->set_overlay_style(style);
         }});
  t.add({"get_overlay_style", {}, [this](const std::vector<Json>&) -> Json {
           return overlay_->get_overlay_style();
         }});

  // AI assistance.
  register_ai_methods(t, *ai_deps_);

  // Settings page and updates.
  register_settings_methods(t, *settings_svc_);
  register_update_methods(t, *update_);
}

}  // namespace tarnwick::bridge
