// Compiled only in the Windows build.
#include <windows.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <stdexcept>

#include "platform/process.hpp"

namespace tarnwick::platform {

namespace {

std::mutex g_request_mutex;
std::condition_variable g_request_cv;
const char* g_request = nullptr;

// Runs on a thread the system makes for the event; returning TRUE keeps the default (ending the
// process) from running, so the waiting main thread ends it in order.
BOOL WINAPI on_console_event(DWORD event) {
  const char* name = nullptr;
  switch (event) {
    case CTRL_C_EVENT:
      name = "CTRL_C_EVENT";
      break;
    case CTRL_BREAK_EVENT:
      name = "CTRL_BREAK_EVENT";
      break;
    case CTRL_CLOSE_EVENT:
      name = "CTRL_CLOSE_EVENT";
      break;
    default:
      return FALSE;
  }
  {
    std::lock_guard<std::mutex> lock(g_request_mutex);
    if (g_request == nullptr) g_request = name;
  }
  g_request_cv.notify_all();
  return TRUE;
}

}  // namespace

// The program closes through its window here; the console's requests end it as they always do.
void on_termination_signals(std::function<void(const std::string& signal)>) {}

void keep_termination_signals_from_children() {}

void end_process_now(int status) { std::_Exit(status); }

unsigned long current_process_id() { return GetCurrentProcessId(); }

TerminationWait::TerminationWait() {
  if (!SetConsoleCtrlHandler(&on_console_event, TRUE)) {
    throw std::runtime_error("SetConsoleCtrlHandler failed, error " +
                             std::to_string(GetLastError()));
  }
}

TerminationWait::~TerminationWait() { SetConsoleCtrlHandler(&on_console_event, FALSE); }

std::string TerminationWait::wait() {
  std::unique_lock<std::mutex> lock(g_request_mutex);
  g_request_cv.wait(lock, [] { return g_request != nullptr; });
  return g_request;
}

// One instance per machine is kept by the named mutex of the start-up instead.
InstanceOutcome claim_instance(const std::filesystem::path&, std::function<void()>) {
  throw std::runtime_error("the instance claim is made through the named mutex on Windows");
}

}  // namespace tarnwick::platform
