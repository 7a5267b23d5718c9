// Compiled only in the macOS build. AppKit is reached through the Objective-C runtime, so this
// unit stays plain C++.
#include <objc/message.h>
#include <objc/runtime.h>

#include <stdexcept>

#include "platform/window_appearance.hpp"

namespace tarnwick::platform {

namespace {

id send(id target, const char* selector) {
  return reinterpret_cast<id (*)(id, SEL)>(objc_msgSend)(target, sel_registerName(selector));
}

class SystemAppearance : public WindowAppearanceCalls {
 public:
  std::vector<NativeHandle> enum_windows() override { fail(); }
  unsigned long window_process_id(NativeHandle) override { fail(); }
  unsigned long current_process_id() override { fail(); }
  bool is_window_visible(NativeHandle) override { fail(); }
  long get_window_long(NativeHandle, int) override { fail(); }
  long set_window_long(NativeHandle, int, long) override { fail(); }
  bool set_layered_window_attributes(NativeHandle, unsigned long, unsigned char,
                                     unsigned long) override {
    fail();
  }

  int set_visible_app_windows_alpha(double alpha) override {
    Class application = objc_getClass("NSApplication");
    if (application == nullptr) throw std::runtime_error("AppKit is not loaded");
    id app = send(reinterpret_cast<id>(application), "sharedApplication");
    if (app == nullptr) throw std::runtime_error("no NSApplication");
    id windows = send(app, "windows");
    const auto count = reinterpret_cast<unsigned long (*)(id, SEL)>(objc_msgSend)(
        windows, sel_registerName("count"));
    int changed = 0;
    for (unsigned long i = 0; i < count; ++i) {
      id window = reinterpret_cast<id (*)(id, SEL, unsigned long)>(objc_msgSend)(
          windows, sel_registerName("objectAtIndex:"), i);
      const bool visible =
          reinterpret_cast<BOOL (*)(id, SEL)>(objc_msgSend)(window, sel_registerName("isVisible"));
      if (!visible) continue;
      reinterpret_cast<void (*)(id, SEL, double)>(objc_msgSend)(
          window, sel_registerName("setAlphaValue:"), alpha);
      ++changed;
    }
    return changed;
  }

 private:
  [[noreturn]] static void fail() { throw std::runtime_error("Win32 is not available here"); }
};

}  // namespace

std::shared_ptr<WindowAppearanceCalls> system_window_appearance_calls() {
  return std::make_shared<SystemAppearance>();
}

}  // namespace tarnwick::platform
