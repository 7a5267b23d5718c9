// Compiled only in the Windows build.
#include <windows.h>

#include <random>
#include <stdexcept>
#include <string>

#include "platform/files.hpp"

namespace tarnwick::platform {

namespace {

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + " failed, error " + std::to_string(GetLastError()));
}

}  // namespace

// The profile folder's access list keeps other users out, and the key text itself is DPAPI
// protected; there are no POSIX modes to look at.
std::optional<unsigned> foreign_access_mode(const std::filesystem::path& path) {
  if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) fail("GetFileAttributesW");
  return std::nullopt;
}

void write_owner_only(const std::filesystem::path& path, const std::string& data) {
  std::random_device random;
  const std::filesystem::path temp = path.wstring() + L".tmp-" +
                                     std::to_wstring(GetCurrentProcessId()) + L"-" +
                                     std::to_wstring(random());
  // Not shared with anyone while it is written.
  HANDLE file = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) fail("CreateFileW " + temp.string());
  std::size_t written = 0;
  bool ok = true;
  while (ok && written < data.size()) {
    DWORD n = 0;
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size() - written, 1 << 20));
    ok = WriteFile(file, data.data() + written, chunk, &n, nullptr) != 0;
    written += n;
  }
  ok = ok && FlushFileBuffers(file) != 0;
  const DWORD error = GetLastError();
  CloseHandle(file);
  if (!ok) {
    DeleteFileW(temp.c_str());
    SetLastError(error);
    fail("WriteFile " + temp.string());
  }
  if (!MoveFileExW(temp.c_str(), path.c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    const DWORD move_error = GetLastError();
    DeleteFileW(temp.c_str());
    SetLastError(move_error);
    fail("MoveFileExW " + path.string());
  }
}

std::optional<unsigned> posix_mode(const std::filesystem::path&) { return std::nullopt; }

bool set_posix_mode(const std::filesystem::path&, unsigned) { return false; }

std::optional<unsigned> set_posix_umask(unsigned) { return std::nullopt; }

}  // namespace tarnwick::platform
