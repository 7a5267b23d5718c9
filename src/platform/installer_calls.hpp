// What launching a downloaded installer needs from the OS. The choice of checks and commands is
// our own shared logic (update/updater.cpp, tested everywhere with a fake); only the calls sit in
// the per-OS folders.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace tarnwick::platform {

class InstallerCalls {
 public:
  virtual ~InstallerCalls() = default;
  // Windows: WinVerifyTrust with the Authenticode policy on the file, revocation checked along
  // the whole chain. True only when the file carries a valid signature of a trusted publisher.
  virtual bool verify_authenticode(const std::filesystem::path& file, std::string& error) = 0;
  // Windows: the shell's "open" of the file, as a double-click would.
  virtual bool shell_open(const std::filesystem::path& file, std::string& error) = 0;
  // Runs a program (found on PATH) with these arguments, standard input from /dev/null, and waits
  // for it; its exit status, or -1 when it could not be started.
  virtual int run_command(const std::vector<std::string>& argv, std::string& error) = 0;
  // The machine's architecture name ("arm64", "x86_64", ...).
  virtual std::string machine_arch() = 0;
  // Ends the process at once with `status`: no shutdown, no static destructors.
  [[noreturn]] virtual void exit_now(int status) = 0;
};

std::shared_ptr<InstallerCalls> system_installer_calls();

}  // namespace tarnwick::platform
