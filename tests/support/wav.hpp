// Test audio files.
#pragma once

#include <filesystem>

namespace tarnwick::testing {

// A WAV file of 16-bit mono PCM holding a steady tone, as a host's voice would be for the speech
// service.
void write_tone_wav(const std::filesystem::path& path, int rate = 16000, double seconds = 1.0);

}  // namespace tarnwick::testing
