#include "fakes/workflow_simulator.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/ids.hpp"
#include "common/json_text.hpp"
#include "platform/handles.hpp"

namespace tarnwick::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---- names and tokens ----

const char* to_string(SimWorkflow workflow) {
  switch (workflow) {
    case SimWorkflow::question:
      return "question";
    case SimWorkflow::answer:
      return "answer";
    case SimWorkflow::danmaku:
      return "danmaku";
    case SimWorkflow::background:
      return "background";
    case SimWorkflow::ai_qa:
      return "ai_qa";
  }
  return "unknown";
}

const std::string& WorkflowTokens::of(SimWorkflow workflow) const {
  switch (workflow) {
    case SimWorkflow::question:
      return question;
    case SimWorkflow::answer:
      return answer;
    case SimWorkflow::danmaku:
      return danmaku;
    case SimWorkflow::background:
      return background;
    case SimWorkflow::ai_qa:
      break;
  }
  return ai_qa;
}

namespace {

constexpr SimWorkflow kAllWorkflows[] = {SimWorkflow::question, SimWorkflow::answer,
                                         SimWorkflow::danmaku, SimWorkflow::background,
                                         SimWorkflow::ai_qa};

// The input sets each workflow was published with.
const std::vector<std::set<std::string>>& input_sets(SimWorkflow workflow) {
  static const std::map<SimWorkflow, std::vector<std::set<std::string>>> sets = {
      {SimWorkflow::question, {{"input", "history_questions"}}},
      {SimWorkflow::answer,
       {{"input"}, {"input", "cur_question"}, {"input", "cur_question", "pre_answer"}}},
      {SimWorkflow::danmaku, {{"input", "cur_question"}}},
      {SimWorkflow::background, {{"input", "previous_background"}}},
      {SimWorkflow::ai_qa, {{"input"}}},
  };
  return sets.at(workflow);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string sse_event(const Json& object) {
  return "data: " + common::json_text(object, false) + "\n\n";
}

long long unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Json finished_data(const std::string& run_id, std::string status, Json outputs, Json error,
                   const SimUsage& usage) {
  Json data = Json::object();
  data["id"] = run_id;
  data["workflow_run_id"] = run_id;
  data["workflow_id"] = "sim-workflow";
  data["status"] = std::move(status);
  data["outputs"] = std::move(outputs);
  data["error"] = std::move(error);
  data["elapsed_time"] = usage.elapsed_time;
  data["total_tokens"] = usage.total_tokens;
  data["total_steps"] = usage.total_steps;
  data["created_at"] = unix_now();
  data["finished_at"] = unix_now();
  return data;
}

std::string json_error_body(int status, const std::string& code, const std::string& message) {
  Json body = Json::object();
  body["code"] = code;
  body["message"] = message;
  body["status"] = status;
  return common::json_text(body, false);
}

}  // namespace

// ---- scripts ----

WorkflowScript WorkflowScript::stream() { return WorkflowScript(); }

WorkflowScript WorkflowScript::error_status(int status, std::string body,
                                            std::string content_type) {
  WorkflowScript s;
  s.status_ = status;
  s.body_ = std::move(body);
  s.content_type_ = std::move(content_type);
  return s;
}

WorkflowScript WorkflowScript::json_error(int status, const Json& body) {
  return error_status(status, common::json_text(body, false));
}

WorkflowScript WorkflowScript::bad_gateway_page() {
  return error_status(502,
                      "<html><head><title>502 Bad Gateway</title></head><body><center><h1>502 "
                      "Bad Gateway</h1></center><hr><center>nginx</center></body></html>\n",
                      "text/html");
}

WorkflowScript& WorkflowScript::head_delay(milliseconds delay) {
  head_delay_ = delay;
  return *this;
}

WorkflowScript& WorkflowScript::raw(std::string bytes) {
  steps_.push_back({Step::Kind::bytes, std::move(bytes), milliseconds(0)});
  return *this;
}

WorkflowScript& WorkflowScript::line(std::string text) { return raw(std::move(text) + "\n"); }

WorkflowScript& WorkflowScript::event(const Json& object) { return raw(sse_event(object)); }

Json WorkflowScript::envelope(const char* event) {
  if (task_id_.empty()) {
    task_id_ = common::uuid4();
    run_id_ = common::uuid4();
  }
  Json e = Json::object();
  e["event"] = event;
  e["task_id"] = task_id_;
  e["workflow_run_id"] = run_id_;
  return e;
}

WorkflowScript& WorkflowScript::workflow_started() {
  Json e = envelope("workflow_started");
  e["data"] = {{"id", run_id_},
               {"workflow_id", "sim-workflow"},
               {"sequence_number", 1},
               {"created_at", unix_now()}};
  return event(e);
}

WorkflowScript& WorkflowScript::node_started(std::string title) {
  Json e = envelope("node_started");
  e["data"] = {{"id", common::uuid4()},
               {"node_id", "llm"},
               {"node_type", "llm"},
               {"title", std::move(title)},
               {"index", 2}};
  return event(e);
}

WorkflowScript& WorkflowScript::text_chunk(std::string text) {
  Json e = envelope("text_chunk");
  e["data"] = {{"text", std::move(text)}, {"from_variable_selector", {"llm", "text"}}};
  return event(e);
}

WorkflowScript& WorkflowScript::finished(std::string output_text, SimUsage usage) {
  envelope("workflow_finished");
  Json outputs = Json::object();
  outputs["text"] = std::move(output_text);
  return finished_with(finished_data(run_id_, "succeeded", std::move(outputs), nullptr, usage));
}

WorkflowScript& WorkflowScript::finished_with(Json data) {
  Json e = envelope("workflow_finished");
  e["data"] = std::move(data);
  return event(e);
}

WorkflowScript& WorkflowScript::failed(std::string error, SimUsage usage) {
  envelope("workflow_finished");
  return finished_with(finished_data(run_id_, "failed", Json::object(), std::move(error), usage));
}

WorkflowScript& WorkflowScript::error_event(std::string message, std::string code, int status) {
  Json e = Json::object();
  e["event"] = "error";
  envelope("error");
  e["task_id"] = task_id_;
  e["message"] = std::move(message);
  e["code"] = std::move(code);
  e["status"] = status;
  return event(e);
}

WorkflowScript& WorkflowScript::ping() { return raw("event: ping\n\n"); }

WorkflowScript& WorkflowScript::blank_line() { return raw("\n"); }

WorkflowScript& WorkflowScript::pause(milliseconds duration) {
  steps_.push_back({Step::Kind::pause, {}, duration});
  return *this;
}

WorkflowScript& WorkflowScript::stall() {
  steps_.push_back({Step::Kind::stall, {}, milliseconds(0)});
  return *this;
}

WorkflowScript& WorkflowScript::pings_until_closed(milliseconds interval) {
  steps_.push_back({Step::Kind::pings, {}, interval});
  return *this;
}

// ---- request records ----

std::string SimRequest::header(const std::string& name) const {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (lower(k) == want) return v;
  }
  return {};
}

