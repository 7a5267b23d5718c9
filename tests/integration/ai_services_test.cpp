// The three AI services against the workflow simulator and the back-end stand-in on loopback:
// question extraction and its window, the two answer phases and their cancellation, the
// background history, the comment background, the self-service Q&A, and the failure texts that
// real faults of the workflow server produce.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/ai_answer_service.hpp"
#include "ai/ai_background_service.hpp"
#include "ai/ai_qa_service.hpp"
#include "backend/auth_service.hpp"
#include "backend/session_service.hpp"
#include "fakes/backend_server.hpp"
#include "fakes/workflow_simulator.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace tarnwick::ai {
namespace {

using namespace std::chrono_literals;
using fakes::SimWorkflow;
using fakes::WorkflowScript;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::wait_until;

constexpr const char* kDevice = "0a:1b:2c:3d:4e:5f";

struct Events {
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> list;

  backend::BroadcastFn sink() {
    return [this](const std::string& type, const Json& data) {
      std::lock_guard<std::mutex> lock(mutex);
      list.emplace_back(type, data);
    };
  }
  std::vector<Json> of(const std::string& type) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Json> out;
    for (const auto& [t, data] : list) {
      if (t == type) out.push_back(data);
    }
    return out;
  }
  std::vector<std::string> types() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (const auto& entry : list) out.push_back(entry.first);
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    list.clear();
  }
};

std::vector<TranscriptLine> numbered_lines(int from, int to) {
  std::vector<TranscriptLine> lines;
  for (int i = from; i <= to; ++i) {
    lines.push_back({"transcript_1_" + std::to_string(i),
                     "2025-03-07 09:" + std::to_string(10 + i) + ":00", i % 2 ? "主播" : "观众",
                     "第" + std::to_string(i) + "句"});
  }
  return lines;
}

Json body_of(const fakes::RecordedRequest& r) { return Json::parse(r.body); }

// answer_stream_update as the services send it.
Json answer_event(std::string text, bool is_start, bool is_chunk, bool is_final, bool is_error,
                  const std::optional<Json>& question_id = std::nullopt,
                  const char* phase = nullptr) {
  Json out{{"text", text},
           {"is_start", is_start},
           {"is_chunk", is_chunk},
           {"is_final", is_final},
           {"is_error", is_error}};
  if (question_id) out["question_id"] = *question_id;
  if (phase) out["phase"] = phase;
  return out;
}

Json without_usage(Json event) {
  event.erase("usage");
  return event;
}

class AiServices : public ::testing::Test {
 protected:
  AiServices() {
    backend_.set_env(workflows_.env());
    EXPECT_EQ(auth_.login_to_server("demo", "demo")["success"], true);
    for (auto* setter : {&answers_}) {
      setter->set_transcript_processor(&transcript_);
      setter->set_is_running_fn([this] { return running_.load(); });
    }
    backgrounds_.set_transcript_processor(&transcript_);
    backgrounds_.set_is_running_fn([this] { return running_.load(); });
    backend_.clear_requests();
  }

  // A broadcast with a current viewer, as the recording service sets it up.
  Json start_viewer() {
    const Json session = sessions_.create_session();
    EXPECT_FALSE(session.is_null());
    const Json viewer = sessions_.create_viewer("小王");
    EXPECT_FALSE(viewer.is_null());
    sessions_.set_current_viewer_id(viewer);
    backend_.clear_requests();
    return viewer;
  }

  fakes::SimRequest last_workflow_request() {
    const auto requests = workflows_.requests();
    EXPECT_FALSE(requests.empty());
    return requests.empty() ? fakes::SimRequest{} : requests.back();
  }

  testing::LogCapture log_;
  fakes::BackendServer backend_;
  fakes::WorkflowSimulator workflows_;
  Events events_;
  MemoryTranscript transcript_;
  std::atomic<bool> running_{true};
  backend::AuthService auth_{backend_.base_url(), nullptr, kDevice};
  backend::SessionService sessions_{auth_.shared_backend()};
  AIAnswerService answers_{auth_, sessions_, auth_.backend(), events_.sink()};
  AIBackgroundService backgrounds_{auth_, sessions_, auth_.backend(), events_.sink()};
  AIQAService qa_{auth_, sessions_, auth_.backend(), events_.sink()};
};

// ---- question extraction ----

