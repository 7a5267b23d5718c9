#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/cert_store.hpp"

extern char** environ;

namespace tarnwick::platform {

namespace {

class UnavailableStore : public CertStore {
 public:
  CertutilRun run_certutil(const std::vector<std::string>&, std::chrono::milliseconds) override {
    throw CertutilNotFound("certutil (Windows) is not available on this system");
  }
  std::string protect_for_current_user(std::string_view) override {
    throw std::runtime_error("per-user data protection is not available on this system");
  }
  std::string unprotect_for_current_user(std::string_view) override {
    throw std::runtime_error("per-user data protection is not available on this system");
  }
};

std::vector<char*> argv_of(std::vector<std::string>& items) {
  std::vector<char*> argv;
  argv.reserve(items.size() + 1);
  for (auto& item : items) argv.push_back(item.data());
  argv.push_back(nullptr);
  return argv;
}

}  // namespace

std::shared_ptr<CertStore> system_cert_store() { return std::make_shared<UnavailableStore>(); }

void start_detached_process(const ProcessLaunch& launch) {
  std::vector<std::string> args{launch.executable.string()};
  args.insert(args.end(), launch.arguments.begin(), launch.arguments.end());
  std::vector<std::string> env = launch.environment;
  std::vector<char*> argv = argv_of(args);
  std::vector<char*> envp = argv_of(env);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The successor never reads the terminal it may have been started from.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!launch.working_directory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, launch.working_directory.c_str());
  }
  // The successor takes termination signals as any program does, whatever this thread blocks.
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attrs, &none);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  const int rc =
      posix_spawn(&pid, launch.executable.c_str(), &actions, &attrs, argv.data(), envp.data());
  posix_spawnattr_destroy(&attrs);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error("cannot start " + launch.executable.string() + ": " +
                             std::strerror(rc));
  }
}

std::vector<std::string> current_process_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  const std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  while (start < raw.size()) {
    std::size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    args.emplace_back(raw.substr(start, end - start));
    start = end + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    entries.emplace_back(*entry);
  }
  return entries;
}

}  // namespace tarnwick::platform
