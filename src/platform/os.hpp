// The one question OS-dependent logic of our own asks. Tests set it to run the Windows and
// macOS branches here; only the OS calls themselves live in the per-OS folders.
#pragma once

#include <string>

namespace tarnwick::platform {

enum class Os { windows, macos, other };

// The operating system our logic follows: the build's own unless a test overrode it.
Os os();
// The operating system this binary was built for.
Os build_os();
void set_os_for_testing(Os os);
void reset_os_for_testing();

// "win32", "darwin", or the lower-case system name elsewhere ("linux").
std::string platform_name();

}  // namespace tarnwick::platform
