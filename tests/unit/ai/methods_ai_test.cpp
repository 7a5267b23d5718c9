// The AI group of bridge methods: names, parameters and defaults, and the answers that need no
// workflow server: blank input, and a missing workflow configuration reaching the page.
#include <mutex>

#include <gtest/gtest.h>

#include "ai/ai_answer_service.hpp"
#include "ai/ai_background_service.hpp"
#include "ai/ai_qa_service.hpp"
#include "backend/auth_service.hpp"
#include "backend/session_service.hpp"
#include "bridge/methods_ai.hpp"

namespace tarnwick::bridge {
namespace {

class AiMethods : public ::testing::Test {
 protected:
  AiMethods() { register_ai_methods(table_, deps_); }

  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

  std::mutex mutex_;
  std::vector<std::pair<std::string, Json>> events_;
  backend::BroadcastFn sink_ = [this](const std::string& type, const Json& data) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.emplace_back(type, data);
  };
  // Nothing listens on the discard port; no test here may reach it.
  backend::AuthService auth_{"http://127.0.0.1:9/api", nullptr, "0a:1b:2c:3d:4e:5f"};
  backend::SessionService sessions_{auth_.shared_backend()};
  ai::AIAnswerService answers_{auth_, sessions_, auth_.backend(), sink_};
  ai::AIBackgroundService backgrounds_{auth_, sessions_, auth_.backend(), sink_};
  ai::AIQAService qa_{auth_, sessions_, auth_.backend(), sink_};
  AiDeps deps_{answers_, backgrounds_, qa_};
  MethodTable table_;
};

TEST_F(AiMethods, NamesParametersAndDefaults) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::optional<Json>>> params;
  };
  const std::optional<Json> req;
  const std::optional<Json> null_default = Json(nullptr);
  const std::vector<Row> rows = {
      {"extract_question", {}},
      {"generate_answer", {{"question", req}}},
      {"generate_answer_for_question",
       {{"question_id", req}, {"question_text", req}, {"viewer_id", null_default}}},
      {"generate_answer_for_message",
       {{"message_id", req}, {"message_content", req}, {"user_messages", null_default}}},
      {"cancel_answer_requests", {}},
      {"extract_student_background", {}},
      {"set_auto_extract_intervals", {{"bg_interval", req}, {"q_interval", req}}},
      {"extract_background_from_danmaku", {{"user_id", req}, {"user_messages", req}}},
      {"generate_ai_qa_answer", {{"question", req}, {"view_type", Json("viewer")}}},
  };
  std::vector<std::string> expected_names;
  for (const auto& row : rows) {
    expected_names.push_back(row.name);
    const MethodSpec* spec = table_.find(row.name);
    ASSERT_NE(spec, nullptr) << row.name;
    ASSERT_EQ(spec->params.size(), row.params.size()) << row.name;
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      EXPECT_EQ(spec->params[i].name, row.params[i].first) << row.name;
      EXPECT_EQ(spec->params[i].default_value, row.params[i].second) << row.name;
    }
  }
  EXPECT_EQ(table_.method_names(), expected_names);
}

TEST_F(AiMethods, BlankInputAnswersEmptyWithoutEvents) {
  const auto call = [&](const char* name, Json args) { return table_.call(name, args); };
  EXPECT_EQ(call("extract_question", nullptr), "");  // no transcript processor yet
  EXPECT_EQ(call("generate_answer", Json::array({" \u3000"})), "");
  EXPECT_EQ(call("generate_answer", Json::array({nullptr})), "");
  EXPECT_EQ(call("generate_answer_for_question", Json::array({"q1", ""})), "");
  EXPECT_EQ(call("generate_answer_for_message", Json::array({"m1", "\n"})), "");
  EXPECT_EQ(call("extract_student_background", nullptr), "");
  EXPECT_EQ(call("generate_ai_qa_answer", Json::array({"  "})), "");
  EXPECT_TRUE(call("cancel_answer_requests", nullptr).is_null());
  EXPECT_TRUE(call("set_auto_extract_intervals", Json::array({0, 0})).is_null());
  EXPECT_TRUE(events().empty());

  // A comment background without messages still closes the page's stream.
  EXPECT_EQ(call("extract_background_from_danmaku", Json::array({"u1", Json::array()})), "");
  EXPECT_EQ(call("extract_background_from_danmaku", Json::array({nullptr, nullptr})), "");
  const auto sent = events();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& [type, data] : sent) {
    EXPECT_EQ(type, "danmaku_bg_stream_update");
    EXPECT_EQ(data, (Json{{"text", ""}, {"is_final", true}}));
  }
}

