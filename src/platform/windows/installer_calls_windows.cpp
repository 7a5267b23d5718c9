// Compiled only in the Windows build.
#include <windows.h>
// clang-format off
#include <softpub.h>
#include <wintrust.h>
#include <shellapi.h>
// clang-format on

#include <cstdlib>
#include <string>

#include "platform/installer_calls.hpp"

namespace tarnwick::platform {

namespace {

class WindowsInstallerCalls : public InstallerCalls {
 public:
  bool verify_authenticode(const std::filesystem::path& file, std::string& error) override {
    const std::wstring path = file.wstring();
    WINTRUST_FILE_INFO file_info{};
    file_info.cbStruct = sizeof(file_info);
    file_info.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof(data);
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file_info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID policy = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &policy, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &policy, &data);
    if (status != ERROR_SUCCESS) {
      error = "WinVerifyTrust 0x" + to_hex(static_cast<unsigned long>(status));
      return false;
    }
    return true;
  }

  bool shell_open(const std::filesystem::path& file, std::string& error) override {
    const auto result = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", file.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (result <= 32) {
      error = "ShellExecuteW " + std::to_string(static_cast<long long>(result));
      return false;
    }
    return true;
  }

  int run_command(const std::vector<std::string>&, std::string& error) override {
    error = "commands are not run on Windows";
    return -1;
  }

  std::string machine_arch() override {
    SYSTEM_INFO info{};
    GetNativeSystemInfo(&info);
    switch (info.wProcessorArchitecture) {
      case PROCESSOR_ARCHITECTURE_AMD64:
        return "amd64";
      case PROCESSOR_ARCHITECTURE_ARM64:
        return "arm64";
      default:
        return "x86";
    }
  }

  [[noreturn]] void exit_now(int status) override { std::_Exit(status); }

 private:
  static std::string to_hex(unsigned long value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i, value >>= 4) out[static_cast<std::size_t>(i)] = kHex[value & 0xF];
    return out;
  }
};

}  // namespace

std::shared_ptr<InstallerCalls> system_installer_calls() {
  return std::make_shared<WindowsInstallerCalls>();
}

}  // namespace tarnwick::platform
