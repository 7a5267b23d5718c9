#include "speech/audio_conversion.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

// The interpolation must round exactly like numpy's (a multiply, then an add); a fused
// multiply-add would change the last bit and so, now and then, a truncated sample.
#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#endif

namespace tarnwick::speech {

static_assert(std::endian::native == std::endian::little,
              "samples are copied as little-endian 16-bit words");

namespace {

inline std::int16_t load(const char* p) {
  std::int16_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// One mono sample per frame: the mean of the frame's channels, truncated toward zero. The sum
// of at most a few channels is exact, so integer division truncates like the float mean would.
// `Channels` 0 means "as given at run time"; 1 and 2 let the loops below specialise.
template <int Channels>
class MonoView {
 public:
  MonoView(const char* data, int channels) : data_(data), channels_(channels) {}
  std::int16_t operator[](std::size_t frame) const {
    if constexpr (Channels == 1) {
      return load(data_ + frame * 2);
    } else if constexpr (Channels == 2) {
      const char* p = data_ + frame * 4;
      return static_cast<std::int16_t>((load(p) + load(p + 2)) / 2);
    } else {
      const char* p = data_ + frame * static_cast<std::size_t>(channels_) * 2;
      std::int64_t sum = 0;
      for (int c = 0; c < channels_; ++c) sum += load(p + 2 * c);
      return static_cast<std::int16_t>(sum / channels_);
    }
  }

 private:
  const char* data_;
  int channels_;
};

inline void store(unsigned char* dst, std::size_t i, std::int16_t s) {
  std::memcpy(dst + 2 * i, &s, 2);
}

template <int Channels>
void mix(const MonoView<Channels>& mono, std::size_t frames, unsigned char* dst) {
  for (std::size_t i = 0; i < frames; ++i) store(dst, i, mono[i]);
}

// Where each output sample falls: between input samples `left` and `right` at `fraction` of the
// way. It depends only on the block's shape, which stays the same from one block of a device to
// the next, so it is worked out once per thread and shape rather than for every sample.
struct Positions {
  std::size_t frames = 0;
  std::size_t n_out = 0;
  std::vector<std::size_t> left;
  std::vector<std::size_t> right;
  std::vector<double> fraction;
};

// numpy's linspace(0, last, n_out): i * step, the final position set to `last` exactly; interp
// takes the last sample itself at and past `last`.
const Positions& positions(std::size_t frames, std::size_t n_out) {
  thread_local Positions cached;
  if (cached.frames == frames && cached.n_out == n_out) return cached;
  const std::size_t last = frames - 1;  // frames >= 1, since n_out >= 1
  cached.left.assign(n_out, last);
  cached.right.assign(n_out, last);
  cached.fraction.assign(n_out, 0.0);
  if (n_out == 1) {
    // linspace of one position gives the start.
    cached.left[0] = cached.right[0] = 0;
  } else {
    const double step = static_cast<double>(last) / static_cast<double>(n_out - 1);
    for (std::size_t i = 0; i + 1 < n_out; ++i) {
      const double x = static_cast<double>(i) * step;
      const auto j = static_cast<std::size_t>(x);
      if (j >= last) continue;
      cached.left[i] = j;
      cached.right[i] = j + 1;
      cached.fraction[i] = x - static_cast<double>(j);
    }
  }
  cached.frames = frames;
  cached.n_out = n_out;
  return cached;
}

// numpy: interp(linspace(0, last, n_out), arange(frames), mono), then astype(int16). At and past
// the last sample left == right, and (m - m) * f + m is m exactly, as interp gives.
template <int Channels>
void resample(const MonoView<Channels>& mono, std::size_t frames, std::size_t n_out,
              unsigned char* dst) {
  const Positions& at = positions(frames, n_out);
  const std::size_t* left = at.left.data();
  const std::size_t* right = at.right.data();
  const double* fraction = at.fraction.data();
  for (std::size_t i = 0; i < n_out; ++i) {
    const double l = mono[left[i]];
    const double slope = static_cast<double>(mono[right[i]]) - l;
    store(dst, i, static_cast<std::int16_t>(slope * fraction[i] + l));
  }
}

template <int Channels>
void convert(std::string_view block, int channels, int rate, std::string& out) {
  const std::size_t frames = block.size() / (2 * static_cast<std::size_t>(channels));
  const MonoView<Channels> mono(block.data(), channels);
  if (rate == kServiceSampleRate) {
    out.resize(frames * 2);
    if constexpr (Channels == 1) {
      std::memcpy(out.data(), block.data(), frames * 2);
    } else {
      mix(mono, frames, reinterpret_cast<unsigned char*>(out.data()));
    }
    return;
  }
  const std::size_t n_out = converted_sample_count(frames, rate);
  out.resize(n_out * 2);
  if (n_out > 0) resample(mono, frames, n_out, reinterpret_cast<unsigned char*>(out.data()));
}

}  // namespace

std::size_t converted_sample_count(std::size_t frames, int rate) {
  if (rate < 1) throw std::invalid_argument("sample rate must be positive");
  return static_cast<std::size_t>(static_cast<std::uint64_t>(frames) * kServiceSampleRate /
                                  static_cast<std::uint64_t>(rate));
}

void convert_to_service_pcm(std::string_view block, int channels, int rate, std::string& out) {
  if (channels < 1) throw std::invalid_argument("channel count must be positive");
  if (rate < 1) throw std::invalid_argument("sample rate must be positive");
  switch (channels) {
    case 1:
      return convert<1>(block, channels, rate, out);
    case 2:
      return convert<2>(block, channels, rate, out);
    default:
      return convert<0>(block, channels, rate, out);
  }
}

std::string bytes_to_float_array(std::string_view block, int channels, int rate) {
  std::string out;
  convert_to_service_pcm(block, channels, rate, out);
  return out;
}

}  // namespace tarnwick::speech
