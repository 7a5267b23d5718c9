// The OS calls behind making the program's windows translucent. The choice of windows and alpha
// values is our own shared logic (presentation/settings_service.cpp, tested everywhere with a
// fake); only the calls sit in the per-OS folders.
#pragma once

#include <memory>
#include <vector>

#include "platform/win32_calls.hpp"

namespace tarnwick::platform {

class WindowAppearanceCalls {
 public:
  virtual ~WindowAppearanceCalls() = default;

  // --- Windows ---
  // EnumWindows: every top-level window of the desktop. Throws std::runtime_error on failure.
  virtual std::vector<NativeHandle> enum_windows() = 0;
  // GetWindowThreadProcessId: the process that owns the window.
  virtual unsigned long window_process_id(NativeHandle window) = 0;
  virtual unsigned long current_process_id() = 0;
  virtual bool is_window_visible(NativeHandle window) = 0;
  virtual long get_window_long(NativeHandle window, int index) = 0;
  virtual long set_window_long(NativeHandle window, int index, long value) = 0;
  virtual bool set_layered_window_attributes(NativeHandle window, unsigned long color_key,
                                             unsigned char alpha, unsigned long flags) = 0;

  // --- macOS ---
  // Sets the alpha value of every visible window of the application; answers how many.
  // Throws std::runtime_error when AppKit cannot be reached.
  virtual int set_visible_app_windows_alpha(double alpha) = 0;
};

constexpr int kGwlExStyle = -20;
constexpr long kWsExLayered = 0x80000;
constexpr unsigned long kLwaAlpha = 2;

// This machine's calls; those of other systems throw std::runtime_error.
std::shared_ptr<WindowAppearanceCalls> system_window_appearance_calls();

}  // namespace tarnwick::platform
