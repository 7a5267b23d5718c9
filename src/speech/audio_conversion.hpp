// Turns captured blocks into what the speech service is told it receives: 16 kHz mono signed
// 16-bit little-endian samples.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwick::speech {

inline constexpr int kServiceSampleRate = 16000;

// Samples that `frames` captured frames at `rate` become: floor(frames * 16000 / rate).
std::size_t converted_sample_count(std::size_t frames, int rate);

// Converts one block of interleaved signed 16-bit little-endian frames into `out` (replaced).
// Several channels are mixed to their mean, truncated toward zero. A rate other than 16 kHz is
// resampled at converted_sample_count() positions spaced evenly from the first to the last
// input sample inclusive, by linear interpolation truncated toward zero; this is the arithmetic
// of numpy's linspace and interp, so the samples match a numpy pipeline exactly. A trailing
// partial frame is ignored. Throws std::invalid_argument for channels or rate below 1.
void convert_to_service_pcm(std::string_view block, int channels, int rate, std::string& out);

// The same, returning a new string.
std::string bytes_to_float_array(std::string_view block, int channels, int rate);

}  // namespace tarnwick::speech
