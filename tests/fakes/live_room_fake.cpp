#include "fakes/live_room_fake.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <deque>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <re2/re2.h>
#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detect_ssl.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>

#include <nlohmann/json.hpp>

#include "comments/douyin.pb.h"
#include "common/gzip.hpp"
#include "fakes/live_room_page.hpp"

namespace tarnwick::fakes {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using beast::error_code;
using namespace std::chrono_literals;

constexpr auto kAwait = net::as_tuple(net::use_awaitable);
constexpr const char* kPushPath = "/webcast/im/push/v2/";
constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/142.0.0.0 Safari/537.36";

// ---- frames ---------------------------------------------------------------------------------

void fill_user(douyin::User& out, const LiveViewer& viewer) {
  out.set_id(viewer.id);
  out.set_shortid(viewer.short_id);
  out.set_nickname(viewer.nickname);
  out.set_secuid(viewer.sec_uid);
  if (!viewer.avatar_urls.empty()) {
    auto* thumb = out.mutable_avatarthumb();
    for (const auto& url : viewer.avatar_urls) thumb->add_urllist(url);
    thumb->set_uri("fake/avatar");
  }
  // Fields the client never reads still travel, as on the site.
  out.set_level(12);
  out.mutable_followinfo()->set_followercount(42);
  out.set_displayid("fake_" + std::to_string(viewer.short_id));
}

template <class EventMessage>
void fill_common(EventMessage& out, const LiveEvent& event, const char* method) {
  if (event.user) fill_user(*out.mutable_user(), *event.user);
  if (event.with_common) {
    auto* common = out.mutable_common();
    common->set_method(method);
    common->set_msgid(static_cast<std::uint64_t>(event.msg_id));
    common->set_roomid(7312345678901234567ull);
    common->set_createtime(event.create_time);
    common->set_isshowmsg(true);
  }
}

void fill_message(douyin::Message& out, const LiveEvent& event) {
  out.set_msgid(event.msg_id);
  out.set_msgtype(0);
  std::string payload;
  switch (event.kind) {
    case LiveEvent::Kind::chat: {
      out.set_method("WebcastChatMessage");
      douyin::ChatMessage chat;
      fill_common(chat, event, "WebcastChatMessage");
      chat.set_content(event.content);
      chat.set_inputtype(0);
      payload = chat.SerializeAsString();
      break;
    }
    case LiveEvent::Kind::gift: {
      out.set_method("WebcastGiftMessage");
      douyin::GiftMessage gift;
      fill_common(gift, event, "WebcastGiftMessage");
      gift.set_giftid(463);
      gift.set_repeatcount(1);
      gift.set_describe(event.describe);
      payload = gift.SerializeAsString();
      break;
    }
    case LiveEvent::Kind::member: {
      out.set_method("WebcastMemberMessage");
      douyin::MemberMessage member;
      fill_common(member, event, "WebcastMemberMessage");
      member.set_membercount(1024);
      member.set_action(1);
      payload = member.SerializeAsString();
      break;
    }
    case LiveEvent::Kind::like: {
      out.set_method("WebcastLikeMessage");
      douyin::LikeMessage like;
      fill_common(like, event, "WebcastLikeMessage");
      like.set_count(event.count);
      like.set_total(event.count * 10);
      payload = like.SerializeAsString();
      break;
    }
    case LiveEvent::Kind::other:
      out.set_method(event.method);
      payload = std::string("\x0a\x04", 2) + "ping";
      break;
  }
  out.set_payload(event.raw_payload ? *event.raw_payload : payload);
}

std::string md5_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0F]);
  }
  return out;
}

