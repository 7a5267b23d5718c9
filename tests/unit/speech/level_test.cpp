#include "speech/audio_level.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/wav.hpp"

namespace tarnwick::speech {
namespace {

using namespace std::chrono_literals;
using tarnwick::testing::sine_pcm16;

TEST(LevelMeter, TonesReadTheirLevelsAndSilenceReadsTheFloor) {
  const struct {
    const char* name;
    std::string pcm;
    double peak, rms;
  } kCases[] = {
      {"-6 dBFS sine, mono 16 kHz", sine_pcm16(-6.0, 1000, 16000, 3200), -6.0, -9.01},
      {"-6 dBFS sine, stereo 48 kHz", sine_pcm16(-6.0, 440, 48000, 3200, 2), -6.0, -9.01},
      {"-20 dBFS sine", sine_pcm16(-20.0, 1000, 16000, 3200), -20.0, -23.01},
      {"silence", std::string(6400, '\0'), kLevelFloorDb, kLevelFloorDb},
      {"no samples", std::string(), kLevelFloorDb, kLevelFloorDb},
      {"one odd byte", std::string(1, '\x7f'), kLevelFloorDb, kLevelFloorDb},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const AudioLevel level = measure_level(c.pcm);
    EXPECT_FALSE(std::isnan(level.peak_db) || std::isnan(level.rms_db));
    EXPECT_NEAR(level.peak_db, c.peak, 0.1);
    EXPECT_NEAR(level.rms_db, c.rms, 0.1);
  }
  // The most negative sample is full scale.
  const std::string lowest("\x00\x80", 2);
  EXPECT_NEAR(measure_level(lowest).peak_db, 0.0, 1e-9);
}

// Blocks are read several samples at a time: any length, any position of the loudest sample
// and the extremes of the range read as one sample at a time does.
TEST(LevelMeter, EveryLengthAndPositionReadsAsSampleBySample) {
  const auto pcm = [](const std::vector<int>& samples) {
    std::string out;
    for (const int v : samples) {
      const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(v));
      out.push_back(static_cast<char>(bits & 0xFF));
      out.push_back(static_cast<char>(bits >> 8));
    }
    return out;
  };
  const auto expected = [](const std::vector<int>& samples) {
    double sum = 0;
    int peak = 0;
    for (const int v : samples) {
      sum += static_cast<double>(v) * v;
      peak = std::max(peak, std::abs(v));
    }
    const auto db = [](double a) { return a > 0 ? 20.0 * std::log10(a / 32768.0) : kLevelFloorDb; };
    return AudioLevel{samples.empty() ? kLevelFloorDb : db(std::sqrt(sum / samples.size())),
                      db(peak)};
  };
  std::uint32_t x = 7;
  for (std::size_t length = 1; length <= 35; ++length) {
    for (const int loudest : {-32768, 32767}) {
      for (std::size_t at = 0; at < length; at += 3) {
        std::vector<int> samples;
        for (std::size_t i = 0; i < length; ++i) {
          x = x * 1103515245u + 12345u;
          samples.push_back(static_cast<int>((x >> 16) % 2001) - 1000);
        }
        samples[at] = loudest;
        SCOPED_TRACE(std::to_string(length) + " samples, " + std::to_string(loudest) + " at " +
                     std::to_string(at));
        const AudioLevel got = measure_level(pcm(samples));
        const AudioLevel want = expected(samples);
        EXPECT_DOUBLE_EQ(got.peak_db, want.peak_db);
        EXPECT_DOUBLE_EQ(got.rms_db, want.rms_db);
      }
    }
  }
  // Every pair of squares at its largest.
  const std::vector<int> lowest(24, -32768);
  EXPECT_DOUBLE_EQ(measure_level(pcm(lowest)).rms_db, 0.0);
  EXPECT_DOUBLE_EQ(measure_level(pcm(lowest)).peak_db, 0.0);
}

TEST(LevelMeter, ReportsAtMostTenTimesASecondWithoutLosingAPeak) {
  std::vector<AudioLevel> reports;
  LevelMeter meter([&](const AudioLevel& l) { reports.push_back(l); });
  const auto start = std::chrono::steady_clock::time_point{} + 1h;
  const std::string quiet = sine_pcm16(-40.0, 440, 48000, 3200, 2);
  const std::string loud = sine_pcm16(-6.0, 440, 48000, 3200, 2);
  // Two seconds of 48 kHz blocks (one every 66.7 ms), one of them loud between two reports.
  for (int i = 0; i < 30; ++i) {
    meter.on_block(i == 4 ? loud : quiet, start + i * 200ms / 3);
  }
  // The first block reports at once, then one every second block: 100 ms apart at least.
  EXPECT_LE(reports.size(), 21u);
  EXPECT_GE(reports.size(), 14u);
  int loud_reports = 0;
  for (const AudioLevel& l : reports) {
    if (std::abs(l.peak_db + 6.0) < 0.1) ++loud_reports;
  }
  EXPECT_EQ(loud_reports, 1);
  EXPECT_NEAR(reports.back().peak_db, -40.0, 0.1);
}

}  // namespace
}  // namespace tarnwick::speech
