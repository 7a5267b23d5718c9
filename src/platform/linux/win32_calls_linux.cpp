#include <stdexcept>

#include "platform/win32_calls.hpp"

namespace tarnwick::platform {

namespace {
class Unavailable : public Win32Calls {
 public:
  NativeHandle create_mutex(const std::string&, unsigned long&) override { fail(); }
  NativeHandle find_window(const std::string&) override { fail(); }
  void show_window(NativeHandle, int) override { fail(); }
  void set_foreground_window(NativeHandle) override { fail(); }
  void close_handle(NativeHandle) override { fail(); }

 private:
  [[noreturn]] static void fail() { throw std::runtime_error("Win32 is not available here"); }
};
}  // namespace

std::shared_ptr<Win32Calls> system_win32_calls() { return std::make_shared<Unavailable>(); }

}  // namespace tarnwick::platform
