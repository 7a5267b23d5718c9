// Linux and macOS: commands through posix_spawn, the machine name from uname.
#include <fcntl.h>
#include <spawn.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/installer_calls.hpp"

extern char** environ;

namespace tarnwick::platform {

namespace {

int spawn_and_wait(const std::vector<std::string>& argv, std::string& error) {
  if (argv.empty()) {
    error = "no command";
    return -1;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    error = std::strerror(rc);
    return -1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      error = std::strerror(errno);
      return -1;
    }
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class PosixInstallerCalls : public InstallerCalls {
 public:
  bool verify_authenticode(const std::filesystem::path&, std::string& error) override {
    error = "Authenticode is checked on Windows only";
    return false;
  }
  bool shell_open(const std::filesystem::path&, std::string& error) override {
    error = "the Windows shell is not available here";
    return false;
  }
  int run_command(const std::vector<std::string>& argv, std::string& error) override {
    return spawn_and_wait(argv, error);
  }
  std::string machine_arch() override {
    struct utsname info {};
    return uname(&info) == 0 ? info.machine : "";
  }
  [[noreturn]] void exit_now(int status) override { _exit(status); }
};

}  // namespace

std::shared_ptr<InstallerCalls> system_installer_calls() {
  return std::make_shared<PosixInstallerCalls>();
}

}  // namespace tarnwick::platform
