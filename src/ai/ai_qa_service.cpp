#include "ai/ai_qa_service.hpp"

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "ai/ai_answer_service.hpp"
#include "ai/ai_errors.hpp"
#include "backend/backend_client.hpp"
#include "backend/session_service.hpp"
#include "common/json_value.hpp"
#include "common/tasks.hpp"

namespace tarnwick::ai {

namespace {

constexpr const char* kQaToken = "dify_ai_qa_workflow_token";

}  // namespace

Json QaStreamUpdate::to_json() const {
  Json out = Json::object();
  out["text"] = text;
  out["is_final"] = is_final;
  if (is_error) out["is_error"] = true;
  out["question"] = question;
  out["view_type"] = view_type;
  if (usage) out["usage"] = usage->is_object() ? *usage : Json::object();
  return out;
}

AIQAService::AIQAService(backend::AuthService& auth, backend::SessionService& sessions,
                         backend::BackendClient& backend, net::BroadcastFn broadcast,
                         std::shared_ptr<net::HttpClient> http)
    : backend_(backend),
      sessions_(sessions),
      http_(http ? std::move(http) : backend.shared_http()),
      dify_(auth, http_),
      job_(std::move(broadcast)) {}

void AIQAService::set_stop_event(common::StopSignal* event) { job_.cancellation().follow(event); }

void AIQAService::send(const QaStreamUpdate& update) {
  job_.emit("ai_qa_stream_update", update.to_json());
}

std::string AIQAService::generate_ai_qa_answer(const std::string& question,
                                               const std::string& view_type) {
  if (is_blank(question)) return "";

  job_.cancellation().reset();

  const auto error_event = [&](const std::string& text) {
    QaStreamUpdate update;
    update.text = text;
    update.is_final = true;
    update.is_error = true;
    update.question = question;
    update.view_type = view_type;
    send(update);
  };

  std::string accumulated;
  try {
    StreamOptions options;
    options.timeout = {10, 60};
    options.on_chunk = [&](const std::string& chunk) {
      accumulated += chunk;
      QaStreamUpdate update;
      update.text = accumulated;
      update.question = question;
      update.view_type = view_type;
      send(update);
    };
    options.on_finished = [&](const std::string&, const Json& data) {
      const Json outputs = common::member(data, "outputs");
      const Json text = common::member(outputs, "text");
      if (text.is_string() && !text.get_ref<const std::string&>().empty()) {
        accumulated = text.get<std::string>();
      }
    };
    options.on_error = [&](const std::string&, const Json& data) {
      error_event("AI 问答失败: " + workflow_error_detail(data));
    };
    Cancellation::Run run(job_.cancellation());
    job_.watch(run, options);
    const WorkflowResult result =
        dify_.stream_workflow(kQaToken, Json{{"input", question}}, options);

    if (is_api_error(result.text)) {
      error_event(result.text);
      return result.text;
    }
    const std::string answer = accumulated.empty() ? result.text : accumulated;
    QaStreamUpdate final_update;
    final_update.text = answer;
    final_update.is_final = true;
    final_update.question = question;
    final_update.view_type = view_type;
    final_update.usage = result.usage;
    send(final_update);
    store_pair(question, answer, view_type);
    return answer;
  } catch (const std::exception& e) {
    const std::string text = ai_qa_failure_text(e);
    switch (classify_failure(e)) {
      case FailureKind::config:
        spdlog::error("[AI问答] {}", text);
        break;
      case FailureKind::connect_timeout:
      case FailureKind::response_timeout:
        spdlog::error("[AI问答] {}: {}", text, failure_detail(e));
        break;
      default:
        spdlog::error("生成 AI 问答回答失败: {}", failure_detail(e));
        break;
    }
    error_event(text);
    return text;
  }
}

void AIQAService::store_pair(const std::string& question, const std::string& answer,
                             const std::string& view_type) {
  if (answer.empty()) return;
  try {
    auto response =
        backend_.create_qa_pair(question, answer, sessions_.current_session_id(), view_type);
    if (response && response->status >= 400) {
      spdlog::error("[AI问答] 保存到云端失败: {}", response->status);
    }
  } catch (const std::exception& e) {
    spdlog::error("[AI问答] 保存到云端失败: {}", e.what());
  }
}

}  // namespace tarnwick::ai
