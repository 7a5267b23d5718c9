#include "ai/ai_answer_service.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

#include "ai/ai_errors.hpp"
#include "backend/backend_client.hpp"
#include "backend/session_service.hpp"
#include "common/ids.hpp"
#include "common/json_value.hpp"
#include "common/time_text.hpp"

namespace tarnwick::ai {

namespace {

constexpr const char* kQuestionToken = "dify_question_workflow_token";
constexpr const char* kAnswerToken = "dify_answer_workflow_token";
constexpr const char* kDanmakuToken = "dify_danmaku_workflow_token";
constexpr const char* kNoQuestion = "暂无明确问题（学生可能在陈述或咨询中）";
constexpr const char* kNoAnswer = "未获取到回答";

// The code points Python's str.isspace() accepts, which is what the front-end's texts were
// always judged by.
bool is_space_code_point(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// Steps over one UTF-8 sequence; false (and no step) on a malformed one.
bool next_code_point(std::string_view text, std::size_t& pos, char32_t& out) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  std::size_t length = 0;
  char32_t value = 0;
  if (lead < 0x80) {
    length = 1;
    value = lead;
  } else if ((lead & 0xe0) == 0xc0) {
    length = 2;
    value = lead & 0x1f;
  } else if ((lead & 0xf0) == 0xe0) {
    length = 3;
    value = lead & 0x0f;
  } else if ((lead & 0xf8) == 0xf0) {
    length = 4;
    value = lead & 0x07;
  } else {
    return false;
  }
  if (pos + length > text.size()) return false;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(pos + i) & 0xc0) != 0x80) return false;
    value = (value << 6) | (byte(pos + i) & 0x3f);
  }
  pos += length;
  out = value;
  return true;
}

}  // namespace

// ---- shared rules ----

bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t c = 0;
    if (!next_code_point(text, pos, c) || !is_space_code_point(c)) return false;
  }
  return true;
}

std::string text_of(const Json& value) { return common::value_text(value); }

bool is_question_verdict(std::string_view result) {
  if (is_blank(result)) return false;
  return std::none_of(
      std::begin(kNoQuestionMarkers), std::end(kNoQuestionMarkers),
      [&](std::string_view marker) { return result.find(marker) != std::string_view::npos; });
}

Json QuestionStreamUpdate::to_json() const {
  Json out = Json::object();
  out["text"] = text;
  out["is_start"] = is_start;
  out["is_chunk"] = is_chunk;
  out["is_final"] = is_final;
  out["is_valid"] = is_valid;
  if (usage.is_object() && !usage.empty()) out["usage"] = usage;
  return out;
}

Json AnswerStreamUpdate::to_json() const {
  Json out = Json::object();
  out["text"] = text;
  out["is_start"] = is_start;
  out["is_chunk"] = is_chunk;
  out["is_final"] = is_final;
  out["is_error"] = is_error;
  if (question_id) out["question_id"] = *question_id;
  if (phase) out["phase"] = *phase;
  if (usage.is_object() && !usage.empty()) out["usage"] = usage;
  return out;
}

std::vector<TranscriptLine> lines_from_json(const Json& transcript) {
  std::vector<TranscriptLine> lines;
  if (!transcript.is_array()) return lines;
  for (const Json& entry : transcript) {
    TranscriptLine line;
    line.id = text_of(common::member(entry, "id"));
    line.timestamp = text_of(common::member(entry, "timestamp"));
    line.speaker = text_of(common::member(entry, "speaker"));
    line.text = text_of(common::member(entry, "text"));
    lines.push_back(std::move(line));
  }
  return lines;
}

// ---- the service ----

AIAnswerService::AIAnswerService(backend::AuthService& auth, backend::SessionService& sessions,
                                 backend::BackendClient& backend, net::BroadcastFn broadcast,
                                 const common::Clock& clock, std::shared_ptr<net::HttpClient> http)
    : backend_(backend),
      sessions_(sessions),
      clock_(clock),
      http_(http ? std::move(http) : backend.shared_http()),
      dify_(auth, http_),
      job_(std::move(broadcast), clock,
           {"auto-question", "问题识别循环收到停止信号",
            "自动提取问题失败: ", [this] { extract_question(); }}) {}

AIAnswerService::~AIAnswerService() { job_.shutdown(); }

