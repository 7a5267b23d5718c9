#include "common/handoff_meter.hpp"

#include <gtest/gtest.h>

namespace tarnwick::common {
namespace {

constexpr std::int64_t kMs = 1'000'000;

TEST(HandoffMeter, KeepsTheLastThousandAndReadsMedianAndP99) {
  HandoffMeter meter;
  EXPECT_EQ(meter.summary().count, 0u);
  // 500 slow hand-offs that the next 1000 push out of the ring, then 1..1000 ms.
  for (int i = 0; i < 500; ++i) meter.record(900'000 * kMs);
  for (int i = 1; i <= 1000; ++i) meter.record(i * kMs);
  const auto s = meter.summary();
  EXPECT_EQ(s.count, 1000u);
  EXPECT_DOUBLE_EQ(s.median_ms, 500.0);
  EXPECT_DOUBLE_EQ(s.p99_ms, 990.0);
  // A clock that ran backwards counts as no time, not as a huge one.
  HandoffMeter odd;
  odd.record(-5);
  EXPECT_EQ(odd.summary().median_ms, 0.0);
}

TEST(HandoffMeter, SwitchedOffOrWithoutAStampNothingIsRecorded) {
  HandoffMeter meter;
  meter.record_since(0);
  set_live_measurements(false);
  meter.record_since(steady_ns());
  set_live_measurements(true);
  EXPECT_EQ(meter.summary().count, 0u);
  meter.record_since(steady_ns());
  EXPECT_EQ(meter.summary().count, 1u);
}

TEST(EventRate, CountsTheLastMinuteOnly) {
  EventRate rate;
  const std::int64_t t0 =
      std::int64_t{5'000'000'000} * kMs;  // far from zero, as the steady clock is
  EXPECT_EQ(rate.last_minute(t0), 0u);
  EXPECT_EQ(rate.last_ns(), 0);
  for (int s = 0; s < 90; ++s) rate.note(t0 + s * 1000 * kMs);
  const std::int64_t now = t0 + 89 * 1000 * kMs + 500 * kMs;
  EXPECT_EQ(rate.last_minute(now), 60u);
  EXPECT_EQ(rate.last_ns(), t0 + 89 * 1000 * kMs);
  // Two minutes of quiet empty it, although the buckets were never written again.
  EXPECT_EQ(rate.last_minute(now + 120 * 1000 * kMs), 0u);
}

}  // namespace
}  // namespace tarnwick::common
