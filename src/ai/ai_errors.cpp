#include "ai/ai_errors.hpp"

#include "ai/dify_client.hpp"
#include "common/json_text.hpp"
#include "common/json_value.hpp"
#include "net/http_client.hpp"

namespace tarnwick::ai {

FailureKind classify_failure(const std::exception& error) {
  if (dynamic_cast<const DifyConfigError*>(&error) != nullptr) return FailureKind::config;
  if (const auto* http = dynamic_cast<const net::HttpError*>(&error)) {
    switch (http->kind()) {
      case net::HttpErrorKind::connect_timeout:
        return FailureKind::connect_timeout;
      case net::HttpErrorKind::response_timeout:
        return FailureKind::response_timeout;
      default:
        return FailureKind::transport;
    }
  }
  return FailureKind::other;
}

std::string failure_detail(const std::exception& error) { return error.what(); }

namespace {

std::string extraction_text(const std::exception& error, const char* connect_timeout,
                            const char* response_timeout) {
  switch (classify_failure(error)) {
    case FailureKind::config:
      return failure_detail(error);
    case FailureKind::connect_timeout:
      return connect_timeout;
    case FailureKind::response_timeout:
      return response_timeout;
    case FailureKind::transport:
      return "网络请求失败: " + failure_detail(error);
    case FailureKind::other:
      break;
  }
  return "错误: " + failure_detail(error);
}

}  // namespace

std::string question_failure_text(const std::exception& error) {
  return extraction_text(error, "连接DIFY服务超时", "读取DIFY响应超时");
}

std::string background_failure_text(const std::exception& error) {
  return extraction_text(error, "连接DIFY服务超时，请检查网络连接或稍后重试",
                         "读取DIFY响应超时，请检查网络连接或稍后重试");
}

std::string ai_qa_failure_text(const std::exception& error) {
  switch (classify_failure(error)) {
    case FailureKind::config:
      return failure_detail(error);
    case FailureKind::connect_timeout:
    case FailureKind::response_timeout:
      return "AI 回答生成超时，请稍后重试";
    case FailureKind::transport:
    case FailureKind::other:
      break;
  }
  return "生成 AI 问答回答失败: " + failure_detail(error);
}

std::string answer_request_failure_text(const std::exception& error) {
  return "请求失败: " + failure_detail(error);
}

std::string generic_failure_text(const std::exception& error) {
  return "错误: " + failure_detail(error);
}

bool is_api_error(std::string_view text) { return text.substr(0, 9) == "API错误"; }

std::string workflow_error_detail(const Json& data) {
  if (data.is_object()) {
    for (const char* key : {"error", "message"}) {
      auto it = data.find(key);
      if (it != data.end() && common::truthy(*it)) return common::value_text(*it);
    }
  }
  return common::json_text(data.is_null() ? Json::object() : data, false);
}

}  // namespace tarnwick::ai
