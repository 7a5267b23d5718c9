// A stand-in for the Douyin live site on loopback: the room page (HTML that carries the room id
// the way the site's page does, and sets cookies) and the comment push channel (WebSocket, plain
// or TLS on the same port) that speaks the site's protobuf frames byte for byte.
//
// The push channel checks what the site checks and records the rest: the connection address
// (its 32 parameters in order and their encoding, the room, the signature), the browser headers
// and the room page's cookies, and the acknowledgement of every frame that asked for one. Tests
// push scripted frames, raw bytes, closes, drops and stalls; the development stack runs it in
// "lively" mode, a room where viewers keep talking.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comments/douyin_danmaku_client.hpp"

namespace tarnwick::fakes {

struct LiveViewer {
  std::uint64_t id = 0;
  std::uint64_t short_id = 0;
  std::string nickname;
  std::string sec_uid;
  std::vector<std::string> avatar_urls;  // empty: the user carries no avatarThumb
};

// One room event, as a `Message` of a `Response`.
struct LiveEvent {
  enum class Kind { chat, gift, member, like, other };
  Kind kind = Kind::chat;
  std::int64_t msg_id = 0;
  std::optional<LiveViewer> user;  // nullopt: the event carries no user
  std::string content;             // chat
  bool with_common = true;         // false: the event carries no `common`
  std::uint64_t create_time = 0;   // Common.createTime
  std::string describe;            // gift
  std::uint64_t count = 0;         // like
  std::string method;              // other: the Message.method text
  // Replaces the encoded event message as Message.payload (undecodable events).
  std::optional<std::string> raw_payload;

  static LiveEvent chat(std::int64_t msg_id, std::optional<LiveViewer> user, std::string content,
                        std::uint64_t create_time = 0);
  static LiveEvent gift(std::int64_t msg_id, LiveViewer user, std::string describe);
  static LiveEvent member(std::int64_t msg_id, LiveViewer user);
  static LiveEvent like(std::int64_t msg_id, LiveViewer user, std::uint64_t count);
  static LiveEvent other(std::int64_t msg_id, std::string method);
};

// One PushFrame whose payload holds a Response.
struct LiveFrame {
  std::vector<LiveEvent> events;
  bool need_ack = false;
  std::string internal_ext;
  std::string cursor = "t-1700000000000_r-1_d-1_u-1";
  std::uint64_t log_id = 0;
  std::uint64_t seq_id = 0;
  enum class Payload {
    gzip,   // the Response, gzip-compressed (what the site sends)
    plain,  // the Response uncompressed
    empty,  // no payload at all
  };
  Payload payload = Payload::gzip;
  std::string payload_encoding = "gzip";  // the label only
};

// The serialized PushFrame.
std::string build_push_frame(const LiveFrame& frame);

// The signature the stand-in accepts for an X-MS-STUB: the stub read backwards. The reference
// front-end's getDouyinSignature computes the same.
std::string fake_douyin_signature(std::string_view stub);

// An acknowledgement as it arrived.
struct LiveAck {
  std::uint64_t log_id = 0;
  std::string payload;
  bool matched = false;  // answered a frame that asked for it, with that frame's internalExt
};

struct LivePushConnection {
  std::string target;                                      // path and query of the upgrade
  std::vector<std::pair<std::string, std::string>> query;  // decoded, in order
  std::map<std::string, std::string> headers;              // names lower-case
  bool accepted = false;                                   // the upgrade was answered with 101
  std::vector<LiveAck> acks;
  std::size_t frames_sent = 0;
  // Viewer comments (chat events with text) in the frames written, and of those the ones that
  // name a user.
  std::size_t chats_sent = 0;
  std::size_t chats_with_user_sent = 0;
  std::size_t pings = 0;
  bool client_closed = false;  // the client sent a close frame
  bool ended = false;
  // Everything the site would frown on: parameters, encoding, headers, cookies, signature,
  // acknowledgements. Empty for a well-behaved client.
  std::vector<std::string> violations;

