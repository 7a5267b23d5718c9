#include "backend/outbox.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include "common/text.hpp"

namespace tarnwick::backend {

namespace {

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS outbox ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT,"
    " created_ms INTEGER NOT NULL,"
    " server_url TEXT NOT NULL,"
    " token_digest TEXT NOT NULL,"
    " user_id TEXT NOT NULL,"
    " method TEXT NOT NULL,"
    " path TEXT NOT NULL,"
    " body BLOB,"
    " timeout_ms INTEGER NOT NULL,"
    " size INTEGER NOT NULL);";

// Records of one owner: same address, and the same token or (when both know it) the same user.
constexpr const char* kOwnerMatch =
    " WHERE server_url = ?1 AND (token_digest = ?2 OR (?3 <> '' AND user_id = ?3))";

// An idle sender waits for work this long before it looks again on its own.
constexpr auto kIdleWait = std::chrono::hours(1);
// How long closing waits for the sender to end (a call in flight is cancelled first).
constexpr auto kSenderEndWait = std::chrono::seconds(5);

std::size_t record_size(const OutboxRecord& r) {
  return r.method.size() + r.path.size() + (r.body ? r.body->size() : 0);
}

std::string label(const OutboxRecord& r) { return r.method + " " + r.path; }

class Statement {
 public:
  Statement(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt_, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db));
    }
  }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& text(int i, const std::string& v) {
    sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Statement& integer(int i, std::int64_t v) {
    sqlite3_bind_int64(stmt_, i, v);
    return *this;
  }
  Statement& blob(int i, const std::optional<std::string>& v) {
    if (v) {
      sqlite3_bind_blob(stmt_, i, v->data(), static_cast<int>(v->size()), SQLITE_TRANSIENT);
    } else {
      sqlite3_bind_null(stmt_, i);
    }
    return *this;
  }
  Statement& owner(const OutboxOwner& o) {
    return text(1, o.server_url).text(2, o.token_digest).text(3, o.user_id);
  }
  // True while a row is there.
  bool step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    throw std::runtime_error(sqlite3_errmsg(sqlite3_db_handle(stmt_)));
  }
  std::int64_t column_int(int i) const { return sqlite3_column_int64(stmt_, i); }
  std::string column_text(int i) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, i));
    return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)))
             : std::string();
  }
  std::optional<std::string> column_blob(int i) const {
    if (sqlite3_column_type(stmt_, i) == SQLITE_NULL) return std::nullopt;
    const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt_, i));
    return std::string(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, i)));
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

void exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : sqlite3_errmsg(db);
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

sqlite3* open_file(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(file.string().c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    throw std::runtime_error(message);
  }
  try {
    sqlite3_busy_timeout(db, 2000);
    // The write-ahead log keeps what was committed through a crash of the process.
    exec(db, "PRAGMA journal_mode = WAL;");
    exec(db, "PRAGMA synchronous = NORMAL;");
    exec(db, kSchema);
  } catch (...) {
    sqlite3_close(db);
    throw;
  }
  return db;
}

}  // namespace

std::string OutboxOwner::digest(const std::string& token) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int length = 0;
  EVP_Digest(token.data(), token.size(), md.data(), &length, EVP_sha256(), nullptr);
  return common::hex_lower(std::string_view(reinterpret_cast<const char*>(md.data()), length));
}

struct Outbox::State {
  OutboxOptions options;
  OutboxDeliver deliver;
  const common::Clock& clock;

