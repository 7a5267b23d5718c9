#include "speech/volcengine_asr_client.hpp"
#include <algorithm>
#include <atomic>
#include <deque>
#include <optional>
#include <set>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "common/any_stream.hpp"
#include "common/json_text.hpp"
#include "net/ws_connector.hpp"

namespace tarnwick::speech {

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using error_code = beast::error_code;

// Results are a few kilobytes; anything far larger is not the service talking.
constexpr std::size_t kMaxMessage = 8 * 1024 * 1024;

using tarnwick::net::WebSocket;

// Errors that only say the connection went away under us (the peer, the network or our own
// close), as opposed to faults of the exchange itself.
bool is_closing_code(const error_code& ec) {
  return ec == net::error::connection_reset || ec == net::error::broken_pipe ||
         ec == net::error::eof || ec == net::error::not_connected ||
         ec == net::error::operation_aborted || ec == net::error::bad_descriptor ||
         ec == websocket::error::closed || ec == ssl::error::stream_truncated;
}

AsrError to_error(const error_code& ec) {
  std::string message = ec.message();
  const bool closing = is_closing_code(ec) || is_connection_closing_message(message);
  return AsrError(std::move(message), closing);
}

AsrError closed_error() { return AsrError("Cannot write to closing transport", true); }

// Trims ASCII and Unicode white space alike, so ideographic spaces around a text do not survive.
bool is_space_at(std::string_view s, std::size_t i, std::size_t& length) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F)) {
    length = 1;
    return true;
  }
  const auto at = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  if (c == 0xC2 && (at(1) == 0x85 || at(1) == 0xA0)) {
    length = 2;
    return true;
  }
  if (c == 0xE1 && at(1) == 0x9A && at(2) == 0x80) {  // U+1680
    length = 3;
    return true;
  }
  if (c == 0xE2 && at(1) == 0x80 &&
      ((at(2) >= 0x80 && at(2) <= 0x8A) || at(2) == 0xA8 || at(2) == 0xA9 || at(2) == 0xAF)) {
    length = 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
    return true;
  }
  if (c == 0xE2 && at(1) == 0x81 && at(2) == 0x9F) {  // U+205F
    length = 3;
    return true;
  }
  if (c == 0xE3 && at(1) == 0x80 && at(2) == 0x80) {  // U+3000
    length = 3;
    return true;
  }
  return false;
}

std::string strip_text(std::string_view s) {
  std::size_t begin = 0;
  std::size_t length = 0;
  while (begin < s.size() && is_space_at(s, begin, length)) begin += length;
  std::size_t end = begin;
  std::size_t content_end = begin;
  while (end < s.size()) {
    if (is_space_at(s, end, length)) {
      end += length;
    } else {
      // Step over one UTF-8 sequence so a continuation byte is never read as a lead byte.
      const auto c = static_cast<unsigned char>(s[end]);
      const std::size_t step = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      end = std::min(s.size(), end + step);
      content_end = end;
    }
  }
  return std::string(s.substr(begin, content_end - begin));
}

double member_seconds(const Json& utterance, const char* key) {
  const auto it = utterance.find(key);
  if (it == utterance.end() || !it->is_number()) return 0.0;
  return it->get<double>() / 1000.0;
}

std::string type_name(bool binary) { return binary ? "binary" : "text"; }

}  // namespace

bool is_connection_closing_message(std::string_view message) {
  std::string lower(message);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  static constexpr std::string_view kMarkers[] = {
      "cannot write to closing transport", "closing transport", "websocket connection is closed",
      "connection reset by peer", "cannot write to closing"};
  return std::any_of(std::begin(kMarkers), std::end(kMarkers),
                     [&](std::string_view marker) { return lower.find(marker) != lower.npos; });
}

AsrError::AsrError(std::string message, bool connection_closing)
    : failed_(true), connection_closing_(connection_closing), message_(std::move(message)) {}

