// Moves an old local database of earlier versions to the back-end in one upload. The local file
// is only ever read.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/rest.hpp"
#include "platform/os.hpp"

namespace tarnwick::backend {

class BackendClient;

struct AppDataInputs {
  platform::Os os = platform::Os::other;
  bool is_frozen = false;
  std::filesystem::path home;
  std::optional<std::string> appdata;  // APPDATA
};

// The per-user data folder of earlier versions, where the old database lies.
std::filesystem::path app_data_dir_for(const AppDataInputs& in);
// For this process (the OS switch, the home folder, APPDATA); whether the build is packaged is
// the caller's to say.
std::filesystem::path get_app_data_dir(bool is_frozen);
// "app_data.db" in the data folder, which is created (with its parents) when missing.
std::string get_db_path(bool is_frozen);

class DataMigrator {
 public:
  // `token`: the one the upload carries; the client's own when absent or empty. A 401 runs the
  // client's unauthorized handler.
  DataMigrator(std::string db_path, BackendClient& backend,
               std::optional<std::string> token = std::nullopt);

  // Asks only the back-end: {need_migrate, reason | server_status | error}.
  Json check_migration_status();
  // The nine lists of rows, each value as stored. Throws std::runtime_error with the database's
  // message when the file cannot be read or a table is missing.
  Json read_local_data();
  // The back-end's `data`, or {success: false, message}. Local database errors propagate.
  Json migrate_to_server();

 private:
  std::string db_path_;
  BackendClient& backend_;
  std::optional<std::string> token_;
};

// What the two bridge entry points need around a migrator.
struct MigrationContext {
  BackendClient* backend = nullptr;
  // Where the old database lies (the bridge hands in get_db_path of its build flavour).
  std::function<std::string()> db_path;
};

// Token: the argument when a non-empty text, else the back-end client's. Never throws.
Json check_migration_status_entry(const MigrationContext& context, const Json& token);
Json migrate_data_to_server_entry(const MigrationContext& context, const Json& token);

}  // namespace tarnwick::backend
