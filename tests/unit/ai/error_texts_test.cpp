// Error texts of the workflow server's error statuses and of failed calls, as the user reads
// them.
#include <stdexcept>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/ai_errors.hpp"
#include "ai/dify_client.hpp"
#include "backend/auth_service.hpp"
#include "net/http_client.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::ai {
namespace {

using net::HttpError;
using net::HttpErrorKind;
using ::testing::Contains;

struct ParseCase {
  long status;
  std::string body;
  std::string text;
};

TEST(ParseError, TextOfEachBodyShape) {
  const ParseCase cases[] = {
      {401, R"({"code": "unauthorized", "message": "Access token is invalid", "status": 401})",
       "API错误: Access token is invalid"},
      {400, R"({"error": "invalid_param"})", "API错误: invalid_param"},
      {400, R"({"error": {"message": "inputs missing", "type": "x"}})", "API错误: inputs missing"},
      {400, R"({"error": {"type": "x", "param": "inputs"}})",
       R"(API错误: {"type": "x", "param": "inputs"})"},
      {400, R"({"error": 17})", "API错误: 17"},
      {500, R"({"detail": "出错了"})", R"(API错误: 500 - {"detail": "出错了"})"},
      {500, R"(["a"])", R"(API错误: 500 - ["a"])"},
      {502, "<html><body>Bad Gateway</body></html>", "API错误: 502"},
      {503, "", "API错误: 503"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DifyClient::parse_error(c.status, c.body), c.text) << c.body;
  }
  EXPECT_EQ(DifyClient::parse_error(401, R"({"message": "m"})", "[问答] "), "[问答] API错误: m");
}

TEST(ParseError, LogsTheResult) {
  testing::LogCapture logs;
  DifyClient::parse_error(401, R"({"message": "Access token is invalid"})");
  DifyClient::parse_error(502, "<html>gateway</html>");
  EXPECT_THAT(logs.messages(), Contains("Dify API错误: Access token is invalid"));
  EXPECT_THAT(logs.messages(), Contains("Dify API错误: 502, 响应: <html>gateway</html>"));
}

struct FailureCase {
  const char* name;
  std::exception_ptr error;
  FailureKind kind;
  std::string question;
  std::string background;
  std::string ai_qa;
};

std::exception_ptr http(HttpErrorKind kind, const std::string& message) {
  return std::make_exception_ptr(HttpError(kind, message));
}

TEST(FailureTexts, EachServiceWordsEachKind) {
  const FailureCase cases[] = {
      {"config", std::make_exception_ptr(DifyConfigError("未配置 Dify API URL")),
       FailureKind::config, "未配置 Dify API URL", "未配置 Dify API URL", "未配置 Dify API URL"},
      {"connect", http(HttpErrorKind::connect_timeout, "connect timed out"),
       FailureKind::connect_timeout, "连接DIFY服务超时",
       "连接DIFY服务超时，请检查网络连接或稍后重试", "AI 回答生成超时，请稍后重试"},
      {"first byte", http(HttpErrorKind::response_timeout, "no response"),
       FailureKind::response_timeout, "读取DIFY响应超时",
       "读取DIFY响应超时，请检查网络连接或稍后重试", "AI 回答生成超时，请稍后重试"},
      {"stall", http(HttpErrorKind::stream_stalled, "no data for 20000 ms"), FailureKind::transport,
       "网络请求失败: no data for 20000 ms", "网络请求失败: no data for 20000 ms",
       "生成 AI 问答回答失败: no data for 20000 ms"},
      {"refused", http(HttpErrorKind::connect_failed, "Connection refused"), FailureKind::transport,
       "网络请求失败: Connection refused", "网络请求失败: Connection refused",
       "生成 AI 问答回答失败: Connection refused"},
      {"other", std::make_exception_ptr(std::runtime_error("bad state")), FailureKind::other,
       "错误: bad state", "错误: bad state", "生成 AI 问答回答失败: bad state"},
  };
  for (const auto& c : cases) {
    try {
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(classify_failure(e), c.kind) << c.name;
      EXPECT_EQ(question_failure_text(e), c.question) << c.name;
      EXPECT_EQ(background_failure_text(e), c.background) << c.name;
      EXPECT_EQ(ai_qa_failure_text(e), c.ai_qa) << c.name;
      EXPECT_EQ(answer_request_failure_text(e), "请求失败: " + std::string(e.what())) << c.name;
      EXPECT_EQ(generic_failure_text(e), "错误: " + std::string(e.what())) << c.name;
    }
  }
}

TEST(FailureTexts, ApiErrorPrefixAndWorkflowErrorDetail) {
  EXPECT_TRUE(is_api_error("API错误: 502"));
  EXPECT_TRUE(is_api_error("API错误"));
  EXPECT_FALSE(is_api_error("API"));
  EXPECT_FALSE(is_api_error(" API错误: 502"));
  EXPECT_FALSE(is_api_error(""));

  EXPECT_EQ(workflow_error_detail({{"error", "quota"}, {"message", "m"}}), "quota");
  EXPECT_EQ(workflow_error_detail({{"error", ""}, {"message", "boom"}}), "boom");
  EXPECT_EQ(workflow_error_detail({{"error", nullptr}, {"status", "failed"}}),
            R"({"error": null, "status": "failed"})");
  EXPECT_EQ(workflow_error_detail(Json::object()), "{}");
}

TEST(ConfigErrors, MissingTokenComesBeforeMissingUrlAndNoRequestIsMade) {
  // The default configuration has neither; the address below would refuse any request.
  backend::AuthService auth("http://127.0.0.1:1/api", nullptr, "0a:1b:2c:3d:4e:5f");
  DifyClient client(auth);
  bool called = false;
  StreamOptions options;
  options.on_response = [&](const WorkflowResponsePtr&) { called = true; };
  for (const char* key : {"dify_question_workflow_token", "dify_ai_qa_workflow_token"}) {
    try {
      client.stream_workflow(key, {{"input", "x"}}, options);
      ADD_FAILURE() << "no error for " << key;
    } catch (const DifyConfigError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("未配置工作流 Token: ") + key);
    }
  }
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace tarnwick::ai