  std::optional<std::string> param(std::string_view key) const;
};

struct LiveRoomFakeOptions {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the OS picks
  // TLS besides plain on the same port when both are set (PEM text); the push host name is then
  // `tls_host`, which the certificate must name.
  std::string cert_pem;
  std::string key_pem;
  std::string tls_host = "localhost";
  std::string webrid = "646454278948";
  std::string room_id = "7312345678901234567";
  comments::Cookies page_cookies = {{"ttwid", "1%7Cfake-ttwid%7C1700000000%7Cabc123"},
                                    {"__ac_nonce", "0656f0c3e00b2b3c4d5e6"}};
  enum class Page {
    room_and_id_str,  // both spellings, as the site's page has them
    room_id_only,     // only "roomId"
    short_id,         // a room id of 14 digits: not a room id
    without_id,
  };
  Page page = Page::room_and_id_str;
  // The live site host the client is configured with (Origin, Referer, `host`); empty:
  // site_host() of this server.
  std::string expected_site_host;
  // Judges the signature for a stub; empty: fake_douyin_signature must match.
  std::function<bool(const std::string& stub, const std::string& signature)> signature_check;
  // Viewers keep commenting on every connection (the development stack). Their message ids go
  // on from the start time, so no two starts of a room share one.
  bool lively = false;
  std::chrono::milliseconds lively_interval{800};
};

class LiveRoomFake {
 public:
  // Listens at once; throws when it cannot bind or the TLS material does not load.
  explicit LiveRoomFake(LiveRoomFakeOptions options);
  explicit LiveRoomFake(int port = 0, std::string cert_pem = {}, std::string key_pem = {});
  ~LiveRoomFake();
  LiveRoomFake(const LiveRoomFake&) = delete;
  LiveRoomFake& operator=(const LiveRoomFake&) = delete;

  int port() const;
  const std::string& room_id() const;
  const std::string& webrid() const;
  // "HOST:PORT": what the client takes as the live site's host name.
  std::string site_host() const;
  // "HOST:PORT" of the push channel: tls_host with TLS, else the listening host.
  std::string push_host() const;
  // http://HOST:PORT/WEBRID
  std::string room_url() const;
  // ws(s)://PUSH_HOST/webcast/im/push/v2/
  std::string push_url() const;
  // The client configuration that points at this stand-in.
  comments::LiveSiteConfig site_config() const;

  // To every open push connection, in order.
  void send(const LiveFrame& frame);
  void send_raw(std::string bytes);  // one binary message
  void send_text(std::string text);  // one text message
  // A regular close handshake started by the server.
  void close_all();
  // TCP closed at once, without a close frame or TLS close_notify.
  void drop_all();
  // Open connections go quiet: nothing is sent, read or answered (pings get no pong).
  void stall_all();
  // The lively viewers fall silent while set (the frames they would have sent are skipped).
  void set_lively_paused(bool paused);
  // New upgrades are held unanswered while set.
  void set_stall_upgrade(bool stall);

  // The pages, as a browser shows them (their script opens the push channel, acknowledges,
  // shows the chat and reloads when the channel closes). While set, the room and home pages ask
  // for a login until the visitor has clicked "登录" there (a page cookie).
  void set_require_login(bool required);
  // While set, room pages open the push channel while they are still loading, before anything
  // evaluated after the load could see the socket being made.
  void set_connect_early(bool early);
  // The broadcast ends: open pages are told by a control message and show "直播已结束", and
  // room pages loaded later show it too.
  void end_live(std::int64_t msg_id = 9000000000000000001);
  // http://HOST:PORT/ (the site's home page)
  std::string home_url() const;
  void set_page(LiveRoomFakeOptions::Page page);

  std::vector<LivePushConnection> connections() const;
  std::size_t connection_count() const;  // upgrades that were answered with 101
  std::size_t open_count() const;        // of those, not yet ended
  std::size_t page_requests() const;
  // The request headers of the last room page request (names lower-case).
  std::map<std::string, std::string> last_page_headers() const;

  // Defined in the .cpp only; named here so that its connection handlers can reach it.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::fakes