TEST_F(AiServices, ExtractionSendsNewLinesWithFiveOfContext) {
  const Json viewer = start_viewer();
  EXPECT_EQ(answers_.extract_question(), "");  // empty transcript: no request, no event
  EXPECT_EQ(workflows_.request_count(), 0u);
  EXPECT_TRUE(events_.types().empty());

  // First extraction of 12 lines: all of them go, with no history; a no-question verdict
  // advances the index all the same.
  auto lines = numbered_lines(1, 12);
  transcript_.assign(lines);
  workflows_.enqueue(
      SimWorkflow::question,
      WorkflowScript::stream().text_chunk("暂无").text_chunk("问题").finished("暂无问题"));
  EXPECT_EQ(answers_.extract_question(), "暂无明确问题（学生可能在陈述或咨询中）");
  auto request = last_workflow_request();
  EXPECT_EQ(request.input("input"), timed_lines(lines));
  EXPECT_EQ(request.input("history_questions"), "无");
  EXPECT_EQ(answers_.last_q_extract_index(), 12u);
  const std::vector<Json> expected_no_question = {
      {{"text", ""},
       {"is_start", true},
       {"is_chunk", false},
       {"is_final", false},
       {"is_valid", false}},
      {{"text", "暂无"},
       {"is_start", false},
       {"is_chunk", true},
       {"is_final", false},
       {"is_valid", false}},
      {{"text", "问题"},
       {"is_start", false},
       {"is_chunk", true},
       {"is_final", false},
       {"is_valid", false}},
      {{"text", ""},
       {"is_start", false},
       {"is_chunk", false},
       {"is_final", true},
       {"is_valid", false}},
  };
  EXPECT_EQ(events_.of("question_stream_update"), expected_no_question);
  EXPECT_TRUE(answers_.history_questions().empty());

  // With 15 lines the next one sends lines 8 to 15 and finds a question.
  events_.clear();
  lines = numbered_lines(1, 15);
  transcript_.assign(lines);
  workflows_.enqueue(SimWorkflow::question,
                     WorkflowScript::stream().text_chunk("怎么").finished("怎么报名？"));
  EXPECT_EQ(answers_.extract_question(), "怎么报名？");
  request = last_workflow_request();
  EXPECT_EQ(request.input("input"), timed_lines(numbered_lines(8, 15)));
  EXPECT_EQ(request.input("history_questions"), "无");
  EXPECT_EQ(answers_.last_q_extract_index(), 15u);
  EXPECT_EQ(answers_.history_questions(), std::vector<std::string>{"怎么报名？"});

  EXPECT_EQ(events_.types(),
            (std::vector<std::string>{"question_stream_update", "question_stream_update",
                                      "question_added", "question_stream_update"}));
  const Json added = events_.of("question_added").at(0);
  const std::string id = added["id"];
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(added["text"], "怎么报名？");
  EXPECT_EQ(added["status"], "completed");
  EXPECT_EQ(added["timestamp"].get<std::string>().size(), 19u);
  const Json final_event = events_.of("question_stream_update").back();
  EXPECT_EQ(without_usage(final_event), (Json{{"text", "怎么报名？"},
                                              {"is_start", false},
                                              {"is_chunk", false},
                                              {"is_final", true},
                                              {"is_valid", true}}));
  EXPECT_EQ(final_event["usage"]["total_tokens"], 42);

  // Stored under the current viewer and session.
  const auto posts = backend_.requests_to("POST", "/questions");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(body_of(posts[0]), (Json{{"id", id},
                                     {"text", "怎么报名？"},
                                     {"viewerId", viewer},
                                     {"sessionId", sessions_.current_session_id()}}));
  EXPECT_THAT(backend_.dump_table("questions"), HasSubstr(id));

  // The accepted question is history for the next extraction.
  transcript_.append(numbered_lines(16, 16)[0]);
  workflows_.enqueue(SimWorkflow::question, WorkflowScript::stream().finished("无新增问题"));
  answers_.extract_question();
  request = last_workflow_request();
  EXPECT_EQ(request.input("history_questions"), "怎么报名？");
  EXPECT_EQ(request.input("input"), timed_lines(numbered_lines(11, 16)));
}

