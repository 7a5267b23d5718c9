// The real program on the reference front-end: the page calls the bridge, the event comes back on
// the page's own socket, and an outside client sees the whole round trip.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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
using testing::ReservedPort;

TEST(Program, PageBroadcastsThroughTheBridgeAndReceivesOnItsSocket) {
  const fs::path dir = fs::temp_directory_path() / ("tarnwick-gui-" + std::to_string(::getpid()));
  testing::remove_scratch(dir);
  fs::create_directories(dir);
  fakes::StaticServer frontend(TARNWICK_FRONTEND_DIR, 0);
  const ReservedPort reserved;
  const int ws_port = reserved.port();

  Program program(dir, {"WS_PORT=" + std::to_string(ws_port),
                        "DEV_FRONTEND_URL=" + frontend.base_url() + "/?selftest=1"});
  ASSERT_TRUE(program.running());

  // An outside observer on the event channel (no Origin: not a browser page).
  std::unique_ptr<testing::WsTestClient> client;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        client = std::make_unique<testing::WsTestClient>();
        return client->connect("127.0.0.1", ws_port);
      },
      30s))
      << read_file(dir / "program.out");
  testing::WsTestClient& observer = *client;

  // The page pings through ws_broadcast once its socket is open, and answers the ping that
  // reaches that socket with a pong carrying what it got and get_platform's answer.
  nlohmann::json pong;
  std::string ping_text;
  const bool done = testing::wait_until(
      [&] {
        for (const auto& text : observer.messages()) {
          const auto msg = nlohmann::json::parse(text);
          if (msg["type"] == "selftest_ping") ping_text = text;
          if (msg["type"] == "selftest_pong") {
            pong = msg["data"];
            return true;
          }
        }
        return false;
      },
      60s);
  ASSERT_TRUE(done) << read_file(dir / "program.out");
  EXPECT_EQ(pong["platform"], "linux");
  EXPECT_EQ(pong["received"]["text"], "你好");
  const std::string nonce = pong["nonce"];
  EXPECT_EQ(ping_text, "{\"type\": \"selftest_ping\", \"data\": {\"nonce\": \"" + nonce +
                           "\", \"text\": \"\\u4f60\\u597d\"}}");

  // The start-up wrote its log file with the banner.
  program.stop();
  std::vector<fs::path> logs;
  for (const auto& entry : fs::directory_iterator(dir / "logs")) logs.push_back(entry.path());
  ASSERT_EQ(logs.size(), 1u);
  const std::string log = read_file(logs[0]);
  EXPECT_NE(log.find("[INFO] ========== Tarnwick 启动 =========="), std::string::npos);
  EXPECT_NE(log.find("[INFO] 运行模式: 开发环境"), std::string::npos);
  EXPECT_NE(log.find("[INFO] 🚀 WebSocket 服务器已启动: ws://localhost:" + std::to_string(ws_port)),
            std::string::npos);
  EXPECT_NE(log.find("[INFO] 应用启动完成"), std::string::npos);
  testing::remove_scratch(dir);
}

