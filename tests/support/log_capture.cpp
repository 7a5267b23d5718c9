#include "support/log_capture.hpp"

#include <algorithm>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/spdlog.h>

namespace tarnwick::testing {

namespace {
class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};
// Captures come and go while service threads are logging, and a logger's own sink list may not
// change under them. So the default logger gets one thread-safe fan-out sink, installed by
// replacing the logger (never by editing its list), and captures join and leave that fan-out.
std::shared_ptr<spdlog::sinks::dist_sink_mt> fan_out() {
  static auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return sink;
}

void ensure_fan_out_installed() {
  static std::mutex mutex;
  static std::vector<std::shared_ptr<spdlog::logger>> retired;
  std::lock_guard<std::mutex> lock(mutex);
  auto current = spdlog::default_logger();
  const auto& sinks = current->sinks();
  if (std::find(sinks.begin(), sinks.end(), fan_out()) != sinks.end()) return;
  auto replacement = std::make_shared<spdlog::logger>(current->name(), sinks.begin(), sinks.end());
  replacement->sinks().push_back(fan_out());
  replacement->set_level(current->level());
  replacement->flush_on(current->flush_level());
  // A thread may still be writing through the old logger; it must outlive that write.
  retired.push_back(current);
  spdlog::set_default_logger(replacement);
}

// Before any test starts a thread.
const bool kInstalledAtStart = (ensure_fan_out_installed(), true);

}  // namespace

struct LogCapture::Impl {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<spdlog::logger> logger;
};

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) {
  (void)kInstalledAtStart;
  // Start-up code under test may have replaced the default logger since.
  ensure_fan_out_installed();
  impl_->logger = spdlog::default_logger();
  fan_out()->add_sink(impl_->sink);
  impl_->logger->set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() { fan_out()->remove_sink(impl_->sink); }

std::vector<std::string> LogCapture::messages() const { return impl_->sink->snapshot(); }

bool LogCapture::contains(const std::string& fragment) const {
  for (const auto& line : messages()) {
    if (line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tarnwick::testing
