#include "app/log_writer.hpp"

#include <spdlog/formatter.h>

namespace tarnwick::app {

LogWriter::LogWriter(std::vector<spdlog::sink_ptr> targets, std::size_t capacity)
    : targets_(std::move(targets)), capacity_(capacity == 0 ? 1 : capacity) {
  thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  has_work_.notify_one();
  thread_.join();
}

void LogWriter::log(const spdlog::details::log_msg& msg) {
  std::unique_lock<std::mutex> lock(mutex_);
  has_room_.wait(lock, [&] { return queue_.size() < capacity_; });
  queue_.emplace_back(msg);
  ++queued_;
  const bool was_idle = queue_.size() == 1;
  lock.unlock();
  if (was_idle) has_work_.notify_one();
}

void LogWriter::flush() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t target = queued_;
  if (target > flush_wanted_) flush_wanted_ = target;
  written_.wait_for(lock, kFlushWait, [&] { return flushed_ >= target; });
}

void LogWriter::set_pattern(const std::string& pattern) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& sink : targets_) sink->set_pattern(pattern);
}

void LogWriter::set_formatter(std::unique_ptr<spdlog::formatter> formatter) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& sink : targets_) sink->set_formatter(formatter->clone());
}

void LogWriter::run() {
  std::deque<spdlog::details::log_msg_buffer> batch;
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    has_work_.wait(lock, [&] { return !queue_.empty() || stopping_; });
    if (queue_.empty()) return;  // stopping, and everything is written
    batch.swap(queue_);
    const std::uint64_t through = queued_;
    lock.unlock();
    has_room_.notify_all();
    for (const auto& msg : batch) {
      for (const auto& sink : targets_) {
        if (!sink->should_log(msg.level)) continue;
        try {
          sink->log(msg);
        } catch (...) {
          // A full disk must not end the writer: the other target still gets the line.
        }
      }
    }
    batch.clear();
    // Flushed whenever the queue runs dry (a line is in the file soon after it is logged, and a
    // burst costs one flush rather than one per line) or a caller of flush() waits for it.
    lock.lock();
    if (queue_.empty() || (flush_wanted_ > flushed_ && through >= flush_wanted_)) {
      lock.unlock();
      for (const auto& sink : targets_) {
        try {
          sink->flush();
        } catch (...) {
        }
      }
      lock.lock();
      flushed_ = through;
      written_.notify_all();
    }
  }
}

}  // namespace tarnwick::app
