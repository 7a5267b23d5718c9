#include "fakes/speech_simulator.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <spdlog/spdlog.h>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "common/any_stream.hpp"
#include "common/gzip.hpp"
#include "common/json_text.hpp"

namespace tarnwick::fakes {

using Json = nlohmann::ordered_json;

SimStep SimStep::result_after(int audio_frame, std::vector<SimUtterance> utterances,
                              bool last_package) {
  SimStep step;
  step.audio_frame = audio_frame;
  step.action = Action::result;
  step.utterances = std::move(utterances);
  step.last_package = last_package;
  return step;
}

SimStep SimStep::error_after(int audio_frame, std::int32_t code, std::string message) {
  SimStep step;
  step.audio_frame = audio_frame;
  step.action = Action::error;
  step.error_code = code;
  step.error_message = std::move(message);
  return step;
}

SimStep SimStep::close_after(int audio_frame) {
  SimStep step;
  step.audio_frame = audio_frame;
  step.action = Action::close;
  return step;
}

SimStep SimStep::drop_after(int audio_frame) {
  SimStep step;
  step.audio_frame = audio_frame;
  step.action = Action::drop;
  return step;
}

SimStep SimStep::raw_after(int audio_frame, std::string frame) {
  SimStep step;
  step.audio_frame = audio_frame;
  step.action = Action::raw;
  step.raw_frame = std::move(frame);
  return step;
}

// ---- voice activity -------------------------------------------------------------------------

namespace {

constexpr std::size_t kRate = 16000;
constexpr std::size_t kWindow = kRate / 10;    // 100 ms
constexpr std::size_t kQuietWindowsToEnd = 6;  // 600 ms
constexpr double kThresholdDb = -50.0;

double to_db(double energy, std::size_t samples) {
  if (samples == 0 || energy <= 0.0) return -100.0;
  const double rms = std::sqrt(energy / static_cast<double>(samples)) / 32768.0;
  return std::max(-100.0, 20.0 * std::log10(rms));
}

}  // namespace

void VoiceActivity::feed(const std::string& pcm) {
  for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
    const auto lo = static_cast<unsigned char>(pcm[i]);
    const auto hi = static_cast<unsigned char>(pcm[i + 1]);
    const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
    window_energy_ += static_cast<double>(sample) * sample;
    ++window_samples_;
    ++samples_;
    if (window_samples_ == kWindow) close_window();
  }
}

void VoiceActivity::close_window() {
  const double window_end = static_cast<double>(samples_) / kRate;
  const bool loud = to_db(window_energy_, window_samples_) > kThresholdDb;
  if (loud) {
    if (!in_segment_) {
      in_segment_ = true;
      segment_energy_ = 0.0;
      segment_samples_ = 0;
      segments_.push_back(Segment{window_end - static_cast<double>(window_samples_) / kRate,
                                  window_end, -100.0, false});
    }
    quiet_windows_ = 0;
    segment_energy_ += window_energy_;
    segment_samples_ += window_samples_;
    segments_.back().end = window_end;
    segments_.back().level_db = to_db(segment_energy_, segment_samples_);
  } else if (in_segment_ && ++quiet_windows_ >= kQuietWindowsToEnd) {
    segments_.back().done = true;
    in_segment_ = false;
  }
  window_energy_ = 0.0;
  window_samples_ = 0;
}

void VoiceActivity::finish() {
  if (window_samples_ > 0) close_window();
  if (in_segment_) {
    segments_.back().done = true;
    in_segment_ = false;
  }
}

namespace {

// What a host says on air, so the transcript, the overlay and question extraction downstream
// have plausible material; some lines read out viewers' questions.
constexpr const char* kHostLines[] = {
    "大家好，欢迎来到今天的直播间。",           "今天我们来聊一聊零基础怎么开始学习编程。",
    "有同学问：这门课适合完全没有基础的人吗？", "适合的，我们会从最基本的概念讲起。",
    "还有同学问：每天需要花多少时间练习？",     "我建议每天至少保证一个小时的动手练习。",
    "大家有什么问题可以直接在评论区留言。",     "好，我们继续看下一个例子。",
};

}  // namespace

