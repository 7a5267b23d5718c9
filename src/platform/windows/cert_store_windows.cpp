// Compiled only in the Windows build. Needs crypt32 (DPAPI) and shell32 (CommandLineToArgvW).
#include <windows.h>

#include <shellapi.h>
#include <wincrypt.h>

#include <algorithm>
#include <cwctype>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/cert_store.hpp"

#if defined(_MSC_VER)
#pragma comment(lib, "crypt32.lib")
#pragma comment(lib, "shell32.lib")
#endif

namespace tarnwick::platform {

namespace {

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

// certutil writes in the console's code page; the text is only parsed for ASCII and logged.
std::string console_text_to_utf8(const std::string& raw) {
  if (raw.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), nullptr, 0);
  if (n <= 0) return raw;
  std::wstring wide(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_OEMCP, 0, raw.data(), static_cast<int>(raw.size()), wide.data(), n);
  return narrow(wide);
}

[[noreturn]] void fail(const char* call) {
  throw std::runtime_error(std::string(call) + " failed, error " + std::to_string(GetLastError()));
}

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE* out() {
    reset();
    return &h_;
  }
  void reset() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// One argument quoted the way CommandLineToArgvW and the C runtime split it again.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    line += *it;
  }
  line += L'"';
}

// The system's own certutil first, so that a file of that name elsewhere on PATH is not run.
std::wstring find_certutil() {
  wchar_t system_dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
  if (n > 0 && n < MAX_PATH) {
    std::wstring candidate = std::wstring(system_dir, n) + L"\\certutil.exe";
    const DWORD attributes = GetFileAttributesW(candidate.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      return candidate;
    }
  }
  wchar_t found[MAX_PATH];
  const DWORD m = SearchPathW(nullptr, L"certutil.exe", nullptr, MAX_PATH, found, nullptr);
  if (m > 0 && m < MAX_PATH) return std::wstring(found, m);
  throw CertutilNotFound("certutil.exe not found");
}

// Moves what the pipe holds now into `sink`; false once the writing end is closed and drained.
bool drain_available(HANDLE pipe, std::string& sink) {
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    char buffer[4096];
    DWORD got = 0;
    const DWORD want = std::min<DWORD>(available, sizeof(buffer));
    if (!ReadFile(pipe, buffer, want, &got, nullptr)) return false;
    sink.append(buffer, got);
  }
}

class SystemStore : public CertStore {
 public:
  CertutilRun run_certutil(const std::vector<std::string>& args,
                           std::chrono::milliseconds limit) override {
    const std::wstring exe = find_certutil();
    std::wstring line;
    append_quoted(line, exe);
    for (const auto& arg : args) append_quoted(line, widen(arg));

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    Handle out_read, out_write, err_read, err_write;
    if (!CreatePipe(out_read.out(), out_write.out(), &inherit, 0)) fail("CreatePipe");
    if (!CreatePipe(err_read.out(), err_write.out(), &inherit, 0)) fail("CreatePipe");
    SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
    Handle in_null(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                               OPEN_EXISTING, 0, nullptr));
    if (in_null.get() == INVALID_HANDLE_VALUE) fail("CreateFileW(NUL)");

