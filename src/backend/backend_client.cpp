#include "backend/backend_client.hpp"

#include <utility>

#include <spdlog/spdlog.h>

#include "backend/rest.hpp"
#include "common/ids.hpp"
#include "common/json_text.hpp"

namespace tarnwick::backend {

namespace {

// The question and answer saves are short so the next answer phase is not held up.
constexpr int kQuestionSaveTimeoutSeconds = 10;
constexpr int kMigrationUploadTimeoutSeconds = 120;
// The status check has no time-out of its own; it takes the common one.
constexpr int kMigrationStatusTimeoutSeconds = kDefaultTimeoutSeconds;

// The ASCII JSON text every request body is sent as.
std::string encode(const Json& value) { return common::json_text(value, true); }

std::optional<std::string> non_empty(std::optional<std::string> token) {
  if (token && token->empty()) return std::nullopt;
  return token;
}

}  // namespace

// A request with a JSON body.
BackendClient::Call BackendClient::with_body(const char* method, std::string path,
                                             const Json& body) {
  Call call{method, std::move(path)};
  call.body = encode(body);
  return call;
}

BackendClient::BackendClient(std::string server_url, BackendClientOptions options)
    : http_(options.http ? std::move(options.http) : std::make_shared<net::HttpClient>()),
      transport_(std::move(options.transport)),
      device_id_(options.device_id ? std::move(*options.device_id) : common::device_id()),
      server_url_(std::move(server_url)) {}

// ---- the endpoint ----

BackendEndpoint BackendClient::endpoint() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return BackendEndpoint{server_url_, token_};
}

std::string BackendClient::server_url() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_url_;
}

std::optional<std::string> BackendClient::token() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return token_;
}

void BackendClient::set_token(std::optional<std::string> token) {
  std::lock_guard<std::mutex> lock(mutex_);
  token_ = non_empty(std::move(token));
}

void BackendClient::set_endpoint(std::string server_url, std::optional<std::string> token) {
  std::lock_guard<std::mutex> lock(mutex_);
  server_url_ = std::move(server_url);
  token_ = non_empty(std::move(token));
}

bool BackendClient::is_logged_in(const std::optional<std::string>& token) const {
  if (token && !token->empty()) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  return token_.has_value();
}

net::HttpHeaders BackendClient::auth_headers(const std::optional<std::string>& token) const {
  std::string value;
  if (token && !token->empty()) {
    value = *token;
  } else {
    std::lock_guard<std::mutex> lock(mutex_);
    value = token_.value_or("");
  }
  return {{"Authorization", "Bearer " + value},
          {"Content-Type", "application/json"},
          {"X-Device-ID", device_id_}};
}

void BackendClient::set_unauthorized_handler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  on_unauthorized_ = std::move(handler);
}

// ---- the one way out ----

BackendClient::Reply BackendClient::execute(Call call) {
  // Address and token from one reading, so a login in between cannot pair the new token with
  // the old address (or the other way round).
  const BackendEndpoint at = endpoint();
  std::string token;
  if (call.credentials == Credentials::standard || call.credentials == Credentials::migration) {
    if (call.token && !call.token->empty()) {
      token = *call.token;
    } else if (at.token) {
      token = *at.token;
    } else {
      return std::nullopt;
    }
  }

  net::HttpRequest request;
  request.method = call.method;
  request.url = (call.base_url ? *call.base_url : at.server_url) + call.path;
  switch (call.credentials) {
    case Credentials::none:
      break;
    case Credentials::device:
      request.headers = {{"Content-Type", "application/json"}, {"X-Device-ID", device_id_}};
      break;
    case Credentials::standard:
      request.headers = {{"Authorization", "Bearer " + token},
                         {"Content-Type", "application/json"},
                         {"X-Device-ID", device_id_}};
      break;
    case Credentials::migration:
      request.headers = {{"Authorization", "Bearer " + token},
                         {"Content-Type", "application/json"}};
      break;
  }
  request.timeouts = net::Timeouts::seconds(call.timeout_seconds);
  request.body = std::move(call.body);

  net::HttpResponse response = transport_ ? transport_(request) : http_->send(request);

  if (call.reports_unauthorized && response.status == 401) {
    std::function<void()> handler;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      handler = on_unauthorized_;
    }
    if (handler) {
      try {
        handler();
      } catch (const std::exception& e) {
        spdlog::error("[认证] 认证失败处理异常: {}", e.what());
      }
    }
  }
  return response;
}

