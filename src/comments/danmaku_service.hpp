// The one place where live comments from every source meet: it starts and stops capture for a
// room address, takes every comment through one sink, shows it in the comment window, sends it
// to the front-end and saves it to the back-end in batches. It also keeps the chosen room
// address in the back-end's settings, marks viewers read, reports a combined status and asks
// the front-end page for the Douyin connection signature.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "backend/session_service.hpp"
#include "comments/comment_batch.hpp"
#include "comments/comment_record.hpp"
#include "comments/douyin_danmaku_client.hpp"
#include "comments/monitor_hooks.hpp"
#include "common/handoff_meter.hpp"
#include "common/tasks.hpp"
#include "net/feed_status.hpp"

namespace tarnwick::backend {
class BackendClient;
}

namespace tarnwick::ui {
class Window;
}

namespace tarnwick::comments {

// The direct live-room connection as the service drives it (DouyinDanmakuClient in the
// program; tests put a stand-in in its place).
class DirectClient {
 public:
  virtual ~DirectClient() = default;
  virtual void start() = 0;
  // Bounded (about 2 seconds).
  virtual void stop() = 0;
  // The run flag: set by start(), cleared only by stop().
  virtual bool is_running() const = 0;
  virtual std::string room_id() const = 0;
};

// Hands an event whose data is already JSON text (in the event channel's form) to the channel.
using EventTextFn = std::function<void(const std::string& type, std::string_view data_json)>;

struct DanmakuServiceOptions {
  // Where `danmaku_message` goes, as text written straight from the comment; when empty it goes
  // to the broadcast function as the JSON value of that same text.
  EventTextFn broadcast_text;
  // Where the live site lives; live_site_config() at each use when absent.
  std::optional<LiveSiteConfig> site;
  // Looks a room address up; fetch_room_info with the site above when empty.
  std::function<std::optional<RoomInfo>(const std::string& url)> fetch_room;
  // Makes the (not yet started) direct client for a room; a DouyinDanmakuClient when empty.
  std::function<std::unique_ptr<DirectClient>(const RoomInfo& room, CommentSink on_message,
                                              DouyinDanmakuClient::Signer get_signature)>
      make_client;
  // Times the delayed batch save and stamps saved batches and read marks.
  const common::Clock* clock = nullptr;
  // How long the main window may take to answer a signature request.
  std::chrono::milliseconds signature_timeout{10000};
};

class DanmakuService {
 public:
  // A full buffer is saved at once; a quiet spell of this length saves what has gathered.
  static constexpr std::size_t kBatchSize = 50;
  static constexpr std::chrono::milliseconds kSaveDelay{200};

  DanmakuService(net::BroadcastFn broadcast, backend::BackendClient& backend,
                 backend::SessionService& session, DanmakuServiceOptions options = {});
  // Stops the direct client and waits (bounded) for saves in flight; comments still buffered
  // are dropped.
  ~DanmakuService();
  DanmakuService(const DanmakuService&) = delete;
  DanmakuService& operator=(const DanmakuService&) = delete;

  // --- for the front-end ---------------------------------------------------------------------
  // {success, message}; on the Douyin monitor's path the monitor's own result.
  Json start_danmaku(const std::string& room_url);
  Json stop_danmaku();
  // {running, room_id, visible, window_exists, window_state, connection_state}.
  Json get_danmaku_status() const;
  // Empty on any failure.
  std::string get_douyin_signature(const std::string& room_id, const std::string& user_unique_id);
  bool save_danmaku_url(const std::string& url);
  std::string get_saved_danmaku_url();
  bool mark_danmaku_user_read(const Json& user_id);

  // --- for other services --------------------------------------------------------------------
  // The comment sink; any thread, many at once.
  void _on_danmaku_message(const CommentView& comment);
  // The sink as a callback for the monitors and direct clients. The service must outlive them.
  CommentSink message_sink();
  // Saves what is buffered now, on the calling thread, and waits (bounded) for a save the saver
  // has under way: when it returns every comment received so far has been sent.
  void flush_danmaku_buffer();
  // Where a comment source reports each change of its state (`source` names it, e.g.
  // "douyin_direct" or a monitor's "douyin_monitor" / "wechat_monitor"): it goes out as
  // `feed_status`, and reconnects, silences and failures show in the comment window's status
  // line. Sources that watch for silence time it with net::kCommentSilenceLimit. Any thread; the
  // service must outlive the sink's users, and calls after its destruction began do nothing.
  FeedStatusSink feed_status_sink(std::string source);
  // The last `feed_status` of every source that has reported, in order of first report.
  Json feed_statuses() const;
  // The signer handed to direct clients: the main page's `getDouyinSignature(stub)`.
  std::string _get_frontend_signature(const std::string& stub);

