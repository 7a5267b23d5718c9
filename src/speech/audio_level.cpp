#include "speech/audio_level.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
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

// Adds the block's samples to the sums, in place. The sum of a block's squares is kept as an
// integer (each square is at most 2^30), so it is exact and the same however it is added up.
// A meter reads every block a device gives, so eight samples are taken at a time where the
// processor can.
void accumulate(std::string_view pcm16, double& sum_squares, int& peak, std::uint64_t& samples) {
  const auto* p = reinterpret_cast<const unsigned char*>(pcm16.data());
  const std::size_t count = pcm16.size() / 2;
  std::uint64_t sum = 0;
  int top = peak;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Little-endian samples load as they lie.
  __m128i sums = _mm_setzero_si128();  // two 64-bit lanes
  __m128i highest = _mm_setzero_si128();
  __m128i lowest = _mm_setzero_si128();
  const __m128i zero = _mm_setzero_si128();
  for (; i + 8 <= count; i += 8) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2 * i));
    // Sums of two squares: at most 2^31, so exact when read as unsigned 32-bit numbers.
    const __m128i squares = _mm_madd_epi16(v, v);
    sums = _mm_add_epi64(sums, _mm_unpacklo_epi32(squares, zero));
    sums = _mm_add_epi64(sums, _mm_unpackhi_epi32(squares, zero));
    highest = _mm_max_epi16(highest, v);
    lowest = _mm_min_epi16(lowest, v);
  }
  alignas(16) std::uint64_t lanes[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(lanes), sums);
  sum = lanes[0] + lanes[1];
  alignas(16) std::int16_t high[8];
  alignas(16) std::int16_t low[8];
  _mm_store_si128(reinterpret_cast<__m128i*>(high), highest);
  _mm_store_si128(reinterpret_cast<__m128i*>(low), lowest);
  for (int k = 0; k < 8; ++k) top = std::max({top, static_cast<int>(high[k]), -low[k]});
  p += 2 * i;
#endif
  for (; i < count; ++i, p += 2) {
    const int s = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
    sum += static_cast<std::uint64_t>(s * s);
    top = std::max(top, std::abs(s));
  }
  sum_squares += static_cast<double>(sum);
  peak = top;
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
