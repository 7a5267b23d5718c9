// The decoder of test files, kept in a module of its own (speech/ffmpeg/) that the program
// loads on the first test-file run: FFmpeg and the codec libraries behind it are mapped only
// by runs that play a file.
#pragma once

#include <string>

namespace tarnwick::speech {

// What was opened, for the log.
struct DecodedFileFormat {
  std::string codec;
  int rate = 0;
  int channels = 0;
};

// One open file, decoded to 16 kHz mono signed 16-bit little-endian samples. One thread at a
// time.
class FileDecoder {
 public:
  virtual ~FileDecoder() = default;
  virtual const DecodedFileFormat& format() const = 0;
  // Decodes a little more and appends the samples to `out`; false once the file (decoder and
  // resampler flushed) has given everything. Throws std::runtime_error with a message for the
  // user when reading or decoding fails.
  virtual bool decode_more(std::string& out) = 0;
};

}  // namespace tarnwick::speech

extern "C" {
// The module's one entry: opens `path`, or throws std::runtime_error with a message for the
// user (cannot be opened, no audio stream, no decoder). The caller owns the answer.
using TarnwickOpenFileDecoder = tarnwick::speech::FileDecoder* (*)(const char* path);

tarnwick::speech::FileDecoder* tarnwick_open_file_decoder(const char* path);
}

// The entry's name in the module.
inline constexpr const char* kTarnwickOpenFileDecoderSymbol = "tarnwick_open_file_decoder";
