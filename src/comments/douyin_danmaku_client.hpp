// The direct connection to a Douyin live room's comment push channel, without a browser: the
// room page gives the real room id and cookies, a caller-supplied signer signs the connection,
// pushed frames are decoded and acknowledged, and every viewer comment goes to a sink.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comments/comment_record.hpp"
#include "comments/push_wire.hpp"
#include "net/feed_status.hpp"
#include "net/reconnect_policy.hpp"

namespace tarnwick::comments {

// Name and value pairs in the order the room page set them; each name appears once (a cookie
// set again keeps its place and takes the new value).
using Cookies = std::vector<std::pair<std::string, std::string>>;

// Where the live site lives. Host names may carry a port (stand-ins on loopback).
struct LiveSiteConfig {
  // Room addresses, the `host` connection parameter, Origin and Referer.
  std::string site_host = "live.douyin.com";
  // The live comment push host.
  std::string push_host = "webcast5-ws-web-lf.douyin.com";
  // wss on the live site; plain ws only for a stand-in of the development stack.
  bool push_tls = true;

  // "https://" + site_host
  std::string site_origin() const;
};

// The process-wide configuration: the defaults above, overridden at first use by the
// environment variables TARNWICK_DOUYIN_SITE_HOST, TARNWICK_DOUYIN_PUSH_HOST and
// TARNWICK_DOUYIN_PUSH_TLS ("0", "false", "no" or "off" for plain ws). Safe from any thread.
LiveSiteConfig live_site_config();
void set_live_site_config(LiveSiteConfig config);

// The browser the room page request and the push connection present.
inline constexpr const char* kBrowserUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/142.0.0.0 Safari/537.36";

struct RoomInfo {
  std::string webrid;   // the digits of the room's web address
  std::string room_id;  // the id the push channel knows the room by
  Cookies cookies;      // set by the room page
};

// The digits after the site host and "/" in `url`; nullopt when there are none. No network.
std::optional<std::string> parse_room_url(std::string_view url, const LiveSiteConfig& site);
std::optional<std::string> parse_room_url(std::string_view url);

// The room id in a room page's HTML (15 or more digits), by the site's two spellings; the first
// spelling wins when both occur. nullopt when neither does.
std::optional<std::string> find_room_id(std::string_view page);

// GETs the room page (10-second time-outs, browser headers) and reads the room id and cookies
// from it. nullopt, after an error log line, when the address has no webrid, the request fails
// or the page carries no room id.
std::optional<RoomInfo> fetch_room_info(const std::string& url, const LiveSiteConfig& site);
std::optional<RoomInfo> fetch_room_info(const std::string& url);

// "75" + Unix seconds + a random number from 1000000 to 9999999: 19 digits today.
std::string generate_user_unique_id();

// MD5 (32 lower-case hex digits) of the parameter text the signature covers.
std::string x_ms_stub(std::string_view room_id, std::string_view user_unique_id);

// The push channel's address with its 32 query parameters in order; `now_ms` (milliseconds
// since the epoch) goes into every time slot of `internal_ext`.
std::string push_url(const LiveSiteConfig& site, std::string_view room_id,
                     std::string_view user_unique_id, std::string_view signature,
                     std::int64_t now_ms);

// Frames larger than this are dropped unread; payloads that inflate past the second bound are
// dropped as corrupt.
inline constexpr std::size_t kMaxPushFrameBytes = 4u * 1024u * 1024u;
inline constexpr std::size_t kMaxPushPayloadBytes = 16u * 1024u * 1024u;

// Decodes the binary messages of one push connection, one at a time, into views of the frame's
// comments; its buffers are kept from message to message.
class PushFrameReader {
 public:
  // Decodes `frame`. Never throws but for lack of memory: what cannot be decoded is dropped (a
  // debug log line), keeping the comments and acknowledgement found before the fault. `now_ms`
  // stands in for comments that carry no time of their own. What it leaves is valid until the
  // next read: the views point into the reader, not into `frame`.
  void read(std::string_view frame, std::int64_t now_ms);

  // The frame's chat comments, in order.
  std::span<const CommentView> comments() const { return comments_; }
  // A serialized PushFrame to send back at once, when the frame asked for one.
  const std::optional<std::string>& ack() const { return ack_; }

 private:
  // Decimal text of a comment's 64-bit ids.
  struct Digits {
    char id[20];
    char user_id[20];
    char short_id[20];
  };

