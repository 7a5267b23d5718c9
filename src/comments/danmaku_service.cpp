#include "comments/danmaku_service.hpp"

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <condition_variable>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "backend/backend_client.hpp"
#include "common/js_string.hpp"
#include "common/json_value.hpp"
#include "common/time_text.hpp"
#include "ui/toolkit.hpp"

namespace tarnwick::comments {

// Work on other threads enters through here; once the service is going away nothing new
// enters, and the destructor waits for what already has.
struct DanmakuService::Lifeline {
  std::mutex mutex;
  std::condition_variable idle;
  bool alive = true;
  int running = 0;

  bool enter() {
    std::lock_guard<std::mutex> lock(mutex);
    if (!alive) return false;
    ++running;
    return true;
  }
  void leave() {
    std::lock_guard<std::mutex> lock(mutex);
    if (--running == 0) idle.notify_all();
  }
  // Leaves when the entered work ends, also by an exception.
  struct Leave {
    Lifeline& life;
    ~Leave() { life.leave(); }
  };
};

namespace {

// The live site gives every viewer who hides their identity this one id.
constexpr std::string_view kAnonymousUserId = "111111";
constexpr const char* kDefaultUsername = "匿名";
constexpr const char* kDefaultPlatform = "douyin";
constexpr std::size_t kKeptEventBuffer = 64 * 1024;

struct FreeDigestContext {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// An id for a log line, whatever bytes it holds.
std::string utf8_safe_id(std::string_view id) {
  std::string out;
  for (const char c : id.substr(0, 32)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
  return out;
}

// "anonymous_" and the first eight hex digits of the name's MD5, written into `out`.
std::string_view anonymous_id(std::string_view name, char (&out)[18]) {
  // Looking the algorithm up and making a context cost several times the digest of a name.
  static EVP_MD* const md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  thread_local const std::unique_ptr<EVP_MD_CTX, FreeDigestContext> context(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (md5 == nullptr || context == nullptr ||
      EVP_DigestInit_ex2(context.get(), md5, nullptr) != 1 ||
      EVP_DigestUpdate(context.get(), name.data(), name.size()) != 1 ||
      EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length < 4) {
    throw std::runtime_error("MD5 digest failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::string_view kPrefix = "anonymous_";
  kPrefix.copy(out, kPrefix.size());
  for (std::size_t i = 0; i < 4; ++i) {
    out[kPrefix.size() + 2 * i] = kHex[digest[i] >> 4];
    out[kPrefix.size() + 2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return std::string_view(out, sizeof out);
}

// A double-quoted JavaScript string literal.
std::string js_literal(std::string_view text) {
  return "\"" + common::js_string_escape(text) + "\"";
}

Json result(bool success, std::string message) {
  return Json{{"success", success}, {"message", std::move(message)}};
}

class LiveRoomDirectClient : public DirectClient {
 public:
  explicit LiveRoomDirectClient(std::unique_ptr<DouyinDanmakuClient> client)
      : client_(std::move(client)) {}
  void start() override { client_->start(); }
  void stop() override { client_->stop(); }
  bool is_running() const override { return client_->is_running(); }
  std::string room_id() const override { return client_->room_id(); }

 private:
  std::unique_ptr<DouyinDanmakuClient> client_;
};

}  // namespace

DanmakuService::DanmakuService(net::BroadcastFn broadcast, backend::BackendClient& backend,
                               backend::SessionService& session, DanmakuServiceOptions options)
    : broadcast_(std::move(broadcast)),
      backend_(backend),
      session_(session),
      options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : common::real_clock()),
      lifeline_(std::make_shared<Lifeline>()) {
  if (!broadcast_) broadcast_ = [](const std::string&, const Json&) {};
  if (!options_.broadcast_text) {
    options_.broadcast_text = [this](const std::string& type, std::string_view data_json) {
      broadcast_(type, Json::parse(data_json));
    };
  }
  if (!options_.fetch_room) {
    options_.fetch_room = [this](const std::string& url) { return fetch_room_info(url, site()); };
  }
  if (!options_.make_client) {
    options_.make_client =
        [this](const RoomInfo& room, CommentSink on_message,
               DouyinDanmakuClient::Signer get_signature) -> std::unique_ptr<DirectClient> {
      DanmakuClientOptions client_options;
      client_options.site = site();
      client_options.clock = options_.clock;
      client_options.on_status = feed_status_sink("douyin_direct");
      client_options.slow_retry = net::kSlowRetryInterval;
      client_options.timings.silence_before_reconnect = net::kCommentSilenceLimit;
      return std::make_unique<LiveRoomDirectClient>(std::make_unique<DouyinDanmakuClient>(
          room.room_id, std::move(on_message), std::move(get_signature), room.cookies,
          std::string(), std::move(client_options)));
    };
  }
}

DanmakuService::~DanmakuService() {
  {
    std::lock_guard<std::mutex> lock(lifeline_->mutex);
    lifeline_->alive = false;
  }
  {
    std::lock_guard<std::mutex> lock(buffer_mutex_);
    saver_stopping_ = true;
  }
  saver_wake_.set();
  std::unique_ptr<DirectClient> client;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    client = std::move(client_);
  }
  if (client) client->stop();
  std::unique_lock<std::mutex> lock(lifeline_->mutex);
  if (!lifeline_->idle.wait_for(lock, std::chrono::seconds(5),
                                [&] { return lifeline_->running == 0; })) {
    spdlog::warn("[弹幕] 弹幕服务的后台任务未及时结束");
  }
}

std::function<void()> DanmakuService::guarded(std::function<void()> work) const {
  return [life = lifeline_, work = std::move(work)] {
    if (!life->enter()) return;
    Lifeline::Leave leave{*life};
    work();
  };
}

CommentSink DanmakuService::message_sink() {
  return [this, life = lifeline_](const CommentView& comment) {
    if (!life->enter()) return;
    Lifeline::Leave leave{*life};
    _on_danmaku_message(comment);
  };
}

// ---- wiring ----

void DanmakuService::set_window(std::shared_ptr<ui::Window> window) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  main_window_ = std::move(window);
}

void DanmakuService::set_danmaku_window_service(DanmakuWindow* service) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  window_service_ = service;
}

void DanmakuService::set_douyin_service(DouyinMonitor* service) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  douyin_monitor_ = service;
}

DanmakuWindow* DanmakuService::window_service() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return window_service_;
}

DouyinMonitor* DanmakuService::douyin_monitor() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return douyin_monitor_;
}

LiveSiteConfig DanmakuService::site() const {
  return options_.site ? *options_.site : live_site_config();
}

void DanmakuService::set_state(const char* state) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  connection_state_ = state;
}

