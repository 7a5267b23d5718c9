// The main window's front-end in a real engine under Xvfb: an address nothing listens on shows
// our own page until a server starts there, and a page whose engine process is killed comes back.
#include <filesystem>
#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "app/frontend_watch.hpp"
#include "fakes/static_server.hpp"
#include "gtk_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "ui/gtk/gtk_toolkit.hpp"

namespace tarnwick::app {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::wait_js;
using tarnwick::testing::wait_until;

constexpr const char* kLoaded = "✅ WebView 窗口已完全加载";

class FrontendWatchGui : public testing::GtkFixture {
 protected:
  void SetUp() override {
    start_toolkit("tarnwick-frontend-watch-gui-");
    root_ = dir_ / "frontend";
    std::filesystem::create_directories(root_);
    std::ofstream(root_ / "index.html") << "<!doctype html><p id=\"frontend\">front-end</p>";
  }

  std::size_t loaded_lines() const {
    const auto m = log_.messages();
    return static_cast<std::size_t>(std::count(m.begin(), m.end(), kLoaded));
  }

  std::shared_ptr<ui::Window> main_window(const std::string& address) {
    ui::WindowOptions o;
    o.title = "Tarnwick";
    o.url = address;
    return toolkit_->create_window(o);
  }

  testing::LogCapture log_;
  std::filesystem::path root_;
};

TEST_F(FrontendWatchGui, AnAddressNothingListensOnShowsOurPageUntilTheFrontEndIsUp) {
  // A port the OS gave out and nothing holds now.
  int port = 0;
  {
    fakes::StaticServer probe(root_, 0);
    port = probe.port();
  }
  const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
  auto window = main_window(address);
  FrontendWatch watch(window, address);
  watch.install();
  std::unique_ptr<fakes::StaticServer> server;

  drive([&] {
    ASSERT_TRUE(wait_js(*window, "document.getElementById('address') !== null"));
    const auto shown = window->evaluate("document.getElementById('address').textContent", 2s);
    EXPECT_EQ(shown.value, address);
    const auto error = window->evaluate("document.getElementById('error').textContent", 2s);
    EXPECT_FALSE(error.value.get<std::string>().empty());
    EXPECT_TRUE(log_.contains("❌ 前端页面无法加载: " + address));
    EXPECT_EQ(loaded_lines(), 0u);

    server = std::make_unique<fakes::StaticServer>(root_, port);
    ASSERT_TRUE(wait_js(*window, "document.getElementById('frontend') !== null", 30s));
    EXPECT_TRUE(log_.contains("🔄 重新尝试加载前端: " + address));
    EXPECT_TRUE(wait_until([&] { return loaded_lines() == 1; }));
  });
}

TEST_F(FrontendWatchGui, AKilledPageProcessIsLoggedAndThePageReloaded) {
  fakes::StaticServer server(root_, 0);
  const std::string address = server.base_url() + "/";
  auto window = main_window(address);
  FrontendWatch watch(window, address);
  watch.install();

  drive([&] {
    ASSERT_TRUE(wait_js(*window, "document.getElementById('frontend') !== null"));
    ASSERT_TRUE(wait_until([&] { return loaded_lines() == 1; }));
    // Something only the old page has.
    ASSERT_TRUE(window->evaluate("window.before = 1, true", 2s).ok);
    toolkit_->post([&] { ui::gtk_testing::terminate_page_process(*window); });
    ASSERT_TRUE(wait_until([&] { return log_.contains("⚠️ WebView 页面进程已退出"); }));
    ASSERT_TRUE(wait_js(
        *window, "document.getElementById('frontend') !== null && window.before === undefined"));
    EXPECT_TRUE(wait_until([&] { return loaded_lines() == 2; }));
  });
}

}  // namespace
}  // namespace tarnwick::app
