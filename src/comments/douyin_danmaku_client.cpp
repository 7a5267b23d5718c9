#include "comments/douyin_danmaku_client.hpp"

#include "common/handoff_meter.hpp"

#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>
#include <type_traits>

#include <google/protobuf/stubs/logging.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "comments/douyin.pb.h"
#include "comments/push_wire.hpp"
#include "common/gzip.hpp"
#include "common/json_text.hpp"
#include "common/loop_timer.hpp"
#include "common/tasks.hpp"
#include "net/http_client.hpp"
#include "net/ws_connector.hpp"

namespace tarnwick::comments {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;
using namespace std::chrono_literals;

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
constexpr auto kStopWait = 2s;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kKeptInflateBuffer = 1024 * 1024;

// ---- configuration ------------------------------------------------------------------------

bool env_false(const char* value) {
  std::string v(value);
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v == "0" || v == "false" || v == "no" || v == "off";
}

LiveSiteConfig config_from_environment() {
  LiveSiteConfig config;
  if (const char* v = std::getenv("TARNWICK_DOUYIN_SITE_HOST"); v && *v) config.site_host = v;
  if (const char* v = std::getenv("TARNWICK_DOUYIN_PUSH_HOST"); v && *v) config.push_host = v;
  if (const char* v = std::getenv("TARNWICK_DOUYIN_PUSH_TLS"); v && *v) {
    config.push_tls = !env_false(v);
  }
  return config;
}

std::mutex& config_mutex() {
  static std::mutex* const m = new std::mutex;
  return *m;
}

LiveSiteConfig& config_slot() {
  // Never destroyed: workers may read it while the process ends.
  static LiveSiteConfig* const config = new LiveSiteConfig(config_from_environment());
  return *config;
}

// ---- text helpers -------------------------------------------------------------------------

// application/x-www-form-urlencoded as browsers and Python's urlencode write it.
void form_encode(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
}

std::string md5_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr) != 1) {
    throw std::runtime_error("MD5 unavailable");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

// The first `count` characters of UTF-8 text (a cut never splits a character).
std::string_view utf8_prefix(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
  }
  return text.substr(0, i);
}

std::int64_t millis_since_epoch(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Name and value of a Set-Cookie header; nullopt without a name.
std::optional<std::pair<std::string, std::string>> set_cookie_pair(std::string_view header) {
  const std::string_view pair = header.substr(0, header.find(';'));
  const auto eq = pair.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  const std::string_view name = trim(pair.substr(0, eq));
  if (name.empty()) return std::nullopt;
  return std::make_pair(std::string(name), std::string(trim(pair.substr(eq + 1))));
}

void put_cookie(Cookies& cookies, std::string name, std::string value) {
  for (auto& [n, v] : cookies) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  cookies.emplace_back(std::move(name), std::move(value));
}

// protobuf's own complaints (invalid UTF-8 in a string field and the like) are about outside
// input: they belong in the debug log, not on standard error.
void route_protobuf_logging() {
  static std::once_flag once;
  std::call_once(once, [] {
    google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel level, const char*, int, const std::string& message) {
          if (level >= google::protobuf::LOGLEVEL_FATAL) {
            spdlog::critical("protobuf: {}", message);
          } else {
            spdlog::debug("protobuf: {}", message);
          }
        });
  });
}

// Twenty characters hold every 64-bit value, signed or not.
std::string_view put_decimal(char (&out)[20], std::uint64_t value) {
  return std::string_view(out, static_cast<std::size_t>(common::write_decimal(out, value) - out));
}

std::string_view put_decimal(char (&out)[20], std::int64_t value) {
  return std::string_view(out,
                          static_cast<std::size_t>(common::write_json_integer(out, value) - out));
}

std::int64_t comment_time(const push_wire::ChatView& chat, std::int64_t now_ms) {
  const std::uint64_t created = chat.has_common ? chat.create_time : 0;
  if (created == 0) return now_ms;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(std::min(created, kMax));
}

void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

// The acknowledgement PushFrame{logId, payloadType "ack", payload internalExt} as the generated
// serializer writes it (fields in number order, proto3 defaults left out), without building one.
void write_ack(std::string& out, std::uint64_t log_id, std::string_view internal_ext) {
  out.clear();
  if (log_id != 0) {
    out.push_back('\x10');  // field 2, varint
    put_varint(out, log_id);
  }
  out.append(
      "\x3a\x03"
      "ack",
      5);  // field 7, length-delimited
  if (!internal_ext.empty()) {
    out.push_back('\x42');  // field 8, length-delimited
    put_varint(out, internal_ext.size());
    out.append(internal_ext);
  }
}