void DanmakuService::window_status(bool connected, const std::string& text) {
  if (DanmakuWindow* window = window_service()) window->update_status(connected, text);
}

std::string DanmakuService::connection_state() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return connection_state_;
}

std::optional<std::string> DanmakuService::room_id() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return room_id_;
}

std::size_t DanmakuService::buffered_count() const {
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  return danmaku_buffer_.size();
}

bool DanmakuService::save_pending() const {
  std::lock_guard<std::mutex> lock(buffer_mutex_);
  return !danmaku_buffer_.empty();
}

// ---- starting and stopping ----

Json DanmakuService::start_danmaku(const std::string& room_url) {
  DouyinMonitor* monitor = douyin_monitor();
  if (monitor != nullptr && room_url.find(site().site_host) != std::string::npos) {
    set_state("starting");
    // The address is stored before the monitor's page starts loading it.
    save_danmaku_url(room_url);
    return monitor->start_with_room(room_url);
  }
  return start_direct(room_url);
}

Json DanmakuService::start_direct(const std::string& room_url) {
  try {
    const std::optional<RoomInfo> room = options_.fetch_room(room_url);
    if (!room) {
      set_state("error");
      return result(false, "无法获取直播间信息，请检查 URL");
    }
    const std::string& room_id = room->room_id;
    const std::string connected_text = "房间 " + room_id;
    const Json status{{"running", true}, {"room_id", room_id}};

    bool already_serving = false;
    std::unique_ptr<DirectClient> previous_client;
    std::optional<std::string> previous_room;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      if (client_ && client_->is_running() && room_id_ == room_id) {
        connection_state_ = "running";
        already_serving = true;
      } else {
        connection_state_ = "starting";
        previous_client = std::move(client_);
        previous_room = room_id_;
      }
    }
    if (already_serving) {
      window_status(true, connected_text);
      broadcast_("douyin_monitor_status", status);
      return result(true, "已连接直播间 " + room_id);
    }

    if (previous_client) {
      previous_client->stop();
      previous_client.reset();
    }
    // The same room started again keeps the comments the front-end already shows.
    if (!previous_room || *previous_room != room_id) {
      broadcast_("danmaku_clear", Json::object());
    }

    auto signer = [this, life = lifeline_](const std::string& stub) -> std::string {
      if (!life->enter()) return {};
      Lifeline::Leave leave{*life};
      return _get_frontend_signature(stub);
    };
    std::unique_ptr<DirectClient> client =
        options_.make_client(*room, message_sink(), std::move(signer));
    if (!client) throw std::runtime_error("无法创建弹幕客户端");
    client->start();

    std::unique_ptr<DirectClient> displaced;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      displaced = std::exchange(client_, std::move(client));
      room_id_ = room_id;
      connection_state_ = "running";
    }
    // A start that overlapped this one lost the race; its client must not run on unseen.
    if (displaced) displaced->stop();

    window_status(true, connected_text);
    broadcast_("douyin_monitor_status", status);
    save_danmaku_url(room_url);
    spdlog::info("[弹幕] 已连接直播间 {}", room_id);
    return result(true, "已连接直播间 " + room_id);
  } catch (const std::exception& e) {
    set_state("error");
    spdlog::error("[弹幕] 启动弹幕失败: {}", e.what());
    return result(false, e.what());
  }
}

