// The back-end group of bridge methods: names, parameters and defaults, and the answers that
// need no back-end at all.
#include <gtest/gtest.h>

#include "backend/auth_service.hpp"
#include "backend/session_service.hpp"
#include "bridge/methods_backend.hpp"

namespace tarnwick::bridge {
namespace {

class BackendMethods : public ::testing::Test {
 protected:
  BackendMethods() { register_backend_methods(table_, deps_); }

  // Nothing listens on the discard port; no test here may reach it.
  backend::AuthService auth_{"http://127.0.0.1:9/api", nullptr, "0a:1b:2c:3d:4e:5f"};
  backend::SessionService sessions_{auth_.shared_backend()};
  BackendDeps deps_{auth_, sessions_, auth_.backend(),
                    [] { return std::string("/nonexistent/app_data.db"); }};
  MethodTable table_;
};

TEST_F(BackendMethods, NamesParametersAndDefaults) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, std::optional<Json>>> params;
  };
  const std::optional<Json> req;
  const std::optional<Json> null_default = Json(nullptr);
  const std::vector<Row> rows = {
      {"set_auth_token", {{"token", req}, {"user_info", null_default}}},
      {"login_to_server", {{"account", req}, {"password", req}, {"server_url", null_default}}},
      {"logout_from_server", {}},
      {"create_session", {}},
      {"update_session", {{"session_id", req}, {"duration", req}}},
      {"get_sessions_by_month", {{"year", req}, {"month", req}}},
      {"start_broadcast", {}},
      {"end_broadcast", {{"duration", req}}},
      {"get_current_session_info", {}},
      {"get_current_session_id", {}},
      {"get_history_sessions", {{"year", req}, {"month", req}}},
      {"get_session_danmaku_messages", {{"session_id", req}}},
      {"save_viewers_data", {{"viewers_json", req}}},
      {"save_onsite_viewers_data", {{"viewers_json", req}}},
      {"load_viewers_data", {{"session_id", null_default}}},
      {"notify_save_completed", {}},
      {"check_migration_status", {{"token", null_default}}},
      {"migrate_data_to_server", {{"token", null_default}}},
  };
  std::vector<std::string> expected_names;
  for (const auto& row : rows) {
    expected_names.push_back(row.name);
    const MethodSpec* spec = table_.find(row.name);
    ASSERT_NE(spec, nullptr) << row.name;
    ASSERT_EQ(spec->params.size(), row.params.size()) << row.name;
    for (std::size_t i = 0; i < row.params.size(); ++i) {
      EXPECT_EQ(spec->params[i].name, row.params[i].first) << row.name;
      EXPECT_EQ(spec->params[i].default_value, row.params[i].second) << row.name;
    }
  }
  EXPECT_EQ(table_.method_names(), expected_names);
}

TEST_F(BackendMethods, AnswersThatNeedNoBackEnd) {
  EXPECT_EQ(table_.call("logout_from_server", nullptr),
            (Json{{"success", true}, {"message", "未登录"}}));
  EXPECT_EQ(table_.call("load_viewers_data", Json::array()), "[]");
  EXPECT_TRUE(table_.call("get_current_session_info", nullptr).is_null());
  EXPECT_TRUE(table_.call("get_current_session_id", nullptr).is_null());
  EXPECT_EQ(table_.call("end_broadcast", Json::array({10})), false);
  EXPECT_EQ(table_.call("save_viewers_data", Json::array({"{broken"})), false);
  EXPECT_EQ(table_.call("save_onsite_viewers_data", Json::array({"[]"})), true);
  EXPECT_EQ(table_.call("get_history_sessions", Json::array({2025, 3})), "[]");
  EXPECT_EQ(table_.call("check_migration_status", nullptr),
            (Json{{"need_migrate", true}, {"reason", "未登录"}}));
  EXPECT_EQ(table_.call("migrate_data_to_server", nullptr),
            (Json{{"success", false}, {"error", "未登录"}}));
  EXPECT_EQ(table_.call("start_broadcast", nullptr),
            (Json{{"success", false}, {"message", "创建直播场次失败"}}));
  EXPECT_EQ(table_.call("set_auth_token", Json::array({nullptr})), true);
}

TEST_F(BackendMethods, TheSaveAcknowledgementReleasesOnlyAWaitingShutdown) {
  EXPECT_EQ(table_.call("notify_save_completed", nullptr), false);
  int released = 0;
  sessions_.set_save_completed_callback([&] { ++released; });
  EXPECT_EQ(table_.call("notify_save_completed", nullptr), true);
  EXPECT_EQ(released, 1);
}

TEST_F(BackendMethods, AMigrationWithATokenButNoDatabaseFailsBeforeAnyRequest) {
  // The back-end address is unreachable, so an attempt to send would fail differently.
  const Json result = table_.call("migrate_data_to_server", Json::array({"page-token"}));
  EXPECT_EQ(result, (Json{{"success", false}, {"error", "unable to open database file"}}));
}

}  // namespace
}  // namespace tarnwick::bridge
