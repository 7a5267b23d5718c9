// The update checker's own rules: versions, listings, file names, verification, and which OS
// checks and commands an installer goes through before it is launched.
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/installer_calls.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"
#include "support/log_capture.hpp"
#include "update/updater.hpp"

namespace tarnwick::update {
namespace {

namespace fs = std::filesystem;
using platform::Os;
using ::testing::ElementsAre;

struct OsScope {
  explicit OsScope(Os os) { platform::set_os_for_testing(os); }
  ~OsScope() { platform::reset_os_for_testing(); }
};

TEST(CompareVersions, NumericPieceByPiece) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"1.10.0", "1.9.9", 1},     {"v1.10.0", "1.9.9", 1},
      {"1.9.9", "v1.10.0", -1},   {"1.5", "1.5.0", 0},
      {"1.5.0", "1.5", 0},        {"1.5.8-beta", "1.5.8", 0},
      {"1.5.8", "1.5.8-beta", 0}, {"2", "1.99.99", 1},
      {"1.5.10", "1.5.9", 1},     {"", "1.0", 0},
      {"1..2", "1.0.2", 0},       {"99999999999999999999.0", "1.0", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
  }
}

Json listing(Json releases) {
  return Json{
      {"code", 200},
      {"data", {{"Response", {{"ReleasePageList", {{"TotalCount", 1}, {"Releases", releases}}}}}}}};
}

Json release(const char* tag_key, const char* tag, std::vector<std::string> names) {
  Json attachments = Json::array();
  for (const auto& n : names) {
    attachments.push_back(Json{{"AttachmentName", n},
                               {"AttachmentDownloadUrl", "https://dl.example/" + n},
                               {"AttachmentSize", 2048}});
  }
  return Json{{"Id", 7}, {"Title", "t"}, {tag_key, tag}, {"ReleaseAttachment", attachments}};
}

std::vector<std::string> asset_names(const UpdateCheck& check) {
  std::vector<std::string> names;
  if (check.info) {
    for (const auto& a : (*check.info)["assets"]) names.push_back(a["name"].get<std::string>());
  }
  return names;
}

TEST(ReleaseListing, NavigationRules) {
  OsScope windows(Os::windows);
  {
    const auto check = read_release_listing(
        listing(Json::array({release("TagName", "v1.6.0", {"Tarnwick-1.6.0-windows.exe"})})), "");
    ASSERT_TRUE(check.available);
    EXPECT_EQ((*check.info)["version"], "1.6.0");
    EXPECT_EQ((*check.info)["assets"][0],
              (Json{{"url", "https://dl.example/Tarnwick-1.6.0-windows.exe"},
                    {"size", 2048},
                    {"name", "Tarnwick-1.6.0-windows.exe"}}));
  }
  // tag_name stands in for a missing TagName.
  EXPECT_TRUE(
      read_release_listing(listing(Json::array({release("tag_name", "1.6.0", {"setup.exe"})})), "")
          .available);
  // An Error member wins over everything else.
  Json with_error = listing(Json::array({release("TagName", "9.0.0", {"setup.exe"})}));
  with_error["data"]["Response"]["Error"] = {{"Code", "Forbidden"}};
  {
    testing::LogCapture log;
    EXPECT_FALSE(read_release_listing(with_error, "").available);
    EXPECT_TRUE(log.contains("[更新检查] CODING API 错误: [Forbidden] 未知错误"));
  }
  EXPECT_FALSE(read_release_listing(listing(Json::array()), "").available);
  EXPECT_FALSE(read_release_listing(Json::object(), "").available);
  EXPECT_FALSE(read_release_listing(Json{{"data", {{"Response", Json::object()}}}}, "").available);
  // Not newer, or no version.
  EXPECT_FALSE(
      read_release_listing(listing(Json::array({release("TagName", "1.5.8", {"a.exe"})})), "")
          .available);
  EXPECT_FALSE(read_release_listing(listing(Json::array({release("TagName", "v", {"a.exe"})})), "")
                   .available);
  // Nothing for this platform.
  EXPECT_FALSE(
      read_release_listing(listing(Json::array({release("TagName", "2.0", {"a.dmg"})})), "")
          .available);
}

