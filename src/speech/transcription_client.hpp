// Captures one audio source and streams it to the speech service: one streaming session per
// run, a dedicated reader thread, a bounded queue, a sender and a coordinated shutdown.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/tasks.hpp"
#include "speech/volcengine_asr_client.hpp"
#include "speech/audio_input.hpp"
#include "speech/audio_level.hpp"

namespace tarnwick::speech {

inline constexpr const char* STOP_REASON_PAUSE = "pause";
inline constexpr const char* STOP_REASON_STOP = "stop";
inline constexpr const char* STOP_REASON_RECONNECT = "reconnect";
inline constexpr const char* STOP_REASON_REMOTE_CLOSE = "remote_close";

// What a run raises: its text, and whether it only reports the connection closing under us.
class TranscriptionError : public std::runtime_error {
 public:
  explicit TranscriptionError(const std::string& message, bool connection_closing = false)
      : std::runtime_error(message), connection_closing_(connection_closing) {}
  bool is_connection_closing() const { return connection_closing_; }

 private:
  bool connection_closing_;
};

class VolcengineTranscriptionClient {
 public:
  static constexpr int DEFAULT_SAMPLE_RATE = 16000;
  static constexpr std::size_t CHUNK_SIZE = 3200;  // frames per read, and per stream buffer
  static constexpr std::size_t AUDIO_QUEUE_CAPACITY = 32;
  static constexpr std::chrono::milliseconds SENDER_STOP_WAIT{3000};
  static constexpr std::chrono::milliseconds CONNECTION_CLOSE_WAIT{2000};
  static constexpr std::chrono::milliseconds RECV_STOP_WAIT{2000};
  static constexpr std::chrono::milliseconds READER_STOP_WAIT{5000};
  // Also bounds the end-of-stream send, which has no bound of its own otherwise.
  static constexpr std::chrono::milliseconds EOS_SEND_WAIT{2000};
  // Longest wait for the service's reply to the full client request.
  static constexpr std::chrono::milliseconds FULL_REQUEST_WAIT{10000};
  // After a file has been sent whole: how long the service may take to deliver its last results.
  static constexpr std::chrono::milliseconds FILE_RESULTS_WAIT{10000};

  // wss on the speech service's host, path "/api/v3/sauc/bigmodel_async".
  static std::string default_url();

  struct Options {
    std::string api_key;
    std::string url = default_url();
    TranscriptionCallback transcription_callback;
    // PortAudio device index; absent: the system's default input device.
    std::optional<int> input_device_index;
    // Test mode: plays this file (audio or video) at its real-time pace instead of a device,
    // and ends the run with one end-of-stream frame once the file has been sent.
    std::optional<std::string> audio_file;
    // Where in `audio_file` to begin, in frames of 16 kHz mono (a run resumed after a drop).
    std::uint64_t file_start_frame = 0;
    // Replaces the device or file (tests).
    std::function<std::unique_ptr<AudioSource>()> open_source;
    // Paces files and bounds every wait; the real clock when absent. Must outlive the client.
    const common::Clock* clock = nullptr;
    // Levels of the blocks read and the count of frames sent; none when null.
    std::shared_ptr<AudioProbe> probe;
  };

  // Opens the source at once. Never fails because of it: a source that cannot be opened is
  // logged and leaves has_stream() false, and the run then fails.
  explicit VolcengineTranscriptionClient(Options options);
  VolcengineTranscriptionClient(std::string api_key, std::string url,
                                TranscriptionCallback transcription_callback = {},
                                std::optional<int> input_device_index = std::nullopt);
  // A reader thread stuck in a read keeps what it needs alive by itself.
  ~VolcengineTranscriptionClient();
  VolcengineTranscriptionClient(const VolcengineTranscriptionClient&) = delete;
  VolcengineTranscriptionClient& operator=(const VolcengineTranscriptionClient&) = delete;

  // Runs one streaming session on an event loop of its own on the calling thread, until a stop
  // is requested or the service ends it, then shuts down in order. Throws TranscriptionError
  // with the run's error after the whole shutdown has run.
  void operator()();

  // Any thread. An empty reason counts as "stop". The first of "pause", "stop" and "reconnect"
  // wins and replaces an earlier "remote_close"; a client told to stop stays stopped.
  void close_websocket(const std::string& reason = STOP_REASON_STOP);

  bool is_shutdown_complete() const;
  std::optional<std::string> get_stop_reason() const;
  // Whether `error` is only the connection closing during a stop or after the connection went.
  bool is_expected_shutdown_exception(const std::exception& error) const;

  // The stream is open (absent when opening failed, or after its release).
  bool has_stream() const;
  // Why the source could not be opened; empty when it was.
  std::string open_error() const;
  int channels() const;
  int rate() const;
  bool recording() const;
  const std::string& url() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The name the recording service knows it by.
using TranscriptionClient = VolcengineTranscriptionClient;

}  // namespace tarnwick::speech
