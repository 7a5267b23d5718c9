// Compiled only in the Windows build.
#include <windows.h>

#include <stdexcept>
#include <string>

#include "platform/window_appearance.hpp"

namespace tarnwick::platform {

namespace {

HWND hwnd(NativeHandle window) { return reinterpret_cast<HWND>(window); }

BOOL CALLBACK collect(HWND window, LPARAM out) {
  reinterpret_cast<std::vector<NativeHandle>*>(out)->push_back(
      reinterpret_cast<NativeHandle>(window));
  return TRUE;
}

class SystemAppearance : public WindowAppearanceCalls {
 public:
  std::vector<NativeHandle> enum_windows() override {
    std::vector<NativeHandle> windows;
    if (!EnumWindows(&collect, reinterpret_cast<LPARAM>(&windows))) {
      throw std::runtime_error("EnumWindows failed, error " + std::to_string(GetLastError()));
    }
    return windows;
  }
  unsigned long window_process_id(NativeHandle window) override {
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd(window), &pid);
    return pid;
  }
  unsigned long current_process_id() override { return GetCurrentProcessId(); }
  bool is_window_visible(NativeHandle window) override { return IsWindowVisible(hwnd(window)); }
  long get_window_long(NativeHandle window, int index) override {
    return GetWindowLongW(hwnd(window), index);
  }
  long set_window_long(NativeHandle window, int index, long value) override {
    return SetWindowLongW(hwnd(window), index, value);
  }
  bool set_layered_window_attributes(NativeHandle window, unsigned long color_key,
                                     unsigned char alpha, unsigned long flags) override {
    return SetLayeredWindowAttributes(hwnd(window), color_key, alpha, flags) != 0;
  }
  int set_visible_app_windows_alpha(double) override {
    throw std::runtime_error("AppKit is not available here");
  }
};

}  // namespace

std::shared_ptr<WindowAppearanceCalls> system_window_appearance_calls() {
  return std::make_shared<SystemAppearance>();
}

}  // namespace tarnwick::platform