AsrResultFilter::Outcome AsrResultFilter::process(const Json& result) {
  Outcome outcome;
  if (!result.is_object()) return outcome;
  const auto utterances = result.find("utterances");
  if (utterances == result.end() || !utterances->is_array()) return outcome;
  std::string pending_text;
  for (const Json& utterance : *utterances) {
    if (!utterance.is_object()) continue;
    const auto definite_it = utterance.find("definite");
    const bool definite =
        definite_it != utterance.end() && definite_it->is_boolean() && definite_it->get<bool>();
    const double start = member_seconds(utterance, "start_time");
    const double end = member_seconds(utterance, "end_time");
    // A result repeats the session's recent utterances, nearly all of them delivered already:
    // those are passed over before their text is looked at.
    if (definite && printed_sentences_.contains({start, end})) continue;
    const auto text_it = utterance.find("text");
    std::string text = text_it != utterance.end() && text_it->is_string()
                           ? strip_text(text_it->get_ref<const std::string&>())
                           : std::string();
    if (text.empty()) continue;
    if (definite) {
      printed_sentences_.insert({start, end});
      last_pending_text_.clear();
      outcome.has_final = true;
    } else {
      pending_text = text;
    }
    outcome.segments.push_back(AsrSegment{std::move(text), start, end, definite});
  }
  if (!outcome.segments.empty() && !outcome.has_final && !pending_text.empty()) {
    if (pending_text == last_pending_text_) {
      outcome.repeat = true;
      outcome.segments.clear();
      return outcome;
    }
    last_pending_text_ = pending_text;
  }
  return outcome;
}

std::string AsrResultFilter::full_text(const std::vector<AsrSegment>& segments) {
  std::string out;
  for (const auto& segment : segments) {
    if (!out.empty()) out += ' ';
    out += segment.text;
  }
  return out;
}

Json to_json(const AsrSegment& segment) {
  Json out = Json::object();
  out["text"] = segment.text;
  out["start"] = segment.start;
  out["end"] = segment.end;
  out["completed"] = segment.completed;
  return out;
}

struct VolcengineAsrClient::Impl : std::enable_shared_from_this<Impl> {
  struct Send {
    std::string payload;  // audio for frames, unused for the close
    enum class Kind { full_request, audio, close } kind;
    bool is_last = false;
    Completion done;
  };

  Impl(net::io_context& loop, std::string url, VolcengineConfig config,
       TranscriptionCallback callback)
      : loop(loop),
        url(std::move(url)),
        request_builder(std::move(config)),
        transcription_callback(std::move(callback)),
        deadline(loop) {}

  net::io_context& loop;
  const std::string url;
  RequestBuilder request_builder;
  TranscriptionCallback transcription_callback;
  std::chrono::milliseconds connect_timeout = kDefaultConnectTimeout;

  // The state getters may be read from other threads (the owner's stop logic).
  std::atomic<std::int32_t> seq{1};
  std::atomic<bool> is_running{false};
  std::atomic<bool> recording{false};
  AsrResultFilter filter;

  // Set when the owner is gone: completions still in flight are dropped.
  std::atomic<bool> detached{false};

  std::unique_ptr<ssl::context> tls;
  std::shared_ptr<tarnwick::net::WsConnector> connector;  // while connecting
  std::unique_ptr<WebSocket> ws;
  net::steady_timer deadline;
  bool connecting = false;
  bool timed_out = false;
  std::atomic<bool> has_connection{false};
  std::atomic<bool> closed{false};  // closing, closed, failed or aborted
  bool reading = false;
  bool awaiting_reply = false;
  bool aborted = false;  // abort() was called
  std::deque<Send> sends;
  bool writing = false;
  std::string frame_in_flight;
  beast::flat_buffer read_buffer;

  void complete(Completion done, AsrError error) {
    if (!done) return;
    net::post(loop, [self = shared_from_this(), done = std::move(done), error = std::move(error)] {
      if (!self->detached) done(error);
    });
  }

  // Every way the WebSocket can fail passes through a handler that sets `closed`, so the flags
  // alone answer this, from any thread.
  bool connection_open() const { return has_connection && !closed; }

  // ---- connecting -------------------------------------------------------------------------

  void fail_connect(Completion done, const std::string& message, bool closing = false) {
    connecting = false;
    connector.reset();
    spdlog::error("Failed to connect to WebSocket: {}", message);
    complete(std::move(done), AsrError(message, closing));
  }

  std::string connect_error_text(const tarnwick::net::WsFailure& failure,
                                 const std::string& host) const {
    if (failure.step == tarnwick::net::WsStep::tls_setup) {
      return "cannot set up TLS verification for " + host;
    }
    const std::string step = tarnwick::net::step_name(failure.step);
    if (failure.timed_out) {
      return step + " timed out after " + std::to_string(connect_timeout.count()) + " ms";
    }
    return step + ": " + failure.ec.message();
  }

