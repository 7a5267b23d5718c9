#include "speech/audio_level.hpp"

#include <chrono>
#include <cmath>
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
