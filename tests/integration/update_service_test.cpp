// The update service against the back-end stand-in (release listing) and an https installer
// stand-in: checks, downloads with progress events, cancellation, refusals and the start-up check.
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "common/json_text.hpp"
#include "fakes/backend_server.hpp"
#include "fakes/installer_server.hpp"
#include "net/http_client.hpp"
#include "platform/installer_calls.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "update/update_service.hpp"

namespace tarnwick::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Progress {
  int progress;
  std::int64_t downloaded;
  std::int64_t total;
};

class NoLaunch : public platform::InstallerCalls {
 public:
  bool verify_authenticode(const fs::path&, std::string&) override { return true; }
  bool shell_open(const fs::path&, std::string&) override { return true; }
  int run_command(const std::vector<std::string>&, std::string&) override { return 0; }
  std::string machine_arch() override { return "x86_64"; }
  [[noreturn]] void exit_now(int) override { std::abort(); }
};

class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A system with no installer to launch, unless a test chooses Windows.
    platform::set_os_for_testing(platform::Os::other);
    dir_ = fs::temp_directory_path() /
           ("update-service-" + std::to_string(tarnwick::platform::current_process_id()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    net::HttpClientOptions options;
    options.ca_file = installers_.ca_file();
    ctx_.server_url = backend_.base_url();
    ctx_.http = std::make_shared<net::HttpClient>(options);
    ctx_.temp_dir = dir_;
    ctx_.installer = std::make_shared<NoLaunch>();
    service_ = std::make_unique<UpdateService>(
        [this](const std::string& type, const Json& data) {
          if (type != "download_progress") return;
          std::lock_guard<std::mutex> lock(mutex_);
          events_.push_back({data["progress"].get<int>(), data["downloaded"].get<std::int64_t>(),
                             data["total"].get<std::int64_t>()});
        },
        ctx_);
  }
  void TearDown() override {
    platform::reset_os_for_testing();
    fs::remove_all(dir_);
  }

  std::vector<Progress> events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  std::vector<fs::path> files() {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir_)) out.push_back(entry.path());
    return out;
  }

  fakes::BackendServer backend_;
  fakes::InstallerServer installers_;
  fs::path dir_;
  UpdaterContext ctx_;
  std::unique_ptr<UpdateService> service_;
  std::mutex mutex_;
  std::vector<Progress> events_;
};

TEST_F(UpdateServiceTest, CheckReadsTheListingOfTheBackEnd) {
  platform::set_os_for_testing(platform::Os::windows);
  const std::string url = installers_.base_url() + "/files/T-2.0.0-windows.exe";
  backend_.set_update_listing(Json{{"Response",
                                    {{"ReleasePageList",
                                      {{"TotalCount", 1},
                                       {"Releases",
                                        {{{"TagName", "v2.0.0"},
                                          {"ReleaseAttachment",
                                           {{{"AttachmentName", "T-2.0.0-windows.exe"},
                                             {"AttachmentDownloadUrl", url},
                                             {"AttachmentSize", 1234}}}}}}}}}}}}
                                  .dump());
  const Json info = service_->get_update_info();
  EXPECT_EQ(info,
            (Json{{"version", "2.0.0"},
                  {"assets", {{{"url", url}, {"size", 1234}, {"name", "T-2.0.0-windows.exe"}}}}}));
  EXPECT_EQ(service_->check_for_updates(), common::json_text(info));
  const auto checks = backend_.requests_to("GET", "/coding/check-update");
  ASSERT_FALSE(checks.empty());
  EXPECT_FALSE(checks.back().has_header("Authorization"));

  backend_.set_update_listing("{}");
  EXPECT_TRUE(service_->check_for_updates().is_null());
  EXPECT_EQ(service_->get_current_version(), "1.5.8");
}

