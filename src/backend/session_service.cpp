#include "backend/session_service.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>

#include <spdlog/fmt/fmt.h>
#include <spdlog/spdlog.h>

#include "backend/backend_client.hpp"
#include "common/json_text.hpp"
#include "platform/clock.hpp"

namespace tarnwick::backend {

namespace {

// The current UTC time as "2025-03-07T09:05:01.123456" (no zone suffix), for a session the
// back-end created without telling its start.
std::string utc_now_iso() {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  const std::tm tm = platform::utc_calendar_time(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
}

// What dict.get(key, default) answers: the member when present (even null), else the default.
Json get_or(const Json& map, const char* key, Json fallback) {
  auto it = map.find(key);
  return it == map.end() ? fallback : *it;
}

std::string id_for_log(const Json& id) { return value_text(id); }

}  // namespace

std::string integer_text(const Json& value) {
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  if (value.is_number_unsigned()) return std::to_string(value.get<std::uint64_t>());
  if (value.is_number_float()) {
    // Only a whole number inside the range of int64 converts: casting one beyond it (1e21 from
    // the page) is undefined.
    constexpr double kTwoTo63 = 9223372036854775808.0;
    const double d = value.get<double>();
    if (d >= -kTwoTo63 && d < kTwoTo63 && d == std::trunc(d)) {
      return std::to_string(static_cast<std::int64_t>(d));
    }
  }
  if (value.is_string()) {
    const std::string& s = value.get_ref<const std::string&>();
    long long n = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (ec == std::errc() && end == s.data() + s.size()) return std::to_string(n);
  }
  return value_text(value);
}

SessionService::SessionService(std::shared_ptr<BackendClient> backend)
    : backend_(std::move(backend)),
      current_session_id_(nullptr),
      current_session_start_time_(nullptr),
      current_viewer_id_(nullptr) {}

// ---- sessions ----

Json SessionService::create_session() {
  try {
    auto response = backend_->create_session();
    if (!response) {
      spdlog::warn("❌ 未登录，无法创建 session");
      return nullptr;
    }
    // A 401 has already gone to the front-end as `account_disabled`.
    if (response->status >= 400) {
      spdlog::error("❌ 创建 session 失败: {}", response->status);
      return nullptr;
    }
    const Json data = data_map(response->json());
    const Json id = member(data, "id");
    if (!is_id(id)) {
      spdlog::error("❌ 创建 session 失败: 响应中没有 id");
      return nullptr;
    }
    const Json start = member(data, "start_time");
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      current_session_id_ = id;
      current_session_start_time_ = start.is_string() ? start : Json(nullptr);
      broadcast_state_ = "running";
    }
    spdlog::info("✅ 直播场次已创建: {}", id_for_log(id));
    return id;
  } catch (const std::exception& e) {
    spdlog::error("❌ 创建 session 失败: {}", e.what());
    return nullptr;
  }
}

bool SessionService::update_session(const Json& session_id, const Json& duration) {
  try {
    auto response = backend_->update_session(session_id, duration);
    if (!response) return false;
    if (!response->ok()) {
      spdlog::error("❌ 更新 session 失败: {}", response->status);
      return false;
    }
    spdlog::info("✅ 直播场次已更新: {}", id_for_log(session_id));
    return true;
  } catch (const std::exception& e) {
    spdlog::error("❌ 更新 session 失败: {}", e.what());
    return false;
  }
}

Json SessionService::get_sessions_by_month(const Json& year, const Json& month) {
  try {
    auto response = backend_->sessions_by_month(integer_text(year), integer_text(month));
    if (!response) return Json::array();
    if (!response->ok()) {
      spdlog::error("❌ 获取历史场次失败: {}", response->status);
      return Json::array();
    }
    return data_list(response->json());
  } catch (const std::exception& e) {
    spdlog::error("❌ 获取历史场次失败: {}", e.what());
    return Json::array();
  }
}

std::string SessionService::get_history_sessions(const Json& year, const Json& month) {
  try {
    return common::json_text(get_sessions_by_month(year, month), false);
  } catch (const std::exception& e) {
    spdlog::error("❌ 获取历史场次失败: {}", e.what());
    return "[]";
  }
}

Json SessionService::start_broadcast() {
  {
    std::lock_guard<std::mutex> transition(broadcast_transition_lock_);
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (broadcast_state_ == "starting") {
      return Json{{"success", true},
                  {"message", "开始直播进行中"},
                  {"sessionId", current_session_id_},
                  {"startTime", current_session_start_time_}};
    }
    if (truthy(current_session_id_)) {
      broadcast_state_ = "running";
      return Json{{"success", true},
                  {"message", "已有正在进行的直播场次"},
                  {"sessionId", current_session_id_},
                  {"startTime", current_session_start_time_}};
    }
    broadcast_state_ = "starting";
  }
  try {
    const Json id = create_session();
    if (truthy(id)) {
      Json start;
      {
        std::lock_guard<std::mutex> lock(state_mutex_);
        broadcast_state_ = "running";
        start = current_session_start_time_;
      }
      return Json{{"success", true},
                  {"sessionId", id},
                  {"startTime", start.is_null() ? Json(utc_now_iso()) : start}};
    }
    std::lock_guard<std::mutex> lock(state_mutex_);
    broadcast_state_ = "idle";
    return Json{{"success", false}, {"message", "创建直播场次失败"}};
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> lock(state_mutex_);
    broadcast_state_ = "idle";
    return Json{{"success", false}, {"message", e.what()}};
  }
}

bool SessionService::end_broadcast(const Json& duration) {
  const auto [session_id, start_time] = current_session();
  (void)start_time;
  if (!truthy(session_id)) {
    spdlog::warn("⚠️ 没有正在进行的直播场次");
    std::lock_guard<std::mutex> lock(state_mutex_);
    broadcast_state_ = "idle";
    return false;
  }
  DanmakuHook* danmaku = nullptr;
  try {
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      danmaku = danmaku_service_;
    }
    if (danmaku != nullptr) danmaku->flush_danmaku_buffer();
    update_session(session_id, duration);
    const Json viewer = current_viewer_id();
    if (truthy(viewer)) {
      update_viewer(viewer, Json{{"final_duration", duration}, {"is_finished", true}});
      set_current_viewer_id(nullptr);
    }
    std::lock_guard<std::mutex> lock(state_mutex_);
    current_session_id_ = nullptr;
    current_session_start_time_ = nullptr;
    broadcast_state_ = "idle";
  } catch (const std::exception& e) {
    spdlog::error("❌ 结束直播失败: {}", e.what());
    std::lock_guard<std::mutex> lock(state_mutex_);
    broadcast_state_ = "idle";
    return false;
  }
  if (danmaku != nullptr) {
    try {
      danmaku->stop_danmaku();
    } catch (const std::exception& e) {
      spdlog::error("停止弹幕失败: {}", e.what());
    }
  }
  spdlog::info("✅ 直播已结束: {}", id_for_log(session_id));
  return true;
}

