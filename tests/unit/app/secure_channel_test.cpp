#include "app/secure_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/paths.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "unit/channel/cert_test_util.hpp"
#include "unit/channel/fake_cert_store.hpp"

namespace tarnwick::channel {
namespace {

using channel::testing::EnvOverride;
using channel::testing::OsOverride;
using channel::testing::PackagedBuild;
using channel::testing::TempDir;
using tarnwick::testing::LogCapture;

using app::build_startup_error_html;
using app::CERT_RESTART_ENV;
using app::html_escape;
using app::PreflightAction;
using app::PreflightHooks;
using app::PreflightOutcome;
using app::prepare_windows_remote_wss_environment;
using app::ProcessStarter;
using app::relaunch_current_process;

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

TEST(StartupErrorPage, EveryTextIsEscapedAndEmptyDetailsAreDropped) {
  const std::string html = build_startup_error_html(
      "<b>\"标题\"</b>", "a & b 'c'", {"", "<script>alert(1)</script>", "", "证书目录：C:\\x"});
  EXPECT_EQ(html.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_NE(html.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
  EXPECT_NE(html.find("name=\"viewport\""), std::string::npos);
  EXPECT_NE(html.find("<title>&lt;b&gt;&quot;标题&quot;&lt;/b&gt;</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>&lt;b&gt;&quot;标题&quot;&lt;/b&gt;</h1>"), std::string::npos);
  EXPECT_NE(html.find("<p>a &amp; b &#x27;c&#x27;</p>"), std::string::npos);
  EXPECT_NE(html.find("<ul><li>&lt;script&gt;alert(1)&lt;/script&gt;</li><li>证书目录：C:\\x</li>"
                      "</ul>"),
            std::string::npos);
  EXPECT_EQ(count_of(html, "<li>"), 2u);
  EXPECT_EQ(html.find("<script"), std::string::npos);
  EXPECT_EQ(html.find("<b>"), std::string::npos);
  EXPECT_NE(html.find("<span class=\"badge\">本地安全连接初始化失败</span>"), std::string::npos);

  for (const std::vector<std::string>& details :
       {std::vector<std::string>{}, std::vector<std::string>{"", ""}}) {
    const std::string bare = build_startup_error_html("t", "m", details);
    EXPECT_EQ(bare.find("<ul"), std::string::npos);
    EXPECT_EQ(bare.find("<li"), std::string::npos);
  }
}

TEST(StartupErrorPage, LooksAsTheHostsExpect) {
  const std::string html = build_startup_error_html("t", "m", {"d"});
  for (const char* rule : {
           "font-family:'Segoe UI','PingFang SC','Microsoft YaHei',sans-serif",
           "background:#f7f2ef;color:#231815",
           "min-height:100vh;display:flex;align-items:center;justify-content:center;padding:32px",
           "width:min(720px,100%);background:#fff;border:1px solid #eadbd2;border-radius:20px;"
           "padding:32px;box-shadow:0 18px 40px rgba(35,24,21,.08)",
           "border-radius:999px;background:#fff1ee;color:#b42318;font-size:13px;font-weight:600;"
           "padding:6px 12px",
           "h1{font-size:28px;line-height:1.25;margin:18px 0 12px;}",
           "color:#5f2b2b;font-size:15px;line-height:1.7",
           "ul{margin:16px 0 0;padding-left:20px;color:#5f2b2b;line-height:1.6;}",
       }) {
    EXPECT_NE(html.find(rule), std::string::npos) << rule;
  }
  // Badge, heading, message, list: in this order inside the card.
  const auto badge = html.find("class=\"badge\"");
  const auto heading = html.find("<h1>");
  const auto message = html.find("<p>");
  const auto list = html.find("<ul>");
  EXPECT_LT(html.find("class=\"card\""), badge);
  EXPECT_LT(badge, heading);
  EXPECT_LT(heading, message);
  EXPECT_LT(message, list);
}

// --- the pre-flight's decisions ---------------------------------------------------------------

class Preflight : public ::testing::Test {
 protected:
  PreflightOutcome run(WssCertificateResult result) {
    PreflightHooks hooks;
    hooks.prepare_certificates = [this, result] {
      ++prepare_calls_;
      return result;
    };
    hooks.relaunch = [this](const std::string& reason) {
      reasons_.push_back(reason);
      if (relaunch_error_) throw std::runtime_error(*relaunch_error_);
    };
    return prepare_windows_remote_wss_environment(hooks);
  }
  static WssCertificateResult result(bool ready, bool restart,
                                     std::optional<std::string> error = std::nullopt,
                                     std::optional<std::string> dir = "C:\\Users\\a\\certs") {
    WssCertificateResult r;
    r.ready = ready;
    r.restart_required = restart;
    r.error = std::move(error);
    r.cert_dir = std::move(dir);
    return r;
  }

  OsOverride windows_{platform::Os::windows};
  PackagedBuild packaged_;
  EnvOverride mode_{"DESKTOP_FRONTEND_MODE", std::nullopt};
  EnvOverride restarted_{CERT_RESTART_ENV, std::nullopt};
  int prepare_calls_ = 0;
  std::vector<std::string> reasons_;
  std::optional<std::string> relaunch_error_;
  LogCapture log_;
};

TEST_F(Preflight, ReadyGoesOn) {
  const PreflightOutcome outcome = run(result(true, false));
  EXPECT_EQ(outcome.action, PreflightAction::proceed);
  EXPECT_TRUE(outcome.error_html.empty());
  EXPECT_TRUE(reasons_.empty());
  EXPECT_EQ(platform::env("DESKTOP_FRONTEND_MODE"), "remote");
}

TEST_F(Preflight, RestartRequiredRelaunchesOnceAndEnds) {
  const PreflightOutcome outcome = run(result(true, true));
  EXPECT_EQ(outcome.action, PreflightAction::exit_process);
  EXPECT_EQ(reasons_, std::vector<std::string>{"Root CA 首次导入或轮换后需要重启 WebView2"});
}

TEST_F(Preflight, AlreadyRelaunchedShowsThePageInsteadOfRelaunchingAgain) {
  EnvOverride restarted(CERT_RESTART_ENV, "1");
  const PreflightOutcome outcome = run(result(true, true));
  EXPECT_EQ(outcome.action, PreflightAction::show_error_page);
  EXPECT_TRUE(reasons_.empty());
  const std::string& html = outcome.error_html;
  EXPECT_NE(html.find("<h1>本地安全连接尚未生效</h1>"), std::string::npos);
  EXPECT_NE(
      html.find("<p>应用已经更新了本地 Root CA，但当前 WebView2 仍未加载新的信任状态。请关闭所有 "
                "Tarnwick 和 Edge/WebView2 相关进程后再启动。</p>"),
      std::string::npos);
  EXPECT_NE(html.find("<li>日志文件："), std::string::npos);
  EXPECT_NE(html.find("<li>证书目录：C:\\Users\\a\\certs</li>"), std::string::npos);
}

TEST_F(Preflight, OnlyTheValueOneMarksARelaunch) {
  EnvOverride restarted(CERT_RESTART_ENV, "true");
  EXPECT_EQ(run(result(true, true)).action, PreflightAction::exit_process);
}

TEST_F(Preflight, AFailedRelaunchShowsWhy) {
  relaunch_error_ = "CreateProcessW failed, error 2";
  const PreflightOutcome outcome = run(result(true, true, std::nullopt, std::nullopt));
  EXPECT_EQ(outcome.action, PreflightAction::show_error_page);
  EXPECT_EQ(reasons_.size(), 1u);
  EXPECT_TRUE(log_.contains("受控自重启失败: CreateProcessW failed, error 2"));
  const std::string& html = outcome.error_html;
  EXPECT_NE(html.find("<h1>无法完成本地证书更新</h1>"), std::string::npos);
  EXPECT_NE(
      html.find("<p>应用已经安装 Root CA，但重启步骤失败：CreateProcessW failed, error 2</p>"),
      std::string::npos);
  EXPECT_NE(html.find("<ul><li>请先退出当前应用，然后手动重新启动一次。</li><li>日志文件："),
            std::string::npos);
  EXPECT_NE(html.find("<li>证书目录：未知</li></ul>"), std::string::npos);
}

TEST_F(Preflight, NotReadyShowsTheErrorOrTheDefaultText) {
  const struct {
    std::optional<std::string> error;
    std::string message;
  } cases[] = {
      {"无法将本地 Root CA 导入 Windows 当前用户受信任根证书存储",
       "无法将本地 Root CA 导入 Windows 当前用户受信任根证书存储"},
      {"", "本地 Root CA 或 localhost 服务器证书初始化失败。"},
      {std::nullopt, "本地 Root CA 或 localhost 服务器证书初始化失败。"},
  };
  for (const auto& c : cases) {
    const PreflightOutcome outcome = run(result(false, false, c.error));
    EXPECT_EQ(outcome.action, PreflightAction::show_error_page);
    const std::string& html = outcome.error_html;
    EXPECT_NE(html.find("<h1>无法建立本地安全连接</h1>"), std::string::npos);
    EXPECT_NE(html.find("<p>" + c.message + "</p>"), std::string::npos) << c.message;
    EXPECT_NE(
        html.find(
            "<ul><li>正式版需要使用受信任的 wss://localhost:8765 实时连接。</li><li>日志文件："),
        std::string::npos);
  }
  EXPECT_TRUE(reasons_.empty());
}

TEST_F(Preflight, AnUnexpectedFailureOfThePreparationShowsThePage) {
  PreflightHooks hooks;
  hooks.prepare_certificates = []() -> WssCertificateResult {
    throw std::filesystem::filesystem_error("create_directories", "C:/x/certs",
                                            std::make_error_code(std::errc::permission_denied));
  };
  hooks.relaunch = [this](const std::string& reason) { reasons_.push_back(reason); };
  const PreflightOutcome outcome = prepare_windows_remote_wss_environment(hooks);
  EXPECT_EQ(outcome.action, PreflightAction::show_error_page);
  EXPECT_NE(outcome.error_html.find("<p>本地 Root CA 或 localhost 服务器证书初始化失败。</p>"),
            std::string::npos);
  EXPECT_NE(outcome.error_html.find("<li>证书目录：未知</li>"), std::string::npos);
  EXPECT_TRUE(log_.contains("证书预备异常: "));
  EXPECT_TRUE(reasons_.empty());
}

TEST_F(Preflight, NoCertificateWorkOutsideAWindowsPackagedBuildOrInLocalMode) {
  {
    OsOverride mac(platform::Os::macos);
    EXPECT_EQ(run(result(false, false)).action, PreflightAction::proceed);
  }
  {
    PackagedBuild development(false);
    EXPECT_EQ(run(result(false, false)).action, PreflightAction::proceed);
  }
  EXPECT_EQ(prepare_calls_, 0);

  EnvOverride local("DESKTOP_FRONTEND_MODE", "  Local ");
  EXPECT_EQ(run(result(false, false)).action, PreflightAction::proceed);
  EXPECT_EQ(prepare_calls_, 0);
  // Written back normalised, for the event channel and a relaunched process.
  EXPECT_EQ(platform::env("DESKTOP_FRONTEND_MODE"), "local");
}

// The same decisions on top of the real certificate preparation, with the fake store.
TEST(PreflightWithCertificates, FirstStartRelaunchesOnceTheRelaunchGoesOnAndASecondChangeStops) {
  OsOverride windows(platform::Os::windows);
  PackagedBuild packaged;
  EnvOverride mode("DESKTOP_FRONTEND_MODE", std::nullopt);
  EnvOverride restarted(CERT_RESTART_ENV, std::nullopt);
  TempDir home;
  const auto store = std::make_shared<channel::testing::FakeCertStore>();
  std::vector<platform::ProcessLaunch> launches;

  PreflightHooks hooks;
  hooks.prepare_certificates = [&] {
    WssPreparationInputs in;
    in.windows_packaged = true;
    in.frontend_mode = platform::env("DESKTOP_FRONTEND_MODE");
    in.cert_dir = [&] {
      std::filesystem::create_directories(home / "certs");
      return home / "certs";
    };
    in.store = store;
    return prepare_windows_wss_certificates(in);
  };
  hooks.relaunch = [&](const std::string& reason) {
    relaunch_current_process(reason,
                             [&](const platform::ProcessLaunch& l) { launches.push_back(l); });
  };

  EXPECT_EQ(prepare_windows_remote_wss_environment(hooks).action, PreflightAction::exit_process);
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(std::count(launches[0].environment.begin(), launches[0].environment.end(),
                       "TARNWICK_CERT_RESTARTED=1"),
            1);
  EXPECT_EQ(store->trusted.size(), 1u);

  // The relaunched process finds the chain in place and opens the main window.
  EnvOverride relaunched(CERT_RESTART_ENV, "1");
  EXPECT_EQ(prepare_windows_remote_wss_environment(hooks).action, PreflightAction::proceed);

  // A root that changes again in the relaunched process does not lead to a second relaunch.
  std::filesystem::remove(home / "certs" / WSS_ROOT_KEY_FILENAME);
  const PreflightOutcome outcome = prepare_windows_remote_wss_environment(hooks);
  EXPECT_EQ(outcome.action, PreflightAction::show_error_page);
  EXPECT_NE(outcome.error_html.find("<h1>本地安全连接尚未生效</h1>"), std::string::npos);
  EXPECT_NE(outcome.error_html.find("<li>证书目录：" + (home / "certs").string() + "</li>"),
            std::string::npos);
  EXPECT_EQ(launches.size(), 1u);
}

// --- the controlled relaunch ---------------------------------------------------------------

TEST(Relaunch, StartsTheSameProgramMarkedAsRelaunched) {
  EnvOverride stale(CERT_RESTART_ENV, "0");
  EnvOverride kept("TARNWICK_RELAUNCH_TEST", "kept value");
  LogCapture log;
  std::optional<platform::ProcessLaunch> started;
  relaunch_current_process("为了测试",
                           [&](const platform::ProcessLaunch& launch) { started = launch; });
  ASSERT_TRUE(started);
  EXPECT_EQ(started->executable, platform::executable_path());
  EXPECT_EQ(started->arguments, platform::current_process_arguments());
  EXPECT_EQ(started->working_directory, std::filesystem::current_path());
  EXPECT_TRUE(started->no_window);
  const auto& env = started->environment;
  EXPECT_EQ(std::count(env.begin(), env.end(), "TARNWICK_CERT_RESTARTED=1"), 1);
  EXPECT_EQ(std::count_if(
                env.begin(), env.end(),
                [](const std::string& e) { return e.rfind("TARNWICK_CERT_RESTARTED=", 0) == 0; }),
            1);
  EXPECT_EQ(std::count(env.begin(), env.end(), "TARNWICK_RELAUNCH_TEST=kept value"), 1);
  EXPECT_TRUE(log.contains("🔄 准备重启应用: 为了测试"));
  // This process keeps its own environment.
  EXPECT_EQ(platform::env(CERT_RESTART_ENV), "0");
}

TEST(Relaunch, TheProcessReallyStartsWithThatEnvironmentAndDirectory) {
  TempDir dir;
  const auto out = dir / "seen.txt";
  platform::ProcessLaunch launch;
#if defined(_WIN32)
  // A program of ours beside this one (tests/windows/launch_probe.cpp) reports what it got.
  launch.executable = platform::executable_path().parent_path() / "launch_probe.exe";
  launch.arguments = {"first arg"};
  launch.environment = {"TARNWICK_CERT_RESTARTED=1",
                        "SystemRoot=" + platform::env("SystemRoot").value_or("")};
#else
  launch.executable = "/bin/sh";
  launch.arguments = {"-c",
                      "printf '%s|%s|%s' \"$TARNWICK_CERT_RESTARTED\" \"$PWD\" \"$1\" > seen.tmp"
                      " && mv seen.tmp seen.txt",
                      "sh", "first arg"};
  launch.environment = {"TARNWICK_CERT_RESTARTED=1", "PATH=/usr/bin:/bin"};
#endif
  launch.working_directory = dir.path();
  platform::start_detached_process(launch);
  // Readable, not merely there: Windows may still hold the renamed file for a moment.
  ASSERT_TRUE(tarnwick::testing::wait_until([&] {
    std::ifstream in(out, std::ios::binary);
    return in && in.peek() != std::ifstream::traits_type::eof();
  }));
  EXPECT_EQ(channel::testing::read_text(out), "1|" + dir.path().string() + "|first arg");

  launch.executable = dir / "no-such-program";
  EXPECT_THROW(platform::start_detached_process(launch), std::runtime_error);
}

}  // namespace
}  // namespace tarnwick::channel
