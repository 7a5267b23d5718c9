// Bridge methods of the back-end group: login and token hand-over, broadcast sessions and
// viewers, and the migration of an old local database.
#pragma once

#include <functional>
#include <string>

#include "bridge/method_table.hpp"

namespace tarnwick::backend {
class AuthService;
class BackendClient;
class SessionService;
}  // namespace tarnwick::backend

namespace tarnwick::bridge {

struct BackendDeps {
  backend::AuthService& auth;
  backend::SessionService& sessions;
  // The migration's calls; a 401 reaches the front-end through its unauthorized handler.
  backend::BackendClient& backend;
  // Where the old database lies; get_db_path when empty (tests point it elsewhere).
  std::function<std::string()> db_path;
};

// Adds set_auth_token, login_to_server, logout_from_server, the thirteen session methods,
// check_migration_status and migrate_data_to_server. `deps` must outlive the table.
void register_backend_methods(MethodTable& table, BackendDeps& deps);

}  // namespace tarnwick::bridge
