// The main window's watch over its front-end, on the in-memory toolkit with a clock the test
// moves: our page and the retries when the address cannot be reached, the reload after a crash.
#include "app/frontend_watch.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "ui/headless/headless_toolkit.hpp"

namespace tarnwick::app {
namespace {

using namespace std::chrono_literals;

constexpr const char* kAddress = "http://127.0.0.1:5173/";
constexpr const char* kLoaded = "✅ WebView 窗口已完全加载";

class FrontendWatchTest : public ::testing::Test {
 protected:
  FrontendWatchTest() {
    ui::WindowOptions o;
    o.title = "Tarnwick";
    o.url = kAddress;
    window_ = std::static_pointer_cast<ui::HeadlessWindow>(toolkit_.create_window(o));
    watch_ = std::make_unique<FrontendWatch>(window_, kAddress, clock_);
    watch_->install();
  }

  std::size_t count(const std::string& line) const {
    const auto m = log_.messages();
    return static_cast<std::size_t>(std::count(m.begin(), m.end(), line));
  }

  testing::LogCapture log_;
  common::ManualClock clock_;
  ui::HeadlessToolkit toolkit_;
  std::shared_ptr<ui::HeadlessWindow> window_;
  std::unique_ptr<FrontendWatch> watch_;
};

TEST_F(FrontendWatchTest, AnUnreachableFrontEndGetsOurPageAndARetryEveryFiveSeconds) {
  int first_loads = 0;
  watch_->on_first_load([&] { ++first_loads; });
  const std::string error = "Could not connect: Connection refused <b>";
  window_->simulate_load_failed(kAddress, error);
  ASSERT_TRUE(toolkit_.run_until([&] { return window_->html().has_value(); }));
  const std::string page = *window_->html();
  EXPECT_NE(page.find(kAddress), std::string::npos);
  EXPECT_NE(page.find("Connection refused &lt;b&gt;"), std::string::npos);  // never as markup
  EXPECT_NE(page.find("每 5 秒自动重试一次"), std::string::npos);
  EXPECT_TRUE(
      log_.contains("❌ 前端页面无法加载: http://127.0.0.1:5173/ (" + error + ")，5 秒后重试"));
  // Neither the failed load nor our own page counts as the front-end having loaded.
  window_->simulate_loaded();
  EXPECT_EQ(count(kLoaded), 0u);
  EXPECT_EQ(first_loads, 0);

  window_->clear_calls();
  clock_.advance(FrontendWatch::kRetryInterval - 1ms);
  toolkit_.process_pending();
  EXPECT_TRUE(window_->calls().empty());
  clock_.advance(1ms);
  ASSERT_TRUE(
      toolkit_.run_until([&] { return window_->called(std::string("load_url:") + kAddress); }));
  EXPECT_TRUE(log_.contains(std::string("🔄 重新尝试加载前端: ") + kAddress));

  // Still down: our page again, and the next retry five seconds later.
  window_->simulate_load_failed(kAddress, error);
  ASSERT_TRUE(toolkit_.run_until([&] {
    return count("❌ 前端页面无法加载: http://127.0.0.1:5173/ (" + error + ")，5 秒后重试") == 2;
  }));
  window_->clear_calls();
  clock_.advance(FrontendWatch::kRetryInterval);
  ASSERT_TRUE(
      toolkit_.run_until([&] { return window_->called(std::string("load_url:") + kAddress); }));

  // Up: the front-end's load is the one that counts, and what waits for it runs once.
  window_->simulate_loaded();
  EXPECT_EQ(count(kLoaded), 1u);
  EXPECT_EQ(first_loads, 1);
  window_->simulate_loaded();
  EXPECT_EQ(first_loads, 1);
  window_->clear_calls();
  clock_.advance(FrontendWatch::kRetryInterval * 3);
  toolkit_.process_pending();
  EXPECT_TRUE(window_->calls().empty());
}

TEST_F(FrontendWatchTest, AFrontEndThatLoadsIsLoggedAndNothingElseHappens) {
  window_->simulate_loaded();
  EXPECT_EQ(count(kLoaded), 1u);
  EXPECT_FALSE(window_->html());
  EXPECT_TRUE(window_->calls().empty());
}

TEST_F(FrontendWatchTest, ACrashedPageIsLoggedAndReloaded) {
  window_->simulate_loaded();
  window_->simulate_page_crashed("crashed");
  EXPECT_TRUE(log_.contains("⚠️ WebView 页面进程已退出 (crashed)，重新加载页面"));
  EXPECT_TRUE(window_->called("reload"));
  window_->simulate_loaded();
  EXPECT_EQ(count(kLoaded), 2u);
}

TEST_F(FrontendWatchTest, NoRetryAfterTheWatchOrTheWindowIsGone) {
  window_->simulate_load_failed(kAddress, "refused");
  ASSERT_TRUE(toolkit_.run_until([&] { return window_->html().has_value(); }));
  watch_.reset();
  window_->clear_calls();
  clock_.advance(FrontendWatch::kRetryInterval);
  toolkit_.process_pending();
  EXPECT_TRUE(window_->calls().empty());

  // A crash after the watch is gone finds no handler of ours.
  window_->simulate_page_crashed("crashed");
  EXPECT_FALSE(window_->called("reload"));
}

}  // namespace
}  // namespace tarnwick::app
