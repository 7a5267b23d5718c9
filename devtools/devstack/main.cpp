// tarnwick-devstack: the stand-ins of every outside service on the development addresses, so the
// program runs end to end on one machine.
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <string>

#include "app/directories.hpp"
#include "fakes/backend_server.hpp"
#include "fakes/live_room_fake.hpp"
#include "fakes/speech_simulator.hpp"
#include "fakes/static_server.hpp"
#include "fakes/wechat_console_fake.hpp"
#include "fakes/workflow_simulator.hpp"
#include "platform/process.hpp"

namespace {

void usage() {
  std::cout
      << "usage: tarnwick-devstack [--frontend-port N] [--frontend-dir DIR] [--backend-port N]\n"
         "                         [--backend-db FILE] [--speech-port N] [--workflow-port N]\n"
         "                         [--live-host ADDRESS] [--live-port N] [--wechat-port N]\n"
         "  Serves the reference front-end on http://localhost:N (default 5173), the\n"
         "  back-end stand-in on http://localhost:N/api (default 3005), which keeps its data in\n"
         "  FILE (default: devstack/backend.sqlite in the runtime data folder), the speech\n"
         "  service stand-in on ws://127.0.0.1:N/api/v3/sauc/bigmodel (default 3006), which\n"
         "  reports the voice it hears as utterances, and the workflow-server simulator on\n"
         "  http://127.0.0.1:N/v1 (default 3007).\n"
         "  Dev account: demo / demo.\n"
         "  A lively live room (room page and plain-ws push channel) listens on ADDRESS:N\n"
         "  (default 127.0.0.1:3008); the program reaches it with TARNWICK_DOUYIN_SITE_HOST and\n"
         "  TARNWICK_DOUYIN_PUSH_HOST set to ADDRESS:N and TARNWICK_DOUYIN_PUSH_TLS=0; its room\n"
         "  page is also what the Douyin monitor's window opens.\n"
         "  A lively WeChat Channels console listens on http://127.0.0.1:N (default 3009); the\n"
         "  program reaches it with TARNWICK_WECHAT_CONSOLE_ORIGIN set to that address.\n";
}

// The key the speech simulator accepts; /env hands it out, as the real back-end does the
// service's key.
constexpr const char* kDevSpeechKey = "dev-speech-key";

// What the back-end's /env hands out after login: the addresses and keys of the simulators
// that this stack serves.
std::map<std::string, std::string> dev_env(const tarnwick::fakes::WorkflowSimulator& workflows) {
  std::map<std::string, std::string> env = workflows.env();
  env["VOLCENGINE_API_KEY"] = kDevSpeechKey;
  return env;
}

}  // namespace