TEST_F(AiServices, ResultsWithoutAVerdictKeepTheIndex) {
  transcript_.assign(numbered_lines(1, 3));
  struct Case {
    const char* name;
    WorkflowScript script;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"error status", WorkflowScript::json_error(401, {{"message", "令牌无效"}}),
       "API错误: 令牌无效"},
      {"failed run", WorkflowScript::stream().text_chunk("半").failed("模型超时"), ""},
      {"error event", WorkflowScript::stream().error_event("内部错误"), ""},
      {"nothing at all", WorkflowScript::stream().finished(""), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    workflows_.enqueue(SimWorkflow::question, c.script);
    EXPECT_EQ(answers_.extract_question(), c.result);
    EXPECT_EQ(answers_.last_q_extract_index(), 0u);
    const auto sent = events_.of("question_stream_update");
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), (Json{{"text", ""},
                                 {"is_start", false},
                                 {"is_chunk", false},
                                 {"is_final", true},
                                 {"is_valid", false}}));
  }
  // Not recording: the stop check ends the extraction before it finds anything.
  running_ = false;
  workflows_.clear_scripts();
  workflows_.enqueue(SimWorkflow::question, WorkflowScript::stream().pings_until_closed(20ms));
  EXPECT_EQ(answers_.extract_question(), "");
  EXPECT_EQ(answers_.last_q_extract_index(), 0u);
}

// ---- answers ----

TEST_F(AiServices, TwoPhaseAnswerStreamsAndStoresBothPhases) {
  start_viewer();
  transcript_.assign(numbered_lines(1, 2));
  workflows_.enqueue(SimWorkflow::question, WorkflowScript::stream().finished("多少钱？"));
  ASSERT_EQ(answers_.extract_question(), "多少钱？");
  const std::string id = events_.of("question_added").at(0)["id"];
  events_.clear();
  backend_.clear_requests();
  workflows_.clear_requests();

  workflows_.enqueue(SimWorkflow::answer,
                     WorkflowScript::stream().text_chunk("三千").finished("三千元"));
  workflows_.enqueue(SimWorkflow::answer, WorkflowScript::stream()
                                              .text_chunk("三千元，")
                                              .text_chunk("含教材")
                                              .finished("三千元，含教材"));
  EXPECT_EQ(answers_.generate_answer_for_question(id, "多少钱？"), "三千元，含教材");

  const auto requests = workflows_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json["inputs"],
            (Json{{"input", plain_lines(numbered_lines(1, 2))}, {"cur_question", "多少钱？"}}));
  EXPECT_EQ(requests[1].json["inputs"], (Json{{"input", plain_lines(numbered_lines(1, 2))},
                                              {"cur_question", "多少钱？"},
                                              {"pre_answer", "三千元"}}));

  std::vector<Json> sent;
  for (const Json& e : events_.of("answer_stream_update")) sent.push_back(without_usage(e));
  const std::vector<Json> expected = {
      answer_event("", true, false, false, false, Json(id), "quick"),
      answer_event("三千", false, true, false, false, Json(id), "quick"),
      answer_event("三千元", false, false, true, false, Json(id), "quick"),
      answer_event("", true, false, false, false, Json(id), "expanded"),
      answer_event("三千元，", false, true, false, false, Json(id), "expanded"),
      answer_event("含教材", false, true, false, false, Json(id), "expanded"),
      answer_event("三千元，含教材", false, false, true, false, Json(id), "expanded"),
  };
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(events_.of("answer_stream_update").back()["usage"]["status"], "success");

  const auto puts = backend_.requests_to("PUT", "/questions/" + id);
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(body_of(puts[0]), (Json{{"quick_answer", "三千元"}}));
  EXPECT_EQ(body_of(puts[1]), (Json{{"answer", "三千元，含教材"}}));
  EXPECT_THAT(backend_.dump_table("questions"), HasSubstr("三千元，含教材"));
}

TEST_F(AiServices, CancelDuringTheExpandedPhaseReturnsTheQuickAnswer) {
  transcript_.assign(numbered_lines(1, 2));
  workflows_.enqueue(SimWorkflow::answer,
                     WorkflowScript::stream().text_chunk("快").finished("快速回答"));
  workflows_.enqueue(SimWorkflow::answer, WorkflowScript::stream().text_chunk("展开").stall());

  std::string result;
  std::thread asking([&] { result = answers_.generate_answer_for_question("q-7", "怎么报名？"); });
  ASSERT_TRUE(wait_until([&] {
    for (const Json& e : events_.of("answer_stream_update")) {
      if (e["is_chunk"] == true && e["phase"] == "expanded") return true;
    }
    return false;
  }));
  const auto cancelled_at = std::chrono::steady_clock::now();
  answers_.cancel_answer_requests();
  asking.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, 5s);  // not the 60 s read time-out
  EXPECT_EQ(result, "快速回答");
  EXPECT_TRUE(workflows_.wait_for_client_close(1, 5s));

  // The cut-off phase sends no final event of its own.
  const auto sent = events_.of("answer_stream_update");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), answer_event("展开", false, true, false, false, Json("q-7"), "expanded"));

  // The signal stays set until the next answer starts, which clears it.
  workflows_.enqueue(SimWorkflow::answer, WorkflowScript::stream().finished("下一个回答"));
  EXPECT_EQ(answers_.generate_answer("还有别的吗？"), "下一个回答");
}