  mutable std::mutex mutex;
  sqlite3* db = nullptr;
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::optional<OutboxOwner> owner;  // the current login's
  std::string token;
  // The back-end refused the current login's token: wait for another login.
  bool token_refused = false;
  bool idle = false;
  // When the last attempt at the front record failed (the caller's own or the sender's): the
  // next attempt is due a back-off later, however often the sender is woken in between. None
  // after a start or a landed record: the next attempt goes at once.
  std::optional<common::Clock::time_point> last_failure;
  int failures = 0;  // attempts failed in a row
  // A flush asked for one attempt now, without waiting out the back-off.
  bool skip_hold = false;
  // Told when the outbox turns from empty to holding writes and back. Its own lock is held while
  // it is called, so clearing it waits for a call in flight; taken before `mutex`, never after.
  std::mutex listener_mutex;
  std::function<void(std::size_t)> listener;
  bool told_empty = true;

  // Tells the listener what holds now, when that differs from what it was last told.
  void tell_listener() {
    std::lock_guard<std::mutex> told(listener_mutex);
    std::size_t depth = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      depth = count;
    }
    if (!listener || (depth == 0) == told_empty) return;
    told_empty = depth == 0;
    try {
      listener(depth);
    } catch (const std::exception& e) {
      spdlog::error("❌ [发件箱] 通知待发数量失败: {}", e.what());
    }
  }

  common::StopSignal wake;     // work, a new login, a flush, or closing
  common::StopSignal drained;  // the current login has nothing left
  common::StopSignal stop;
  common::StopSignal ended;

  State(OutboxOptions o, OutboxDeliver d)
      : options(std::move(o)),
        deliver(std::move(d)),
        clock(options.clock ? *options.clock : common::real_clock()) {}

  std::size_t count_for(const OutboxOwner& o) const {
    Statement s(db, std::string("SELECT COUNT(*) FROM outbox") + kOwnerMatch);
    s.owner(o);
    return s.step() ? static_cast<std::size_t>(s.column_int(0)) : 0;
  }

  std::optional<OutboxRecord> front_for(const OutboxOwner& o) const {
    Statement s(db, std::string("SELECT seq, created_ms, server_url, token_digest, user_id, "
                                "method, path, body, timeout_ms FROM outbox") +
                        kOwnerMatch + " ORDER BY seq LIMIT 1");
    s.owner(o);
    if (!s.step()) return std::nullopt;
    OutboxRecord r;
    r.seq = s.column_int(0);
    r.created_ms = s.column_int(1);
    r.owner = {s.column_text(2), s.column_text(3), s.column_text(4)};
    r.method = s.column_text(5);
    r.path = s.column_text(6);
    r.body = s.column_blob(7);
    r.timeout_seconds = static_cast<double>(s.column_int(8)) / 1000.0;
    return r;
  }

  void remove(const OutboxRecord& r) {
    Statement s(db, "DELETE FROM outbox WHERE seq = ?1");
    s.integer(1, r.seq);
    s.step();
    if (sqlite3_changes(db) > 0) {
      count = count > 0 ? count - 1 : 0;
      const std::size_t size = record_size(r);
      bytes = bytes > size ? bytes - size : 0;
    }
  }

  void load_totals() {
    Statement s(db, "SELECT COUNT(*), COALESCE(SUM(size), 0) FROM outbox");
    if (s.step()) {
      count = static_cast<std::size_t>(s.column_int(0));
      bytes = static_cast<std::size_t>(s.column_int(1));
    }
  }

  void run();
};