Json SessionService::get_current_session_info() const {
  const auto [id, start] = current_session();
  if (!truthy(id)) return nullptr;
  return Json{{"id", id}, {"startTime", start}, {"endTime", nullptr}, {"duration", nullptr}};
}

Json SessionService::get_current_session_id() const { return current_session_id(); }

std::string SessionService::get_session_danmaku_messages(const Json& session_id) {
  if (!truthy(session_id)) return "[]";
  try {
    auto response = backend_->session_danmaku(session_id);
    if (!response) return "[]";
    if (!response->ok()) {
      spdlog::error("❌ 获取场次弹幕失败: {}", response->status);
      return "[]";
    }
    return common::json_text(data_list(response->json()), false);
  } catch (const std::exception& e) {
    spdlog::error("❌ 获取场次弹幕失败: {}", e.what());
    return "[]";
  }
}

// ---- viewers ----

Json SessionService::create_viewer(const std::string& viewer_name) {
  try {
    auto response = backend_->create_viewer(
        viewer_name.empty() ? std::string("未命名观众") : viewer_name, current_session_id());
    if (!response) return nullptr;
    if (!response->ok()) {
      spdlog::error("❌ 创建观众失败: {}", response->status);
      return nullptr;
    }
    const Json id = member(data_map(response->json()), "id");
    if (!is_id(id)) {
      spdlog::error("❌ 创建观众失败: 响应中没有 id");
      return nullptr;
    }
    spdlog::info("✅ 观众已创建: {}", id_for_log(id));
    return id;
  } catch (const std::exception& e) {
    spdlog::error("❌ 创建观众失败: {}", e.what());
    return nullptr;
  }
}

