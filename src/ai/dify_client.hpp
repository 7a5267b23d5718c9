// Runs one workflow on the workflow server in streaming mode and turns its server-sent events
// into text fragments (callbacks), the final text and the usage figures.
//
// The client keeps no state of its own between calls: it reads the workflow URL, the token and
// the workflow user from the AI configuration at every call, so a configuration fetched after
// login applies to the next call. Several calls may run at once on different threads; each has
// its own connection. Every callback runs on the calling thread before stream_workflow returns.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"

namespace tarnwick::backend {
class AuthService;
}

namespace tarnwick::ai {

using Json = nlohmann::ordered_json;

// The configuration a call needs (workflow URL or the task's token) is missing; no request was
// made. what() is the message for the user.
class DifyConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The streaming response of one workflow call. The call closes it when it returns, whatever the
// outcome; close() from another thread ends a transfer still in progress at once (the call then
// returns the empty text, as after a stop check).
class WorkflowResponse {
 public:
  // 0 until the response head arrived (and when it never did).
  long status() const { return status_.load(); }
  // The head's headers; stable once the call has returned.
  const net::HttpHeaders& headers() const { return headers_; }
  // The body of a response that was not streamed (status other than 200); empty otherwise.
  const std::string& body() const { return body_; }

  // Safe from any thread, any number of times.
  void close() { close_requested_.store(true); }
  bool close_requested() const { return close_requested_.load(); }
  // True once the transfer has ended and the connection is gone.
  bool closed() const { return closed_.load(); }

 private:
  friend class DifyClient;
  std::atomic<long> status_{0};
  net::HttpHeaders headers_;
  std::string body_;
  std::atomic<bool> close_requested_{false};
  std::atomic<bool> closed_{false};
};

using WorkflowResponsePtr = std::shared_ptr<WorkflowResponse>;

// (connect time-out, read time-out) in seconds; the read time-out bounds every wait for data.
struct WorkflowTimeout {
  double connect = 10;
  double read = 20;
};

struct StreamOptions {
  WorkflowTimeout timeout{10, 20};
  // Limit on the time spent reading the stream, from the arrival of the response head, looked
  // at whenever a line arrives (an empty keep-alive line counts); 0 = no limit.
  double max_stream_seconds = 0;
  // True ends the call: it is polled while the call waits (connecting, waiting for the head,
  // between lines), so a stop takes effect at once rather than at the next line. The call
  // then returns the empty text and an empty usage.
  std::function<bool()> stop_check;
  // Each non-empty `text_chunk` fragment.
  std::function<void(const std::string& text)> on_chunk;
  // Once, when the run finished successfully: the final full text and the event's `data` map.
  std::function<void(const std::string& full_text, const Json& data)> on_finished;
  // When the run reports an error: "workflow_failed", "error" or "workflow_error", and the
  // event's `data` map (the whole event object when it carries no `data` map, as the server's
  // own `error` events do: their `message` and `code` sit at the top level).
  std::function<void(const std::string& event_type, const Json& data)> on_error;
  // Called with the response before the request goes out, for a caller that wants to close it
  // from another thread while the call runs.
  std::function<void(const WorkflowResponsePtr& response)> on_response;
};

struct WorkflowResult {
  // The workflow's answer, an error text beginning with "API错误" (status other than 200), or
  // the empty text (stopped, stream limit, or a workflow-level error).
  std::string text;
  // Never null; already closed.
  WorkflowResponsePtr response;
  // Empty unless a `workflow_finished` event arrived: workflow_run_id, total_tokens,
  // total_steps, elapsed_time, response_time_ms, status, and error_message for a failed run.
  Json usage = Json::object();
};

// The event handling of one stream, apart from the transport: fed the body's lines in order
// (without their line breaks), it gathers the text and the usage and calls the callbacks.
class WorkflowEventReader {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  enum class Outcome {
    reading,         // no end seen yet (a stream that ends now returns the fragments)
    finished,        // `workflow_finished` of a successful run
    failed,          // `workflow_finished` of a failed run with an error
    error_event,     // `error` or `workflow_error`
    limit_exceeded,  // a line arrived after the stream limit had passed
  };

  // `start_time`: the arrival of the response head. Keeps a reference to `options`.
  WorkflowEventReader(const StreamOptions& options, TimePoint start_time);

  // False when reading must end (any outcome but `reading`).
  bool feed(std::string_view line, TimePoint now = std::chrono::steady_clock::now());

  Outcome outcome() const { return outcome_; }
  // The result text so far: the fragments, or the final output once the run finished; empty
  // after a failure, an error event or the stream limit.
  const std::string& text() const { return text_; }
  const Json& usage() const { return usage_; }

 private:
  const StreamOptions& options_;
  TimePoint start_time_;
  Outcome outcome_ = Outcome::reading;
  std::string text_;
  Json usage_ = Json::object();
};

class DifyClient {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // Requests go through `http` when given, else through the AuthService's shared client.
  explicit DifyClient(backend::AuthService& auth, std::shared_ptr<net::HttpClient> http = {});

  // `workflow_token_key`: the AI configuration key of the task's token, e.g.
  // "dify_question_workflow_token". `inputs`: the workflow's `inputs` map.
  // Throws DifyConfigError before any request when the token or the URL is missing; transport
  // failures pass through as net::HttpError (connect_timeout, response_timeout,
  // stream_stalled, connect_failed, ...), except a cancel caused by the stop check or close().
  WorkflowResult stream_workflow(const std::string& workflow_token_key, const Json& inputs,
                                 const StreamOptions& options = {}) const;

  // The usage map of a `workflow_finished` event's `data`; `start_time` is the arrival of the
  // response head. `status` is "success" here; the caller marks a failed run.
  static Json _extract_usage(const Json& workflow_data, TimePoint start_time,
                             TimePoint now = std::chrono::steady_clock::now());

  // The error text of a response with a status other than 200 (logged at error level).
  static std::string parse_error(long status, std::string_view body, std::string_view prefix = "");
  static std::string parse_error(const WorkflowResponse& response, std::string_view prefix = "");

 private:
  backend::AuthService& auth_;
  std::shared_ptr<net::HttpClient> http_;
};

}  // namespace tarnwick::ai
