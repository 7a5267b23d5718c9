// A loopback stand-in for the vendor's back-end: the REST resources the host calls, stored in
// SQLite so the development stack keeps its history between runs, with switches that make it
// misbehave (401/500, slow, HTML error pages, wrong types) and a log of every request for tests.
//
// Answers: success {"code": status, "message": "success", "data": ...}; failure
// {"code": status, "message": text, "data": null}. Login and the creating POSTs (sessions,
// viewers, transcripts, bg-history, questions, danmaku/messages, sync/migrate) answer 201, every
// other success 200 (so settings meet their "exactly 200"). A missing, malformed or unknown
// bearer token answers 401, as does every call of a disabled account. Bodies are checked the way
// the host is meant to send them (types, the month without a leading zero, known viewer fields,
// ids this server issued) and anything else answers 400, so a fault in the host shows up here.
// A key that is already stored (a transcript line's item_id, a comment's message id) answers 409
// and stores nothing of that request.
// Ids of sessions, viewers, transcripts and background entries are JSON integers. The token
// stays valid after /auth/logout (which only closes the login-log entry), since a front-end
// hands a remembered token over again at its next start.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnwick::fakes {

struct RecordedRequest {
  std::string method;  // "GET", "POST", "PUT", ...
  std::string path;    // the target's path without the query, e.g. "/api/sessions/7"
  std::string query;   // the text after "?", empty when there is none
  std::vector<std::pair<std::string, std::string>> headers;  // as received, in order
  std::string body;

  // Value of the first header of that name (compared without regard to case); empty when absent.
  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
};

class BackendServer {
 public:
  // Stores in the SQLite file `sqlite_path` (":memory:" for tests) and serves on
  // `host`:`port` (0: the OS picks). The resources sit under "/api". Throws when it cannot bind
  // or open the database. A dev user exists from the start: account "demo", password "demo".
  explicit BackendServer(std::string sqlite_path = ":memory:", int port = 0,
                         std::string host = "127.0.0.1");
  ~BackendServer();
  BackendServer(const BackendServer&) = delete;
  BackendServer& operator=(const BackendServer&) = delete;

  int port() const;
  // "http://127.0.0.1:PORT/api"
  std::string base_url() const;

  // --- request log -------------------------------------------------------------------------
  std::vector<RecordedRequest> requests() const;
  // Only the requests whose path (without "/api") equals `path`, e.g. "/sessions".
  std::vector<RecordedRequest> requests_to(const std::string& method,
                                           const std::string& path) const;
  std::size_t request_count() const;
  void clear_requests();
  // Waits until at least `n` requests were recorded since the last clear; false at the deadline.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const;

  // --- switches (take effect for the next request) ---------------------------------------
  // Answer `status` (e.g. 401, 500) with a JSON error body for every request whose path without
  // "/api" starts with `path_prefix` ("" = all). std::nullopt switches it off.
  void set_fail_status(std::optional<int> status, std::string path_prefix = "");
  // Delay every answer by this much before it is written.
  void set_delay(std::chrono::milliseconds delay);
  // Answer every request with status 502 and an HTML error page.
  void set_non_json(bool on);
  // Stop listening, so connections are refused (the back-end restarting); off listens on the
  // same port again. A request on a connection opened before is not answered: the connection
  // closes. Returns once it took effect.
  void set_refusing(bool on);
  // Take connections and requests but close each connection without an answer.
  void set_dropping(bool on);
  // Answer with the full headers but only half the body, then close the connection.
  void set_truncated(bool on);
  // Answer every request with status 200 and a body that is not valid JSON.
  void set_invalid_json(bool on);
  // Answer with status 200 and JSON whose `data` holds values of the wrong types (a text where
  // a map or list is read, numbers where texts are read).
  void set_wrong_types(bool on);

  // A fixed answer for one method and path (without "/api", e.g. "POST", "/auth/login"),
  // served instead of the resource until cleared. The request is still recorded; the other
  // switches do not apply to it.
  void set_canned_response(const std::string& method, const std::string& path, int status,
                           std::string body, std::string content_type = "application/json");
  void clear_canned_responses();

  // --- accounts and tokens ---------------------------------------------------------------
  // Adds (or replaces) a user that can log in. `id` is the user's numeric id.
  void add_user(const std::string& account, const std::string& password, long long id,
                const std::string& name);
  // Makes the account answer 403 with a message at login and 401 on every authorised resource.
  void set_user_disabled(const std::string& account, bool disabled);
  // Issues a valid token for `account` without a login request (for tests); empty if unknown.
  std::string issue_token(const std::string& account);
  // Forgets every issued token, so the next authorised call answers 401.
  void revoke_tokens();

  // --- data served -----------------------------------------------------------------------
  // The `data` of GET /env (replaces everything).
  void set_env(std::map<std::string, std::string> env);
  // The `data` of GET /coding/check-update (a release listing); by default an empty listing.
  void set_update_listing(const std::string& json_text);
  // The current stored rows of a table as a JSON text (for tests); tables: sessions, viewers,
  // transcripts, bg_history, questions, danmaku_messages, danmaku_users, settings, login_logs,
  // migrations.
  std::string dump_table(const std::string& table) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::fakes