TEST_F(UpdateServiceTest, DownloadReportsEachPercentOnceAndKeepsTheFile) {
  constexpr std::int64_t size = 9 * 1024 * 1024 + 123;
  installers_.serve("/files/Tarnwick-setup.exe", {size, true, "", 200, 256 * 1024, 0ms});
  const Json answer = service_->download_and_install_update(
      installers_.base_url() + "/files/Tarnwick-setup.exe", std::to_string(size));
  // Nothing is launched on this platform: the download and verification passed, the launch did not.
  EXPECT_EQ(answer, (Json{{"success", false}, {"message", "启动安装程序失败"}}));
  const auto seen = events();
  ASSERT_GE(seen.size(), 2u);
  for (std::size_t i = 1; i < seen.size(); ++i) {
    EXPECT_NE(seen[i].progress, seen[i - 1].progress);
    EXPECT_GT(seen[i].downloaded, seen[i - 1].downloaded);
  }
  EXPECT_EQ(seen.front().downloaded, 2 * 1024 * 1024);
  EXPECT_EQ(seen.back().progress, 100);
  EXPECT_EQ(seen.back().downloaded, size);
  EXPECT_EQ(seen.back().total, size);
  const fs::path file = dir_ / "Tarnwick-setup.exe";
  ASSERT_TRUE(fs::exists(file));
  EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(file)), size);
  EXPECT_EQ(files().size(), 1u);
  // The remembered installer can be launched again (and fails the same way here).
  EXPECT_EQ(service_->restart_and_install()["message"], "启动安装程序失败");
}

TEST_F(UpdateServiceTest, WithoutALengthOneEventAtZero) {
  installers_.serve(
      "/dl", {5 * 1024 * 1024, false, "attachment; filename*=UTF-8''%E5%AE%89%E8%A3%85.dmg", 200,
              256 * 1024, 0ms});
  service_->download_and_install_update(installers_.base_url() + "/dl", "");
  const auto seen = events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].progress, 0);
  EXPECT_EQ(seen[0].total, 0);
  EXPECT_TRUE(fs::exists(dir_ / "安装.dmg"));
}

TEST_F(UpdateServiceTest, VerificationFailureAndRefusedAddresses) {
  installers_.serve("/files/a.exe", {10000, true, "", 200, 4096, 0ms});
  EXPECT_EQ(service_->download_and_install_update(installers_.base_url() + "/files/a.exe", 20000),
            (Json{{"success", false}, {"message", "文件验证失败"}}));
  EXPECT_EQ(
      service_->download_and_install_update(installers_.base_url() + "/missing.exe", "")["message"],
      "下载失败");
  // Plain http is never fetched.
  const std::size_t before = installers_.request_count();
  testing::LogCapture log;
  EXPECT_EQ(service_->download_and_install_update(backend_.base_url() + "/a.exe", "")["message"],
            "下载失败");
  EXPECT_TRUE(backend_.requests().empty() || backend_.requests().back().path != "/api/a.exe");
  EXPECT_EQ(installers_.request_count(), before);
  EXPECT_TRUE(log.contains("只允许 https"));
  EXPECT_EQ(service_->restart_and_install()["message"], "未找到安装文件，请重新下载");
}

TEST_F(UpdateServiceTest, CancelBetweenChunksLeavesNoFileAndASecondDownloadIsRefused) {
  EXPECT_EQ(service_->cancel_download(),
            (Json{{"success", false}, {"message", "没有正在进行的下载"}}));
  installers_.serve("/slow.exe", {40 * 1024 * 1024, true, "", 200, 1024 * 1024, 50ms});
  Json answer;
  std::thread download([&] {
    answer = service_->download_and_install_update(installers_.base_url() + "/slow.exe", "");
  });
  ASSERT_TRUE(testing::wait_until([&] { return !events().empty(); }, 20s));
  EXPECT_EQ(service_->download_and_install_update(installers_.base_url() + "/slow.exe", ""),
            (Json{{"success", false}, {"message", "已有下载任务进行中"}}));
  EXPECT_EQ(service_->cancel_download(), (Json{{"success", true}, {"message", "正在取消下载..."}}));
  download.join();
  EXPECT_EQ(answer, (Json{{"success", false}, {"message", "下载已取消"}}));
  EXPECT_TRUE(files().empty());
  EXPECT_FALSE(service_->is_downloading());
}

TEST(StartupUpdateCheck, ABackEndThatDoesNotAnswerCostsTheShortTimeOut) {
  // Accepts connections and never answers.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(
      io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  UpdaterContext ctx;
  ctx.server_url = "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) + "/api";
  ctx.installer = std::make_shared<NoLaunch>();
  testing::LogCapture log;
  const auto start = std::chrono::steady_clock::now();
  run_startup_update_check(ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(kStartupCheckTimeoutSeconds, 3);
  EXPECT_TRUE(log.contains("检查更新超时"));
  EXPECT_TRUE(log.contains("✅ 已是最新版本"));
  EXPECT_LT(took, 9s);  // returned within the short time-out, well before the default 10 s
}

}  // namespace
}  // namespace tarnwick::update