    // Only the three standard handles reach certutil, not every inheritable handle we hold.
    HANDLE inherited[] = {in_null.get(), out_write.get(), err_write.get()};
    SIZE_T attr_size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<ULONGLONG> attr_storage(attr_size / sizeof(ULONGLONG) + 1);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
    if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
      fail("InitializeProcThreadAttributeList");
    }
    struct AttrListGuard {
      LPPROC_THREAD_ATTRIBUTE_LIST list;
      ~AttrListGuard() { DeleteProcThreadAttributeList(list); }
    } attr_guard{attrs};
    if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                   sizeof(inherited), nullptr, nullptr)) {
      fail("UpdateProcThreadAttribute");
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in_null.get();
    startup.StartupInfo.hStdOutput = out_write.get();
    startup.StartupInfo.hStdError = err_write.get();
    startup.lpAttributeList = attrs;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr,
                        &startup.StartupInfo, &info)) {
      fail("CreateProcessW(certutil)");
    }
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    // Our copies of the writing ends must go, or the pipes never report their end.
    out_write.reset();
    err_write.reset();
    in_null.reset();

    CertutilRun run;
    std::string out_raw, err_raw;
    const ULONGLONG deadline = GetTickCount64() + static_cast<ULONGLONG>(limit.count());
    bool ended = false;
    while (!ended) {
      drain_available(out_read.get(), out_raw);
      drain_available(err_read.get(), err_raw);
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline) break;
      const DWORD slice = static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 20));
      ended = WaitForSingleObject(process.get(), slice) == WAIT_OBJECT_0;
    }
    if (!ended) {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), 5000);
      throw std::runtime_error("certutil did not finish within " +
                               std::to_string(limit.count() / 1000) + " s and was stopped");
    }
    // What the process wrote just before it ended (bounded: the writers are gone).
    const ULONGLONG drain_deadline = GetTickCount64() + 2000;
    bool out_open = true, err_open = true;
    while ((out_open || err_open) && GetTickCount64() < drain_deadline) {
      if (out_open) out_open = drain_available(out_read.get(), out_raw);
      if (err_open) err_open = drain_available(err_read.get(), err_raw);
      if (out_open || err_open) Sleep(5);
    }
    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) fail("GetExitCodeProcess");
    run.exit_code = static_cast<int>(code);
    run.out = console_text_to_utf8(out_raw);
    run.err = console_text_to_utf8(err_raw);
    return run;
  }

  std::string protect_for_current_user(std::string_view plain) override {
    DATA_BLOB in{static_cast<DWORD>(plain.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB out{};
    if (!CryptProtectData(&in, L"Tarnwick private key", nullptr, nullptr, nullptr,
                          CRYPTPROTECT_UI_FORBIDDEN, &out)) {
      fail("CryptProtectData");
    }
    std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return result;
  }

  std::string unprotect_for_current_user(std::string_view protected_data) override {
    DATA_BLOB in{static_cast<DWORD>(protected_data.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(protected_data.data()))};
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
      fail("CryptUnprotectData");
    }
    std::string result(reinterpret_cast<const char*>(out.pbData), out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return result;
  }
};

bool less_ignoring_case(const std::wstring& a, const std::wstring& b) {
  const auto name = [](const std::wstring& entry) {
    // Hidden per-drive entries ("=C:=C:\...") begin with '='; the name ends at the next one.
    const std::size_t eq = entry.find(L'=', 1);
    return entry.substr(0, eq);
  };
  const std::wstring x = name(a), y = name(b);
  return std::lexicographical_compare(
      x.begin(), x.end(), y.begin(), y.end(),
      [](wchar_t l, wchar_t r) { return std::towupper(l) < std::towupper(r); });
}

}  // namespace

std::shared_ptr<CertStore> system_cert_store() { return std::make_shared<SystemStore>(); }

void start_detached_process(const ProcessLaunch& launch) {
  const std::wstring exe = launch.executable.wstring();
  std::wstring line;
  append_quoted(line, exe);
  for (const auto& arg : launch.arguments) append_quoted(line, widen(arg));

  std::vector<std::wstring> entries;
  entries.reserve(launch.environment.size());
  for (const auto& entry : launch.environment) entries.push_back(widen(entry));
  std::stable_sort(entries.begin(), entries.end(), less_ignoring_case);
  std::wstring block;
  for (const auto& entry : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';

  const std::wstring cwd = launch.working_directory.wstring();
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (launch.no_window) flags |= CREATE_NO_WINDOW;
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, flags, block.data(),
                      cwd.empty() ? nullptr : cwd.c_str(), &startup, &info)) {
    fail("CreateProcessW");
  }
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
}

std::vector<std::string> current_process_arguments() {
  int count = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
  if (argv == nullptr) fail("CommandLineToArgvW");
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  return args;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> entries;
  LPWCH block = GetEnvironmentStringsW();
  if (block == nullptr) return entries;
  for (const wchar_t* p = block; *p != L'\0';) {
    const std::wstring_view entry(p);
    entries.push_back(narrow(entry));
    p += entry.size() + 1;
  }
  FreeEnvironmentStringsW(block);
  return entries;
}

}  // namespace tarnwick::platform