  push_wire::FrameView frame_;
  push_wire::ResponseView response_;
  push_wire::ChatView chat_;
  std::string inflated_;
  std::vector<Digits> digits_;
  std::vector<std::string_view> avatars_;
  std::vector<std::size_t> avatar_starts_;
  std::vector<CommentView> comments_;
  std::optional<std::string> ack_;
};

struct ParsedFrame {
  std::vector<CommentRecord> records;  // the frame's chat comments, in order
  std::optional<std::string> ack;      // a serialized PushFrame to send back at once
};

// PushFrameReader::read of a single message, with the comments as records of their own.
ParsedFrame parse_push_frame(std::string_view frame, std::int64_t now_ms);

// The wait after the `failures`-th failed attempt in a row (1-based): 2, 4, 8, 16, 32 seconds.
std::chrono::milliseconds reconnect_backoff(int failures);

// Bounds of one connection. Tests shorten them; the defaults are the live site's.
struct DanmakuClientTimings {
  std::chrono::milliseconds open_timeout{30000};         // TCP, TLS and WebSocket upgrade
  std::chrono::milliseconds silence_before_ping{30000};  // no message this long: ping
  std::chrono::milliseconds ping_send_timeout{5000};     // that ping must be sent within
  std::chrono::milliseconds keepalive_interval{20000};   // protocol pings this often
  std::chrono::milliseconds keepalive_timeout{10000};    // a pong must follow within
  std::chrono::milliseconds close_timeout{5000};         // the closing handshake
  // Connected, yet no message this long: the channel is taken for dead and opened again once.
  // Timed on the client's clock; zero: no such watch.
  std::chrono::milliseconds silence_before_reconnect{0};
};

// Each change of the client's state, with a Chinese detail for the host. Called on the worker
// thread or its loop; must not call back into the client but for stop().
using FeedStatusSink = net::FeedStatusSink;

struct DanmakuClientOptions {
  LiveSiteConfig site = live_site_config();
  // Times attempts and the back-off; null means the real clock. Must outlive the worker.
  const common::Clock* clock = nullptr;
  DanmakuClientTimings timings;
  FeedStatusSink on_status;
  // Once every reconnect has failed: one more attempt this often while running (zero: the worker
  // ends). Timed on the clock.
  common::Clock::duration slow_retry = common::Clock::duration::zero();
};

class DouyinDanmakuClient {
 public:
  // Takes the X-MS-STUB, returns the signature; an empty answer fails the attempt. Runs on the
  // worker thread and may block as long as the page that computes it needs.
  using Signer = std::function<std::string(const std::string& stub)>;

  static constexpr int max_reconnect_attempts = 5;
  static constexpr std::chrono::seconds reconnect_delay{2};
  // 2, 4, 8, 16, 32 seconds after the 1st to 5th failure in a row, waited in half-second
  // steps; the sixth failure ends the worker; a connection up for more than a minute starts the
  // count afresh.
  static constexpr net::ReconnectPolicy reconnect_policy{
      .growth = net::ReconnectPolicy::Growth::doubling,
      .first = reconnect_delay,
      .max_delay = std::chrono::seconds(32),
      .max_attempts = max_reconnect_attempts,
      .stable_after = std::chrono::seconds(60),
      .wait_slice = std::chrono::milliseconds(500),
  };

  // Opens nothing. An empty `user_unique_id` is generated.
  DouyinDanmakuClient(std::string room_id, CommentSink on_message, Signer get_signature,
                      Cookies cookies = {}, std::string user_unique_id = {},
                      DanmakuClientOptions options = {});
  // Looks the room up with fetch_room_info; null (logged) when that fails.
  static std::unique_ptr<DouyinDanmakuClient> from_url(const std::string& url,
                                                       CommentSink on_message, Signer get_signature,
                                                       DanmakuClientOptions options = {});
  // Stops (bounded as stop() is). The worker may finish shortly after on its own.
  ~DouyinDanmakuClient();
  DouyinDanmakuClient(const DouyinDanmakuClient&) = delete;
  DouyinDanmakuClient& operator=(const DouyinDanmakuClient&) = delete;

  // Starts the worker thread and returns at once; a second call only logs a warning. A client is
  // not started again after stop().
  void start();
  // Clears the run flag, closes an open connection (waiting up to 2 seconds) and ends the
  // worker's loop. Any thread, also the sink's own; returns within about 2 seconds.
  void stop();

  // The run flag: set by start(), cleared only by stop(). Giving up after the last reconnect
  // leaves it set.
  bool is_running() const;
  // A push connection is open.
  bool is_connected() const;
  // The worker thread has not yet ended.
  bool worker_active() const;

  const std::string& room_id() const { return room_id_; }
  const std::string& user_unique_id() const { return user_unique_id_; }
  const Cookies& cookies() const { return cookies_; }

 private:
  struct Impl;
  std::string room_id_;
  std::string user_unique_id_;
  Cookies cookies_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::comments