// ---- the connection address -----------------------------------------------------------------

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out.push_back(' ');
    } else if (text[i] == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// How a browser form-encodes: unreserved bytes stay, space is "+", the rest %XX upper-case.
std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

const std::vector<std::pair<std::string, std::optional<std::string>>>& expected_parameters() {
  // nullopt: the value depends on the connection and is checked on its own.
  static const std::vector<std::pair<std::string, std::optional<std::string>>> params = {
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
      {"browser_version", std::string(kUserAgent).substr(8)},
      {"browser_online", "true"},
      {"tz_name", "Asia/Shanghai"},
      {"cursor", ""},
      {"internal_ext", std::nullopt},
      {"host", std::nullopt},
      {"aid", "6383"},
      {"live_id", "1"},
      {"did_rule", "3"},
      {"endpoint", "live_pc"},
      {"support_wrds", "1"},
      {"user_unique_id", std::nullopt},
      {"im_path", "/webcast/im/fetch/"},
      {"identity", "audience"},
      {"need_persist_msg_count", "15"},
      {"insert_task_id", ""},
      {"live_reason", ""},
      {"room_id", std::nullopt},
      {"heartbeatDuration", "0"},
      {"signature", std::nullopt},
  };
  return params;
}

struct UpgradeVerdict {
  bool reject = false;
  std::string reason;
};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

// ---- public helpers -------------------------------------------------------------------------

LiveEvent LiveEvent::chat(std::int64_t msg_id, std::optional<LiveViewer> user, std::string content,
                          std::uint64_t create_time) {
  LiveEvent e;
  e.kind = Kind::chat;
  e.msg_id = msg_id;
  e.user = std::move(user);
  e.content = std::move(content);
  e.create_time = create_time;
  return e;
}

LiveEvent LiveEvent::gift(std::int64_t msg_id, LiveViewer user, std::string describe) {
  LiveEvent e;
  e.kind = Kind::gift;
  e.msg_id = msg_id;
  e.user = std::move(user);
  e.describe = std::move(describe);
  return e;
}

LiveEvent LiveEvent::member(std::int64_t msg_id, LiveViewer user) {
  LiveEvent e;
  e.kind = Kind::member;
  e.msg_id = msg_id;
  e.user = std::move(user);
  return e;
}

LiveEvent LiveEvent::like(std::int64_t msg_id, LiveViewer user, std::uint64_t count) {
  LiveEvent e;
  e.kind = Kind::like;
  e.msg_id = msg_id;
  e.user = std::move(user);
  e.count = count;
  return e;
}

LiveEvent LiveEvent::other(std::int64_t msg_id, std::string method) {
  LiveEvent e;
  e.kind = Kind::other;
  e.msg_id = msg_id;
  e.method = std::move(method);
  return e;
}

std::string build_push_frame(const LiveFrame& frame) {
  douyin::Response response;
  for (const auto& event : frame.events) fill_message(*response.add_messageslist(), event);
  response.set_cursor(frame.cursor);
  response.set_fetchinterval(0);
  response.set_now(1700000000000ull);
  response.set_internalext(frame.internal_ext);
  response.set_needack(frame.need_ack);
  response.set_heartbeatduration(0);
  (*response.mutable_routeparams())["priority_region"] = "cn";

  douyin::PushFrame push;
  push.set_seqid(frame.seq_id);
  push.set_logid(frame.log_id);
  push.set_service(88);
  push.set_method(8);
  auto* header = push.add_headerslist();
  header->set_key("compress_type");
  header->set_value(frame.payload_encoding);
  push.set_payloadencoding(frame.payload_encoding);
  push.set_payloadtype("msg");
  switch (frame.payload) {
    case LiveFrame::Payload::gzip:
      push.set_payload(common::gzip_compress(response.SerializeAsString()));
      break;
    case LiveFrame::Payload::plain:
      push.set_payload(response.SerializeAsString());
      break;
    case LiveFrame::Payload::empty:
      break;
  }
  return push.SerializeAsString();
}

std::string fake_douyin_signature(std::string_view stub) {
  return std::string(stub.rbegin(), stub.rend());
}

std::optional<std::string> LivePushConnection::param(std::string_view key) const {
  for (const auto& [k, v] : query) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// ---- the server -----------------------------------------------------------------------------

namespace {

// What the server can do to one push connection; loop thread only.
// The viewer comments one frame carries, counted once the frame is written.
struct ChatTally {
  std::size_t chats = 0;
  std::size_t with_user = 0;
};

ChatTally tally_chats(const LiveFrame& frame) {
  ChatTally tally;
  for (const auto& event : frame.events) {
    if (event.kind != LiveEvent::Kind::chat || event.content.empty()) continue;
    ++tally.chats;
    if (event.user) ++tally.with_user;
  }
  return tally;
}

class PushPeer {
 public:
  virtual ~PushPeer() = default;
  virtual void send(std::shared_ptr<const std::string> bytes, bool binary,
                    std::optional<std::pair<std::uint64_t, std::string>> ack, ChatTally tally) = 0;
  virtual void close() = 0;
  virtual void drop() = 0;
  virtual void stall() = 0;
  virtual bool ended() const = 0;
};

// The lively room's cast: regulars who come back, and viewers the site shows anonymously.
struct Cast {
  std::vector<LiveViewer> regulars;
  std::vector<LiveViewer> anonymous;
};

Cast make_cast(const std::string& avatar_base) {
  const char* names[] = {"小鱼儿",     "晴天的风", "阿杰Coding", "Mia",    "考研党小王",
                         "程序猿老张", "向日葵",   "北漂十年",   "数据控", "一颗柠檬"};
  Cast cast;
  for (std::size_t i = 0; i < std::size(names); ++i) {
    LiveViewer v;
    v.id = 3856000000000000000ull + i * 7919;
    v.short_id = 2020000000ull + i * 131;
    v.nickname = names[i];
    v.sec_uid = "MS4wLjABAAAAfake" + std::to_string(1000 + i);
    v.avatar_urls = {avatar_base + "/avatar/" + std::to_string(i) + ".svg"};
    cast.regulars.push_back(v);
  }
  // The site hides some viewers behind one shared id and a masked name.
  const char* masked[] = {"用户7***", "抖音用户***2", "神秘***"};
  for (const char* name : masked) {
    LiveViewer v;
    v.id = 111111;
    v.nickname = name;
    cast.anonymous.push_back(v);
  }
  return cast;
}

const char* const kLines[] = {"老师，这个课程适合零基础吗？",
                              "怎么报名呀",
                              "请问有回放吗？",
                              "讲得真清楚👍",
                              "我是大三学生，想转行做数据分析，需要先学什么？",
                              "价格是多少",
                              "刚进来，现在讲到哪了",
                              "Python 和 Java 先学哪个？",
                              "上次的作业在哪里交",
                              "有没有学习群",
                              "主播声音有点小",
                              "我在职场五年了，还来得及吗",
                              "666",
                              "证书有用吗？",
                              "周末有课吗"};

// The start time in milliseconds followed by six digits of room for the ids of that run: a
// million ids per millisecond of the run before the next start could meet them.
std::int64_t first_lively_msg_id() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count();
  return static_cast<std::int64_t>(ms) * 1000000;
}

}  // namespace

struct LiveRoomFake::Impl {
  LiveRoomFakeOptions options;
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::unique_ptr<ssl::context> tls;
  std::thread thread;
  int port = 0;

  mutable std::mutex mutex;
  std::vector<std::shared_ptr<LivePushConnection>> records;  // guarded by `mutex`
  std::size_t page_requests = 0;
  std::map<std::string, std::string> last_page_headers;
  LiveRoomFakeOptions::Page page;
  std::atomic<bool> stall_upgrade{false};
  std::atomic<bool> require_login{false};
  std::atomic<bool> live_ended{false};
  std::atomic<bool> connect_early{false};
  std::atomic<bool> lively_paused{false};

  // Loop thread only.
  std::vector<std::shared_ptr<PushPeer>> peers;
  net::steady_timer lively_timer{io};
  std::mt19937 rng{20240611};
  // Taken from the wall clock, so a room started again (the development stack's next run) never
  // repeats an id of an earlier run: the back-end keys comments by it.
  std::int64_t next_msg_id = first_lively_msg_id();
  std::uint64_t next_log_id = 1;
  Cast cast;

  std::string site_host() const { return options.host + ":" + std::to_string(port); }
  std::string expected_site_host() const {
    return options.expected_site_host.empty() ? site_host() : options.expected_site_host;
  }
  std::string page_cookie_header() const {
    std::string out;
    for (const auto& [name, value] : options.page_cookies) {
      if (!out.empty()) out += "; ";
      out += name + "=" + value;
    }
    return out;
  }

  void accept_loop();
  net::awaitable<void> handle(tcp::socket socket);
  template <class Stream>
  net::awaitable<void> serve(Stream stream, beast::flat_buffer buffer);
  template <class Stream>
  net::awaitable<void> serve_page(Stream& stream, const http::request<http::string_body>& req);
  UpgradeVerdict judge(const http::request<http::string_body>& req, LivePushConnection& record);
  void add_violation(LivePushConnection& record, std::string text) {
    std::lock_guard<std::mutex> lock(mutex);
    record.violations.push_back(std::move(text));
  }
  void broadcast(std::shared_ptr<const std::string> bytes, bool binary,
                 std::optional<std::pair<std::uint64_t, std::string>> ack, ChatTally tally = {}) {
    std::erase_if(peers, [](const auto& p) { return p->ended(); });
    for (const auto& peer : peers) peer->send(bytes, binary, ack, tally);
  }
  void lively_tick();
  LiveFrame lively_frame();

  // What the pages' script reads: a freshly signed push address for a room page, none for the
  // home page.
  std::string page_config(bool with_room) const {
    nlohmann::json config = {
        {"requireLogin", require_login.load()}, {"ended", live_ended.load()}, {"pushUrl", nullptr}};
    if (with_room) {
      comments::LiveSiteConfig site;
      site.site_host = expected_site_host();
      site.push_host = (tls ? options.tls_host : options.host) + ":" + std::to_string(port);
      site.push_tls = tls != nullptr;
      const std::string uid = comments::generate_user_unique_id();
      const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
      config["pushUrl"] =
          comments::push_url(site, options.room_id, uid,
                             fake_douyin_signature(comments::x_ms_stub(options.room_id, uid)), now);
    }
    // "<" escaped: the text goes into a script element.
    std::string text = config.dump();
    std::string out;
    for (const char c : text) out += c == '<' ? std::string("\\u003c") : std::string(1, c);
    return "<script>window.__fakeRoom = " + out + ";</script>";
  }
};

namespace {

template <class Stream>
class PushSession final : public PushPeer,
                          public std::enable_shared_from_this<PushSession<Stream>> {
 public:
  PushSession(LiveRoomFake::Impl* owner, Stream stream, std::shared_ptr<LivePushConnection> record)
      : owner_(owner), ws_(std::move(stream)), record_(std::move(record)) {}

  net::awaitable<void> run(http::request<http::string_body> req) {
    auto self = this->shared_from_this();
    beast::get_lowest_layer(ws_).expires_never();
    websocket::stream_base::timeout limits;
    limits.handshake_timeout = 30s;
    limits.idle_timeout = websocket::stream_base::none();
    limits.keep_alive_pings = false;
    ws_.set_option(limits);
    ws_.read_message_max(1024 * 1024);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::ping) return;
      std::lock_guard<std::mutex> lock(owner_->mutex);
      ++record_->pings;
    });
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(http::field::server, "fake-webcast"); }));
    co_await ws_.async_accept(req, kAwait);
    {
      std::lock_guard<std::mutex> lock(owner_->mutex);
      record_->accepted = true;
    }
    open_ = true;
    ws_.binary(true);
    flush();
    beast::flat_buffer buffer;
    for (;;) {
      auto [ec, n] = co_await ws_.async_read(buffer, kAwait);
      (void)n;
      if (stalled_) {  // the socket stays open and silent
        reading_ = false;
        co_return;
      }
      if (ec) {
        ended_ = true;
        reading_ = false;
        std::lock_guard<std::mutex> lock(owner_->mutex);
        record_->ended = true;
        if (ec == websocket::error::closed && !server_closed_) record_->client_closed = true;
        co_return;
      }
      const auto data = buffer.cdata();
      const std::string message(static_cast<const char*>(data.data()), data.size());
      buffer.clear();
      if (ws_.got_text()) {
        owner_->add_violation(*record_, "text message from the client: " + message.substr(0, 80));
        continue;
      }
      check_ack(message);
    }
  }

  void send(std::shared_ptr<const std::string> bytes, bool binary,
            std::optional<std::pair<std::uint64_t, std::string>> ack, ChatTally tally) override {
    if (ended_ || stalled_) return;
    if (ack) expected_acks_.push_back(*ack);
    queue_.push_back({std::move(bytes), binary, tally});
    if (open_) flush();
  }

  void close() override {
    if (ended_ || stalled_ || !open_) return;
    server_closed_ = true;
    ws_.async_close(websocket::close_code::normal,
                    [self = this->shared_from_this()](error_code) {});
  }

  void drop() override {
    ended_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).socket().close(ignored);
    std::lock_guard<std::mutex> lock(owner_->mutex);
    record_->ended = true;
  }

  void stall() override {
    if (ended_) return;
    stalled_ = true;
    queue_.clear();
    cancel_until_silent();
  }

  // The read answers pings by itself. A cancel reaches it only while it waits on the socket; one
  // that came while it waited for a write of ours cancelled nothing, so cancel again until the
  // read has ended.
  void cancel_until_silent() {
    if (!reading_) return;
    error_code ignored;
    beast::get_lowest_layer(ws_).socket().cancel(ignored);
    auto timer = std::make_shared<net::steady_timer>(ws_.get_executor(), 5ms);
    timer->async_wait(
        [self = this->shared_from_this(), timer](error_code) { self->cancel_until_silent(); });
  }

  bool ended() const override { return ended_; }

  void hold() { stalled_ = true; }  // an upgrade kept waiting

 private:
  struct Item {
    std::shared_ptr<const std::string> bytes;
    bool binary;
    ChatTally tally;
  };

  void flush() {
    if (writing_ || queue_.empty() || ended_ || stalled_) return;
    writing_ = true;
    ws_.binary(queue_.front().binary);
    ws_.async_write(net::buffer(*queue_.front().bytes),
                    [self = this->shared_from_this()](error_code ec, std::size_t) {
                      self->writing_ = false;
                      ChatTally tally;
                      if (!self->queue_.empty()) {
                        tally = self->queue_.front().tally;
                        self->queue_.pop_front();
                      }
                      if (ec) return;
                      {
                        std::lock_guard<std::mutex> lock(self->owner_->mutex);
                        ++self->record_->frames_sent;
                        self->record_->chats_sent += tally.chats;
                        self->record_->chats_with_user_sent += tally.with_user;
                      }
                      self->flush();
                    });
  }

  void check_ack(const std::string& message) {
    douyin::PushFrame frame;
    if (!frame.ParseFromString(message)) {
      owner_->add_violation(*record_, "binary message that is not a PushFrame");
      return;
    }
    LiveAck ack;
    ack.log_id = frame.logid();
    ack.payload = frame.payload();
    if (frame.payloadtype() != "ack") {
      owner_->add_violation(*record_, "PushFrame with payloadType \"" + frame.payloadtype() +
                                          "\" instead of \"ack\"");
    }
    if (frame.seqid() != 0 || frame.service() != 0 || frame.method() != 0 ||
        frame.headerslist_size() != 0 || !frame.payloadencoding().empty()) {
      owner_->add_violation(*record_,
                            "acknowledgement with fields beyond logId, payloadType "
                            "and payload");
    }
    const auto it = std::find_if(expected_acks_.begin(), expected_acks_.end(),
                                 [&](const auto& e) { return e.first == frame.logid(); });
    if (it == expected_acks_.end()) {
      owner_->add_violation(*record_, "acknowledgement for logId " + std::to_string(frame.logid()) +
                                          " that no frame asked for");
    } else if (it->second != frame.payload()) {
      owner_->add_violation(*record_, "acknowledgement for logId " + std::to_string(frame.logid()) +
                                          " whose payload is not the frame's internalExt");
      expected_acks_.erase(it);
    } else {
      ack.matched = true;
      expected_acks_.erase(it);
    }
    std::lock_guard<std::mutex> lock(owner_->mutex);
    record_->acks.push_back(std::move(ack));
  }

  LiveRoomFake::Impl* owner_;
  websocket::stream<Stream> ws_;
  std::shared_ptr<LivePushConnection> record_;
  std::deque<Item> queue_;
  std::vector<std::pair<std::uint64_t, std::string>> expected_acks_;
  bool open_ = false;
  bool writing_ = false;
  bool ended_ = false;
  bool stalled_ = false;
  bool reading_ = true;  // until the read loop has ended
  bool server_closed_ = false;
};

}  // namespace

