#include "app/log_writer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

namespace tarnwick::app {
namespace {

using namespace std::chrono_literals;

// Keeps every line it is given; optionally slow, so that the queue fills behind it.
class SlowSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit SlowSink(std::chrono::microseconds delay = {}) : delay_(delay) {}
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  int flushes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return flushes_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
    lines_.emplace_back(msg.payload.data(), msg.payload.size());
  }
  void flush_() override { ++flushes_; }

 private:
  std::chrono::microseconds delay_;
  std::vector<std::string> lines_;
  int flushes_ = 0;
};

TEST(LogWriter, AFullQueueHoldsTheCallerAndLosesNoLineAndEachThreadKeepsItsOrder) {
  auto target = std::make_shared<SlowSink>(20us);
  auto writer = std::make_shared<LogWriter>(std::vector<spdlog::sink_ptr>{target}, 8);
  spdlog::logger logger("test", writer);
  logger.set_level(spdlog::level::debug);

  constexpr int kThreads = 4;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logger.debug("{} {}", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  logger.flush();

  const auto lines = target->lines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  std::vector<int> next(kThreads, 0);
  for (const auto& line : lines) {
    const int t = std::stoi(line);
    const int i = std::stoi(line.substr(line.find(' ') + 1));
    ASSERT_EQ(i, next[t]) << line;
    ++next[t];
  }
}

TEST(LogWriter, FlushReturnsOnceEverythingBeforeItIsWrittenAndTheTargetFlushed) {
  auto target = std::make_shared<SlowSink>(200us);
  auto writer = std::make_shared<LogWriter>(std::vector<spdlog::sink_ptr>{target});
  spdlog::logger logger("test", writer);
  for (int i = 0; i < 200; ++i) logger.info("line {}", i);
  logger.flush();
  EXPECT_EQ(target->lines().size(), 200u);
  EXPECT_GE(target->flushes(), 1);
}

TEST(LogWriter, ItsEndWritesWhatIsStillQueued) {
  auto target = std::make_shared<SlowSink>(100us);
  {
    auto writer = std::make_shared<LogWriter>(std::vector<spdlog::sink_ptr>{target});
    spdlog::logger logger("test", writer);
    for (int i = 0; i < 100; ++i) logger.warn("line {}", i);
  }
  EXPECT_EQ(target->lines().size(), 100u);
}

TEST(LogWriter, EachTargetKeepsItsOwnLevel) {
  auto everything = std::make_shared<SlowSink>();
  auto errors_only = std::make_shared<SlowSink>();
  errors_only->set_level(spdlog::level::err);
  auto writer = std::make_shared<LogWriter>(std::vector<spdlog::sink_ptr>{everything, errors_only});
  spdlog::logger logger("test", writer);
  logger.info("a");
  logger.error("b");
  logger.flush();
  EXPECT_EQ(everything->lines(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(errors_only->lines(), (std::vector<std::string>{"b"}));
}

}  // namespace
}  // namespace tarnwick::app
