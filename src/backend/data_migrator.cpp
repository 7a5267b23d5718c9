#include "backend/data_migrator.hpp"

#include <sqlite3.h>

#include <array>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "backend/backend_client.hpp"
#include "backend/rest.hpp"
#include "common/base64.hpp"
#include "common/json_text.hpp"
#include "platform/paths.hpp"

namespace tarnwick::backend {

namespace {

struct TableSource {
  const char* key;
  const char* sql;
};

// Payload keys in upload order, with the query that selects each table's rows.
constexpr std::array<TableSource, 9> kTables = {{
    {"sessions", "SELECT * FROM \"sessions\""},
    {"viewers", "SELECT * FROM \"viewers\""},
    {"questions", "SELECT * FROM \"questions\""},
    {"transcripts", "SELECT * FROM \"transcripts\""},
    {"bg_histories", "SELECT * FROM \"bg_history\""},
    {"danmaku_users", "SELECT * FROM \"danmaku_users\""},
    {"danmaku_messages", "SELECT * FROM \"danmaku_messages\""},
    {"audio_settings", "SELECT * FROM \"audio_settings\""},
    // The marker of an earlier migration stays behind; a row without a key still travels.
    {"app_settings", "SELECT * FROM \"app_settings\" WHERE \"key\" IS NOT 'migrated_to_server'"},
}};

// A file path as an SQLite URI, read-only. `immutable` tells SQLite that nothing else touches
// the file, so it takes no lock and creates no side file.
std::string sqlite_uri(const std::string& path, bool immutable) {
  std::string p = std::filesystem::path(path).generic_string();
  std::string out = "file:";
  // A Windows drive path needs the authority form: file:///C:/...
  if (p.size() >= 2 && p[1] == ':') out += "///";
  for (char c : p) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '?':
        out += "%3F";
        break;
      case '#':
        out += "%23";
        break;
      default:
        out.push_back(c);
    }
  }
  return out + (immutable ? "?mode=ro&immutable=1" : "?mode=ro");
}

// Immutable reading would skip rows that still sit in a write-ahead log and would read the
// half-written pages of an interrupted transaction, so it is used only when neither side file
// exists. Otherwise SQLite reads the log, and a journal it cannot roll back fails the read.
bool has_side_files(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path + "-wal", ec) ||
         std::filesystem::exists(path + "-journal", ec);
}

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};

Json column_value(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, i);
    case SQLITE_TEXT: {
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return std::string(text == nullptr ? "" : text,
                         static_cast<std::size_t>(sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
      const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt, i));
      return common::base64_encode(std::string_view(data == nullptr ? "" : data, size));
    }
    default:
      return nullptr;
  }
}

// The page's token when it gave a non-empty one, else (absent) the host's. The address is
// always the host's current one (it follows a login to another server).
std::optional<std::string> page_token(const Json& token) {
  std::string value = value_text(token);
  if (value.empty()) return std::nullopt;
  return value;
}

BackendClient& client_of(const MigrationContext& context) {
  if (context.backend == nullptr) throw std::logic_error("no back-end client");
  return *context.backend;
}

DataMigrator make_migrator(const MigrationContext& context, std::optional<std::string> token) {
  if (!context.db_path) throw std::logic_error("no old database path");
  std::string db_path = context.db_path();
  return DataMigrator(std::move(db_path), client_of(context), std::move(token));
}

}  // namespace

// ---- data folder ----

std::filesystem::path app_data_dir_for(const AppDataInputs& in) {
  if (!in.is_frozen) return std::filesystem::path("data");
  switch (in.os) {
    case platform::Os::macos:
      return in.home / "Library" / "Application Support" / "Tarnwick";
    case platform::Os::windows:
      if (in.appdata && !in.appdata->empty())
        return std::filesystem::path(*in.appdata) / "Tarnwick";
      return in.home / "AppData" / "Roaming" / "Tarnwick";
    case platform::Os::other:
      break;
  }
  return in.home / ".local" / "share" / "Tarnwick";
}

std::filesystem::path get_app_data_dir(bool is_frozen) {
  AppDataInputs in;
  in.os = platform::os();
  in.is_frozen = is_frozen;
  in.home = platform::home_dir();
  in.appdata = platform::env("APPDATA");
  return app_data_dir_for(in);
}

std::string get_db_path(bool is_frozen) {
  const std::filesystem::path dir = get_app_data_dir(is_frozen);
  std::filesystem::create_directories(dir);
  return (dir / "app_data.db").string();
}

// ---- migrator ----

DataMigrator::DataMigrator(std::string db_path, BackendClient& backend,
                           std::optional<std::string> token)
    : db_path_(std::move(db_path)), backend_(backend), token_(std::move(token)) {}

