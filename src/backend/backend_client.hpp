// The one road to the vendor's back-end. It holds where calls go and what they carry (base URL,
// token and device id, read together for each call), builds every request (headers, body,
// time-out), applies the logged-out rule and the 401 rule, and offers one typed call per
// resource the host uses. Services decide what to send and how to read the answer; none of them
// builds a request.
//
// Every call is blocking, runs on the caller's thread and is bounded by its time-out. A call that
// needs a token and finds none sends nothing and answers nullopt. Transport failures throw
// net::HttpError; any status is an answer. Every request, read or write, leaves through one
// private function, which is where failed writes go to the outbox.
//
// With an outbox, the writes that record the broadcast (session and viewer updates, transcript
// lines and their answers, background entries, questions and answers, comment batches and
// commenter backgrounds) are kept when they fail for a network reason or a 5xx, and sent again in
// order until they land; the caller still gets the failure it got before (the exception or the
// status). A 4xx, a logged-out call, reads, login and logout are never kept. While writes of the
// current login wait there, a new one goes behind them unsent and the caller gets QueuedWrite.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/outbox.hpp"
#include "net/http_client.hpp"

namespace tarnwick::backend {

using Json = nlohmann::ordered_json;

// Where a back-end call goes and the token it carries, read together.
struct BackendEndpoint {
  std::string server_url;
  std::optional<std::string> token;
};

// Carries one request; the HTTP client's send when not given (tests answer in memory).
using BackendTransport = std::function<net::HttpResponse(const net::HttpRequest&)>;

struct BackendClientOptions {
  // Shared with other clients (the workflow streams) when given; a client of its own otherwise.
  std::shared_ptr<net::HttpClient> http;
  BackendTransport transport;
  // The machine's device id when absent.
  std::optional<std::string> device_id;
  // Keeps failed writes in `outbox->file` when given; without it a failed write is lost.
  std::optional<OutboxOptions> outbox = std::nullopt;
  // For the outbox's back-off and record times; the real clock when null.
  const common::Clock* clock = nullptr;
};

// The answer to a write that was put in the outbox unsent, behind earlier writes of the same
// login still waiting there.
class QueuedWrite : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class BackendClient {
 public:
  using Reply = std::optional<net::HttpResponse>;

  explicit BackendClient(std::string server_url, BackendClientOptions options = {});
  ~BackendClient();
  BackendClient(const BackendClient&) = delete;
  BackendClient& operator=(const BackendClient&) = delete;

  // --- the endpoint ------------------------------------------------------------------------
  BackendEndpoint endpoint() const;
  std::string server_url() const;
  std::optional<std::string> token() const;
  // An empty text counts as none. `user_id`: the user the token belongs to, when known; it lets
  // the outbox send an earlier token's writes of the same user under this one.
  void set_token(std::optional<std::string> token, std::string user_id = {});
  // A login moves both at once, so no call pairs the new token with the old address.
  void set_endpoint(std::string server_url, std::optional<std::string> token,
                    std::string user_id = {});
  const std::string& device_id() const { return device_id_; }

  // True when the given token or the stored one is a non-empty text.
  bool is_logged_in(const std::optional<std::string>& token = std::nullopt) const;
  // Authorization (the given token, else the stored one), Content-Type and X-Device-ID.
  net::HttpHeaders auth_headers(const std::optional<std::string>& token = std::nullopt) const;

  // Runs when a call whose 401 means "account disabled or token invalid" gets one: creating a
  // session and both migration calls. Once per such answer; the others treat 401 as any failure.
  void set_unauthorized_handler(std::function<void()> handler);

  std::shared_ptr<net::HttpClient> shared_http() const { return http_; }

  // --- the outbox ---------------------------------------------------------------------------
  // Writes waiting to be sent again, of every login (0 without an outbox).
  std::size_t outbox_depth() const;
  // Told when the outbox turns from empty to holding writes (with its depth) and back (with 0).
  void set_outbox_listener(std::function<void(std::size_t)> listener);
  // Sends the current login's waiting writes at once and waits at most `limit` for them to
  // land. True when none is left (or there is no outbox).
  bool flush_outbox(std::chrono::milliseconds limit);

  // --- authentication and remote configuration -------------------------------------------
  // POST /auth/login at `server_url` (not the stored one), with Content-Type and X-Device-ID.
  net::HttpResponse login(const std::string& server_url, const Json& account, const Json& password);
  // POST /auth/logout {loginLogId}.
  Reply logout(const Json& login_log_id);
  // POST /auth/last-login {}.
  Reply update_last_login();
  // GET /env.
  Reply fetch_env();