// ---- authentication and remote configuration ----

net::HttpResponse BackendClient::login(const std::string& server_url, const Json& account,
                                       const Json& password) {
  Json body = Json::object();
  body["account"] = account;
  body["password"] = password;
  Call call = with_body("POST", "/auth/login", std::move(body));
  call.credentials = Credentials::device;
  call.base_url = server_url;
  return *execute(std::move(call));
}

BackendClient::Reply BackendClient::logout(const Json& login_log_id) {
  return execute(with_body("POST", "/auth/logout", Json{{"loginLogId", login_log_id}}));
}

BackendClient::Reply BackendClient::update_last_login() {
  return execute(with_body("POST", "/auth/last-login", Json::object()));
}

BackendClient::Reply BackendClient::fetch_env() { return execute({"GET", "/env"}); }

// ---- broadcast sessions and viewers ----

BackendClient::Reply BackendClient::create_session() {
  Call call = with_body("POST", "/sessions", Json::object());
  call.reports_unauthorized = true;
  return execute(std::move(call));
}

BackendClient::Reply BackendClient::update_session(const Json& session_id, const Json& duration) {
  return execute(
      with_body("PUT", "/sessions/" + path_segment(session_id), Json{{"duration", duration}}));
}

BackendClient::Reply BackendClient::sessions_by_month(const std::string& year,
                                                      const std::string& month) {
  return execute({"GET", "/sessions?year=" + year + "&month=" + month});
}

BackendClient::Reply BackendClient::session_danmaku(const Json& session_id) {
  return execute({"GET", "/sessions/" + path_segment(session_id) + "/danmaku"});
}

BackendClient::Reply BackendClient::session_viewers(const Json& session_id) {
  return execute({"GET", "/sessions/" + path_segment(session_id) + "/viewers"});
}

BackendClient::Reply BackendClient::create_viewer(const std::string& name, const Json& session_id) {
  return execute(with_body("POST", "/viewers", Json{{"name", name}, {"session_id", session_id}}));
}

BackendClient::Reply BackendClient::update_viewer(const Json& viewer_id, Json fields) {
  if (!fields.is_object()) fields = Json::object();
  return execute(with_body("PUT", "/viewers/" + path_segment(viewer_id), std::move(fields)));
}

// ---- transcript lines, background entries, questions ----

BackendClient::Reply BackendClient::create_transcript(const Json& viewer_id,
                                                      const std::string& item_id,
                                                      const std::string& timestamp,
                                                      const std::string& speaker,
                                                      const std::string& text) {
  return execute(with_body("POST", "/transcripts",
                           Json{{"viewer_id", viewer_id},
                                {"item_id", item_id},
                                {"timestamp", timestamp},
                                {"speaker", speaker},
                                {"text", text}}));
}

BackendClient::Reply BackendClient::answer_transcript(const Json& item_id, const Json& text,
                                                      const Json& answer) {
  return execute(with_body("PUT", "/transcripts/" + path_segment(item_id),
                           Json{{"text", text}, {"answer", answer}}));
}

BackendClient::Reply BackendClient::create_bg_history(const Json& viewer_id,
                                                      const std::string& timestamp,
                                                      const std::string& content,
                                                      const Json& session_id) {
  return execute(with_body("POST", "/bg-history",
                           Json{{"viewer_id", viewer_id},
                                {"timestamp", timestamp},
                                {"content", content},
                                {"session_id", session_id}}));
}

