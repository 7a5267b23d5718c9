#include "comments/douyin_service.hpp"

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "comments/douyin.pb.h"
#include "comments/douyin_danmaku_client.hpp"
#include "comments/push_wire.hpp"
#include "common/base64.hpp"
#include "common/gzip.hpp"
#include "common/json_text.hpp"
#include "ui/bridge_host.hpp"
#include "ui/toolkit.hpp"

namespace tarnwick::comments {

namespace {

constexpr const char* kWindowTitle = "dozadu";
constexpr const char* kMarkerScript = "Boolean(window.__douyin_interceptor_injected__)";
constexpr const char* kMuteScript =
    "(function () { var n = 0; document.querySelectorAll('video, audio').forEach(function (m) {"
    " try { m.muted = true; m.defaultMuted = true; m.volume = 0; n++; } catch (e) {} });"
    " return n; })()";
// The base64 text of the largest frame read at all: what the direct path drops unread is not
// decoded here either.
constexpr std::size_t kMaxEncodedFrame = (kMaxPushFrameBytes + 2) / 3 * 4;

Json processed(std::size_t count) { return Json{{"success", true}, {"processed", count}}; }

bool gzip_magic(std::string_view bytes) {
  return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0x1f &&
         static_cast<unsigned char>(bytes[1]) == 0x8b;
}

std::string_view decimal(char (&out)[24], std::uint64_t value) {
  return std::string_view(out, static_cast<std::size_t>(common::write_decimal(out, value) - out));
}

std::string_view decimal(char (&out)[24], std::int64_t value) {
  return std::string_view(out,
                          static_cast<std::size_t>(common::write_json_integer(out, value) - out));
}

// A single-quoted JavaScript string literal's contents. Line terminators are escaped too: raw,
// they would end the literal and fail the script.
std::string single_quoted(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (text.substr(i, 3) == "\xe2\x80\xa8" || text.substr(i, 3) == "\xe2\x80\xa9") {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The room part of an address: without trailing "/", its last segment, cut at the first "?".
std::string room_part(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  const auto slash = url.rfind('/');
  std::string last = slash == std::string::npos ? url : url.substr(slash + 1);
  return last.substr(0, last.find('?'));
}

// Texts for a log line, whatever bytes the page sent.
std::string loggable(std::string_view text) {
  std::string out(text.substr(0, 200));
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  }
  return out;
}

}  // namespace

DouyinService::DouyinService(net::BroadcastFn broadcast, CommentSink sink,
                             DouyinServiceOptions options)
    : broadcast_(std::move(broadcast)),
      sink_(std::move(sink)),
      options_(std::move(options)),
      home_url_(options_.home_url.empty() ? "https://" + options_.site_host : options_.home_url),
      clock_(options_.clock != nullptr ? *options_.clock : common::real_clock()),
      silence_watch_("douyin-silence", "[抖音]", tasks_, options_.on_feed_status,
                     SilenceWatch::Steps{[this] { return page_live(); },
                                         [this] {
                                           if (auto window = douyin_window()) ensure_hook(window);
                                         },
                                         [this] {
                                           if (auto window = douyin_window()) {
                                             reload_page(*window, "location.reload()",
                                                         options_.timings.eval_timeout);
                                           }
                                         }},
                     options_.timings.silence_limit, options_.timings.slow_retry),
      tasks_(clock_) {
  if (!broadcast_) broadcast_ = [](const std::string&, const Json&) {};
  page_bridge_ = std::make_shared<CallbackBridge>(
      std::vector<std::pair<std::string, CallbackBridge::Callback>>{
          {"on_douyin_raw_ws_data", [this](const Json& d) { return on_douyin_raw_ws_data(d); }},
          {"on_douyin_login_status", [this](const Json& d) { return on_douyin_login_status(d); }},
          {"on_douyin_hook_status", [this](const Json& d) { return on_douyin_hook_status(d); }},
          {"on_douyin_live_ended", [this](const Json& d) { return on_douyin_live_ended(d); }}});
}

DouyinService::~DouyinService() {
  page_bridge_->detach();
  periodic_check_.stop();
  silence_watch_.halt();
  tasks_.close();
  std::shared_ptr<ui::Window> window;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    window = std::move(douyin_window_);
  }
  if (window) {
    _destroying_window = true;
    window->destroy();
  }
}

void DouyinService::set_danmaku_window_service(DanmakuWindow* service) {
  std::lock_guard<std::mutex> lock(mutex_);
  window_service_ = service;
}

std::optional<std::string> DouyinService::pending_room_url() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return _pending_room_url;
}

