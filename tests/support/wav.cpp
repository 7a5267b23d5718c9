#include "support/wav.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>

namespace tarnwick::testing {

namespace {

void put16(std::ofstream& out, std::uint16_t v) { out.write(reinterpret_cast<char*>(&v), 2); }
void put32(std::ofstream& out, std::uint32_t v) { out.write(reinterpret_cast<char*>(&v), 4); }

}  // namespace

std::string sine_pcm16(double dbfs, double hz, int rate, int frames, int channels) {
  const double amplitude = 32768.0 * std::pow(10.0, dbfs / 20.0);
  std::string out;
  out.reserve(static_cast<std::size_t>(frames * channels * 2));
  for (int i = 0; i < frames; ++i) {
    const double v = std::round(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate));
    const auto s =
        static_cast<std::uint16_t>(static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0)));
    for (int c = 0; c < channels; ++c) {
      out += static_cast<char>(s & 0xff);
      out += static_cast<char>(s >> 8);
    }
  }
  return out;
}

void write_tone_wav(const std::filesystem::path& path, int rate, double seconds) {
  const auto frames = static_cast<std::uint32_t>(rate * seconds);
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  put32(out, 36 + frames * 2);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, static_cast<std::uint32_t>(rate));
  put32(out, static_cast<std::uint32_t>(rate * 2));
  put16(out, 2);
  put16(out, 16);
  out.write("data", 4);
  put32(out, frames * 2);
  for (std::uint32_t i = 0; i < frames; ++i) {
    put16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(
                   6000 * std::sin(2 * std::numbers::pi * 220.0 * i / rate))));
  }
}

}  // namespace tarnwick::testing