std::string SimRequest::input(const std::string& key) const {
  if (!json.is_object()) return {};
  auto inputs = json.find("inputs");
  if (inputs == json.end() || !inputs->is_object()) return {};
  auto it = inputs->find(key);
  if (it == inputs->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// ---- plausible answers ----

namespace {

// The text of a rendered transcript line: what follows "]: ".
std::string line_text(std::string_view line) {
  auto pos = line.rfind("]: ");
  return std::string(pos == std::string_view::npos ? line : line.substr(pos + 3));
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool contains(std::string_view hay, std::string_view needle) {
  return hay.find(needle) != std::string_view::npos;
}

std::string input_of(const Json& inputs, const char* key) {
  if (!inputs.is_object()) return {};
  auto it = inputs.find(key);
  return it != inputs.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Characters (UTF-8 sequences) per piece.
std::vector<std::string> pieces(const std::string& text, std::size_t chars) {
  std::vector<std::string> out;
  std::string current;
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : 4;
    len = std::min(len, text.size() - i);
    current.append(text, i, len);
    i += len;
    if (++count == std::max<std::size_t>(chars, 1)) {
      out.push_back(std::move(current));
      current.clear();
      count = 0;
    }
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

}  // namespace

std::string plausible_answer(SimWorkflow workflow, const Json& inputs) {
  const std::string input = input_of(inputs, "input");
  switch (workflow) {
    case SimWorkflow::question: {
      const std::string history = input_of(inputs, "history_questions");
      const auto lines = split_lines(input);
      for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string text = line_text(*it);
        const bool asks = contains(text, "？") || contains(text, "?") || contains(text, "吗");
        if (asks && !contains(history, text)) return text;
      }
      return "暂无问题";
    }
    case SimWorkflow::answer: {
      const std::string question = input_of(inputs, "cur_question");
      const std::string pre = input_of(inputs, "pre_answer");
      if (!pre.empty()) {
        return pre + "\n\n展开来说：“" + question +
               "”可以分三步理解。第一步，明确它要解决的具体场景；第二步，结合直播里讲过的例子"
               "动手试一遍；第三步，把遇到的卡点记下来，课后对照资料逐条核对。";
      }
      if (!question.empty()) {
        return "简要回答：关于“" + question + "”，先抓住核心概念，再结合刚才的讲解举一反三。";
      }
      auto pos = input.rfind("学生问题：");
      const std::string asked =
          pos == std::string::npos ? input : input.substr(pos + std::string("学生问题：").size());
      return "关于“" + asked + "”：建议先回顾相关基础，再通过一个小练习验证自己的理解。";
    }
    case SimWorkflow::danmaku: {
      const std::string question = input_of(inputs, "cur_question");
      const auto earlier = split_lines(input).size();
      std::string text = "感谢提问！关于“" + question + "”，";
      if (earlier > 0) text += "结合你之前的 " + std::to_string(earlier) + " 条留言，";
      return text + "建议从最常用的场景入手，遇到具体问题可以继续留言。";
    }
    case SimWorkflow::background: {
      const auto lines = split_lines(input);
      const std::string previous = input_of(inputs, "previous_background");
      std::string text = previous.empty() || previous == "暂无历史背景信息"
                             ? "观众背景：根据 "
                             : "观众背景（更新）：在此前了解的基础上，根据 ";
      text += std::to_string(lines.size()) + " 句对话，";
      if (!lines.empty()) text += "最近提到“" + line_text(lines.back()) + "”，";
      return text + "对课程内容有兴趣，正在了解学习路径。";
    }
    case SimWorkflow::ai_qa:
      return "关于“" + input +
             "”：这是直播中常见的问题。简单来说，先弄清目标，再选合适的方法，"
             "最后用一个小例子验证。";
  }
  return {};
}

// ---- server ----

namespace {

struct Answer {
  int status = 200;
  std::string content_type;
  std::string body;
  milliseconds head_delay{0};
  std::vector<WorkflowScript::Step> steps;
};

// One served connection, shared by its writer and the watcher that notices the client going.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
  tcp::socket socket;
  asio::steady_timer timer;
  bool client_gone = false;
  bool answer_complete = false;
  std::optional<std::size_t> record;  // index in the request log
  std::uint64_t generation = 0;
};

std::string reason_of(int status) {
  auto text = http::obsolete_reason(static_cast<http::status>(status));
  return text.empty() ? std::string("Unknown") : std::string(text);
}

}  // namespace

struct WorkflowSimulator::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  int port = 0;
  WorkflowTokens tokens;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::deque<WorkflowScript> shared_scripts;
  std::map<SimWorkflow, std::deque<WorkflowScript>> workflow_scripts;
  bool plausible = false;
  PlausiblePacing pacing;
  std::vector<SimRequest> log;
  std::uint64_t generation = 0;
  std::function<void(const std::string&)> send_observer;
  std::set<std::shared_ptr<Connection>> open;  // touched on the loop thread only
  std::atomic<std::size_t> open_count{0};

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      platform::keep_from_children(static_cast<std::intptr_t>(socket.native_handle()));
      auto conn = std::make_shared<Connection>(std::move(socket));
      open.insert(conn);
      open_count = open.size();
      asio::co_spawn(io, serve(conn), [this, conn](std::exception_ptr) {
        beast::error_code ignored;
        conn->socket.shutdown(tcp::socket::shutdown_both, ignored);
        conn->socket.close(ignored);
        open.erase(conn);
        open_count = open.size();
      });
      accept();
    });
  }

  void note_client_gone(const std::shared_ptr<Connection>& conn) {
    if (conn->client_gone) return;
    conn->client_gone = true;
    conn->timer.cancel();
    if (conn->answer_complete) return;
    std::lock_guard<std::mutex> lock(mutex);
    if (conn->record && conn->generation == generation && *conn->record < log.size()) {
      auto& r = log[*conn->record];
      r.client_closed = true;
      r.closed_at = Clock::now();
    }
    changed.notify_all();
  }

  // Reads whatever the client still sends; its end means the client closed the connection.
  asio::awaitable<void> watch(std::shared_ptr<Connection> conn) {
    std::array<char, 512> scratch;
    while (true) {
      auto [ec, n] = co_await conn->socket.async_read_some(asio::buffer(scratch),
                                                           asio::as_tuple(asio::use_awaitable));
      if (ec) break;
    }
    note_client_gone(conn);
  }

  // False once the client has gone.
  asio::awaitable<bool> send(const std::shared_ptr<Connection>& conn, std::string bytes) {
    if (conn->client_gone) co_return false;
    auto [ec, n] = co_await asio::async_write(conn->socket, asio::buffer(bytes),
                                              asio::as_tuple(asio::use_awaitable));
    if (ec) {
      note_client_gone(conn);
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<bool> chunk(const std::shared_ptr<Connection>& conn, const std::string& bytes) {
    if (bytes.empty()) co_return true;
    char size[20];
    std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
    co_return co_await send(conn, std::string(size) + bytes + "\r\n");
  }

  // Waits `d` (or until the client goes or the server stops). False when the client went.
  asio::awaitable<bool> wait(const std::shared_ptr<Connection>& conn, Clock::duration d) {
    if (conn->client_gone) co_return false;
    conn->timer.expires_after(d);
    auto [ec] = co_await conn->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !conn->client_gone && !ec;
  }

  asio::awaitable<void> serve(std::shared_ptr<Connection> conn) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(8 * 1024 * 1024);
    {
      // A bounded wait for the request: a client that connects and never writes is dropped.
      asio::steady_timer deadline(io, std::chrono::seconds(30));
      deadline.async_wait([conn](beast::error_code ec) {
        if (!ec) {
          beast::error_code ignored;
          conn->socket.cancel(ignored);
        }
      });
      auto [ec, n] = co_await http::async_read(conn->socket, buffer, parser,
                                               asio::as_tuple(asio::use_awaitable));
      deadline.cancel();
      if (ec) co_return;
    }
    const auto& req = parser.get();

    SimRequest record;
    record.method = std::string(req.method_string());
    record.target = std::string(req.target());
    for (const auto& field : req) {
      record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    record.body = req.body();
    record.json = Json::parse(record.body, nullptr, false);
    if (record.json.is_discarded()) record.json = nullptr;
    record.received_at = Clock::now();

    Answer answer = decide(record);
    record.status = answer.status;
    {
      std::lock_guard<std::mutex> lock(mutex);
      conn->record = log.size();
      conn->generation = generation;
      log.push_back(std::move(record));
      changed.notify_all();
    }

    asio::co_spawn(io, watch(conn), asio::detached);

    if (answer.head_delay.count() > 0 && !co_await wait(conn, answer.head_delay)) co_return;

    if (answer.status != 200) {
      std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                         reason_of(answer.status) + "\r\nContent-Type: " + answer.content_type +
                         "\r\nContent-Length: " + std::to_string(answer.body.size()) +
                         "\r\nConnection: close\r\n\r\n";
      if (co_await send(conn, head + answer.body)) conn->answer_complete = true;
      co_return;
    }

    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: " + answer.content_type +
        "\r\nCache-Control: no-cache\r\nX-Accel-Buffering: no\r\nConnection: close\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    std::function<void(const std::string&)> observer;
    {
      std::lock_guard<std::mutex> lock(mutex);
      observer = send_observer;
    }
    if (!co_await send(conn, head)) co_return;
    for (const auto& step : answer.steps) {
      switch (step.kind) {
        case WorkflowScript::Step::Kind::bytes:
          if (!co_await chunk(conn, step.bytes)) co_return;
          if (observer) observer(step.bytes);
          break;
        case WorkflowScript::Step::Kind::pause:
          if (!co_await wait(conn, step.duration)) co_return;
          break;
        case WorkflowScript::Step::Kind::stall:
          // Until the client goes; the destructor ends the wait otherwise.
          co_await wait(conn, std::chrono::hours(24));
          co_return;
        case WorkflowScript::Step::Kind::pings:
          while (co_await wait(conn, step.duration)) {
            if (!co_await chunk(conn, "event: ping\n\n")) co_return;
          }
          co_return;
      }
    }
    conn->answer_complete = true;
    co_await send(conn, "0\r\n\r\n");
  }

  Answer error_answer(SimRequest& record, int status, const std::string& code,
                      const std::string& message) {
    record.rejection = message;
    Answer a;
    a.status = status;
    a.content_type = "application/json";
    a.body = json_error_body(status, code, message);
    return a;
  }

  Answer decide(SimRequest& record) {
    std::string path = record.target.substr(0, record.target.find('?'));
    if (path != "/v1/workflows/run") {
      return error_answer(record, 404, "not_found",
                          "The requested URL was not found on the server.");
    }
    if (record.method != "POST") {
      return error_answer(record, 405, "method_not_allowed",
                          "The method is not allowed for the requested URL.");
    }
    const std::string auth = record.header("Authorization");
    if (auth.rfind("Bearer ", 0) != 0) {
      return error_answer(record, 401, "unauthorized",
                          "Authorization header must be provided and start with 'Bearer'");
    }
    const std::string token = auth.substr(7);
    for (SimWorkflow w : kAllWorkflows) {
      if (!token.empty() && tokens.of(w) == token) record.workflow = w;
    }
    if (!record.workflow) {
      return error_answer(record, 401, "unauthorized", "Access token is invalid");
    }
    if (lower(record.header("Content-Type")).rfind("application/json", 0) != 0) {
      return error_answer(record, 415, "unsupported_media_type",
                          "Content-Type must be application/json");
    }
    if (std::string why = check_body(record); !why.empty()) {
      return error_answer(record, 400, "invalid_param", why);
    }

    std::optional<WorkflowScript> script;
    bool use_plausible = false;
    PlausiblePacing pace;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto& own = workflow_scripts[*record.workflow];
      if (!own.empty()) {
        script = std::move(own.front());
        own.pop_front();
      } else if (!shared_scripts.empty()) {
        script = std::move(shared_scripts.front());
        shared_scripts.pop_front();
      } else {
        use_plausible = plausible;
        pace = pacing;
      }
    }
    if (!script && use_plausible) script = plausible_script(record, pace);
    if (!script) {
      return error_answer(record, 500, "internal_server_error",
                          "workflow simulator: no scripted answer for this request");
    }
    Answer a;
    a.status = script->status();
    a.content_type = script->content_type();
    a.body = script->body();
    a.head_delay = script->delay();
    a.steps = script->steps();
    return a;
  }

  // Empty when the body is what the workflow expects; else why not.
  static std::string check_body(const SimRequest& record) {
    const Json& body = record.json;
    if (!body.is_object()) return "request body is not a JSON object";
    auto mode = body.find("response_mode");
    if (mode == body.end() || *mode != "streaming") return "response_mode must be streaming";
    auto user = body.find("user");
    if (user == body.end() || !user->is_string() || user->get<std::string>().empty()) {
      return "user is required";
    }
    auto inputs = body.find("inputs");
    if (inputs == body.end() || !inputs->is_object()) return "inputs must be an object";
    std::set<std::string> keys;
    for (auto it = inputs->begin(); it != inputs->end(); ++it) {
      if (!it.value().is_string()) return "input " + it.key() + " must be a string";
      keys.insert(it.key());
    }
    for (const auto& allowed : input_sets(*record.workflow)) {
      if (keys == allowed) return {};
    }
    std::string got;
    for (const auto& k : keys) got += (got.empty() ? "" : ", ") + k;
    return std::string("inputs {") + got + "} do not match the " + to_string(*record.workflow) +
           " workflow";
  }

  static WorkflowScript plausible_script(const SimRequest& record, const PlausiblePacing& pace) {
    const std::string text = plausible_answer(*record.workflow, record.json.at("inputs"));
    WorkflowScript s = WorkflowScript::stream();
    s.workflow_started().node_started();
    for (const auto& piece : pieces(text, pace.piece_chars)) {
      s.pause(pace.delay).text_chunk(piece);
    }
    SimUsage usage;
    usage.total_tokens = static_cast<int>(text.size() / 2 + record.body.size() / 3);
    usage.elapsed_time = 0.5;
    return std::move(s.finished(text, usage));
  }
};