TEST_F(AiServices, CancelDuringTheQuickPhaseEndsWithoutAnAnswer) {
  workflows_.enqueue(SimWorkflow::answer, WorkflowScript::stream().text_chunk("快").stall());
  std::string result;
  std::thread asking([&] { result = answers_.generate_answer_for_question("q-8", "多少钱？"); });
  ASSERT_TRUE(wait_until([&] { return events_.of("answer_stream_update").size() >= 2; }));
  answers_.cancel_answer_requests();
  asking.join();
  EXPECT_EQ(result, "未获取到回答");
  EXPECT_EQ(events_.of("answer_stream_update").back(),
            answer_event("", false, false, true, false, Json("q-8"), "expanded"));
  EXPECT_EQ(workflows_.request_count(), 1u);
}

TEST_F(AiServices, QuickPhaseWithoutTextEndsTheAnswer) {
  auth_.logout_from_server();
  ASSERT_EQ(auth_.set_auth_token(backend_.issue_token("demo")), true);
  backend_.clear_requests();
  workflows_.enqueue(SimWorkflow::answer, WorkflowScript::stream().ping().finished(""));
  EXPECT_EQ(answers_.generate_answer_for_question("q-9", "多少钱？"), "未获取到回答");
  EXPECT_EQ(
      events_.of("answer_stream_update"),
      (std::vector<Json>{answer_event("", true, false, false, false, Json("q-9"), "quick"),
                         answer_event("", false, false, true, false, Json("q-9"), "expanded")}));
  EXPECT_TRUE(backend_.requests_to("PUT", "/questions/q-9").empty());
}

TEST_F(AiServices, AnswerForAStoredViewerUsesItsTranscriptWhenNotRecording) {
  const Json viewer = start_viewer();
  sessions_.save_transcript(viewer, "transcript_v_1", "2025-03-07 09:05:01", "观众", "我零基础");
  running_ = false;
  transcript_.assign(numbered_lines(1, 1));
  workflows_.enqueue(SimWorkflow::answer, WorkflowScript::stream().finished("可以学"));
  workflows_.enqueue(SimWorkflow::answer, WorkflowScript::stream().finished(""));
  EXPECT_EQ(answers_.generate_answer_for_question("q-1", "能学会吗？", viewer), "可以学");
  EXPECT_EQ(workflows_.requests().at(0).input("input"), "[观众]: 我零基础");
}

TEST_F(AiServices, PlainAnswerPutsTheTranscriptBeforeTheQuestion) {
  transcript_.assign(numbered_lines(1, 2));
  workflows_.enqueue(SimWorkflow::answer,
                     WorkflowScript::stream().text_chunk("周末").finished("周末上课"));
  EXPECT_EQ(answers_.generate_answer("什么时候上课？"), "周末上课");
  EXPECT_EQ(last_workflow_request().json["inputs"],
            (Json{{"input", "对话背景：\n" + plain_lines(numbered_lines(1, 2)) +
                                "\n\n学生问题：什么时候上课？"}}));
  const auto sent = events_.of("answer_stream_update");
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0], answer_event("", true, false, false, false));
  EXPECT_EQ(sent[1], answer_event("周末", false, true, false, false));
  EXPECT_EQ(without_usage(sent[2]), answer_event("周末上课", false, false, true, false));

  transcript_.clear();
  workflows_.enqueue(SimWorkflow::answer, WorkflowScript::json_error(500, {{"error", "坏了"}}));
  EXPECT_EQ(answers_.generate_answer("在吗？"), "API错误: 坏了");
  EXPECT_EQ(last_workflow_request().input("input"), "学生问题：在吗？");
  EXPECT_EQ(events_.of("answer_stream_update").back(),
            answer_event("API错误: 坏了", false, false, true, true));
}

