// What the benchmarks share: a monotonic clock, latency figures, and the Python reference of a
// benchmark (a script under bench/reference run by Debian's python3, spoken to line by line).
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include "app/logging.hpp"
#include "common/handoff_meter.hpp"

extern char** environ;

namespace tarnwick::bench {

// TARNWICK_LIVE_MEASUREMENTS=0 switches the level meters and hand-off measurements off, so a
// run can be compared with one that has them.
inline void apply_live_measurements_switch() {
  const char* value = std::getenv("TARNWICK_LIVE_MEASUREMENTS");
  if (value != nullptr && std::string_view(value) == "0") common::set_live_measurements(false);
  std::fprintf(stderr, "live measurements %s\n", common::live_measurements() ? "on" : "off");
}

// The program's own logging for the length of a benchmark: the same sinks and levels startup sets
// up (debug and up, through the background log writer, to a log file and standard error), the
// file in a scratch folder of its own. At the end the writer is drained and ended, the file's
// size noted on standard error and the folder removed.
class ProgramLogging {
 public:
  explicit ProgramLogging(const std::string& name)
      : dir_(std::filesystem::temp_directory_path() /
             ("tarnwick-bench-" + name + "-" + std::to_string(::getpid()))) {
    file_ = app::setup_logging_in(dir_, std::chrono::system_clock::now());
  }
  ~ProgramLogging() {
    spdlog::default_logger()->flush();
    std::error_code ec;
    const auto size = std::filesystem::file_size(file_, ec);
    std::fprintf(stderr, "program log: %ju bytes\n", static_cast<std::uintmax_t>(ec ? 0 : size));
    // The writer thread ends with the last logger that holds it.
    spdlog::set_default_logger(
        std::make_shared<spdlog::logger>("null", std::make_shared<spdlog::sinks::null_sink_mt>()));
    std::filesystem::remove_all(dir_, ec);
  }
  ProgramLogging(const ProgramLogging&) = delete;
  ProgramLogging& operator=(const ProgramLogging&) = delete;

 private:
  std::filesystem::path dir_;
  std::filesystem::path file_;
};

inline std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

struct Latency {
  double p50_us = 0;
  double p99_us = 0;
};

// The median and the 99th percentile of latencies in nanoseconds; nothing for an empty set.
inline std::optional<Latency> latency_of(std::vector<std::int64_t> latencies) {
  if (latencies.empty()) return std::nullopt;
  std::sort(latencies.begin(), latencies.end());
  const auto at = [&](double q) {
    const auto index = static_cast<std::size_t>(q * static_cast<double>(latencies.size() - 1));
    return static_cast<double>(latencies[index]) / 1000.0;
  };
  return Latency{at(0.50), at(0.99)};
}

// The number of an item "#<n>;" inside any text (a stream piece, an utterance or an event).
inline std::optional<int> item_number(std::string_view text) {
  const auto at = text.find('#');
  if (at == std::string_view::npos) return std::nullopt;
  int value = 0;
  const char* begin = text.data() + at + 1;
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || end == begin || end == text.data() + text.size() || *end != ';') {
    return std::nullopt;
  }
  return value;
}

// Departure or arrival times by item number, noted from any thread and read after the run. The
// first time noted for a number counts (a repeated item left when it was first sent).
class Times {
 public:
  void note(int n, std::int64_t at) {
    std::lock_guard<std::mutex> lock(mutex_);
    times_.emplace(n, at);
  }
  std::map<int, std::int64_t> snapshot() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }
  std::size_t size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<int, std::int64_t> times_;
};

// Latency from each item's departure to its arrival, items before `first` left out.
inline std::vector<std::int64_t> latencies_between(const Times& departures, const Times& arrivals,
                                                   int first) {
  const auto sent = departures.snapshot();
  std::vector<std::int64_t> latencies;
  for (const auto& [n, at] : arrivals.snapshot()) {
    auto it = sent.find(n);
    if (n >= first && it != sent.end()) latencies.push_back(at - it->second);
  }
  return latencies;
}

class ReferenceProcess {
 public:
  ReferenceProcess() = default;
  ReferenceProcess(const ReferenceProcess&) = delete;
  ReferenceProcess& operator=(const ReferenceProcess&) = delete;
  ~ReferenceProcess() { stop(); }

  // Starts bench/reference/<script>; false when it cannot be run.
  bool start(const std::string& script) {
    // Not the first python3 on PATH: only Debian's has the modules the references import.
    return start_program(
        {"/usr/bin/python3", std::string(TARNWICK_BENCH_REFERENCE_DIR) + "/" + script});
  }

  // Starts args[0] with the rest as its arguments, speaking to it through its standard input
  // and output; false when it cannot be run.
  bool start_program(std::vector<std::string> args) {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0) return false;
    if (pipe(from_child) != 0) {
      ::close(to_child[0]);
      ::close(to_child[1]);
      return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    if (rc != 0) pid_ = -1;
    return rc == 0;
  }

  bool send_line(const std::string& text) {
    const std::string line = text + "\n";
    return ::write(in_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  // The next line the script writes, or nothing when it ends or stays silent past `timeout`.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // Ends the script: with a farewell line it is asked to leave, otherwise it is sent SIGTERM;
  // after 2 s it is killed.
  void stop(std::string_view farewell = {}) {
    if (in_ >= 0) {
      if (!farewell.empty()) {
        [[maybe_unused]] const auto ignored = ::write(in_, farewell.data(), farewell.size());
      }
      ::close(in_);
    }
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
    if (pid_ <= 0) return;
    if (farewell.empty()) kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

// A reference that serves on a port it announces first as "port N".
class ServingReference {
 public:
  bool start(const std::string& script) {
    if (!process_.start(script)) return false;
    const auto line = process_.read_line(std::chrono::seconds(10));
    if (!line || line->rfind("port ", 0) != 0) return false;
    port_ = std::stoi(line->substr(5));
    return true;
  }
  int port() const { return port_; }
  // Sends a command and tells whether the script answered `expected`.
  bool command(const std::string& text, const std::string& expected,
               std::chrono::milliseconds timeout) {
    if (!process_.send_line(text)) return false;
    last_answer_ = process_.read_line(timeout);
    return last_answer_ && *last_answer_ == expected;
  }
  const std::optional<std::string>& last_answer() const { return last_answer_; }
  void stop() { process_.stop(); }

 private:
  ReferenceProcess process_;
  int port_ = 0;
  std::optional<std::string> last_answer_;
};

}  // namespace tarnwick::bench
