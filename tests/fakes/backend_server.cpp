#include "fakes/backend_server.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "common/ids.hpp"
#include "common/time_text.hpp"

namespace tarnwick::fakes {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = nlohmann::ordered_json;

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string percent_decode(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(in[i + 1]) * 16 + hex(in[i + 2])));
      i += 2;
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The raw (undecoded) value of a query parameter, or nothing.
std::optional<std::string> query_param(const std::string& query, const std::string& name) {
  if (query.empty()) return std::nullopt;
  for (const auto& pair : split(query, '&')) {
    const auto eq = pair.find('=');
    if (percent_decode(pair.substr(0, eq)) == name) {
      return eq == std::string::npos ? std::string() : percent_decode(pair.substr(eq + 1));
    }
  }
  return std::nullopt;
}

std::string now_iso() { return common::utc_millisecond_time(std::chrono::system_clock::now()); }

// A failure answered with this status and a JSON body carrying `message`.
struct HttpError {
  int status;
  std::string message;
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Only half the body goes out before the connection closes.
  bool truncated = false;
};

// What a connection asks of the server for each request.
class Responder {
 public:
  // Records the request and works out the answer; sets the delay to apply before writing it.
  virtual Reply answer(RecordedRequest req, std::chrono::milliseconds& wait) = 0;
  // While down, a request on a connection opened before is not answered: the connection closes.
  virtual bool refusing() const = 0;

 protected:
  ~Responder() = default;
};

// ------------------------------------------------------------------------------------------
// SQLite, with values crossing as JSON so stored types survive (integers stay integers).

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db) + " in " + sql);
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  void bind(int index, const Json& value) {
    int rc = SQLITE_OK;
    if (value.is_null()) {
      rc = sqlite3_bind_null(stmt_, index);
    } else if (value.is_boolean()) {
      rc = sqlite3_bind_int(stmt_, index, value.get<bool>() ? 1 : 0);
    } else if (value.is_number_integer()) {
      rc = sqlite3_bind_int64(stmt_, index, value.get<sqlite3_int64>());
    } else if (value.is_number()) {
      rc = sqlite3_bind_double(stmt_, index, value.get<double>());
    } else {
      const std::string text = value.is_string()
                                   ? value.get<std::string>()
                                   : value.dump(-1, ' ', false, Json::error_handler_t::replace);
      rc = sqlite3_bind_text(stmt_, index, text.c_str(), static_cast<int>(text.size()),
                             SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
  }

  // Next row as a map from column name to value, or nothing at the end.
  std::optional<Json> step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE) return std::nullopt;
    if (rc != SQLITE_ROW) throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db_));
    Json row = Json::object();
    const int n = sqlite3_column_count(stmt_);
    for (int i = 0; i < n; ++i) {
      const char* name = sqlite3_column_name(stmt_, i);
      switch (sqlite3_column_type(stmt_, i)) {
        case SQLITE_INTEGER:
          row[name] = static_cast<long long>(sqlite3_column_int64(stmt_, i));
          break;
        case SQLITE_FLOAT:
          row[name] = sqlite3_column_double(stmt_, i);
          break;
        case SQLITE_NULL:
          row[name] = nullptr;
          break;
        default: {
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
          row[name] = std::string(text ? text : "",
                                  static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
        }
      }
    }
    return row;
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
};

class Database {
 public:
  explicit Database(const std::string& path) {
    const int rc =
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc != SQLITE_OK) {
      const std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
      sqlite3_close(db_);
      throw std::runtime_error("cannot open the back-end database " + path + ": " + message);
    }
    sqlite3_busy_timeout(db_, 2000);
  }
  ~Database() { sqlite3_close(db_); }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  void exec(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string message = error ? error : "unknown error";
      sqlite3_free(error);
      throw std::runtime_error("sqlite: " + message);
    }
  }

  Json rows(const std::string& sql, const std::vector<Json>& params = {}) {
    Statement stmt(db_, sql);
    for (std::size_t i = 0; i < params.size(); ++i) stmt.bind(static_cast<int>(i + 1), params[i]);
    Json out = Json::array();
    while (auto row = stmt.step()) out.push_back(std::move(*row));
    return out;
  }

  std::optional<Json> row(const std::string& sql, const std::vector<Json>& params = {}) {
    Json all = rows(sql, params);
    if (all.empty()) return std::nullopt;
    return all[0];
  }

  // Runs a statement that returns no rows; gives the number of changed rows.
  int run(const std::string& sql, const std::vector<Json>& params = {}) {
    rows(sql, params);
    return sqlite3_changes(db_);
  }

  long long last_id() const { return static_cast<long long>(sqlite3_last_insert_rowid(db_)); }

 private:
  sqlite3* db_ = nullptr;
};

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users (
  id INTEGER PRIMARY KEY, account TEXT UNIQUE NOT NULL, password TEXT NOT NULL,
  name TEXT NOT NULL, disabled INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS tokens (
  token TEXT PRIMARY KEY, user_id INTEGER NOT NULL, login_log_id INTEGER, created_at TEXT);
CREATE TABLE IF NOT EXISTS login_logs (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, device_id TEXT,
  login_time TEXT, last_active_time TEXT, logout_time TEXT);
CREATE TABLE IF NOT EXISTS sessions (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, start_time TEXT NOT NULL,
  end_time TEXT, duration REAL);
CREATE TABLE IF NOT EXISTS viewers (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, session_id INTEGER,
  name TEXT, background TEXT, is_finished INTEGER NOT NULL DEFAULT 0, final_duration REAL,
  viewer_type TEXT NOT NULL DEFAULT 'ONLINE', current_bg_index INTEGER, created_at TEXT);
CREATE TABLE IF NOT EXISTS transcripts (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, viewer_id INTEGER,
  item_id TEXT NOT NULL, timestamp TEXT, speaker TEXT, text TEXT, answer TEXT, created_at TEXT,
  UNIQUE (user_id, item_id));
CREATE TABLE IF NOT EXISTS bg_history (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, viewer_id INTEGER,
  session_id INTEGER, timestamp TEXT, content TEXT, created_at TEXT);
CREATE TABLE IF NOT EXISTS questions (
  id TEXT PRIMARY KEY, user_id INTEGER NOT NULL, session_id INTEGER, viewer_id INTEGER,
  text TEXT, quick_answer TEXT, answer TEXT, view_type TEXT, created_at TEXT);
CREATE TABLE IF NOT EXISTS danmaku_messages (
  row_id INTEGER PRIMARY KEY AUTOINCREMENT, owner_id INTEGER NOT NULL, id TEXT NOT NULL,
  user_id TEXT, session_id INTEGER, content TEXT, timestamp REAL, created_at TEXT,
  platform TEXT, answer TEXT, UNIQUE (owner_id, id));
CREATE TABLE IF NOT EXISTS danmaku_users (
  owner_id INTEGER NOT NULL, user_id TEXT NOT NULL, user_short_id TEXT, username TEXT,
  sec_uid TEXT, avatar_thumb TEXT, platform TEXT, last_read_time TEXT, background TEXT,
  session_id INTEGER, PRIMARY KEY (owner_id, user_id));
CREATE TABLE IF NOT EXISTS settings (
  user_id INTEGER NOT NULL, grp TEXT NOT NULL, key TEXT NOT NULL, value TEXT,
  updated_at TEXT, PRIMARY KEY (user_id, grp, key));
CREATE TABLE IF NOT EXISTS migrations (
  id INTEGER PRIMARY KEY AUTOINCREMENT, user_id INTEGER NOT NULL, time TEXT NOT NULL,
  stats TEXT, payload TEXT);
)sql";

