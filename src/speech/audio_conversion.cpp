#include "speech/audio_conversion.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define TARNWICK_AUDIO_AVX512 1
#endif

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
  const char* data() const { return data_; }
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
  // Where the positions that have a right neighbour end (from there on left == right, at the
  // last sample); `left` up to there as 32-bit offsets (none for blocks too long for them); and
  // the widest reach, from a group of eight positions' first left neighbour to its last right.
  std::vector<std::int32_t> left32;
  std::size_t with_neighbour = 0;
  std::size_t span = 0;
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
  cached.with_neighbour = 0;
  while (cached.with_neighbour < n_out &&
         cached.right[cached.with_neighbour] == cached.left[cached.with_neighbour] + 1) {
    ++cached.with_neighbour;
  }
  cached.left32.clear();
  if (frames < (std::size_t{1} << 28)) {
    cached.left32.assign(cached.left.begin(), cached.left.begin() + cached.with_neighbour);
  }
  cached.span = 0;
  for (std::size_t i = 0; i + 8 <= cached.with_neighbour; i += 8) {
    cached.span = std::max(cached.span, cached.right[i + 7] - cached.left[i]);
  }
  cached.frames = frames;
  cached.n_out = n_out;
  return cached;
}

#ifdef TARNWICK_AUDIO_AVX512
// GCC 12's AVX-512 intrinsics start their results from a deliberately undefined vector, which
// its flow analysis takes for an uninitialised read.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
// Stereo resampling eight samples at a time, the same arithmetic as the loop below lane by lane.
// The block is mixed to mono first (sum halved toward zero, sixteen frames at a time); then the
// 32 mono samples from a group's first left neighbour on hold both neighbours of all eight
// positions (`span` <= 31), picked out by one two-table permute, and the interpolation is done
// in doubles, a multiply then an add, each rounded on its own (the explicitly rounded forms are
// never fused into a multiply-add). Returns how many samples it wrote.
__attribute__((target("avx512f"))) std::size_t resample_stereo_avx512(const char* data,
                                                                      std::size_t frames,
                                                                      const Positions& at,
                                                                      unsigned char* dst) {
  if (at.left32.size() != at.with_neighbour || at.span > 31) return 0;
  // Room past the last frame for a group's full 32-sample window.
  thread_local std::vector<std::int32_t> mono;
  mono.resize(frames + 32);
  std::size_t f = 0;
  for (; f + 16 <= frames; f += 16) {
    const __m512i both = _mm512_loadu_si512(data + 4 * f);
    const __m512i sum = _mm512_add_epi32(_mm512_srai_epi32(_mm512_slli_epi32(both, 16), 16),
                                         _mm512_srai_epi32(both, 16));
    _mm512_storeu_si512(mono.data() + f,
                        _mm512_srai_epi32(_mm512_add_epi32(sum, _mm512_srli_epi32(sum, 31)), 1));
  }
  for (; f < frames; ++f) mono[f] = MonoView<2>(data, 2)[f];
  constexpr int kRound = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  const __m512i next = _mm512_set1_epi32(1);
  const std::size_t n = at.with_neighbour & ~std::size_t{7};
  for (std::size_t i = 0; i < n; i += 8) {
    const std::int32_t base = at.left32[i];
    const __m256i left =
        _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at.left32.data() + i)),
                         _mm256_set1_epi32(base));
    const __m512i lanes = _mm512_castsi256_si512(left);
    const __m512i index =
        _mm512_inserti64x4(lanes, _mm512_castsi512_si256(_mm512_add_epi32(lanes, next)), 1);
    const std::int32_t* window = mono.data() + base;
    const __m512i picked = _mm512_permutex2var_epi32(_mm512_loadu_si512(window), index,
                                                     _mm512_loadu_si512(window + 16));
    const __m512d l = _mm512_cvtepi32_pd(_mm512_castsi512_si256(picked));
    const __m512d r = _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(picked, 1));
    const __m512d slope = _mm512_sub_round_pd(r, l, kRound);
    const __m512d value = _mm512_add_round_pd(
        _mm512_mul_round_pd(slope, _mm512_loadu_pd(at.fraction.data() + i), kRound), l, kRound);
    const __m256i samples = _mm512_cvttpd_epi32(value);
    _mm_storeu_si128(
        reinterpret_cast<__m128i*>(dst + 2 * i),
        _mm_packs_epi32(_mm256_castsi256_si128(samples), _mm256_extracti128_si256(samples, 1)));
  }
  return n;
}

#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif

bool have_avx512() {
  static const bool have = __builtin_cpu_supports("avx512f");
  return have;
}
#endif

// numpy: interp(linspace(0, last, n_out), arange(frames), mono), then astype(int16). At and past
// the last sample left == right, and (m - m) * f + m is m exactly, as interp gives.
template <int Channels>
void resample(const MonoView<Channels>& mono, std::size_t frames, std::size_t n_out,
              unsigned char* dst) {
  const Positions& at = positions(frames, n_out);
  const std::size_t* left = at.left.data();
  const std::size_t* right = at.right.data();
  const double* fraction = at.fraction.data();
  std::size_t i = 0;
#ifdef TARNWICK_AUDIO_AVX512
  if constexpr (Channels == 2) {
    if (have_avx512()) i = resample_stereo_avx512(mono.data(), frames, at, dst);
  }
#endif
  for (; i < n_out; ++i) {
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