bool SessionService::update_viewer(const Json& viewer_id, const Json& fields) {
  try {
    auto response = backend_->update_viewer(viewer_id, fields);
    if (!response) return false;
    if (!response->ok()) {
      spdlog::error("❌ 更新观众失败: {}", response->status);
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    spdlog::error("❌ 更新观众失败: {}", e.what());
    return false;
  }
}

bool SessionService::save_viewer_list(const Json& viewers_json, const char* default_type,
                                      const char* tag) {
  Json viewers;
  try {
    if (!viewers_json.is_string()) throw std::invalid_argument("观众数据不是 JSON 文本");
    viewers = Json::parse(viewers_json.get_ref<const std::string&>());
    if (!viewers.is_array()) throw std::invalid_argument("观众数据不是列表");
  } catch (const std::exception& e) {
    spdlog::error("❌ [{}] 解析观众数据失败: {}", tag, e.what());
    return false;
  }
  if (!backend_->is_logged_in()) {
    spdlog::debug("[{}] 未登录，跳过云端同步", tag);
    return true;
  }
  std::size_t count = 0;
  for (const Json& viewer : viewers) {
    if (!viewer.is_object()) continue;
    const Json id = member(viewer, "id");
    if (!is_id(id)) continue;
    Json fields = Json::object();
    fields["name"] = get_or(viewer, "name", nullptr);
    fields["background"] = get_or(viewer, "background", nullptr);
    fields["is_finished"] = get_or(viewer, "isFinished", false);
    fields["final_duration"] = get_or(viewer, "finalDuration", 0);
    fields["viewer_type"] = get_or(viewer, "viewerType", default_type);
    update_viewer(id, fields);
    ++count;
  }
  spdlog::info("✅ [{}] 观众状态已更新到云端: {}", tag, count);
  return true;
}

bool SessionService::save_viewers_data(const Json& viewers_json) {
  return save_viewer_list(viewers_json, ViewerType::ONLINE, "连麦");
}

bool SessionService::save_onsite_viewers_data(const Json& viewers_json) {
  return save_viewer_list(viewers_json, ViewerType::ONSITE, "现场");
}

std::string SessionService::load_viewers_data(const Json& session_id) {
  if (!truthy(session_id)) {
    spdlog::info("⚠️ [加载] 没有 session_id，返回空观众列表");
    return "[]";
  }
  try {
    auto response = backend_->session_viewers(session_id);
    if (!response) return "[]";
    if (!response->ok()) {
      spdlog::error("❌ [加载] 获取观众列表失败: {}", response->status);
      return "[]";
    }
    const Json viewers = data_list(response->json());
    for (const Json& viewer : viewers) {
      Json name = member(viewer, "name");
      const Json transcript = member(viewer, "transcript");
      spdlog::info("[加载] 观众 {}: 转录 {} 条", name.is_null() ? "未命名" : value_text(name),
                   transcript.is_array() ? transcript.size() : 0);
    }
    return common::json_text(viewers, false);
  } catch (const std::exception& e) {
    spdlog::error("❌ [加载] 获取观众列表失败: {}", e.what());
    return "[]";
  }
}

// ---- transcript lines and background entries ----

Json SessionService::save_transcript(const Json& viewer_id, const std::string& item_id,
                                     const std::string& timestamp, const std::string& speaker,
                                     const std::string& text) {
  try {
    auto response = backend_->create_transcript(viewer_id, item_id, timestamp, speaker, text);
    if (!response) {
      spdlog::debug("[转录] 未登录，跳过云端保存");
      return nullptr;
    }
    if (!response->ok()) {
      spdlog::error("❌ [转录] 保存失败: {}", response->status);
      return nullptr;
    }
    const Json id = member(data_map(response->json()), "id");
    spdlog::debug("[转录] 已保存到云端: {}", id_for_log(id));
    return is_id(id) ? id : Json(nullptr);
  } catch (const std::exception& e) {
    spdlog::error("❌ [转录] 保存失败: {}", e.what());
    return nullptr;
  }
}

Json SessionService::save_bg_history(const Json& viewer_id, const std::string& timestamp,
                                     const std::string& content) {
  try {
    auto response =
        backend_->create_bg_history(viewer_id, timestamp, content, current_session_id());
    if (!response) return nullptr;
    if (!response->ok()) {
      spdlog::error("❌ [背景] 保存失败: {}", response->status);
      return nullptr;
    }
    const Json id = member(data_map(response->json()), "id");
    spdlog::debug("[背景] 已保存到云端: {}", id_for_log(id));
    return is_id(id) ? id : Json(nullptr);
  } catch (const std::exception& e) {
    spdlog::error("❌ [背景] 保存失败: {}", e.what());
    return nullptr;
  }
}

// ---- shutdown hand-shake ----

bool SessionService::notify_save_completed() {
  SaveCompletedCallback callback = save_completed_callback();
  if (!callback) return false;
  try {
    callback();
  } catch (const std::exception& e) {
    spdlog::error("[关闭保存] 回调失败: {}", e.what());
  }
  spdlog::info("✅ [关闭保存] 前端已通知保存完成");
  return true;
}

// ---- state ----

void SessionService::set_danmaku_service(DanmakuHook* service) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  danmaku_service_ = service;
}

Json SessionService::current_session_id() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return current_session_id_;
}

void SessionService::set_current_session_id(Json id) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  current_session_id_ = std::move(id);
}

Json SessionService::current_session_start_time() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return current_session_start_time_;
}

void SessionService::set_current_session_start_time(Json start_time) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  current_session_start_time_ = std::move(start_time);
}

std::pair<Json, Json> SessionService::current_session() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return {current_session_id_, current_session_start_time_};
}

Json SessionService::current_viewer_id() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return current_viewer_id_;
}

void SessionService::set_current_viewer_id(Json id) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  current_viewer_id_ = std::move(id);
}

std::string SessionService::broadcast_state() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return broadcast_state_;
}

void SessionService::set_save_completed_callback(SaveCompletedCallback callback) {
  std::lock_guard<std::mutex> lock(state_mutex_);
  save_completed_callback_ = std::move(callback);
}

SessionService::SaveCompletedCallback SessionService::save_completed_callback() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return save_completed_callback_;
}

}  // namespace tarnwick::backend