WorkflowSimulator::WorkflowSimulator(int port, WorkflowTokens tokens)
    : impl_(std::make_shared<Impl>()) {
  impl_->tokens = std::move(tokens);
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol());
  platform::keep_from_children(static_cast<std::intptr_t>(impl_->acceptor.native_handle()));
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

WorkflowSimulator::~WorkflowSimulator() {
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    for (const auto& conn : impl->open) {
      conn->client_gone = true;
      conn->answer_complete = true;
      conn->timer.cancel();
      conn->socket.close(ignored);
    }
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

int WorkflowSimulator::port() const { return impl_->port; }

std::string WorkflowSimulator::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/v1";
}

const WorkflowTokens& WorkflowSimulator::tokens() const { return impl_->tokens; }

std::map<std::string, std::string> WorkflowSimulator::env() const {
  const auto& t = impl_->tokens;
  return {{"DIFY_API_URL", base_url()},
          {"DIFY_QUESTION_WORKFLOW_TOKEN", t.question},
          {"DIFY_ANSWER_WORKFLOW_TOKEN", t.answer},
          {"DIFY_DANMAKU_WORKFLOW_TOKEN", t.danmaku},
          {"DIFY_BACKGROUND_WORKFLOW_TOKEN", t.background},
          {"DIFY_AI_QA_WORKFLOW_TOKEN", t.ai_qa}};
}

