// The Win32 calls our Windows-only start-up logic makes. The logic itself is shared and tested
// everywhere with a fake; the real calls exist only in the Windows build.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tarnwick::platform {

using NativeHandle = std::uintptr_t;  // 0: none

class Win32Calls {
 public:
  virtual ~Win32Calls() = default;
  // CreateMutexW(no security attributes, initial owner false, name); `last_error` receives
  // GetLastError() right after. Throws std::runtime_error when the call itself fails.
  virtual NativeHandle create_mutex(const std::string& utf8_name, unsigned long& last_error) = 0;
  // FindWindowW(no class, title); 0 when no window has that title.
  virtual NativeHandle find_window(const std::string& utf8_title) = 0;
  virtual void show_window(NativeHandle window, int command) = 0;
  virtual void set_foreground_window(NativeHandle window) = 0;
  // Throws std::runtime_error when CloseHandle fails.
  virtual void close_handle(NativeHandle handle) = 0;
};

constexpr unsigned long kErrorAlreadyExists = 183;
constexpr int kSwRestore = 9;

// The calls of this machine; outside Windows every call throws (nothing to call).
std::shared_ptr<Win32Calls> system_win32_calls();

}  // namespace tarnwick::platform