std::string VoiceActivity::describe(std::size_t index, const Segment& segment) {
  constexpr std::size_t kLines = sizeof kHostLines / sizeof kHostLines[0];
  char where[160];
  std::snprintf(where, sizeof where, "（语音片段 %zu，%.1f–%.1f 秒，音量 %d dB）", index,
                segment.start, segment.end, static_cast<int>(std::lround(segment.level_db)));
  return std::string(kHostLines[(index - 1) % kLines]) + where;
}

// ---- transport ------------------------------------------------------------------------------

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using error_code = beast::error_code;

using transport::AnyStream;

using Plain = AnyStream::Holder<beast::tcp_stream>;
using Secure = AnyStream::Holder<ssl::stream<beast::tcp_stream>>;
using WebSocket = websocket::stream<AnyStream>;

constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
constexpr std::size_t kMaxFrame = 4 * 1024 * 1024;
constexpr std::size_t kMaxPayload = 4 * 1024 * 1024;
constexpr std::int32_t kViolationCode = 45000001;

// ---- frames ---------------------------------------------------------------------------------

void put_u32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<char>((value >> shift) & 0xFF));
  }
}

std::uint32_t get_u32(const std::string& data, std::size_t at) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data() + at);
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         std::uint32_t{p[3]};
}

std::string response_frame(std::int32_t sequence, bool last, const Json& payload) {
  const std::string body = common::gzip_compress(common::json_text(payload, false));
  std::string out;
  out.push_back(0x11);
  out.push_back(static_cast<char>(0x90 | (last ? 0x03 : 0x01)));
  out.push_back(0x11);
  out.push_back(0x00);
  put_u32(out, static_cast<std::uint32_t>(sequence));
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

std::string error_frame(std::int32_t code, const std::string& message) {
  const std::string body =
      common::gzip_compress(common::json_text(Json{{"error", message}}, false));
  std::string out{0x11, static_cast<char>(0xF0), 0x11, 0x00};
  put_u32(out, static_cast<std::uint32_t>(code));
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  return out + body;
}

Json result_payload(const std::vector<SimUtterance>& utterances) {
  Json list = Json::array();
  std::string text;
  int duration = 0;
  for (const auto& u : utterances) {
    Json item = Json::object();
    item["definite"] = u.definite;
    item["end_time"] = u.end_ms;
    item["start_time"] = u.start_ms;
    item["text"] = u.text;
    list.push_back(std::move(item));
    text += u.text;
    duration = std::max(duration, u.end_ms);
  }
  Json result = Json::object();
  result["text"] = text;
  result["utterances"] = std::move(list);
  Json payload = Json::object();
  payload["audio_info"] = Json{{"duration", duration}};
  payload["result"] = std::move(result);
  return payload;
}

bool is_uuid4(const std::string& text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

bool is_device_id(const Json& uid) {
  if (!uid.is_string()) return false;
  const auto& text = uid.get_ref<const std::string&>();
  if (text.size() != 17) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i % 3 == 2) {
      if (c != ':') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

// What a well-formed full client request holds, member order included.
std::optional<std::string> check_full_request(const Json& request) {
  if (!request.is_object()) return "full request is not a JSON object";
  std::vector<std::string> keys;
  for (const auto& item : request.items()) keys.push_back(item.key());
  if (keys != std::vector<std::string>{"user", "audio", "request"}) {
    return "full request members are not user, audio, request";
  }
  if (!request["user"].is_object() || !is_device_id(request["user"].value("uid", Json()))) {
    return "user.uid is not a hardware address";
  }
  const Json audio =
      Json::parse(R"({"format": "pcm", "codec": "raw", "rate": 16000, "bits": 16, "channel": 1})");
  if (request["audio"] != audio || request["audio"].dump() != audio.dump()) {
    return "audio is not 16 kHz mono 16-bit raw PCM";
  }
  const Json expected = Json::parse(
      R"({"model_name": "bigmodel", "enable_itn": true, "enable_punc": true, "enable_ddc": true,
          "show_utterances": true, "enable_nonstream": true})");
  if (request["request"].dump() != expected.dump()) return "request options differ";
  return std::nullopt;
}

}  // namespace

// ---- server ---------------------------------------------------------------------------------

namespace {

class SimSession;

// Sessions keep a plain pointer to the server: the io_context is the first member, so it is
// destroyed last and takes the sessions (its pending handlers) with it before anything else goes.
struct SimServer {
  explicit SimServer(SpeechSimulatorOptions opts) : acceptor(io), options(std::move(opts)) {}

  net::io_context io;
  tcp::acceptor acceptor;
  SpeechSimulatorOptions options;
  std::unique_ptr<ssl::context> tls;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::vector<SimStep> script;
  std::chrono::milliseconds accept_delay{0};
  std::string accepted_key;
  bool drop_on_client_close = false;
  std::function<void(const std::vector<SimUtterance>&)> result_observer;
  std::vector<SimConnection> records;
  std::size_t accepted = 0;

  // Only touched on the io thread.
  std::vector<std::weak_ptr<SimSession>> sessions;

  void accept();
  void drop_all_now();

  template <class Fn>
  void update(std::size_t index, Fn&& fn) {
    std::lock_guard lock(mutex);
    fn(records[index]);
  }
};

class SimSession : public std::enable_shared_from_this<SimSession> {
 public:
  SimSession(SimServer* server, tcp::socket socket) : server_(server), timer_(server_->io) {
    std::lock_guard lock(server_->mutex);
    index_ = server_->records.size();
    server_->records.emplace_back();
    script_ = server_->script;
    accept_delay_ = server_->accept_delay;
    accepted_key_ = server_->accepted_key;
    drop_on_client_close_ = server_->drop_on_client_close;
    result_observer_ = server_->result_observer;
    if (server_->tls) {
      secure_ = std::make_unique<Secure>(std::move(socket), *server_->tls);
    } else {
      plain_ = std::make_unique<Plain>(std::move(socket));
    }
  }

  void start() {
    auto self = shared_from_this();
    arm_timer(kHandshakeTimeout);
    if (secure_) {
      secure_->stream.async_handshake(ssl::stream_base::server, [self](const error_code& ec) {
        if (ec) return self->end();
        self->read_request(std::move(self->secure_));
      });
    } else {
      read_request(std::move(plain_));
    }
  }

  void drop() {
    if (ws_) {
      beast_close_socket(ws_->next_layer());
    } else if (secure_) {
      secure_->close();
    } else if (plain_) {
      plain_->close();
    }
  }

 private:
  void arm_timer(std::chrono::steady_clock::duration d) {
    timer_.expires_after(d);
    std::weak_ptr<SimSession> weak = weak_from_this();
    timer_.async_wait([weak](const error_code& ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->drop();
    });
  }

  void read_request(std::unique_ptr<AnyStream::Base> transport) {
    ws_ = std::make_unique<WebSocket>(AnyStream(std::move(transport)));
    auto self = shared_from_this();
    http::async_read(ws_->next_layer(), buffer_, request_,
                     [self](const error_code& ec, std::size_t) {
                       if (ec) return self->end();
                       self->check_upgrade();
                     });
  }

  void check_upgrade() {
    std::map<std::string, std::string> headers;
    for (const auto& field : request_) {
      headers[std::string(field.name_string())] = std::string(field.value());
    }
    std::vector<std::string> problems;
    const auto header = [&](const char* name) -> std::optional<std::string> {
      const auto it = request_.find(name);
      if (it == request_.end()) return std::nullopt;
      return std::string(it->value());
    };
    if (header("X-Api-Resource-Id") != std::optional<std::string>("volc.seedasr.sauc.duration")) {
      problems.push_back("X-Api-Resource-Id missing or wrong");
    }
    const auto connect_id = header("X-Api-Connect-Id");
    if (!connect_id || !is_uuid4(*connect_id)) {
      problems.push_back("X-Api-Connect-Id is not a version-4 UUID");
    }
    const auto key = header("x-api-key");
    if (!key || key->empty() || (!accepted_key_.empty() && *key != accepted_key_)) {
      problems.push_back("x-api-key not accepted");
    }
    const bool is_upgrade = websocket::is_upgrade(request_);
    server_->update(index_, [&](SimConnection& c) {
      c.target = std::string(request_.target());
      c.headers = headers;
      c.authorized = problems.empty();
      for (const auto& p : problems) c.violations.push_back(p);
      if (!is_upgrade) c.violations.push_back("not a WebSocket upgrade");
    });
    if (!problems.empty() || !is_upgrade) {
      reject(is_upgrade ? http::status::unauthorized : http::status::bad_request,
             problems.empty() ? "not a WebSocket upgrade" : problems.front());
      return;
    }
    auto self = shared_from_this();
    if (accept_delay_.count() > 0) {
      auto delay = std::make_shared<net::steady_timer>(server_->io, accept_delay_);
      delay->async_wait([self, delay](const error_code&) { self->accept_upgrade(); });
    } else {
      accept_upgrade();
    }
  }

  void reject(http::status status, const std::string& reason) {
    auto response = std::make_shared<http::response<http::string_body>>(status, 11);
    response->set(http::field::content_type, "application/json");
    response->body() = common::json_text(Json{{"error", reason}}, false);
    response->keep_alive(false);
    response->prepare_payload();
    auto self = shared_from_this();
    http::async_write(ws_->next_layer(), *response,
                      [self, response](const error_code&, std::size_t) {
                        self->drop();
                        self->end();
                      });
  }

  void accept_upgrade() {
    ws_->binary(true);
    ws_->read_message_max(kMaxFrame);
    ws_->set_option(websocket::stream_base::decorator(
        [](websocket::response_type& response) { response.set("X-Tt-Logid", "simulator"); }));
    std::weak_ptr<SimSession> weak = weak_from_this();
    ws_->control_callback([weak](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      if (auto self = weak.lock()) {
        self->server_->update(self->index_, [](SimConnection& c) { c.client_closed = true; });
        if (self->drop_on_client_close_) self->drop();
      }
    });
    auto self = shared_from_this();
    ws_->async_accept(request_, [self](const error_code& ec) {
      if (ec) return self->end();
      self->timer_.cancel();
      {
        std::lock_guard lock(self->server_->mutex);
        ++self->server_->accepted;
      }
      self->read();
    });
  }

  void read() {
    buffer_.clear();
    auto self = shared_from_this();
    ws_->async_read(buffer_, [self](const error_code& ec, std::size_t) {
      if (ec) {
        if (ec == websocket::error::closed) {
          self->server_->update(self->index_, [](SimConnection& c) { c.client_closed = true; });
        }
        return self->end();
      }
      if (!self->ws_->got_binary()) {
        self->violation("text message on the speech connection");
      } else {
        self->on_frame(beast::buffers_to_string(self->buffer_.data()));
      }
      // Reading on after our own close lets the client's close frame reach the control callback.
      self->read();
    });
  }

  void violation(const std::string& what) {
    server_->update(index_, [&](SimConnection& c) { c.violations.push_back(what); });
    if (finished_) return;
    finished_ = true;
    send(error_frame(kViolationCode, what));
    close();
  }

  void on_frame(const std::string& msg) {
    if (finished_) return;
    if (msg.size() < 12) return violation("frame shorter than header, sequence and size");
    SimFrame frame;
    for (int i = 0; i < 4; ++i) frame.header[i] = static_cast<std::uint8_t>(msg[i]);
    frame.message_type = frame.header[1] >> 4;
    frame.flags = frame.header[1] & 0x0F;
    frame.sequence = static_cast<std::int32_t>(get_u32(msg, 4));
    frame.payload_size = get_u32(msg, 8);
    const std::string compressed = msg.substr(12);
    const auto payload = common::gunzip(compressed, kMaxPayload);
    frame.payload_bytes = payload ? payload->size() : 0;
    server_->update(index_, [&](SimConnection& c) {
      c.frames.push_back(frame);
      c.sequences.push_back(frame.sequence);
    });

    if (frame.header[0] != 0x11) return violation("byte 0 is not 0x11");
    if (frame.header[2] != 0x11) return violation("byte 2 is not 0x11 (JSON, gzip)");
    if (frame.header[3] != 0x00) return violation("reserved byte is not 0");
    if (frame.payload_size != compressed.size()) return violation("payload size field is wrong");
    if (!payload) return violation("payload is not a gzip member");
    if (end_of_stream_) return violation("frame after the end of the stream");

    if (frame.message_type == 1) {
      if (full_seen_) return violation("second full client request");
      if (frame.flags != 1) return violation("full client request flags are not 1");
      if (frame.sequence != 1) return violation("full client request sequence is not 1");
      Json request;
      try {
        request = Json::parse(*payload);
      } catch (const std::exception&) {
        return violation("full client request is not JSON");
      }
      if (const auto problem = check_full_request(request)) return violation(*problem);
      server_->update(index_, [&](SimConnection& c) { c.full_request = request; });
      full_seen_ = true;
      last_sequence_ = 1;
      send(response_frame(1, false, Json::parse(R"({"audio_info": {"duration": 0},
                                                  "result": {"text": ""}})")));
      play(SimStep::When::after_full_request, 0);
      return;
    }
    if (frame.message_type != 2) return violation("unknown client message type");
    if (!full_seen_) return violation("audio before the full client request");
    if (payload->size() % 2 != 0) return violation("audio is not whole 16-bit samples");
    const bool last = frame.flags == 3;
    if (frame.flags != 1 && !last) return violation("audio frame flags are neither 1 nor 3");
    const std::int32_t expected = last_sequence_ + 1;
    if (frame.sequence != (last ? -expected : expected)) {
      return violation("audio sequence " + std::to_string(frame.sequence) + " where " +
                       std::to_string(last ? -expected : expected) + " was due");
    }
    last_sequence_ = expected;
    ++audio_frames_;
    server_->update(index_, [&](SimConnection& c) {
      ++c.audio_frames;
      c.audio_bytes += payload->size();
      if (last) ++c.end_of_stream_frames;
    });
    if (server_->options.live) {
      vad_.feed(*payload);
      if (last) vad_.finish();
      live_answer(last);
    }
    play(SimStep::When::after_audio_frame, audio_frames_);
    if (last) {
      end_of_stream_ = true;
      const bool scripted = std::any_of(script_.begin(), script_.end(), [](const SimStep& s) {
        return s.when == SimStep::When::after_end_of_stream;
      });
      if (scripted) {
        play(SimStep::When::after_end_of_stream, 0);
      } else if (!server_->options.live) {
        // The service's own habit: a final, last-packet result, then the close.
        send(response_frame(-last_sequence_, true, result_payload({})));
        close();
      }
    }
  }

  void live_answer(bool last) {
    const auto& segments = vad_.segments();
    std::vector<SimUtterance> utterances;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& s = segments[i];
      utterances.push_back(SimUtterance{VoiceActivity::describe(i + 1, s),
                                        static_cast<int>(std::lround(s.start * 1000)),
                                        static_cast<int>(std::lround(s.end * 1000)), s.done});
    }
    std::string state;
    for (const auto& u : utterances) state += u.text + (u.definite ? "!" : "?");
    if (last) {
      send(response_frame(-last_sequence_, true, result_payload(utterances)), nullptr,
           new_finals(utterances), true);
      close();
      return;
    }
    if (utterances.empty() || state == live_state_) return;
    live_state_ = state;
    // The service repeats the whole result so far; a long session keeps the recent part.
    if (utterances.size() > 50) utterances.erase(utterances.begin(), utterances.end() - 50);
    send(response_frame(last_sequence_, false, result_payload(utterances)), nullptr,
         new_finals(utterances));
  }

  void play(SimStep::When when, std::size_t audio_frame) {
    for (const auto& step : script_) {
      if (finished_) return;
      if (step.when != when) continue;
      if (when == SimStep::When::after_audio_frame &&
          static_cast<std::size_t>(step.audio_frame) != audio_frame) {
        continue;
      }
      switch (step.action) {
        case SimStep::Action::result:
          send(response_frame(step.last_package ? -last_sequence_ : last_sequence_,
                              step.last_package, result_payload(step.utterances)),
               result_observer_ ? &step.utterances : nullptr, new_finals(step.utterances),
               step.last_package);
          break;
        case SimStep::Action::error:
          send(error_frame(step.error_code, step.error_message));
          break;
        case SimStep::Action::raw:
          send(step.raw_frame);
          break;
        case SimStep::Action::close:
          finished_ = true;
          close();
          break;
        case SimStep::Action::drop:
          finished_ = true;
          queue_.push_back(Out{Out::Kind::drop, {}, nullptr});
          pump();
          break;
      }
    }
  }

  struct Out {
    enum class Kind { binary, close, drop } kind;
    std::string data;
    // A scripted result's utterances, shown to the result observer as the frame goes out. Steps
    // live in script_, which outlives the queue.
    const std::vector<SimUtterance>* utterances = nullptr;
    // The final utterances this frame carries for the first time on this connection.
    std::vector<std::string> finals = {};
    bool last_package = false;
  };

  void send(std::string data, const std::vector<SimUtterance>* utterances = nullptr,
            std::vector<std::string> finals = {}, bool last_package = false) {
    queue_.push_back(
        Out{Out::Kind::binary, std::move(data), utterances, std::move(finals), last_package});
    pump();
  }

  // The texts of the definite utterances whose span was not final in an earlier frame.
  std::vector<std::string> new_finals(const std::vector<SimUtterance>& utterances) {
    std::vector<std::string> texts;
    for (const auto& u : utterances) {
      if (u.definite && final_spans_.insert({u.start_ms, u.end_ms}).second) {
        texts.push_back(u.text);
      }
    }
    return texts;
  }

  void close() {
    finished_ = true;
    queue_.push_back(Out{Out::Kind::close, {}, nullptr});
    pump();
  }

  void pump() {
    if (writing_ || queue_.empty() || ended_) return;
    writing_ = true;
    Out& out = queue_.front();
    auto self = shared_from_this();
    const auto next = [self](const error_code& ec) {
      self->writing_ = false;
      if (self->queue_.empty()) return;
      self->queue_.pop_front();
      if (ec) {
        self->queue_.clear();
        return self->end();
      }
      self->pump();
    };
    switch (out.kind) {
      case Out::Kind::binary:
        if (out.utterances != nullptr) result_observer_(*out.utterances);
        ws_->async_write(net::buffer(out.data), [self, next](const error_code& ec, std::size_t) {
          if (!ec && !self->queue_.empty() && !self->queue_.front().finals.empty()) {
            const Out& sent = self->queue_.front();
            self->server_->update(self->index_, [&sent](SimConnection& c) {
              c.finals_sent.insert(c.finals_sent.end(), sent.finals.begin(), sent.finals.end());
              if (sent.last_package) c.finals_in_last_package += sent.finals.size();
            });
          }
          next(ec);
        });
        break;
      case Out::Kind::close:
        ws_->async_close(websocket::close_code::normal, [self, next](const error_code& ec) {
          // A completed close handshake means the client's close frame arrived.
          if (!ec) {
            self->server_->update(self->index_, [](SimConnection& c) { c.client_closed = true; });
          }
          next(ec);
          self->end();
        });
        break;
      case Out::Kind::drop:
        drop();
        queue_.clear();
        writing_ = false;
        break;
    }
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    timer_.cancel();
    drop();
    server_->update(index_, [](SimConnection& c) { c.ended = true; });
  }

  SimServer* server_;
  net::steady_timer timer_;
  std::size_t index_ = 0;
  std::vector<SimStep> script_;
  std::chrono::milliseconds accept_delay_{0};
  std::string accepted_key_;
  bool drop_on_client_close_ = false;
  std::function<void(const std::vector<SimUtterance>&)> result_observer_;
  std::unique_ptr<Plain> plain_;
  std::unique_ptr<Secure> secure_;
  std::unique_ptr<WebSocket> ws_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  std::deque<Out> queue_;
  bool writing_ = false;
  bool finished_ = false;  // no more answers: an error, close or drop is under way
  bool ended_ = false;
  bool full_seen_ = false;
  bool end_of_stream_ = false;
  std::int32_t last_sequence_ = 0;
  std::size_t audio_frames_ = 0;
  VoiceActivity vad_;
  std::string live_state_;
  std::set<std::pair<int, int>> final_spans_;
};

}  // namespace

struct SpeechSimulator::Impl : SimServer {
  using SimServer::SimServer;
};

void SimServer::accept() {
  acceptor.async_accept([self = this](const error_code& ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted || !self->acceptor.is_open()) return;
    if (!ec) {
      // Results are small frames: without this, each waits for the client's next audio frame
      // to carry the acknowledgement of the one before, which is the fake's delay, not ours.
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      auto session = std::make_shared<SimSession>(self, std::move(socket));
      std::erase_if(self->sessions, [](const auto& weak) { return weak.expired(); });
      self->sessions.push_back(session);
      session->start();
    }
    self->accept();
  });
}