  void create_connection(Completion done) {
    if (connecting || has_connection) {
      complete(std::move(done), AsrError("the session is already connected", false));
      return;
    }
    std::string url_error;
    auto where = tarnwick::net::parse_ws_url(url, url_error);
    if (!where) {
      fail_connect(std::move(done), url_error);
      return;
    }
    connecting = true;
    if (where->tls && !tls) {
      error_code ec;
      tls = tarnwick::net::client_tls_context(ec);
      if (ec) spdlog::warn("TLS trust store not loaded: {}", ec.message());
    }
    tarnwick::net::WsConnectOptions options;
    options.timeout = connect_timeout;
    // Audio frames leave in two writes (a client frame is masked through Beast's 4 KB buffer):
    // with Nagle's algorithm the second waits for the service's acknowledgement, the audio
    // falls behind and results are read late.
    options.no_delay = true;
    options.configure = [headers = request_builder.new_auth_headers()](WebSocket& stream) {
      stream.binary(true);
      stream.read_message_max(kMaxMessage);
      stream.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
      stream.set_option(
          websocket::stream_base::decorator([headers](websocket::request_type& request) {
            for (const auto& [name, value] : headers) request.set(name, value);
          }));
    };
    const std::string host = where->host;
    connector = tarnwick::net::WsConnector::open(
        loop, tls.get(), std::move(*where), std::move(options),
        [self = shared_from_this(), done = std::move(done), host](
            std::unique_ptr<WebSocket> stream,
            std::optional<tarnwick::net::WsFailure> failure) mutable {
          if (failure) {
            self->fail_connect(std::move(done), self->connect_error_text(*failure, host));
            return;
          }
          self->connecting = false;
          self->connector.reset();
          self->ws = std::move(stream);
          self->has_connection = true;
          self->recording = true;
          spdlog::info("Connected to {}", self->url);
          self->complete(std::move(done), {});
        });
  }

  // ---- sending ----------------------------------------------------------------------------

  void enqueue(Send send) {
    if (!connection_open()) {
      complete(std::move(send.done), closed_error());
      return;
    }
    sends.push_back(std::move(send));
    if (!writing) write_next();
  }

  void fail_pending_sends() {
    while (!sends.empty()) {
      // A close of a connection that is already gone has nothing left to do.
      const bool is_close = sends.front().kind == Send::Kind::close;
      complete(std::move(sends.front().done), is_close ? AsrError() : closed_error());
      sends.pop_front();
    }
  }

  void write_next() {
    if (sends.empty()) {
      writing = false;
      return;
    }
    if (!connection_open()) {
      writing = false;
      fail_pending_sends();
      return;
    }
    writing = true;
    Send& send = sends.front();
    auto self = shared_from_this();
    if (send.kind == Send::Kind::close) {
      closed = true;
      ws->async_close(websocket::close_code::normal, [self](const error_code& ec) {
        Send finished = std::move(self->sends.front());
        self->sends.pop_front();
        // A TLS peer that drops TCP without close_notify has still ended the session, and so
        // has one that drops it while our receive loop reads (the close then sees the loop's
        // failure as a cancellation); only our own abort() is a close that did not finish.
        const bool normal_end = ec == ssl::error::stream_truncated || ec == net::error::eof ||
                                (ec == net::error::operation_aborted && !self->aborted);
        if (ec && !normal_end) {
          self->complete(std::move(finished.done), to_error(ec));
        } else {
          self->complete(std::move(finished.done), {});
        }
        self->write_next();
      });
      return;
    }
    if (send.kind == Send::Kind::full_request) {
      frame_in_flight = RequestBuilder::new_full_client_request(seq.load());
      ++seq;
    } else {
      frame_in_flight =
          RequestBuilder::new_audio_only_request(seq.load(), send.payload, send.is_last);
    }
    ws->binary(true);
    ws->async_write(net::buffer(frame_in_flight), [self](const error_code& ec, std::size_t) {
      Send finished = std::move(self->sends.front());
      self->sends.pop_front();
      if (ec) {
        self->closed = true;
        self->complete(std::move(finished.done), to_error(ec));
        self->fail_pending_sends();
        self->writing = false;
        return;
      }
      if (finished.kind == Send::Kind::audio) ++self->seq;
      self->complete(std::move(finished.done), {});
      self->write_next();
    });
  }

