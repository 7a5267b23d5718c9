// The upload of an old local database to the back-end stand-in, through the two bridge entry
// points, from a small database built here.
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/auth_service.hpp"
#include "backend/data_migrator.hpp"
#include "backend/session_service.hpp"
#include "bridge/methods_backend.hpp"
#include "fakes/backend_server.hpp"
#include "platform/process.hpp"

namespace tarnwick::backend {
namespace {

using ::testing::HasSubstr;

// 2^53 + 1: a double cannot hold it, so it shows whether an integer ever passed through one.
constexpr std::int64_t kBigId = 9007199254740993;

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : "?";
    sqlite3_free(error);
    throw std::runtime_error(message);
  }
}

// The old program's tables, a few rows each, with every stored type.
void build_old_database(const std::filesystem::path& path, bool with_audio_settings = true) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.string().c_str(), &db), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(db, sqlite3_close);
  exec(db, R"(
    CREATE TABLE sessions (id INTEGER PRIMARY KEY, start_time TEXT, duration REAL, note TEXT);
    INSERT INTO sessions VALUES (9007199254740993, '2024-05-01T10:00:00Z', 3600.5, NULL);
    INSERT INTO sessions VALUES (2, '2024-05-02T10:00:00Z', 12, '第二场');
    CREATE TABLE viewers (id INTEGER PRIMARY KEY, session_id INTEGER, name TEXT, avatar BLOB);
    INSERT INTO viewers VALUES (1, 9007199254740993, '张三', x'00ff10');
    CREATE TABLE questions (id TEXT, text TEXT);
    CREATE TABLE transcripts (id INTEGER, viewer_id INTEGER, text TEXT);
    INSERT INTO transcripts VALUES (1, 1, '老师好'), (2, 1, '请问');
    CREATE TABLE bg_history (id INTEGER, content TEXT);
    INSERT INTO bg_history VALUES (1, '高三');
    CREATE TABLE danmaku_users (user_id TEXT, username TEXT);
    CREATE TABLE danmaku_messages (id TEXT, content TEXT, timestamp INTEGER);
    INSERT INTO danmaku_messages VALUES ('m1', '666', -1);
    CREATE TABLE app_settings (key TEXT, value TEXT);
    INSERT INTO app_settings VALUES ('theme', 'dark'), ('migrated_to_server', 'true'),
                                    (NULL, 'orphan');
  )");
  if (with_audio_settings) {
    exec(db,
         "CREATE TABLE audio_settings (key TEXT, value TEXT);"
         "INSERT INTO audio_settings VALUES ('selectedDevices', '[1]');");
  }
}

std::string file_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class Migration : public ::testing::Test {
 protected:
  Migration()
      : dir_(std::filesystem::temp_directory_path() /
             ("tarnwick-migration-" + std::to_string(tarnwick::platform::current_process_id()) +
              "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name())),
        db_path_(dir_ / "app_data.db"),
        auth_(server_.base_url(), nullptr, "0a:1b:2c:3d:4e:5f"),
        sessions_(auth_.shared_backend()),
        deps_{auth_, sessions_, auth_.backend(), [this] { return db_path_.string(); }} {
    std::filesystem::create_directories(dir_);
    auth_.backend().set_unauthorized_handler([this] {
      auth_.handle_auth_error(
          [this](const std::string& type, const Json& data) { events_.emplace_back(type, data); });
    });
    bridge::register_backend_methods(table_, deps_);
  }
  ~Migration() override { std::filesystem::remove_all(dir_); }

  void log_in() {
    ASSERT_EQ(auth_.login_to_server("demo", "demo")["success"], true);
    server_.clear_requests();
  }
  Json call(const std::string& method, Json args = Json::array()) {
    return table_.call(method, args);
  }

  std::filesystem::path dir_;
  std::filesystem::path db_path_;
  fakes::BackendServer server_;
  AuthService auth_;
  SessionService sessions_;
  std::vector<std::pair<std::string, Json>> events_;
  bridge::BackendDeps deps_;
  bridge::MethodTable table_;
};

TEST_F(Migration, UploadsEveryTableWithItsStoredTypesAndLeavesTheFileAlone) {
  build_old_database(db_path_);
  const std::string before = file_bytes(db_path_);
  log_in();

  const Json result = call("migrate_data_to_server");
  EXPECT_EQ(result["success"], true) << result.dump();
  EXPECT_EQ(result["stats"]["sessions"], 2);

  const auto uploads = server_.requests_to("POST", "/sync/migrate");
  ASSERT_EQ(uploads.size(), 1u);
  const auto& upload = uploads[0];
  EXPECT_EQ(upload.header("Authorization"), "Bearer " + auth_.server_token().value());
  EXPECT_EQ(upload.header("Content-Type"), "application/json");
  EXPECT_FALSE(upload.has_header("X-Device-ID"));

  // The integer travels as written, never as 9007199254740992.
  EXPECT_THAT(upload.body, HasSubstr("\"id\": 9007199254740993"));
  const Json payload = Json::parse(upload.body);
  std::vector<std::string> keys;
  for (const auto& [key, rows] : payload.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessions", "viewers", "questions", "transcripts",
                                            "bg_histories", "danmaku_users", "danmaku_messages",
                                            "audio_settings", "app_settings"}));
  // Rows come in stored (rowid) order.
  EXPECT_EQ(payload["sessions"][1], (Json{{"id", kBigId},
                                          {"start_time", "2024-05-01T10:00:00Z"},
                                          {"duration", 3600.5},
                                          {"note", nullptr}}));
  EXPECT_TRUE(payload["sessions"][0]["duration"].is_number_float());  // REAL 12 stays a real
  EXPECT_EQ(payload["viewers"][0]["name"], "张三");
  EXPECT_EQ(payload["viewers"][0]["avatar"], "AP8Q");  // a blob as base64
  EXPECT_EQ(payload["transcripts"].size(), 2u);
  EXPECT_EQ(payload["questions"], Json::array());
  EXPECT_EQ(payload["danmaku_messages"][0]["timestamp"], -1);
  EXPECT_EQ(payload["app_settings"], (Json::array({Json{{"key", "theme"}, {"value", "dark"}},
                                                   Json{{"key", nullptr}, {"value", "orphan"}}})));

  EXPECT_EQ(file_bytes(db_path_), before);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(db_path_.string() + suffix)) << suffix;
  }

  // The back-end now knows: the status check says so, and an upload can be repeated.
  const Json status = call("check_migration_status");
  EXPECT_EQ(status["need_migrate"], false);
  EXPECT_EQ(status["reason"], "服务端已有数据");
  EXPECT_EQ(status["server_status"]["migrated"], true);
  EXPECT_EQ(call("migrate_data_to_server")["success"], true);
}