Json DanmakuService::stop_danmaku() {
  try {
    if (DouyinMonitor* monitor = douyin_monitor();
        monitor != nullptr && monitor->douyin_monitor_running()) {
      monitor->stop_douyin_monitor();
    }
    std::unique_ptr<DirectClient> client;
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      if (client_) {
        connection_state_ = "stopping";
        client = std::move(client_);
        room_id_.reset();
      } else {
        connection_state_ = "stopped";
      }
    }
    if (!client) return result(true, "弹幕未在运行");

    client->stop();
    client.reset();
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      // A start that came in meanwhile owns the state now.
      if (!client_) connection_state_ = "stopped";
    }
    window_status(false, "");
    broadcast_("douyin_monitor_status", Json{{"running", false}, {"room_id", nullptr}});
    spdlog::info("[弹幕] 弹幕已停止");
    return result(true, "弹幕已停止");
  } catch (const std::exception& e) {
    set_state("error");
    spdlog::error("[弹幕] 停止弹幕失败: {}", e.what());
    return result(false, e.what());
  }
}

FeedStatusSink DanmakuService::feed_status_sink(std::string source) {
  return [this, life = lifeline_, source = std::move(source)](net::FeedState state,
                                                              const std::string& detail) {
    if (!life->enter()) return;
    Lifeline::Leave leave{*life};
    on_feed_status(source, state, detail);
  };
}

void DanmakuService::on_feed_status(const std::string& source, net::FeedState state,
                                    const std::string& detail) {
  net::FeedStatus* feed = nullptr;
  std::optional<std::string> room;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    for (const auto& f : feeds_) {
      if (f->source() == source) feed = f.get();
    }
    if (feed == nullptr) {
      feeds_.push_back(std::make_unique<net::FeedStatus>(source, broadcast_, clock_));
      feed = feeds_.back().get();
    }
    room = room_id_;
  }
  if (!feed->set(state, detail)) return;
  switch (state) {
    case net::FeedState::connected:
      window_status(true, room ? "房间 " + *room : std::string());
      break;
    case net::FeedState::reconnecting:
      window_status(false, "弹幕重连中：" + detail);
      break;
    case net::FeedState::silent:
      window_status(false, "弹幕中断：" + detail);
      break;
    case net::FeedState::failed:
      spdlog::error("[弹幕] {} 连接失败: {}", source, detail);
      window_status(false, "弹幕连接失败：" + detail);
      break;
    case net::FeedState::stopped:
      break;
  }
}

Json DanmakuService::feed_statuses() const {
  Json list = Json::array();
  std::lock_guard<std::mutex> lock(state_mutex_);
  for (const auto& f : feeds_) list.push_back(f->snapshot());
  return list;
}

Json DanmakuService::comment_diagnostics() const {
  const std::int64_t now = common::steady_ns();
  const auto entry = [now](const char* source, const common::EventRate& rate, Json state) {
    const std::int64_t last = rate.last_ns();
    return Json{{"source", source},
                {"comments_last_minute", rate.last_minute(now)},
                {"last_comment_age_ms", last == 0 ? Json(nullptr) : Json((now - last) / 1'000'000)},
                {"state", std::move(state)}};
  };
  Json list = Json::array();
  list.push_back(entry(kDefaultPlatform, douyin_rate_, connection_state()));
  if (other_rate_.last_ns() != 0) list.push_back(entry("other", other_rate_, nullptr));
  return list;
}

