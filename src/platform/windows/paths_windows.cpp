// Compiled only in the Windows build. Text crosses the API as UTF-16 and is kept as UTF-8 here.
#include <windows.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/paths.hpp"

namespace tarnwick::platform {

namespace {

std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int size =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
  return wide;
}

std::string narrow(const std::wstring& wide) {
  if (wide.empty()) return {};
  const int size = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()),
                                       nullptr, 0, nullptr, nullptr);
  std::string text(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), size,
                      nullptr, nullptr);
  return text;
}

}  // namespace

std::filesystem::path executable_path() {
  // Long paths exceed MAX_PATH; grow until the name fits.
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    const DWORD length =
        GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return {};
    if (length < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), length));
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

std::filesystem::path home_dir() {
  if (auto profile = env("USERPROFILE"); profile && !profile->empty()) {
    return std::filesystem::path(widen(*profile));
  }
  auto drive = env("HOMEDRIVE");
  auto path = env("HOMEPATH");
  if (drive && path) return std::filesystem::path(widen(*drive + *path));
  return std::filesystem::current_path();
}

std::optional<std::string> env(const char* name) {
  const std::wstring wide_name = widen(name);
  const DWORD size = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::wstring value(size, L'\0');
  const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  value.resize(length);
  return narrow(value);
}

void set_env(const std::string& name, const std::string& value, bool overwrite) {
  if (!overwrite && env(name.c_str())) return;
  // _wputenv_s keeps the C runtime's copy (getenv) in step with the process block.
  _wputenv_s(widen(name).c_str(), widen(value).c_str());
}

void unset_env(const std::string& name) { _wputenv_s(widen(name).c_str(), L""); }

std::filesystem::path make_private_temp_dir(const std::string& prefix) {
  // The temporary folder is the user's own profile folder; a name that is taken is tried again.
  std::random_device random;
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() /
        (widen(prefix) + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(random()));
    if (CreateDirectoryW(dir.c_str(), nullptr)) return dir;
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("CreateDirectoryW failed, error " + std::to_string(GetLastError()));
}

}  // namespace tarnwick::platform