TEST_F(AiServices, MessageAnswersAreStoredWhereTheMessageLives) {
  struct Case {
    std::string id;
    std::string path;
    Json body;
  };
  const std::vector<Case> cases = {
      {"transcript_5_1700000000000_abcdef1",
       "/transcripts/transcript_5_1700000000000_abcdef1",
       {{"text", "老师好"}, {"answer", "你好呀"}}},
      {"7301234567890",
       "/danmaku/messages/7301234567890",
       {{"content", "老师好"}, {"answer", "你好呀"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    events_.clear();
    backend_.clear_requests();
    workflows_.enqueue(SimWorkflow::danmaku,
                       WorkflowScript::stream().text_chunk("你好").finished("你好呀"));
    const Json earlier = Json::array({{{"content", "第一条"}}, {{"content", "第二条"}}});
    EXPECT_EQ(answers_.generate_answer_for_message(c.id, "老师好", earlier), "你好呀");
    EXPECT_EQ(last_workflow_request().json["inputs"],
              (Json{{"input", "第一条\n第二条"}, {"cur_question", "老师好"}}));
    const auto puts = backend_.requests_to("PUT", c.path);
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(body_of(puts[0]), c.body);
    std::vector<Json> sent;
    for (const Json& e : events_.of("answer_stream_update")) sent.push_back(without_usage(e));
    EXPECT_EQ(sent, (std::vector<Json>{
                        answer_event("", true, false, false, false, Json(c.id), "quick"),
                        answer_event("你好", false, true, false, false, Json(c.id), "quick"),
                        answer_event("你好呀", false, false, true, false, Json(c.id), "quick"),
                        answer_event("", false, false, true, false, Json(c.id), "expanded"),
                    }));
  }

  // Without an answer the message is stored all the same, with a null answer.
  backend_.clear_requests();
  workflows_.enqueue(SimWorkflow::danmaku, WorkflowScript::stream().finished(""));
  EXPECT_EQ(answers_.generate_answer_for_message("m-2", "在吗"), "未获取到回答");
  const auto puts = backend_.requests_to("PUT", "/danmaku/messages/m-2");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(body_of(puts[0]), (Json{{"content", "在吗"}, {"answer", nullptr}}));
  EXPECT_TRUE(log_.contains("[消息] 保存答案失败: 404"));  // the stand-in knows no such comment
}

// ---- backgrounds ----

TEST_F(AiServices, BackgroundHistoryFiguresAndStores) {
  const Json viewer = start_viewer();
  transcript_.assign(numbered_lines(1, 3));
  workflows_.enqueue(SimWorkflow::background,
                     WorkflowScript::stream().text_chunk("零基础").finished("零基础，想转行"));
  EXPECT_EQ(backgrounds_.extract_student_background(), "零基础，想转行");
  EXPECT_EQ(last_workflow_request().json["inputs"],
            (Json{{"input", plain_lines(numbered_lines(1, 3))},
                  {"previous_background", "暂无历史背景信息"}}));
  auto sent = events_.of("bg_stream_update");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(
      sent[0],
      (Json{{"text", "零基础"}, {"is_final", false}, {"history_count", 0}, {"current_index", -1}}));
  EXPECT_EQ(without_usage(sent[1]), (Json{{"text", "零基础，想转行"},
                                          {"is_final", true},
                                          {"history_count", 1},
                                          {"current_index", 0}}));
  EXPECT_EQ(sent[1]["usage"]["total_tokens"], 42);

  // Stored under the viewer by a worker, with the viewer's current index.
  ASSERT_TRUE(wait_until([&] { return log_.contains("[背景] 已保存到云端，viewer_id: "); }));
  const auto entries = backend_.requests_to("POST", "/bg-history");
  ASSERT_EQ(entries.size(), 1u);
  const Json entry = body_of(entries[0]);
  EXPECT_EQ(entry["viewer_id"], viewer);
  EXPECT_EQ(entry["content"], "零基础，想转行");
  EXPECT_EQ(entry["timestamp"], backgrounds_.bg_history().at(0).timestamp);
  const auto updates = backend_.requests_to("PUT", "/viewers/" + backend::value_text(viewer));
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(body_of(updates[0]), (Json{{"current_bg_index", 0}}));

  // The second version builds on the first.
  events_.clear();
  workflows_.enqueue(SimWorkflow::background,
                     WorkflowScript::stream().finished("零基础，想转行做设计"));
  EXPECT_EQ(backgrounds_.extract_student_background(), "零基础，想转行做设计");
  EXPECT_EQ(last_workflow_request().input("previous_background"), "零基础，想转行");
  EXPECT_EQ(without_usage(events_.of("bg_stream_update").back()),
            (Json{{"text", "零基础，想转行做设计"},
                  {"is_final", true},
                  {"history_count", 2},
                  {"current_index", 1}}));

  // An error status and an empty result leave the history alone and send nothing final.
  ASSERT_TRUE(wait_until([&] { return backend_.requests_to("POST", "/bg-history").size() == 2; }));
  backend_.clear_requests();
  events_.clear();
  workflows_.enqueue(SimWorkflow::background,
                     WorkflowScript::json_error(400, {{"message", "参数错误"}}));
  EXPECT_EQ(backgrounds_.extract_student_background(), "API错误: 参数错误");
  workflows_.enqueue(SimWorkflow::background, WorkflowScript::stream().error_event("过载"));
  EXPECT_EQ(backgrounds_.extract_student_background(), "暂无法提取背景信息");
  EXPECT_EQ(backgrounds_.bg_history().size(), 2u);
  EXPECT_EQ(backgrounds_.current_bg_index(), 1);
  EXPECT_TRUE(events_.of("bg_stream_update").empty());
  EXPECT_TRUE(backend_.requests_to("POST", "/bg-history").empty());

  backgrounds_.clear_history();
  EXPECT_TRUE(backgrounds_.bg_history().empty());
  EXPECT_EQ(backgrounds_.current_bg_index(), -1);
}

TEST_F(AiServices, BackgroundWithoutAViewerStaysInTheHost) {
  transcript_.assign(numbered_lines(1, 1));
  workflows_.enqueue(SimWorkflow::background, WorkflowScript::stream().finished("学生"));
  EXPECT_EQ(backgrounds_.extract_student_background(), "学生");
  EXPECT_EQ(backgrounds_.bg_history().size(), 1u);
  EXPECT_EQ(events_.of("bg_stream_update").size(), 1u);
  EXPECT_EQ(backend_.request_count(), 0u);
}

TEST_F(AiServices, CommentBackgroundAfterAFailedRun) {
  start_viewer();
  const Json messages = Json::array({{{"content", "我在上海"}}, {{"content", "做会计的"}}});
  workflows_.enqueue(SimWorkflow::background,
                     WorkflowScript::stream().text_chunk("上海").failed("模型超时"));
  EXPECT_EQ(backgrounds_.extract_background_from_danmaku("u-1", messages), "");
  EXPECT_EQ(last_workflow_request().json["inputs"],
            (Json{{"input", "我在上海\n做会计的"}, {"previous_background", "暂无历史背景信息"}}));

  const auto sent = events_.of("danmaku_bg_stream_update");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0], (Json{{"text", ""}, {"is_final", false}}));
  EXPECT_EQ(sent[1], (Json{{"user_id", "u-1"}, {"text", "上海"}, {"is_final", false}}));
  EXPECT_EQ(sent[2], (Json{{"user_id", "u-1"},
                           {"error", "背景提取失败: 模型超时"},
                           {"is_final", true},
                           {"is_error", true}}));
  EXPECT_EQ(without_usage(sent[3]), (Json{{"user_id", "u-1"}, {"text", ""}, {"is_final", true}}));
  EXPECT_EQ(sent[3]["usage"]["status"], "failed");
  EXPECT_EQ(backend_.request_count(), 0u);

  // A run that succeeds is stored under the commenter and the session.
  events_.clear();
  workflows_.enqueue(SimWorkflow::background, WorkflowScript::stream().finished("上海的会计"));
  EXPECT_EQ(backgrounds_.extract_background_from_danmaku("u-1", messages), "上海的会计");
  EXPECT_EQ(events_.of("danmaku_bg_stream_update").back()["usage"]["status"], "success");
  const auto puts = backend_.requests_to("PUT", "/danmaku/users/u-1");
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(body_of(puts[0]),
            (Json{{"background", "上海的会计"}, {"session_id", sessions_.current_session_id()}}));
  EXPECT_TRUE(backgrounds_.bg_history().empty());  // a commenter's background is not kept
}

// ---- self-service Q&A ----

TEST_F(AiServices, QaProgressCarriesTheWholeAnswerSoFar) {
  workflows_.enqueue(SimWorkflow::ai_qa,
                     WorkflowScript::stream().text_chunk("你").text_chunk("好").finished("你好！"));
  EXPECT_EQ(qa_.generate_ai_qa_answer("打个招呼"), "你好！");
  EXPECT_EQ(last_workflow_request().json["inputs"], (Json{{"input", "打个招呼"}}));
  const auto sent = events_.of("ai_qa_stream_update");
  ASSERT_EQ(sent.size(), 3u);
  const auto progress = [](const char* text) {
    return Json{
        {"text", text}, {"is_final", false}, {"question", "打个招呼"}, {"view_type", "viewer"}};
  };
  EXPECT_EQ(sent[0], progress("你"));
  EXPECT_EQ(sent[1], progress("你好"));
  EXPECT_EQ(without_usage(sent[2]), (Json{{"text", "你好！"},
                                          {"is_final", true},
                                          {"question", "打个招呼"},
                                          {"view_type", "viewer"}}));
  EXPECT_EQ(sent[2]["usage"]["total_tokens"], 42);

  // Outside a broadcast the pair is stored without a session.
  const auto posts = backend_.requests_to("POST", "/questions");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(body_of(posts[0]), (Json{{"text", "打个招呼"},
                                     {"answer", "你好！"},
                                     {"sessionId", nullptr},
                                     {"view_type", "viewer"}}));
}

TEST_F(AiServices, QaRunFailingAfterTwoFragmentsKeepsThem) {
  start_viewer();
  workflows_.enqueue(SimWorkflow::ai_qa,
                     WorkflowScript::stream().text_chunk("你").text_chunk("好").failed("上游错误"));
  EXPECT_EQ(qa_.generate_ai_qa_answer("打个招呼", "danmaku"), "你好");
  const auto sent = events_.of("ai_qa_stream_update");
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[2], (Json{{"text", "AI 问答失败: 上游错误"},
                           {"is_final", true},
                           {"is_error", true},
                           {"question", "打个招呼"},
                           {"view_type", "danmaku"}}));
  EXPECT_EQ(without_usage(sent[3]), (Json{{"text", "你好"},
                                          {"is_final", true},
                                          {"question", "打个招呼"},
                                          {"view_type", "danmaku"}}));
  const auto posts = backend_.requests_to("POST", "/questions");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(body_of(posts[0])["answer"], "你好");
  EXPECT_EQ(body_of(posts[0])["sessionId"], sessions_.current_session_id());
}

