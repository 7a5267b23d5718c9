// Where the transcription client's audio comes from: a capture device (PortAudio), a decoded
// file (FFmpeg, in a module loaded on first use), or whatever a test feeds it. PortAudio stays
// inside audio_input.cpp, FFmpeg inside speech/ffmpeg/.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "common/tasks.hpp"

namespace tarnwick::speech {

// One open input stream and the audio library instance it was opened on. The client reads it
// from one dedicated thread; every other call comes from the client's run after that thread has
// ended (or never started), except that an interrupted pace wait may race a stop, which
// sources must tolerate.
class AudioSource {
 public:
  virtual ~AudioSource() = default;

  virtual int channels() const = 0;
  virtual int rate() const = 0;
  // Live sources (devices) keep producing whether or not anyone reads: their blocks may be
  // dropped to stay current. Other sources (files) wait for the reader instead.
  virtual bool live() const = 0;

  // Blocks until `frames` frames have been read and answers their interleaved signed 16-bit
  // little-endian bytes; fewer only for the last block of a finite source. nullopt: the source
  // has no more audio. Throws std::runtime_error when reading fails. A source that waits for
  // its pace returns early once `stop` is set; a device read cannot be woken.
  virtual std::optional<std::string> read(std::size_t frames, const common::StopSignal& stop) = 0;

  virtual bool is_active() const = 0;
  virtual void stop() = 0;       // stops the stream; may throw
  virtual void close() = 0;      // closes the stream; may throw
  virtual void terminate() = 0;  // ends the library instance after close(); may throw
};

// Opens a PortAudio input stream of signed 16-bit samples, 3200 frames per buffer, already
// started, and logs what it opened. With a device index the rate is the device's default rate
// (16000 when unreadable) and the channels its input channels, else its output channels, else
// 2 (1 when the information cannot be read); without one, the default input device at 16 kHz
// mono. Throws std::runtime_error (the PortAudio error text) when the stream cannot be opened.
std::unique_ptr<AudioSource> open_device_source(std::optional<int> device_index);

// Decodes the audio of a video or audio file (FFmpeg) into 16 kHz mono blocks, released at the
// file's real-time pace on `clock`: each block when its last sample is due since the first
// read. Throws std::runtime_error with a message for the user when the file cannot be opened,
// has no audio stream or its decoder cannot be opened. `start_frame` frames of the file are
// passed over at once, unpaced (a run that resumes where its connection dropped).
//
// The decoder is a module of its own, loaded on the first call (FFmpeg and its codec libraries
// are mapped by runs that play a file, never at start); when it cannot be loaded the error
// names the module and the loader's reason.
std::unique_ptr<AudioSource> open_file_source(const std::string& path,
                                              const common::Clock& clock = common::real_clock(),
                                              std::uint64_t start_frame = 0);

// The decoder module's file name; it is looked for beside the program, then where the build put
// it.
inline constexpr const char* kFileDecoderModuleName = "tarnwick-file-decoder.so";
// Loads the decoder from `path` from now on; empty: the usual places again. No effect on Windows,
// where the decoder is linked in.
void set_file_decoder_module(const std::string& path);

// Whether PortAudio was built with WASAPI loopback capture (playback devices listed as
// inputs). Only such a build can capture system audio on Windows.
bool loopback_portaudio_available();

// The bounded hand-over from the reader thread to the sender. Thread-safe.
class AudioBlockQueue {
 public:
  explicit AudioBlockQueue(std::size_t capacity);

  // Never waits: when full, the oldest block makes room, so the newest audio always gets
  // through. True when a block was dropped for it.
  bool push_evicting(std::string block);
  // Waits for room, at most until `stop` is set; false when stopped first.
  bool push_waiting(std::string block, const common::StopSignal& stop);
  std::optional<std::string> try_pop();
  std::size_t size() const;
  std::size_t capacity() const { return capacity_; }
  void clear();

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable room_;
  std::deque<std::string> blocks_;
};

}  // namespace tarnwick::speech