// The reference front-end's login screen and broadcast controls on the real program: the page
// logs in, hands the token over, starts and ends a broadcast, all against the back-end stand-in.
TEST(Program, ThePageLogsInAndRunsOneBroadcastOnTheBackEnd) {
  const fs::path dir =
      fs::temp_directory_path() / ("tarnwick-gui-login-" + std::to_string(::getpid()));
  testing::remove_scratch(dir);
  fs::create_directories(dir);
  fakes::StaticServer frontend(TARNWICK_FRONTEND_DIR, 0);
  fakes::BackendServer backend;
  const ReservedPort reserved;
  const int ws_port = reserved.port();

  Program program(dir,
                  {"WS_PORT=" + std::to_string(ws_port), "DEV_SERVER_URL=" + backend.base_url(),
                   "DEV_FRONTEND_URL=" + frontend.base_url() + "/?selftest=login"});
  ASSERT_TRUE(program.running());

  std::unique_ptr<testing::WsTestClient> client;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        client = std::make_unique<testing::WsTestClient>();
        return client->connect("127.0.0.1", ws_port);
      },
      30s))
      << read_file(dir / "program.out");

  nlohmann::json outcome;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        for (const auto& text : client->messages()) {
          const auto msg = nlohmann::json::parse(text);
          if (msg["type"] == "selftest_login_done") {
            outcome = msg["data"];
            return true;
          }
        }
        return false;
      },
      60s))
      << read_file(dir / "program.out");
  EXPECT_EQ(outcome["ok"], true) << outcome.dump();

  // The login, the hand-over's configuration and last-login, then the broadcast's own calls;
  // the start-up update check once, beside them (it runs while the window opens).
  EXPECT_TRUE(testing::wait_until(
      [&] { return !backend.requests_to("GET", "/coding/check-update").empty(); }, 10s));
  std::vector<std::string> calls;
  int update_checks = 0;
  for (const auto& r : backend.requests()) {
    if (r.method == "GET" && r.path == "/api/sessions") continue;  // history, as the page likes
    // The page asks for its saved room address as soon as the bridge is up, beside the login;
    // once the host holds the token that request may fall anywhere among these.
    if (r.method == "GET" && r.path == "/api/settings") continue;
    if (r.method == "GET" && r.path == "/api/coding/check-update") {
      ++update_checks;
      continue;
    }
    calls.push_back(r.method + " " + r.path);
  }
  EXPECT_EQ(update_checks, 1);
  const std::vector<std::string> expected_start = {"POST /api/auth/login", "GET /api/env",
                                                   "GET /api/env", "POST /api/auth/last-login"};
  ASSERT_GE(calls.size(), expected_start.size()) << ::testing::PrintToString(calls);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 4), expected_start)
      << ::testing::PrintToString(calls);
  const auto creates = backend.requests_to("POST", "/sessions");
  ASSERT_EQ(creates.size(), 1u);
  const std::string session_path =
      "/sessions/" + nlohmann::json::parse(backend.dump_table("sessions"))[0]["id"].dump();
  const auto closes = backend.requests_to("PUT", session_path);
  ASSERT_EQ(closes.size(), 1u) << ::testing::PrintToString(calls);
  EXPECT_TRUE(nlohmann::json::parse(closes[0].body)["duration"].is_number_integer());

  program.stop();
  testing::remove_scratch(dir);
}

// A newcomer's path on the reference front-end: log in, start a broadcast, transcribe a test
// file; the speech stand-in's lines reach the page, the event channel and the back-end.
TEST(Program, ThePageTranscribesATestFileThroughTheSpeechServiceStandIn) {
  const fs::path dir =
      fs::temp_directory_path() / ("tarnwick-gui-transcribe-" + std::to_string(::getpid()));
  testing::remove_scratch(dir);
  fs::create_directories(dir);
  const fs::path wav = dir / "speech.wav";
  testing::write_tone_wav(wav);

  testing::TranscribeStandIns stand_ins;
  fakes::BackendServer& backend = stand_ins.backend;
  const ReservedPort reserved;
  const int ws_port = reserved.port();
  Program program(dir, stand_ins.env(ws_port, wav));
  ASSERT_TRUE(program.running());

  std::unique_ptr<testing::WsTestClient> client;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        client = std::make_unique<testing::WsTestClient>();
        return client->connect("127.0.0.1", ws_port);
      },
      30s))
      << read_file(dir / "program.out");

  nlohmann::json outcome;
  std::vector<std::string> updates;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        updates.clear();
        bool done = false;
        for (const auto& text : client->messages()) {
          const auto msg = nlohmann::json::parse(text);
          if (msg["type"] == "transcript_update") updates.push_back(msg["data"]["text"]);
          if (msg["type"] == "selftest_transcribe_done") {
            outcome = msg["data"];
            done = true;
          }
        }
        return done && updates.size() == 2;
      },
      60s))
      << read_file(dir / "program.out") << outcome.dump();
  EXPECT_EQ(outcome["ok"], true) << outcome.dump();
  EXPECT_EQ(outcome["lines"][0], "直播开始了。") << outcome.dump();
  EXPECT_EQ(outcome["overlay"], (nlohmann::json{{"visible", true}}));
  EXPECT_EQ(updates, (std::vector<std::string>{"直播开始了。", "欢迎大家"}));

  // The viewer was made for the session, and every line was stored against it.
  EXPECT_EQ(backend.requests_to("POST", "/viewers").size(), 1u);
  EXPECT_TRUE(
      testing::wait_until([&] { return backend.requests_to("POST", "/transcripts").size() == 2; }));
  ASSERT_EQ(stand_ins.speech.connection_count(), 1u);
  EXPECT_TRUE(stand_ins.speech.connections()[0].violations.empty());

  program.stop();
  testing::remove_scratch(dir);
}

