// The program's log lines leave the threads that write them: a caller copies its line into a
// bounded queue and goes on, one writer thread formats the lines and writes them to the file and
// standard error. Comment bursts and push frames log at debug level on hot paths, and a file
// write (or a terminal that scrolls slowly) must not sit on those paths.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <spdlog/details/log_msg_buffer.h>
#include <spdlog/sinks/sink.h>

namespace tarnwick::app {

class LogWriter final : public spdlog::sinks::sink {
 public:
  // `targets` are written by the writer thread only. `capacity` bounds the lines waiting; a
  // caller that finds the queue full waits for room, so no line is ever dropped.
  explicit LogWriter(std::vector<spdlog::sink_ptr> targets, std::size_t capacity = 16384);
  // Writes what is queued, then ends the writer thread.
  ~LogWriter() override;
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;

  void log(const spdlog::details::log_msg& msg) override;
  // Returns once every line queued before the call is written and the targets are flushed, or
  // after `kFlushWait` when the writer is stuck (a standard error nobody reads).
  void flush() override;
  void set_pattern(const std::string& pattern) override;
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override;

  static constexpr std::chrono::seconds kFlushWait{5};

 private:
  void run();

  const std::vector<spdlog::sink_ptr> targets_;
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable has_work_;
  std::condition_variable has_room_;
  std::condition_variable written_;
  std::deque<spdlog::details::log_msg_buffer> queue_;
  std::uint64_t queued_ = 0;        // lines ever queued
  std::uint64_t flushed_ = 0;       // lines written and flushed
  std::uint64_t flush_wanted_ = 0;  // lines a caller of flush() waits for
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarnwick::app