constexpr const char* kTables[] = {"sessions",   "viewers",          "transcripts",   "bg_history",
                                   "questions",  "danmaku_messages", "danmaku_users", "settings",
                                   "login_logs", "migrations",       "users",         "tokens"};

// The nine lists of an upload of old local data, in their order.
constexpr const char* kMigrationKeys[] = {"sessions",         "viewers",        "questions",
                                          "transcripts",      "bg_histories",   "danmaku_users",
                                          "danmaku_messages", "audio_settings", "app_settings"};

// ------------------------------------------------------------------------------------------
// Validation of request bodies: what the host sends, checked as a strict back-end would.

Json parse_body(const std::string& body) {
  if (body.empty()) return Json::object();
  Json value = Json::parse(body, nullptr, false);
  if (value.is_discarded()) throw HttpError{400, "请求体不是合法的 JSON"};
  if (!value.is_object()) throw HttpError{400, "请求体必须是 JSON 对象"};
  return value;
}

bool is_text_or_null(const Json& v) { return v.is_string() || v.is_null(); }

const Json& member(const Json& body, const char* key) {
  static const Json null_value;
  const auto it = body.find(key);
  return it == body.end() ? null_value : *it;
}

std::string require_text(const Json& body, const char* key, bool allow_empty = true) {
  const Json& v = member(body, key);
  if (!v.is_string() || (!allow_empty && v.get<std::string>().empty())) {
    throw HttpError{400,
                    std::string("字段 ") + key + " 必须是" + (allow_empty ? "" : "非空") + "文本"};
  }
  return v.get<std::string>();
}

void require_text_or_null(const Json& body, const char* key) {
  if (!is_text_or_null(member(body, key))) {
    throw HttpError{400, std::string("字段 ") + key + " 必须是文本或 null"};
  }
}

// Path ids are the integers this server issued.
std::optional<long long> parse_id(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// An id echoed in a body: an integer, or its decimal text.
std::optional<long long> body_id(const Json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_string()) return parse_id(v.get<std::string>());
  return std::nullopt;
}

bool matches_pattern(const std::string& text, std::string_view pattern) {
  // '9' stands for one digit, '?' for an optional digit, anything else for itself.
  std::size_t i = 0;
  for (char p : pattern) {
    const bool digit = i < text.size() && text[i] >= '0' && text[i] <= '9';
    if (p == '9') {
      if (!digit) return false;
      ++i;
    } else if (p == '?') {
      if (digit) ++i;
    } else {
      if (i >= text.size() || text[i] != p) return false;
      ++i;
    }
  }
  return i == text.size();
}

bool is_uuid(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !std::isxdigit(static_cast<unsigned char>(text[i]))) return false;
  }
  return true;
}

Json wrong_types_data() {
  // Every field the host reads, with a type it does not expect; a map where lists are read.
  return Json{{"token", 12345},
              {"user", "demo"},
              {"loginLogId", Json::array({1, 2})},
              {"id", Json{{"nested", true}}},
              {"start_time", 20250307},
              {"migrated", "yes"},
              {"lastMigrationTime", Json::array()},
              {"success", "yes"},
              {"stats", "none"},
              {"message", 404},
              {"DIFY_API_URL", 42},
              {"DIFY_BACKGROUND_WORKFLOW_TOKEN", Json::array()},
              {"DIFY_QUESTION_WORKFLOW_TOKEN", true},
              {"DIFY_ANSWER_WORKFLOW_TOKEN", 1.5},
              {"DIFY_DANMAKU_WORKFLOW_TOKEN", Json::object()},
              {"DIFY_AI_QA_WORKFLOW_TOKEN", 7},
              {"VOLCENGINE_API_KEY", false},
              {"audio", "selectedDevices"},
              {"app", 7},
              {"Response", "none"}};
}