void log_response(const push_wire::ResponseView& response) {
  if (!spdlog::should_log(spdlog::level::debug)) return;
  std::string methods;
  for (const auto& message : response.messages) {
    if (!methods.empty()) methods += ", ";
    methods += message.method;
  }
  spdlog::debug("[抖音弹幕] 收到 {} 条消息, needAck={}, cursor={}, methods=[{}]",
                response.messages.size(), response.need_ack, utf8_prefix(response.cursor, 50),
                methods);
}

}  // namespace

// ---- configuration and free functions -----------------------------------------------------

std::string LiveSiteConfig::site_origin() const { return "https://" + site_host; }

LiveSiteConfig live_site_config() {
  std::lock_guard<std::mutex> lock(config_mutex());
  return config_slot();
}

void set_live_site_config(LiveSiteConfig config) {
  std::lock_guard<std::mutex> lock(config_mutex());
  config_slot() = std::move(config);
}

std::optional<std::string> parse_room_url(std::string_view url, const LiveSiteConfig& site) {
  if (site.site_host.empty()) return std::nullopt;
  const RE2 pattern(RE2::QuoteMeta(site.site_host) + "/(\\d+)");
  std::string webrid;
  if (!RE2::PartialMatch(re2::StringPiece(url.data(), url.size()), pattern, &webrid)) {
    return std::nullopt;
  }
  return webrid;
}

std::optional<std::string> parse_room_url(std::string_view url) {
  return parse_room_url(url, live_site_config());
}

std::optional<std::string> find_room_id(std::string_view page) {
  // The page carries its state as JSON, often escaped inside a script string, hence the runs of
  // quotes and backslashes around the names.
  static const RE2 kRoomIdStr(R"re(room[\\"':{\s]*id_str[\\"':]+(\d{15,}))re");
  static const RE2 kRoomId(R"re(roomId[\\"':]+(\d{15,}))re");
  const re2::StringPiece text(page.data(), page.size());
  std::string room_id;
  if (RE2::PartialMatch(text, kRoomIdStr, &room_id)) return room_id;
  if (RE2::PartialMatch(text, kRoomId, &room_id)) return room_id;
  return std::nullopt;
}

std::optional<RoomInfo> fetch_room_info(const std::string& url, const LiveSiteConfig& site) {
  auto webrid = parse_room_url(url, site);
  if (!webrid) {
    spdlog::error("无法从直播间地址解析 webrid: {}", url);
    return std::nullopt;
  }
  try {
    tarnwick::net::HttpClientOptions options;
    options.user_agent = kBrowserUserAgent;
    tarnwick::net::HttpClient client(options);
    tarnwick::net::HttpRequest request;
    request.url = url;
    request.headers = {
        {"User-Agent", kBrowserUserAgent},
        {"Accept",
         "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,image/apng,"
         "*/*;q=0.8,application/signed-exchange;v=b3;q=0.7"},
        {"Accept-Language", "zh-CN,zh;q=0.9"},
        {"Cache-Control", "max-age=0"},
    };
    request.timeouts = tarnwick::net::Timeouts::both(10s);
    const tarnwick::net::HttpResponse response = client.send(request);

    RoomInfo info;
    info.webrid = *webrid;
    for (const auto& [name, value] : response.headers) {
      if (name.size() != 10 || strncasecmp(name.c_str(), "set-cookie", 10) != 0) continue;
      if (auto pair = set_cookie_pair(value)) {
        put_cookie(info.cookies, std::move(pair->first), std::move(pair->second));
      }
    }
    auto room_id = find_room_id(response.body);
    if (!room_id) {
      spdlog::error("未匹配到 roomId，webrid: {}", *webrid);
      return std::nullopt;
    }
    info.room_id = std::move(*room_id);
    spdlog::info("直播间信息: webrid={}, room_id={}, cookies {} 个", info.webrid, info.room_id,
                 info.cookies.size());
    return info;
  } catch (const std::exception& e) {
    spdlog::error("获取直播间信息失败: {}", e.what());
    return std::nullopt;
  }
}

std::optional<RoomInfo> fetch_room_info(const std::string& url) {
  return fetch_room_info(url, live_site_config());
}

std::string generate_user_unique_id() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  std::uniform_int_distribution<int> seven_digits(1000000, 9999999);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  return "75" + std::to_string(seconds) + std::to_string(seven_digits(engine));
}

std::string x_ms_stub(std::string_view room_id, std::string_view user_unique_id) {
  std::string text = "live_id=1,aid=6383,version_code=180800,webcast_sdk_version=1.0.15,room_id=";
  text += room_id;
  text += ",sub_room_id=,sub_channel_id=,did_rule=3,user_unique_id=";
  text += user_unique_id;
  text += ",device_platform=web,device_type=,ac=,identity=audience";
  return md5_hex(text);
}