void LiveRoomFake::Impl::accept_loop() {
  acceptor.async_accept([self = this](error_code ec, tcp::socket socket) {
    if (ec) return;  // closed
    net::co_spawn(self->io, self->handle(std::move(socket)), [](std::exception_ptr) {});
    self->accept_loop();
  });
}

net::awaitable<void> LiveRoomFake::Impl::handle(tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  stream.expires_after(30s);
  if (tls) {
    auto [dec, is_tls] = co_await beast::async_detect_ssl(stream, buffer, kAwait);
    if (dec) co_return;
    if (is_tls) {
      beast::ssl_stream<beast::tcp_stream> secure(std::move(stream), *tls);
      auto [hec, used] =
          co_await secure.async_handshake(ssl::stream_base::server, buffer.data(), kAwait);
      if (hec) co_return;
      buffer.consume(used);
      co_await serve(std::move(secure), std::move(buffer));
      co_return;
    }
  }
  co_await serve(std::move(stream), std::move(buffer));
}

template <class Stream>
net::awaitable<void> LiveRoomFake::Impl::serve(Stream stream, beast::flat_buffer buffer) {
  http::request<http::string_body> req;
  auto [rec, n] = co_await http::async_read(stream, buffer, req, kAwait);
  (void)n;
  if (rec) co_return;

  if (!websocket::is_upgrade(req)) {
    co_await serve_page(stream, req);
    co_return;
  }

  auto record = std::make_shared<LivePushConnection>();
  const UpgradeVerdict verdict = judge(req, *record);
  {
    std::lock_guard<std::mutex> lock(mutex);
    records.push_back(record);
  }
  if (verdict.reject) {
    http::response<http::string_body> res{http::status::forbidden, req.version()};
    res.set(http::field::content_type, "text/plain");
    res.body() = verdict.reason;
    res.keep_alive(false);
    res.prepare_payload();
    co_await http::async_write(stream, res, kAwait);
    std::lock_guard<std::mutex> lock(mutex);
    record->ended = true;
    co_return;
  }
  auto session = std::make_shared<PushSession<Stream>>(this, std::move(stream), record);
  peers.push_back(session);
  if (stall_upgrade) {
    // Held open and unanswered until the test drops it or the server ends.
    session->hold();
    net::steady_timer forever(io);
    forever.expires_after(std::chrono::hours(1));
    co_await forever.async_wait(kAwait);
    co_return;
  }
  co_await session->run(std::move(req));
}

