#include "speech/audio_level.hpp"

#include <cmath>
#include <cstdlib>
#include <utility>

namespace tarnwick::speech {

namespace {

constexpr double kFullScale = 32768.0;

double to_db(double amplitude) {
  if (!(amplitude > 0.0)) return kLevelFloorDb;
  const double db = 20.0 * std::log10(amplitude / kFullScale);
  return db < kLevelFloorDb ? kLevelFloorDb : db;
}

// Adds the block's samples to the sums, in place.
void accumulate(std::string_view pcm16, double& sum_squares, int& peak, std::uint64_t& samples) {
  const auto* p = reinterpret_cast<const unsigned char*>(pcm16.data());
  const std::size_t count = pcm16.size() / 2;
  for (std::size_t i = 0; i < count; ++i, p += 2) {
    const int s = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
    sum_squares += static_cast<double>(s) * s;
    const int magnitude = std::abs(s);
    if (magnitude > peak) peak = magnitude;
  }
  samples += count;
}

AudioLevel level_of(double sum_squares, int peak, std::uint64_t samples) {
  AudioLevel level;
  if (samples == 0) return level;
  level.rms_db = to_db(std::sqrt(sum_squares / static_cast<double>(samples)));
  level.peak_db = to_db(peak);
  return level;
}

}  // namespace

AudioLevel measure_level(std::string_view pcm16) {
  double sum = 0.0;
  int peak = 0;
  std::uint64_t samples = 0;
  accumulate(pcm16, sum, peak, samples);
  return level_of(sum, peak, samples);
}

LevelMeter::LevelMeter(Sink sink, std::chrono::steady_clock::duration interval)
    : sink_(std::move(sink)), interval_(interval) {}

void LevelMeter::on_block(std::string_view pcm16, time_point now) {
  accumulate(pcm16, sum_squares_, peak_, samples_);
  if (samples_ == 0 || (last_report_ && now - *last_report_ < interval_)) return;
  const AudioLevel level = level_of(sum_squares_, peak_, samples_);
  last_report_ = now;
  sum_squares_ = 0.0;
  samples_ = 0;
  peak_ = 0;
  if (sink_) sink_(level);
}

}  // namespace tarnwick::speech