Json DanmakuService::get_danmaku_status() const {
  DanmakuWindow* window = nullptr;
  DouyinMonitor* monitor = nullptr;
  bool client_running = false;
  Json room = nullptr;
  std::string state;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    window = window_service_;
    monitor = douyin_monitor_;
    client_running = client_ && client_->is_running();
    if (room_id_) room = *room_id_;
    state = connection_state_;
  }

  bool visible = false;
  bool window_exists = false;
  std::string window_state = "not_created";
  if (window != nullptr) {
    visible = window->danmaku_window_visible();
    window_exists = window->danmaku_window() != nullptr;
    window_state = window->danmaku_window_state();
  }

  const bool monitor_running = monitor != nullptr && monitor->douyin_monitor_running();
  if (monitor_running) {
    const std::optional<std::string> pending = monitor->pending_room_url();
    if (pending && !pending->empty()) room = *pending;
    state = "running";
  }
  const bool running = client_running || monitor_running;
  if (!running && state == "running") state = "stopped";

  return Json{{"running", running},           {"room_id", room},
              {"visible", visible},           {"window_exists", window_exists},
              {"window_state", window_state}, {"connection_state", state}};
}

// ---- comment intake ----

void DanmakuService::_on_danmaku_message(const CommentView& comment) {
  CommentView record = comment;
  if (record.username.empty()) record.username = kDefaultUsername;
  if (record.platform.empty()) record.platform = kDefaultPlatform;
  // Anonymous viewers share one id on the site; their display name tells them apart here.
  char anonymous[18];
  if (record.user_id == kAnonymousUserId) record.user_id = anonymous_id(record.username, anonymous);

  // Written straight to text: building a JSON value for it and then its text cost more than
  // the rest of a comment's way from the push frame.
  // The buffer only grows (up to a bound), so it is not filled afresh for every comment.
  thread_local std::string buffer;
  const std::size_t bound = danmaku_event_json_bound(record);
  if (buffer.size() < bound) buffer.resize(bound);
  const char* end = nullptr;
  try {
    end = write_danmaku_event_json(buffer.data(), record);
  } catch (const std::invalid_argument&) {
    // A text that is not UTF-8 can be neither sent nor saved; kept, it would fail its whole
    // batch, and thrown, it would end the source's connection.
    spdlog::warn("[弹幕] 弹幕文本不是有效的 UTF-8，已丢弃 (id={})", utf8_safe_id(record.id));
    return;
  }

  if (DanmakuWindow* window = window_service();
      window != nullptr && window->danmaku_window_visible()) {
    window->safe_eval("addDanmaku(" + js_literal(record.username) + ", " +
                      js_literal(record.content) + ");");
  }

  options_.broadcast_text(
      "danmaku_message",
      std::string_view(buffer.data(), static_cast<std::size_t>(end - buffer.data())));
  if (common::live_measurements()) {
    const std::int64_t now = common::steady_ns();
    (record.platform == kDefaultPlatform ? douyin_rate_ : other_rate_).note(now);
    if (const std::int64_t arrived = common::current_arrival_ns(); arrived != 0) {
      common::comment_handoffs().record(now - arrived);
    }
  }
  // One very long comment does not keep its buffer for the thread's life.
  if (buffer.size() > kKeptEventBuffer) std::string().swap(buffer);
  if (record.user_id.empty() || record.id.empty()) return;

  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(buffer_mutex_);
    // The saver only needs waking when its wait changes: for a first comment while it waits
    // for work without a deadline, and for a full batch (it saves at once). Others just move
    // the quiet spell on, which a timed wait notices when it ends.
    wake = danmaku_buffer_.empty() && !saver_armed_;
    danmaku_buffer_.push_back(record);
    quiet_until_ = clock_.now() + kSaveDelay;
    if (danmaku_buffer_.size() >= kBatchSize) {
      // Logged out it goes here, as the saver would drop it: waking the saver only to discard
      // it would cost a thread switch for every batch of a room watched logged out.
      if (!drop_buffer_if_logged_out()) {
        save_now_ = true;
        wake = true;
      } else {
        wake = false;
      }
    }
    if (!saver_started_) {
      try {
        common::spawn("danmaku-save", guarded([this] { _run_saver(); }));
        saver_started_ = true;
      } catch (const std::exception& e) {
        spdlog::error("[弹幕] 无法启动弹幕保存线程: {}", e.what());
      }
    }
  }
  if (wake) saver_wake_.set();
}