Json DataMigrator::check_migration_status() {
  try {
    const BackendClient::Reply reply = backend_.sync_status(token_);
    if (!reply) return Json{{"need_migrate", true}, {"reason", "未登录"}};
    const net::HttpResponse& response = *reply;
    // The client has already reported a 401 to the front-end.
    if (response.status == 401) {
      spdlog::error("[迁移] 账号已被禁用或 token 无效");
      return Json{{"need_migrate", false}, {"reason", "账号已被禁用"}};
    }
    if (response.status >= 400) throw std::runtime_error("HTTP " + std::to_string(response.status));
    const Json data = data_map(response.json());
    if (truthy(member(data, "migrated"))) {
      spdlog::info("[迁移] 服务端已有数据，上次迁移时间: {}",
                   value_text(member(data, "lastMigrationTime")));
      return Json{{"need_migrate", false}, {"reason", "服务端已有数据"}, {"server_status", data}};
    }
    return Json{{"need_migrate", true}, {"server_status", data}};
  } catch (const std::exception& e) {
    spdlog::error("[迁移] 检查迁移状态失败: {}", e.what());
    return Json{{"need_migrate", true}, {"error", e.what()}};
  }
}

Json DataMigrator::read_local_data() {
  sqlite3* raw = nullptr;
  const std::string uri = sqlite_uri(db_path_, !has_side_files(db_path_));
  const int rc =
      sqlite3_open_v2(uri.c_str(), &raw, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  std::unique_ptr<sqlite3, DbCloser> db(raw);
  if (rc != SQLITE_OK) {
    throw std::runtime_error(db ? sqlite3_errmsg(db.get()) : sqlite3_errstr(rc));
  }

  Json payload = Json::object();
  for (const auto& table : kTables) {
    sqlite3_stmt* stmt_raw = nullptr;
    if (sqlite3_prepare_v2(db.get(), table.sql, -1, &stmt_raw, nullptr) != SQLITE_OK) {
      throw std::runtime_error(sqlite3_errmsg(db.get()));
    }
    std::unique_ptr<sqlite3_stmt, StmtFinalizer> stmt(stmt_raw);
    const int columns = sqlite3_column_count(stmt.get());
    Json rows = Json::array();
    while (true) {
      const int step = sqlite3_step(stmt.get());
      if (step == SQLITE_DONE) break;
      if (step != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db.get()));
      Json row = Json::object();
      for (int i = 0; i < columns; ++i) {
        const char* name = sqlite3_column_name(stmt.get(), i);
        row[name == nullptr ? std::string() : std::string(name)] = column_value(stmt.get(), i);
      }
      rows.push_back(std::move(row));
    }
    payload[table.key] = std::move(rows);
  }
  return payload;
}

Json DataMigrator::migrate_to_server() {
  const Json payload = read_local_data();
  spdlog::info("[迁移] 读取完成:");
  for (const auto& [key, rows] : payload.items()) spdlog::info("  {}: {}", key, rows.size());
  // Encoded before anything is sent: a text the old database holds that is not UTF-8 is a
  // local failure, like a missing table.
  BackendClient::MigrationUpload upload = BackendClient::prepare_migration(payload);

  try {
    const BackendClient::Reply reply = backend_.sync_migrate(std::move(upload), token_);
    if (!reply) return Json{{"success", false}, {"error", "未登录"}};
    const net::HttpResponse& response = *reply;
    if (response.status == 401) {
      spdlog::error("[迁移] 账号已被禁用或 token 无效");
      return Json{{"success", false}, {"message", "账号已被禁用或登录已失效"}};
    }
    if (response.status >= 400) throw std::runtime_error("HTTP " + std::to_string(response.status));
    Json data = member(response.json(), "data");
    if (data.is_null()) data = Json::object();
    if (member(data, "success") == Json(true)) {
      spdlog::info("[迁移] 迁移成功!");
      const Json stats = member(data, "stats");
      if (stats.is_object()) {
        for (const auto& [table, count] : stats.items()) {
          spdlog::info("  {}: {}", table, value_text(count));
        }
      }
    }
    return data;
  } catch (const std::exception& e) {
    spdlog::error("[迁移] 迁移失败: {}", e.what());
    return Json{{"success", false}, {"message", e.what()}};
  }
}

// ---- bridge entry points ----

Json check_migration_status_entry(const MigrationContext& context, const Json& token) {
  try {
    std::optional<std::string> chosen = page_token(token);
    if (!client_of(context).is_logged_in(chosen)) {
      return Json{{"need_migrate", true}, {"reason", "未登录"}};
    }
    return make_migrator(context, std::move(chosen)).check_migration_status();
  } catch (const std::exception& e) {
    spdlog::error("[迁移] 检查迁移状态失败: {}", e.what());
    return Json{{"need_migrate", true}, {"error", e.what()}};
  }
}

Json migrate_data_to_server_entry(const MigrationContext& context, const Json& token) {
  try {
    std::optional<std::string> chosen = page_token(token);
    if (!client_of(context).is_logged_in(chosen)) {
      return Json{{"success", false}, {"error", "未登录"}};
    }
    spdlog::info("[迁移] 开始迁移数据...");
    Json result = make_migrator(context, std::move(chosen)).migrate_to_server();
    if (member(result, "success") == Json(true)) {
      spdlog::info("[迁移] 迁移成功: {}", value_text(member(result, "stats")));
    } else {
      spdlog::error("[迁移] 迁移失败: {}", value_text(member(result, "message")));
    }
    return result;
  } catch (const std::exception& e) {
    spdlog::error("[迁移] 迁移失败: {}", e.what());
    return Json{{"success", false}, {"error", e.what()}};
  }
}

}  // namespace tarnwick::backend
