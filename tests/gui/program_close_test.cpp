// The real program's end: closed from the window manager's close button and its question,
// ended by a termination signal during a broadcast, and started a second time while it runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "fakes/backend_server.hpp"
#include "fakes/speech_simulator.hpp"
#include "fakes/static_server.hpp"
#include "support/wait.hpp"
#include "support/wav.hpp"
#include "support/ws_test_client.hpp"
// Last: the X11 headers it includes define macros.
#include "program_fixture.hpp"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Program;
using testing::read_file;
using testing::wait_until;

fs::path fresh_dir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() / (name + std::to_string(::getpid()));
  testing::remove_scratch(dir);
  fs::create_directories(dir);
  return dir;
}

// An observer on the event channel that has seen the self-test page answer its own ping: the
// page and the channel are live.
bool sees_live_events(int ws_port, std::unique_ptr<testing::WsTestClient>& client) {
  if (!wait_until(
          [&] {
            client = std::make_unique<testing::WsTestClient>();
            return client->connect("127.0.0.1", ws_port);
          },
          30s)) {
    return false;
  }
  return wait_until(
      [&] {
        for (const auto& text : client->messages()) {
          if (nlohmann::json::parse(text)["type"] == "selftest_pong") return true;
        }
        return false;
      },
      60s);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

fs::path only_log(const fs::path& dir) {
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(dir / "logs")) logs.push_back(entry.path());
  return logs.size() == 1 ? logs[0] : fs::path();
}

TEST(ProgramEnd, CloseDeclineThenConfirmEndsWithStatusZeroAndTheNextStartGetsEvents) {
  testing::Desktop desktop;
  ASSERT_TRUE(desktop.open());
  const fs::path dir = fresh_dir("tarnwick-gui-close-");
  fakes::StaticServer frontend(TARNWICK_FRONTEND_DIR, 0);
  const testing::ReservedPort reserved;
  const int ws_port = reserved.port();
  const std::vector<std::string> env = {"WS_PORT=" + std::to_string(ws_port),
                                        "DEV_FRONTEND_URL=" + frontend.base_url() + "/?selftest=1"};

  {
    Program program(dir, env);
    ASSERT_TRUE(program.running());
    std::unique_ptr<testing::WsTestClient> observer;
    ASSERT_TRUE(sees_live_events(ws_port, observer)) << program.output();

    ::Window main = 0;
    ASSERT_TRUE(wait_until([&] { return (main = desktop.find("Tarnwick")) != 0; }));
    ::Window dialog = 0;
    // Declined with Escape: the program runs on.
    desktop.request_close(main);
    ASSERT_TRUE(wait_until([&] { return (dialog = desktop.find("确认关闭")) != 0; }))
        << program.output();
    desktop.press(dialog, XK_Escape);
    ASSERT_TRUE(wait_until([&] {
      return program.output().find("🔍 用户取消关闭") != std::string::npos;
    })) << program.output();
    EXPECT_FALSE(program.wait_exit(0ms));
    EXPECT_EQ(desktop.find("Tarnwick"), main);
    // The program logs the answer before the declined dialog has left the screen; until it has,
    // the search below could find that one and press Enter on it.
    ASSERT_TRUE(wait_until([&] { return desktop.find("确认关闭") == 0; }));

    // Confirmed with Enter: the terminal would get its prompt back.
    desktop.request_close(main);
    ASSERT_TRUE(wait_until([&] { return (dialog = desktop.find("确认关闭")) != 0; }))
        << program.output();
    desktop.press(dialog, XK_Return);
    const auto status = program.wait_exit(30s);
    ASSERT_TRUE(status.has_value()) << program.output();
    EXPECT_EQ(*status, 0) << program.output();
    EXPECT_TRUE(testing::port_free(ws_port));
    const std::string log = read_file(only_log(dir));
    EXPECT_NE(log.find("[INFO] 🔍 用户确认关闭"), std::string::npos);
    EXPECT_NE(log.find("[INFO] ✅ 前端数据保存完成（已确认）"), std::string::npos);
    EXPECT_NE(log.find("[INFO] 🔍 清理完成，销毁主窗口..."), std::string::npos);
  }

  // The same port and home again: the page of the new start receives events.
  Program again(dir, env, "again.out");
  std::unique_ptr<testing::WsTestClient> observer;
  EXPECT_TRUE(sees_live_events(ws_port, observer)) << again.output();
  again.stop();
  testing::remove_scratch(dir);
}

TEST(ProgramEnd, CtrlCReachesTheWholeGroupYetThePageStillAnswersTheSave) {
  const fs::path dir = fresh_dir("tarnwick-gui-ctrlc-");
  fakes::StaticServer frontend(TARNWICK_FRONTEND_DIR, 0);
  const testing::ReservedPort reserved;
  const int ws_port = reserved.port();
  Program program(dir,
                  {"WS_PORT=" + std::to_string(ws_port),
                   "DEV_FRONTEND_URL=" + frontend.base_url() + "/?selftest=1"},
                  "program.out", /*own_group=*/true);
  std::unique_ptr<testing::WsTestClient> observer;
  ASSERT_TRUE(sees_live_events(ws_port, observer)) << program.output();

  program.signal_group(SIGINT);
  const auto status = program.wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << program.output();
  EXPECT_EQ(*status, 0);
  const std::string log = read_file(only_log(dir));
  EXPECT_NE(log.find("[INFO] 🔍 收到 SIGINT，开始关闭（不显示确认对话框）"), std::string::npos);
  EXPECT_NE(log.find("[INFO] ✅ 前端数据保存完成（已确认）"), std::string::npos) << log;
  testing::remove_scratch(dir);
}

