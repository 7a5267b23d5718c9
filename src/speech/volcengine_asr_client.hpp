// One streaming session with the speech service over a WebSocket (ws or wss, from the URL).
//
// The session owns no threads: every operation is started on the thread that runs the
// io_context given to the constructor, and every completion runs on that thread too, never
// inline from the call that started it. Sends and the close are queued internally, so a caller
// may start a send while another is in flight; they go out in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "speech/asr_protocol.hpp"

namespace boost::asio {
class io_context;
}

namespace tarnwick::speech {

// One recognised utterance: its text (trimmed, never empty), its times in seconds, and whether
// the service has made it final.
struct AsrSegment {
  std::string text;
  double start = 0.0;
  double end = 0.0;
  bool completed = false;

  bool operator==(const AsrSegment&) const = default;
};

// {"text", "start", "end", "completed"} in that order.
Json to_json(const AsrSegment& segment);

// Receives the segments of one delivered response and their texts joined by single spaces.
using TranscriptionCallback =
    std::function<void(const std::string& full_text, const std::vector<AsrSegment>& segments)>;

// The delivery and duplicate rules of one connection. The service repeats the whole result so
// far in every response: each final utterance (keyed by its start and end) is delivered once, and
// a response with interim utterances only is dropped when its last interim text equals the one
// delivered last. A new connection starts with a fresh filter.
class AsrResultFilter {
 public:
  struct Outcome {
    // The response repeats the interim text delivered last and is dropped whole.
    bool repeat = false;
    // What to hand to the callback, in the service's order; empty when nothing is delivered.
    std::vector<AsrSegment> segments;
    bool has_final = false;
  };

  // `result` is the response's "result" member.
  Outcome process(const Json& result);

  // The segments' texts joined by single spaces.
  static std::string full_text(const std::vector<AsrSegment>& segments);

 private:
  std::set<std::pair<double, double>> printed_sentences_;
  std::string last_pending_text_;
};

// True when `message`, lower-cased, carries one of the markers of the connection closing under
// us ("closing transport", "connection reset by peer", ...).
bool is_connection_closing_message(std::string_view message);

// The outcome of an operation: success, or a failure with its text. `is_connection_closing()`
// tells a connection that was closed or reset under us (by the peer, the network or our own
// close) from other failures.
class AsrError {
 public:
  AsrError() = default;
  AsrError(std::string message, bool connection_closing);

  explicit operator bool() const { return failed_; }
  bool failed() const { return failed_; }
  const std::string& message() const { return message_; }
  bool is_connection_closing() const { return connection_closing_; }

 private:
  bool failed_ = false;
  bool connection_closing_ = false;
  std::string message_;
};

class VolcengineAsrClient {
 public:
  using Completion = std::function<void(const AsrError&)>;

  static constexpr std::chrono::milliseconds kDefaultConnectTimeout{10000};

  // Nothing is opened yet. `url` is ws://host:port/path or wss://host[:port]/path; wss verifies
  // the certificate against the system's trust store (SSL_CERT_FILE / SSL_CERT_DIR are honoured)
  // and the host name.
  VolcengineAsrClient(boost::asio::io_context& loop, std::string url, VolcengineConfig config,
                      TranscriptionCallback transcription_callback = {});
  // Drops whatever is still open without a close handshake (on the loop, when destroyed from
  // another thread). Completions still pending are never invoked afterwards. Destroy it before
  // the io_context.
  ~VolcengineAsrClient();
  VolcengineAsrClient(const VolcengineAsrClient&) = delete;
  VolcengineAsrClient& operator=(const VolcengineAsrClient&) = delete;

  const std::string& url() const;

  // Bound on resolving, TCP connect, TLS handshake and WebSocket upgrade together.
  void set_connect_timeout(std::chrono::milliseconds timeout);

  // Resolves, connects and upgrades with fresh authentication headers. Logs "Connected to <url>"
  // and sets recording(), or logs "Failed to connect to WebSocket: <error>" and fails.
  void async_create_connection(Completion done);

  // Sends the full client request (sequence number seq(), which advances before the send) and
  // reads one reply, which is logged and not judged.
  void async_send_full_client_request(Completion done);

  // Sends one audio frame with sequence number seq(); seq() advances only when the send
  // succeeded. With no open connection it fails at once as a connection-closing error.
  void async_send_audio_data(std::string audio_data, bool is_last, Completion done);
  void async_send_audio_data(std::string audio_data, Completion done) {
    async_send_audio_data(std::move(audio_data), false, std::move(done));
  }

  // The receive loop: delivers results to the callback until the service or the network ends
  // the session, or a message arrives after set_running(false). `done` runs once when it has
  // ended (recording() is then false); it never reports an error.
  void async_recv_messages(std::function<void()> done);

  // Starts the WebSocket close handshake (queued behind pending sends). A peer that drops TCP
  // without a TLS close_notify counts as closed normally. The caller bounds the wait and may
  // abort() when it runs out.
  void async_close(Completion done);

  // Drops the connection at once: pending operations complete with errors and the receive loop
  // ends. Safe to call at any time, also when nothing is open.
  void abort();

  // The state below may be read from any thread; set_running belongs to the loop thread.
  bool is_running() const;
  void set_running(bool running);
  bool recording() const;
  // A connection has been made on this session (it may have closed since).
  bool has_connection() const;
  // The connection exists and is neither closed nor closing.
  bool is_connection_open() const;
  // The next sequence number to send.
  std::int32_t seq() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::speech