std::string push_url(const LiveSiteConfig& site, std::string_view room_id,
                     std::string_view user_unique_id, std::string_view signature,
                     std::int64_t now_ms) {
  const std::string ts = std::to_string(now_ms);
  std::string internal_ext = "internal_src:dim|wss_push_room_id:";
  internal_ext += room_id;
  internal_ext += "|wss_push_did:";
  internal_ext += user_unique_id;
  internal_ext += "|first_req_ms:" + ts + "|fetch_time:" + ts + "|seq:1|wss_info:0-" + ts + "-0-0";
  const std::string origin = site.site_origin();

  const std::pair<std::string_view, std::string_view> params[] = {
      {"app_name", "douyin_web"},
      {"version_code", "180800"},
      {"webcast_sdk_version", "1.0.15"},
      {"update_version_code", "1.0.15"},
      {"compress", "gzip"},
      {"device_platform", "web"},
      {"cookie_enabled", "true"},
      {"screen_width", "1920"},
      {"screen_height", "1080"},
      {"browser_language", "zh-CN"},
      {"browser_platform", "MacIntel"},
      {"browser_name", "Mozilla"},
      {"browser_version",
       "5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
       "Chrome/142.0.0.0 Safari/537.36"},
      {"browser_online", "true"},
      {"tz_name", "Asia/Shanghai"},
      {"cursor", ""},
      {"internal_ext", internal_ext},
      {"host", origin},
      {"aid", "6383"},
      {"live_id", "1"},
      {"did_rule", "3"},
      {"endpoint", "live_pc"},
      {"support_wrds", "1"},
      {"user_unique_id", user_unique_id},
      {"im_path", "/webcast/im/fetch/"},
      {"identity", "audience"},
      {"need_persist_msg_count", "15"},
      {"insert_task_id", ""},
      {"live_reason", ""},
      {"room_id", room_id},
      {"heartbeatDuration", "0"},
      {"signature", signature},
  };
  std::string url = (site.push_tls ? "wss://" : "ws://") + site.push_host + "/webcast/im/push/v2/?";
  bool first = true;
  for (const auto& [key, value] : params) {
    if (!first) url.push_back('&');
    first = false;
    form_encode(url, key);
    url.push_back('=');
    form_encode(url, value);
  }
  return url;
}

void PushFrameReader::read(std::string_view bytes, std::int64_t now_ms) {
  route_protobuf_logging();
  comments_.clear();
  digits_.clear();
  avatars_.clear();
  avatar_starts_.clear();
  ack_.reset();
  // A rare large payload does not keep its buffer for the connection's life.
  if (inflated_.capacity() > kKeptInflateBuffer) std::string().swap(inflated_);
  if (bytes.size() > kMaxPushFrameBytes) {
    spdlog::debug("[抖音弹幕] 帧过大 ({} 字节)，已丢弃", bytes.size());
    return;
  }
  if (!push_wire::read_push_frame(bytes, frame_)) {
    spdlog::debug("[抖音弹幕] PushFrame 解析失败，已丢弃");
    return;
  }
  if (frame_.payload.empty()) return;
  // The site compresses every payload; its payloadEncoding label is not trusted.
  if (!common::gunzip_into(frame_.payload, kMaxPushPayloadBytes, inflated_)) {
    spdlog::debug("[抖音弹幕] 负载不是有效的 gzip 数据，已丢弃 (payloadEncoding={})",
                  utf8_prefix(frame_.payload_encoding, 32));
    return;
  }
  if (!push_wire::read_response(inflated_, response_)) {
    spdlog::debug("[抖音弹幕] Response 解析失败，已丢弃");
    return;
  }
  log_response(response_);

  if (response_.need_ack) {
    ack_.emplace();
    write_ack(*ack_, frame_.log_id, response_.internal_ext);
  }

  // Sized first: the views below point into these.
  digits_.reserve(response_.messages.size());
  for (const auto& message : response_.messages) {
    if (message.method != "WebcastChatMessage") continue;
    if (!push_wire::read_chat(message.payload, chat_)) {
      spdlog::debug("[抖音弹幕] ChatMessage 解析失败，跳过本帧其余消息");
      break;
    }
    if (chat_.content.empty()) continue;
    Digits& digits = digits_.emplace_back();
    CommentView& comment = comments_.emplace_back();
    comment.id = put_decimal(digits.id, message.msg_id);
    avatar_starts_.push_back(avatars_.size());
    if (chat_.has_user) {
      comment.user_id = put_decimal(digits.user_id, chat_.user_id);
      comment.user_short_id = put_decimal(digits.short_id, chat_.short_id);
      comment.secUid = chat_.sec_uid;
      comment.username = chat_.nickname;
      avatars_.insert(avatars_.end(), chat_.avatar_urls.begin(), chat_.avatar_urls.end());
    } else {
      comment.username = "匿名";
    }
    comment.content = chat_.content;
    comment.timestamp = comment_time(chat_, now_ms);
    comment.platform = "douyin";
  }
  // The avatar lists once every comment's are in place.
  for (std::size_t i = 0; i < comments_.size(); ++i) {
    const std::size_t start = avatar_starts_[i];
    const std::size_t end = i + 1 < comments_.size() ? avatar_starts_[i + 1] : avatars_.size();
    comments_[i].avatarThumb =
        TextList(std::span<const std::string_view>(avatars_.data() + start, end - start));
  }
}