TEST(ProgramEnd, ASecondStartRaisesTheFirstAndEndsWithStatusZero) {
  const fs::path dir = fresh_dir("tarnwick-gui-second-");
  fakes::StaticServer frontend(TARNWICK_FRONTEND_DIR, 0);
  const testing::ReservedPort reserved;
  const int ws_port = reserved.port();
  const std::vector<std::string> env = {"WS_PORT=" + std::to_string(ws_port),
                                        "DEV_FRONTEND_URL=" + frontend.base_url() + "/?selftest=1"};
  Program first(dir, env);
  std::unique_ptr<testing::WsTestClient> observer;
  ASSERT_TRUE(sees_live_events(ws_port, observer)) << first.output();

  Program second(dir, env, "second.out");
  const auto status = second.wait_exit(30s);
  ASSERT_TRUE(status.has_value()) << second.output();
  EXPECT_EQ(*status, 0);
  const std::string said = second.output();
  EXPECT_NE(said.find("⚠️ 检测到已有实例在运行，尝试激活窗口..."),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("✅ 已激活现有窗口"), std::string::npos) << said;
  EXPECT_NE(said.find("Tarnwick 已在运行，本次启动结束"), std::string::npos) << said;
  EXPECT_EQ(said.find("WebSocket 服务器已启动"), std::string::npos) << said;
  EXPECT_TRUE(wait_until(
      [&] { return first.output().find("🔍 另一次启动请求显示主窗口") != std::string::npos; }));
  EXPECT_FALSE(first.wait_exit(0ms));
  first.stop();
  testing::remove_scratch(dir);
}

TEST(ProgramEnd, SigtermDuringABroadcastStoresClosesLogsOutAndEndsWithStatusZero) {
  const fs::path dir = fresh_dir("tarnwick-gui-sigterm-");
  const fs::path wav = dir / "speech.wav";
  testing::write_tone_wav(wav);
  testing::TranscribeStandIns stand_ins;
  fakes::BackendServer& backend = stand_ins.backend;
  const testing::ReservedPort reserved;
  const int ws_port = reserved.port();
  Program program(dir, stand_ins.env(ws_port, wav));
  ASSERT_TRUE(program.running());
  std::unique_ptr<testing::WsTestClient> client;
  ASSERT_TRUE(wait_until(
      [&] {
        client = std::make_unique<testing::WsTestClient>();
        return client->connect("127.0.0.1", ws_port);
      },
      30s));
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& text : client->messages()) {
          if (nlohmann::json::parse(text)["type"] == "selftest_transcribe_done") return true;
        }
        return false;
      },
      60s))
      << program.output();
  // The broadcast runs on with its lines stored.
  ASSERT_TRUE(wait_until([&] { return backend.requests_to("POST", "/transcripts").size() == 2; }));

  program.signal(SIGTERM);
  const auto status = program.wait_exit(60s);
  ASSERT_TRUE(status.has_value()) << program.output();
  EXPECT_EQ(*status, 0) << program.output();

  std::vector<std::string> calls;
  for (const auto& r : backend.requests()) calls.push_back(r.method + " " + r.path);
  const std::string session =
      "/api/sessions/" + nlohmann::json::parse(backend.dump_table("sessions"))[0]["id"].dump();
  const auto at = [&](const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) - calls.begin();
  };
  const auto last_transcript =
      (calls.rend() - std::find(calls.rbegin(), calls.rend(), "POST /api/transcripts")) - 1;
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST /api/transcripts"), 2)
      << ::testing::PrintToString(calls);
  EXPECT_LT(last_transcript, at("PUT " + session)) << ::testing::PrintToString(calls);
  EXPECT_LT(at("PUT " + session), at("POST /api/auth/logout")) << ::testing::PrintToString(calls);
  EXPECT_LT(at("POST /api/auth/logout"), static_cast<long>(calls.size()));

  // Every line the program wrote before it ended is in its log file, debug lines included.
  const auto file_lines = lines_of(read_file(only_log(dir)));
  const std::set<std::string> in_file(file_lines.begin(), file_lines.end());
  std::size_t checked = 0;
  for (const auto& line : lines_of(program.output())) {
    if (line.size() < 24 || line[4] != '-' || line.find(" [") != 23) continue;  // not ours
    EXPECT_TRUE(in_file.count(line)) << line;
    ++checked;
  }
  EXPECT_GT(checked, 10u);
  EXPECT_EQ(file_lines.back().substr(24), "[INFO] 🔍 清理完成，销毁主窗口...");
  testing::remove_scratch(dir);
}

}  // namespace
}  // namespace tarnwick
