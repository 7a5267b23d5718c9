// Compiled only in the Windows build.
#include <windows.h>

#include <stdexcept>
#include <string>

#include "platform/win32_calls.hpp"

namespace tarnwick::platform {

namespace {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

[[noreturn]] void fail(const char* call) {
  throw std::runtime_error(std::string(call) + " failed, error " + std::to_string(GetLastError()));
}

class SystemCalls : public Win32Calls {
 public:
  NativeHandle create_mutex(const std::string& name, unsigned long& last_error) override {
    HANDLE h = CreateMutexW(nullptr, FALSE, widen(name).c_str());
    last_error = GetLastError();
    if (!h) fail("CreateMutexW");
    return reinterpret_cast<NativeHandle>(h);
  }
  NativeHandle find_window(const std::string& title) override {
    return reinterpret_cast<NativeHandle>(FindWindowW(nullptr, widen(title).c_str()));
  }
  void show_window(NativeHandle window, int command) override {
    ShowWindow(reinterpret_cast<HWND>(window), command);
  }
  void set_foreground_window(NativeHandle window) override {
    SetForegroundWindow(reinterpret_cast<HWND>(window));
  }
  void close_handle(NativeHandle handle) override {
    if (!CloseHandle(reinterpret_cast<HANDLE>(handle))) fail("CloseHandle");
  }
};

}  // namespace

std::shared_ptr<Win32Calls> system_win32_calls() { return std::make_shared<SystemCalls>(); }

}  // namespace tarnwick::platform