template <class Stream>
net::awaitable<void> LiveRoomFake::Impl::serve_page(Stream& stream,
                                                    const http::request<http::string_body>& req) {
  const std::string target(req.target());
  const std::string path = target.substr(0, target.find('?'));
  http::response<http::string_body> res{http::status::ok, req.version()};
  res.keep_alive(false);
  res.set(http::field::server, "fake-live-site");

  std::string webrid_path = "/" + options.webrid;
  if (path.rfind("/avatar/", 0) == 0) {
    // A round badge per viewer, so the development stack shows faces without the internet.
    const std::string n = path.substr(8, path.find('.') - 8);
    const int hue = (std::atoi(n.c_str()) * 47) % 360;
    res.set(http::field::content_type, "image/svg+xml");
    res.body() =
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"64\" height=\"64\"><circle "
        "cx=\"32\" cy=\"32\" r=\"32\" fill=\"hsl(" +
        std::to_string(hue) + ",60%,55%)\"/></svg>";
  } else if (path == "/fake-room.js") {
    res.set(http::field::content_type, "text/javascript; charset=utf-8");
    res.body() = live_room_page_script();
  } else if (path == "/") {
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() =
        "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>抖音直播</title>"
        "</head><body><h1>抖音直播</h1><p id=\"status\"></p>" +
        page_config(false) + "<script src=\"/fake-room.js\"></script></body></html>";
  } else if (path == webrid_path || path == webrid_path + "/") {
    LiveRoomFakeOptions::Page style;
    {
      std::lock_guard<std::mutex> lock(mutex);
      ++page_requests;
      last_page_headers.clear();
      for (const auto& field : req) {
        last_page_headers[lower(field.name_string())] = std::string(field.value());
      }
      style = page;
    }
    const std::string id = style == LiveRoomFakeOptions::Page::short_id
                               ? options.room_id.substr(0, 14)
                               : options.room_id;
    // The site embeds its state as escaped JSON inside script strings.
    std::string state;
    switch (style) {
      case LiveRoomFakeOptions::Page::room_and_id_str:
      case LiveRoomFakeOptions::Page::short_id:
        state =
            "{\\\"state\\\":{\\\"roomStore\\\":{\\\"roomInfo\\\":{\\\"room\\\":{\\\"id_str\\\":"
            "\\\"" +
            id +
            "\\\",\\\"status\\\":2,\\\"title\\\":\\\"Tarnwick 演示直播间\\\"},"
            "\\\"roomId\\\":\\\"" +
            id + "\\\",\\\"web_rid\\\":\\\"" + options.webrid + "\\\"}}}}";
        break;
      case LiveRoomFakeOptions::Page::room_id_only:
        state = "{\\\"roomInfo\\\":{\\\"roomId\\\":\\\"" + id + "\\\",\\\"web_rid\\\":\\\"" +
                options.webrid + "\\\"}}";
        break;
      case LiveRoomFakeOptions::Page::without_id:
        state = "{\\\"roomInfo\\\":{\\\"web_rid\\\":\\\"" + options.webrid + "\\\"}}";
        break;
    }
    res.set(http::field::content_type, "text/html; charset=utf-8");
    for (const auto& [name, value] : options.page_cookies) {
      res.insert(http::field::set_cookie,
                 name + "=" + value + "; Path=/; Max-Age=31536000; HttpOnly");
    }
    res.body() =
        "<!DOCTYPE html><html lang=\"zh-CN\"><head><meta charset=\"utf-8\"><title>直播间</title>"
        "</head><body><div id=\"root\"><h1>Tarnwick 演示直播间</h1><p id=\"status\"></p>"
        "<video muted></video><ul id=\"comments\"></ul></div>"
        "<script>self.__pace_f=self.__pace_f||[];"
        "self.__pace_f.push([1,\"b:" +
        state + "\\n\"])</script>" + page_config(true) +
        "<script src=\"/fake-room.js\"></script></body></html>";
  } else {
    res.result(http::status::not_found);
    res.set(http::field::content_type, "text/plain");
    res.body() = "not found";
  }
  res.prepare_payload();
  co_await http::async_write(stream, res, kAwait);
  error_code ignored;
  beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_send, ignored);
}

