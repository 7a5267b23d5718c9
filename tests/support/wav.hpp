// Test audio files.
#pragma once

#include <filesystem>
#include <string>

namespace tarnwick::testing {

// A WAV file of 16-bit mono PCM holding a steady tone, as a host's voice would be for the speech
// service.
// Interleaved signed 16-bit little-endian samples of a sine at `dbfs` (peak, relative to a
// sample of 32768) on every channel.
std::string sine_pcm16(double dbfs, double hz, int rate, int frames, int channels = 1);

void write_tone_wav(const std::filesystem::path& path, int rate = 16000, double seconds = 1.0);

}  // namespace tarnwick::testing
