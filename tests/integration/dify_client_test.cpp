// The workflow client on the wire: the request it sends, the events it reads from a real
// chunked event stream, the error bodies, the transport failures of a misbehaving server, and
// stops that end a transfer at once and let go of the connection.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/dify_client.hpp"
#include "backend/auth_service.hpp"
#include "fakes/backend_server.hpp"
#include "fakes/workflow_simulator.hpp"
#include "net/http_client.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::ai {
namespace {

using namespace std::chrono_literals;
using fakes::SimWorkflow;
using fakes::WorkflowScript;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kDevice = "0a:1b:2c:3d:4e:5f";
constexpr const char* kAnswerKey = "dify_answer_workflow_token";

class DifyWire : public ::testing::Test {
 protected:
  DifyWire() {
    backend_.set_env(workflows_.env());
    EXPECT_EQ(auth_.login_to_server("demo", "demo")["success"], true);
  }

  void point_at(const std::string& url) {
    auto env = workflows_.env();
    env["DIFY_API_URL"] = url;
    backend_.set_env(env);
    ASSERT_TRUE(auth_._fetch_env_config());
  }

  // Short time-outs, for the failures that take a time-out to show.
  static std::shared_ptr<net::HttpClient> impatient_http() {
    net::HttpClientOptions options;
    options.timeout_cap = 300ms;
    return std::make_shared<net::HttpClient>(options);
  }

  testing::LogCapture log_;
  fakes::BackendServer backend_;
  fakes::WorkflowSimulator workflows_;
  backend::AuthService auth_{backend_.base_url(), nullptr, kDevice};
  DifyClient client_{auth_};
};

TEST_F(DifyWire, SendsTheRunRequestAndReadsTheStream) {
  workflows_.enqueue(SimWorkflow::answer, WorkflowScript::stream()
                                              .workflow_started()
                                              .node_started()
                                              .text_chunk("A")
                                              .ping()
                                              .blank_line()
                                              .text_chunk("")
                                              .text_chunk("B")
                                              .pause(60ms)
                                              .finished("C", {7, 2, 0.5}));
  // The stand-in starts its pause only once the client has handed on "B", so the whole pause
  // lies after the head was read: a busy client that reads the head late cannot shorten it.
  std::promise<void> b_read;
  auto held = std::make_shared<std::atomic<bool>>(false);
  workflows_.set_send_observer(
      [b_was_read = b_read.get_future().share(), held](const std::string& bytes) {
        if (bytes.find(R"("text": "B")") == std::string::npos) return;
        *held = b_was_read.wait_for(5s) == std::future_status::ready;
      });
  std::vector<std::string> chunks;
  std::string finished_text;
  Json finished_data;
  StreamOptions options;
  options.on_chunk = [&](const std::string& c) {
    chunks.push_back(c);
    if (c == "B") b_read.set_value();
  };
  options.on_finished = [&](const std::string& text, const Json& data) {
    finished_text = text;
    finished_data = data;
  };
  options.on_error = [&](const std::string& type, const Json&) { ADD_FAILURE() << type; };

  const WorkflowResult result =
      client_.stream_workflow(kAnswerKey, {{"input", "上下文"}, {"cur_question", "问"}}, options);

  EXPECT_EQ(result.text, "C");
  EXPECT_THAT(chunks, ElementsAre("A", "B"));
  EXPECT_EQ(finished_text, "C");
  EXPECT_EQ(finished_data["outputs"]["text"], "C");
  ASSERT_TRUE(result.response);
  EXPECT_EQ(result.response->status(), 200);
  EXPECT_TRUE(result.response->closed());

  const Json& usage = result.usage;
  EXPECT_EQ(usage["workflow_run_id"], finished_data["workflow_run_id"]);
  EXPECT_EQ(usage["total_tokens"], 7);
  EXPECT_EQ(usage["total_steps"], 2);
  EXPECT_EQ(usage["elapsed_time"], 0.5);
  EXPECT_EQ(usage["status"], "success");
  // Counted from the response head, so it covers the pause before the final event; a pause
  // timer never ends early and the count is rounded, so 60 ms is a bound the clock honours.
  EXPECT_TRUE(*held);
  ASSERT_TRUE(usage["response_time_ms"].is_number_integer());
  EXPECT_GE(usage["response_time_ms"].get<long long>(), 60);

  const auto requests = workflows_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/workflows/run");
  EXPECT_EQ(r.header("Authorization"), "Bearer " + workflows_.tokens().answer);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.json, (Json{{"inputs", {{"input", "上下文"}, {"cur_question", "问"}}},
                          {"response_mode", "streaming"},
                          {"user", std::string(kDevice) + "-1"}}))
      << r.body;
}

