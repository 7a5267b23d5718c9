#include "net/reconnect_policy.hpp"

#include <chrono>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "comments/douyin_danmaku_client.hpp"
#include "speech/recording_service.hpp"

namespace tarnwick::net {
namespace {

using namespace std::chrono_literals;
using common::Clock;

// Answers every wait at once and lists the waits asked of it.
class ListingClock : public Clock {
 public:
  time_point now() const override { return {}; }
  std::chrono::system_clock::time_point system_now() const override { return {}; }
  bool wait_for(const common::StopSignal& stop, duration d) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    waits.push_back(d);
    if (waits.size() == stop_after) stop_to_set->set();
    return stop.is_set();
  }
  mutable std::vector<duration> waits;
  std::size_t stop_after = 0;
  common::StopSignal* stop_to_set = nullptr;

 private:
  mutable std::mutex mutex_;
};

std::vector<Clock::duration> delays(const ReconnectPolicy& policy, int count) {
  std::vector<Clock::duration> out;
  for (int attempt = 1; attempt <= count; ++attempt) out.push_back(policy.delay(attempt));
  return out;
}

TEST(ReconnectPolicy, StatesTheRecordingAndTheLiveRoomSchedules) {
  const ReconnectPolicy& recording = speech::RecordingService::RECONNECT_POLICY;
  EXPECT_EQ(delays(recording, 8),
            (std::vector<Clock::duration>{0s, 2s, 4s, 6s, 8s, 10s, 10s, 10s}));
  EXPECT_TRUE(recording.allows(10));
  EXPECT_FALSE(recording.allows(11));

  const ReconnectPolicy& live = comments::DouyinDanmakuClient::reconnect_policy;
  EXPECT_EQ(delays(live, 7), (std::vector<Clock::duration>{2s, 4s, 8s, 16s, 32s, 32s, 32s}));
  EXPECT_TRUE(live.allows(5));
  EXPECT_FALSE(live.allows(6));
  EXPECT_FALSE(live.is_stable(60s));
  EXPECT_TRUE(live.is_stable(61s));
  // Far past the cap the doubling neither overflows nor leaves it.
  EXPECT_EQ(live.delay(1000), 32s);
}

TEST(ReconnectPolicy, PausesInSlicesOnTheClockAndEndsAtTheStop) {
  const ReconnectPolicy& live = comments::DouyinDanmakuClient::reconnect_policy;
  common::StopSignal stop;
  ListingClock clock;
  EXPECT_TRUE(live.pause_before(1, clock, stop));
  EXPECT_EQ(clock.waits, std::vector<Clock::duration>(4, 500ms));

  clock.waits.clear();
  clock.stop_after = 3;
  clock.stop_to_set = &stop;
  EXPECT_FALSE(live.pause_before(3, clock, stop));
  EXPECT_EQ(clock.waits.size(), 3u);

  // Without slices a pause is one wait; no pause at all is none.
  const ReconnectPolicy& recording = speech::RecordingService::RECONNECT_POLICY;
  common::StopSignal never;
  clock.waits.clear();
  EXPECT_TRUE(recording.pause_before(4, clock, never));
  EXPECT_TRUE(recording.pause_before(1, clock, never));
  EXPECT_EQ(clock.waits, std::vector<Clock::duration>{6s});
}

}  // namespace
}  // namespace tarnwick::net