void WorkflowSimulator::enqueue(WorkflowScript script) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->shared_scripts.push_back(std::move(script));
}

void WorkflowSimulator::enqueue(SimWorkflow workflow, WorkflowScript script) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->workflow_scripts[workflow].push_back(std::move(script));
}

void WorkflowSimulator::clear_scripts() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->shared_scripts.clear();
  impl_->workflow_scripts.clear();
}

std::size_t WorkflowSimulator::pending_scripts() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::size_t n = impl_->shared_scripts.size();
  for (const auto& [w, q] : impl_->workflow_scripts) n += q.size();
  return n;
}

void WorkflowSimulator::set_plausible(bool on, PlausiblePacing pacing) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->plausible = on;
  impl_->pacing = pacing;
}

std::vector<SimRequest> WorkflowSimulator::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->log;
}

std::size_t WorkflowSimulator::request_count() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->log.size();
}

void WorkflowSimulator::clear_requests() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->log.clear();
  ++impl_->generation;
}

bool WorkflowSimulator::wait_for_requests(std::size_t n, milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= n; });
}

bool WorkflowSimulator::wait_for_client_close(std::size_t index, milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mutex);
  return impl_->changed.wait_for(
      lock, timeout, [&] { return index < impl_->log.size() && impl_->log[index].client_closed; });
}