TEST_F(DifyWire, StreamCornersOnTheWire) {
  // A data line without the blank after the colon is not an event; without a final output the
  // fragments are the answer; a failed run without an error text counts as a success.
  workflows_.enqueue(SimWorkflow::answer,
                     WorkflowScript::stream()
                         .raw("data:{\"event\": \"text_chunk\", \"data\": {\"text\": \"X\"}}\n\n")
                         .text_chunk("A")
                         .raw("data: {not json}\n\n")
                         .text_chunk("B")
                         .finished_with({{"status", "failed"}, {"error", ""}, {"outputs", {}}}));
  bool finished = false;
  StreamOptions options;
  options.on_finished = [&](const std::string&, const Json&) { finished = true; };
  WorkflowResult result = client_.stream_workflow(kAnswerKey, {{"input", "x"}}, options);
  EXPECT_EQ(result.text, "AB");
  EXPECT_TRUE(finished);
  EXPECT_EQ(result.usage["status"], "success");

  // A stream that ends without workflow_finished keeps its fragments and has no usage.
  workflows_.enqueue(SimWorkflow::answer,
                     WorkflowScript::stream().text_chunk("半").text_chunk("句"));
  result = client_.stream_workflow(kAnswerKey, {{"input", "x"}});
  EXPECT_EQ(result.text, "半句");
  EXPECT_TRUE(result.usage.empty());
}

TEST_F(DifyWire, WorkflowLevelErrorsReachOnlyTheErrorCallback) {
  struct Case {
    const char* name;
    WorkflowScript script;
    std::string type;
    std::string detail_key;
    std::string detail;
    bool usage;
  };
  std::vector<Case> cases;
  cases.push_back({"failed run", WorkflowScript::stream().text_chunk("A").failed("模型超时"),
                   "workflow_failed", "error", "模型超时", true});
  cases.push_back({"error event", WorkflowScript::stream().text_chunk("A").error_event("quota"),
                   "error", "message", "quota", false});
  cases.push_back({"workflow_error",
                   WorkflowScript::stream().event(
                       {{"event", "workflow_error"}, {"data", {{"error", "节点失败"}}}}),
                   "workflow_error", "error", "节点失败", false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    workflows_.enqueue(SimWorkflow::answer, std::move(c.script));
    std::vector<std::pair<std::string, Json>> errors;
    StreamOptions options;
    options.on_error = [&](const std::string& type, const Json& data) {
      errors.emplace_back(type, data);
    };
    options.on_finished = [&](const std::string&, const Json&) { ADD_FAILURE() << "finished"; };
    const WorkflowResult result = client_.stream_workflow(kAnswerKey, {{"input", "x"}}, options);
    EXPECT_EQ(result.text, "");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, c.type);
    EXPECT_EQ(errors[0].second[c.detail_key], c.detail);
    if (c.usage) {
      EXPECT_EQ(result.usage["status"], "failed");
      EXPECT_EQ(result.usage["error_message"], c.detail);
    } else {
      EXPECT_TRUE(result.usage.empty());
    }
  }
}

