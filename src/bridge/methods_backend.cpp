#include "bridge/methods_backend.hpp"

#include "backend/auth_service.hpp"
#include "backend/backend_client.hpp"
#include "backend/data_migrator.hpp"
#include "backend/session_service.hpp"

namespace tarnwick::bridge {

namespace {

using Args = std::vector<Json>;

}  // namespace

void register_backend_methods(MethodTable& t, BackendDeps& deps) {
  backend::AuthService& auth = deps.auth;
  backend::SessionService& sessions = deps.sessions;

  // Authentication.
  t.add({"set_auth_token",
         {required("token"), optional("user_info")},
         [&auth](const Args& a) -> Json { return auth.set_auth_token(a[0], a[1]); }});
  t.add({"login_to_server",
         {required("account"), required("password"), optional("server_url")},
         [&auth](const Args& a) -> Json { return auth.login_to_server(a[0], a[1], a[2]); }});
  t.add({"logout_from_server", {}, [&auth](const Args&) -> Json {
           return auth.logout_from_server();
         }});

  // Broadcast sessions and viewers.
  t.add({"create_session", {}, [&sessions](const Args&) -> Json {
           return sessions.create_session();
         }});
  t.add({"update_session",
         {required("session_id"), required("duration")},
         [&sessions](const Args& a) -> Json { return sessions.update_session(a[0], a[1]); }});
  t.add(
      {"get_sessions_by_month",
       {required("year"), required("month")},
       [&sessions](const Args& a) -> Json { return sessions.get_sessions_by_month(a[0], a[1]); }});
  t.add({"start_broadcast", {}, [&sessions](const Args&) -> Json {
           return sessions.start_broadcast();
         }});
  t.add({"end_broadcast", {required("duration")}, [&sessions](const Args& a) -> Json {
           return sessions.end_broadcast(a[0]);
         }});
  t.add({"get_current_session_info", {}, [&sessions](const Args&) -> Json {
           return sessions.get_current_session_info();
         }});
  t.add({"get_current_session_id", {}, [&sessions](const Args&) -> Json {
           return sessions.get_current_session_id();
         }});
  t.add({"get_history_sessions",
         {required("year"), required("month")},
         [&sessions](const Args& a) -> Json { return sessions.get_history_sessions(a[0], a[1]); }});
  t.add(
      {"get_session_danmaku_messages",
       {required("session_id")},
       [&sessions](const Args& a) -> Json { return sessions.get_session_danmaku_messages(a[0]); }});
  t.add({"save_viewers_data", {required("viewers_json")}, [&sessions](const Args& a) -> Json {
           return sessions.save_viewers_data(a[0]);
         }});
  t.add({"save_onsite_viewers_data",
         {required("viewers_json")},
         [&sessions](const Args& a) -> Json { return sessions.save_onsite_viewers_data(a[0]); }});
  t.add({"load_viewers_data", {optional("session_id")}, [&sessions](const Args& a) -> Json {
           return sessions.load_viewers_data(a[0]);
         }});
  t.add({"notify_save_completed", {}, [&sessions](const Args&) -> Json {
           return sessions.notify_save_completed();
         }});

  // Migration of an old local database.
  auto context = [&deps] {
    backend::MigrationContext c;
    c.backend = &deps.backend;
    c.db_path = deps.db_path;
    return c;
  };
  t.add({"check_migration_status", {optional("token")}, [context](const Args& a) -> Json {
           return backend::check_migration_status_entry(context(), a[0]);
         }});
  t.add({"migrate_data_to_server", {optional("token")}, [context](const Args& a) -> Json {
           return backend::migrate_data_to_server_entry(context(), a[0]);
         }});
}

}  // namespace tarnwick::bridge
