// A stand-in for the workflow server on loopback: POST {base}/workflows/run answered with a
// server-sent-event stream the way the real server writes it (chunked, one "data: {json}" event
// followed by a blank line, "event: ping" keep-alives), or with an error status and body.
//
// Every request is checked the way the host is meant to send it: the bearer token names one of
// the five workflows (an unknown or missing token answers 401 with a JSON error), the body is a
// JSON object with `response_mode` "streaming", a non-empty `user` and `inputs` whose keys are
// exactly one of that workflow's input sets with text values (anything else answers 400). A
// request that passes takes the next scripted answer (the workflow's own queue first, then the
// shared one); with none scripted it is answered with plausible text built from its inputs when
// that mode is on, else with a 500 JSON error, so a test that forgot a script fails loudly.
//
// Every request is recorded, and so is the moment the client closed its connection, which lets
// a test see that a stopped stream really let go of the connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::fakes {

enum class SimWorkflow { question, answer, danmaku, background, ai_qa };
const char* to_string(SimWorkflow workflow);

// One token per published workflow.
struct WorkflowTokens {
  std::string question = "sim-question-workflow-token";
  std::string answer = "sim-answer-workflow-token";
  std::string danmaku = "sim-danmaku-workflow-token";
  std::string background = "sim-background-workflow-token";
  std::string ai_qa = "sim-ai-qa-workflow-token";

  const std::string& of(SimWorkflow workflow) const;
};

// Usage figures of a finished run.
struct SimUsage {
  int total_tokens = 42;
  int total_steps = 3;
  double elapsed_time = 1.25;
};

// One scripted answer. Streams are played step by step; a stream without stall() ends with the
// last chunk and the connection is closed.
class WorkflowScript {
 public:
  // Status 200 with an event stream built by the calls below.
  static WorkflowScript stream();
  // An error status with this body sent whole.
  static WorkflowScript error_status(int status, std::string body,
                                     std::string content_type = "application/json");
  static WorkflowScript json_error(int status, const nlohmann::ordered_json& body);
  // Status 502 with an HTML page, as a proxy in front of the server answers.
  static WorkflowScript bad_gateway_page();

  // Waits this long after reading the request before anything of the response is sent.
  WorkflowScript& head_delay(std::chrono::milliseconds delay);

  // Bytes sent unchanged (a chunk of their own).
  WorkflowScript& raw(std::string bytes);
  // A line and its line break.
  WorkflowScript& line(std::string text);
  // "data: " + the object's JSON text, then a blank line.
  WorkflowScript& event(const nlohmann::ordered_json& object);
  WorkflowScript& workflow_started();
  WorkflowScript& node_started(std::string title = "LLM");
  WorkflowScript& text_chunk(std::string text);
  // `workflow_finished` of a successful run with outputs.text.
  WorkflowScript& finished(std::string output_text, SimUsage usage = {});
  // `workflow_finished` with this `data` (status, outputs and error as given).
  WorkflowScript& finished_with(nlohmann::ordered_json data);
  // `workflow_finished` of a failed run with this error (may be empty).
  WorkflowScript& failed(std::string error, SimUsage usage = {});
  // The server's own `error` event: top-level `message`, `code` and `status`, no `data`.
  WorkflowScript& error_event(std::string message, std::string code = "internal_server_error",
                              int status = 500);
  // "event: ping" and its blank line.
  WorkflowScript& ping();
  // An empty line (the keep-alive some proxies add).
  WorkflowScript& blank_line();
  WorkflowScript& pause(std::chrono::milliseconds duration);
  // Sends nothing more and keeps the connection open until the client goes (a stream that
  // stalls mid-way). Ends the script.
  WorkflowScript& stall();
  // Sends a ping every `interval` until the client goes. Ends the script.
  WorkflowScript& pings_until_closed(std::chrono::milliseconds interval);

  struct Step {
    enum class Kind { bytes, pause, stall, pings };
    Kind kind = Kind::bytes;
    std::string bytes;
    std::chrono::milliseconds duration{0};
  };