void DanmakuService::_run_saver() {
  // Waits for work without a deadline of its own; the wake-up signal ends every wait.
  constexpr common::Clock::duration kIdleWait = std::chrono::hours(1);
  // After a full batch more comments are likely on their way: a timed wait then spares every
  // next batch's first comment a wake-up of this thread.
  bool just_saved = false;
  for (;;) {
    bool save = false;
    common::Clock::duration wait = kIdleWait;
    {
      std::lock_guard<std::mutex> lock(buffer_mutex_);
      if (saver_stopping_) return;
      // Reset under the lock: a comment added after this sets it again and ends the wait below.
      saver_wake_.reset();
      saver_armed_ = false;
      if (!danmaku_buffer_.empty()) {
        const auto now = clock_.now();
        if (save_now_ || now >= quiet_until_) {
          save = true;
          save_now_ = false;
        } else {
          // The quiet spell only moves later, so waking at its present end is never too late.
          wait = quiet_until_ - now;
          saver_armed_ = true;
        }
      } else if (just_saved) {
        wait = kSaveDelay;
        saver_armed_ = true;
      }
    }
    just_saved = save;
    if (save) {
      _save_danmaku_batch();
      continue;
    }
    clock_.wait_for(saver_wake_, wait);
  }
}

bool DanmakuService::drop_buffer_if_logged_out() {
  if (backend_.is_logged_in()) return false;
  spdlog::debug("[弹幕] 未登录，{} 条弹幕不保存", danmaku_buffer_.size());
  danmaku_buffer_.clear();
  return true;
}

void DanmakuService::_save_danmaku_batch() {
  CommentBatch taken;
  Json users = Json::array();
  // Counts this save as running from the moment it takes the buffer until it has ended.
  struct Running {
    DanmakuService& owner;
    bool counted = false;
    ~Running() {
      if (!counted) return;
      {
        std::lock_guard<std::mutex> lock(owner.buffer_mutex_);
        --owner.saves_running_;
      }
      owner.saves_idle_.notify_all();
    }
  } running{*this};
  {
    std::lock_guard<std::mutex> lock(buffer_mutex_);
    if (danmaku_buffer_.empty() || drop_buffer_if_logged_out()) return;
    ++saves_running_;
    running.counted = true;
    taken.swap(danmaku_buffer_);
    danmaku_buffer_.swap(spare_buffer_);
    taken.for_each([&](const CommentView& r) {
      // A viewer's profile goes out once per process, whether or not that batch arrives.
      if (r.user_id.empty() || danmaku_user_cache_.contains(r.user_id)) return;
      danmaku_user_cache_.emplace(r.user_id);
      Json avatars = Json::array();
      for (std::size_t i = 0; i < r.avatarThumb.size(); ++i) avatars.push_back(r.avatarThumb[i]);
      users.push_back(Json{{"user_id", r.user_id},
                           {"user_short_id", r.user_short_id},
                           {"username", r.username.empty() ? kDefaultUsername : r.username},
                           {"sec_uid", r.secUid},
                           {"avatar_thumb", std::move(avatars)},
                           {"platform", r.platform.empty() ? kDefaultPlatform : r.platform}});
    });
  }

  const std::string created_at = common::utc_millisecond_time(clock_.system_now());
  const Json session_id = session_.current_session_id();
  Json messages = Json::array();
  taken.for_each([&](const CommentView& r) {
    messages.push_back(Json{{"id", r.id},
                            {"user_id", r.user_id},
                            {"session_id", session_id},
                            {"content", r.content},
                            {"timestamp", r.timestamp},
                            {"created_at", created_at},
                            {"platform", r.platform.empty() ? kDefaultPlatform : r.platform}});
  });
  Json body{{"messages", std::move(messages)}, {"users", std::move(users)}};
  const std::size_t count = taken.size();
  // Its buffers serve the next batch.
  taken.clear();
  {
    std::lock_guard<std::mutex> lock(buffer_mutex_);
    spare_buffer_.swap(taken);
  }

  try {
    const auto response = backend_.save_danmaku_messages(std::move(body));
    if (!response) {
      spdlog::debug("[弹幕] 未登录，{} 条弹幕不保存", count);
    } else if (!response->ok()) {
      spdlog::error("[弹幕] 批量保存弹幕失败: {}", response->status);
    } else {
      spdlog::debug("[弹幕] 已保存 {} 条弹幕", count);
    }
  } catch (const std::exception& e) {
    spdlog::error("[弹幕] 批量保存弹幕出错: {}", e.what());
  }
}

