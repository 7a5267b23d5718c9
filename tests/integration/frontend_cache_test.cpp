// The local front-end cache against a stand-in of the vendor's front-end server, and the
// loopback file server it is opened through.
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/frontend_address.hpp"
#include "app/frontend_cache.hpp"
#include "fakes/static_server.hpp"
#include "net/http_client.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "support/log_capture.hpp"
#include "support/regex_matcher.hpp"

namespace tarnwick::app {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class FrontendCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("frontend-cache-" + std::to_string(tarnwick::platform::current_process_id()));
    fs::remove_all(dir_);
    site_ = dir_ / "site";
    cache_ = dir_ / "data" / kFrontendCacheFolder;
    write(site_ / "app/index.html",
          R"(<html><head><script src="./assets/a.js"></script><script src="/assets/a.js"></script>
             <link href="assets/%E6%A0%B7%E5%BC%8F.css"><script src="assets/b.js?v=2"></script>
             <img src="https://cdn.example/x.png"><a href="#top">top</a></head></html>)");
    // Relative to the page's folder (app/), root-relative references resolve against the host.
    write(site_ / "app/assets/a.js", "console.log('a')");
    write(site_ / "assets/a.js", "console.log('root a')");
    write(site_ / "app/assets/样式.css", "body{}");
    write(site_ / "app/assets/b.js", "b");
    server_ = std::make_unique<fakes::StaticServer>(site_, 0);
    base_ = server_->base_url() + "/app/index.html";
  }
  void TearDown() override {
    platform::reset_os_for_testing();
    fs::remove_all(dir_);
  }

  fs::path dir_, site_, cache_;
  std::unique_ptr<fakes::StaticServer> server_;
  std::string base_;
};

TEST_F(FrontendCacheTest, DownloadsEveryAssetOnceAndSwapsTheFolderIn) {
  testing::LogCapture log;
  ASSERT_EQ(_ensure_local_frontend_cache(base_, cache_), cache_);
  EXPECT_THAT(read(cache_ / "index.html"), ::testing::HasSubstr("assets/a.js"));
  EXPECT_EQ(read(cache_ / "assets/a.js"), "console.log('a')");
  EXPECT_EQ(read(cache_ / "assets/样式.css"), "body{}");
  EXPECT_EQ(read(cache_ / "assets/b.js"), "b");
  EXPECT_FALSE(fs::exists(dir_ / "data" / "desktop_frontend_tmp"));
  // index.html, assets/a.js once, the stylesheet and b.js.
  EXPECT_EQ(server_->request_count(), 4u);
  EXPECT_TRUE(log.contains("✅ 前端资源缓存完成: "));
}

TEST_F(FrontendCacheTest, AFailedRefreshKeepsTheEarlierCopyAndIsServedOnLoopback) {
  ASSERT_TRUE(_ensure_local_frontend_cache(base_, cache_));
  fs::remove(site_ / "app/assets/b.js");
  write(site_ / "app/index.html", R"(<script src="assets/b.js"></script> new)");
  testing::LogCapture log;
  ASSERT_EQ(_ensure_local_frontend_cache(base_, cache_), cache_);
  EXPECT_TRUE(log.contains(
      "⚠️ 刷新前端缓存失败，回退使用旧缓存: HTTP 404: assets/b.js"));
  EXPECT_THAT(read(cache_ / "index.html"), ::testing::Not(::testing::HasSubstr("new")));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "desktop_frontend_tmp"));

  const std::string entry = _start_local_frontend_server(cache_);
  EXPECT_THAT(entry, tarnwick::testing::FullyMatches("http://127\\.0\\.0\\.1:[0-9]+/index\\.html"));
  EXPECT_EQ(_start_local_frontend_server(cache_), entry);  // the same folder reuses it
  const std::string origin = entry.substr(0, entry.size() - std::string("/index.html").size());

  net::HttpClient http;
  net::HttpRequest get;
  get.url = entry;
  auto page = http.send(get);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  get.url = origin + "/assets/%E6%A0%B7%E5%BC%8F.css?v=1";
  EXPECT_EQ(http.send(get).header("Content-Type"), "text/css; charset=utf-8");
  net::HttpRequest head = get;
  head.method = "HEAD";
  EXPECT_EQ(http.send(head).status, 200);
  net::HttpRequest post = get;
  post.method = "POST";
  post.body = "x";
  EXPECT_EQ(http.send(post).status, 405);
  write(dir_ / "data" / "secret.txt", "no");
  for (const char* target :
       {"/assets", "/", "/%2e%2e/secret.txt", "/assets%2f..%2f..%2fsecret.txt"}) {
    get.url = origin + target;
    EXPECT_EQ(http.send(get).status, 404) << target;
  }
  // Another folder replaces the server.
  write(dir_ / "other/index.html", "other");
  EXPECT_NE(_start_local_frontend_server(dir_ / "other"), entry);
}

TEST_F(FrontendCacheTest, NoUsableCacheFallsBackToTheRemoteFrontEnd) {
  fs::remove(site_ / "app/assets/b.js");
  testing::LogCapture log;
  EXPECT_EQ(_ensure_local_frontend_cache(base_, cache_), std::nullopt);
  EXPECT_TRUE(log.contains("⚠️ 本地前端缓存不可用，回退远端页面: "));
  EXPECT_FALSE(fs::exists(cache_));
  EXPECT_FALSE(fs::exists(dir_ / "data" / "desktop_frontend_tmp"));

  // In a packaged Windows build the address then stays remote, with the channel without TLS.
  platform::set_os_for_testing(platform::Os::windows);
  AppContextInputs in;
  in.is_frozen = true;
  in.is_prod = true;
  in.frontend_url = "https://front.example/app";
  in.mode = "local";
  in.start_time_s = 7;
  in.local_frontend = [&](const std::string&) -> std::optional<std::string> {
    const auto folder = _ensure_local_frontend_cache(base_, cache_);
    if (!folder) return std::nullopt;
    return _start_local_frontend_server(*folder);
  };
  EXPECT_EQ(choose_app_context(in).url, "https://front.example/app?ws_port=8765&ws_secure=0&v=7");

  write(site_ / "app/assets/b.js", "b");
  const AppContext local = choose_app_context(in);
  EXPECT_THAT(local.url,
              tarnwick::testing::FullyMatches(
                  "http://127\\.0\\.0\\.1:[0-9]+/index\\.html\\?ws_port=8765&ws_secure=0&v=7"));
  EXPECT_TRUE(log.contains("生产模式（显式诊断模式）：使用本地缓存前端 "));
  // Elsewhere local mode never serves a cache.
  platform::set_os_for_testing(platform::Os::macos);
  EXPECT_EQ(choose_app_context(in).url, "https://front.example/app?ws_port=8765&ws_secure=0&v=7");
}

}  // namespace
}  // namespace tarnwick::app
