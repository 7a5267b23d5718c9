#include <gtest/gtest.h>

#include "bridge/transcription_api.hpp"

#include "ai/ai_answer_service.hpp"
#include "ai/ai_background_service.hpp"
#include "ai/transcript_source.hpp"
#include "channel/ws_service.hpp"
#include "ui/headless/headless_toolkit.hpp"

namespace tarnwick::bridge {
namespace {

BridgeOptions loopback_options() {
  BridgeOptions o;
  o.ws_port = 0;  // the OS picks, so tests never collide
  o.channel_uses_tls = [] { return false; };
  return o;
}

// Every bridge method the page can call: name, required count, defaulted count.
struct Row {
  const char* name;
  std::size_t required;
  std::size_t defaulted;
};
const Row kMethods[] = {
    {"start_websocket_server", 0, 0},
    {"ws_broadcast", 2, 0},
    {"get_platform", 0, 0},
    {"extract_question", 0, 0},
    {"generate_answer", 1, 0},
    {"generate_answer_for_question", 2, 1},
    {"generate_answer_for_message", 2, 1},
    {"cancel_answer_requests", 0, 0},
    {"extract_student_background", 0, 0},
    {"set_auto_extract_intervals", 2, 0},
    {"extract_background_from_danmaku", 2, 0},
    {"generate_ai_qa_answer", 1, 1},
};

TEST(TranscriptionAPI, MethodTableMatchesTheContract) {
  TranscriptionAPI api(loopback_options());
  std::vector<std::string> expected;
  for (const Row& row : kMethods) {
    expected.push_back(row.name);
    const MethodSpec* spec = api.methods()->find(row.name);
    ASSERT_NE(spec, nullptr) << row.name;
    std::size_t required = 0, defaulted = 0;
    for (const auto& p : spec->params) (p.default_value ? defaulted : required)++;
    EXPECT_EQ(required, row.required) << row.name;
    EXPECT_EQ(defaulted, row.defaulted) << row.name;
  }
  std::vector<std::string> names = api.methods()->method_names();
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
}

TEST(TranscriptionAPI, MethodsAnswerThroughTheTable) {
  TranscriptionAPI api(loopback_options());
  auto& t = *api.methods();
  EXPECT_EQ(t.call("get_platform", Json::array()), "linux");
  EXPECT_TRUE(t.call("ws_broadcast", Json::array({"x", {{"a", 1}}})).is_null());
  EXPECT_TRUE(t.call("start_websocket_server", Json::array()).is_null());
  EXPECT_THROW(t.call("ws_broadcast", Json::array({"x"})), CallError);
  EXPECT_THROW(t.call("ws_broadcast", Json::array({1, {}})), CallError);
}

TEST(TranscriptionAPI, AiServicesReadTheFacadesTranscript) {
  BridgeOptions o = loopback_options();
  o.server_url = "http://127.0.0.1:9/api";  // nothing listens; no call may get that far
  TranscriptionAPI api(o);
  auto& t = *api.methods();
  // An empty transcript ends the transcript operations before any workflow call.
  EXPECT_EQ(t.call("extract_question", Json::array()), "");
  EXPECT_EQ(t.call("extract_student_background", Json::array()), "");
  // With lines, the background reaches the workflow configuration, which is still empty.
  api.transcript().append({"transcript_1", "2025-03-07 09:05:01", "主播", "大家好"});
  EXPECT_EQ(t.call("extract_student_background", Json::array()),
            "未配置工作流 Token: dify_background_workflow_token");
  EXPECT_TRUE(t.call("set_auto_extract_intervals", Json::array({0, 0})).is_null());
  EXPECT_FALSE(api.answers().auto_extract_alive());
  EXPECT_FALSE(api.backgrounds().auto_extract_alive());
}

TEST(TranscriptionAPI, WindowPropagation) {
  TranscriptionAPI api(loopback_options());
  ui::HeadlessToolkit toolkit;
  ui::WindowOptions o;
  o.title = "Tarnwick";
  o.url = "http://localhost:5173";
  auto first = toolkit.create_window(o);
  api.set_window(first);
  EXPECT_EQ(api.window(), first);
  api.set_window(nullptr);
  EXPECT_EQ(api.window(), nullptr);
}

}  // namespace
}  // namespace tarnwick::bridge