void Outbox::State::run() {
  while (!stop.is_set()) {
    wake.reset();
    std::optional<OutboxRecord> next;
    std::string send_token;
    common::Clock::duration hold{};
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!db) return;
      idle = true;
      if (owner && !token_refused) {
        try {
          next = front_for(*owner);
        } catch (const std::exception& e) {
          spdlog::error("❌ [发件箱] 读取待发记录失败: {}", e.what());
        }
        send_token = token;
      }
      if (next) {
        idle = false;
        if (!std::exchange(skip_hold, false) && last_failure) {
          hold = *last_failure + retry_delay(options, failures) - clock.now();
        }
      } else {
        skip_hold = false;
      }
    }
    if (!next) {
      drained.set();
      clock.wait_for(wake, kIdleWait);
      continue;
    }
    if (hold > common::Clock::duration::zero()) {
      // A flush, a new login or closing cuts this short; anything else waits on.
      clock.wait_for(wake, hold);
      continue;
    }

    enum class Outcome { delivered, rejected, token_refused, retry } outcome = Outcome::retry;
    std::string reason;
    try {
      const net::HttpResponse response = deliver(*next, send_token, net::StopCheck{&stop, nullptr});
      if (response.ok()) {
        outcome = Outcome::delivered;
      } else if (response.status == 401) {
        // The token is no good, not the record: it waits for the next login of its user.
        outcome = Outcome::token_refused;
      } else if (response.status >= 400 && response.status < 500) {
        outcome = Outcome::rejected;
      }
      reason = std::to_string(response.status);
    } catch (const std::exception& e) {
      reason = e.what();
    }
    if (stop.is_set()) return;

    std::size_t left = 0;
    int failed = 0;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (!db) return;
      try {
        if (outcome == Outcome::delivered || outcome == Outcome::rejected) remove(*next);
      } catch (const std::exception& e) {
        spdlog::error("❌ [发件箱] 删除已发记录失败: {}", e.what());
      }
      if (outcome == Outcome::token_refused) token_refused = true;
      if (outcome == Outcome::retry) {
        ++failures;
        last_failure = clock.now();
      } else {
        failures = 0;
        last_failure.reset();
      }
      failed = failures;
      left = count;
    }
    tell_listener();
    switch (outcome) {
      case Outcome::delivered:
        spdlog::info("✅ [发件箱] 已补发 {}（还有 {} 条待发）", label(*next), left);
        break;
      case Outcome::rejected:
        spdlog::error("❌ [发件箱] {} 被后端拒绝（{}），不再重发", label(*next), reason);
        break;
      case Outcome::token_refused:
        spdlog::warn(
            "⚠️ [发件箱] 后端不接受当前登录（401），{} "
            "条记录待重新登录后补发",
            left);
        break;
      case Outcome::retry:
        spdlog::warn(
            "⚠️ [发件箱] 重发 {} 失败（{}），{} 毫秒后再试（还有 {} "
            "条待发）",
            label(*next), reason, retry_delay(options, failed).count(), left);
        break;
    }
  }
}

std::chrono::milliseconds Outbox::retry_delay(const OutboxOptions& options, int attempt) {
  std::chrono::milliseconds delay = options.first_retry;
  for (int i = 1; i < attempt && delay < options.max_retry; ++i) delay *= 2;
  return std::min(delay, options.max_retry);
}

Outbox::Outbox(OutboxOptions options, OutboxDeliver deliver)
    : state_(std::make_shared<State>(std::move(options), std::move(deliver))) {
  const std::filesystem::path& file = state_->options.file;
  try {
    state_->db = open_file(file);
    state_->load_totals();
  } catch (const std::exception& e) {
    if (state_->db) sqlite3_close(state_->db);
    state_->db = nullptr;
    // A damaged file must not cost every later write its outbox: set it aside, start anew.
    std::filesystem::path aside = file;
    aside += ".broken";
    std::error_code ec;
    std::filesystem::rename(file, aside, ec);
    spdlog::error("❌ [发件箱] 发件箱文件无法读取（{}），已移到 {}，重新开始", e.what(),
                  aside.string());
    state_->db = open_file(file);
    state_->load_totals();
  }
  if (state_->count > 0) {
    spdlog::info("📮 [发件箱] 上次留下 {} 条待发记录，登录后按序补发", state_->count);
  }
  common::spawn("outbox", [state = state_] {
    try {
      state->run();
    } catch (const std::exception& e) {
      spdlog::error("❌ [发件箱] 发送线程异常: {}", e.what());
    }
    state->ended.set();
  });
}