void DanmakuService::flush_danmaku_buffer() {
  bool buffered = false;
  {
    std::lock_guard<std::mutex> lock(buffer_mutex_);
    buffered = !danmaku_buffer_.empty();
  }
  // What arrives during the save stays buffered for the saver's next quiet spell.
  if (buffered) _save_danmaku_batch();
  // A batch the saver took just before is stored before the caller closes the session or logs
  // out; the request's own time-out bounds the wait.
  std::unique_lock<std::mutex> lock(buffer_mutex_);
  if (!saves_idle_.wait_for(lock, std::chrono::seconds(backend::kDefaultTimeoutSeconds + 1),
                            [&] { return saves_running_ == 0; })) {
    spdlog::warn("[弹幕] 保存中的弹幕未及时完成");
  }
}

// ---- back-end ----

bool DanmakuService::save_danmaku_url(const std::string& url) {
  try {
    const auto response = backend_.put_settings(Json{{"app", Json{{"danmaku_room_url", url}}}});
    if (!response) return false;
    if (!response->ok()) {
      spdlog::warn("[弹幕] 保存直播间地址失败: {}", response->status);
      return false;
    }
    spdlog::info("[弹幕] 直播间地址已保存: {}", url);
    return true;
  } catch (const std::exception& e) {
    spdlog::error("[弹幕] 保存直播间地址出错: {}", e.what());
    return false;
  }
}

std::string DanmakuService::get_saved_danmaku_url() {
  try {
    const auto response = backend_.get_settings();
    if (!response || !response->ok()) return {};
    const Json body = response->json();
    const Json settings = body.is_object() && body.contains("data") ? body["data"] : body;
    const Json app = common::member(settings, "app");
    Json value = common::member(app, "danmaku_room_url");
    if (value.is_object()) value = common::member(value, "value");
    if (!common::truthy(value)) return {};
    return common::value_text(value);
  } catch (const std::exception& e) {
    spdlog::error("[弹幕] 读取直播间地址出错: {}", e.what());
    return {};
  }
}

bool DanmakuService::mark_danmaku_user_read(const Json& user_id) {
  if (!backend_.is_logged_in()) {
    spdlog::warn("⚠️ [弹幕] 未登录，无法标记已读");
    return false;
  }
  try {
    const auto response =
        backend_.mark_danmaku_user_read(user_id, common::utc_millisecond_time(clock_.system_now()));
    if (!response) return false;
    if (!response->ok()) {
      spdlog::warn("[弹幕] 标记已读失败: {}", response->status);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    spdlog::error("[弹幕] 标记已读出错: {}", e.what());
    return false;
  }
}

// ---- the signature from the front-end ----

std::string DanmakuService::_get_frontend_signature(const std::string& stub) {
  std::shared_ptr<ui::Window> window;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    window = main_window_;
  }
  if (!window) {
    spdlog::warn("[弹幕] 主窗口未设置，无法获取签名");
    return {};
  }
  try {
    const ui::EvalResult answer = window->evaluate(
        "window.getDouyinSignature(" + js_literal(stub) + ")", options_.signature_timeout);
    if (!answer.ok) {
      spdlog::error("[弹幕] 前端签名失败: {}", answer.error);
      return {};
    }
    if (!common::truthy(answer.value)) return {};
    return common::value_text(answer.value);
  } catch (const std::exception& e) {
    spdlog::error("[弹幕] 前端签名失败: {}", e.what());
    return {};
  }
}

std::string DanmakuService::get_douyin_signature(const std::string& room_id,
                                                 const std::string& user_unique_id) {
  try {
    const std::string stub = x_ms_stub(room_id, user_unique_id);
    spdlog::info("[弹幕] X-MS-STUB: {}", stub);
    return _get_frontend_signature(stub);
  } catch (const std::exception& e) {
    spdlog::error("[弹幕] 获取签名失败: {}", e.what());
    return {};
  }
}

}  // namespace tarnwick::comments
