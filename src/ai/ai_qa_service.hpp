// Self-service Q&A: a question the streamer types goes to its own workflow, independent of the
// transcript and of any viewer; the answer streams back and the pair is stored under the
// current broadcast session.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "ai/dify_client.hpp"
#include "ai/workflow_job.hpp"
#include "net/event_sink.hpp"
#include "net/http_client.hpp"

namespace tarnwick::backend {
class AuthService;
class BackendClient;
class SessionService;
}  // namespace tarnwick::backend

namespace tarnwick::ai {

// Payload of `ai_qa_stream_update`. Progress events carry the whole answer so far.
struct QaStreamUpdate {
  std::string text;
  bool is_final = false;
  bool is_error = false;  // sent only when true
  std::string question;
  std::string view_type;
  std::optional<Json> usage;  // final success event only, possibly empty
  Json to_json() const;
};

class AIQAService {
 public:
  // `http` serves the workflow call; the back-end client's when absent. The pair is stored
  // through `backend`.
  AIQAService(backend::AuthService& auth, backend::SessionService& sessions,
              backend::BackendClient& backend, net::BroadcastFn broadcast,
              std::shared_ptr<net::HttpClient> http = nullptr);
  AIQAService(const AIQAService&) = delete;
  AIQAService& operator=(const AIQAService&) = delete;

  // The answer, an error text, or "" for a blank question. Requests share nothing and may run
  // at once.
  std::string generate_ai_qa_answer(const std::string& question,
                                    const std::string& view_type = "viewer");

  // An optional stop signal (not owned; nullptr for none): each request clears it at its start
  // and ends its stream once it is set.
  void set_stop_event(common::StopSignal* event);

 private:
  void send(const QaStreamUpdate& update);
  void store_pair(const std::string& question, const std::string& answer,
                  const std::string& view_type);

  backend::BackendClient& backend_;
  backend::SessionService& sessions_;
  std::shared_ptr<net::HttpClient> http_;
  DifyClient dify_;

  // Its cancellation follows the stop signal given, if any.
  WorkflowJob job_;
};

}  // namespace tarnwick::ai