Outbox::~Outbox() {
  state_->stop.set();
  state_->wake.set();
  state_->drained.set();
  if (!state_->ended.wait_for(kSenderEndWait)) {
    spdlog::warn("⚠️ [发件箱] 发送线程未及时结束");
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  sqlite3_close(state_->db);
  state_->db = nullptr;
}

void Outbox::set_login(std::optional<std::string> server_url, std::optional<std::string> token,
                       std::string user_id) {
  std::optional<OutboxOwner> owner;
  if (server_url && token && !token->empty()) {
    owner = OutboxOwner{*server_url, OutboxOwner::digest(*token), std::move(user_id)};
  }
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    const bool same = owner.has_value() == state_->owner.has_value() &&
                      (!owner || (owner->server_url == state_->owner->server_url &&
                                  owner->token_digest == state_->owner->token_digest &&
                                  owner->user_id == state_->owner->user_id));
    if (same) return;
    state_->owner = std::move(owner);
    state_->token = token.value_or("");
    state_->token_refused = false;
  }
  state_->wake.set();
}

bool Outbox::push(const OutboxRecord& record, const std::string& why, bool after_failure) {
  const std::size_t size = record_size(record);
  std::size_t waiting = 0;
  bool kept = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->db) return false;
    waiting = state_->count;
    if (state_->count + 1 <= state_->options.max_records &&
        state_->bytes + size <= state_->options.max_bytes) {
      try {
        Statement s(state_->db,
                    "INSERT INTO outbox (created_ms, server_url, token_digest, user_id, method, "
                    "path, body, timeout_ms, size) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
        s.integer(1, record.created_ms)
            .text(2, record.owner.server_url)
            .text(3, record.owner.token_digest)
            .text(4, record.owner.user_id)
            .text(5, record.method)
            .text(6, record.path)
            .blob(7, record.body)
            .integer(8, static_cast<std::int64_t>(record.timeout_seconds * 1000.0))
            .integer(9, static_cast<std::int64_t>(size));
        s.step();
        ++state_->count;
        state_->bytes += size;
        waiting = state_->count;
        kept = true;
      } catch (const std::exception& e) {
        spdlog::error("❌ [发件箱] 写入发件箱失败: {}", e.what());
        return false;
      }
    }
    if (kept && after_failure && !state_->last_failure) {
      // The caller's attempt was the first to fail.
      state_->last_failure = state_->clock.now();
      state_->failures = 1;
    }
    if (kept && state_->idle) state_->wake.set();
  }
  if (kept) state_->tell_listener();
  if (!kept) {
    spdlog::error("❌ [发件箱] 发件箱已满（{} 条），{} 未能保留（{}）", waiting, label(record), why);
    return false;
  }
  spdlog::warn("📮 [发件箱] {} 未送达（{}），已存入发件箱，恢复后按序重发（待发 {} 条）",
               label(record), why, waiting);
  return true;
}

void Outbox::set_listener(std::function<void(std::size_t)> listener) {
  std::lock_guard<std::mutex> told(state_->listener_mutex);
  state_->listener = std::move(listener);
}

std::size_t Outbox::depth_for(const OutboxOwner& owner) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (!state_->db || state_->count == 0) return 0;
  try {
    return state_->count_for(owner);
  } catch (const std::exception& e) {
    spdlog::error("❌ [发件箱] 读取待发记录失败: {}", e.what());
    return 0;
  }
}

std::size_t Outbox::depth() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->count;
}

bool Outbox::flush(common::Clock::duration limit) {
  auto left = [this]() -> std::size_t {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (!state_->db || !state_->owner || state_->count == 0) return 0;
    try {
      return state_->count_for(*state_->owner);
    } catch (const std::exception&) {
      return 0;
    }
  };
  state_->drained.reset();
  if (left() == 0) return true;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->skip_hold = true;
  }
  state_->wake.set();
  state_->clock.wait_for(state_->drained, limit);
  return left() == 0;
}

}  // namespace tarnwick::backend
