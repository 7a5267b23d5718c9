// The facade's back-end wiring against the stand-in: no request at construction, the page's
// calls reach the shared authentication and session services, and a 401 reaches the page as an
// event on the event channel; the page hears when saves start to wait in the outbox and when
// they have all landed.
#include <chrono>
#include <filesystem>
#include <future>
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
#include "presentation/overlay_service.hpp"
#include "support/wait.hpp"
#include "support/ws_test_client.hpp"
#include "ui/headless/headless_toolkit.hpp"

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

// The overlay's style is an app setting on the back-end: set in one run of the program (with the
// window's size and position then), it comes back in the next one when its overlay is created.
TEST(FacadeBackend, OverlayStyleIsStoredOnTheBackEndAndRestoredWithTheNextOverlay) {
  fakes::BackendServer server;
  ui::HeadlessToolkit toolkit;
  BridgeOptions options;
  options.ws_port = 0;
  options.channel_uses_tls = [] { return false; };
  options.server_url = server.base_url();
  options.toolkit = &toolkit;
  const auto styled = [](const std::shared_ptr<ui::Window>& window, const std::string& css) {
    const auto headless = std::dynamic_pointer_cast<ui::HeadlessWindow>(window);
    for (const std::string& script : headless->scripts()) {
      if (script.find(css) != std::string::npos) return true;
    }
    return false;
  };
  {
    TranscriptionAPI api(options);
    MethodTable& t = *api.methods();
    ASSERT_EQ(t.call("login_to_server", Json::array({"demo", "demo"}))["success"], true);
    api.overlay().precreate_hidden_window(nullptr);
    const auto window =
        std::dynamic_pointer_cast<ui::HeadlessWindow>(api.overlay().overlay_window());
    ASSERT_NE(window, nullptr);
    window->add_script_rule("outerWidth", [](const std::string&) {
      return ui::EvalResult{true, Json::array({640, 360, 12, 34}), ""};
    });
    // Bridge calls run on worker threads, where the window's size can be asked.
    // The window's size is asked on the GUI thread (this one), which turns meanwhile.
    auto pending = std::async(std::launch::async, [&] {
      return t.call("set_overlay_style", Json::array({Json{{"font_size", 300},
                                                           {"text_color", "#ffcc00"},
                                                           {"lines", 2},
                                                           {"align", "center"},
                                                           {"background_opacity", 0.4}}}));
    });
    ASSERT_TRUE(
        toolkit.run_until([&] { return pending.wait_for(0s) == std::future_status::ready; }));
    const Json set = pending.get();
    ASSERT_EQ(set["success"], true) << set.dump();
    EXPECT_EQ(set["saved"], true);
    EXPECT_EQ(set["style"]["font_size"], 72);  // clamped
    EXPECT_EQ(set["style"]["width"], 640);
    EXPECT_EQ(set["style"]["y"], 34);
    EXPECT_TRUE(styled(window, "font-size:72px"));
    EXPECT_TRUE(styled(window, "rgba(26, 26, 26, 0.40)"));

    // A colour that would close the style sheet is refused and changes nothing.
    const Json bad =
        t.call("set_overlay_style",
               Json::array({Json{{"text_color", "red;}</style><script>x()</script>"}}}));
    EXPECT_EQ(bad["success"], false);
    EXPECT_EQ(t.call("get_overlay_style", Json::array())["text_color"], "#ffcc00");
  }
  {
    TranscriptionAPI api(options);
    MethodTable& t = *api.methods();
    ASSERT_EQ(t.call("login_to_server", Json::array({"demo", "demo"}))["success"], true);
    api.overlay().precreate_hidden_window(nullptr);
    const auto window =
        std::dynamic_pointer_cast<ui::HeadlessWindow>(api.overlay().overlay_window());
    window->simulate_loaded();
    EXPECT_TRUE(testing::wait_until([&] { return styled(window, "text-align:center"); }));
    EXPECT_TRUE(styled(window, "color:#ffcc00"));
    EXPECT_EQ(t.call("get_overlay_style", Json::array())["lines"], 2);
    // An overlay made now opens at the remembered size.
    api.overlay().create_overlay_window_sync(Json::object());
    const auto made = std::dynamic_pointer_cast<ui::HeadlessWindow>(api.overlay().overlay_window());
    EXPECT_EQ(made->options().width, 640);
    EXPECT_EQ(made->options().height, 360);
  }
}

}  // namespace
}  // namespace tarnwick::bridge
