// A program a test starts and ends itself (a browser, a sound server, a stand-in tool): started
// with stdin from nothing and its outputs in a file or discarded, waited for with a bound, and
// ended together with every helper process it started (a process group on POSIX, a job object
// on Windows).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::testing {

struct ChildOptions {
  std::filesystem::path program;       // a path, or a bare name looked up on PATH
  std::vector<std::string> arguments;  // without the program name
  // "NAME=value": the whole environment when `inherit_environment` is false, else added to (and
  // overriding) this process's environment.
  std::vector<std::string> environment;
  bool inherit_environment = true;
  // Standard output and error appended here; discarded when empty.
  std::filesystem::path output;
};

class ChildProcess {
 public:
  explicit ChildProcess(const ChildOptions& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const;
  // The exit code once the program ended by itself within `timeout`; nothing otherwise (it is
  // still running).
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // Asks the program to end (SIGTERM; on Windows, where there is no such request, it is ended),
  // and ends it and its helpers for good when it has not within `grace`.
  void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Ends the program and its helpers at once.
  void kill();

 private:
  struct State;
  State* state_;
};

// The program `name` on PATH (on Windows also `name`.exe), or nothing.
std::optional<std::filesystem::path> find_on_path(const std::string& name);

}  // namespace tarnwick::testing