ParsedFrame parse_push_frame(std::string_view bytes, std::int64_t now_ms) {
  PushFrameReader reader;
  reader.read(bytes, now_ms);
  ParsedFrame out;
  out.ack = reader.ack();
  out.records.reserve(reader.comments().size());
  for (const CommentView& comment : reader.comments()) out.records.push_back(to_record(comment));
  return out;
}

std::chrono::milliseconds reconnect_backoff(int failures) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
      DouyinDanmakuClient::reconnect_policy.delay(failures));
}

// ---- the client -----------------------------------------------------------------------------

namespace {

enum class End { normal, failed };

using tarnwick::net::WebSocket;
using tarnwick::net::WsConnector;
using tarnwick::net::WsFailure;

class Connection {
 public:
  virtual ~Connection() = default;
  // Starts the closing handshake, or abandons an opening under way; `done` runs on the loop once
  // the close has finished or when nothing was open.
  virtual void close(std::function<void()> done) = 0;
};

}  // namespace

// What a connection needs of its client, apart from the worker's own machinery.
namespace live_room_internal {

struct ClientState {
  std::string room_id;
  std::string user_unique_id;
  Cookies cookies;
  CommentSink on_message;
  DouyinDanmakuClient::Signer get_signature;
  LiveSiteConfig site;
  const common::Clock* clock = nullptr;
  DanmakuClientTimings timings;
  FeedStatusSink on_status;
  common::Clock::duration slow_retry{};

  std::atomic<bool> running{false};
  std::atomic<bool> connected{false};
  // Set when an attempt got as far as connecting; the worker takes it back.
  std::atomic<bool> attempt_connected{false};
  std::atomic<bool> worker_alive{false};
  common::StopSignal stop_signal;

  std::int64_t now_ms() const { return millis_since_epoch(clock->system_now()); }

  void report(tarnwick::net::FeedState state, const std::string& detail) const {
    if (!on_status) return;
    try {
      on_status(state, detail);
    } catch (const std::exception& e) {
      spdlog::error("[抖音弹幕] 状态通知出错: {}", e.what());
    }
  }
};

}  // namespace live_room_internal

using live_room_internal::ClientState;

struct DouyinDanmakuClient::Impl : ClientState, std::enable_shared_from_this<Impl> {
  // The loop of the attempt under way, null between attempts. Guarded by `loop_mutex`, so that
  // stop() only posts to a loop that still exists.
  std::mutex loop_mutex;
  net::io_context* loop = nullptr;
  bool loop_running = false;
  std::thread::id worker_id;

  // Loop thread only.
  std::shared_ptr<Connection> connection;
  std::unique_ptr<ssl::context> tls;

  void run_worker();
  End run_attempt();
  ssl::context& tls_context();
  void post_close(std::function<void()> done);
};

namespace {

class WsConnection final : public Connection, public std::enable_shared_from_this<WsConnection> {
 public:
  // `tls` is null for plain ws.
  WsConnection(ClientState& owner, net::io_context& io, ssl::context* tls)
      : owner_(owner),
        timings_(owner.timings),
        io_(io),
        tls_(tls),
        silence_timer_(io),
        silence_watch_(io, *owner.clock),
        ping_send_timer_(io),
        keepalive_timer_(io),
        pong_timer_(io) {}

  net::awaitable<End> run(tarnwick::net::WsEndpoint where) {
    const auto self = this->shared_from_this();
    End end = co_await open(std::move(where));
    if (ready_) end = co_await receive();
    finished_ = true;
    owner_.connected = false;
    stop_timers();
    abort_socket();
    // The loop stops once this returns; a close still waiting on its handshake counts as done.
    auto waiters = std::move(close_waiters_);
    for (auto& w : waiters) w();
    co_return end;
  }

