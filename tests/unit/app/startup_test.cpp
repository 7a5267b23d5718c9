#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <spdlog/spdlog.h>

#include "app/directories.hpp"
#include "app/logging.hpp"
#include "app/single_instance.hpp"
#include "app/startup.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/log_capture.hpp"
#include "ui/headless/headless_toolkit.hpp"

namespace tarnwick::app {
namespace {

class FakeWin32 : public platform::Win32Calls {
 public:
  unsigned long error_after_create = 0;
  bool create_throws = false;
  platform::NativeHandle window = 0;
  std::vector<std::string> calls;

  platform::NativeHandle create_mutex(const std::string& name, unsigned long& last_error) override {
    calls.push_back("create_mutex:" + name);
    if (create_throws) throw std::runtime_error("access denied");
    last_error = error_after_create;
    return 0x10;
  }
  platform::NativeHandle find_window(const std::string& title) override {
    calls.push_back("find_window:" + title);
    return window;
  }
  void show_window(platform::NativeHandle, int command) override {
    calls.push_back("show_window:" + std::to_string(command));
  }
  void set_foreground_window(platform::NativeHandle) override { calls.push_back("foreground"); }
  void close_handle(platform::NativeHandle) override { calls.push_back("close_handle"); }
};

class OnWindows : public ::testing::Test {
 protected:
  void SetUp() override { platform::set_os_for_testing(platform::Os::windows); }
  void TearDown() override { platform::reset_os_for_testing(); }
};

TEST_F(OnWindows, SecondStartRaisesTheFirstWindowAndEnds) {
  auto calls = std::make_shared<FakeWin32>();
  calls->error_after_create = platform::kErrorAlreadyExists;
  calls->window = 0x42;
  SingleInstance instance(calls);
  try {
    instance.preflight();
    FAIL() << "expected the process to end";
  } catch (const ExitRequest& exit) {
    EXPECT_EQ(exit.status, 0);
  }
  const std::vector<std::string> expected = {"create_mutex:Global\\Tarnwick_SingleInstance_Mutex",
                                             "find_window:Tarnwick", "show_window:9", "foreground"};
  EXPECT_EQ(calls->calls, expected);
}

TEST_F(OnWindows, SecondStartWithoutWindowStillEndsAndLogs) {
  auto calls = std::make_shared<FakeWin32>();
  calls->error_after_create = platform::kErrorAlreadyExists;
  SingleInstance instance(calls);
  testing::LogCapture log;
  EXPECT_THROW(instance.ensure(), ExitRequest);
  EXPECT_TRUE(log.contains("⚠️ 检测到已有实例在运行，尝试激活窗口..."));
  EXPECT_TRUE(log.contains("⚠️ 未找到窗口，但检测到实例在运行"));
}

TEST_F(OnWindows, FirstStartGoesOnAndReleasesBeforeRelaunch) {
  auto calls = std::make_shared<FakeWin32>();
  SingleInstance instance(calls);
  EXPECT_TRUE(instance.preflight());
  testing::LogCapture log;
  EXPECT_TRUE(instance.ensure());  // the pre-flight's handle is reused
  EXPECT_EQ(calls->calls.size(), 1u);
  EXPECT_TRUE(log.contains("✅ 单例检查通过，继续启动"));
  instance.release();
  EXPECT_FALSE(instance.holds_handle());
  EXPECT_TRUE(log.contains("✅ 已释放单例互斥锁"));
}

TEST_F(OnWindows, FailingCallsNeverStopStartUp) {
  auto calls = std::make_shared<FakeWin32>();
  calls->create_throws = true;
  SingleInstance instance(calls);
  EXPECT_TRUE(instance.preflight());
  testing::LogCapture log;
  EXPECT_TRUE(instance.ensure());
  EXPECT_TRUE(log.contains("单例检查失败: access denied"));
}

TEST(SingleInstanceElsewhere, NoCallsAtAll) {
  platform::set_os_for_testing(platform::Os::macos);
  auto calls = std::make_shared<FakeWin32>();
  SingleInstance instance(calls);
  EXPECT_TRUE(instance.preflight());
  EXPECT_TRUE(instance.ensure());
  instance.release();
  EXPECT_TRUE(calls->calls.empty());
  platform::reset_os_for_testing();
}

TEST(Directories, PerSystemAndMode) {
  DirectoryInputs in;
  in.home = "/home/u";
  in.is_frozen = true;
  in.os = platform::Os::windows;
  in.local_app_data = "C:/Users/u/AppData/Local";
  EXPECT_EQ(log_dir_for(in), std::filesystem::path("C:/Users/u/AppData/Local/Tarnwick/Logs"));
  EXPECT_EQ(runtime_data_dir_for(in), std::filesystem::path("C:/Users/u/AppData/Local/Tarnwick"));
  in.local_app_data.reset();
  EXPECT_EQ(runtime_data_dir_for(in), std::filesystem::path("/home/u/AppData/Local/Tarnwick"));
  in.os = platform::Os::macos;
  EXPECT_EQ(log_dir_for(in), std::filesystem::path("/home/u/Library/Logs/Tarnwick"));
  EXPECT_EQ(runtime_data_dir_for(in),
            std::filesystem::path("/home/u/Library/Application Support/Tarnwick"));
  in.os = platform::Os::other;
  EXPECT_EQ(log_dir_for(in), std::filesystem::path("/home/u/.Tarnwick/logs"));
  EXPECT_EQ(runtime_data_dir_for(in), std::filesystem::path("/home/u/.local/share/Tarnwick"));
  in.is_frozen = false;  // a development run logs beside the working directory
  EXPECT_EQ(log_dir_for(in), std::filesystem::path("logs"));
  EXPECT_EQ(runtime_data_dir_for(in), std::filesystem::path("/home/u/.local/share/Tarnwick"));
}

TEST(Logging, FileNameBannerAndLineFormat) {
  tarnwick::platform::set_env("TZ", "UTC");
  tzset();
  const auto start = std::chrono::system_clock::from_time_t(1797503249);  // 2026-12-17 10:27:29
  EXPECT_EQ(log_file_name(start), "app_20261217_102729.log");

  const auto dir = std::filesystem::temp_directory_path() /
                   ("tarnwick-log-" + std::to_string(tarnwick::platform::current_process_id()));
  std::filesystem::remove_all(dir);
  const auto previous = spdlog::default_logger();
  const auto first = setup_logging_in(dir, start);
  spdlog::debug("调试");
  spdlog::warn("警告");
  spdlog::error("错误");
  // A 10 MB argument: the line keeps its first 500 characters, cut between whole characters.
  const std::string huge = "参数" + std::string(10 * 1024 * 1024, 'x');
  spdlog::info("Bridge 方法 {} 调用失败: {}", "save_transcript", huge);
  flush_log();
  const auto second = setup_logging_in(dir, start);  // same second: a file of its own
  flush_log();
  spdlog::set_default_logger(previous);
  tarnwick::platform::unset_env("TZ");
  tzset();

  EXPECT_EQ(first.filename(), "app_20261217_102729.log");
  EXPECT_NE(first, second);
  EXPECT_EQ(log_file_path(), second);

  std::vector<std::string> lines;
  {
    // Closed before the folder goes: Windows deletes no file that is open.
    std::ifstream in(first);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  ASSERT_EQ(lines.size(), 8u);
  const std::regex format(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} \[(DEBUG|INFO|WARNING|ERROR)\] .*)");
  for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, format)) << line;
  auto message = [&](std::size_t i) { return lines[i].substr(lines[i].find("] ") + 2); };
  EXPECT_EQ(message(0), "========== Tarnwick 启动 ==========");
  EXPECT_EQ(message(1), "日志文件: " + first.string());
  EXPECT_EQ(message(3), "运行模式: 开发环境");
  EXPECT_NE(lines[4].find("[DEBUG] 调试"), std::string::npos);
  EXPECT_NE(lines[5].find("[WARNING] 警告"), std::string::npos);
  EXPECT_NE(lines[6].find("[ERROR] 错误"), std::string::npos);
  const std::string cut = message(7);
  const std::string head = "Bridge 方法 save_transcript 调用失败: 参数";
  EXPECT_EQ(cut.substr(0, head.size()), head);
  // 34 characters before the x's ("Bridge 方法 save_transcript 调用失败: 参数").
  EXPECT_EQ(cut, head + std::string(500 - 34, 'x') + "…（已截断，共 " +
                     std::to_string(head.size() + huge.size() - 6) + " 字节）");
  std::filesystem::remove_all(dir);
}

TEST(StartupErrorWindow, ShowsThePageWithoutABridge) {
  ui::HeadlessToolkit toolkit;
  const std::string html = "<!DOCTYPE html><p>x</p>";
  create_startup_error_window(toolkit, html);
  const auto windows = toolkit.windows();
  ASSERT_EQ(windows.size(), 1u);
  const ui::WindowOptions& o = windows[0]->options();
  EXPECT_EQ(o.title, "Tarnwick");
  EXPECT_EQ(o.html, html);
  EXPECT_FALSE(o.url);
  EXPECT_EQ(std::make_pair(o.width, o.height), std::make_pair(860, 640));
  EXPECT_EQ(std::make_pair(o.min_width, o.min_height), std::make_pair(760, 540));
  EXPECT_TRUE(o.resizable);
  EXPECT_EQ(o.background_color, "#f7f2ef");
  EXPECT_EQ(o.bridge, nullptr);
}

}  // namespace
}  // namespace tarnwick::app