std::string envelope(const Json& data, int status) {
  Json body{{"code", status}, {"message", "success"}, {"data", data}};
  return body.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string error_body(int status, const std::string& message) {
  return Json{{"code", status}, {"message", message}, {"data", nullptr}}.dump(
      -1, ' ', false, Json::error_handler_t::replace);
}

constexpr const char* kHtmlError =
    "<!DOCTYPE html>\n<html><head><title>502 Bad Gateway</title></head>\n"
    "<body><center><h1>502 Bad Gateway</h1></center><hr><center>nginx</center></body></html>\n";

// ------------------------------------------------------------------------------------------
// The resources.

struct User {
  long long id = 0;
  std::string account;
  std::string name;
  std::string token;
  Json login_log_id;
};

class Api {
 public:
  explicit Api(Database& db) : db_(db) {}

  Reply handle(const RecordedRequest& req, const Json& env, const std::string& update_listing) {
    std::vector<std::string> seg = split(req.path, '/');
    // "/api/a/b" splits into "", "api", "a", "b".
    if (seg.size() < 3 || !seg[0].empty() || seg[1] != "api") throw HttpError{404, "Not Found"};
    seg.erase(seg.begin(), seg.begin() + 2);
    for (auto& s : seg) s = percent_decode(s);
    if (!seg.empty() && seg.back().empty()) seg.pop_back();
    const std::string& m = req.method;
    const std::size_t n = seg.size();
    auto is = [&](std::initializer_list<const char*> parts) {
      if (parts.size() != n) return false;
      std::size_t i = 0;
      for (const char* p : parts) {
        if (std::string_view(p) != "*" && seg[i] != p) return false;
        ++i;
      }
      return true;
    };

    if (m == "POST" && is({"auth", "login"})) return login(req);
    if (m == "GET" && is({"coding", "check-update"})) return check_update(update_listing);

    const bool known = is({"auth", "logout"}) || is({"auth", "last-login"}) || is({"env"}) ||
                       is({"sessions"}) || is({"sessions", "*"}) ||
                       is({"sessions", "*", "danmaku"}) || is({"sessions", "*", "viewers"}) ||
                       is({"viewers"}) || is({"viewers", "*"}) || is({"transcripts"}) ||
                       is({"transcripts", "*"}) || is({"bg-history"}) || is({"questions"}) ||
                       is({"questions", "*"}) || is({"danmaku", "messages"}) ||
                       is({"danmaku", "messages", "*"}) || is({"danmaku", "users", "*"}) ||
                       is({"settings"}) || is({"sync", "status"}) || is({"sync", "migrate"});
    if (!known) throw HttpError{404, "Not Found"};

    const User user = authorise(req);
    const Json body = m == "GET" ? Json::object() : parse_body(req.body);

    if (m == "POST" && is({"auth", "logout"})) return logout(user, body);
    if (m == "POST" && is({"auth", "last-login"})) return last_login(user, req);
    if (m == "GET" && is({"env"})) return ok(env);
    if (m == "POST" && is({"sessions"})) return create_session(user);
    if (m == "GET" && is({"sessions"})) return sessions_of_month(user, req.query);
    if (m == "PUT" && is({"sessions", "*"})) return close_session(user, seg[1], body);
    if (m == "GET" && is({"sessions", "*", "danmaku"})) return session_danmaku(user, seg[1]);
    if (m == "GET" && is({"sessions", "*", "viewers"})) return session_viewers(user, seg[1]);
    if (m == "POST" && is({"viewers"})) return create_viewer(user, body);
    if (m == "PUT" && is({"viewers", "*"})) return update_viewer(user, seg[1], body);
    if (m == "POST" && is({"transcripts"})) return create_transcript(user, body);
    if (m == "PUT" && is({"transcripts", "*"})) return answer_transcript(user, seg[1], body);
    if (m == "POST" && is({"bg-history"})) return create_bg_entry(user, body);
    if (m == "POST" && is({"questions"})) return create_question(user, body);
    if (m == "PUT" && is({"questions", "*"})) return answer_question(user, seg[1], body);
    if (m == "POST" && is({"danmaku", "messages"})) return save_danmaku(user, body);
    if (m == "PUT" && is({"danmaku", "messages", "*"})) return answer_danmaku(user, seg[2], body);
    if (m == "PUT" && is({"danmaku", "users", "*"})) return update_danmaku_user(user, seg[2], body);
    if (m == "GET" && is({"settings"})) return ok(settings_of(user));
    if (m == "PUT" && is({"settings"})) return save_settings(user, body);
    if (m == "GET" && is({"sync", "status"})) return sync_status(user);
    if (m == "POST" && is({"sync", "migrate"})) return migrate(user, body);
    throw HttpError{405, "Method Not Allowed"};
  }

  User user_of_token(const std::string& token) {
    const auto row = db_.row(
        "SELECT u.id, u.account, u.name, u.disabled, t.login_log_id FROM tokens t "
        "JOIN users u ON u.id = t.user_id WHERE t.token = ?",
        {token});
    if (!row) throw HttpError{401, "登录已失效，请重新登录"};
    if ((*row)["disabled"].get<long long>() != 0) throw HttpError{401, "账号已被禁用"};
    User user;
    user.id = (*row)["id"].get<long long>();
    user.account = (*row)["account"].get<std::string>();
    user.name = (*row)["name"].get<std::string>();
    user.token = token;
    user.login_log_id = (*row)["login_log_id"];
    return user;
  }

  std::string new_token(long long user_id, const Json& login_log_id) {
    std::string token = "dev-" + common::uuid4();
    token.erase(std::remove(token.begin(), token.end(), '-'), token.end());
    db_.run("INSERT INTO tokens (token, user_id, login_log_id, created_at) VALUES (?, ?, ?, ?)",
            {token, user_id, login_log_id, now_iso()});
    return token;
  }

 private:
  static Reply ok(const Json& data, int status = 200) { return {status, envelope(data, status)}; }

  User authorise(const RecordedRequest& req) {
    const std::string auth = req.header("Authorization");
    if (auth.rfind("Bearer ", 0) != 0 || auth.size() <= 7) throw HttpError{401, "未登录"};
    return user_of_token(auth.substr(7));
  }

  Reply login(const RecordedRequest& req) {
    const Json body = parse_body(req.body);
    if (!member(body, "account").is_string() || !member(body, "password").is_string()) {
      throw HttpError{400, "账号和密码不能为空"};
    }
    const auto row = db_.row(
        "SELECT id, account, name, password, disabled FROM users "
        "WHERE account = ?",
        {body["account"]});
    if (!row || (*row)["password"] != body["password"]) throw HttpError{401, "账号或密码错误"};
    if ((*row)["disabled"].get<long long>() != 0) throw HttpError{403, "账号已被禁用"};
    const long long user_id = (*row)["id"].get<long long>();
    const std::string now = now_iso();
    db_.run(
        "INSERT INTO login_logs (user_id, device_id, login_time, last_active_time) "
        "VALUES (?, ?, ?, ?)",
        {user_id, req.header("X-Device-ID"), now, now});
    const long long log_id = db_.last_id();
    const std::string token = new_token(user_id, log_id);
    const Json user{{"id", user_id}, {"name", (*row)["name"]}, {"account", (*row)["account"]}};
    return ok(Json{{"token", token}, {"user", user}, {"loginLogId", log_id}}, 201);
  }

  Reply logout(const User& user, const Json& body) {
    const Json& id = member(body, "loginLogId");
    const auto log_id = body_id(id);
    if (!log_id) throw HttpError{400, "缺少 loginLogId"};
    // The token stays valid: a front-end that kept it hands it over again at the next start.
    if (db_.run("UPDATE login_logs SET logout_time = ? WHERE id = ? AND user_id = ?",
                {now_iso(), *log_id, user.id}) == 0) {
      throw HttpError{404, "登录日志不存在"};
    }
    return ok(Json{{"success", true}});
  }

  Reply last_login(const User& user, const RecordedRequest& req) {
    const std::string now = now_iso();
    Json log_id = user.login_log_id;
    const bool open =
        !log_id.is_null() &&
        db_.run("UPDATE login_logs SET last_active_time = ? WHERE id = ? AND logout_time IS NULL",
                {now, log_id}) > 0;
    if (!open) {
      // The last login was closed (a logout at the end of the previous run): this is a new one.
      db_.run(
          "INSERT INTO login_logs (user_id, device_id, login_time, last_active_time) "
          "VALUES (?, ?, ?, ?)",
          {user.id, req.header("X-Device-ID"), now, now});
      log_id = db_.last_id();
      db_.run("UPDATE tokens SET login_log_id = ? WHERE token = ?", {log_id, user.token});
    }
    return ok(Json{{"loginLogId", log_id}, {"lastLoginTime", now}});
  }

  Json session_json(long long id) {
    auto row = db_.row(
        "SELECT s.id, s.user_id, s.start_time, s.end_time, s.duration, "
        "(SELECT COUNT(*) FROM viewers v WHERE v.session_id = s.id) AS viewer_count, "
        "(SELECT COUNT(*) FROM danmaku_messages d WHERE d.session_id = s.id) AS danmaku_count "
        "FROM sessions s WHERE s.id = ?",
        {id});
    return row ? *row : Json();
  }

  long long own_session(const User& user, const std::string& text) {
    const auto id = parse_id(text);
    if (!id || !db_.row("SELECT id FROM sessions WHERE id = ? AND user_id = ?", {*id, user.id})) {
      throw HttpError{404, "直播场次不存在"};
    }
    return *id;
  }

  // A session id echoed in a body: null, or a session of this user.
  Json body_session(const User& user, const Json& v, const char* key) {
    if (v.is_null()) return nullptr;
    const auto id = body_id(v);
    if (!id || !db_.row("SELECT id FROM sessions WHERE id = ? AND user_id = ?", {*id, user.id})) {
      throw HttpError{400, std::string("字段 ") + key + " 不是已有的直播场次"};
    }
    return *id;
  }

  long long body_viewer(const User& user, const Json& v, const char* key) {
    const auto id = body_id(v);
    if (!id || !db_.row("SELECT id FROM viewers WHERE id = ? AND user_id = ?", {*id, user.id})) {
      throw HttpError{400, std::string("字段 ") + key + " 不是已有的观众"};
    }
    return *id;
  }

  Reply create_session(const User& user) {
    db_.run("INSERT INTO sessions (user_id, start_time) VALUES (?, ?)", {user.id, now_iso()});
    return ok(session_json(db_.last_id()), 201);
  }

  Reply close_session(const User& user, const std::string& id_text, const Json& body) {
    const long long id = own_session(user, id_text);
    const Json& duration = member(body, "duration");
    if (!duration.is_number()) throw HttpError{400, "字段 duration 必须是数字"};
    db_.run("UPDATE sessions SET end_time = ?, duration = ? WHERE id = ?",
            {now_iso(), duration, id});
    return ok(session_json(id));
  }

  Reply sessions_of_month(const User& user, const std::string& query) {
    const auto year = query_param(query, "year");
    const auto month = query_param(query, "month");
    // Strict on purpose: the host writes the month without a leading zero.
    if (!year || !matches_pattern(*year, "9999")) throw HttpError{400, "year 必须是四位数字"};
    const bool month_ok = month && ((matches_pattern(*month, "9") && *month != "0") ||
                                    *month == "10" || *month == "11" || *month == "12");
    if (!month_ok) {
      throw HttpError{400, "month 必须是 1-12 的整数（无前导零）"};
    }
    const Json ids = db_.rows(
        "SELECT id FROM sessions WHERE user_id = ? "
        "AND CAST(strftime('%Y', start_time, 'localtime') AS INTEGER) = ? "
        "AND CAST(strftime('%m', start_time, 'localtime') AS INTEGER) = ? "
        "ORDER BY start_time DESC, id DESC",
        {user.id, std::stoll(*year), std::stoll(*month)});
    Json out = Json::array();
    for (const auto& r : ids) out.push_back(session_json(r["id"].get<long long>()));
    return ok(out);
  }

  Reply session_danmaku(const User& user, const std::string& id_text) {
    const long long id = own_session(user, id_text);
    Json rows = db_.rows(
        "SELECT m.id, m.user_id, m.session_id, m.content, m.timestamp, m.created_at, m.platform, "
        "m.answer, u.username, u.user_short_id, u.avatar_thumb FROM danmaku_messages m "
        "LEFT JOIN danmaku_users u ON u.owner_id = m.owner_id AND u.user_id = m.user_id "
        "WHERE m.owner_id = ? AND m.session_id = ? ORDER BY m.row_id",
        {user.id, id});
    for (auto& r : rows) {
      Json avatars = r["avatar_thumb"].is_string()
                         ? Json::parse(r["avatar_thumb"].get<std::string>(), nullptr, false)
                         : Json::array();
      r["avatar_thumb"] = avatars.is_discarded() ? Json::array() : avatars;
    }
    return ok(rows);
  }

  Json viewer_json(const Json& row) {
    Json v = row;
    v.erase("user_id");
    v["is_finished"] = row["is_finished"].get<long long>() != 0;
    v["transcript"] = db_.rows(
        "SELECT id, item_id, viewer_id, timestamp, speaker, text, answer FROM transcripts "
        "WHERE viewer_id = ? ORDER BY id",
        {row["id"]});
    v["bg_history"] =
        db_.rows("SELECT id, timestamp, content FROM bg_history WHERE viewer_id = ? ORDER BY id",
                 {row["id"]});
    return v;
  }

  Json viewer_by_id(long long id) {
    const auto row = db_.row("SELECT * FROM viewers WHERE id = ?", {id});
    return row ? viewer_json(*row) : Json();
  }

  Reply session_viewers(const User& user, const std::string& id_text) {
    const long long id = own_session(user, id_text);
    Json out = Json::array();
    for (const auto& row : db_.rows("SELECT * FROM viewers WHERE session_id = ? ORDER BY id", {id}))
      out.push_back(viewer_json(row));
    return ok(out);
  }

  Reply create_viewer(const User& user, const Json& body) {
    const std::string name = require_text(body, "name");
    const Json session = body_session(user, member(body, "session_id"), "session_id");
    db_.run("INSERT INTO viewers (user_id, session_id, name, created_at) VALUES (?, ?, ?, ?)",
            {user.id, session, name, now_iso()});
    return ok(viewer_by_id(db_.last_id()), 201);
  }

  Reply update_viewer(const User& user, const std::string& id_text, const Json& body) {
    const auto id = parse_id(id_text);
    if (!id || !db_.row("SELECT id FROM viewers WHERE id = ? AND user_id = ?", {*id, user.id})) {
      throw HttpError{404, "观众不存在"};
    }
    for (const auto& [key, value] : body.items()) {
      if (key == "name" || key == "background") {
        if (!is_text_or_null(value)) throw HttpError{400, "字段 " + key + " 必须是文本或 null"};
      } else if (key == "is_finished") {
        if (!value.is_boolean()) throw HttpError{400, "字段 is_finished 必须是布尔值"};
      } else if (key == "final_duration") {
        if (!value.is_number()) throw HttpError{400, "字段 final_duration 必须是数字"};
      } else if (key == "viewer_type") {
        if (value != "ONLINE" && value != "ONSITE") {
          throw HttpError{400, "字段 viewer_type 必须是 ONLINE 或 ONSITE"};
        }
      } else if (key == "current_bg_index") {
        if (!value.is_number_integer()) throw HttpError{400, "字段 current_bg_index 必须是整数"};
      } else {
        throw HttpError{400, "未知字段: " + key};
      }
    }
    for (const auto& [key, value] : body.items()) {
      // The key was checked against the fixed list above, so it is safe inside the statement.
      db_.run("UPDATE viewers SET " + key + " = ? WHERE id = ?", {value, *id});
    }
    return ok(viewer_by_id(*id));
  }

  Reply create_transcript(const User& user, const Json& body) {
    const long long viewer = body_viewer(user, member(body, "viewer_id"), "viewer_id");
    const std::string item_id = require_text(body, "item_id", false);
    const std::string timestamp = require_text(body, "timestamp");
    if (!matches_pattern(timestamp, "9999-99-99 99:99:99")) {
      throw HttpError{400, "字段 timestamp 必须形如 2025-03-07 09:05:01"};
    }
    const std::string speaker = require_text(body, "speaker");
    const std::string text = require_text(body, "text");
    if (db_.row("SELECT id FROM transcripts WHERE user_id = ? AND item_id = ?",
                {user.id, item_id})) {
      throw HttpError{409, "转录行已存在: " + item_id};
    }
    db_.run(
        "INSERT INTO transcripts (user_id, viewer_id, item_id, timestamp, speaker, text, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        {user.id, viewer, item_id, timestamp, speaker, text, now_iso()});
    return ok(Json{{"id", db_.last_id()}, {"item_id", item_id}, {"viewer_id", viewer}}, 201);
  }

  Reply answer_transcript(const User& user, const std::string& item_id, const Json& body) {
    require_text_or_null(body, "text");
    require_text_or_null(body, "answer");
    if (!body.contains("answer")) throw HttpError{400, "缺少字段 answer"};
    if (db_.run("UPDATE transcripts SET answer = ? WHERE user_id = ? AND item_id = ?",
                {body["answer"], user.id, item_id}) == 0) {
      throw HttpError{404, "转录行不存在: " + item_id};
    }
    return ok(Json{{"item_id", item_id}, {"answer", body["answer"]}});
  }

  Reply create_bg_entry(const User& user, const Json& body) {
    const long long viewer = body_viewer(user, member(body, "viewer_id"), "viewer_id");
    const std::string timestamp = require_text(body, "timestamp");
    if (!matches_pattern(timestamp, "99999/9?/9? 99:99:99") &&
        !matches_pattern(timestamp, "9999/9?/9? 99:99:99")) {
      throw HttpError{400, "字段 timestamp 必须形如 2025/3/7 09:05:01"};
    }
    const std::string content = require_text(body, "content");
    if (!body.contains("session_id")) throw HttpError{400, "缺少字段 session_id"};
    const Json session = body_session(user, body["session_id"], "session_id");
    db_.run(
        "INSERT INTO bg_history (user_id, viewer_id, session_id, timestamp, content, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?)",
        {user.id, viewer, session, timestamp, content, now_iso()});
    return ok(Json{{"id", db_.last_id()}, {"viewer_id", viewer}}, 201);
  }

  Reply create_question(const User& user, const Json& body) {
    std::string id;
    Json viewer = nullptr;
    const Json session = body_session(user, member(body, "sessionId"), "sessionId");
    const std::string text = require_text(body, "text", false);
    Json answer = nullptr;
    Json view_type = nullptr;
    if (body.contains("id")) {
      // A question found in the transcript: the host chose the id.
      id = require_text(body, "id");
      if (!is_uuid(id)) {
        throw HttpError{400, "字段 id 必须是 36 位 UUID"};
      }
      viewer = body_viewer(user, member(body, "viewerId"), "viewerId");
    } else {
      // A self-service pair: the id is ours.
      answer = require_text(body, "answer", false);
      view_type = require_text(body, "view_type");
      id = common::uuid4();
    }
    db_.run(
        "INSERT INTO questions (id, user_id, session_id, viewer_id, text, answer, view_type, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (id) DO UPDATE SET "
        "text = excluded.text",
        {id, user.id, session, viewer, text, answer, view_type, now_iso()});
    return ok(Json{{"id", id}}, 201);
  }

  Reply answer_question(const User& user, const std::string& id, const Json& body) {
    const bool quick = body.contains("quick_answer");
    const bool full = body.contains("answer");
    if (!quick && !full) throw HttpError{400, "缺少字段 quick_answer 或 answer"};
    if (!db_.row("SELECT id FROM questions WHERE id = ? AND user_id = ?", {id, user.id})) {
      throw HttpError{404, "问题不存在: " + id};
    }
    if (quick) {
      require_text(body, "quick_answer");
      db_.run("UPDATE questions SET quick_answer = ? WHERE id = ?", {body["quick_answer"], id});
    }
    if (full) {
      require_text(body, "answer");
      db_.run("UPDATE questions SET answer = ? WHERE id = ?", {body["answer"], id});
    }
    return ok(Json{{"id", id}});
  }

  Reply save_danmaku(const User& user, const Json& body) {
    const Json& messages = member(body, "messages");
    const Json& users = member(body, "users");
    if (!messages.is_array() || !users.is_array()) {
      throw HttpError{400, "字段 messages 和 users 必须是列表"};
    }
    for (const auto& msg : messages) {
      if (!msg.is_object()) throw HttpError{400, "messages 的每一项必须是对象"};
      require_text(msg, "id", false);
      require_text(msg, "user_id");
      require_text(msg, "content");
      require_text(msg, "created_at");
      require_text(msg, "platform");
      if (!member(msg, "timestamp").is_number()) throw HttpError{400, "timestamp 必须是数字"};
    }
    for (const auto& u : users) {
      if (!u.is_object()) throw HttpError{400, "users 的每一项必须是对象"};
      for (const char* key : {"user_id", "user_short_id", "username", "sec_uid", "platform"}) {
        require_text(u, key);
      }
      if (!member(u, "avatar_thumb").is_array()) throw HttpError{400, "avatar_thumb 必须是列表"};
    }
    // A message is the resource its platform id names (PUT /danmaku/messages/{id} answers it),
    // so an id that is already stored, or given twice, is a conflict; like any insert of a key
    // that exists, the batch is refused whole and nothing of it is stored.
    std::set<std::string> ids;
    for (const auto& msg : messages) {
      const std::string id = msg["id"].get<std::string>();
      if (!ids.insert(id).second ||
          db_.row("SELECT row_id FROM danmaku_messages WHERE owner_id = ? AND id = ?",
                  {user.id, id})) {
        throw HttpError{409, "弹幕消息已存在: " + id};
      }
    }
    for (const auto& msg : messages) {
      const auto session = body_id(member(msg, "session_id"));
      db_.run(
          "INSERT INTO danmaku_messages (owner_id, id, user_id, session_id, content, timestamp, "
          "created_at, platform) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
          {user.id, msg["id"], msg["user_id"], session ? Json(*session) : Json(), msg["content"],
           msg["timestamp"], msg["created_at"], msg["platform"]});
    }
    for (const auto& u : users) {
      db_.run(
          "INSERT INTO danmaku_users (owner_id, user_id, user_short_id, username, sec_uid, "
          "avatar_thumb, platform) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (owner_id, user_id) "
          "DO UPDATE SET user_short_id = excluded.user_short_id, username = excluded.username, "
          "sec_uid = excluded.sec_uid, avatar_thumb = excluded.avatar_thumb, "
          "platform = excluded.platform",
          {user.id, u["user_id"], u["user_short_id"], u["username"], u["sec_uid"],
           u["avatar_thumb"], u["platform"]});
    }
    return ok(Json{{"messages", messages.size()}, {"users", users.size()}}, 201);
  }

  Reply answer_danmaku(const User& user, const std::string& id, const Json& body) {
    require_text(body, "content");
    require_text_or_null(body, "answer");
    if (!body.contains("answer")) throw HttpError{400, "缺少字段 answer"};
    if (db_.run("UPDATE danmaku_messages SET answer = ? WHERE owner_id = ? AND id = ?",
                {body["answer"], user.id, id}) == 0) {
      throw HttpError{404, "弹幕不存在: " + id};
    }
    return ok(Json{{"id", id}, {"answer", body["answer"]}});
  }

  Reply update_danmaku_user(const User& user, const std::string& id, const Json& body) {
    const bool read_mark = body.contains("last_read_time");
    const bool background = body.contains("background");
    if (read_mark == background) {
      throw HttpError{400, "需要 last_read_time 或 background 之一"};
    }
    Json session = nullptr;
    if (read_mark) {
      const std::string time = require_text(body, "last_read_time");
      if (!matches_pattern(time, "9999-99-99T99:99:99.999Z")) {
        throw HttpError{400, "字段 last_read_time 必须形如 2025-03-07T09:05:01.123Z"};
      }
    } else {
      require_text(body, "background");
      if (!body.contains("session_id")) throw HttpError{400, "缺少字段 session_id"};
      session = body_session(user, body["session_id"], "session_id");
    }
    // A commenter may be marked before any of their comments was uploaded.
    db_.run(
        "INSERT INTO danmaku_users (owner_id, user_id) VALUES (?, ?) "
        "ON CONFLICT (owner_id, user_id) DO NOTHING",
        {user.id, id});
    if (read_mark) {
      db_.run("UPDATE danmaku_users SET last_read_time = ? WHERE owner_id = ? AND user_id = ?",
              {body["last_read_time"], user.id, id});
    } else {
      db_.run(
          "UPDATE danmaku_users SET background = ?, session_id = ? "
          "WHERE owner_id = ? AND user_id = ?",
          {body["background"], session, user.id, id});
    }
    return ok(Json{{"user_id", id}});
  }

  Json settings_of(const User& user) {
    Json out{{"audio", Json::object()}, {"app", Json::object()}};
    for (const auto& r : db_.rows("SELECT grp, key, value, updated_at FROM settings "
                                  "WHERE user_id = ? ORDER BY rowid",
                                  {user.id})) {
      out[r["grp"].get<std::string>()][r["key"].get<std::string>()] =
          Json{{"value", r["value"]}, {"updated_at", r["updated_at"]}};
    }
    return out;
  }

  Reply save_settings(const User& user, const Json& body) {
    if (body.empty()) throw HttpError{400, "没有要保存的设置"};
    for (const auto& [group, items] : body.items()) {
      if (group != "audio" && group != "app") throw HttpError{400, "未知的设置组: " + group};
      if (!items.is_object()) throw HttpError{400, "设置组 " + group + " 必须是对象"};
      for (const auto& [key, value] : items.items()) {
        if (!value.is_string()) throw HttpError{400, "设置 " + group + "." + key + " 必须是文本"};
      }
    }
    const std::string now = now_iso();
    for (const auto& [group, items] : body.items()) {
      for (const auto& [key, value] : items.items()) {
        db_.run(
            "INSERT INTO settings (user_id, grp, key, value, updated_at) "
            "VALUES (?, ?, ?, ?, ?) ON CONFLICT (user_id, grp, key) DO UPDATE SET "
            "value = excluded.value, updated_at = excluded.updated_at",
            {user.id, group, key, value, now});
      }
    }
    return ok(settings_of(user));
  }

  Reply sync_status(const User& user) {
    const auto last = db_.row(
        "SELECT time, stats FROM migrations WHERE user_id = ? ORDER BY id DESC LIMIT 1", {user.id});
    if (!last) return ok(Json{{"migrated", false}, {"lastMigrationTime", nullptr}});
    return ok(Json{{"migrated", true},
                   {"lastMigrationTime", (*last)["time"]},
                   {"stats", Json::parse((*last)["stats"].get<std::string>())}});
  }

  Reply migrate(const User& user, const Json& body) {
    Json stats = Json::object();
    for (const char* key : kMigrationKeys) {
      const Json& list = member(body, key);
      if (!list.is_array()) {
        const std::string message = std::string("字段 ") + key + " 必须是列表";
        return {400, envelope(Json{{"success", false}, {"message", message}}, 400)};
      }
      for (const auto& row : list) {
        if (!row.is_object()) {
          const std::string message = std::string(key) + " 的每一项必须是对象";
          return {400, envelope(Json{{"success", false}, {"message", message}}, 400)};
        }
      }
      stats[key] = list.size();
    }
    db_.run("INSERT INTO migrations (user_id, time, stats, payload) VALUES (?, ?, ?, ?)",
            {user.id, now_iso(), stats.dump(),
             body.dump(-1, ' ', false, Json::error_handler_t::replace)});
    return ok(Json{{"success", true}, {"message", "迁移成功"}, {"stats", stats}}, 201);
  }

  static Reply check_update(const std::string& listing) {
    Json data = Json::parse(listing, nullptr, false);
    if (data.is_discarded()) data = Json::object();
    return ok(data);
  }

  Database& db_;
};

}  // namespace

// ------------------------------------------------------------------------------------------

std::string RecordedRequest::header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

bool RecordedRequest::has_header(const std::string& name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

struct BackendServer::Impl final : Responder {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  // Keeps the loop running while nothing listens (see set_refusing).
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  asio::ip::address address;
  int port = 0;
  // Written and read on the server thread only.
  bool down = false;
  std::atomic<bool> dropping{false};
  std::atomic<bool> truncated{false};
  std::atomic<bool> invalid_json{false};

  bool refusing() const override { return down || dropping; }
  std::thread thread;

  // The request log and the switches.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::vector<RecordedRequest> log;
  std::optional<int> fail_status;
  std::string fail_prefix;
  std::chrono::milliseconds delay{0};
  bool non_json = false;
  bool wrong_types = false;
  std::map<std::pair<std::string, std::string>, Reply> canned;
  Json env = Json::object();
  std::string update_listing =
      R"({"Response": {"ReleasePageList": {"Releases": [], "TotalCount": 0}}})";

  // Storage; the resources run on the server thread, tests reach in from theirs.
  std::mutex db_mutex;
  std::unique_ptr<Database> db;

  void accept();

  Reply answer(RecordedRequest req, std::chrono::milliseconds& wait) override {
    std::optional<int> fail;
    bool html = false;
    bool wrong = false;
    Json env_now;
    std::string listing;
    std::optional<Reply> fixed;
    const std::string api_path =
        req.path.rfind("/api", 0) == 0 ? req.path.substr(4) : std::string("\x01");
    {
      std::lock_guard lock(mutex);
      log.push_back(req);
      wait = delay;
      if (const auto it = canned.find({req.method, api_path}); it != canned.end()) {
        fixed = it->second;
      }
      if (fail_status && api_path.rfind(fail_prefix, 0) == 0) fail = fail_status;
      html = non_json;
      wrong = wrong_types;
      env_now = env;
      listing = update_listing;
    }
    changed.notify_all();

    Reply reply = respond(req, fixed, html, fail, wrong, env_now, listing);
    reply.truncated = truncated;
    return reply;
  }

  Reply respond(const RecordedRequest& req, const std::optional<Reply>& fixed, bool html,
                std::optional<int> fail, bool wrong, const Json& env_now,
                const std::string& listing) {
    if (req.method == "OPTIONS") return {204, "", "text/plain"};
    if (invalid_json) return {200, R"({"code": 200, "message": "success", "data": {"id": )"};
    if (fixed) return *fixed;
    if (html) return {502, kHtmlError, "text/html; charset=utf-8"};
    if (fail) {
      const std::string message = *fail == 401 ? "登录已失效，请重新登录" : "服务器内部错误";
      return {*fail, error_body(*fail, message)};
    }
    if (wrong) return {200, envelope(wrong_types_data(), 200)};
    try {
      std::lock_guard lock(db_mutex);
      Api api(*db);
      return api.handle(req, env_now, listing);
    } catch (const HttpError& e) {
      return {e.status, error_body(e.status, e.message)};
    } catch (const std::exception& e) {
      return {500, error_body(500, e.what())};
    }
  }
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, Responder& server)
      : stream_(std::move(socket)), timer_(stream_.get_executor()), server_(server) {}

  void start() { read(); }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(256 * 1024 * 1024);
    stream_.expires_after(std::chrono::seconds(60));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) {
                       if (ec) return self->close();
                       self->respond();
                     });
  }

  void respond() {
    if (server_.refusing()) return close();
    const auto& request = parser_->get();
    RecordedRequest rec;
    rec.method = std::string(request.method_string());
    const std::string target(request.target());
    const auto q = target.find('?');
    rec.path = target.substr(0, q);
    rec.query = q == std::string::npos ? std::string() : target.substr(q + 1);
    for (const auto& field : request) {
      rec.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    rec.body = request.body();

    std::chrono::milliseconds wait{0};
    const Reply reply = server_.answer(std::move(rec), wait);

    response_ = std::make_shared<http::response<http::string_body>>();
    response_->version(request.version());
    response_->keep_alive(request.keep_alive());
    response_->result(static_cast<http::status>(reply.status));
    response_->set(http::field::server, "tarnwick-devstack-backend");
    response_->set(http::field::content_type, reply.content_type);
    response_->set(http::field::access_control_allow_origin, "*");
    response_->set(http::field::access_control_allow_headers,
                   "Authorization, Content-Type, X-Device-ID");
    response_->set(http::field::access_control_allow_methods, "GET, POST, PUT, OPTIONS");
    response_->body() = reply.body;
    response_->prepare_payload();
    truncated_ = reply.truncated;

    if (wait.count() > 0) {
      stream_.expires_never();
      timer_.expires_after(wait);
      timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec) return self->close();
        self->write();
      });
    } else {
      write();
    }
  }

  void write() {
    stream_.expires_after(std::chrono::seconds(60));
    if (truncated_) {
      // The headers promise the whole body; half of it comes, then the connection ends.
      std::ostringstream text;
      text << *response_;
      auto raw = std::make_shared<std::string>(text.str());
      raw->resize(raw->size() - response_->body().size() / 2 - 1);
      asio::async_write(
          stream_, asio::buffer(*raw),
          [self = shared_from_this(), raw](beast::error_code, std::size_t) { self->close(); });
      return;
    }
    http::async_write(stream_, *response_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec || !self->response_->keep_alive()) return self->close();
                        self->read();
                      });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::shared_ptr<http::response<http::string_body>> response_;
  bool truncated_ = false;
  Responder& server_;
};

}  // namespace

void BackendServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;
    std::make_shared<Connection>(std::move(socket), *this)->start();
    accept();
  });
}

BackendServer::BackendServer(std::string sqlite_path, int port, std::string host)
    : impl_(std::make_shared<Impl>()) {
  impl_->db = std::make_unique<Database>(sqlite_path);
  impl_->db->exec("PRAGMA journal_mode = WAL;");
  impl_->db->exec(kSchema);
  if (!impl_->db->row("SELECT id FROM users WHERE account = 'demo'")) {
    add_user("demo", "demo", 1, "演示主播");
  }

  impl_->address = asio::ip::make_address(host);
  const tcp::endpoint endpoint(impl_->address, static_cast<unsigned short>(port));
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

BackendServer::~BackendServer() {
  asio::post(impl_->io, [impl = impl_] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

int BackendServer::port() const { return impl_->port; }

std::string BackendServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/api";
}

std::vector<RecordedRequest> BackendServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<RecordedRequest> BackendServer::requests_to(const std::string& method,
                                                        const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  std::vector<RecordedRequest> out;
  for (const auto& r : impl_->log) {
    if (r.method == method && r.path == "/api" + path) out.push_back(r);
  }
  return out;
}

std::size_t BackendServer::request_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log.size();
}

void BackendServer::clear_requests() {
  std::lock_guard lock(impl_->mutex);
  impl_->log.clear();
}

bool BackendServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= n; });
}