TEST(ReleaseListing, AttachmentChoicePerPlatformAndArchitecture) {
  const std::vector<std::string> names = {
      "T-windows-x64.exe", "T-macos-x64.dmg", "T-macos-arm64.dmg",
      "T-universal.pkg",   "T.pkg",           "notes.txt"};
  const Json body = listing(Json::array({release("TagName", "2.0.0", names)}));
  {
    OsScope os(Os::windows);
    EXPECT_THAT(asset_names(read_release_listing(body, "amd64")), ElementsAre("T-windows-x64.exe"));
  }
  {
    OsScope os(Os::macos);
    testing::LogCapture log;
    EXPECT_THAT(asset_names(read_release_listing(body, "arm64")),
                ElementsAre("T-macos-arm64.dmg", "T-universal.pkg", "T.pkg"));
    EXPECT_TRUE(log.contains("[更新检查] 跳过不匹配当前架构的 macOS 安装包: T-macos-x64.dmg"));
    EXPECT_THAT(asset_names(read_release_listing(body, "x86_64")),
                ElementsAre("T-macos-x64.dmg", "T-universal.pkg", "T.pkg"));
  }
  {
    OsScope os(Os::other);
    EXPECT_FALSE(read_release_listing(body, "x86_64").available);
  }
}

TEST(MacosArch, Table) {
  struct Case {
    const char* name;
    const char* arch;
    bool match;
  };
  const Case cases[] = {
      {"a-arm64.dmg", "arm64", true},      {"a-x64.dmg", "arm64", false},
      {"a-universal2.dmg", "arm64", true}, {"a.dmg", "arm64", true},
      {"a-AMD64.dmg", "aarch64", false},   {"a-x86_64.pkg", "x86_64", true},
      {"a-arm64.pkg", "x86_64", false},    {"a-arm64.pkg", "riscv64", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(_is_matching_macos_arch(c.name, c.arch), c.match) << c.name << " on " << c.arch;
  }
}

TEST(DownloadFileName, ContentDispositionAndUrl) {
  struct Case {
    Os os;
    const char* url;
    const char* disposition;
    const char* expected;
  };
  const Case cases[] = {
      {Os::windows, "https://h/x/a.exe", "", "a.exe"},
      {Os::windows, "https://h/x/%E5%AE%89%E8%A3%85.exe?sig=1", "", "安装.exe"},
      {Os::windows, "https://h/dl", "attachment; filename=\"Setup 1.6.exe\"", "Setup 1.6.exe"},
      {Os::windows, "https://h/dl", "attachment; filename=plain.exe; size=3", "plain.exe"},
      {Os::windows, "https://h/dl",
       "attachment; filename=\"fallback.exe\"; FILENAME*=UTF-8''%E5%AE%89%E8%A3%85%20v2.exe",
       "安装 v2.exe"},
      {Os::macos, "https://h/dl", "attachment; filename*=utf-8''%22quoted%22.pkg",
       "update-installer.pkg"},
      {Os::windows, "https://h/a.zip", "", "update-installer.exe"},
      {Os::macos, "https://h/a.zip", "", "update-installer.pkg"},
      {Os::other, "https://h/a.zip", "", "update-installer.bin"},
      {Os::other, "https://h/a.dmg", "", "a.dmg"},
      // Names that try to leave the temporary folder keep only their last component, or are
      // replaced when nothing usable is left.
      {Os::windows, "https://h/dl", "attachment; filename=\"..\\..\\Windows\\evil.exe\"",
       "evil.exe"},
      {Os::windows, "https://h/dl", "attachment; filename*=UTF-8''..%2F..%2Fetc%2Fevil.exe",
       "evil.exe"},
      {Os::windows, "https://h/x/..%2f..%2fevil.exe", "", "evil.exe"},
      {Os::windows, "https://h/dl", "attachment; filename=\"C:evil.exe\"", "update-installer.exe"},
      {Os::windows, "https://h/dl", "attachment; filename*=UTF-8''a%00.exe",
       "update-installer.exe"},
      {Os::windows, "https://h/dl", "attachment; filename=\".exe\"", "update-installer.exe"},
      {Os::windows, "https://h/%2E%2E", "", "update-installer.exe"},
  };
  for (const auto& c : cases) {
    OsScope os(c.os);
    EXPECT_EQ(_resolve_download_filename(c.url, c.disposition), c.expected)
        << c.url << " / " << c.disposition;
  }
}

class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("updater-test-" + std::to_string(tarnwick::platform::current_process_id()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path make(const std::string& name, std::size_t size) {
    const fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    return p;
  }
  fs::path dir_;
};

TEST_F(TempFiles, VerificationSizes) {
  constexpr std::int64_t published = 100000;
  EXPECT_TRUE(verify_file(make("a.exe", published - 4096), published));
  EXPECT_TRUE(verify_file(make("b.dmg", published + 4096), published));
  EXPECT_FALSE(verify_file(make("c.pkg", published - 4097), published));
  EXPECT_FALSE(verify_file(make("update-installer.bin", published - 1), published));
  EXPECT_TRUE(verify_file(make("update-installer2.bin", published), published));
  EXPECT_TRUE(verify_file(make("d.exe", 10), 0));
  EXPECT_TRUE(verify_file(make("empty.exe", 0), 0));
  EXPECT_FALSE(verify_file(dir_ / "missing.exe", 0));
}

struct ExitCalled {
  int status;
};

class FakeInstallerCalls : public platform::InstallerCalls {
 public:
  bool verify_authenticode(const fs::path& file, std::string& error) override {
    log.push_back("authenticode:" + file.filename().string());
    if (!trusted) error = "untrusted";
    return trusted;
  }
  bool shell_open(const fs::path& file, std::string&) override {
    log.push_back("shell_open:" + file.filename().string());
    return opens;
  }
  int run_command(const std::vector<std::string>& argv, std::string&) override {
    std::string line = "run:";
    for (const auto& a : argv)
      line += (line.size() > 4 ? " " : "") + fs::path(a).filename().string();
    log.push_back(line);
    if (argv[0] == "open") return opens ? 0 : 1;
    return trusted ? 0 : 1;
  }
  std::string machine_arch() override { return "arm64"; }
  [[noreturn]] void exit_now(int status) override { throw ExitCalled{status}; }

  bool trusted = true;
  bool opens = true;
  std::vector<std::string> log;
};

TEST_F(TempFiles, InstallChecksThePublisherBeforeLaunching) {
  auto calls = std::make_shared<FakeInstallerCalls>();
  UpdaterContext ctx;
  ctx.installer = calls;
  const fs::path exe = make("setup.exe", 10);
  const fs::path pkg = make("setup.pkg", 10);
  const fs::path dmg = make("setup.dmg", 10);
  {
    OsScope os(Os::windows);
    try {
      install_update(ctx, exe);
      ADD_FAILURE() << "the process should have ended";
    } catch (const ExitCalled& exit) {
      EXPECT_EQ(exit.status, 0);
    }
    EXPECT_THAT(calls->log, ElementsAre("authenticode:setup.exe", "shell_open:setup.exe"));
    calls->log.clear();
    calls->trusted = false;
    EXPECT_FALSE(install_update(ctx, exe));
    EXPECT_THAT(calls->log, ElementsAre("authenticode:setup.exe"));
    calls->log.clear();
    calls->trusted = true;
    calls->opens = false;
    EXPECT_FALSE(install_update(ctx, exe));
    calls->opens = true;
  }
  {
    OsScope os(Os::macos);
    calls->log.clear();
    EXPECT_THROW(install_update(ctx, pkg), ExitCalled);
    EXPECT_THAT(calls->log,
                ElementsAre("run:pkgutil --check-signature setup.pkg",
                            "run:spctl --assess --type install setup.pkg", "run:open setup.pkg"));
    calls->log.clear();
    EXPECT_THROW(install_update(ctx, dmg), ExitCalled);
    EXPECT_THAT(calls->log,
                ElementsAre("run:spctl --assess --type open --context context:primary-signature "
                            "setup.dmg",
                            "run:open setup.dmg"));
    calls->log.clear();
    calls->trusted = false;
    EXPECT_FALSE(install_update(ctx, dmg));
    EXPECT_FALSE(verify_installer_signature(ctx, dmg));
    calls->trusted = true;
    testing::LogCapture log;
    EXPECT_FALSE(install_update(ctx, exe));
    EXPECT_TRUE(log.contains("不支持的 macOS 安装包格式: .exe"));
    EXPECT_FALSE(install_update(ctx, make("noext", 1)));
    EXPECT_TRUE(log.contains("不支持的 macOS 安装包格式: 无扩展名"));
  }
  {
    OsScope os(Os::other);
    calls->log.clear();
    testing::LogCapture log;
    EXPECT_TRUE(verify_installer_signature(ctx, dmg));
    EXPECT_FALSE(install_update(ctx, dmg));
    EXPECT_TRUE(calls->log.empty());
    EXPECT_TRUE(log.contains("不支持的平台: "));
  }
  EXPECT_FALSE(install_update(ctx, dir_ / "missing.exe"));
}

}  // namespace
}  // namespace tarnwick::update
