// The facade's back-end wiring against the stand-in: no request at construction, the page's
// calls reach the shared authentication and session services, and a 401 reaches the page as an
// event on the event channel.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "backend/auth_service.hpp"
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

}  // namespace
}  // namespace tarnwick::bridge
