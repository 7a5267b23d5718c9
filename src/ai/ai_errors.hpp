// The user-facing texts of failed workflow calls, shared by the AI services. Each service words
// its failures differently, but all of them tell the same kinds of failure apart.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick::ai {

using Json = nlohmann::ordered_json;

enum class FailureKind {
  config,            // DifyConfigError: workflow URL or token missing
  connect_timeout,   // no connection within the connect time-out
  response_timeout,  // connected, but the response did not begin within the read time-out
  transport,         // refused, broken off, a stream stalled past the read time-out, TLS, ...
  other,             // anything that is not a transport failure
};

FailureKind classify_failure(const std::exception& error);

// What a failed call's "error's text" reads: the exception's message.
std::string failure_detail(const std::exception& error);

// Question extraction: the configuration message, "连接DIFY服务超时", "读取DIFY响应超时",
// "网络请求失败: " + detail, or "错误: " + detail.
std::string question_failure_text(const std::exception& error);

// Background from the transcript: as question extraction, with the time-out texts asking the
// user to check the network ("…，请检查网络连接或稍后重试").
std::string background_failure_text(const std::exception& error);

// Self-service Q&A: the configuration message, "AI 回答生成超时，请稍后重试" for either time-out
// before the response began, else "生成 AI 问答回答失败: " + detail (a stalled stream included).
std::string ai_qa_failure_text(const std::exception& error);

// The answer requests' final error event: "请求失败: " + detail, whatever the failure.
std::string answer_request_failure_text(const std::exception& error);

// Errors outside a workflow call in the answer and background operations: "错误: " + detail.
std::string generic_failure_text(const std::exception& error);

// A result text that stands for an error status of the workflow server.
bool is_api_error(std::string_view text);

// The reason a workflow-level error event gives: its `error`, else its `message`, else the whole
// data as JSON text.
std::string workflow_error_detail(const Json& data);

}  // namespace tarnwick::ai