  void send_full_client_request(Completion done) {
    if (!connection_open()) {
      spdlog::error("Failed to send full client request: {}", closed_error().message());
      complete(std::move(done), closed_error());
      return;
    }
    auto self = shared_from_this();
    enqueue(Send{{},
                 Send::Kind::full_request,
                 false,
                 [self, done = std::move(done)](const AsrError& error) mutable {
                   if (error) {
                     spdlog::error("Failed to send full client request: {}", error.message());
                     done(error);
                     return;
                   }
                   spdlog::info("Sent full client request");
                   self->read_first_reply(std::move(done));
                 }});
  }

  void read_first_reply(Completion done) {
    if (reading || !ws) {
      complete(std::move(done), AsrError("a read is already in progress", false));
      return;
    }
    reading = true;
    awaiting_reply = true;
    auto self = shared_from_this();
    // The service answers at once; a silent one must not hold the caller forever.
    timed_out = false;
    deadline.expires_after(connect_timeout);
    deadline.async_wait([self](const error_code& ec) {
      if (ec || !self->awaiting_reply) return;
      self->timed_out = true;
      self->abort();
    });
    read_buffer.clear();
    ws->async_read(read_buffer, [self, done = std::move(done)](const error_code& ec,
                                                               std::size_t) mutable {
      self->reading = false;
      self->awaiting_reply = false;
      self->deadline.cancel();
      if (ec == websocket::error::closed) {
        self->closed = true;
        spdlog::error("Unexpected message type: close");
        self->complete(std::move(done), {});
        return;
      }
      if (ec) {
        self->closed = true;
        AsrError error = self->timed_out
                             ? AsrError("no reply to the full client request within " +
                                            std::to_string(self->connect_timeout.count()) + " ms",
                                        false)
                             : to_error(ec);
        spdlog::error("Failed to send full client request: {}", error.message());
        self->complete(std::move(done), std::move(error));
        return;
      }
      if (!self->ws->got_binary()) {
        spdlog::error("Unexpected message type: {}", type_name(false));
        self->complete(std::move(done), {});
        return;
      }
      const std::string message = beast::buffers_to_string(self->read_buffer.data());
      try {
        const AsrResponse response = ResponseParser::parse_response(message);
        std::string text;
        try {
          text = common::json_text(response.to_dict(), false);
        } catch (const std::exception&) {
          text = "<unprintable>";
        }
        spdlog::info("Received response: {}", text);
        self->complete(std::move(done), {});
      } catch (const std::exception& e) {
        spdlog::error("Failed to send full client request: {}", e.what());
        self->complete(std::move(done), AsrError(e.what(), false));
      }
    });
  }

  // ---- receiving --------------------------------------------------------------------------

  void recv_messages(std::function<void()> done) {
    spdlog::info("Receive loop started");
    if (reading || !ws) {
      spdlog::error("Error receiving messages: {}",
                    ws ? "a read is already in progress" : "no connection");
      end_receiving(std::move(done));
      return;
    }
    reading = true;
    read_next(std::move(done));
  }

  void end_receiving(std::function<void()> done) {
    reading = false;
    recording = false;
    if (!done) return;
    net::post(loop, [self = shared_from_this(), done = std::move(done)] {
      if (!self->detached) done();
    });
  }

  void read_next(std::function<void()> done) {
    read_buffer.clear();
    auto self = shared_from_this();
    ws->async_read(
        read_buffer, [self, done = std::move(done)](const error_code& ec, std::size_t) mutable {
          if (self->detached) return self->end_receiving(std::move(done));
          if (ec == websocket::error::closed) {
            self->closed = true;
            spdlog::info("WebSocket connection closed");
            return self->end_receiving(std::move(done));
          }
          if (ec) {
            self->closed = true;
            const AsrError error = to_error(ec);
            if (!self->is_running && error.is_connection_closing()) {
              spdlog::info("recv_messages during shutdown: {}", error.message());
            } else {
              spdlog::error("WebSocket error: {}", error.message());
            }
            return self->end_receiving(std::move(done));
          }
          if (!self->is_running) {
            spdlog::info("Receive loop stopping: the session is no longer running");
            return self->end_receiving(std::move(done));
          }
          if (!self->ws->got_binary()) return self->read_next(std::move(done));
          bool stop = false;
          try {
            stop = self->handle_binary(beast::buffers_to_string(self->read_buffer.data()));
          } catch (const std::exception& e) {
            const bool closing = is_connection_closing_message(e.what());
            if (!self->is_running && closing) {
              spdlog::info("recv_messages during shutdown: {}", e.what());
            } else {
              spdlog::error("Error receiving messages: {}", e.what());
            }
            stop = true;
          }
          if (stop) return self->end_receiving(std::move(done));
          self->read_next(std::move(done));
        });
  }