  void close(std::function<void()> done) override {
    close_requested_ = true;
    if (finished_ || !open_) {
      abort_socket();
      done();
      return;
    }
    close_waiters_.push_back(std::move(done));
    if (closing_) return;
    closing_ = true;
    ws_->async_close(websocket::close_code::normal, [self = this->shared_from_this()](error_code) {
      auto waiters = std::move(self->close_waiters_);
      for (auto& w : waiters) w();
    });
  }

 private:
  bool stopping() const { return close_requested_ || !owner_.running; }

  // ---- opening ----

  net::awaitable<End> open(tarnwick::net::WsEndpoint where) {
    const std::string host = where.host;
    tarnwick::net::WsConnectOptions options;
    options.timeout = timings_.open_timeout;
    options.configure = [this](WebSocket& ws) {
      websocket::stream_base::timeout limits;
      limits.handshake_timeout = timings_.open_timeout;
      limits.idle_timeout = websocket::stream_base::none();
      limits.keep_alive_pings = false;
      ws.set_option(limits);
      // Oversized frames are skipped by receive() without losing the connection.
      ws.read_message_max(0);
      ws.set_option(websocket::stream_base::decorator(
          [origin = owner_.site.site_origin(), room_id = owner_.room_id,
           cookies = owner_.cookies](websocket::request_type& request) {
            request.set(beast::http::field::user_agent, kBrowserUserAgent);
            request.set(beast::http::field::origin, origin);
            request.set(beast::http::field::referer, origin + "/" + room_id);
            if (!cookies.empty()) {
              std::string header;
              for (const auto& [name, value] : cookies) {
                if (!header.empty()) header += "; ";
                header += name;
                header += '=';
                header += value;
              }
              request.set(beast::http::field::cookie, header);
            }
          }));
      if (owner_.cookies.empty()) spdlog::warn("未设置 cookies，可能导致连接失败");
    };
    // The connection core completes through a callback; the coroutine waits for it here.
    auto [stream, failure] =
        co_await net::async_initiate<const net::use_awaitable_t<>&,
                                     void(std::unique_ptr<WebSocket>, std::optional<WsFailure>)>(
            [this, &where, &options](auto handler) {
              auto shared = std::make_shared<decltype(handler)>(std::move(handler));
              connector_ = WsConnector::open(
                  io_, tls_, std::move(where), std::move(options),
                  [shared](std::unique_ptr<WebSocket> ws, std::optional<WsFailure> failure) {
                    (*shared)(std::move(ws), std::move(failure));
                  });
            },
            net::use_awaitable);
    connector_.reset();
    if (failure) {
      if (stopping()) co_return End::normal;
      if (failure->timed_out) {
        spdlog::error("弹幕连接超时");
      } else if (failure->step == tarnwick::net::WsStep::tls_setup) {
        spdlog::error("弹幕连接失败: 无法为 {} 设置证书校验", host);
      } else {
        spdlog::error("弹幕连接失败: {}", failure->ec.message());
      }
      co_return End::failed;
    }
    ws_ = std::move(stream);
    open_ = true;
    if (stopping()) co_return End::normal;  // stop() came during the handshake
    websocket::stream_base::timeout limits;
    limits.handshake_timeout = timings_.close_timeout;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_->set_option(limits);
    ws_->binary(true);
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) on_pong();
    });
    ready_ = true;
    spdlog::info("弹幕连接成功");
    owner_.connected = true;
    owner_.attempt_connected = true;
    owner_.report(tarnwick::net::FeedState::connected, "弹幕连接成功");
    co_return End::normal;
  }

  // ---- receiving ----

  net::awaitable<End> receive() {
    arm_keepalive();
    arm_silence();
    arm_silence_watch();
    beast::flat_buffer buffer;
    PushFrameReader reader;
    bool oversized = false;
    for (;;) {
      auto [ec, n] = co_await ws_->async_read_some(buffer, kReadChunk, kAwait);
      (void)n;
      if (ec) co_return read_failed(ec);
      if (buffer.size() > kMaxPushFrameBytes) {
        oversized = true;
        buffer.clear();
      }
      if (!ws_->is_message_done()) continue;
      arm_silence();
      arm_silence_watch();
      if (oversized || !ws_->got_binary()) {
        if (oversized) spdlog::debug("[抖音弹幕] 帧超过 {} 字节，已丢弃", kMaxPushFrameBytes);
        oversized = false;
        buffer.clear();
        continue;
      }
      // The comments' sink measures its hand-off from here.
      const std::int64_t arrived = common::live_measurements() ? common::steady_ns() : 0;
      const auto data = buffer.cdata();
      reader.read(std::string_view(static_cast<const char*>(data.data()), data.size()),
                  owner_.now_ms());
      buffer.clear();
      if (reader.ack()) {
        auto [wec, written] = co_await ws_->async_write(net::buffer(*reader.ack()), kAwait);
        (void)written;
        if (wec) spdlog::warn("[抖音弹幕] ACK 发送失败: {}", wec.message());
      }
      // No suspension inside: the thread's arrival mark covers only this frame's comments.
      const common::ArrivalScope arrival(arrived);
      for (const CommentView& comment : reader.comments()) {
        try {
          if (owner_.on_message) owner_.on_message(comment);
        } catch (const std::exception& e) {
          spdlog::error("弹幕连接失败: {}", e.what());
          co_return stopping() ? End::normal : End::failed;
        }
      }
    }
  }

  End read_failed(const error_code& ec) {
    if (stopping()) return End::normal;
    if (!failure_logged_) {
      if (ec == websocket::error::closed) {
        spdlog::warn("弹幕连接意外断开");
      } else {
        spdlog::warn("弹幕连接意外断开: {}", ec.message());
      }
    }
    return End::failed;
  }

  // ---- liveness ----

  bool live() const { return ready_ && !finished_ && !closing_; }

  // Nothing arrived for a while: the connection must still take a ping within the bound.
  void arm_silence() {
    silence_timer_.expires_after(timings_.silence_before_ping);
    silence_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || !self->live()) return;
      self->ping_send_timer_.expires_after(self->timings_.ping_send_timeout);
      self->ping_send_timer_.async_wait([self](error_code tec) {
        if (!tec) self->heartbeat_failed();
      });
      // Held by the connection until the ping completes: a strong hold would keep the
      // connection alive should its loop go away with the ping in flight.
      self->send_ping([weak = self->weak_from_this()](error_code pec) {
        const auto alive = weak.lock();
        if (!alive) return;
        alive->ping_send_timer_.cancel();
        if (pec) {
          alive->heartbeat_failed();
        } else if (alive->live()) {
          alive->arm_silence();
        }
      });
    });
  }

  // A channel that stays open and answers pings but delivers nothing is as dead as a dropped
  // one: past the limit it is dropped, and the attempt fails into the reconnect schedule.
  void arm_silence_watch() {
    if (timings_.silence_before_reconnect <= std::chrono::milliseconds::zero()) return;
    // The watch belongs to this connection, so it holds it weakly: a loop stopped before run()
    // ends leaves the watch armed.
    silence_watch_.start(timings_.silence_before_reconnect, [weak = this->weak_from_this()] {
      const auto self = weak.lock();
      if (!self || !self->live() || self->stopping() || self->failure_logged_) return;
      self->failure_logged_ = true;
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(self->timings_.silence_before_reconnect)
              .count();
      spdlog::warn("[抖音弹幕] {} 秒未收到任何推送，重新连接", seconds);
      self->owner_.report(tarnwick::net::FeedState::silent,
                          fmt::format("{} 秒未收到任何推送", seconds));
      self->abort_socket();
    });
  }

  void heartbeat_failed() {
    if (failure_logged_ || !live() || stopping()) return;
    failure_logged_ = true;
    spdlog::warn("心跳超时，可能连接已断开");
    abort_socket();
  }

  // Protocol-level keep-alive: a ping every interval, answered by a pong within the time-out.
  void arm_keepalive() {
    keepalive_timer_.expires_after(timings_.keepalive_interval);
    keepalive_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || !self->live()) return;
      if (!self->awaiting_pong_) {
        self->awaiting_pong_ = true;
        self->pong_timer_.expires_after(self->timings_.keepalive_timeout);
        self->pong_timer_.async_wait([self](error_code tec) {
          if (tec || !self->awaiting_pong_ || !self->live() || self->stopping()) return;
          if (!self->failure_logged_) {
            self->failure_logged_ = true;
            spdlog::warn("弹幕连接意外断开: 心跳 {} 毫秒内无响应",
                         self->timings_.keepalive_timeout.count());
          }
          self->abort_socket();
        });
        self->send_ping([](error_code) {});
      }
      self->arm_keepalive();
    });
  }

  void on_pong() {
    awaiting_pong_ = false;
    pong_timer_.cancel();
  }

  // One ping in flight at a time; callers that come while one is out share its outcome.
  void send_ping(std::function<void(error_code)> done) {
    ping_waiters_.push_back(std::move(done));
    if (ping_in_flight_) return;
    ping_in_flight_ = true;
    ws_->async_ping({}, [self = this->shared_from_this()](error_code ec) {
      self->ping_in_flight_ = false;
      auto waiters = std::move(self->ping_waiters_);
      for (auto& w : waiters) w(ec);
    });
  }

  void stop_timers() {
    silence_timer_.cancel();
    silence_watch_.cancel();
    ping_send_timer_.cancel();
    keepalive_timer_.cancel();
    pong_timer_.cancel();
  }

  void abort_socket() {
    if (connector_) connector_->abort();
    if (ws_) beast_close_socket(ws_->next_layer());
  }

  ClientState& owner_;
  const DanmakuClientTimings timings_;
  net::io_context& io_;
  ssl::context* tls_;
  std::shared_ptr<WsConnector> connector_;  // while opening
  std::unique_ptr<WebSocket> ws_;           // once open
  net::steady_timer silence_timer_;
  common::LoopTimer silence_watch_;
  net::steady_timer ping_send_timer_;
  net::steady_timer keepalive_timer_;
  net::steady_timer pong_timer_;
  bool open_ = false;      // the upgrade succeeded
  bool ready_ = false;     // open and receiving
  bool finished_ = false;  // run() is over
  bool close_requested_ = false;
  bool closing_ = false;
  bool failure_logged_ = false;
  bool ping_in_flight_ = false;
  bool awaiting_pong_ = false;
  std::vector<std::function<void(error_code)>> ping_waiters_;
  std::vector<std::function<void()>> close_waiters_;
};

}  // namespace