std::shared_ptr<ui::Window> DouyinService::douyin_window() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return douyin_window_;
}

void DouyinService::window_status(bool connected, const std::string& text) {
  DanmakuWindow* service = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    service = window_service_;
  }
  if (service != nullptr) service->update_status(connected, text);
}

void DouyinService::broadcast(const std::string& type, const Json& data) {
  broadcast_event(broadcast_, "[抖音]", type, data);
}

// A page that is not on a room the monitor was started for, that waits for a login or that says
// the broadcast has ended has no comments to hand over: its quiet is no silence.
bool DouyinService::page_live() const {
  if (!douyin_monitor_running_ || _live_ended || !pending_room_url()) return false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (_last_need_login == true) return false;
  }
  const auto window = douyin_window();
  return window && window->exists();
}

bool DouyinService::is_site_address(const std::string& url) const {
  return !options_.site_host.empty() && url.find(options_.site_host) != std::string::npos;
}

std::optional<std::string> DouyinService::load_script() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!script_text_) script_text_ = read_text_file(options_.script_path);
  return script_text_;
}

// ---- opening ----

Json DouyinService::start_douyin_monitor(const std::string& initial_url, bool show_window) {
  _window_visible_requested = show_window;
  try {
    if (auto window = douyin_window(); window && window->exists()) {
      if (!initial_url.empty() && is_site_address(initial_url)) navigate_to_room(initial_url);
      if (show_window) {
        window->show();
      } else {
        apply_visibility();
      }
      douyin_monitor_running_ = true;
      _live_ended = false;
      silence_watch_.start();
      return monitor_result(true, show_window ? "抖音弹幕监听已恢复" : "抖音页面已在后台恢复");
    }
  } catch (const std::exception& e) {
    spdlog::warn("[抖音] 恢复抖音窗口失败，将重新创建: {}", e.what());
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    douyin_window_.reset();
  }

  const std::optional<std::string> script = load_script();
  if (!script) {
    spdlog::error("❌ [抖音] 拦截器文件不存在: {}", options_.script_path.string());
    return monitor_result(false, "拦截器文件不存在");
  }
  try {
    if (options_.toolkit == nullptr) throw std::runtime_error("没有可用的窗口工具包");
    std::string address = initial_url;
    if (address.empty()) address = pending_room_url().value_or("");
    if (address.empty()) address = home_url_;

    ui::WindowOptions window_options;
    window_options.title = kWindowTitle;
    window_options.width = 1400;
    window_options.height = 900;
    window_options.resizable = true;
    window_options.on_top = show_window;
    window_options.hidden = !show_window;
    window_options.bridge = page_bridge_;
    window_options.foreign_site = true;
    // Only the live site's own pages reach the callbacks; anything else the window may be
    // sent to (a login redirect, a link) is refused.
    window_options.bridge_origins = {ui::origin_of(home_url_)};
    std::shared_ptr<ui::Window> window = options_.toolkit->create_window(window_options);

    processed_msg_ids.clear();
    periodic_check_.stop();
    _login_window_forced = false;
    _ws_hooked = false;
    _reload_attempted = false;

    std::weak_ptr<ui::Window> weak = window;
    auto gate = tasks_.gate();
    // Set while a reload after the page's process ended has not yet brought a page.
    auto crash_reload = std::make_shared<std::atomic<bool>>(false);
    window->on_loaded([this, gate, weak, crash_reload] {
      const MonitorTasks::Pass pass = MonitorTasks::enter(gate);
      auto window = weak.lock();
      if (!pass || !window || douyin_window() != window) return;
      *crash_reload = false;
      _ws_hooked = false;
      _live_ended = false;
      const std::string text = load_script().value_or("");
      // At once, before anything waits: the page's socket may open any moment now.
      window->evaluate_async(text, [](const ui::EvalResult& r) {
        if (!r.ok) spdlog::debug("[抖音] 注入拦截器失败: {}", r.error);
      });
      tasks_.spawn("douyin-load", [this, window] { handle_page_load(window); });
    });
    // A hidden page whose process ended would leave the monitor running with nothing to read:
    // it is loaded again, and its load installs the hook anew. A page that ends again before it
    // has loaded is left alone.
    window->on_page_crashed([this, gate, weak, crash_reload](const std::string& reason) {
      const MonitorTasks::Pass pass = MonitorTasks::enter(gate);
      auto window = weak.lock();
      if (!pass || !window || douyin_window() != window) return;
      _ws_hooked = false;
      if (crash_reload->exchange(true)) {
        spdlog::warn("⚠️ [抖音] 抖音页面再次崩溃 ({})，不再重新加载",
                     loggable(reason));
        return;
      }
      spdlog::warn("⚠️ [抖音] 抖音页面崩溃 ({})，重新加载页面",
                   loggable(reason));
      window->reload();
    });
    window->on_closing([this, gate] {
      const MonitorTasks::Pass pass = MonitorTasks::enter(gate);
      if (!pass || _destroying_window) return true;
      return on_closing();
    });
    {
      std::lock_guard<std::mutex> lock(mutex_);
      douyin_window_ = window;
    }
    douyin_monitor_running_ = true;
    _live_ended = false;
    silence_watch_.start();
    // Loaded only now, so that the first page's load cannot come before the handler.
    window->load_url(address);
    spdlog::info("✅ [抖音] 抖音监听窗口已创建: {}", address);
    return monitor_result(true,
                          show_window ? "抖音监听窗口已打开，请登录" : "抖音页面已在后台加载");
  } catch (const std::exception& e) {
    spdlog::error("❌ [抖音] 打开抖音窗口失败: {}", e.what());
    return monitor_result(false, e.what());
  }
}