// ---- failure texts from real faults ----

TEST_F(AiServices, FailureTextsFromRealFaults) {
  // Short time-outs on a client of their own, so stalls and slow starts fail quickly.
  net::HttpClientOptions options;
  options.timeout_cap = 300ms;
  auto http = std::make_shared<net::HttpClient>(options);
  AIAnswerService answers(auth_, sessions_, auth_.backend(), events_.sink(), common::real_clock(),
                          http);
  AIBackgroundService backgrounds(auth_, sessions_, auth_.backend(), {}, common::real_clock(),
                                  http);
  AIQAService qa(auth_, sessions_, auth_.backend(), {}, http);
  answers.set_transcript_processor(&transcript_);
  answers.set_is_running_fn([] { return true; });
  backgrounds.set_transcript_processor(&transcript_);
  backgrounds.set_is_running_fn([] { return true; });
  transcript_.assign(numbered_lines(1, 2));

  fakes::UnreachableEndpoint unreachable;
  const auto point_at = [&](const std::string& url) {
    auto env = workflows_.env();
    env["DIFY_API_URL"] = url;
    backend_.set_env(env);
    ASSERT_TRUE(auth_._fetch_env_config());
  };

  struct Case {
    const char* name;
    std::string url;  // empty: the simulator
    std::function<WorkflowScript()> script;
    std::string question, background, qa_text;  // exact, or a prefix when ending in "*"
  };
  const auto slow_start = [] { return WorkflowScript::stream().head_delay(2s).finished("迟到"); };
  const auto stall = [] { return WorkflowScript::stream().text_chunk("半").stall(); };
  const auto error_status = [] { return WorkflowScript::json_error(503, {{"message", "维护中"}}); };
  const std::vector<Case> cases = {
      {"connect time-out", unreachable.base_url(), nullptr, "连接DIFY服务超时",
       "连接DIFY服务超时，请检查网络连接或稍后重试", "AI 回答生成超时，请稍后重试"},
      {"slow start", "", slow_start, "读取DIFY响应超时",
       "读取DIFY响应超时，请检查网络连接或稍后重试", "AI 回答生成超时，请稍后重试"},
      {"stall", "", stall, "网络请求失败: *", "网络请求失败: *", "生成 AI 问答回答失败: *"},
      {"refused", "http://127.0.0.1:9/v1", nullptr, "网络请求失败: *", "网络请求失败: *",
       "生成 AI 问答回答失败: *"},
      {"error status", "", error_status, "API错误: 维护中", "API错误: 维护中", "API错误: 维护中"},
  };
  const auto check = [](const std::string& actual, const std::string& expected) {
    if (expected.back() == '*') {
      EXPECT_THAT(actual, StartsWith(expected.substr(0, expected.size() - 1)));
    } else {
      EXPECT_EQ(actual, expected);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    point_at(c.url.empty() ? workflows_.base_url() : c.url);
    workflows_.clear_scripts();
    if (c.script) {
      workflows_.enqueue(SimWorkflow::question, c.script());
      workflows_.enqueue(SimWorkflow::background, c.script());
      workflows_.enqueue(SimWorkflow::ai_qa, c.script());
    }
    events_.clear();
    check(answers.extract_question(), c.question);
    EXPECT_EQ(events_.of("question_stream_update").back()["is_valid"], false);
    check(backgrounds.extract_student_background(), c.background);
    check(qa.generate_ai_qa_answer("在吗？"), c.qa_text);
  }
  EXPECT_EQ(answers.last_q_extract_index(), 0u);
  EXPECT_TRUE(backgrounds.bg_history().empty());
}

// A workflow server that misbehaves mid-stream: each run answers what its fault leaves, and the
// very next run, once the server behaves, works on the same services.
TEST_F(AiServices, AfterEachStreamFaultTheNextRunWorks) {
  net::HttpClientOptions options;
  options.timeout_cap = 300ms;
  auto http = std::make_shared<net::HttpClient>(options);
  AIBackgroundService backgrounds(auth_, sessions_, auth_.backend(), {}, common::real_clock(),
                                  http);
  AIQAService qa(auth_, sessions_, auth_.backend(), {}, http);
  backgrounds.set_transcript_processor(&transcript_);
  backgrounds.set_is_running_fn([] { return true; });
  transcript_.assign(numbered_lines(1, 2));

  struct Case {
    const char* name;
    std::function<WorkflowScript()> script;
    std::string background, qa_text;  // exact, or a prefix when ending in "*"
  };
  const std::vector<Case> cases = {
      {"stall mid-stream", [] { return WorkflowScript::stream().text_chunk("半").stall(); },
       "网络请求失败: *", "生成 AI 问答回答失败: *"},
      // Lines that are not events, not JSON or not UTF-8 are passed over.
      {"invalid lines",
       [] {
         return WorkflowScript::stream()
             .line("data: {oops")
             .blank_line()
             .line("data: [1, 2]")
             .raw("\xff\xfe\x80 data: \n")
             .line("event: nonsense")
             .line("data:{\"event\": \"text_chunk\"}")
             .text_chunk("好")
             .finished("好");
       },
       "好", "好"},
      // Ends without `workflow_finished`: what came is the answer.
      {"closed early", [] { return WorkflowScript::stream().text_chunk("半句").text_chunk("话"); },
       "半句话", "半句话"},
      {"cut before any event", [] { return WorkflowScript::stream().raw("data: {\"event\""); },
       "暂无法提取背景信息", ""},
  };
  const auto check = [](const std::string& actual, const std::string& expected) {
    if (!expected.empty() && expected.back() == '*') {
      EXPECT_THAT(actual, StartsWith(expected.substr(0, expected.size() - 1)));
    } else {
      EXPECT_EQ(actual, expected);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    workflows_.clear_scripts();
    workflows_.enqueue(SimWorkflow::background, c.script());
    workflows_.enqueue(SimWorkflow::ai_qa, c.script());
    check(backgrounds.extract_student_background(), c.background);
    check(qa.generate_ai_qa_answer("在吗？"), c.qa_text);

    workflows_.enqueue(SimWorkflow::background, WorkflowScript::stream().finished("回来了"));
    workflows_.enqueue(SimWorkflow::ai_qa, WorkflowScript::stream().finished("回来了"));
    EXPECT_EQ(backgrounds.extract_student_background(), "回来了");
    EXPECT_EQ(qa.generate_ai_qa_answer("在吗？"), "回来了");
  }
}

}  // namespace
}  // namespace tarnwick::ai
