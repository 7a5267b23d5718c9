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

BackendClient::Call BackendClient::kept_write(const char* method, std::string path,
                                              const Json& body) {
  Call call = with_body(method, std::move(path), body);
  call.kept_on_failure = true;
  return call;
}

namespace {

net::HttpHeaders standard_headers(const std::string& token, const std::string& device_id) {
  return {{"Authorization", "Bearer " + token},
          {"Content-Type", "application/json"},
          {"X-Device-ID", device_id}};
}

}  // namespace

BackendClient::BackendClient(std::string server_url, BackendClientOptions options)
    : http_(options.http ? std::move(options.http) : std::make_shared<net::HttpClient>()),
      transport_(std::move(options.transport)),
      device_id_(options.device_id ? std::move(*options.device_id) : common::device_id()),
      server_url_(std::move(server_url)),
      clock_(options.clock ? *options.clock : common::real_clock()) {
  if (!options.outbox) return;
  OutboxOptions outbox = std::move(*options.outbox);
  if (!outbox.clock) outbox.clock = &clock_;
  // The sender outlives no part of this client, but it holds what it uses itself.
  OutboxDeliver deliver = [http = http_, transport = transport_, device = device_id_](
                              const OutboxRecord& record, const std::string& token,
                              const net::StopCheck& stop) {
    net::HttpRequest request;
    request.method = record.method;
    request.url = record.owner.server_url + record.path;
    request.headers = standard_headers(token, device);
    request.timeouts = net::Timeouts::seconds(record.timeout_seconds);
    request.body = record.body;
    return transport ? transport(request) : http->send(request, stop);
  };
  try {
    outbox_ = std::make_unique<Outbox>(std::move(outbox), std::move(deliver));
  } catch (const std::exception& e) {
    spdlog::error("❌ [发件箱] 无法打开发件箱，失败的写入将不再重发: {}", e.what());
  }
}

BackendClient::~BackendClient() = default;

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

void BackendClient::set_token(std::optional<std::string> token, std::string user_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  token_ = non_empty(std::move(token));
  user_id_ = std::move(user_id);
  update_outbox_login();
}

void BackendClient::set_endpoint(std::string server_url, std::optional<std::string> token,
                                 std::string user_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  server_url_ = std::move(server_url);
  token_ = non_empty(std::move(token));
  user_id_ = std::move(user_id);
  update_outbox_login();
}

// Under mutex_, so the outbox always holds the login last set.
void BackendClient::update_outbox_login() {
  if (!outbox_) return;
  if (token_) {
    outbox_->set_login(server_url_, token_, user_id_);
  } else {
    outbox_->set_login(std::nullopt, std::nullopt, {});
  }
}

std::size_t BackendClient::outbox_depth() const { return outbox_ ? outbox_->depth() : 0; }

void BackendClient::set_outbox_listener(std::function<void(std::size_t)> listener) {
  if (outbox_) outbox_->set_listener(std::move(listener));
}