Json DouyinService::start_with_room(const std::string& room_url) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    _pending_room_url = room_url;
  }
  _window_visible_requested = false;
  if (douyin_window() && _is_logged_in) {
    Json result = navigate_to_room(room_url);
    if (result.value("success", false)) {
      _live_ended = false;
      silence_watch_.start();
      apply_visibility();
      broadcast("douyin_monitor_status", Json{{"running", true}, {"room_url", room_url}});
    }
    return result;
  }
  Json result = start_douyin_monitor(room_url, false);
  if (result.value("success", false)) result["message"] = "抖音页面已在后台加载";
  return result;
}

Json DouyinService::navigate_to_room(const std::string& room_url) {
  const std::shared_ptr<ui::Window> window = douyin_window();
  if (!window) return monitor_result(false, "抖音窗口未打开");
  if (!is_site_address(room_url)) return monitor_result(false, "无效的直播间 URL");
  const std::string address = room_url.rfind("http", 0) == 0 ? room_url : "https://" + room_url;
  const ui::EvalResult result = window->evaluate(
      "window.location.href = '" + single_quoted(address) + "'", options_.timings.eval_timeout);
  if (!result.ok) return monitor_result(false, result.error);
  spdlog::info("[抖音] 正在跳转到: {}", address);
  return monitor_result(true, "正在跳转到: " + address);
}

// ---- each page ----

void DouyinService::handle_page_load(std::shared_ptr<ui::Window> window) {
  const std::uint64_t load = ++page_loads_;
  const DouyinTimings& t = options_.timings;
  if (!wait_for_page_bridge(*window, tasks_, t.bridge_wait, t.bridge_poll, t.eval_timeout)) {
    spdlog::debug("[抖音] 页面的 bridge 对象未在 {} 毫秒内就绪", t.bridge_wait.count());
  }
  if (tasks_.closing() || douyin_window() != window) return;
  ensure_hook(window);
  mute(window);
  apply_visibility();
  start_periodic_check();
  schedule_reload_check(window, load);
}

bool DouyinService::ensure_hook(const std::shared_ptr<ui::Window>& window) {
  const std::optional<std::string> script = load_script();
  if (!window || !script) return false;
  const ui::EvalResult marker = window->evaluate(kMarkerScript, options_.timings.eval_timeout);
  if (marker.ok && marker.value == Json(true)) return true;
  const ui::EvalResult injected = window->evaluate(*script, options_.timings.eval_timeout);
  if (!injected.ok) {
    spdlog::debug("[抖音] 重新注入拦截器失败: {}", injected.error);
    return false;
  }
  spdlog::info("🔍 [抖音] 页面已重新加载，拦截器已重新注入");
  mute(window);
  return true;
}

