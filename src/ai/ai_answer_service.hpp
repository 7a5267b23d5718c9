// Question extraction from the live transcript and answers to questions, live comments and
// transcript lines, streamed to the front-end as they arrive and stored on the back-end.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/dify_client.hpp"
#include "ai/transcript_source.hpp"
#include "backend/http_client.hpp"
#include "backend/rest.hpp"
#include "common/background.hpp"

namespace tarnwick::backend {
class AuthService;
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

// The back-end calls of the AI services: authorised, with the standard headers, bounded by
// `timeout_seconds`. nullopt when logged out (nothing is sent). Throws backend::HttpError.
std::optional<backend::HttpResponse> backend_call(backend::AuthService& auth,
                                                  backend::HttpClient& http,
                                                  const std::string& method,
                                                  const std::string& path, const Json& body,
                                                  int timeout_seconds);

// Sends an event and keeps the operation going when the channel cannot encode it.
void emit_event(const backend::BroadcastFn& broadcast, const std::string& type, const Json& data);

// The auto-extraction timer of the question and background services: wait the interval on its
// stop signal, then run the work, until stopped. Each start has a stop signal of its own, so a
// replaced timer never starts another run, even when it did not end in time (work it has in
// flight may finish).
class AutoExtractTimer {
 public:
  // `stop_log`: the line logged when a timer ends on its signal.
  AutoExtractTimer(std::string thread_name, std::string stop_log, const common::Clock& clock);
  // Stops the timer and waits a bounded real time for it, since its work refers to its owner.
  ~AutoExtractTimer();
  AutoExtractTimer(const AutoExtractTimer&) = delete;
  AutoExtractTimer& operator=(const AutoExtractTimer&) = delete;

  // True while a started timer's thread has not ended.
  bool alive() const;
  // Sets the current timer's stop signal and waits up to `wait` on the clock for its thread to
  // end; true when it ended. The timer counts as replaced either way.
  bool stop_and_wait(common::Clock::duration wait);
  // Sets the current timer's stop signal without waiting.
  void signal_stop();
  // Starts a new timer that runs `work` after every wait of `interval`. The work's errors are
  // the caller's to catch.
  void start(common::Clock::duration interval, std::function<void()> work);
  // Stops the current timer and waits for it up to `real_wait` of real time (owner going away).
  void shutdown(std::chrono::milliseconds real_wait);
  // Sets a new interval: a running timer is halted (the owner's `halted` flag set, so work in
  // flight gives up) and waited for up to 1 s on the clock; a positive interval then starts a new
  // timer with the flag cleared, 0 or less leaves it stopped. Calls are taken one at a time.
  void restart(double interval_seconds, std::atomic<bool>& halted, std::function<void()> work);

 private:
  struct Run;
  std::mutex restart_mutex_;
  std::string thread_name_;
  std::string stop_log_;
  const common::Clock& clock_;
  mutable std::mutex mutex_;
  std::shared_ptr<Run> current_;
};

// Seconds as the clock's duration; 0 for anything not positive.
common::Clock::duration interval_duration(double seconds);

// ---- the service ---------------------------------------------------------------------------

class AIAnswerService {
 public:
  // `http` serves the workflow calls and the back-end stores; the AuthService's client when
  // absent. `clock` times the auto-extraction timer and the 1-second wait of its restart.
  AIAnswerService(backend::AuthService& auth, backend::SessionService& sessions,
                  backend::BroadcastFn broadcast, const common::Clock& clock = common::real_clock(),
                  std::shared_ptr<backend::HttpClient> http = nullptr);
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
  bool auto_extract_alive() const { return timer_.alive(); }

 private:
  std::vector<TranscriptLine> live_transcript() const;
  bool is_running() const;
  void auto_extract_tick();
  void send_question(const QuestionStreamUpdate& update);
  void send_answer(const AnswerStreamUpdate& update);
  // One answer phase; never throws. The empty text when nothing usable came back.
  std::string answer_request(const std::string& token_key, const Json& inputs,
                             const Json& question_id, const std::string& phase);
  // Streams one answer call to the page: each chunk, then the final text (marked as an error
  // when it is one), each update carrying `tag`'s question id and phase. `registered`: the
  // call's response, kept in the open set while the call runs. Throws what the call throws.
  WorkflowResult stream_answer(const std::string& token_key, const Json& inputs,
                               const AnswerStreamUpdate& tag, WorkflowResponsePtr& registered);
  void forget_answer_response(const WorkflowResponsePtr& response);
  std::vector<TranscriptLine> answer_transcript(const Json& viewer_id);
  void store_question(const std::string& id, const std::string& text);
  void store_question_answer(const Json& question_id, const char* field, const std::string& answer);
  void store_message_answer(const Json& message_id, const std::string& message,
                            const std::string& answer);

  backend::AuthService& auth_;
  backend::SessionService& sessions_;
  backend::BroadcastFn broadcast_;
  const common::Clock& clock_;
  std::shared_ptr<backend::HttpClient> http_;
  DifyClient dify_;

  mutable std::mutex wiring_mutex_;
  const TranscriptSource* transcript_processor_ = nullptr;
  std::function<bool()> is_running_fn_;

  mutable std::mutex history_mutex_;
  std::vector<std::string> history_questions_;
  std::size_t last_q_extract_index_ = 0;

  std::atomic<bool> stop_auto_q_{false};
  std::mutex q_response_mutex_;
  WorkflowResponsePtr current_q_response_;

  common::StopSignal stop_answer_event_;
  std::mutex answer_responses_lock_;
  std::set<WorkflowResponsePtr> current_answer_responses_;

  // Serialises restarts of the timer.
  AutoExtractTimer timer_;
};

}  // namespace tarnwick::ai