UpgradeVerdict LiveRoomFake::Impl::judge(const http::request<http::string_body>& req,
                                         LivePushConnection& record) {
  UpgradeVerdict verdict;
  auto violate = [&](std::string text) { record.violations.push_back(std::move(text)); };
  record.target = std::string(req.target());
  for (const auto& field : req) {
    record.headers[lower(field.name_string())] = std::string(field.value());
  }

  const auto question = record.target.find('?');
  const std::string path = record.target.substr(0, question);
  if (path != kPushPath) {
    violate("path " + path + " instead of " + kPushPath);
    verdict.reject = true;
    verdict.reason = "unknown path";
  }
  const std::string query = question == std::string::npos ? "" : record.target.substr(question + 1);
  std::size_t at = 0;
  while (at <= query.size() && !query.empty()) {
    const auto amp = std::min(query.find('&', at), query.size());
    const std::string pair = query.substr(at, amp - at);
    const auto eq = pair.find('=');
    const std::string raw_key = pair.substr(0, eq);
    const std::string raw_value = eq == std::string::npos ? "" : pair.substr(eq + 1);
    if (eq == std::string::npos) violate("parameter " + raw_key + " without \"=\"");
    const auto key = form_decode(raw_key);
    const auto value = form_decode(raw_value);
    if (!key || !value) {
      violate("parameter with a broken %-escape: " + pair);
    } else {
      if (form_encode(*key) != raw_key || form_encode(*value) != raw_value) {
        violate("parameter " + *key + " is not form-encoded as a browser does: " + pair);
      }
      record.query.emplace_back(*key, *value);
    }
    at = amp + 1;
  }

  const auto& expected = expected_parameters();
  std::vector<std::string> got_keys;
  for (const auto& [k, v] : record.query) got_keys.push_back(k);
  std::vector<std::string> want_keys;
  for (const auto& [k, v] : expected) want_keys.push_back(k);
  if (got_keys != want_keys) {
    std::string got;
    for (const auto& k : got_keys) got += (got.empty() ? "" : ",") + k;
    violate("parameters not the 32 expected in order: " + got);
  }
  for (const auto& [k, v] : expected) {
    if (!v) continue;
    const auto value = record.param(k);
    if (value && *value != *v) violate("parameter " + k + "=" + *value + " instead of " + *v);
  }

  const std::string room_id = record.param("room_id").value_or("");
  const std::string uid = record.param("user_unique_id").value_or("");
  if (room_id != options.room_id) {
    violate("room_id " + room_id + " is not this room's " + options.room_id);
    verdict.reject = true;
    verdict.reason = "unknown room";
  }
  if (uid.empty() || !std::all_of(uid.begin(), uid.end(), [](char c) {
        return std::isdigit(static_cast<unsigned char>(c));
      })) {
    violate("user_unique_id " + uid + " is not a decimal number");
  }
  const std::string origin = "https://" + expected_site_host();
  if (record.param("host").value_or("") != origin) {
    violate("host " + record.param("host").value_or("") + " instead of " + origin);
  }
  static const RE2 kInternalExt(
      R"(internal_src:dim\|wss_push_room_id:(\d+)\|wss_push_did:(\d+)\|first_req_ms:(\d+)\|fetch_time:(\d+)\|seq:1\|wss_info:0-(\d+)-0-0)");
  std::string ext_room, ext_did, t1, t2, t3;
  const std::string ext = record.param("internal_ext").value_or("");
  if (!RE2::FullMatch(ext, kInternalExt, &ext_room, &ext_did, &t1, &t2, &t3)) {
    violate("internal_ext not in the site's form: " + ext);
  } else if (ext_room != room_id || ext_did != uid || t1 != t2 || t2 != t3) {
    violate("internal_ext disagrees with room_id, user_unique_id or itself: " + ext);
  }

  const std::string stub = md5_hex(
      "live_id=1,aid=6383,version_code=180800,webcast_sdk_version=1.0.15,room_id=" + room_id +
      ",sub_room_id=,sub_channel_id=,did_rule=3,user_unique_id=" + uid +
      ",device_platform=web,device_type=,ac=,identity=audience");
  const std::string signature = record.param("signature").value_or("");
  const bool signed_ok = options.signature_check ? options.signature_check(stub, signature)
                                                 : signature == fake_douyin_signature(stub);
  if (!signed_ok) {
    violate("signature \"" + signature + "\" does not sign stub " + stub);
    verdict.reject = true;
    verdict.reason = "bad signature";
  }

  auto header = [&](const char* name) {
    const auto it = record.headers.find(name);
    return it == record.headers.end() ? std::optional<std::string>() : it->second;
  };
  if (header("user-agent") != std::optional<std::string>(kUserAgent)) {
    violate("User-Agent " + header("user-agent").value_or("(none)") + " is not the browser's");
  }
  if (header("origin") != origin) {
    violate("Origin " + header("origin").value_or("(none)") + " instead of " + origin);
  }
  if (header("referer") != origin + "/" + options.room_id) {
    violate("Referer " + header("referer").value_or("(none)") + " instead of " + origin + "/" +
            options.room_id);
  }
  // The page's cookies, or no Cookie header at all when the page set none.
  const auto expected_cookie = options.page_cookies.empty()
                                   ? std::optional<std::string>()
                                   : std::optional<std::string>(page_cookie_header());
  if (header("cookie") != expected_cookie) {
    violate("Cookie " + header("cookie").value_or("(none)") + " instead of the room page's " +
            page_cookie_header());
  }
  return verdict;
}

