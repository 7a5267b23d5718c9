// The OS services behind the local certificate authority: the Windows certutil tool (the current
// user's trusted root store), per-user protection of private keys (DPAPI), and starting a copy of
// the program. The logic that decides lives in src/channel and is tested with a fake store.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

// certutil's exit code and its captured outputs, as text.
struct CertutilRun {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// The certutil program is not on this machine.
class CertutilNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class CertStore {
 public:
  virtual ~CertStore() = default;

  // Runs certutil with `args` (no console window) and waits at most `limit` for it to end.
  // Throws CertutilNotFound when there is no certutil, std::runtime_error for every other failure
  // to run it (including the time-out, after the process was killed).
  virtual CertutilRun run_certutil(const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit) = 0;

  // Per-user data protection (DPAPI, current-user scope) of a private key's text, and its
  // reverse. Both throw std::runtime_error when the machine cannot do it or the data is not ours.
  virtual std::string protect_for_current_user(std::string_view plain) = 0;
  virtual std::string unprotect_for_current_user(std::string_view protected_data) = 0;
};

// This machine's store. Outside Windows there is no certutil (NSS ships a different tool of that
// name, which must never be run) and no DPAPI: every call throws.
std::shared_ptr<CertStore> system_cert_store();

// A new process that is not waited for.
struct ProcessLaunch {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // without the program name
  std::filesystem::path working_directory;
  std::vector<std::string> environment;  // "NAME=value", the whole environment of the new process
  bool no_window = true;                 // Windows: CREATE_NO_WINDOW
};

// Throws std::runtime_error when the process cannot be started.
void start_detached_process(const ProcessLaunch& launch);

// The command-line arguments of this process, without the program name.
std::vector<std::string> current_process_arguments();
// The whole environment of this process as "NAME=value" entries.
std::vector<std::string> current_environment();

}  // namespace tarnwick::platform
