// Input levels of the audio a transcription client captures, for the hosts' level meters.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

namespace tarnwick::speech {

// What silence reads: a number a meter can draw, never minus infinity or NaN.
inline constexpr double kLevelFloorDb = -100.0;

// RMS and peak in dBFS (0 dBFS: a sample at full scale, 32768).
struct AudioLevel {
  double rms_db = kLevelFloorDb;
  double peak_db = kLevelFloorDb;
};

// Of signed 16-bit little-endian samples, every channel alike; reads the bytes where they are.
AudioLevel measure_level(std::string_view pcm16);

// Sums the blocks read since its last report and reports them at most once per `interval`, so
// a peak between two reports is never lost. One thread (the reader's) feeds it.
class LevelMeter {
 public:
  using Sink = std::function<void(const AudioLevel&)>;
  using time_point = std::chrono::steady_clock::time_point;

  explicit LevelMeter(
      Sink sink, std::chrono::steady_clock::duration interval = std::chrono::milliseconds(100));

  void on_block(std::string_view pcm16, time_point now);

 private:
  Sink sink_;
  std::chrono::steady_clock::duration interval_;
  std::optional<time_point> last_report_;
  double sum_squares_ = 0.0;
  std::uint64_t samples_ = 0;
  int peak_ = 0;
};

// What a transcription client tells about its audio while it runs. Shared by the client's
// threads and whoever watches the device.
struct AudioProbe {
  // Called on the reader thread at most ten times a second; empty: no level is measured.
  LevelMeter::Sink on_level;
  // Audio frames handed to the speech service.
  std::atomic<std::uint64_t> frames_sent{0};
};

}  // namespace tarnwick::speech
