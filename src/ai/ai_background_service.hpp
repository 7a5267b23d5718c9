// The viewer's background: a running summary, written by a workflow, of what the transcript and
// a commenter's messages tell about the person the streamer is talking to. Each version from the
// transcript joins a history the front-end pages through and is stored under the viewer.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ai/ai_answer_service.hpp"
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

struct BackgroundEntry {
  std::string timestamp;  // background time, "2025/3/7 09:05:01"
  std::string content;
};

// Payload of `bg_stream_update`.
struct BackgroundStreamUpdate {
  std::string text;
  bool is_final = false;
  std::size_t history_count = 0;
  long long current_index = -1;
  Json usage = Json::object();  // sent only when non-empty
  Json to_json() const;
};

class AIBackgroundService {
 public:
  // `http` serves the workflow calls; the back-end client's when absent. The back-end stores
  // go through `backend` and the session service. `clock` times the auto-extraction timer, its
  // restart wait and the history's times.
  AIBackgroundService(backend::AuthService& auth, backend::SessionService& sessions,
                      backend::BackendClient& backend, net::BroadcastFn broadcast,
                      const common::Clock& clock = common::real_clock(),
                      std::shared_ptr<net::HttpClient> http = nullptr);
  ~AIBackgroundService();
  AIBackgroundService(const AIBackgroundService&) = delete;
  AIBackgroundService& operator=(const AIBackgroundService&) = delete;

  // The new background, or a message: "" for an empty transcript, "暂无法提取背景信息" when
  // nothing came back, an "API错误" text, or a failure text.
  std::string extract_student_background();
  // `user_messages`: a list of maps with `content`. The background, or "".
  std::string extract_background_from_danmaku(const Json& user_id, const Json& user_messages);
  // Seconds; 0 or less leaves the timer stopped.
  void set_auto_extract_interval(double interval);
  void stop();
  void clear_history();
  // Not owned; the processor outlives this service.
  void set_transcript_processor(const TranscriptSource* processor);
  void set_is_running_fn(std::function<bool()> fn);

  // --- state, for tests and diagnostics -----------------------------------------------------
  std::vector<BackgroundEntry> bg_history() const;
  long long current_bg_index() const;
  bool auto_extract_alive() const { return job_.auto_extract_alive(); }

 private:
  // Shared with the storing workers, which may outlive a call.
  struct History {
    std::mutex mutex;
    std::vector<BackgroundEntry> entries;
    long long current_index = -1;
    // Storing workers still running; the service waits a bounded time for them when it goes,
    // since they use the session service.
    int storing = 0;
    std::condition_variable stored;
  };

  void send_background(const BackgroundStreamUpdate& update);
  void send_danmaku(const Json& payload);
  void add_to_history(const std::string& content);
  void store_commenter_background(const Json& user_id, const std::string& background);

  backend::BackendClient& backend_;
  backend::SessionService& sessions_;
  const common::Clock& clock_;
  std::shared_ptr<net::HttpClient> http_;
  DifyClient dify_;

  std::shared_ptr<History> history_ = std::make_shared<History>();

  // Background extraction, timed and on request; the events and the live transcript of all the
  // service's work. Last, so its timer has ended before the members its runs use go.
  WorkflowJob job_;
};

}  // namespace tarnwick::ai
