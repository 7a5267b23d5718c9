// Only one instance runs on a Windows machine: a second start raises the first one's window and
// ends. Elsewhere both checks answer true at once.
#pragma once

#include <memory>
#include <mutex>

#include "platform/win32_calls.hpp"

namespace tarnwick::app {

// Thrown to end the process with `status`; passes through the start-up error guard untouched.
struct ExitRequest {
  int status = 0;
};

inline constexpr const char* kSingleInstanceMutexName = "Global\\Tarnwick_SingleInstance_Mutex";
inline constexpr const char* kMainWindowTitle = "Tarnwick";

class SingleInstance {
 public:
  explicit SingleInstance(std::shared_ptr<platform::Win32Calls> calls);

  // Before logging exists, silent. Throws ExitRequest{0} when another instance runs.
  bool preflight();
  // In the main flow, with logging. Throws ExitRequest{0} when another instance runs.
  bool ensure();
  // Closes the mutex handle (only before a controlled relaunch).
  void release();
  bool holds_handle() const;

 private:
  std::shared_ptr<platform::Win32Calls> calls_;
  mutable std::mutex mutex_;
  platform::NativeHandle handle_ = 0;
};

// The process-wide instance, on this machine's calls.
SingleInstance& single_instance();

bool preflight_single_instance_windows();
bool ensure_single_instance_windows();
void release_single_instance_windows();

}  // namespace tarnwick::app
