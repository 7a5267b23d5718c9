#include "support/wav.hpp"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>

namespace tarnwick::testing {

namespace {

void put16(std::ofstream& out, std::uint16_t v) { out.write(reinterpret_cast<char*>(&v), 2); }
void put32(std::ofstream& out, std::uint32_t v) { out.write(reinterpret_cast<char*>(&v), 4); }

}  // namespace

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
