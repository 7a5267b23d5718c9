// tarnwick-devstack: the stand-ins of every outside service on the development addresses, so the
// program runs end to end on one machine.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include "fakes/static_server.hpp"

namespace {

void usage() {
  std::cout << "usage: tarnwick-devstack [--frontend-port N] [--frontend-dir DIR]\n"
               "  Serves the reference front-end on http://localhost:N (default 5173).\n";
}

}  // namespace

int main(int argc, char** argv) {
  int frontend_port = 5173;
  std::string frontend_dir = TARNWICK_FRONTEND_DIR;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--frontend-port" && i + 1 < argc) {
      frontend_port = std::atoi(argv[++i]);
    } else if (arg == "--frontend-dir" && i + 1 < argc) {
      frontend_dir = argv[++i];
    } else {
      usage();
      return arg == "--help" || arg == "-h" ? 0 : 2;
    }
  }

  // Wait for the signals on this thread only, so no server thread is interrupted by them.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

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

  int received = 0;
  sigwait(&signals, &received);
  std::cout << "tarnwick-devstack: stopping" << std::endl;
  return 0;
}
