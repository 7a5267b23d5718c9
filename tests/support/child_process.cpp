#include "support/child_process.hpp"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <algorithm>
#include <cstdlib>
#include <map>
#include <thread>

#include "platform/paths.hpp"
#include "support/wait.hpp"

namespace tarnwick::testing {
namespace {

// The environment the child gets, as "NAME=value" entries with one entry per name.
std::vector<std::string> child_environment(const ChildOptions& options) {
  std::vector<std::string> out;
  std::map<std::string, std::size_t> index;  // name -> position in out
  auto put = [&](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('='));
#if defined(_WIN32)
    std::string key = name;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
#else
    const std::string& key = name;
#endif
    if (const auto it = index.find(key); it != index.end()) {
      out[it->second] = entry;
    } else {
      index[key] = out.size();
      out.push_back(entry);
    }
  };
  if (options.inherit_environment) {
#if defined(_WIN32)
    if (wchar_t* block = GetEnvironmentStringsW()) {
      for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
        if (*p == L'=') continue;  // the per-drive current folders
        const int n = WideCharToMultiByte(CP_UTF8, 0, p, -1, nullptr, 0, nullptr, nullptr);
        std::string entry(static_cast<std::size_t>(n > 0 ? n - 1 : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, p, -1, entry.data(), n, nullptr, nullptr);
        put(entry);
      }
      FreeEnvironmentStringsW(block);
    }
#else
    for (char** e = environ; *e != nullptr; ++e) put(*e);
#endif
  }
  for (const auto& entry : options.environment) put(entry);
  return out;
}

}  // namespace

std::optional<std::filesystem::path> find_on_path(const std::string& name) {
  const std::filesystem::path given(name);
  if (given.has_parent_path()) {
    if (std::filesystem::exists(given)) return given;
    return std::nullopt;
  }
#if defined(_WIN32)
  constexpr char kSeparator = ';';
  const std::vector<std::string> suffixes = {".exe", ""};
#else
  constexpr char kSeparator = ':';
  const std::vector<std::string> suffixes = {""};
#endif
  const std::string dirs = platform::env("PATH").value_or("");
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(kSeparator, start);
    if (end == std::string::npos) end = dirs.size();
    if (end > start) {
      for (const auto& suffix : suffixes) {
        const std::filesystem::path candidate =
            std::filesystem::path(dirs.substr(start, end - start)) / (name + suffix);
        std::error_code ec;
        if (std::filesystem::is_regular_file(candidate, ec)) {
#if !defined(_WIN32)
          if (::access(candidate.c_str(), X_OK) != 0) continue;
#endif
          return candidate;
        }
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

#if defined(_WIN32)

namespace {

std::wstring widen(const std::string& utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// One argument quoted the way CommandLineToArgvW and the C runtime split it again.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!line.empty()) line += L' ';
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

}  // namespace

struct ChildProcess::State {
  HANDLE process = nullptr;
  HANDLE job = nullptr;
};

ChildProcess::ChildProcess(const ChildOptions& options) : state_(new State) {
  const auto program = find_on_path(options.program.string());
  if (!program) return;
  std::wstring line;
  append_quoted(line, program->wstring());
  for (const auto& arg : options.arguments) append_quoted(line, widen(arg));
  std::wstring block;
  for (const auto& entry : child_environment(options)) {
    block += widen(entry);
    block += L'\0';
  }
  block += L'\0';

  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  HANDLE in = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                          OPEN_EXISTING, 0, nullptr);
  HANDLE out = options.output.empty()
                   ? CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 &inherit, OPEN_EXISTING, 0, nullptr)
                   : CreateFileW(options.output.wstring().c_str(), FILE_APPEND_DATA,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &inherit,
                                 OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = out;
  PROCESS_INFORMATION info{};
  state_->job = CreateJobObjectW(nullptr, nullptr);
  if (CreateProcessW(program->wstring().c_str(), line.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW | CREATE_SUSPENDED, block.data(),
                     nullptr, &startup, &info)) {
    // In the job before its first instruction, so every helper it starts is in it too.
    if (state_->job != nullptr) AssignProcessToJobObject(state_->job, info.hProcess);
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    state_->process = info.hProcess;
  }
  if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
  if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
}

ChildProcess::~ChildProcess() {
  stop();
  if (state_->job != nullptr) CloseHandle(state_->job);
  delete state_;
}

bool ChildProcess::started() const { return state_->process != nullptr; }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (state_->process == nullptr) return std::nullopt;
  if (WaitForSingleObject(state_->process, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    return std::nullopt;
  }
  DWORD code = 0;
  GetExitCodeProcess(state_->process, &code);
  CloseHandle(state_->process);
  state_->process = nullptr;
  return static_cast<int>(code);
}

void ChildProcess::stop(std::chrono::milliseconds) { kill(); }

void ChildProcess::kill() {
  if (state_->process == nullptr) return;
  if (state_->job != nullptr) TerminateJobObject(state_->job, 1);
  TerminateProcess(state_->process, 1);
  WaitForSingleObject(state_->process, 10000);
  CloseHandle(state_->process);
  state_->process = nullptr;
}

#else

struct ChildProcess::State {
  pid_t pid = 0;
  pid_t group = 0;  // outlives the leader while its helpers run
};

ChildProcess::ChildProcess(const ChildOptions& options) : state_(new State) {
  const auto program = find_on_path(options.program.string());
  if (!program) return;
  std::vector<std::string> argv_text{program->string()};
  argv_text.insert(argv_text.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> env_text = child_environment(options);
  std::vector<char*> argv, envp;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (options.output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, options.output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
  }
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  // A process group of its own, so that ending it also ends the helpers it starts.
  posix_spawnattr_t attrs;
  posix_spawnattr_init(&attrs);
  posix_spawnattr_setflags(&attrs, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attrs, 0);
  const int rc =
      posix_spawn(&state_->pid, program->c_str(), &actions, &attrs, argv.data(), envp.data());
  posix_spawnattr_destroy(&attrs);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) state_->pid = 0;
  state_->group = state_->pid;
}

ChildProcess::~ChildProcess() {
  stop();
  // Helpers that outlived the program itself.
  if (state_->group > 0) ::kill(-state_->group, SIGKILL);
  delete state_;
}

bool ChildProcess::started() const { return state_->pid > 0; }

std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
  if (state_->pid <= 0) return std::nullopt;
  std::optional<int> code;
  wait_until(
      [&] {
        int status = 0;
        if (::waitpid(state_->pid, &status, WNOHANG) != state_->pid) return false;
        state_->pid = 0;
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
      },
      timeout);
  return code;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (state_->pid <= 0) return;
  ::kill(state_->pid, SIGTERM);
  if (!wait(grace)) kill();
}

void ChildProcess::kill() {
  if (state_->group > 0) ::kill(-state_->group, SIGKILL);
  if (state_->pid <= 0) return;
  ::kill(state_->pid, SIGKILL);
  wait_until([&] { return ::waitpid(state_->pid, nullptr, WNOHANG) != 0; },
             std::chrono::seconds(10));
  state_->pid = 0;
}

#endif

}  // namespace tarnwick::testing