TEST_F(DifyWire, ErrorStatusesBecomeTheErrorText) {
  struct Case {
    const char* name;
    WorkflowScript script;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back(
      {"message", WorkflowScript::json_error(429, {{"message", "请求过多"}}), "API错误: 请求过多"});
  cases.push_back({"error map",
                   WorkflowScript::json_error(400, {{"error", {{"message", "inputs missing"}}}}),
                   "API错误: inputs missing"});
  cases.push_back(
      {"error text", WorkflowScript::json_error(500, {{"error", "boom"}}), "API错误: boom"});
  cases.push_back({"other JSON", WorkflowScript::json_error(503, {{"detail", "维护中"}}),
                   R"(API错误: 503 - {"detail": "维护中"})"});
  cases.push_back({"gateway page", WorkflowScript::bad_gateway_page(), "API错误: 502"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    workflows_.enqueue(SimWorkflow::answer, std::move(c.script));
    const WorkflowResult result = client_.stream_workflow(kAnswerKey, {{"input", "x"}});
    EXPECT_EQ(result.text, c.text);
    EXPECT_TRUE(result.usage.empty());
  }
  EXPECT_TRUE(log_.contains("Dify API错误: 502, 响应: <html>"));

  // The simulator's own checks: a token it does not know, and inputs the workflow lacks.
  auto env = workflows_.env();
  env["DIFY_ANSWER_WORKFLOW_TOKEN"] = "wrong";
  backend_.set_env(env);
  ASSERT_TRUE(auth_._fetch_env_config());
  EXPECT_EQ(client_.stream_workflow(kAnswerKey, {{"input", "x"}}).text,
            "API错误: Access token is invalid");
  EXPECT_THAT(client_.stream_workflow("dify_question_workflow_token", {{"input", "x"}}).text,
              HasSubstr("do not match the question workflow"));
}

TEST_F(DifyWire, TransportFailuresPassThroughByKind) {
  DifyClient client(auth_, impatient_http());
  fakes::UnreachableEndpoint unreachable;
  struct Case {
    const char* name;
    std::string url;  // empty: the simulator
    std::optional<WorkflowScript> script;
    net::HttpErrorKind kind;
  };
  std::vector<Case> cases;
  cases.push_back({"connect time-out", unreachable.base_url(), std::nullopt,
                   net::HttpErrorKind::connect_timeout});
  cases.push_back(
      {"refused", "http://127.0.0.1:9/v1", std::nullopt, net::HttpErrorKind::connect_failed});
  cases.push_back({"slow head", "", WorkflowScript::stream().head_delay(3s).finished("迟"),
                   net::HttpErrorKind::response_timeout});
  cases.push_back({"stall", "", WorkflowScript::stream().text_chunk("半").stall(),
                   net::HttpErrorKind::stream_stalled});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    point_at(c.url.empty() ? workflows_.base_url() : c.url);
    if (c.script) workflows_.enqueue(SimWorkflow::answer, std::move(*c.script));
    try {
      client.stream_workflow(kAnswerKey, {{"input", "x"}});
      ADD_FAILURE() << "no error";
    } catch (const net::HttpError& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
    }
  }
}

TEST_F(DifyWire, StopsEndTheTransferAtOnceAndCloseTheConnection) {
  // Long time-outs: a call that waited for data instead of ending on the stop would fail with
  // stream_stalled long after the test's deadline.
  struct Case {
    const char* name;
    WorkflowScript script;
    bool by_close;  // close() from another thread instead of the stop check
  };
  std::vector<Case> cases;
  cases.push_back(
      {"stop check while stalled", WorkflowScript::stream().text_chunk("A").stall(), false});
  cases.push_back({"close while stalled", WorkflowScript::stream().text_chunk("A").stall(), true});
  cases.push_back({"stop check before the head",
                   WorkflowScript::stream().head_delay(30s).finished("迟"), false});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto& c = cases[i];
    SCOPED_TRACE(c.name);
    workflows_.clear_requests();
    workflows_.enqueue(SimWorkflow::answer, std::move(c.script));
    std::atomic<bool> stop{false};
    WorkflowResponsePtr open;
    std::thread stopper;
    StreamOptions options;
    options.timeout = {120, 60};
    options.stop_check = [&] { return stop.load(); };
    options.on_response = [&](const WorkflowResponsePtr& r) {
      open = r;
      // Once the server has the request, stop from another thread as a cancel would.
      stopper = std::thread([&, by_close = c.by_close] {
        if (!workflows_.wait_for_requests(1, 5s)) return;
        std::this_thread::sleep_for(50ms);  // let the first chunk or the head wait begin
        if (by_close) {
          open->close();
        } else {
          stop = true;
        }
      });
    };
    const WorkflowResult result = client_.stream_workflow(kAnswerKey, {{"input", "x"}}, options);
    stopper.join();
    EXPECT_EQ(result.text, "");
    EXPECT_TRUE(result.usage.empty());
    EXPECT_TRUE(result.response->closed());
    EXPECT_TRUE(workflows_.wait_for_client_close(0, 5s));
  }
}

