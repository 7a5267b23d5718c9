// One capture block of a 48 kHz stereo device (3200 frames, 66.7 ms of sound) converted to
// 16 kHz mono and built into its audio frame, beside the same blocks converted by libsoxr and by
// libswresample and built into the same frame. Speed only: the libraries filter, ours keeps the
// arithmetic its samples are defined by. Each library resamples as a stream, one resampler for
// every block in turn, as a capture loop would use it.
//
// Prints tab-separated rows: figure, ours, anchor, ratio (how many times better ours is).
#include <sched.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <soxr.h>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/samplefmt.h>
#include <libswresample/swresample.h>
}

#include "speech/asr_protocol.hpp"
#include "speech/audio_conversion.hpp"

namespace {

using tarnwick::speech::RequestBuilder;

constexpr int kChannels = 2;
constexpr int kRate = 48000;
constexpr int kFrames = 3200;
constexpr double kBlockSeconds = static_cast<double>(kFrames) / kRate;
constexpr double kRunSeconds = 0.5;
constexpr int kRounds = 3;

// The audio of the conversion benchmark: a 32-bit LCG, one sample per step.
std::string lcg_block(int channels, int frames) {
  std::uint32_t x = 12345;
  std::string out(static_cast<std::size_t>(channels) * frames * 2, '\0');
  for (std::size_t i = 0; i < out.size() / 2; ++i) {
    x = (x * 1103515245u + 12345u) & 0x7FFFFFFFu;
    const auto s = static_cast<std::int16_t>(static_cast<int>((x >> 8) & 0xFFFF) - 32768);
    std::memcpy(out.data() + 2 * i, &s, 2);
  }
  return out;
}

// Converts one block into `pcm` (16 kHz mono int16 bytes).
using Convert = std::function<void(const std::string& block, std::string& pcm)>;

// Nanoseconds per block, the best of a few runs; with `frame` each block's audio frame too.
double ns_per_block(const std::string& block, const Convert& convert, bool frame) {
  std::string pcm;
  std::int32_t seq = 2;
  double best = 0;
  for (int r = 0; r < kRounds; ++r) {
    std::int64_t blocks = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(kRunSeconds);
    auto now = start;
    while (now < deadline) {
      for (int i = 0; i < 100; ++i) {
        convert(block, pcm);
        if (frame) {
          std::string built = RequestBuilder::new_audio_only_request(seq++, pcm);
          benchmark::DoNotOptimize(built.data());
        }
        benchmark::DoNotOptimize(pcm.data());
      }
      blocks += 100;
      now = std::chrono::steady_clock::now();
    }
    const double ns = std::chrono::duration<double, std::nano>(now - start).count() / blocks;
    if (r == 0 || ns < best) best = ns;
  }
  return best;
}

void ours(const std::string& block, std::string& pcm) {
  tarnwick::speech::convert_to_service_pcm(block, kChannels, kRate, pcm);
}

// The stereo frames mixed to their mean, as a program feeding a mono resampler does first.
void mix_down(const std::string& block, std::vector<std::int16_t>& mono) {
  mono.resize(block.size() / 4);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    std::int16_t l, r;
    std::memcpy(&l, block.data() + 4 * i, 2);
    std::memcpy(&r, block.data() + 4 * i + 2, 2);
    mono[i] = static_cast<std::int16_t>((l + r) / 2);
  }
}

class Soxr {
 public:
  explicit Soxr(unsigned long quality) {
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    const soxr_quality_spec_t q = soxr_quality_spec(quality, 0);
    soxr_error_t error = nullptr;
    soxr_ = soxr_create(kRate, tarnwick::speech::kServiceSampleRate, 1, &error, &io, &q, nullptr);
    if (error != nullptr) soxr_ = nullptr;
  }
  ~Soxr() {
    if (soxr_ != nullptr) soxr_delete(soxr_);
  }
  Soxr(const Soxr&) = delete;
  Soxr& operator=(const Soxr&) = delete;
  bool ok() const { return soxr_ != nullptr; }