bool BackendClient::flush_outbox(std::chrono::milliseconds limit) {
  return outbox_ ? outbox_->flush(limit) : true;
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
  BackendEndpoint at;
  std::string user_id;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    at = BackendEndpoint{server_url_, token_};
    user_id = user_id_;
  }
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
      request.headers = standard_headers(token, device_id_);
      break;
    case Credentials::migration:
      request.headers = {{"Authorization", "Bearer " + token},
                         {"Content-Type", "application/json"}};
      break;
  }
  request.timeouts = net::Timeouts::seconds(call.timeout_seconds);
  request.body = std::move(call.body);

  // Only writes under the stored login: that is the login the outbox sends them under later.
  std::optional<OutboxRecord> kept;
  if (outbox_ && call.kept_on_failure && call.credentials == Credentials::standard &&
      !(call.token && !call.token->empty()) && !call.base_url) {
    kept.emplace();
    kept->owner = OutboxOwner{at.server_url, OutboxOwner::digest(token), user_id};
    kept->method = call.method;
    kept->path = call.path;
    kept->body = request.body;
    kept->timeout_seconds = call.timeout_seconds;
    kept->created_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                           clock_.system_now().time_since_epoch())
                           .count();
    // Writes land in the order they were made: behind the ones still waiting.
    if (const std::size_t waiting = outbox_->depth_for(kept->owner); waiting > 0) {
      const std::string why = "前面还有 " + std::to_string(waiting) + " 条待发";
      if (outbox_->push(*kept, why, /*after_failure=*/false))
        throw QueuedWrite("已存入发件箱，" + why);
      // No room: it may still land now, out of turn, rather than not at all.
      kept.reset();
    }
  }

  net::HttpResponse response;
  try {
    response = transport_ ? transport_(request) : http_->send(request);
  } catch (const net::HttpError& e) {
    if (kept) outbox_->push(*kept, e.what());
    throw;
  }
  if (kept && response.status >= 500)
    outbox_->push(*kept, "HTTP " + std::to_string(response.status));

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
      kept_write("PUT", "/sessions/" + path_segment(session_id), Json{{"duration", duration}}));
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
  return execute(kept_write("PUT", "/viewers/" + path_segment(viewer_id), std::move(fields)));
}

// ---- transcript lines, background entries, questions ----

BackendClient::Reply BackendClient::create_transcript(const Json& viewer_id,
                                                      const std::string& item_id,
                                                      const std::string& timestamp,
                                                      const std::string& speaker,
                                                      const std::string& text) {
  return execute(kept_write("POST", "/transcripts",
                            Json{{"viewer_id", viewer_id},
                                 {"item_id", item_id},
                                 {"timestamp", timestamp},
                                 {"speaker", speaker},
                                 {"text", text}}));
}

BackendClient::Reply BackendClient::answer_transcript(const Json& item_id, const Json& text,
                                                      const Json& answer) {
  return execute(kept_write("PUT", "/transcripts/" + path_segment(item_id),
                            Json{{"text", text}, {"answer", answer}}));
}

BackendClient::Reply BackendClient::create_bg_history(const Json& viewer_id,
                                                      const std::string& timestamp,
                                                      const std::string& content,
                                                      const Json& session_id) {
  return execute(kept_write("POST", "/bg-history",
                            Json{{"viewer_id", viewer_id},
                                 {"timestamp", timestamp},
                                 {"content", content},
                                 {"session_id", session_id}}));
}

BackendClient::Reply BackendClient::create_question(const std::string& id, const std::string& text,
                                                    const Json& viewer_id, const Json& session_id) {
  Call call = kept_write(
      "POST", "/questions",
      Json{{"id", id}, {"text", text}, {"viewerId", viewer_id}, {"sessionId", session_id}});
  call.timeout_seconds = kQuestionSaveTimeoutSeconds;
  return execute(std::move(call));
}

BackendClient::Reply BackendClient::create_qa_pair(const std::string& text,
                                                   const std::string& answer,
                                                   const Json& session_id,
                                                   const std::string& view_type) {
  return execute(kept_write("POST", "/questions",
                            Json{{"text", text},
                                 {"answer", answer},
                                 {"sessionId", session_id},
                                 {"view_type", view_type}}));
}

BackendClient::Reply BackendClient::answer_question(const Json& question_id, const char* field,
                                                    const std::string& answer) {
  Call call = kept_write("PUT", "/questions/" + path_segment(question_id), Json{{field, answer}});
  call.timeout_seconds = kQuestionSaveTimeoutSeconds;
  return execute(std::move(call));
}

// ---- live comments ----

BackendClient::Reply BackendClient::save_danmaku_messages(Json batch) {
  return execute(kept_write("POST", "/danmaku/messages", std::move(batch)));
}

BackendClient::Reply BackendClient::answer_danmaku_message(const Json& message_id,
                                                           const std::string& content,
                                                           const Json& answer) {
  return execute(kept_write("PUT", "/danmaku/messages/" + path_segment(message_id),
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
  return execute(kept_write("PUT", "/danmaku/users/" + path_segment(user_id),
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