void SimServer::drop_all_now() {
  for (const auto& weak : sessions) {
    if (auto session = weak.lock()) session->drop();
  }
}

SpeechSimulator::SpeechSimulator(SpeechSimulatorOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {
  auto& o = impl_->options;
  impl_->accepted_key = o.accepted_key;
  if (!o.cert_pem.empty() && !o.key_pem.empty()) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(net::buffer(o.cert_pem));
    impl_->tls->use_private_key(net::buffer(o.key_pem), ssl::context::pem);
  }
  const tcp::endpoint endpoint(net::ip::make_address(o.host), static_cast<unsigned short>(o.port));
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

SpeechSimulator::~SpeechSimulator() {
  net::post(impl_->io, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
    impl->drop_all_now();
  });
  // Dropped sockets end their sessions promptly; stop() bounds the wait regardless.
  net::post(impl_->io, [impl = impl_.get()] { impl->io.stop(); });
  if (impl_->thread.joinable()) impl_->thread.join();
}

int SpeechSimulator::port() const { return impl_->port; }

std::string SpeechSimulator::url() const {
  return std::string(impl_->tls ? "wss://" : "ws://") + impl_->options.url_host + ":" +
         std::to_string(impl_->port) + kPath;
}

void SpeechSimulator::set_script(std::vector<SimStep> steps) {
  std::lock_guard lock(impl_->mutex);
  impl_->script = std::move(steps);
}