void BackendServer::set_fail_status(std::optional<int> status, std::string path_prefix) {
  std::lock_guard lock(impl_->mutex);
  impl_->fail_status = status;
  impl_->fail_prefix = std::move(path_prefix);
}

void BackendServer::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->delay = delay;
}

void BackendServer::set_non_json(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->non_json = on;
}

void BackendServer::set_refusing(bool on) {
  std::promise<void> done;
  asio::post(impl_->io, [impl = impl_.get(), on, &done] {
    beast::error_code ignored;
    if (on) {
      impl->acceptor.close(ignored);
      impl->down = true;
    } else if (impl->down) {
      const tcp::endpoint endpoint(impl->address, static_cast<unsigned short>(impl->port));
      impl->acceptor.open(endpoint.protocol(), ignored);
      impl->acceptor.set_option(asio::socket_base::reuse_address(true), ignored);
      impl->acceptor.bind(endpoint, ignored);
      if (!ignored) impl->acceptor.listen(asio::socket_base::max_listen_connections, ignored);
      if (ignored) {
        std::fprintf(stderr, "backend stand-in: cannot listen again: %s\n",
                     ignored.message().c_str());
      }
      impl->down = false;
      impl->accept();
    }
    done.set_value();
  });
  done.get_future().wait();
}