// Lines whose save the back-end refused with a 5xx wait in the outbox, a file in the runtime data
// directory; the program is then killed outright, and the next start, once the page has logged
// in again, sends them first, in the order they were spoken.
TEST(Program, KeptLinesOutliveAKillAndLandAtTheNextStart) {
  const fs::path dir =
      fs::temp_directory_path() / ("tarnwick-gui-outbox-" + std::to_string(::getpid()));
  testing::remove_scratch(dir);
  fs::create_directories(dir);
  const fs::path wav = dir / "speech.wav";
  testing::write_tone_wav(wav);

  testing::TranscribeStandIns stand_ins;
  fakes::BackendServer& backend = stand_ins.backend;
  backend.set_fail_status(503, "/transcripts");
  const auto kept = [&](const std::string& out) {
    std::size_t n = 0;
    const std::string line = "POST /transcripts 未送达";
    for (auto at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++n;
    return n;
  };
  {
    const ReservedPort reserved;
    Program first(dir, stand_ins.env(reserved.port(), wav), "first.out");
    ASSERT_TRUE(first.running());
    ASSERT_TRUE(testing::wait_until([&] { return kept(first.output()) == 2; }, 60s))
        << first.output();
    first.signal(SIGKILL);
    ASSERT_TRUE(first.wait_exit(10s)) << first.output();
  }
  EXPECT_EQ(nlohmann::json::parse(backend.dump_table("transcripts")).size(), 0u);
  ASSERT_TRUE(fs::exists(dir / "home" / ".local" / "share" / "Tarnwick" / "outbox.sqlite3"));

  backend.set_fail_status(std::nullopt);
  const ReservedPort reserved;
  Program second(dir, stand_ins.env(reserved.port(), wav), "second.out");
  ASSERT_TRUE(second.running());
  nlohmann::json stored;
  ASSERT_TRUE(testing::wait_until(
      [&] {
        stored = nlohmann::json::parse(backend.dump_table("transcripts"));
        return stored.size() == 4;
      },
      60s))
      << second.output() << stored.dump();
  // The first run's two lines, then the second run's own.
  std::vector<std::string> texts;
  for (const auto& row : stored) texts.push_back(row["text"]);
  EXPECT_EQ(texts,
            (std::vector<std::string>{"直播开始了。", "欢迎大家", "直播开始了。", "欢迎大家"}))
      << stored.dump();
  EXPECT_NE(stored[0]["viewer_id"], stored[2]["viewer_id"]) << stored.dump();
  EXPECT_NE(second.output().find("上次留下 2 条待发记录"), std::string::npos) << second.output();

  second.stop();
  testing::remove_scratch(dir);
}

// A front-end that is not up when the program starts: the main window shows our page and tries
// again until it is, and only then does the log say the window loaded; the page then works.
TEST(Program, AFrontEndNotUpYetIsWaitedForAndThenWorks) {
  const fs::path dir =
      fs::temp_directory_path() / ("tarnwick-gui-late-" + std::to_string(::getpid()));
  testing::remove_scratch(dir);
  fs::create_directories(dir);
  const ReservedPort ws_reserved;
  const int ws_port = ws_reserved.port();
  // Bound but not listening: the program's first loads are refused until the server takes it.
  const ReservedPort frontend_reserved;
  const int frontend_port = frontend_reserved.port();
  const std::string origin = "http://127.0.0.1:" + std::to_string(frontend_port);

  Program program(
      dir, {"WS_PORT=" + std::to_string(ws_port), "DEV_FRONTEND_URL=" + origin + "/?selftest=1"});
  ASSERT_TRUE(program.running());
  const auto logged = [&](const std::string& line) {
    return program.output().find(line) != std::string::npos;
  };
  ASSERT_TRUE(testing::wait_until([&] { return logged("❌ 前端页面无法加载: " + origin); }, 30s))
      << program.output();
  EXPECT_FALSE(logged("✅ WebView 窗口已完全加载"));

  const auto client = testing::observe_channel(ws_port);
  ASSERT_NE(client, nullptr) << program.output();

  fakes::StaticServer frontend(TARNWICK_FRONTEND_DIR, frontend_port);
  ASSERT_TRUE(testing::wait_until([&] { return logged("✅ WebView 窗口已完全加载"); }, 30s))
      << program.output();
  EXPECT_TRUE(logged("🔄 重新尝试加载前端: " + origin));
  // The page that came late has its bridge: its self-test answers on the event channel.
  EXPECT_TRUE(testing::wait_until(
      [&] {
        for (const auto& text : client->messages()) {
          if (nlohmann::json::parse(text)["type"] == "selftest_pong") return true;
        }
        return false;
      },
      60s))
      << program.output();
  program.stop();
  testing::remove_scratch(dir);
}

}  // namespace
}  // namespace tarnwick
