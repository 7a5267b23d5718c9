#include <stdexcept>

#include "platform/window_appearance.hpp"

namespace tarnwick::platform {

namespace {
// Translucency here goes through the toolkit (GTK), not through these calls.
class Unavailable : public WindowAppearanceCalls {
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
  int set_visible_app_windows_alpha(double) override { fail(); }

 private:
  [[noreturn]] static void fail() {
    throw std::runtime_error("window appearance calls are not available here");
  }
};
}  // namespace

std::shared_ptr<WindowAppearanceCalls> system_window_appearance_calls() {
  return std::make_shared<Unavailable>();
}

}  // namespace tarnwick::platform