BackendClient::Reply BackendClient::create_question(const std::string& id, const std::string& text,
                                                    const Json& viewer_id, const Json& session_id) {
  Call call = with_body(
      "POST", "/questions",
      Json{{"id", id}, {"text", text}, {"viewerId", viewer_id}, {"sessionId", session_id}});
  call.timeout_seconds = kQuestionSaveTimeoutSeconds;
  return execute(std::move(call));
}

BackendClient::Reply BackendClient::create_qa_pair(const std::string& text,
                                                   const std::string& answer,
                                                   const Json& session_id,
                                                   const std::string& view_type) {
  return execute(with_body("POST", "/questions",
                           Json{{"text", text},
                                {"answer", answer},
                                {"sessionId", session_id},
                                {"view_type", view_type}}));
}

BackendClient::Reply BackendClient::answer_question(const Json& question_id, const char* field,
                                                    const std::string& answer) {
  Call call = with_body("PUT", "/questions/" + path_segment(question_id), Json{{field, answer}});
  call.timeout_seconds = kQuestionSaveTimeoutSeconds;
  return execute(std::move(call));
}

// ---- live comments ----

BackendClient::Reply BackendClient::save_danmaku_messages(Json batch) {
  return execute(with_body("POST", "/danmaku/messages", std::move(batch)));
}

BackendClient::Reply BackendClient::answer_danmaku_message(const Json& message_id,
                                                           const std::string& content,
                                                           const Json& answer) {
  return execute(with_body("PUT", "/danmaku/messages/" + path_segment(message_id),
                           Json{{"content", content}, {"answer", answer}}));
}

BackendClient::Reply BackendClient::mark_danmaku_user_read(const Json& user_id,
                                                           const std::string& last_read_time) {
  return execute(with_body("PUT", "/danmaku/users/" + path_segment(user_id),
                           Json{{"last_read_time", last_read_time}}));
}

BackendClient::Reply BackendClient::set_danmaku_user_background(const Json& user_id,
                                                                const std::string& background,
                                                                const Json& session_id) {
  return execute(with_body("PUT", "/danmaku/users/" + path_segment(user_id),
                           Json{{"background", background}, {"session_id", session_id}}));
}

// ---- the user's settings ----

BackendClient::Reply BackendClient::get_settings(const std::optional<std::string>& token) {
  Call call{"GET", "/settings"};
  call.token = token;
  return execute(std::move(call));
}

BackendClient::Reply BackendClient::put_settings(Json groups,
                                                 const std::optional<std::string>& token) {
  Call call = with_body("PUT", "/settings", std::move(groups));
  call.token = token;
  return execute(std::move(call));
}

// ---- migration ----

BackendClient::Reply BackendClient::sync_status(const std::optional<std::string>& token) {
  Call call{"GET", "/sync/status"};
  call.timeout_seconds = kMigrationStatusTimeoutSeconds;
  call.credentials = Credentials::migration;
  call.reports_unauthorized = true;
  call.token = token;
  return execute(std::move(call));
}

BackendClient::MigrationUpload BackendClient::prepare_migration(const Json& payload) {
  return MigrationUpload{encode(payload)};
}

BackendClient::Reply BackendClient::sync_migrate(MigrationUpload upload,
                                                 const std::optional<std::string>& token) {
  Call call{"POST", "/sync/migrate"};
  call.body = std::move(upload.body);
  call.timeout_seconds = kMigrationUploadTimeoutSeconds;
  call.credentials = Credentials::migration;
  call.reports_unauthorized = true;
  call.token = token;
  return execute(std::move(call));
}

// ---- updates ----

net::HttpResponse BackendClient::check_update(const std::string& base_url, double timeout_seconds) {
  Call call{"GET", "/coding/check-update"};
  call.credentials = Credentials::none;
  call.base_url = base_url;
  call.timeout_seconds = timeout_seconds;
  return *execute(std::move(call));
}

}  // namespace tarnwick::backend