// An interval under a second is refused and leaves both timers as they were; 0, less, or no
// number stops them; a second or more starts them.
TEST_F(AiMethods, AutoExtractionIntervalsUnderOneSecondAreRefused) {
  const auto set = [&](Json bg, Json q) {
    return table_.call("set_auto_extract_intervals", Json::array({bg, q}));
  };
  EXPECT_TRUE(set(1, 5).is_null());
  EXPECT_TRUE(backgrounds_.auto_extract_alive());
  EXPECT_TRUE(answers_.auto_extract_alive());
  for (const auto& [bg, q] :
       std::vector<std::pair<Json, Json>>{{0.5, 5}, {5, 0.999}, {1e-300, 1e-300}, {0.001, 0}}) {
    SCOPED_TRACE(bg.dump() + ", " + q.dump());
    try {
      set(bg, q);
      ADD_FAILURE() << "accepted";
    } catch (const CallError& e) {
      EXPECT_NE(std::string(e.what()).find("must be 0 (off) or at least 1 second"),
                std::string::npos);
    }
    EXPECT_TRUE(backgrounds_.auto_extract_alive());
    EXPECT_TRUE(answers_.auto_extract_alive());
  }
  EXPECT_TRUE(set(-3, "five").is_null());
  EXPECT_FALSE(backgrounds_.auto_extract_alive());
  EXPECT_FALSE(answers_.auto_extract_alive());
}

TEST_F(AiMethods, MissingWorkflowConfigurationReachesThePage) {
  // The plain answer reports the configuration message itself.
  EXPECT_EQ(table_.call("generate_answer", Json::array({"多少钱？"})),
            "未配置工作流 Token: dify_answer_workflow_token");
  // An answer phase words it as a failed request, and the two-phase answer then ends.
  EXPECT_EQ(table_.call("generate_answer_for_question", Json::array({"q1", "多少钱？"})),
            "未获取到回答");
  EXPECT_EQ(table_.call("generate_ai_qa_answer", Json::array({"多少钱？", "danmaku"})),
            "未配置工作流 Token: dify_ai_qa_workflow_token");

  const auto sent = events();
  const std::vector<std::pair<std::string, Json>> expected = {
      {"answer_stream_update",
       {{"text", ""},
        {"is_start", true},
        {"is_chunk", false},
        {"is_final", false},
        {"is_error", false}}},
      {"answer_stream_update",
       {{"text", "未配置工作流 Token: dify_answer_workflow_token"},
        {"is_start", false},
        {"is_chunk", false},
        {"is_final", true},
        {"is_error", true}}},
      {"answer_stream_update",
       {{"text", ""},
        {"is_start", true},
        {"is_chunk", false},
        {"is_final", false},
        {"is_error", false},
        {"question_id", "q1"},
        {"phase", "quick"}}},
      {"answer_stream_update",
       {{"text", "请求失败: 未配置工作流 Token: dify_answer_workflow_token"},
        {"is_start", false},
        {"is_chunk", false},
        {"is_final", true},
        {"is_error", true},
        {"question_id", "q1"},
        {"phase", "quick"}}},
      {"answer_stream_update",
       {{"text", ""},
        {"is_start", false},
        {"is_chunk", false},
        {"is_final", true},
        {"is_error", false},
        {"question_id", "q1"},
        {"phase", "expanded"}}},
      {"ai_qa_stream_update",
       {{"text", "未配置工作流 Token: dify_ai_qa_workflow_token"},
        {"is_final", true},
        {"is_error", true},
        {"question", "多少钱？"},
        {"view_type", "danmaku"}}},
  };
  EXPECT_EQ(sent, expected);
}

}  // namespace
}  // namespace tarnwick::bridge