  // --- broadcast sessions and viewers -----------------------------------------------------
  // POST /sessions {}. 401 runs the unauthorized handler.
  Reply create_session();
  // PUT /sessions/{id} {duration}.
  Reply update_session(const Json& session_id, const Json& duration);
  // GET /sessions?year=&month=, both written as integers without leading zeros.
  Reply sessions_by_month(const std::string& year, const std::string& month);
  // GET /sessions/{id}/danmaku.
  Reply session_danmaku(const Json& session_id);
  // GET /sessions/{id}/viewers.
  Reply session_viewers(const Json& session_id);
  // POST /viewers {name, session_id}.
  Reply create_viewer(const std::string& name, const Json& session_id);
  // PUT /viewers/{id} with exactly the members of `fields`.
  Reply update_viewer(const Json& viewer_id, Json fields);

  // --- transcript lines, background entries, questions -------------------------------------
  // POST /transcripts {viewer_id, item_id, timestamp, speaker, text}.
  Reply create_transcript(const Json& viewer_id, const std::string& item_id,
                          const std::string& timestamp, const std::string& speaker,
                          const std::string& text);
  // PUT /transcripts/{item_id} {text, answer}; null for an absent one.
  Reply answer_transcript(const Json& item_id, const Json& text, const Json& answer);
  // POST /bg-history {viewer_id, timestamp, content, session_id}.
  Reply create_bg_history(const Json& viewer_id, const std::string& timestamp,
                          const std::string& content, const Json& session_id);
  // POST /questions {id, text, viewerId, sessionId}; 10 s.
  Reply create_question(const std::string& id, const std::string& text, const Json& viewer_id,
                        const Json& session_id);
  // POST /questions {text, answer, sessionId, view_type}: a self-service Q&A pair.
  Reply create_qa_pair(const std::string& text, const std::string& answer, const Json& session_id,
                       const std::string& view_type);
  // PUT /questions/{id} {field: answer}, `field` being "quick_answer" or "answer"; 10 s.
  Reply answer_question(const Json& question_id, const char* field, const std::string& answer);

  // --- live comments --------------------------------------------------------------------------
  // POST /danmaku/messages {messages, users}.
  Reply save_danmaku_messages(Json batch);
  // PUT /danmaku/messages/{id} {content, answer}.
  Reply answer_danmaku_message(const Json& message_id, const std::string& content,
                               const Json& answer);
  // PUT /danmaku/users/{id} {last_read_time}.
  Reply mark_danmaku_user_read(const Json& user_id, const std::string& last_read_time);
  // PUT /danmaku/users/{id} {background, session_id}.
  Reply set_danmaku_user_background(const Json& user_id, const std::string& background,
                                    const Json& session_id);

  // --- the user's settings -----------------------------------------------------------------
  // GET /settings. `token`: the caller's, else the stored one.
  Reply get_settings(const std::optional<std::string>& token = std::nullopt);
  // PUT /settings with one group of keys, e.g. {"app": {...}}.
  Reply put_settings(Json groups, const std::optional<std::string>& token = std::nullopt);

  // --- migration of an old local database (Authorization and Content-Type only) ---------
  // GET /sync/status. 401 runs the unauthorized handler.
  Reply sync_status(const std::optional<std::string>& token = std::nullopt);
  // The local rows as the upload sends them. Throws std::invalid_argument on a text that is not
  // UTF-8: a local failure, found before anything is sent.
  struct MigrationUpload {
    std::string body;
  };
  static MigrationUpload prepare_migration(const Json& payload);
  // POST /sync/migrate with the local rows; 120 s. 401 runs the unauthorized handler.
  Reply sync_migrate(MigrationUpload upload,
                     const std::optional<std::string>& token = std::nullopt);

  // --- updates ----------------------------------------------------------------------------------
  // GET /coding/check-update under `base_url`, with no header of its own.
  net::HttpResponse check_update(const std::string& base_url, double timeout_seconds);

 private:
  enum class Credentials { none, device, standard, migration };
  struct Call {
    Call(const char* m, std::string p) : method(m), path(std::move(p)) {}
    const char* method;
    std::string path;
    // Encoded when the typed call builds it.
    std::optional<std::string> body;
    double timeout_seconds = 60;
    Credentials credentials = Credentials::standard;
    bool reports_unauthorized = false;
    // The caller's token, used when non-empty; the stored one otherwise.
    std::optional<std::string> token;
    // Set for the calls that do not go to the stored address.
    std::optional<std::string> base_url;
    // Kept in the outbox when it fails for a network reason or a 5xx.
    bool kept_on_failure = false;
  };

  static Call with_body(const char* method, std::string path, const Json& body);
  // A write that the outbox keeps when it fails.
  static Call kept_write(const char* method, std::string path, const Json& body);
  Reply execute(Call call);
  void update_outbox_login();

  std::shared_ptr<net::HttpClient> http_;
  BackendTransport transport_;
  const std::string device_id_;

  mutable std::mutex mutex_;
  std::string server_url_;
  std::optional<std::string> token_;
  std::string user_id_;
  std::function<void()> on_unauthorized_;

  const common::Clock& clock_;
  // Last, so its sender stops before anything it uses goes.
  std::unique_ptr<Outbox> outbox_;
};

}  // namespace tarnwick::backend