ssl::context& DouyinDanmakuClient::Impl::tls_context() {
  if (!tls) {
    error_code ec;
    tls = tarnwick::net::client_tls_context(ec);
    if (ec) spdlog::warn("[抖音弹幕] 未能加载系统证书: {}", ec.message());
  }
  return *tls;
}

End DouyinDanmakuClient::Impl::run_attempt() {
  std::string signature;
  if (get_signature) {
    try {
      signature = get_signature(x_ms_stub(room_id, user_unique_id));
    } catch (const std::exception& e) {
      spdlog::error("[抖音弹幕] 签名出错: {}", e.what());
      signature.clear();
    }
  }
  if (!running) return End::normal;
  if (signature.empty()) {
    spdlog::error("获取签名失败");
    return End::failed;
  }

  const std::string url = push_url(site, room_id, user_unique_id, signature, now_ms());
  const auto host_begin = url.find("://") + 3;
  const std::string target = url.substr(url.find('/', host_begin));
  tarnwick::net::WsEndpoint where =
      tarnwick::net::endpoint_for_authority(site.push_host, site.push_tls, target);

  // A loop of its own per attempt: what a failed connection leaves pending (Beast's own
  // handshake timer among it) is dropped with the loop instead of holding up the next attempt.
  net::io_context io(1);
  End end = End::failed;
  auto conn = std::make_shared<WsConnection>(*this, io, site.push_tls ? &tls_context() : nullptr);
  connection = conn;
  net::co_spawn(io, conn->run(std::move(where)), [&end, &io](std::exception_ptr error, End result) {
    end = result;
    io.stop();
    if (!error) return;
    end = End::failed;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      spdlog::error("弹幕连接失败: {}", e.what());
    }
  });
  {
    std::lock_guard<std::mutex> lock(loop_mutex);
    loop = &io;
    loop_running = true;
  }
  // Run even when stop() came meanwhile: the connection sees it at its first step and ends,
  // and a close that stop() posted is answered.
  try {
    io.run();
  } catch (const std::exception& e) {
    spdlog::error("弹幕连接失败: {}", e.what());
    end = End::failed;
  }
  {
    std::lock_guard<std::mutex> lock(loop_mutex);
    loop = nullptr;
    loop_running = false;
  }
  connection.reset();
  connected = false;
  return running ? end : End::normal;
}