  // What the session service calls at the end of a broadcast (flush, then stop).
  backend::DanmakuHook& session_hook() { return session_hook_; }

  // --- late wiring (not owned; each outlives this service or is detached with null first) ---
  void set_window(std::shared_ptr<ui::Window> window);
  void set_danmaku_window_service(DanmakuWindow* service);
  void set_douyin_service(DouyinMonitor* service);

  // --- health view ---------------------------------------------------------------------------
  // Per comment source: [{source, comments_last_minute, last_comment_age_ms (null before the
  // first), state}].
  Json comment_diagnostics() const;

  // --- state, for tests ------------------------------------------------------------------------
  std::string connection_state() const;
  std::optional<std::string> room_id() const;
  std::size_t buffered_count() const;
  // Comments wait in the buffer for a save.
  bool save_pending() const;

 private:
  class SessionHook : public backend::DanmakuHook {
   public:
    explicit SessionHook(DanmakuService& owner) : owner_(owner) {}
    void flush_danmaku_buffer() override { owner_.flush_danmaku_buffer(); }
    void stop_danmaku() override { owner_.stop_danmaku(); }

   private:
    DanmakuService& owner_;
  };

  LiveSiteConfig site() const;
  void set_state(const char* state);
  DanmakuWindow* window_service() const;
  DouyinMonitor* douyin_monitor() const;
  void window_status(bool connected, const std::string& text);
  Json start_direct(const std::string& room_url);
  void on_feed_status(const std::string& source, net::FeedState state, const std::string& detail);

  // Under buffer_mutex_: when logged out the buffer is dropped (nothing could send it).
  bool drop_buffer_if_logged_out();
  // Takes the buffer and saves it; returns at once when it is empty.
  void _save_danmaku_batch();
  // The saver thread, started with the first buffered comment and ended by the destructor: saves
  // a full batch at once and otherwise what has gathered once the latest comment is 0.2 s old.
  // One thread for the service's life, so a busy room does not start a thread per batch.
  void _run_saver();
  // Wraps work that runs on other threads (timer, save and client threads) so that it does
  // nothing once the service is going away, and the destructor can wait for what has begun.
  std::function<void()> guarded(std::function<void()> work) const;

  net::BroadcastFn broadcast_;
  backend::BackendClient& backend_;
  backend::SessionService& session_;
  DanmakuServiceOptions options_;
  const common::Clock& clock_;
  SessionHook session_hook_{*this};

  // Connection state, the direct client and the collaborators.
  mutable std::mutex state_mutex_;
  std::unique_ptr<DirectClient> client_;
  std::optional<std::string> room_id_;
  std::string connection_state_ = "stopped";
  std::shared_ptr<ui::Window> main_window_;
  DanmakuWindow* window_service_ = nullptr;
  DouyinMonitor* douyin_monitor_ = nullptr;
  // Never erased, so a reference taken under the lock stays good.
  std::vector<std::unique_ptr<net::FeedStatus>> feeds_;

  // The save buffer, its timer and the viewers already sent.
  mutable std::mutex buffer_mutex_;
  CommentBatch danmaku_buffer_;
  // A taken batch's buffers, cleared, for the next one.
  CommentBatch spare_buffer_;
  std::set<std::string, std::less<>> danmaku_user_cache_;
  // When the current quiet spell ends: 0.2 s after the latest buffered comment.
  common::Clock::time_point quiet_until_{};
  bool save_now_ = false;  // a full batch waits
  // The saver is in a timed wait that looks at the buffer again when it ends, so a first
  // comment need not wake it.
  bool saver_armed_ = false;
  bool saver_started_ = false;
  bool saver_stopping_ = false;
  common::StopSignal saver_wake_;
  // Batches taken from the buffer whose request has not ended.
  int saves_running_ = 0;
  std::condition_variable saves_idle_;

  struct Lifeline;
  std::shared_ptr<Lifeline> lifeline_;

  // Comments handed on, by source (the Douyin paths, and every other platform together).
  common::EventRate douyin_rate_;
  common::EventRate other_rate_;
};

}  // namespace tarnwick::comments