void DouyinService::mute(const std::shared_ptr<ui::Window>& window) {
  const ui::EvalResult result = window->evaluate(kMuteScript, options_.timings.eval_timeout);
  if (!result.ok) spdlog::debug("[抖音] 页面静音失败: {}", result.error);
}

void DouyinService::apply_visibility() {
  if (_window_visible_requested) return;
  if (auto window = douyin_window()) window->hide();
}

void DouyinService::show_for_login() {
  auto window = douyin_window();
  if (!window) return;
  _login_window_forced = true;
  _window_visible_requested = true;
  window->set_on_top(true);
  window->show();
}

void DouyinService::restore_after_login() {
  auto window = douyin_window();
  if (!window || !_login_window_forced.exchange(false)) return;
  _window_visible_requested = false;
  window->set_on_top(false);
  apply_visibility();
}

void DouyinService::schedule_reload_check(std::shared_ptr<ui::Window> window, std::uint64_t load) {
  tasks_.spawn("douyin-reload", [this, window, load] {
    if (!tasks_.pause(options_.timings.reload_check)) return;
    if (_ws_hooked || !douyin_monitor_running_ || douyin_window() != window || !window->exists()) {
      return;
    }
    // The check is about the page whose load started it; a later page has a check of its own.
    if (page_loads_ != load) return;
    if (_reload_attempted.exchange(true)) return;
    // With a room to show, only the room's page is reloaded. The page decides in the same script
    // that reloads it: a reload of the home page a login leads to would otherwise cancel the
    // navigation to the room begun at the same moment, and capture would never start.
    const std::optional<std::string> room = pending_room_url();
    const std::string part = room && is_site_address(*room) ? room_part(*room) : std::string();
    const std::string script = part.empty() ? "location.reload(), true"
                                            : "location.href.indexOf('" + single_quoted(part) +
                                                  "') === -1 ? false : (location.reload(), true)";
    const ui::EvalResult result = window->evaluate(script, options_.timings.eval_timeout);
    if (!result.ok) {
      spdlog::debug("[抖音] 重新加载页面失败: {}", result.error);
    } else if (result.value == Json(false)) {
      _reload_attempted = false;
      return;
    }
    spdlog::info("🔍 [抖音] 3 秒内未捕获弹幕连接，重新加载页面");
  });
}

void DouyinService::start_periodic_check() {
  periodic_check_.start(tasks_, "douyin-check", options_.timings.check_interval, [this] {
    auto window = douyin_window();
    if (!window || !douyin_monitor_running_) return false;
    ensure_hook(window);
    const ui::EvalResult address =
        window->evaluate("window.location.href", options_.timings.eval_timeout);
    if (address.ok) spdlog::debug("[抖音] 定期检查，当前页面: {}", address.value.dump());
    return true;
  });
}

bool DouyinService::on_closing() {
  tasks_.spawn("douyin-hide", [this] {
    if (!tasks_.pause(options_.timings.hide_delay)) return;
    try {
      if (auto window = douyin_window()) window->hide();
      broadcast("douyin_window_closed", Json{{"running", true}, {"hidden", true}});
    } catch (const std::exception& e) {
      spdlog::debug("[抖音] 隐藏抖音窗口失败: {}", e.what());
    }
  });
  return false;
}

// ---- login, hook state, end of broadcast ----

Json DouyinService::on_douyin_login_status(const Json& data) {
  try {
    bool need_login = false;
    if (data.is_object() && data.contains("need_login") && !data["need_login"].is_null()) {
      if (!data["need_login"].is_boolean()) throw std::invalid_argument("need_login 不是布尔值");
      need_login = data["need_login"].get<bool>();
    }
    std::optional<bool> previous;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      previous = _last_need_login;
      _last_need_login = need_login;
    }
    broadcast("douyin_login_status", Json{{"need_login", need_login}});

    if (need_login) {
      if (previous != true) spdlog::info("🔍 [抖音] 页面需要登录，显示抖音窗口");
      _is_logged_in = false;
      window_status(false, "等待登录");
      show_for_login();
      return Json{{"success", true}};
    }
    restore_after_login();
    if (!_is_logged_in.exchange(true)) {
      spdlog::info("✅ [抖音] 已登录");
      if (const std::optional<std::string> pending = pending_room_url()) {
        std::string room = *pending;
        tasks_.spawn("douyin-login", [this, room] {
          if (!tasks_.pause(options_.timings.post_login_navigation)) return;
          std::string current;
          if (auto window = douyin_window()) {
            current = eval_text(*window, "window.location.href", options_.timings.eval_timeout);
          }
          if (is_site_address(room)) {
            const std::string part = room_part(room);
            if (!part.empty() && current.find(part) == std::string::npos) navigate_to_room(room);
          }
          apply_visibility();
          broadcast("douyin_monitor_status", Json{{"running", true}, {"room_url", room}});
        });
      }
    }
    return Json{{"success", true}};
  } catch (const std::exception& e) {
    spdlog::error("❌ [抖音] 处理登录状态失败: {}", e.what());
    return Json{{"success", false}};
  }
}