int main(int argc, char** argv) {
  int frontend_port = 5173;
  std::string frontend_dir = TARNWICK_FRONTEND_DIR;
  int backend_port = 3005;
  std::string backend_db;
  int speech_port = 3006;
  int workflow_port = 3007;
  std::string live_host = "127.0.0.1";
  int live_port = 3008;
  int wechat_port = 3009;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--frontend-port" && i + 1 < argc) {
      frontend_port = std::atoi(argv[++i]);
    } else if (arg == "--frontend-dir" && i + 1 < argc) {
      frontend_dir = argv[++i];
    } else if (arg == "--backend-port" && i + 1 < argc) {
      backend_port = std::atoi(argv[++i]);
    } else if (arg == "--backend-db" && i + 1 < argc) {
      backend_db = argv[++i];
    } else if (arg == "--speech-port" && i + 1 < argc) {
      speech_port = std::atoi(argv[++i]);
    } else if (arg == "--workflow-port" && i + 1 < argc) {
      workflow_port = std::atoi(argv[++i]);
    } else if (arg == "--live-host" && i + 1 < argc) {
      live_host = argv[++i];
    } else if (arg == "--live-port" && i + 1 < argc) {
      live_port = std::atoi(argv[++i]);
    } else if (arg == "--wechat-port" && i + 1 < argc) {
      wechat_port = std::atoi(argv[++i]);
    } else {
      usage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }

  // Wait for the termination request on this thread only, so no server thread is interrupted by
  // it.
  tarnwick::platform::TerminationWait termination;

  std::unique_ptr<tarnwick::fakes::StaticServer> frontend;
  try {
    frontend = std::make_unique<tarnwick::fakes::StaticServer>(frontend_dir, frontend_port);
  } catch (const std::exception& e) {
    std::cerr << "tarnwick-devstack: cannot serve the front-end on port " << frontend_port << ": "
              << e.what() << "\n";
    return 1;
  }
  std::cout << "front-end  http://localhost:" << frontend->port() << "  (" << frontend_dir << ")"
            << std::endl;

  // Every task is answered with text built from its inputs, streamed a few characters at a time
  // as a language model would.
  std::unique_ptr<tarnwick::fakes::WorkflowSimulator> workflows;
  try {
    workflows = std::make_unique<tarnwick::fakes::WorkflowSimulator>(workflow_port);
    workflows->set_plausible(true);
  } catch (const std::exception& e) {
    std::cerr << "tarnwick-devstack: cannot serve the workflow simulator on port " << workflow_port
              << ": " << e.what() << "\n";
    return 1;
  }
  std::cout << "workflows  " << workflows->base_url() << std::endl;

  std::unique_ptr<tarnwick::fakes::BackendServer> backend;
  try {
    if (backend_db.empty()) {
      const auto dir = tarnwick::app::get_runtime_data_dir() / "devstack";
      std::filesystem::create_directories(dir);
      backend_db = (dir / "backend.sqlite").string();
    }
    backend = std::make_unique<tarnwick::fakes::BackendServer>(backend_db, backend_port);
    backend->set_env(dev_env(*workflows));
  } catch (const std::exception& e) {
    std::cerr << "tarnwick-devstack: cannot serve the back-end on port " << backend_port << ": "
              << e.what() << "\n";
    return 1;
  }
  std::cout << "back-end   http://localhost:" << backend->port() << "/api  (" << backend_db
            << "; account demo / demo)" << std::endl;

  std::unique_ptr<tarnwick::fakes::SpeechSimulator> speech;
  try {
    speech = tarnwick::fakes::start_live_speech_simulator(speech_port, kDevSpeechKey);
  } catch (const std::exception& e) {
    std::cerr << "tarnwick-devstack: cannot serve the speech service on port " << speech_port
              << ": " << e.what() << "\n";
    return 1;
  }
  // The program reads the address from its volcengine_asr_url setting (scripts/run sets it).
  std::cout << "speech     " << speech->url() << "  (volcengine_asr_url)" << std::endl;

  // A room where viewers keep talking: regulars who come back, some shown anonymously, gifts
  // and likes in between. Plain ws, so the program needs no certificate to reach it.
  std::unique_ptr<tarnwick::fakes::LiveRoomFake> live;
  try {
    tarnwick::fakes::LiveRoomFakeOptions options;
    options.host = live_host;
    options.port = live_port;
    options.lively = true;
    live = std::make_unique<tarnwick::fakes::LiveRoomFake>(options);
  } catch (const std::exception& e) {
    std::cerr << "tarnwick-devstack: cannot serve the live room on " << live_host << ":"
              << live_port << ": " << e.what() << "\n";
    return 1;
  }
  std::cout << "live room  " << live->room_url()
            << "  (TARNWICK_DOUYIN_SITE_HOST=" << live->site_host()
            << " TARNWICK_DOUYIN_PUSH_HOST=" << live->push_host() << " TARNWICK_DOUYIN_PUSH_TLS=0)"
            << std::endl;

  // The host's own WeChat Channels live console, already logged in, with viewers commenting.
  std::unique_ptr<tarnwick::fakes::WechatConsoleFake> wechat;
  try {
    tarnwick::fakes::WechatConsoleOptions options;
    options.port = wechat_port;
    options.lively = true;
    options.poll_interval = std::chrono::milliseconds(1000);
    wechat = std::make_unique<tarnwick::fakes::WechatConsoleFake>(options);
  } catch (const std::exception& e) {
    std::cerr << "tarnwick-devstack: cannot serve the WeChat console on port " << wechat_port
              << ": " << e.what() << "\n";
    return 1;
  }
  std::cout << "wechat     " << wechat->origin()
            << "/platform/live/home  (TARNWICK_WECHAT_CONSOLE_ORIGIN=" << wechat->origin() << ")"
            << std::endl;

  termination.wait();
  std::cout << "tarnwick-devstack: stopping" << std::endl;
  return 0;
}
