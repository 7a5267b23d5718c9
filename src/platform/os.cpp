#include "platform/os.hpp"

#include "platform/paths.hpp"

#if !defined(_WIN32)
#include <sys/utsname.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>

namespace tarnwick::platform {

namespace {
constexpr int kNoOverride = -1;
std::atomic<int> g_override{kNoOverride};
}  // namespace

Os build_os() {
#if defined(_WIN32)
  return Os::windows;
#elif defined(__APPLE__)
  return Os::macos;
#else
  return Os::other;
#endif
}

Os os() {
  const int value = g_override.load(std::memory_order_relaxed);
  return value == kNoOverride ? build_os() : static_cast<Os>(value);
}

void set_os_for_testing(Os value) { g_override.store(static_cast<int>(value)); }
void reset_os_for_testing() { g_override.store(kNoOverride); }

std::string platform_name() {
  switch (os()) {
    case Os::windows:
      return "win32";
    case Os::macos:
      return "darwin";
    case Os::other:
      break;
  }
#if defined(_WIN32)
  std::string name = "windows";
#else
  struct utsname info {};
  std::string name = uname(&info) == 0 ? info.sysname : "linux";
#endif
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

DirectoryInputs directory_inputs(bool is_frozen) {
  DirectoryInputs in;
  in.os = os();
  in.is_frozen = is_frozen;
  in.home = home_dir();
  in.local_app_data = env("LOCALAPPDATA");
  return in;
}

}  // namespace tarnwick::platform