void AIAnswerService::set_transcript_processor(const TranscriptSource* processor) {
  job_.set_transcript_processor(processor);
}

void AIAnswerService::set_is_running_fn(std::function<bool()> fn) {
  job_.set_is_running_fn(std::move(fn));
}

std::vector<std::string> AIAnswerService::history_questions() const {
  std::lock_guard<std::mutex> lock(history_mutex_);
  return history_questions_;
}

std::size_t AIAnswerService::last_q_extract_index() const {
  std::lock_guard<std::mutex> lock(history_mutex_);
  return last_q_extract_index_;
}

void AIAnswerService::send_question(const QuestionStreamUpdate& update) {
  job_.emit("question_stream_update", update.to_json());
}

void AIAnswerService::send_answer(const AnswerStreamUpdate& update) {
  job_.emit("answer_stream_update", update.to_json());
}

// ---- question extraction ----

std::string AIAnswerService::extract_question() {
  const std::vector<TranscriptLine> lines = job_.live_transcript();
  const std::size_t n = lines.size();
  if (n == 0) return "";

  std::size_t from;
  std::string history;
  {
    std::lock_guard<std::mutex> lock(history_mutex_);
    from = extraction_start(last_q_extract_index_);
    for (std::size_t i = 0; i < history_questions_.size(); ++i) {
      if (i > 0) history += '\n';
      history += history_questions_[i];
    }
  }
  const std::string input = timed_lines(lines, from);
  if (is_blank(input)) return "";
  if (history.empty()) history = "无";

  QuestionStreamUpdate start;
  start.is_start = true;
  send_question(start);

  QuestionStreamUpdate final_invalid;
  final_invalid.is_final = true;

  WorkflowResult result;
  try {
    StreamOptions options;
    options.timeout = {10, 20};
    options.max_stream_seconds = 20;
    options.on_chunk = [this](const std::string& chunk) {
      QuestionStreamUpdate update;
      update.text = chunk;
      update.is_chunk = true;
      send_question(update);
    };
    // Held until the call is done; stop() closes it.
    Cancellation::Run run(job_.cancellation());
    job_.watch(run, options);
    result = dify_.stream_workflow(kQuestionToken,
                                   Json{{"input", input}, {"history_questions", history}}, options);
  } catch (const std::exception& e) {
    const std::string text = question_failure_text(e);
    if (classify_failure(e) == FailureKind::other) {
      spdlog::error("识别问题失败: {}", failure_detail(e));
    } else {
      spdlog::error("[问题] {}", text);
    }
    send_question(final_invalid);
    return text;
  }

  if (result.text.empty() || is_api_error(result.text)) {
    // The index stays, so the same lines are examined again next time.
    send_question(final_invalid);
    return result.text;
  }

  if (!is_question_verdict(result.text)) {
    send_question(final_invalid);
    std::lock_guard<std::mutex> lock(history_mutex_);
    last_q_extract_index_ = n;
    return kNoQuestion;
  }

  {
    std::lock_guard<std::mutex> lock(history_mutex_);
    history_questions_.push_back(result.text);
  }
  const std::string id = common::uuid4();
  store_question(id, result.text);
  job_.emit("question_added", Json{{"id", id},
                                   {"text", result.text},
                                   {"status", "completed"},
                                   {"timestamp", common::local_second_time(clock_.system_now())}});
  QuestionStreamUpdate found;
  found.text = result.text;
  found.is_final = true;
  found.is_valid = true;
  found.usage = result.usage;
  send_question(found);
  {
    std::lock_guard<std::mutex> lock(history_mutex_);
    last_q_extract_index_ = n;
  }
  return result.text;
}

// ---- answers ----

WorkflowResult AIAnswerService::stream_answer(const std::string& token_key, const Json& inputs,
                                              const AnswerStreamUpdate& tag,
                                              Cancellation::Run& run) {
  const auto tagged = [&tag] {
    AnswerStreamUpdate update;
    update.question_id = tag.question_id;
    update.phase = tag.phase;
    return update;
  };
  StreamOptions options;
  options.timeout = {120, 60};
  options.on_chunk = [&](const std::string& chunk) {
    AnswerStreamUpdate update = tagged();
    update.text = chunk;
    update.is_chunk = true;
    send_answer(update);
  };
  run.watch(options);
  WorkflowResult result = dify_.stream_workflow(token_key, inputs, options);
  if (!result.text.empty()) {
    AnswerStreamUpdate final_update = tagged();
    final_update.text = result.text;
    final_update.is_final = true;
    if (is_api_error(result.text)) {
      final_update.is_error = true;
    } else {
      final_update.usage = result.usage;
    }
    send_answer(final_update);
  }
  return result;
}