  void operator()(const std::string& block, std::string& pcm) {
    mix_down(block, mono_);
    pcm.resize(mono_.size());  // room for a third of the input, twice over
    std::size_t used = 0, made = 0;
    soxr_process(soxr_, mono_.data(), mono_.size(), &used, pcm.data(), pcm.size() / 2, &made);
    pcm.resize(made * 2);
  }

 private:
  soxr_t soxr_ = nullptr;
  std::vector<std::int16_t> mono_;
};

class Swr {
 public:
  Swr() {
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    if (swr_alloc_set_opts2(&swr_, &mono, AV_SAMPLE_FMT_S16, tarnwick::speech::kServiceSampleRate,
                            &stereo, AV_SAMPLE_FMT_S16, kRate, 0, nullptr) < 0 ||
        swr_init(swr_) < 0) {
      swr_free(&swr_);
    }
  }
  ~Swr() { swr_free(&swr_); }
  Swr(const Swr&) = delete;
  Swr& operator=(const Swr&) = delete;
  bool ok() const { return swr_ != nullptr; }

  void operator()(const std::string& block, std::string& pcm) {
    const int in_frames = static_cast<int>(block.size() / 4);
    const int room = swr_get_out_samples(swr_, in_frames);
    pcm.resize(static_cast<std::size_t>(room) * 2);
    auto* out = reinterpret_cast<std::uint8_t*>(pcm.data());
    const auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
    const int made = swr_convert(swr_, &out, room, &in, in_frames);
    pcm.resize(made > 0 ? static_cast<std::size_t>(made) * 2 : 0);
  }

 private:
  SwrContext* swr_ = nullptr;
};

std::string format(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

// Times as microseconds per block and as multiples of real time.
void rows(const std::string& what, const std::string& anchor, double ours_ns, double anchor_ns) {
  const auto real_time = [](double ns) { return kBlockSeconds / (ns / 1e9); };
  const std::string ratio = format(anchor_ns / ours_ns, 1) + "x";
  std::printf("%s (us) vs %s\t%s\t%s\t%s\n", what.c_str(), anchor.c_str(),
              format(ours_ns / 1000.0, 2).c_str(), format(anchor_ns / 1000.0, 2).c_str(),
              ratio.c_str());
  std::printf("%s (x real time) vs %s\t%s\t%s\t%s\n", what.c_str(), anchor.c_str(),
              format(real_time(ours_ns), 0).c_str(), format(real_time(anchor_ns), 0).c_str(),
              ratio.c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  // One core for every side.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);

  const std::string block = lcg_block(kChannels, kFrames);
  Soxr soxr_quick(SOXR_QQ);
  Soxr soxr_default(SOXR_HQ);
  Swr swr;
  if (!soxr_quick.ok() || !soxr_default.ok() || !swr.ok()) {
    std::fprintf(stderr, "audio anchor: a resampler could not be set up\n");
    return 1;
  }
  struct Anchor {
    std::string name;
    Convert convert;
  };
  const std::vector<Anchor> anchors = {
      {"libsoxr (SOXR_QQ, its quickest)", std::ref(soxr_quick)},
      {"libsoxr (SOXR_HQ, its default)", std::ref(soxr_default)},
      {"libswresample (defaults)", std::ref(swr)},
  };
  for (const bool frame : {true, false}) {
    const std::string what = frame ? "48k stereo block -> 16k mono + audio frame"
                                   : "48k stereo block -> 16k mono, conversion only";
    std::fprintf(stderr, "audio anchor: %s: ours...\n", what.c_str());
    const double mine = ns_per_block(block, ours, frame);
    for (const auto& anchor : anchors) {
      std::fprintf(stderr, "audio anchor: %s: %s...\n", what.c_str(), anchor.name.c_str());
      rows(what, anchor.name, mine, ns_per_block(block, anchor.convert, frame));
    }
  }
  return 0;
}
