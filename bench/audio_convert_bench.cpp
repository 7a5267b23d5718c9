// One capture block of a 48 kHz stereo device (3200 frames, 66.7 ms of sound) converted to
// 16 kHz mono and built into its audio frame, measured side by side with the same work in numpy
// (bench/reference/audio_convert.py) in one run.
//
// Prints one tab-separated row per figure on standard output: figure, ours, reference, ratio
// (how many times better ours is). Progress goes to standard error. Before timing, the
// converted samples are compared with numpy's; a difference fails the program.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include "speech/asr_protocol.hpp"
#include "speech/audio_conversion.hpp"

extern char** environ;

namespace {

using tarnwick::speech::RequestBuilder;

constexpr int kChannels = 2;
constexpr int kRate = 48000;
constexpr int kFrames = 3200;
constexpr double kBlockSeconds = static_cast<double>(kFrames) / kRate;
constexpr double kRunSeconds = 1.0;
constexpr int kRepeats = 5;

// The reference's audio: a 32-bit LCG, one sample per step.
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

std::string hex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Nanoseconds per block: the best of a few runs of about a second each.
double ours_ns_per_block(const std::string& block) {
  std::string pcm;
  std::int32_t seq = 2;
  double best = 0;
  for (int r = 0; r < kRepeats; ++r) {
    std::int64_t blocks = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + std::chrono::duration<double>(kRunSeconds);
    auto now = start;
    while (now < deadline) {
      for (int i = 0; i < 100; ++i) {
        tarnwick::speech::convert_to_service_pcm(block, kChannels, kRate, pcm);
        std::string frame = RequestBuilder::new_audio_only_request(seq++, pcm);
        benchmark::DoNotOptimize(frame.data());
      }
      blocks += 100;
      now = std::chrono::steady_clock::now();
    }
    const double ns = std::chrono::duration<double, std::nano>(now - start).count() / blocks;
    if (r == 0 || ns < best) best = ns;
  }
  return best;
}

// The same conversion in numpy, asked one command at a time; it leaves when told "quit".
class Reference {
 public:
  ~Reference() { process_.stop("quit\n"); }
  bool start() { return process_.start("audio_convert.py"); }
  std::optional<std::string> ask(const std::string& command, std::chrono::seconds timeout) {
    if (!process_.send_line(command)) return std::nullopt;
    return process_.read_line(timeout);
  }

 private:
  tarnwick::bench::ReferenceProcess process_;
};

std::string format(std::optional<double> value, int decimals) {
  if (!value) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, *value);
  return text;
}

void row(const std::string& figure, std::optional<double> ours, std::optional<double> reference,
         int decimals, bool lower_is_better) {
  std::optional<double> ratio;
  if (ours && reference && *ours > 0 && *reference > 0) {
    ratio = lower_is_better ? *reference / *ours : *ours / *reference;
  }
  std::printf("%s\t%s\t%s\t%s\n", figure.c_str(), format(ours, decimals).c_str(),
              format(reference, decimals).c_str(),
              ratio ? (format(ratio, 1) + "x").c_str() : "n/a");
}

}  // namespace

int main() {
  const tarnwick::bench::ProgramLogging logging("audio_convert");
  const std::string block = lcg_block(kChannels, kFrames);
  Reference reference;
  const bool have_reference = reference.start();

  // The same samples as numpy's, or the figures compare different work.
  int status = 0;
  if (have_reference) {
    const auto theirs = reference.ask("dump 2 48000 3200", std::chrono::seconds(30));
    const std::string ours = hex(tarnwick::speech::bytes_to_float_array(block, kChannels, kRate));
    if (!theirs) {
      std::fprintf(stderr, "audio convert: the numpy reference did not answer\n");
    } else if (*theirs != ours) {
      std::fprintf(stderr, "audio convert: converted samples differ from numpy's\n");
      status = 1;
    } else {
      std::fprintf(stderr, "audio convert: converted samples identical to numpy's\n");
    }
  } else {
    std::fprintf(stderr, "audio convert: cannot start /usr/bin/python3\n");
  }

  std::fprintf(stderr, "audio convert: ours...\n");
  const double ours_ns = ours_ns_per_block(block);
  std::optional<double> reference_ns;
  if (have_reference) {
    std::fprintf(stderr, "audio convert: numpy reference...\n");
    double best = 0;
    for (int r = 0; r < kRepeats; ++r) {
      const auto answer = reference.ask("bench 2 48000 3200 " + std::to_string(kRunSeconds),
                                        std::chrono::seconds(60));
      double ns = 0;
      if (!answer || std::sscanf(answer->c_str(), "ns_per_block %lf", &ns) != 1) break;
      if (r == 0 || ns < best) best = ns;
      reference_ns = best;
    }
  }

  row("48k stereo block -> 16k mono + audio frame (us)", ours_ns / 1000.0,
      reference_ns ? std::optional(*reference_ns / 1000.0) : std::nullopt, 2, true);
  const auto real_time = [](double ns) { return kBlockSeconds / (ns / 1e9); };
  row("48k stereo block -> 16k mono + audio frame (x real time)", real_time(ours_ns),
      reference_ns ? std::optional(real_time(*reference_ns)) : std::nullopt, 0, false);
  return status;
}
