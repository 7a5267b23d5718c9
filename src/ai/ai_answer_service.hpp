// Question extraction from the live transcript and answers to questions, live comments and
// transcript lines, streamed to the front-end as they arrive and stored on the back-end.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/dify_client.hpp"
#include "ai/transcript_source.hpp"
#include "ai/workflow_job.hpp"
#include "common/tasks.hpp"
#include "net/event_sink.hpp"
#include "net/http_client.hpp"

namespace tarnwick::backend {
class AuthService;
class BackendClient;
class SessionService;
}  // namespace tarnwick::backend

namespace tarnwick::ai {

// ---- rules shared by the AI services -------------------------------------------------------

// True when the text holds nothing but white space (the Unicode blanks included, so a question
// typed with full-width spaces counts as blank).
bool is_blank(std::string_view text);

// A value from the page or the back-end as text: texts as they stand, null as "", anything else
// as its JSON text.
std::string text_of(const Json& value);

// The no-question markers, in the order they are tested. The last is the single character 无,
// so any result containing it is a no-question verdict.
inline constexpr std::string_view kNoQuestionMarkers[] = {
    "无问题",       "无新增问题",     "暂无问题",       "没有问题", "无明确问题",
    "暂无明确问题", "学生可能在陈述", "学生可能在咨询", "无",
};

// The workflow's verdict: a question unless the result is blank or holds a marker.
bool is_question_verdict(std::string_view result);

// The first transcript line an extraction sends: the lines not yet examined plus up to five
// earlier ones as context.
inline std::size_t extraction_start(std::size_t last_extract_index) {
  return last_extract_index > 5 ? last_extract_index - 5 : 0;
}

// Payload of `question_stream_update`.
struct QuestionStreamUpdate {
  std::string text;
  bool is_start = false;
  bool is_chunk = false;
  bool is_final = false;
  bool is_valid = false;
  Json usage = Json::object();  // sent only when non-empty
  Json to_json() const;
};

// Payload of `answer_stream_update`.
struct AnswerStreamUpdate {
  std::string text;
  bool is_start = false;
  bool is_chunk = false;
  bool is_final = false;
  bool is_error = false;
  std::optional<Json> question_id;   // sent only when given
  std::optional<std::string> phase;  // "quick" or "expanded", sent only when given
  Json usage = Json::object();       // sent only when non-empty
  Json to_json() const;
};

// A viewer's stored transcript (a list of maps with `speaker` and `text`) as transcript lines.
std::vector<TranscriptLine> lines_from_json(const Json& transcript);

// ---- the service ---------------------------------------------------------------------------

class AIAnswerService {
 public:
  // `http` serves the workflow calls; the back-end client's when absent. The back-end stores go
  // through `backend`. `clock` times the auto-extraction timer and the 1-second wait of its
  // restart.
  AIAnswerService(backend::AuthService& auth, backend::SessionService& sessions,
                  backend::BackendClient& backend, net::BroadcastFn broadcast,
                  const common::Clock& clock = common::real_clock(),
                  std::shared_ptr<net::HttpClient> http = nullptr);
  ~AIAnswerService();
  AIAnswerService(const AIAnswerService&) = delete;
  AIAnswerService& operator=(const AIAnswerService&) = delete;

  // --- for the front-end ---------------------------------------------------------------------
  std::string extract_question();
  std::string generate_answer(const std::string& question);
  // `viewer_id`: null when the page gives none.
  std::string generate_answer_for_question(const Json& question_id,
                                           const std::string& question_text,
                                           const Json& viewer_id = nullptr);
  // `user_messages`: a list of maps with `content` (null for none).
  std::string generate_answer_for_message(const Json& message_id,
                                          const std::string& message_content,
                                          const Json& user_messages = nullptr);
  void cancel_answer_requests();
  // Seconds; 0 or less leaves the timer stopped.
  void set_auto_extract_interval(double interval);

  // --- for other services ----------------------------------------------------------------
  void stop();
  void clear_history();
  // Not owned; the processor outlives this service.
  void set_transcript_processor(const TranscriptSource* processor);
  void set_is_running_fn(std::function<bool()> fn);

  // --- state, for tests and diagnostics -----------------------------------------------------
  std::vector<std::string> history_questions() const;
  std::size_t last_q_extract_index() const;
  bool auto_extract_alive() const { return job_.auto_extract_alive(); }

 private:
  void send_question(const QuestionStreamUpdate& update);
  void send_answer(const AnswerStreamUpdate& update);
  // One answer phase; never throws. The empty text when nothing usable came back.
  std::string answer_request(const std::string& token_key, const Json& inputs,
                             const Json& question_id, const std::string& phase);
  // Streams one answer call to the page: each chunk, then the final text (marked as an error
  // when it is one), each update carrying `tag`'s question id and phase. `run`: the
  // operation's place among the open answer calls. Throws what the call throws.
  WorkflowResult stream_answer(const std::string& token_key, const Json& inputs,
                               const AnswerStreamUpdate& tag, Cancellation::Run& run);
  std::vector<TranscriptLine> answer_transcript(const Json& viewer_id);
  void store_question(const std::string& id, const std::string& text);
  void store_question_answer(const Json& question_id, const char* field, const std::string& answer);
  void store_message_answer(const Json& message_id, const std::string& message,
                            const std::string& answer);

  backend::BackendClient& backend_;
  backend::SessionService& sessions_;
  const common::Clock& clock_;
  std::shared_ptr<net::HttpClient> http_;
  DifyClient dify_;

  mutable std::mutex history_mutex_;
  std::vector<std::string> history_questions_;
  std::size_t last_q_extract_index_ = 0;

  // The answer stop signal and the open answer responses, shared by every answer operation.
  Cancellation answer_runs_;

  // Question extraction, timed and on request; the events and the live transcript of all the
  // service's work. Last, so its timer has ended before the members its runs use go.
  WorkflowJob job_;
};

}  // namespace tarnwick::ai