LiveFrame LiveRoomFake::Impl::lively_frame() {
  LiveFrame frame;
  frame.log_id = next_log_id++;
  frame.seq_id = frame.log_id;
  std::uniform_int_distribution<int> percent(0, 99);
  std::uniform_int_distribution<std::size_t> line(0, std::size(kLines) - 1);
  const auto now_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::system_clock::now().time_since_epoch())
                                     .count());
  const int count = 1 + percent(rng) % 3;
  for (int i = 0; i < count; ++i) {
    const int roll = percent(rng);
    const std::int64_t id = next_msg_id++;
    auto pick = [&](const std::vector<LiveViewer>& from) {
      return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng)];
    };
    if (roll < 60) {
      frame.events.push_back(LiveEvent::chat(id, pick(cast.regulars), kLines[line(rng)], now_ms));
    } else if (roll < 75) {
      frame.events.push_back(LiveEvent::chat(id, pick(cast.anonymous), kLines[line(rng)], now_ms));
    } else if (roll < 80) {
      frame.events.push_back(LiveEvent::chat(id, std::nullopt, kLines[line(rng)], now_ms));
    } else if (roll < 87) {
      frame.events.push_back(LiveEvent::gift(id, pick(cast.regulars), "送出了 小心心"));
    } else if (roll < 94) {
      frame.events.push_back(LiveEvent::like(id, pick(cast.regulars), 1 + percent(rng) % 15));
    } else {
      frame.events.push_back(LiveEvent::member(id, pick(cast.regulars)));
    }
  }
  if (frame.log_id % 3 == 0) {
    frame.need_ack = true;
    frame.internal_ext = "internal_src:pushserver|first_req_ms:" + std::to_string(now_ms) +
                         "|wss_msg_type:r|wrds_kvs:WebcastRoomStatsMessage-" +
                         std::to_string(frame.log_id);
  }
  return frame;
}