  int status() const { return status_; }
  const std::string& content_type() const { return content_type_; }
  const std::string& body() const { return body_; }
  std::chrono::milliseconds delay() const { return head_delay_; }
  const std::vector<Step>& steps() const { return steps_; }

 private:
  int status_ = 200;
  std::string content_type_ = "text/event-stream; charset=utf-8";
  std::string body_;
  std::chrono::milliseconds head_delay_{0};
  std::vector<Step> steps_;
  // Every event of one stream carries the same task and run ids, as the server's do.
  std::string task_id_;
  std::string run_id_;
  nlohmann::ordered_json envelope(const char* event);
};

struct SimRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;
  nlohmann::ordered_json json;          // the parsed body, null when it is not JSON
  std::optional<SimWorkflow> workflow;  // from the bearer token; empty when unknown
  int status = 0;                       // what was answered
  std::string rejection;                // why a check failed; empty when it passed
  bool client_closed = false;           // the client went before the answer was complete
  std::chrono::steady_clock::time_point received_at{};
  std::optional<std::chrono::steady_clock::time_point> closed_at;  // when the client went

  // Value of the first header of that name (any letter case); empty when absent.
  std::string header(const std::string& name) const;
  // inputs[key] as text; empty when absent.
  std::string input(const std::string& key) const;
};

// How the plausible answers are streamed.
struct PlausiblePacing {
  std::size_t piece_chars = 3;  // characters (not bytes) per text_chunk
  std::chrono::milliseconds delay{25};
};

class WorkflowSimulator {
 public:
  // Serves on 127.0.0.1:`port` (0: the OS picks). Throws when it cannot bind.
  explicit WorkflowSimulator(int port = 0, WorkflowTokens tokens = {});
  ~WorkflowSimulator();
  WorkflowSimulator(const WorkflowSimulator&) = delete;
  WorkflowSimulator& operator=(const WorkflowSimulator&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT/v1": the workflow URL the host appends "/workflows/run" to.
  std::string base_url() const;
  const WorkflowTokens& tokens() const;
  // The remote-configuration entries that point the host here: DIFY_API_URL and the five
  // DIFY_*_WORKFLOW_TOKEN keys (for the back-end stand-in's /env).
  std::map<std::string, std::string> env() const;

  // --- answers -------------------------------------------------------------------------------
  void enqueue(WorkflowScript script);
  void enqueue(SimWorkflow workflow, WorkflowScript script);
  void clear_scripts();
  std::size_t pending_scripts() const;
  // Answers unscripted requests with text built from their inputs (the development stack).
  void set_plausible(bool on, PlausiblePacing pacing = {});

  // --- request log ---------------------------------------------------------------------------
  std::vector<SimRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();
  // Waits until at least `n` requests arrived; false at the deadline.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until the client of the `index`-th request (0-based, since the last clear) closed
  // its connection before its answer was complete; false at the deadline.
  bool wait_for_client_close(std::size_t index, std::chrono::milliseconds timeout) const;
  // Connections being served right now.
  std::size_t open_connections() const;

  // Called on the server's thread right after each scripted piece of a stream has been written
  // to the socket (latency measurements); empty to stop. Applies to streams that start later.
  void set_send_observer(std::function<void(const std::string& bytes)> observer);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// A loopback address whose connections never complete: its listen queue is full, so a
// connect attempt hangs until the client's connect time-out. Linux-specific behaviour of a
// full accept queue; used to produce real connect time-outs.
class UnreachableEndpoint {
 public:
  UnreachableEndpoint();
  ~UnreachableEndpoint();
  UnreachableEndpoint(const UnreachableEndpoint&) = delete;
  UnreachableEndpoint& operator=(const UnreachableEndpoint&) = delete;

  int port() const { return port_; }
  std::string base_url() const;

 private:
  struct Sockets;
  std::unique_ptr<Sockets> sockets_;
  int port_ = 0;
};

// Plausible workflow output for these inputs (what the plausible mode streams).
std::string plausible_answer(SimWorkflow workflow, const nlohmann::ordered_json& inputs);

}  // namespace tarnwick::fakes
