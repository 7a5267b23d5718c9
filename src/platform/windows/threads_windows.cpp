// Compiled only in the Windows build.
#include <windows.h>

#include "platform/threads.hpp"

namespace tarnwick::platform {

void name_current_thread(const std::string& name) {
  if (name.empty()) return;
  // SetThreadDescription exists from Windows 10 1607 on and is not declared by every mingw-w64;
  // it is looked up, and a system without it leaves the thread unnamed.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(reinterpret_cast<void*>(
      GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description == nullptr) return;
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), n);
  set_description(GetCurrentThread(), wide.c_str());
}

// Windows boosts a thread that a wait releases on its own; there is no slice to ask for.
bool prefer_prompt_wakeups() { return false; }
PromptWakeups::PromptWakeups() = default;
PromptWakeups::~PromptWakeups() = default;

}  // namespace tarnwick::platform