void LiveRoomFake::Impl::lively_tick() {
  // Each tick is due one interval after the one before, not after the last one was handled, so
  // the room keeps its rate at short intervals; after a long stall it starts afresh from now.
  const auto now = net::steady_timer::clock_type::now();
  auto next = lively_timer.expiry() + options.lively_interval;
  if (next < now - std::chrono::seconds(1)) next = now + options.lively_interval;
  lively_timer.expires_at(next);
  lively_timer.async_wait([self = this](error_code ec) {
    if (ec) return;
    const LiveFrame frame = self->lively_frame();
    std::optional<std::pair<std::uint64_t, std::string>> ack;
    if (frame.need_ack) ack = std::make_pair(frame.log_id, frame.internal_ext);
    if (!self->lively_paused) {
      self->broadcast(std::make_shared<const std::string>(build_push_frame(frame)), true, ack,
                      tally_chats(frame));
    }
    self->lively_tick();
  });
}

// ---- LiveRoomFake ---------------------------------------------------------------------------

LiveRoomFake::LiveRoomFake(LiveRoomFakeOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->page = impl_->options.page;
  const auto& o = impl_->options;
  if (!o.cert_pem.empty() && !o.key_pem.empty()) {
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(net::buffer(o.cert_pem));
    impl_->tls->use_private_key(net::buffer(o.key_pem), ssl::context::pem);
  }
  const tcp::endpoint endpoint(net::ip::make_address(o.host), static_cast<unsigned short>(o.port));
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->cast = make_cast("http://" + impl_->site_host());
  impl_->accept_loop();
  if (o.lively) impl_->lively_tick();
  impl_->thread = std::thread([impl = impl_.get()] {
    try {
      impl->io.run();
    } catch (const std::exception& e) {
      spdlog::error("live room stand-in stopped: {}", e.what());
    }
  });
}

