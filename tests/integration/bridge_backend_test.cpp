// The facade's back-end wiring against the stand-in: no request at construction, the page's
// calls reach the shared authentication and session services, and a 401 reaches the page as an
// event on the event channel; the page hears when saves start to wait in the outbox and when
// they have all landed.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "backend/auth_service.hpp"
#include "backend/backend_client.hpp"
#include "backend/session_service.hpp"
#include "bridge/transcription_api.hpp"
#include "channel/ws_service.hpp"
#include "fakes/backend_server.hpp"
#include "support/wait.hpp"
#include "support/ws_test_client.hpp"

namespace tarnwick::bridge {
namespace {

using namespace std::chrono_literals;

TEST(FacadeBackend, PageCallsShareOneSessionAndA401ReachesTheEventChannel) {
  fakes::BackendServer server;
  BridgeOptions options;
  options.ws_port = 0;
  options.channel_uses_tls = [] { return false; };
  options.server_url = server.base_url();
  TranscriptionAPI api(options);
  EXPECT_EQ(server.request_count(), 0u);

  ASSERT_TRUE(api.ws().wait_until_ready(5s));
  testing::WsTestClient page;
  ASSERT_TRUE(page.connect("127.0.0.1", api.ws().listening_port())) << page.error();
  // The handshake ends on the page's side before the service counts the page among those a
  // broadcast reaches.
  ASSERT_TRUE(testing::wait_until([&] { return api.ws().client_count() == 1; }));

  MethodTable& t = *api.methods();
  ASSERT_EQ(t.call("login_to_server", Json::array({"demo", "demo"}))["success"], true);
  EXPECT_TRUE(api.auth().is_logged_in());

  // A session the page starts is the one the facade's session service holds.
  const Json started = t.call("start_broadcast", Json::array());
  ASSERT_EQ(started["success"], true) << started.dump();
  EXPECT_EQ(api.session().current_session_id(), started["sessionId"]);
  EXPECT_EQ(t.call("get_current_session_id", nullptr), started["sessionId"]);
  EXPECT_EQ(t.call("end_broadcast", Json::array({60})), true);

  server.set_fail_status(401, "/sessions");
  EXPECT_EQ(t.call("start_broadcast", nullptr)["success"], false);
  ASSERT_TRUE(page.wait_for_messages(1));
  EXPECT_EQ(
      Json::parse(page.messages().at(0)),
      (Json{{"type", "account_disabled"}, {"data", {{"message", "账号已被禁用或登录已失效"}}}}));
  EXPECT_TRUE(api.auth().is_logged_in());
}

TEST(FacadeBackend, ThePageHearsWhenSavesWaitInTheOutboxAndWhenAllHaveLanded) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("tarnwick-bridge-outbox-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    fakes::BackendServer server;
    BridgeOptions options;
    options.ws_port = 0;
    options.channel_uses_tls = [] { return false; };
    options.server_url = server.base_url();
    options.outbox_file = dir / "outbox.sqlite3";
    TranscriptionAPI api(options);
    ASSERT_TRUE(api.ws().wait_until_ready(5s));
    testing::WsTestClient page;
    ASSERT_TRUE(page.connect("127.0.0.1", api.ws().listening_port())) << page.error();
    ASSERT_TRUE(testing::wait_until([&] { return api.ws().client_count() == 1; }));

    MethodTable& t = *api.methods();
    ASSERT_EQ(t.call("login_to_server", Json::array({"demo", "demo"}))["success"], true);
    const Json started = t.call("start_broadcast", Json::array());
    ASSERT_EQ(started["success"], true) << started.dump();
    const Json session = started["sessionId"];

    const auto told = [&] {
      std::vector<Json> out;
      for (const std::string& m : page.messages()) {
        const Json e = Json::parse(m);
        if (e["type"] == "outbox_status") out.push_back(e["data"]);
      }
      return out;
    };
    server.set_fail_status(503, "/sessions");
    EXPECT_EQ(t.call("update_session", Json::array({session, 30})), false);
    EXPECT_EQ(t.call("update_session", Json::array({session, 40})), false);
    ASSERT_TRUE(testing::wait_until([&] { return !told().empty(); }));
    EXPECT_EQ(api.backend().outbox_depth(), 2u);

    server.set_fail_status(std::nullopt);
    EXPECT_TRUE(api.backend().flush_outbox(10s));
    ASSERT_TRUE(testing::wait_until([&] { return told().size() == 2; }));
    EXPECT_EQ(told(), (std::vector<Json>{Json{{"depth", 1}}, Json{{"depth", 0}}}));
    EXPECT_EQ(Json::parse(server.dump_table("sessions")).at(0)["duration"], 40);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnwick::bridge
