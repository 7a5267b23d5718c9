#include "ai/dify_client.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>

#include <spdlog/spdlog.h>

#include "backend/auth_service.hpp"
#include "common/json_text.hpp"
#include "common/json_value.hpp"
#include "platform/threads.hpp"

namespace tarnwick::ai {

namespace {

constexpr std::string_view kDataPrefix = "data: ";

// Values of the server's events, read without trusting their types.
const Json& member_or_null(const Json& object, const char* key) {
  static const Json kNull;
  if (!object.is_object()) return kNull;
  auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

std::string string_member(const Json& object, const char* key) {
  const Json& v = member_or_null(object, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}

Json map_member(const Json& object, const char* key) {
  const Json& v = member_or_null(object, key);
  return v.is_object() ? v : Json::object();
}

Json number_member(const Json& object, const char* key, bool integer) {
  const Json& v = member_or_null(object, key);
  if (v.is_number() && !v.is_number_float()) return v;
  if (v.is_number_float()) {
    if (!integer) return v;
    double d = v.get<double>();
    // A server's figure out of range reads as the nearest one we can hold.
    constexpr double kMax = 9.2e18;
    if (std::isfinite(d)) return static_cast<long long>(std::clamp(d, -kMax, kMax));
  }
  return 0;
}

// The text a JSON value reads as in an error message: texts as they stand, others as JSON.
std::string as_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return common::json_text(value, false);
}

net::Timeouts to_timeouts(const WorkflowTimeout& t) {
  auto ms = [](double seconds) {
    return std::chrono::milliseconds(
        static_cast<std::chrono::milliseconds::rep>(std::llround(std::max(0.0, seconds) * 1000.0)));
  };
  return net::Timeouts{ms(t.connect), ms(t.read)};
}

}  // namespace

// ---- events ----

WorkflowEventReader::WorkflowEventReader(const StreamOptions& options, TimePoint start_time)
    : options_(options), start_time_(start_time) {}

bool WorkflowEventReader::feed(std::string_view line, TimePoint now) {
  if (outcome_ != Outcome::reading) return false;
  if (options_.max_stream_seconds > 0 &&
      std::chrono::duration<double>(now - start_time_).count() > options_.max_stream_seconds) {
    spdlog::warn("Dify 流式读取超时(>{}s)，中断", options_.max_stream_seconds);
    outcome_ = Outcome::limit_exceeded;
    text_.clear();
    usage_ = Json::object();
    return false;
  }
  if (line.empty()) return true;
  if (line.substr(0, kDataPrefix.size()) != kDataPrefix) return true;

  Json event = Json::parse(line.substr(kDataPrefix.size()), nullptr, false);
  if (event.is_discarded()) return true;
  const std::string type = string_member(event, "event");

  if (type == "text_chunk") {
    Json data = map_member(event, "data");
    std::string chunk = string_member(data, "text");
    if (!chunk.empty()) {
      text_ += chunk;
      if (options_.on_chunk) options_.on_chunk(chunk);
    }
    return true;
  }

  if (type == "workflow_finished") {
    Json data = map_member(event, "data");
    Json usage = DifyClient::_extract_usage(data, start_time_, now);
    const Json& error = member_or_null(data, "error");
    if (string_member(data, "status") == "failed" && common::truthy(error)) {
      usage["status"] = "failed";
      usage["error_message"] = as_text(error);
      usage_ = std::move(usage);
      outcome_ = Outcome::failed;
      text_.clear();
      if (options_.on_error) options_.on_error("workflow_failed", data);
      return false;
    }
    std::string output = string_member(map_member(data, "outputs"), "text");
    if (!output.empty()) text_ = std::move(output);
    usage_ = std::move(usage);
    outcome_ = Outcome::finished;
    if (options_.on_finished) options_.on_finished(text_, data);
    return false;
  }

  if (type == "error" || type == "workflow_error") {
    const Json& data = member_or_null(event, "data");
    outcome_ = Outcome::error_event;
    text_.clear();
    usage_ = Json::object();
    if (options_.on_error) options_.on_error(type, data.is_object() ? data : event);
    return false;
  }

  // Run and node progress, pings and anything new the server may send.
  return true;
}

// ---- client ----

DifyClient::DifyClient(backend::AuthService& auth, std::shared_ptr<net::HttpClient> http)
    : auth_(auth), http_(http ? std::move(http) : auth.shared_http()) {}

WorkflowResult DifyClient::stream_workflow(const std::string& workflow_token_key,
                                           const Json& inputs, const StreamOptions& options) const {
  const Json config = auth_.config();
  const std::string token = string_member(config, workflow_token_key.c_str());
  if (token.empty()) throw DifyConfigError("未配置工作流 Token: " + workflow_token_key);
  const std::string url = string_member(config, "dify_url");
  if (url.empty()) throw DifyConfigError("未配置 Dify API URL");
  const Json& user_value = member_or_null(config, "dify_user");
  const std::string user = user_value.is_null() ? "default-user" : common::value_text(user_value);

  Json body = Json::object();
  body["inputs"] = inputs.is_null() ? Json::object() : inputs;
  body["response_mode"] = "streaming";
  body["user"] = user;

  net::HttpRequest request;
  request.method = "POST";
  request.url = url + "/workflows/run";
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  request.json_body(body);
  request.timeouts = to_timeouts(options.timeout);

  WorkflowResult result;
  auto response = std::make_shared<WorkflowResponse>();
  result.response = response;
  if (options.on_response) options.on_response(response);

  // Lines are only handed to the reader once the head is in; until then it has no start time.
  std::optional<WorkflowEventReader> reader;
  bool stopped = false;

  net::StreamHandlers handlers;
  handlers.on_head = [&](const net::HttpResponse& head) {
    response->headers_ = head.headers;
    response->status_.store(head.status);
    if (head.status != 200) return false;
    reader.emplace(options, std::chrono::steady_clock::now());
    return true;
  };
  handlers.on_line = [&](std::string_view line) { return reader->feed(line); };
  handlers.stop.predicate = [&] {
    if (response->close_requested() || (options.stop_check && options.stop_check())) {
      stopped = true;
      return true;
    }
    return false;
  };

  struct CloseOnExit {
    WorkflowResponse& r;
    ~CloseOnExit() { r.closed_.store(true); }
  } close_on_exit{*response};

  net::HttpResponse head;
  try {
    // Each chunk goes from this thread's read straight on to the event channel.
    const platform::PromptWakeups prompt;
    head = http_->stream(request, handlers);
  } catch (const net::HttpError& e) {
    if (e.kind() == net::HttpErrorKind::cancelled && stopped) return result;
    throw;
  }
  response->status_.store(head.status);
  if (response->headers_.empty()) response->headers_ = head.headers;

  if (head.status != 200) {
    response->body_ = std::move(head.body);
    result.text = parse_error(*response);
    return result;
  }
  if (!reader) return result;
  result.text = reader->text();
  result.usage = reader->usage();
  return result;
}

Json DifyClient::_extract_usage(const Json& workflow_data, TimePoint start_time, TimePoint now) {
  Json usage = Json::object();
  usage["workflow_run_id"] = string_member(workflow_data, "workflow_run_id");
  usage["total_tokens"] = number_member(workflow_data, "total_tokens", true);
  usage["total_steps"] = number_member(workflow_data, "total_steps", true);
  usage["elapsed_time"] = number_member(workflow_data, "elapsed_time", false);
  const double ms = std::chrono::duration<double, std::milli>(now - start_time).count();
  usage["response_time_ms"] = static_cast<long long>(std::llround(ms));
  usage["status"] = "success";
  return usage;
}

std::string DifyClient::parse_error(long status, std::string_view body, std::string_view prefix) {
  const std::string head = std::string(prefix) + "API错误: ";
  Json parsed = Json::parse(body, nullptr, false);
  if (parsed.is_discarded()) {
    std::string text = head + std::to_string(status);
    spdlog::error("Dify API错误: {}, 响应: {}", status, body);
    return text;
  }
  std::string text;
  const Json& message = member_or_null(parsed, "message");
  const Json& error = member_or_null(parsed, "error");
  if (!message.is_null()) {
    text = head + as_text(message);
  } else if (!error.is_null()) {
    if (error.is_object()) {
      const Json& inner = member_or_null(error, "message");
      text = head + (inner.is_null() ? as_text(error) : as_text(inner));
    } else {
      text = head + as_text(error);
    }
  } else {
    text = head + std::to_string(status) + " - " + common::json_text(parsed, false);
  }
  spdlog::error("Dify {}", text);
  return text;
}

std::string DifyClient::parse_error(const WorkflowResponse& response, std::string_view prefix) {
  return parse_error(response.status(), response.body(), prefix);
}

}  // namespace tarnwick::ai