void DouyinDanmakuClient::Impl::run_worker() {
  {
    std::lock_guard<std::mutex> lock(loop_mutex);
    worker_id = std::this_thread::get_id();
  }
  try {
    int failures = 0;
    // Every reconnect of the schedule failed: attempts go on at the slow pace until one
    // connects, which restores the schedule.
    bool gave_up = false;
    while (running) {
      const auto started = clock->now();
      if (run_attempt() == End::normal || !running) break;
      const auto lasted = clock->now() - started;
      if (reconnect_policy.is_stable(lasted)) {
        failures = 0;
        gave_up = false;
        spdlog::info("弹幕连接持续了 {} 秒，重连计数已重置",
                     std::chrono::duration_cast<std::chrono::seconds>(lasted).count());
      }
      if (attempt_connected) {
        gave_up = false;
        attempt_connected = false;
      }
      if (gave_up) {
        spdlog::info("弹幕连接将在 {} 秒后再试",
                     std::chrono::duration_cast<std::chrono::seconds>(slow_retry).count());
        if (clock->wait_for(stop_signal, slow_retry)) break;
        continue;
      }
      ++failures;
      if (!reconnect_policy.allows(failures)) {
        spdlog::error("弹幕重连失败，已达到最大重连次数 {}", max_reconnect_attempts);
        if (slow_retry <= common::Clock::duration::zero()) {
          report(tarnwick::net::FeedState::failed,
                 fmt::format("已达到最大重连次数 {}", max_reconnect_attempts));
          break;
        }
        const auto slow = std::chrono::duration_cast<std::chrono::seconds>(slow_retry).count();
        report(
            tarnwick::net::FeedState::failed,
            fmt::format("已达到最大重连次数 {}，每 {} 秒再试一次", max_reconnect_attempts, slow));
        gave_up = true;
        failures = 0;
        if (clock->wait_for(stop_signal, slow_retry)) break;
        continue;
      }
      const auto delay = reconnect_backoff(failures);
      spdlog::info("弹幕连接将在 {} 秒后重连（第 {} 次）", delay.count() / 1000.0, failures);
      report(tarnwick::net::FeedState::reconnecting,
             fmt::format("{} 秒后第 {} 次重连", delay.count() / 1000.0, failures));
      reconnect_policy.pause_before(failures, *clock, stop_signal);
    }
  } catch (const std::exception& e) {
    if (running) spdlog::error("弹幕客户端异常: {}", e.what());
  }
  spdlog::info("弹幕连接已完全关闭");
  if (!running) report(tarnwick::net::FeedState::stopped, "弹幕连接已完全关闭");
  connection.reset();
  tls.reset();
  worker_alive = false;
}