LiveRoomFake::LiveRoomFake(int port, std::string cert_pem, std::string key_pem)
    : LiveRoomFake([&] {
        LiveRoomFakeOptions o;
        o.port = port;
        o.cert_pem = std::move(cert_pem);
        o.key_pem = std::move(key_pem);
        return o;
      }()) {}

LiveRoomFake::~LiveRoomFake() {
  net::post(impl_->io, [impl = impl_.get()] {
    error_code ignored;
    impl->acceptor.close(ignored);
    impl->lively_timer.cancel();
    for (const auto& peer : impl->peers) peer->drop();
    impl->peers.clear();
  });
  // Whatever is still pending (held upgrades, half-open handshakes) ends with the loop.
  net::post(impl_->io, [impl = impl_.get()] { impl->io.stop(); });
  if (impl_->thread.joinable()) impl_->thread.join();
}

int LiveRoomFake::port() const { return impl_->port; }
const std::string& LiveRoomFake::room_id() const { return impl_->options.room_id; }
const std::string& LiveRoomFake::webrid() const { return impl_->options.webrid; }
std::string LiveRoomFake::site_host() const { return impl_->site_host(); }

std::string LiveRoomFake::push_host() const {
  return (impl_->tls ? impl_->options.tls_host : impl_->options.host) + ":" +
         std::to_string(impl_->port);
}

std::string LiveRoomFake::room_url() const {
  return "http://" + site_host() + "/" + impl_->options.webrid;
}

std::string LiveRoomFake::push_url() const {
  return (impl_->tls ? "wss://" : "ws://") + push_host() + kPushPath;
}

comments::LiveSiteConfig LiveRoomFake::site_config() const {
  comments::LiveSiteConfig config;
  config.site_host = site_host();
  config.push_host = push_host();
  config.push_tls = impl_->tls != nullptr;
  return config;
}

void LiveRoomFake::send(const LiveFrame& frame) {
  auto bytes = std::make_shared<const std::string>(build_push_frame(frame));
  std::optional<std::pair<std::uint64_t, std::string>> ack;
  if (frame.need_ack) ack = std::make_pair(frame.log_id, frame.internal_ext);
  net::post(impl_->io, [impl = impl_.get(), bytes, ack, tally = tally_chats(frame)] {
    impl->broadcast(bytes, true, ack, tally);
  });
}

void LiveRoomFake::send_raw(std::string bytes) {
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  net::post(impl_->io,
            [impl = impl_.get(), shared] { impl->broadcast(shared, true, std::nullopt); });
}

void LiveRoomFake::send_text(std::string text) {
  auto shared = std::make_shared<const std::string>(std::move(text));
  net::post(impl_->io,
            [impl = impl_.get(), shared] { impl->broadcast(shared, false, std::nullopt); });
}

void LiveRoomFake::close_all() {
  net::post(impl_->io, [impl = impl_.get()] {
    for (const auto& peer : impl->peers) peer->close();
  });
}

void LiveRoomFake::drop_all() {
  net::post(impl_->io, [impl = impl_.get()] {
    for (const auto& peer : impl->peers) peer->drop();
    impl->peers.clear();
  });
}

void LiveRoomFake::stall_all() {
  net::post(impl_->io, [impl = impl_.get()] {
    for (const auto& peer : impl->peers) peer->stall();
  });
}

void LiveRoomFake::set_stall_upgrade(bool stall) { impl_->stall_upgrade = stall; }

void LiveRoomFake::set_lively_paused(bool paused) { impl_->lively_paused = paused; }

void LiveRoomFake::set_require_login(bool required) { impl_->require_login = required; }

void LiveRoomFake::set_connect_early(bool early) { impl_->connect_early = early; }

void LiveRoomFake::end_live(std::int64_t msg_id) {
  impl_->live_ended = true;
  LiveFrame frame;
  frame.events.push_back(LiveEvent::other(msg_id, "WebcastControlMessage"));
  send(frame);
}

std::string LiveRoomFake::home_url() const { return "http://" + site_host() + "/"; }

void LiveRoomFake::set_page(LiveRoomFakeOptions::Page page) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->page = page;
}

std::vector<LivePushConnection> LiveRoomFake::connections() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  std::vector<LivePushConnection> out;
  for (const auto& r : impl_->records) out.push_back(*r);
  return out;
}

std::size_t LiveRoomFake::connection_count() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return static_cast<std::size_t>(std::count_if(impl_->records.begin(), impl_->records.end(),
                                                [](const auto& r) { return r->accepted; }));
}

std::size_t LiveRoomFake::open_count() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return static_cast<std::size_t>(
      std::count_if(impl_->records.begin(), impl_->records.end(),
                    [](const auto& r) { return r->accepted && !r->ended; }));
}

std::size_t LiveRoomFake::page_requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->page_requests;
}

std::map<std::string, std::string> LiveRoomFake::last_page_headers() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->last_page_headers;
}

}  // namespace tarnwick::fakes