TEST_F(DifyWire, StreamLimitEndsAPingOnlyStreamAndClosesIt) {
  workflows_.enqueue(SimWorkflow::question,
                     WorkflowScript::stream().text_chunk("半").pings_until_closed(50ms));
  StreamOptions options;
  options.max_stream_seconds = 0.3;
  const WorkflowResult result = client_.stream_workflow(
      "dify_question_workflow_token", {{"input", "x"}, {"history_questions", "无"}}, options);
  EXPECT_EQ(result.text, "");
  EXPECT_TRUE(result.usage.empty());
  EXPECT_TRUE(log_.contains("Dify 流式读取超时(>0.3s)，中断"));
  EXPECT_TRUE(workflows_.wait_for_client_close(0, 5s));
}

TEST_F(DifyWire, PlausibleModeAnswersEachTaskFromItsInputsInSmallPieces) {
  workflows_.set_plausible(true, {2, 1ms});
  struct Case {
    const char* name;
    const char* key;
    Json inputs;
    std::vector<std::string> wanted;  // parts of the answer
    std::vector<std::string> unwanted;
  };
  const std::vector<Case> cases = {
      {"question found",
       "dify_question_workflow_token",
       {{"input", "[2025-03-07 09:05:01] [观众]: 这个怎么报名？"}, {"history_questions", "无"}},
       {"这个怎么报名？"},
       {"无"}},
      {"no new question",
       "dify_question_workflow_token",
       {{"input", "[2025-03-07 09:05:01] [观众]: 这个怎么报名？"},
        {"history_questions", "这个怎么报名？"}},
       {"无"},
       {}},
      {"quick answer",
       kAnswerKey,
       {{"input", "[主播]: 大家好"}, {"cur_question", "怎么报名"}},
       {"怎么报名"},
       {}},
      {"expanded answer",
       kAnswerKey,
       {{"input", "[主播]: 大家好"}, {"cur_question", "怎么报名"}, {"pre_answer", "先登录。"}},
       {"先登录。", "怎么报名"},
       {}},
      {"comment answer",
       "dify_danmaku_workflow_token",
       {{"input", "第一条\n第二条"}, {"cur_question", "多少钱"}},
       {"多少钱", "2 条"},
       {}},
      {"background",
       "dify_background_workflow_token",
       {{"input", "[观众]: 我是大二学生"}, {"previous_background", "暂无历史背景信息"}},
       {"我是大二学生"},
       {}},
      {"self-service", "dify_ai_qa_workflow_token", {{"input", "如何备考"}}, {"如何备考"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> chunks;
    StreamOptions options;
    options.on_chunk = [&](const std::string& chunk) { chunks.push_back(chunk); };
    const WorkflowResult result = client_.stream_workflow(c.key, c.inputs, options);
    for (const auto& part : c.wanted) EXPECT_THAT(result.text, HasSubstr(part));
    for (const auto& part : c.unwanted) EXPECT_THAT(result.text, Not(HasSubstr(part)));
    EXPECT_GT(chunks.size(), 1u);
    std::string joined;
    for (const auto& chunk : chunks) joined += chunk;
    EXPECT_EQ(joined, result.text);
    EXPECT_EQ(result.usage["status"], "success");
  }
}

}  // namespace
}  // namespace tarnwick::ai