TEST_F(Migration, RowsStillInTheWriteAheadLogTravelToo) {
  build_old_database(db_path_);
  // The old program still has the file open, its last rows not yet copied into the file.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(db_path_.string().c_str(), &writer), SQLITE_OK);
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(writer, sqlite3_close);
  exec(writer,
       "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
       "INSERT INTO sessions VALUES (3, '2024-05-03T10:00:00Z', 1, 'WAL');");
  ASSERT_TRUE(std::filesystem::exists(db_path_.string() + "-wal"));
  log_in();

  EXPECT_EQ(call("migrate_data_to_server")["success"], true);
  const auto uploads = server_.requests_to("POST", "/sync/migrate");
  ASSERT_EQ(uploads.size(), 1u);
  const Json sessions = Json::parse(uploads[0].body)["sessions"];
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(
      sessions[1],
      (Json{
          {"id", 3}, {"start_time", "2024-05-03T10:00:00Z"}, {"duration", 1.0}, {"note", "WAL"}}));
}

TEST_F(Migration, ALocalDatabaseFailureFailsBeforeAnythingIsSent) {
  log_in();
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no file", [] {}, "unable to open database file"},
      {"missing table", [this] { build_old_database(db_path_, false); },
       "no such table: audio_settings"},
      {"not a database",
       [this] {
         std::filesystem::remove(db_path_);
         std::ofstream(db_path_) << std::string(4096, 'x');
       },
       "file is not a database"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    EXPECT_EQ(call("migrate_data_to_server"), (Json{{"success", false}, {"error", c.error}}));
    EXPECT_EQ(server_.request_count(), 0u);
  }
  EXPECT_FALSE(std::filesystem::exists(db_path_.string() + "-journal"));
}

TEST_F(Migration, WithoutATokenNothingIsAsked) {
  EXPECT_EQ(call("check_migration_status"), (Json{{"need_migrate", true}, {"reason", "未登录"}}));
  EXPECT_EQ(call("migrate_data_to_server"), (Json{{"success", false}, {"error", "未登录"}}));
  EXPECT_EQ(server_.request_count(), 0u);

  // A token given by the page is used though the host is logged out.
  const std::string token = server_.issue_token("demo");
  const Json status = call("check_migration_status", Json::array({token}));
  EXPECT_EQ(status,
            (Json{{"need_migrate", true},
                  {"server_status", {{"migrated", false}, {"lastMigrationTime", nullptr}}}}));
  EXPECT_EQ(server_.requests().at(0).header("Authorization"), "Bearer " + token);
}

TEST_F(Migration, A401OnEitherCallSendsOneAccountDisabledEvent) {
  build_old_database(db_path_);
  log_in();
  server_.set_fail_status(401, "/sync");
  EXPECT_EQ(call("check_migration_status"),
            (Json{{"need_migrate", false}, {"reason", "账号已被禁用"}}));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(call("migrate_data_to_server"),
            (Json{{"success", false}, {"message", "账号已被禁用或登录已失效"}}));
  ASSERT_EQ(events_.size(), 2u);
  for (const auto& [type, data] : events_) {
    EXPECT_EQ(type, "account_disabled");
    EXPECT_EQ(data, (Json{{"message", "账号已被禁用或登录已失效"}}));
  }
  EXPECT_TRUE(auth_.is_logged_in());

  // Other failures: the status check still offers the migration; the upload reports `message`.
  server_.set_fail_status(500, "/sync");
  EXPECT_EQ(call("check_migration_status"), (Json{{"need_migrate", true}, {"error", "HTTP 500"}}));
  EXPECT_EQ(call("migrate_data_to_server"), (Json{{"success", false}, {"message", "HTTP 500"}}));
  server_.set_non_json(true);
  EXPECT_EQ(call("check_migration_status")["need_migrate"], true);
  EXPECT_EQ(call("migrate_data_to_server")["success"], false);
  EXPECT_EQ(events_.size(), 2u);
}

}  // namespace
}  // namespace tarnwick::backend