void BackendServer::set_dropping(bool on) { impl_->dropping = on; }

void BackendServer::set_truncated(bool on) { impl_->truncated = on; }

void BackendServer::set_invalid_json(bool on) { impl_->invalid_json = on; }

void BackendServer::set_wrong_types(bool on) {
  std::lock_guard lock(impl_->mutex);
  impl_->wrong_types = on;
}

void BackendServer::set_canned_response(const std::string& method, const std::string& path,
                                        int status, std::string body, std::string content_type) {
  std::lock_guard lock(impl_->mutex);
  impl_->canned[{method, path}] = Reply{status, std::move(body), std::move(content_type)};
}

void BackendServer::clear_canned_responses() {
  std::lock_guard lock(impl_->mutex);
  impl_->canned.clear();
}

void BackendServer::add_user(const std::string& account, const std::string& password, long long id,
                             const std::string& name) {
  std::lock_guard lock(impl_->db_mutex);
  impl_->db->run(
      "INSERT INTO users (id, account, password, name) VALUES (?, ?, ?, ?) ON CONFLICT (id) DO "
      "UPDATE SET account = excluded.account, password = excluded.password, name = excluded.name",
      {id, account, password, name});
}

void BackendServer::set_user_disabled(const std::string& account, bool disabled) {
  std::lock_guard lock(impl_->db_mutex);
  impl_->db->run("UPDATE users SET disabled = ? WHERE account = ?", {disabled ? 1 : 0, account});
}

std::string BackendServer::issue_token(const std::string& account) {
  std::lock_guard lock(impl_->db_mutex);
  const auto row = impl_->db->row("SELECT id FROM users WHERE account = ?", {account});
  if (!row) return {};
  Api api(*impl_->db);
  return api.new_token((*row)["id"].get<long long>(), nullptr);
}

void BackendServer::revoke_tokens() {
  std::lock_guard lock(impl_->db_mutex);
  impl_->db->run("DELETE FROM tokens");
}

void BackendServer::set_env(std::map<std::string, std::string> env) {
  Json data = Json::object();
  for (auto& [key, value] : env) data[key] = std::move(value);
  std::lock_guard lock(impl_->mutex);
  impl_->env = std::move(data);
}

void BackendServer::set_update_listing(const std::string& json_text) {
  std::lock_guard lock(impl_->mutex);
  impl_->update_listing = json_text;
}

std::string BackendServer::dump_table(const std::string& table) const {
  if (std::find(std::begin(kTables), std::end(kTables), table) == std::end(kTables)) {
    throw std::invalid_argument("no such table: " + table);
  }
  std::lock_guard lock(impl_->db_mutex);
  return impl_->db->rows("SELECT * FROM " + table)
      .dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace tarnwick::fakes
