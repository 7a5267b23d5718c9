// A stand-in for the streaming speech-recognition service on loopback: WebSocket (plain, or TLS
// with a given certificate), the service's binary framing byte for byte, the three
// authentication headers of the upgrade. Every client frame is parsed and checked; what arrived
// is recorded per connection. Answers come from a script (tests) or from the audio itself (live
// mode: voice-activity segments, for the development stack).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::fakes {

struct SimUtterance {
  std::string text;
  int start_ms = 0;
  int end_ms = 0;
  bool definite = false;
};

// One scripted answer, played on every connection when its moment comes.
struct SimStep {
  enum class When {
    after_full_request,  // right after the reply to the full client request
    after_audio_frame,   // after the `audio_frame`-th audio frame (1-based; the last one counts)
    after_end_of_stream,
  };
  enum class Action {
    result,  // a full response with `utterances` (and the last-packet flag when `last_package`)
    error,   // an error frame with `error_code` and `error_message`
    close,   // a WebSocket close handshake
    drop,    // TCP closed at once: no close frame, no TLS close_notify
    raw,     // `raw_frame` sent as one binary message, unchanged
  };

  When when = When::after_audio_frame;
  int audio_frame = 1;
  Action action = Action::result;
  std::vector<SimUtterance> utterances;
  bool last_package = false;
  std::int32_t error_code = 0;
  std::string error_message;
  std::string raw_frame;

  static SimStep result_after(int audio_frame, std::vector<SimUtterance> utterances,
                              bool last_package = false);
  static SimStep error_after(int audio_frame, std::int32_t code, std::string message);
  static SimStep close_after(int audio_frame);
  static SimStep drop_after(int audio_frame);
  static SimStep raw_after(int audio_frame, std::string frame);
  SimStep& at(When moment) {
    when = moment;
    return *this;
  }
};

// One client frame as it arrived.
struct SimFrame {
  std::uint8_t header[4] = {0, 0, 0, 0};
  int message_type = 0;
  int flags = 0;
  std::int32_t sequence = 0;
  std::uint32_t payload_size = 0;
  std::size_t payload_bytes = 0;  // after gunzip
};

struct SimConnection {
  std::string target;                          // path and query of the upgrade
  std::map<std::string, std::string> headers;  // every request header, names as sent
  bool authorized = false;                     // the three authentication headers were right
  std::optional<nlohmann::ordered_json> full_request;  // the decoded full client request
  std::vector<SimFrame> frames;
  std::vector<std::int32_t> sequences;
  std::size_t audio_frames = 0;  // audio frames including the last one
  std::size_t audio_bytes = 0;   // PCM bytes after gunzip
  int end_of_stream_frames = 0;  // frames flagged as the last packet
  bool end_of_stream_seen() const { return end_of_stream_frames > 0; }
  bool client_closed = false;  // the client sent a close frame
  bool ended = false;          // the connection is over
  // The text of every final utterance written, once per span, in order; of those, how many
  // went out in the answer to the end of the stream.
  std::vector<std::string> finals_sent;
  std::size_t finals_in_last_package = 0;
  // Everything that broke the framing: header bytes, sequence numbers, sizes, gzip, JSON,
  // authentication. Empty for a well-behaved client.
  std::vector<std::string> violations;
};

struct SpeechSimulatorOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the OS picks
  // The key the upgrade's "x-api-key" must carry; an empty key accepts any non-empty one.
  std::string accepted_key;
  // TLS when both are set (PEM text).
  std::string cert_pem;
  std::string key_pem;
  // The host name url() uses (the certificate's name for TLS).
  std::string url_host = "127.0.0.1";
  // Answers derived from the audio instead of the script.
  bool live = false;
};

class SpeechSimulator {
 public:
  static constexpr const char* kPath = "/api/v3/sauc/bigmodel";

  // Listens at once; throws when it cannot bind or the TLS material does not load.
  explicit SpeechSimulator(SpeechSimulatorOptions options = {});
  ~SpeechSimulator();
  SpeechSimulator(const SpeechSimulator&) = delete;
  SpeechSimulator& operator=(const SpeechSimulator&) = delete;

  int port() const;
  // ws://HOST:PORT/api/v3/sauc/bigmodel (wss with TLS).
  std::string url() const;

  // Applies to connections made from now on.
  void set_script(std::vector<SimStep> steps);
  // The upgrade of each new connection waits this long before it is answered.
  void set_accept_delay(std::chrono::milliseconds delay);
  void set_accepted_key(std::string key);
  // When the client starts the close handshake, drop TCP instead of answering (and, over TLS,
  // without close_notify), as a peer that vanishes mid-close does.
  void set_drop_on_client_close(bool drop);
  // Called on the server's thread as each scripted result frame starts out to the socket, with
  // that step's utterances (latency measurements); empty to stop. Applies to connections made
  // from now on.
  void set_result_observer(std::function<void(const std::vector<SimUtterance>&)> observer);

  // Snapshots of every connection so far, oldest first.
  std::vector<SimConnection> connections() const;
  std::size_t connection_count() const;
  // Connections whose upgrade was accepted.
  std::size_t accepted_count() const;

  // Drops every open connection at once, as a network failure would.
  void drop_all();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The development stack's speech service: live mode on 127.0.0.1:`port`, accepting
// `accepted_key` (empty: any key). Its url() is what the setting volcengine_asr_url points at.
std::unique_ptr<SpeechSimulator> start_live_speech_simulator(int port, std::string accepted_key);

// Voice activity over 16 kHz mono PCM for live mode, fed frame by frame. A segment opens when a
// 100 ms window is louder than the threshold and ends after 600 ms of quiet.
class VoiceActivity {
 public:
  struct Segment {
    double start = 0.0;  // seconds
    double end = 0.0;
    double level_db = -100.0;  // RMS over the segment's loud windows, dBFS
    bool done = false;
  };

  void feed(const std::string& pcm16le);
  // Ends an open segment (end of stream).
  void finish();
  const std::vector<Segment>& segments() const { return segments_; }
  // A host's line picked by the index, then where it was heard:
  // "大家好，欢迎来到今天的直播间。（语音片段 1，0.0–1.2 秒，音量 -23 dB）"
  static std::string describe(std::size_t index, const Segment& segment);

 private:
  void close_window();

  std::size_t samples_ = 0;  // samples seen in total
  double window_energy_ = 0.0;
  std::size_t window_samples_ = 0;
  double segment_energy_ = 0.0;
  std::size_t segment_samples_ = 0;
  std::size_t quiet_windows_ = 0;
  bool in_segment_ = false;
  std::vector<Segment> segments_;
};

// The frames the simulator answers with, as bytes (fuzzing seeds, decoder tables).
std::string sim_result_frame(std::int32_t sequence, bool last,
                             const std::vector<SimUtterance>& utterances);
std::string sim_error_frame(std::int32_t code, const std::string& message);

}  // namespace tarnwick::fakes