Json DouyinService::on_douyin_hook_status(const Json& data) {
  std::string status, message;
  try {
    status = text_member(data, "status");
    message = text_member(data, "message");
  } catch (const std::exception& e) {
    spdlog::debug("[抖音] 拦截器状态格式不对: {}", e.what());
  }
  spdlog::info("🔍 [抖音] 拦截器状态: {} {}", loggable(status), loggable(message));
  if (status == "hooked") {
    _ws_hooked = true;
    window_status(true, "已连接");
  }
  broadcast("douyin_hook_status", data.is_object() ? data : Json::object());
  return Json{{"success", true}};
}

Json DouyinService::on_douyin_live_ended(const Json& data) {
  std::string reason;
  try {
    reason = text_member(data, "reason");
  } catch (const std::exception&) {
  }
  if (reason.empty()) reason = "直播已结束";
  _live_ended = true;
  spdlog::info("🔍 [抖音] 直播已结束: {}", loggable(reason));
  window_status(false, reason);
  broadcast("douyin_live_ended", Json{{"ended", true}, {"reason", reason}});
  return Json{{"success", true}};
}

// ---- frames ----

Json DouyinService::on_douyin_raw_ws_data(const Json& data) {
  // Whatever the frame holds, the page's channel is delivering.
  silence_watch_.report();
  try {
    static const std::string kNone;
    const std::string* text = &kNone;
    if (data.is_object()) {
      if (const auto it = data.find("data"); it != data.end() && !it->is_null()) {
        if (!it->is_string()) throw std::invalid_argument("data is not text");
        text = &it->get_ref<const std::string&>();
      }
    }
    if (text->size() > kMaxEncodedFrame) throw std::length_error("帧过大");
    // Per thread: calls overlap, and each keeps its buffers for the next frame.
    thread_local std::string raw;
    if (!common::base64_decode_into(*text, raw)) throw std::invalid_argument("不是有效的 base64");
    if (raw.empty()) return processed(0);
    thread_local std::string frame_buffer;
    thread_local std::string payload_buffer;
    thread_local push_wire::FrameView frame;
    thread_local push_wire::ResponseView response;

    std::string_view bytes = raw;
    if (gzip_magic(bytes) && common::gunzip_into(bytes, kMaxPushPayloadBytes, frame_buffer)) {
      bytes = frame_buffer;
    }
    if (!push_wire::read_push_frame(bytes, frame))
      throw std::invalid_argument("PushFrame 解析失败");
    if (frame.payload.empty()) return processed(0);
    std::string_view payload = frame.payload;
    if ((frame.payload_encoding == "gzip" || gzip_magic(payload)) &&
        common::gunzip_into(payload, kMaxPushPayloadBytes, payload_buffer)) {
      payload = payload_buffer;
    }
    if (!push_wire::read_response(payload, response)) {
      throw std::invalid_argument("Response 解析失败");
    }

    std::size_t count = 0;
    for (const push_wire::MessageView& message : response.messages) {
      // A frame seen again (after the hook was installed anew) brings nothing twice; messages
      // without an id are never taken for repeats.
      if (message.msg_id != 0 && !processed_msg_ids.add_if_new(message.msg_id)) continue;
      const std::string_view method = message.method;
      if (method == "WebcastChatMessage") {
        count += deliver_chat(message.payload, message.msg_id);
        continue;
      }
      try {
        const int size = static_cast<int>(message.payload.size());
        if (method == "WebcastGiftMessage") {
          douyin::GiftMessage gift;
          if (gift.ParseFromArray(message.payload.data(), size)) {
            spdlog::debug("[抖音] 🎁 {} {}", loggable(gift.user().nickname()),
                          loggable(gift.describe()));
          }
        } else if (method == "WebcastMemberMessage") {
          douyin::MemberMessage member;
          if (member.ParseFromArray(message.payload.data(), size)) {
            spdlog::debug("[抖音] 👋 {} 进入直播间", loggable(member.user().nickname()));
          }
        } else if (method == "WebcastLikeMessage") {
          douyin::LikeMessage like;
          if (like.ParseFromArray(message.payload.data(), size)) {
            spdlog::debug("[抖音] 👍 {} 点赞 {}", loggable(like.user().nickname()), like.count());
          }
        }
      } catch (const std::exception& e) {
        spdlog::debug("[抖音] 消息解析失败: {}", e.what());
      }
    }
    return processed(count);
  } catch (const std::exception& e) {
    spdlog::debug("[抖音] 弹幕帧解析失败: {}", e.what());
    return Json{{"success", false}, {"error", e.what()}};
  }
}

