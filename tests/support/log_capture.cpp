#include "support/log_capture.hpp"

#include <algorithm>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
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
}  // namespace

struct LogCapture::Impl {
  std::shared_ptr<CaptureSink> sink = std::make_shared<CaptureSink>();
  std::shared_ptr<spdlog::logger> logger;
};

LogCapture::LogCapture() : impl_(std::make_shared<Impl>()) {
  impl_->logger = spdlog::default_logger();
  impl_->logger->sinks().push_back(impl_->sink);
  impl_->logger->set_level(spdlog::level::debug);
}

LogCapture::~LogCapture() {
  auto& sinks = impl_->logger->sinks();
  sinks.erase(std::remove(sinks.begin(), sinks.end(), impl_->sink), sinks.end());
}

std::vector<std::string> LogCapture::messages() const { return impl_->sink->snapshot(); }

bool LogCapture::contains(const std::string& fragment) const {
  for (const auto& line : messages()) {
    if (line.find(fragment) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tarnwick::testing