void DouyinDanmakuClient::Impl::post_close(std::function<void()> done) {
  // The caller holds loop_mutex, so the loop exists.
  net::post(*loop, [weak = weak_from_this(), done = std::move(done)]() mutable {
    const auto self = weak.lock();
    if (self && self->connection) {
      self->connection->close(std::move(done));
    } else {
      done();
    }
  });
}

DouyinDanmakuClient::DouyinDanmakuClient(std::string room_id, CommentSink on_message,
                                         Signer get_signature, Cookies cookies,
                                         std::string user_unique_id, DanmakuClientOptions options)
    : room_id_(std::move(room_id)),
      user_unique_id_(user_unique_id.empty() ? generate_user_unique_id()
                                             : std::move(user_unique_id)),
      cookies_(std::move(cookies)),
      impl_(std::make_shared<Impl>()) {
  impl_->room_id = room_id_;
  impl_->user_unique_id = user_unique_id_;
  impl_->cookies = cookies_;
  impl_->on_message = std::move(on_message);
  impl_->get_signature = std::move(get_signature);
  impl_->site = std::move(options.site);
  impl_->clock = options.clock ? options.clock : &common::real_clock();
  impl_->timings = options.timings;
  impl_->on_status = std::move(options.on_status);
  impl_->slow_retry = options.slow_retry;
}

std::unique_ptr<DouyinDanmakuClient> DouyinDanmakuClient::from_url(const std::string& url,
                                                                   CommentSink on_message,
                                                                   Signer get_signature,
                                                                   DanmakuClientOptions options) {
  auto info = fetch_room_info(url, options.site);
  if (!info) {
    spdlog::error("无法获取直播间信息: {}", url);
    return nullptr;
  }
  return std::make_unique<DouyinDanmakuClient>(std::move(info->room_id), std::move(on_message),
                                               std::move(get_signature), std::move(info->cookies),
                                               std::string(), std::move(options));
}

DouyinDanmakuClient::~DouyinDanmakuClient() { stop(); }

void DouyinDanmakuClient::start() {
  if (impl_->running.exchange(true)) {
    spdlog::warn("弹幕客户端已在运行");
    return;
  }
  impl_->worker_alive = true;
  try {
    common::spawn("danmaku-client", [impl = impl_] { impl->run_worker(); });
  } catch (...) {
    impl_->worker_alive = false;
    throw;
  }
}

void DouyinDanmakuClient::stop() {
  impl_->running = false;
  impl_->stop_signal.set();
  const auto closed = std::make_shared<common::StopSignal>();
  {
    std::lock_guard<std::mutex> lock(impl_->loop_mutex);
    if (impl_->loop == nullptr) return;
    impl_->post_close([closed] { closed->set(); });
    // From the sink, on the loop's own thread: the close runs once the sink returns.
    if (impl_->worker_id == std::this_thread::get_id() || !impl_->loop_running) return;
  }
  closed->wait_for(kStopWait);
  std::lock_guard<std::mutex> lock(impl_->loop_mutex);
  if (impl_->loop != nullptr && impl_->loop_running) impl_->loop->stop();
}

bool DouyinDanmakuClient::is_running() const { return impl_->running; }
bool DouyinDanmakuClient::is_connected() const { return impl_->connected; }
bool DouyinDanmakuClient::worker_active() const { return impl_->worker_alive; }

}  // namespace tarnwick::comments