std::size_t WorkflowSimulator::open_connections() const { return impl_->open_count.load(); }

void WorkflowSimulator::set_send_observer(std::function<void(const std::string&)> observer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->send_observer = std::move(observer);
}

// ---- an address that never answers ----

struct UnreachableEndpoint::Sockets {
  asio::io_context io;
  tcp::acceptor listener{io};
  std::vector<tcp::socket> fillers;
};

UnreachableEndpoint::UnreachableEndpoint() : sockets_(std::make_unique<Sockets>()) {
  beast::error_code ec;
  auto& listener = sockets_->listener;
  listener.open(tcp::v4(), ec);
  if (!ec) listener.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
  if (!ec) listener.listen(0, ec);
  if (ec) throw std::runtime_error("cannot listen on loopback: " + ec.message());
  const tcp::endpoint address = listener.local_endpoint();
  port_ = address.port();
  // With a backlog of 0 the kernel queues one connection; a few never-accepted ones fill the
  // queue, after which new handshakes get no answer.
  for (int i = 0; i < 3; ++i) {
    tcp::socket filler(sockets_->io);
    filler.open(tcp::v4(), ec);
    if (ec) continue;
    // Started at once and never waited for (the context never runs): the handshake stays
    // pending, as a non-blocking connect would leave it.
    filler.async_connect(address, [](const beast::error_code&) {});
    sockets_->fillers.push_back(std::move(filler));
  }
}

UnreachableEndpoint::~UnreachableEndpoint() = default;

std::string UnreachableEndpoint::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/v1";
}

}  // namespace tarnwick::fakes