std::string AIAnswerService::generate_answer(const std::string& question) {
  if (is_blank(question)) return "";
  Cancellation::Run run(answer_runs_);
  std::string answer;
  try {
    const std::string context = plain_lines(job_.live_transcript());
    const std::string input = context.empty()
                                  ? "学生问题：" + question
                                  : "对话背景：\n" + context + "\n\n学生问题：" + question;
    answer_runs_.reset();
    AnswerStreamUpdate start;
    start.is_start = true;
    send_answer(start);

    answer = stream_answer(kAnswerToken, Json{{"input", input}}, {}, run).text;
  } catch (const std::exception& e) {
    AnswerStreamUpdate failed;
    failed.is_final = true;
    failed.is_error = true;
    if (classify_failure(e) == FailureKind::config) {
      failed.text = e.what();
    } else {
      spdlog::error("生成答案失败: {}", e.what());
      failed.text = generic_failure_text(e);
    }
    send_answer(failed);
    answer = failed.text;
  }
  return answer;
}

std::string AIAnswerService::answer_request(const std::string& token_key, const Json& inputs,
                                            const Json& question_id, const std::string& phase) {
  Cancellation::Run run(answer_runs_);
  std::string answer;
  try {
    AnswerStreamUpdate tag;
    tag.question_id = question_id;
    tag.phase = phase;
    const WorkflowResult result = stream_answer(token_key, inputs, tag, run);
    if (!is_api_error(result.text)) answer = result.text;
  } catch (const std::exception& e) {
    spdlog::error("流式请求失败: {}", e.what());
    AnswerStreamUpdate failed;
    failed.text = answer_request_failure_text(e);
    failed.is_final = true;
    failed.is_error = true;
    failed.question_id = question_id;
    failed.phase = phase;
    send_answer(failed);
    answer.clear();
  }
  return answer;
}

std::vector<TranscriptLine> AIAnswerService::answer_transcript(const Json& viewer_id) {
  std::vector<TranscriptLine> live = job_.live_transcript();
  if ((job_.is_running() && !live.empty()) || !common::truthy(viewer_id)) return live;
  try {
    // The viewer belongs to the broadcast in progress, the only one whose viewers the host
    // knows how to find.
    const Json viewers =
        Json::parse(sessions_.load_viewers_data(sessions_.get_current_session_id()));
    const std::string wanted = text_of(viewer_id);
    if (viewers.is_array()) {
      for (const Json& viewer : viewers) {
        const Json id = common::member(viewer, "id");
        if (id.is_null() || text_of(id) != wanted) continue;
        const Json transcript = common::member(viewer, "transcript");
        if (transcript.is_array() && !transcript.empty()) return lines_from_json(transcript);
        break;
      }
    }
  } catch (const std::exception& e) {
    spdlog::warn("[Answer] 加载 viewer 数据失败: {}", e.what());
  }
  return live;
}

std::string AIAnswerService::generate_answer_for_question(const Json& question_id,
                                                          const std::string& question_text,
                                                          const Json& viewer_id) {
  if (is_blank(question_text)) return "";
  answer_runs_.reset();
  try {
    const std::string context = plain_lines(answer_transcript(viewer_id));

    AnswerStreamUpdate start;
    start.is_start = true;
    start.question_id = question_id;
    start.phase = "quick";
    send_answer(start);
    const std::string quick =
        answer_request(kAnswerToken, Json{{"input", context}, {"cur_question", question_text}},
                       question_id, "quick");
    if (quick.empty()) {
      AnswerStreamUpdate final_update;
      final_update.is_final = true;
      final_update.question_id = question_id;
      final_update.phase = "expanded";
      send_answer(final_update);
      return kNoAnswer;
    }
    store_question_answer(question_id, "quick_answer", quick);

    start.phase = "expanded";
    send_answer(start);
    const std::string expanded = answer_request(
        kAnswerToken,
        Json{{"input", context}, {"cur_question", question_text}, {"pre_answer", quick}},
        question_id, "expanded");
    if (expanded.empty()) return quick;
    store_question_answer(question_id, "answer", expanded);
    return expanded;
  } catch (const std::exception& e) {
    spdlog::error("生成答案失败: {}", e.what());
    AnswerStreamUpdate failed;
    failed.text = generic_failure_text(e);
    failed.is_final = true;
    failed.is_error = true;
    failed.question_id = question_id;
    send_answer(failed);
    return failed.text;
  }
}

