#include "ai/ai_background_service.hpp"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "ai/ai_errors.hpp"
#include "backend/backend_client.hpp"
#include "backend/session_service.hpp"
#include "common/json_value.hpp"
#include "common/time_text.hpp"

namespace tarnwick::ai {

namespace {

using namespace std::chrono_literals;

constexpr const char* kBackgroundToken = "dify_background_workflow_token";
constexpr const char* kNoPreviousBackground = "暂无历史背景信息";
constexpr const char* kNoBackground = "暂无法提取背景信息";

}  // namespace

Json BackgroundStreamUpdate::to_json() const {
  Json out = Json::object();
  out["text"] = text;
  out["is_final"] = is_final;
  out["history_count"] = history_count;
  out["current_index"] = current_index;
  if (usage.is_object() && !usage.empty()) out["usage"] = usage;
  return out;
}

AIBackgroundService::AIBackgroundService(backend::AuthService& auth,
                                         backend::SessionService& sessions,
                                         backend::BackendClient& backend,
                                         net::BroadcastFn broadcast, const common::Clock& clock,
                                         std::shared_ptr<net::HttpClient> http)
    : backend_(backend),
      sessions_(sessions),
      clock_(clock),
      http_(http ? std::move(http) : backend.shared_http()),
      dify_(auth, http_),
      job_(std::move(broadcast), clock,
           {"auto-background", "背景提取循环收到停止信号",
            "自动提取背景失败: ", [this] { extract_student_background(); }}) {}

AIBackgroundService::~AIBackgroundService() {
  job_.shutdown();
  std::unique_lock<std::mutex> lock(history_->mutex);
  if (!history_->stored.wait_for(lock, 5s, [this] { return history_->storing == 0; })) {
    spdlog::warn("⚠️ [背景] 仍有 {} 个云端保存未结束", history_->storing);
  }
}

void AIBackgroundService::set_transcript_processor(const TranscriptSource* processor) {
  job_.set_transcript_processor(processor);
}

void AIBackgroundService::set_is_running_fn(std::function<bool()> fn) {
  job_.set_is_running_fn(std::move(fn));
}

std::vector<BackgroundEntry> AIBackgroundService::bg_history() const {
  std::lock_guard<std::mutex> lock(history_->mutex);
  return history_->entries;
}

long long AIBackgroundService::current_bg_index() const {
  std::lock_guard<std::mutex> lock(history_->mutex);
  return history_->current_index;
}

void AIBackgroundService::send_background(const BackgroundStreamUpdate& update) {
  job_.emit("bg_stream_update", update.to_json());
}

void AIBackgroundService::send_danmaku(const Json& payload) {
  job_.emit("danmaku_bg_stream_update", payload);
}

// ---- background from the transcript ----

std::string AIBackgroundService::extract_student_background() {
  const std::string input = plain_lines(job_.live_transcript());
  if (is_blank(input)) return "";

  std::string previous;
  {
    std::lock_guard<std::mutex> lock(history_->mutex);
    if (!history_->entries.empty()) previous = history_->entries.back().content;
  }
  if (previous.empty()) previous = kNoPreviousBackground;

  WorkflowResult result;
  try {
    StreamOptions options;
    options.timeout = {10, 20};
    options.max_stream_seconds = 20;
    options.on_chunk = [this](const std::string& chunk) {
      BackgroundStreamUpdate update;
      update.text = chunk;
      {
        std::lock_guard<std::mutex> lock(history_->mutex);
        update.history_count = history_->entries.size();
        update.current_index = history_->current_index;
      }
      send_background(update);
    };
    // Held until the call is done; stop() closes it.
    Cancellation::Run run(job_.cancellation());
    job_.watch(run, options);
    result = dify_.stream_workflow(
        kBackgroundToken, Json{{"input", input}, {"previous_background", previous}}, options);
  } catch (const std::exception& e) {
    const std::string text = background_failure_text(e);
    switch (classify_failure(e)) {
      case FailureKind::config:
        spdlog::error("{}", text);
        break;
      case FailureKind::transport:
        spdlog::error("[网络] 提取背景信息网络错误: {}", failure_detail(e));
        break;
      case FailureKind::other:
        spdlog::error("提取背景信息失败: {}", failure_detail(e));
        break;
      default:
        spdlog::error("[网络] {}", text);
        break;
    }
    return text;
  }

  if (is_api_error(result.text)) return result.text;
  if (!is_blank(result.text)) {
    add_to_history(result.text);
    BackgroundStreamUpdate final_update;
    final_update.text = result.text;
    final_update.is_final = true;
    final_update.usage = result.usage;
    {
      std::lock_guard<std::mutex> lock(history_->mutex);
      final_update.history_count = history_->entries.size();
      final_update.current_index = history_->current_index;
    }
    send_background(final_update);
  }
  return result.text.empty() ? kNoBackground : result.text;
}

void AIBackgroundService::add_to_history(const std::string& content) {
  const std::string timestamp = common::background_time(clock_.system_now());
  {
    std::lock_guard<std::mutex> lock(history_->mutex);
    history_->entries.push_back({timestamp, content});
    history_->current_index = static_cast<long long>(history_->entries.size()) - 1;
  }
  const Json viewer = sessions_.current_viewer_id();
  if (viewer.is_null()) return;
  {
    std::lock_guard<std::mutex> lock(history_->mutex);
    ++history_->storing;
  }
  // A worker, so the next extraction does not wait for the back-end; it records the index that
  // is current when the entry has been stored.
  common::spawn("bg-history-save",
                [history = history_, sessions = &sessions_, viewer, timestamp, content] {
                  struct Done {
                    History& h;
                    ~Done() {
                      std::lock_guard<std::mutex> lock(h.mutex);
                      --h.storing;
                      h.stored.notify_all();
                    }
                  } done{*history};
                  try {
                    sessions->save_bg_history(viewer, timestamp, content);
                    long long index;
                    {
                      std::lock_guard<std::mutex> lock(history->mutex);
                      index = history->current_index;
                    }
                    sessions->update_viewer(viewer, Json{{"current_bg_index", index}});
                    spdlog::info("[背景] 已保存到云端，viewer_id: {}", text_of(viewer));
                  } catch (const std::exception& e) {
                    spdlog::error("[背景] 保存到云端失败: {}", e.what());
                  }
                });
}

// ---- background from a commenter's messages ----

std::string AIBackgroundService::extract_background_from_danmaku(const Json& user_id,
                                                                 const Json& user_messages) {
  const Json empty_final{{"text", ""}, {"is_final", true}};
  if (!common::truthy(user_id) || !user_messages.is_array() || user_messages.empty()) {
    send_danmaku(empty_final);
    return "";
  }
  std::string input;
  for (std::size_t i = 0; i < user_messages.size(); ++i) {
    if (i > 0) input += '\n';
    input += text_of(common::member(user_messages[i], "content"));
  }
  if (is_blank(input)) {
    send_danmaku(empty_final);
    return "";
  }

  try {
    send_danmaku(Json{{"text", ""}, {"is_final", false}});
    StreamOptions options;
    options.timeout = {120, 60};
    options.on_chunk = [&](const std::string& chunk) {
      send_danmaku(Json{{"user_id", user_id}, {"text", chunk}, {"is_final", false}});
    };
    options.on_error = [&](const std::string&, const Json& data) {
      send_danmaku(Json{{"user_id", user_id},
                        {"error", "背景提取失败: " + workflow_error_detail(data)},
                        {"is_final", true},
                        {"is_error", true}});
    };
    // A commenter has no history of backgrounds in the host.
    const WorkflowResult result = dify_.stream_workflow(
        kBackgroundToken, Json{{"input", input}, {"previous_background", kNoPreviousBackground}},
        options);
    result.response->close();

    if (is_api_error(result.text)) {
      send_danmaku(Json{
          {"user_id", user_id}, {"error", result.text}, {"is_final", true}, {"is_error", true}});
      return "";
    }
    send_danmaku(
        Json{{"user_id", user_id}, {"text", ""}, {"is_final", true}, {"usage", result.usage}});
    if (!result.text.empty()) store_commenter_background(user_id, result.text);
    return result.text;
  } catch (const DifyConfigError& e) {
    send_danmaku(Json{{"text", e.what()}, {"is_final", true}, {"is_error", true}});
    return "";
  } catch (const std::exception& e) {
    spdlog::error("从弹幕消息提取背景失败: {}", e.what());
    send_danmaku(Json{{"user_id", user_id},
                      {"error", std::string("提取背景失败: ") + e.what()},
                      {"is_final", true},
                      {"is_error", true}});
    return "";
  }
}

void AIBackgroundService::store_commenter_background(const Json& user_id,
                                                     const std::string& background) {
  try {
    auto response =
        backend_.set_danmaku_user_background(user_id, background, sessions_.current_session_id());
    if (!response) return;
    if (response->ok()) {
      spdlog::info("[背景] 弹幕用户背景已保存到云端: {}", text_of(user_id));
    } else {
      spdlog::error("[背景] 弹幕用户背景保存失败: {}", response->status);
    }
  } catch (const std::exception& e) {
    spdlog::error("[背景] 弹幕用户背景保存失败: {}", e.what());
  }
}

// ---- timer and lifecycle ----

void AIBackgroundService::set_auto_extract_interval(double interval) {
  job_.set_auto_extract_interval(interval);
}

void AIBackgroundService::stop() { job_.stop(); }

void AIBackgroundService::clear_history() {
  std::lock_guard<std::mutex> lock(history_->mutex);
  history_->entries.clear();
  history_->current_index = -1;
}

}  // namespace tarnwick::ai