void SpeechSimulator::set_accept_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mutex);
  impl_->accept_delay = delay;
}

void SpeechSimulator::set_drop_on_client_close(bool drop) {
  std::lock_guard lock(impl_->mutex);
  impl_->drop_on_client_close = drop;
}

void SpeechSimulator::set_result_observer(
    std::function<void(const std::vector<SimUtterance>&)> observer) {
  std::lock_guard lock(impl_->mutex);
  impl_->result_observer = std::move(observer);
}

void SpeechSimulator::set_accepted_key(std::string key) {
  std::lock_guard lock(impl_->mutex);
  impl_->accepted_key = std::move(key);
}

std::vector<SimConnection> SpeechSimulator::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

std::size_t SpeechSimulator::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records.size();
}

std::size_t SpeechSimulator::accepted_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->accepted;
}

std::unique_ptr<SpeechSimulator> start_live_speech_simulator(int port, std::string accepted_key) {
  SpeechSimulatorOptions options;
  options.port = port;
  options.accepted_key = std::move(accepted_key);
  options.live = true;
  auto simulator = std::make_unique<SpeechSimulator>(std::move(options));
  spdlog::info("Speech simulator listening on {}", simulator->url());
  return simulator;
}

void SpeechSimulator::drop_all() {
  net::post(impl_->io, [impl = impl_.get()] { impl->drop_all_now(); });
}

std::string sim_result_frame(std::int32_t sequence, bool last,
                             const std::vector<SimUtterance>& utterances) {
  return response_frame(sequence, last, result_payload(utterances));
}

std::string sim_error_frame(std::int32_t code, const std::string& message) {
  return error_frame(code, message);
}

}  // namespace tarnwick::fakes