std::size_t DouyinService::deliver_chat(std::string_view payload, std::int64_t msg_id) {
  try {
    thread_local push_wire::ChatView chat;
    if (!push_wire::read_chat(payload, chat)) {
      spdlog::debug("[抖音] ChatMessage 解析失败");
      return 0;
    }
    if (chat.content.empty()) return 0;
    char id[24], user_id[24], short_id[24];
    CommentView comment;
    comment.id = msg_id != 0 ? decimal(id, msg_id) : decimal(id, chat.common_msg_id);
    if (chat.user_id != 0) comment.user_id = decimal(user_id, chat.user_id);
    if (chat.short_id != 0) comment.user_short_id = decimal(short_id, chat.short_id);
    comment.username = chat.nickname.empty() ? std::string_view("匿名") : chat.nickname;
    comment.secUid = chat.sec_uid;
    comment.avatarThumb = TextList(std::span<const std::string_view>(chat.avatar_urls));
    comment.content = chat.content;
    constexpr auto kLatest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    comment.timestamp = chat.create_time != 0 && chat.create_time <= kLatest / 1000
                            ? static_cast<std::int64_t>(chat.create_time) * 1000
                            : now_ms(clock_);
    comment.platform = "douyin";
    if (spdlog::should_log(spdlog::level::debug)) {
      spdlog::debug("[抖音] 💬 {} {}: {}", comment.id, loggable(comment.username),
                    loggable(comment.content));
    }
    sink_(comment);
    return 1;
  } catch (const std::exception& e) {
    spdlog::debug("[抖音] 弹幕处理失败: {}", e.what());
    return 0;
  }
}

// ---- closing ----

void DouyinService::tear_down() {
  periodic_check_.stop();
  silence_watch_.stop();
  _is_logged_in = false;
  std::shared_ptr<ui::Window> window;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    _pending_room_url.reset();
    _last_need_login.reset();
    window = std::move(douyin_window_);
  }
  _window_visible_requested = true;
  processed_msg_ids.clear();
  if (!window) return;
  _destroying_window = true;
  try {
    window->destroy();
  } catch (const std::exception& e) {
    spdlog::warn("⚠️ [抖音] 销毁抖音窗口失败: {}", e.what());
  }
  _destroying_window = false;
}

Json DouyinService::stop_douyin_monitor() {
  try {
    if (!douyin_monitor_running_ && !douyin_window()) {
      return monitor_result(true, "抖音弹幕监听未在运行");
    }
    tear_down();
    douyin_monitor_running_ = false;
    spdlog::info("[抖音] 抖音弹幕监听页面已关闭");
    return monitor_result(true, "抖音弹幕监听页面已关闭");
  } catch (const std::exception& e) {
    return monitor_result(false, e.what());
  }
}

Json DouyinService::get_douyin_monitor_status() const {
  return Json{{"running", douyin_monitor_running_.load()}};
}

void DouyinService::destroy() {
  spdlog::info("🔍 [抖音] 正在销毁抖音监听...");
  periodic_check_.stop();
  douyin_monitor_running_ = false;
  tear_down();
  spdlog::info("✅ [抖音] 抖音监听已销毁");
}

}  // namespace tarnwick::comments