  // True when the message ends the session.
  bool handle_binary(const std::string& message) {
    const AsrResponse response = ResponseParser::parse_response(message);
    if (response.payload_msg && response.payload_msg->is_object()) {
      const auto result = response.payload_msg->find("result");
      if (result != response.payload_msg->end()) {
        if (!process_result(*result)) return false;  // a repeat: not even the end test applies
      }
    }
    return response.is_last_package || response.code != 0;
  }

  // False when the message repeats the interim text delivered last and is dropped whole.
  bool process_result(const Json& result) {
    AsrResultFilter::Outcome outcome = filter.process(result);
    if (outcome.repeat) return false;
    if (outcome.segments.empty() || !transcription_callback) return true;
    const std::string full_text = AsrResultFilter::full_text(outcome.segments);
    if (outcome.has_final) {
      spdlog::info("ASR result: {}", full_text);
    } else {
      spdlog::debug("ASR interim: {}", full_text);
    }
    try {
      transcription_callback(full_text, outcome.segments);
    } catch (const std::exception& e) {
      spdlog::error("Callback error: {}", e.what());
    } catch (...) {
      spdlog::error("Callback error: unknown exception");
    }
    return true;
  }

  // ---- closing ----------------------------------------------------------------------------

  void close(Completion done) {
    if (!connection_open()) {
      complete(std::move(done), {});
      return;
    }
    sends.push_back(Send{{}, Send::Kind::close, false, std::move(done)});
    if (!writing) write_next();
  }

  void abort() {
    aborted = true;
    if (connector) connector->abort();
    if (ws) {
      closed = true;
      beast_close_socket(ws->next_layer());
    }
  }
};

VolcengineAsrClient::VolcengineAsrClient(boost::asio::io_context& loop, std::string url,
                                         VolcengineConfig config,
                                         TranscriptionCallback transcription_callback)
    : impl_(std::make_shared<Impl>(loop, std::move(url), std::move(config),
                                   std::move(transcription_callback))) {}

VolcengineAsrClient::~VolcengineAsrClient() {
  impl_->detached = true;
  const auto drop = [impl = impl_] {
    impl->abort();
    impl->deadline.cancel();
  };
  // An owner on another thread must not touch the sockets under the loop's handlers.
  if (impl_->loop.get_executor().running_in_this_thread()) {
    drop();
  } else {
    net::post(impl_->loop, drop);
  }
}

const std::string& VolcengineAsrClient::url() const { return impl_->url; }

void VolcengineAsrClient::set_connect_timeout(std::chrono::milliseconds timeout) {
  impl_->connect_timeout = timeout;
}

void VolcengineAsrClient::async_create_connection(Completion done) {
  impl_->create_connection(std::move(done));
}

void VolcengineAsrClient::async_send_full_client_request(Completion done) {
  impl_->send_full_client_request(std::move(done));
}

void VolcengineAsrClient::async_send_audio_data(std::string audio_data, bool is_last,
                                                Completion done) {
  impl_->enqueue(
      Impl::Send{std::move(audio_data), Impl::Send::Kind::audio, is_last, std::move(done)});
}

void VolcengineAsrClient::async_recv_messages(std::function<void()> done) {
  impl_->recv_messages(std::move(done));
}

void VolcengineAsrClient::async_close(Completion done) { impl_->close(std::move(done)); }

void VolcengineAsrClient::abort() { impl_->abort(); }

bool VolcengineAsrClient::is_running() const { return impl_->is_running; }
void VolcengineAsrClient::set_running(bool running) { impl_->is_running = running; }
bool VolcengineAsrClient::recording() const { return impl_->recording; }
bool VolcengineAsrClient::has_connection() const { return impl_->has_connection; }
bool VolcengineAsrClient::is_connection_open() const { return impl_->connection_open(); }
std::int32_t VolcengineAsrClient::seq() const { return impl_->seq; }

}  // namespace tarnwick::speech