std::string AIAnswerService::generate_answer_for_message(const Json& message_id,
                                                         const std::string& message_content,
                                                         const Json& user_messages) {
  if (is_blank(message_content)) return "";
  answer_runs_.reset();
  try {
    std::string context;
    if (user_messages.is_array()) {
      for (std::size_t i = 0; i < user_messages.size(); ++i) {
        if (i > 0) context += '\n';
        context += text_of(common::member(user_messages[i], "content"));
      }
    }

    AnswerStreamUpdate start;
    start.is_start = true;
    start.question_id = message_id;
    start.phase = "quick";
    send_answer(start);
    const std::string answer =
        answer_request(kDanmakuToken, Json{{"input", context}, {"cur_question", message_content}},
                       message_id, "quick");

    AnswerStreamUpdate final_update;
    final_update.is_final = true;
    final_update.question_id = message_id;
    final_update.phase = "expanded";
    send_answer(final_update);

    store_message_answer(message_id, message_content, answer);
    return answer.empty() ? kNoAnswer : answer;
  } catch (const std::exception& e) {
    spdlog::error("生成消息回答失败: {}", e.what());
    AnswerStreamUpdate failed;
    failed.text = generic_failure_text(e);
    failed.is_final = true;
    failed.is_error = true;
    failed.question_id = message_id;
    send_answer(failed);
    return failed.text;
  }
}

void AIAnswerService::cancel_answer_requests() {
  const std::size_t closed = answer_runs_.cancel();
  spdlog::info("[回答] 已取消回答请求: {} 个", closed);
}

// ---- back-end stores ----

void AIAnswerService::store_question(const std::string& id, const std::string& text) {
  const Json viewer = sessions_.current_viewer_id();
  if (viewer.is_null()) return;
  try {
    auto response = backend_.create_question(id, text, viewer, sessions_.current_session_id());
    if (!response) return;
    if (response->ok()) {
      spdlog::info("[问题] 已保存到云端: {}", id);
    } else {
      spdlog::error("[问题] 保存到云端失败: {}", response->status);
    }
  } catch (const std::exception& e) {
    spdlog::error("[问题] 保存到云端失败: {}", e.what());
  }
}

void AIAnswerService::store_question_answer(const Json& question_id, const char* field,
                                            const std::string& answer) {
  try {
    auto response = backend_.answer_question(question_id, field, answer);
    if (response && !response->ok()) {
      spdlog::error("[回答] 保存到云端失败: {}", response->status);
    }
  } catch (const std::exception& e) {
    spdlog::error("[回答] 保存到云端失败: {}", e.what());
  }
}

void AIAnswerService::store_message_answer(const Json& message_id, const std::string& message,
                                           const std::string& answer) {
  try {
    const Json answer_value = answer.empty() ? Json(nullptr) : Json(answer);
    const auto response =
        text_of(message_id).rfind("transcript_", 0) == 0
            ? backend_.answer_transcript(
                  message_id, message.empty() ? Json(nullptr) : Json(message), answer_value)
            : backend_.answer_danmaku_message(message_id, message, answer_value);
    if (response && response->status >= 400) {
      spdlog::error("[消息] 保存答案失败: {}", response->status);
    }
  } catch (const std::exception& e) {
    spdlog::error("[消息] 保存答案失败: {}", e.what());
  }
}

// ---- timer and lifecycle ----

void AIAnswerService::set_auto_extract_interval(double interval) {
  job_.set_auto_extract_interval(interval);
}

void AIAnswerService::stop() { job_.stop(); }

void AIAnswerService::clear_history() {
  std::lock_guard<std::mutex> lock(history_mutex_);
  history_questions_.clear();
  last_q_extract_index_ = 0;
}

}  // namespace tarnwick::ai
