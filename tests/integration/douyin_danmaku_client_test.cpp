// The direct live-room client against the live-room stand-in on loopback: the schema and frame
// decoding, the connection address, the room page, the push channel over TLS (a throw-away root
// trusted through SSL_CERT_FILE), acknowledgements, the reconnect schedule and stopping.
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/auth_service.hpp"
#include "backend/session_service.hpp"
#include "comments/danmaku_service.hpp"
#include "comments/douyin.pb.h"
#include "comments/douyin_danmaku_client.hpp"
#include "common/gzip.hpp"
#include "common/tasks.hpp"
#include "fakes/live_room_fake.hpp"
#include "fakes/test_certificates.hpp"
#include "platform/paths.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "ui/headless/headless_toolkit.hpp"

namespace tarnwick::comments {
namespace {

using namespace std::chrono_literals;
using fakes::LiveEvent;
using fakes::LiveFrame;
using fakes::LiveRoomFake;
using fakes::LiveRoomFakeOptions;
using fakes::LiveViewer;
using tarnwick::testing::LogCapture;
using tarnwick::testing::wait_until;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int64_t kNow = 1741338309999;

LiveViewer viewer(std::uint64_t id, std::string name) {
  LiveViewer v;
  v.id = id;
  v.short_id = 2020000131;
  v.nickname = std::move(name);
  v.sec_uid = "MS4wLjABAAAA" + std::to_string(id % 1000);
  v.avatar_urls = {"https://p3.example/a.jpeg", "https://p6.example/a.webp"};
  return v;
}

// ---- schema and frames (no network) ---------------------------------------------------------

TEST(LiveSchema, UnknownFieldsAreSkippedAndAbsentSubMessagesReadAsDefaults) {
  douyin::ChatMessage chat;
  chat.set_content("你好");
  std::string bytes = chat.SerializeAsString();
  // Fields a newer site might add: a varint at 99, a length-delimited one at 100.
  bytes += std::string("\x98\x06\x07", 3) + std::string("\xa2\x06\x03xyz", 6);
  douyin::ChatMessage parsed;
  ASSERT_TRUE(parsed.ParseFromString(bytes));
  EXPECT_EQ(parsed.content(), "你好");
  EXPECT_FALSE(parsed.has_user());
  EXPECT_EQ(parsed.user().id(), 0u);
  EXPECT_EQ(parsed.user().nickname(), "");
  EXPECT_EQ(parsed.user().avatarthumb().urllist_size(), 0);
  EXPECT_EQ(parsed.common().createtime(), 0u);

  // A repeated map key keeps the last value; an empty message list is a valid Response.
  douyin::Response first, second;
  (*first.mutable_routeparams())["region"] = "a";
  (*second.mutable_routeparams())["region"] = "b";
  douyin::Response merged;
  ASSERT_TRUE(merged.ParseFromString(first.SerializeAsString() + second.SerializeAsString()));
  EXPECT_EQ(merged.routeparams().at("region"), "b");
  EXPECT_EQ(merged.messageslist_size(), 0);

  // The acknowledgement round-trips with only its three fields set.
  douyin::PushFrame ack;
  ack.set_logid(18446744073709551615ull);
  ack.set_payloadtype("ack");
  ack.set_payload("ext");
  douyin::PushFrame back;
  ASSERT_TRUE(back.ParseFromString(ack.SerializeAsString()));
  EXPECT_EQ(back.logid(), 18446744073709551615ull);
  EXPECT_EQ(back.seqid(), 0u);
  EXPECT_EQ(back.headerslist_size(), 0);
}

struct AckSeen {
  std::uint64_t log_id;
  std::string payload;
};

std::optional<AckSeen> decode_ack(const std::optional<std::string>& bytes) {
  if (!bytes) return std::nullopt;
  douyin::PushFrame frame;
  if (!frame.ParseFromString(*bytes)) return AckSeen{0, "<not a PushFrame>"};
  EXPECT_EQ(frame.payloadtype(), "ack");
  EXPECT_EQ(frame.seqid(), 0u);
  EXPECT_EQ(frame.service(), 0u);
  EXPECT_EQ(frame.method(), 0u);
  EXPECT_EQ(frame.headerslist_size(), 0);
  EXPECT_EQ(frame.payloadencoding(), "");
  return AckSeen{frame.logid(), frame.payload()};
}

TEST(LiveFrames, DecodingTable) {
  const LiveViewer ann = viewer(3856000000000007919ull, "Ann");
  const LiveViewer max_ids = viewer(18446744073709551615ull, "大号");

  auto chat_frame = [&](bool need_ack, std::string ext) {
    LiveFrame f;
    f.log_id = 7001;
    f.need_ack = need_ack;
    f.internal_ext = std::move(ext);
    f.events = {LiveEvent::chat(7312345678901234567, ann, "第一条", 1741338301000)};
    return f;
  };
  auto with_payload = [&](LiveFrame f, LiveFrame::Payload p) {
    f.payload = p;
    return f;
  };

  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> contents;
    std::optional<std::pair<std::uint64_t, std::string>> ack;
  };
  LiveFrame mixed;
  mixed.events = {LiveEvent::gift(1, ann, "送出了 小心心"),
                  LiveEvent::member(2, ann),
                  LiveEvent::like(3, ann, 5),
                  LiveEvent::other(4, "WebcastRoomStatsMessage"),
                  LiveEvent::chat(5, ann, ""),
                  LiveEvent::chat(6, ann, "只有这条")};
  LiveFrame broken_tail;
  broken_tail.need_ack = true;
  broken_tail.log_id = 9;
  broken_tail.internal_ext = "x";
  broken_tail.events = {LiveEvent::chat(1, ann, "在前面"), LiveEvent::chat(2, ann, "坏的"),
                        LiveEvent::chat(3, ann, "在后面")};
  broken_tail.events[1].raw_payload = std::string("\x0a\xff\xff\xff", 4);
  const std::string whole = fakes::build_push_frame(chat_frame(true, "abc"));

  const std::vector<Case> cases = {
      {"acknowledged with internalExt",
       fakes::build_push_frame(chat_frame(true, "internal_src:x")),
       {"第一条"},
       std::make_pair(7001ull, std::string("internal_src:x"))},
      {"acknowledged with empty internalExt",
       fakes::build_push_frame(chat_frame(true, "")),
       {"第一条"},
       std::make_pair(7001ull, std::string())},
      {"no acknowledgement asked",
       fakes::build_push_frame(chat_frame(false, "abc")),
       {"第一条"},
       std::nullopt},
      {"payload not gzip",
       fakes::build_push_frame(with_payload(chat_frame(true, "abc"), LiveFrame::Payload::plain)),
       {},
       std::nullopt},
      {"empty payload",
       fakes::build_push_frame(with_payload(chat_frame(true, "abc"), LiveFrame::Payload::empty)),
       {},
       std::nullopt},
      {"only chat with content makes records",
       fakes::build_push_frame(mixed),
       {"只有这条"},
       std::nullopt},
      {"undecodable chat ends the frame, keeping what came before",
       fakes::build_push_frame(broken_tail),
       {"在前面"},
       std::make_pair(9ull, std::string("x"))},
      {"truncated frame", whole.substr(0, whole.size() / 2), {}, std::nullopt},
      {"not protobuf", std::string("\xff\xff\xff\xff\xff", 5), {}, std::nullopt},
      {"not a frame at all", "", {}, std::nullopt},
      {"oversized frame", std::string(kMaxPushFrameBytes + 1, '\0'), {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedFrame parsed = parse_push_frame(c.bytes, kNow);
    std::vector<std::string> contents;
    for (const auto& r : parsed.records) contents.push_back(r.content);
    EXPECT_EQ(contents, c.contents);
    const auto ack = decode_ack(parsed.ack);
    ASSERT_EQ(ack.has_value(), c.ack.has_value());
    if (ack) {
      EXPECT_EQ(ack->log_id, c.ack->first);
      EXPECT_EQ(ack->payload, c.ack->second);
    }
  }

  // A payload that inflates past the bound counts as corrupt.
  douyin::PushFrame bomb;
  bomb.set_payload(common::gzip_compress(std::string(kMaxPushPayloadBytes + 1, '\0')));
  EXPECT_TRUE(parse_push_frame(bomb.SerializeAsString(), kNow).records.empty());

  // Records: ids of 64 bits as exact decimal text; an event without user or common.
  LiveFrame people;
  people.events = {LiveEvent::chat(7312345678901234567, max_ids, "大号来了", 1741338301000),
                   LiveEvent::chat(-5, std::nullopt, "路过")};
  people.events[1].with_common = false;
  const ParsedFrame parsed = parse_push_frame(fakes::build_push_frame(people), kNow);
  ASSERT_EQ(parsed.records.size(), 2u);
  const CommentRecord& a = parsed.records[0];
  EXPECT_EQ(a.id, "7312345678901234567");
  EXPECT_EQ(a.user_id, "18446744073709551615");
  EXPECT_EQ(a.user_short_id, "2020000131");
  EXPECT_EQ(a.username, "大号");
  EXPECT_EQ(a.secUid, max_ids.sec_uid);
  EXPECT_THAT(a.avatarThumb, ElementsAre("https://p3.example/a.jpeg", "https://p6.example/a.webp"));
  EXPECT_EQ(a.timestamp, 1741338301000);
  EXPECT_EQ(a.platform, "douyin");
  const CommentRecord& b = parsed.records[1];
  EXPECT_EQ(b, (CommentRecord{"-5", "", "", "匿名", "", {}, "路过", kNow, "douyin"}));
}

// ---- address, stub and room page -----------------------------------------------------------

TEST(LiveAddress, PushUrlCarriesTheParametersInOrderAndEncoding) {
  const LiveSiteConfig site;  // the live site's defaults
  EXPECT_EQ(
      push_url(site, "7312345678901234567", "7517000000001234567", "abc/+= x", 1700000000123),
      "wss://webcast5-ws-web-lf.douyin.com/webcast/im/push/v2/?app_name=douyin_web"
      "&version_code=180800&webcast_sdk_version=1.0.15&update_version_code=1.0.15"
      "&compress=gzip&device_platform=web&cookie_enabled=true&screen_width=1920"
      "&screen_height=1080&browser_language=zh-CN&browser_platform=MacIntel&browser_name=Mozilla"
      "&browser_version=5.0+%28Macintosh%3B+Intel+Mac+OS+X+10_15_7%29+AppleWebKit%2F537.36+"
      "%28KHTML%2C+like+Gecko%29+Chrome%2F142.0.0.0+Safari%2F537.36"
      "&browser_online=true&tz_name=Asia%2FShanghai&cursor="
      "&internal_ext=internal_src%3Adim%7Cwss_push_room_id%3A7312345678901234567"
      "%7Cwss_push_did%3A7517000000001234567%7Cfirst_req_ms%3A1700000000123"
      "%7Cfetch_time%3A1700000000123%7Cseq%3A1%7Cwss_info%3A0-1700000000123-0-0"
      "&host=https%3A%2F%2Flive.douyin.com&aid=6383&live_id=1&did_rule=3&endpoint=live_pc"
      "&support_wrds=1&user_unique_id=7517000000001234567&im_path=%2Fwebcast%2Fim%2Ffetch%2F"
      "&identity=audience&need_persist_msg_count=15&insert_task_id=&live_reason="
      "&room_id=7312345678901234567&heartbeatDuration=0&signature=abc%2F%2B%3D+x");
}

TEST(LiveAddress, StubAndGeneratedDeviceId) {
  // md5("live_id=1,aid=6383,...,room_id=7318000000000000001,...,user_unique_id=
  // 7512345678901234567,device_platform=web,device_type=,ac=,identity=audience")
  EXPECT_EQ(x_ms_stub("7318000000000000001", "7512345678901234567"),
            "e0194fce57533931db3f89b131148b5d");

  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  const std::string id = generate_user_unique_id();
  ASSERT_EQ(id.size(), 19u);
  EXPECT_EQ(id.substr(0, 2), "75");
  const long long seconds = std::stoll(id.substr(2, 10));
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, before + 5);
  const long random = std::stol(id.substr(12));
  EXPECT_GE(random, 1000000);
  EXPECT_LE(random, 9999999);
}

TEST(LiveAddress, RoomAddressesAndRoomIds) {
  const LiveSiteConfig site;
  struct UrlCase {
    const char* url;
    std::optional<std::string> webrid;
  };
  const UrlCase urls[] = {
      {"https://live.douyin.com/646454278948", "646454278948"},
      {"https://live.douyin.com/646454278948?enter_from_merge=web_share", "646454278948"},
      {"live.douyin.com/7", "7"},
      {"https://live.douyin.com/", std::nullopt},
      {"https://live.douyin.com/abc123", std::nullopt},
      {"https://www.douyin.com/646454278948", std::nullopt},
      {"https://livexdouyinxcom/646454278948", std::nullopt},  // the dots are literal
      {"", std::nullopt},
  };
  for (const auto& c : urls) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(parse_room_url(c.url, site), c.webrid);
  }

  struct PageCase {
    const char* name;
    std::string page;
    std::optional<std::string> room_id;
  };
  const PageCase pages[] = {
      {"escaped state, both spellings: the first pattern wins",
       R"(\"roomId\":\"7000000000000000002\",\"room\":{\"id_str\":\"7000000000000000001\"})",
       "7000000000000000001"},
      {"plain JSON", R"({"room":{"id_str":"7312345678901234567"}})", "7312345678901234567"},
      {"white space only before id_str", R"({"room": {"id_str": "7312345678901234567"}})",
       std::nullopt},
      {"only roomId", R"(roomId\":\"7312345678901234567\")", "7312345678901234567"},
      {"14 digits is no room id", R"(\"room\":{\"id_str\":\"73123456789012\"})", std::nullopt},
      {"roomId needs a separator", R"(roomId7312345678901234567)", std::nullopt},
      {"nothing", "<html></html>", std::nullopt},
  };
  for (const auto& c : pages) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(find_room_id(c.page), c.room_id);
  }
}

TEST(LiveRoomPage, LookupSendsTheBrowserHeadersAndKeepsThePageCookies) {
  LiveRoomFake fake;
  const auto info = fetch_room_info(fake.room_url(), fake.site_config());
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->webrid, fake.webrid());
  EXPECT_EQ(info->room_id, fake.room_id());
  EXPECT_EQ(info->cookies, (Cookies{{"ttwid", "1%7Cfake-ttwid%7C1700000000%7Cabc123"},
                                    {"__ac_nonce", "0656f0c3e00b2b3c4d5e6"}}));
  const auto headers = fake.last_page_headers();
  EXPECT_EQ(headers.at("user-agent"), kBrowserUserAgent);
  EXPECT_EQ(headers.at("accept"),
            "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
            "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7");
  EXPECT_EQ(headers.at("accept-language"), "zh-CN,zh;q=0.9");
  EXPECT_EQ(headers.at("cache-control"), "max-age=0");

  fake.set_page(LiveRoomFakeOptions::Page::room_id_only);
  EXPECT_EQ(fetch_room_info(fake.room_url(), fake.site_config())->room_id, fake.room_id());
}

TEST(LiveRoomPage, LookupFailuresGiveNothing) {
  LiveRoomFake fake;
  LogCapture log;
  for (const auto page :
       {LiveRoomFakeOptions::Page::without_id, LiveRoomFakeOptions::Page::short_id}) {
    fake.set_page(page);
    EXPECT_EQ(fetch_room_info(fake.room_url(), fake.site_config()), std::nullopt);
  }
  EXPECT_TRUE(log.contains("未匹配到 roomId，webrid: " + fake.webrid()));
  EXPECT_EQ(fake.page_requests(), 2u);

  // No webrid: no request at all.
  EXPECT_EQ(fetch_room_info("http://" + fake.site_host() + "/room", fake.site_config()),
            std::nullopt);
  EXPECT_EQ(fake.page_requests(), 2u);

  DanmakuClientOptions options;
  options.site = fake.site_config();
  EXPECT_EQ(DouyinDanmakuClient::from_url(fake.room_url(), {}, {}, options), nullptr);

  // A site that does not answer.
  LiveSiteConfig closed = fake.site_config();
  closed.site_host = "127.0.0.1:9";
  EXPECT_EQ(fetch_room_info("http://127.0.0.1:9/646454278948", closed), std::nullopt);
}

// ---- the push channel ------------------------------------------------------------------------

// Time that passes only by waiting: every wait returns at once, after moving the clock on by
// its length. Attempts are marked by the signer, so the test reads the pause before each.
class FastClock : public common::Clock {
 public:
  time_point now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return start_ + elapsed_;
  }
  std::chrono::system_clock::time_point system_now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return system_start_ +
           std::chrono::duration_cast<std::chrono::system_clock::duration>(elapsed_);
  }
  bool wait_for(const common::StopSignal& stop, duration d) const override {
    if (stop.is_set()) return true;
    std::lock_guard<std::mutex> lock(mutex_);
    longest_step_ = std::max(longest_step_, d);
    elapsed_ += d;
    if (!pauses_.empty()) pauses_.back() += d;
    return false;
  }
  void advance(duration d) {
    std::lock_guard<std::mutex> lock(mutex_);
    elapsed_ += d;
  }
  void mark_attempt() {
    std::lock_guard<std::mutex> lock(mutex_);
    pauses_.push_back(duration::zero());
  }
  // Seconds waited after each attempt, in order.
  std::vector<double> pauses() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<double> out;
    for (const auto& p : pauses_) out.push_back(std::chrono::duration<double>(p).count());
    return out;
  }
  duration longest_step() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return longest_step_;
  }

 private:
  mutable std::mutex mutex_;
  const time_point start_ = std::chrono::steady_clock::now();
  const std::chrono::system_clock::time_point system_start_ = std::chrono::system_clock::now();
  mutable duration elapsed_{};
  mutable duration longest_step_{};
  mutable std::vector<duration> pauses_;
};

class PushChannel : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    certificates_ = new fakes::TestCertificates(fakes::make_test_certificates("localhost"));
    // The client verifies as on any machine; only the store it trusts is this test's root.
    ca_file_ = new std::filesystem::path(fakes::write_temp_pem(certificates_->ca_pem, "live-ca"));
    tarnwick::platform::set_env("SSL_CERT_FILE", ca_file_->string());
  }
  static void TearDownTestSuite() {
    std::error_code ignored;
    std::filesystem::remove(*ca_file_, ignored);
    delete ca_file_;
    ca_file_ = nullptr;
    delete certificates_;
    certificates_ = nullptr;
  }

  static LiveRoomFakeOptions tls_options() {
    LiveRoomFakeOptions o;
    o.cert_pem = certificates_->cert_pem;
    o.key_pem = certificates_->key_pem;
    return o;
  }

  ~PushChannel() override {
    if (client_) client_->stop();
    // The worker may still be on its way out; it must be gone before the fake and the log.
    wait_until([&] { return !client_ || !client_->worker_active(); }, 5s);
  }

  // A client for the fake's room as from_url makes it, with the given signer.
  DouyinDanmakuClient& make_client(LiveRoomFake& fake, DouyinDanmakuClient::Signer signer,
                                   DanmakuClientTimings timings = {}) {
    DanmakuClientOptions options;
    options.site = fake.site_config();
    options.clock = &clock_;
    options.timings = timings;
    client_ = DouyinDanmakuClient::from_url(
        fake.room_url(),
        [this](const CommentView& comment) {
          CommentRecord r = to_record(comment);
          if (on_record_) on_record_(r);
          std::lock_guard<std::mutex> lock(mutex_);
          records_.push_back(std::move(r));
        },
        std::move(signer), options);
    EXPECT_NE(client_, nullptr);
    return *client_;
  }

  DouyinDanmakuClient::Signer good_signer() {
    return [this](const std::string& stub) {
      clock_.mark_attempt();
      return fakes::fake_douyin_signature(stub);
    };
  }

  std::vector<CommentRecord> records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }

  static inline fakes::TestCertificates* certificates_ = nullptr;
  static inline std::filesystem::path* ca_file_ = nullptr;
  LogCapture log_;
  FastClock clock_;
  std::function<void(const CommentRecord&)> on_record_;
  std::unique_ptr<DouyinDanmakuClient> client_;

 private:
  std::mutex mutex_;
  std::vector<CommentRecord> records_;
};

TEST_F(PushChannel, ConnectsOverTlsDecodesAndAcknowledges) {
  LiveRoomFake fake(tls_options());
  DouyinDanmakuClient& client = make_client(fake, good_signer());
  EXPECT_EQ(client.room_id(), fake.room_id());
  EXPECT_EQ(client.user_unique_id().size(), 19u);
  client.start();
  ASSERT_TRUE(wait_until([&] { return fake.connection_count() == 1 && client.is_connected(); }));
  EXPECT_TRUE(log_.contains("弹幕连接成功"));

  const LiveViewer ann = viewer(3856000000000007919ull, "Ann");
  LiveViewer hidden = viewer(111111, "用户7***");
  hidden.avatar_urls.clear();
  LiveFrame first;
  first.log_id = 11;
  first.need_ack = true;
  first.internal_ext = "internal_src:pushserver|wrds_kvs:WebcastRoomStatsMessage-1";
  first.events = {LiveEvent::chat(7312000000000000001, ann, "老师好", 1741338301000),
                  LiveEvent::gift(7312000000000000002, ann, "送出了 小心心"),
                  LiveEvent::like(7312000000000000003, ann, 3),
                  LiveEvent::member(7312000000000000004, ann),
                  LiveEvent::chat(7312000000000000005, hidden, "怎么报名", 1741338302000),
                  LiveEvent::chat(7312000000000000006, ann, "")};
  LiveFrame not_gzip;
  not_gzip.log_id = 12;
  not_gzip.need_ack = true;
  not_gzip.internal_ext = "never";
  not_gzip.payload = LiveFrame::Payload::plain;
  not_gzip.events = {LiveEvent::chat(7312000000000000007, ann, "看不到")};
  LiveFrame last;
  last.log_id = 13;
  last.need_ack = true;
  last.events = {LiveEvent::chat(7312000000000000008, ann, "最后一条", 1741338303000)};

  fake.send(first);
  fake.send(not_gzip);
  fake.send_raw("\x08\x01\x42\xff");  // truncated bytes
  fake.send_text("{\"hello\": 1}");
  fake.send(last);
  ASSERT_TRUE(wait_until([&] {
    const auto c = fake.connections();
    return records().size() == 3 && !c.empty() && c[0].acks.size() == 2;
  }));

  std::vector<std::string> got;
  for (const auto& r : records()) got.push_back(r.id + " " + r.user_id + " " + r.content);
  EXPECT_THAT(got, ElementsAre("7312000000000000001 3856000000000007919 老师好",
                               "7312000000000000005 111111 怎么报名",
                               "7312000000000000008 3856000000000007919 最后一条"));
  EXPECT_EQ(records()[1].username, "用户7***");
  EXPECT_THAT(records()[1].avatarThumb, IsEmpty());

  const auto connection = fake.connections().at(0);
  // The fake checks the 32 parameters, their encoding, the signature, the headers and the
  // acknowledgements; a well-behaved client leaves nothing to complain about.
  EXPECT_THAT(connection.violations, IsEmpty());
  EXPECT_EQ(connection.query.size(), 32u);
  EXPECT_EQ(connection.param("room_id"), fake.room_id());
  EXPECT_EQ(connection.param("user_unique_id"), client.user_unique_id());
  EXPECT_EQ(connection.headers.at("cookie"),
            "ttwid=1%7Cfake-ttwid%7C1700000000%7Cabc123; __ac_nonce=0656f0c3e00b2b3c4d5e6");
  EXPECT_EQ(connection.headers.at("origin"), "https://" + fake.site_host());
  EXPECT_EQ(connection.headers.at("referer"), "https://" + fake.site_host() + "/" + fake.room_id());
  ASSERT_EQ(connection.acks.size(), 2u);
  EXPECT_EQ(connection.acks[0].log_id, 11u);
  EXPECT_EQ(connection.acks[0].payload, first.internal_ext);
  EXPECT_EQ(connection.acks[1].log_id, 13u);
  EXPECT_EQ(connection.acks[1].payload, "");
  EXPECT_TRUE(connection.acks[0].matched && connection.acks[1].matched);
  // Its own count of the viewer comments it wrote: chats with text, whether or not the client
  // could read their frame; gifts, likes, entries and empty chats are none.
  EXPECT_EQ(connection.chats_sent, 4u);
  EXPECT_EQ(connection.chats_with_user_sent, 4u);

  // Stopping from another thread closes the connection with a close handshake.
  std::thread([&] { client.stop(); }).join();
  EXPECT_FALSE(client.is_running());
  ASSERT_TRUE(wait_until([&] { return !client.worker_active(); }, 3s));
  ASSERT_TRUE(wait_until([&] { return fake.connections().at(0).client_closed; }, 3s));
  EXPECT_TRUE(log_.contains("弹幕连接已完全关闭"));
  EXPECT_EQ(fake.connection_count(), 1u);
}

TEST_F(PushChannel, WithoutCookiesTheHeaderIsLeftOut) {
  LiveRoomFakeOptions options = tls_options();
  options.page_cookies = {};
  LiveRoomFake fake(options);
  make_client(fake, good_signer()).start();
  ASSERT_TRUE(wait_until([&] { return fake.connection_count() == 1; }));
  EXPECT_EQ(fake.connections()[0].headers.count("cookie"), 0u);
  EXPECT_THAT(fake.connections()[0].violations, IsEmpty());
  EXPECT_TRUE(log_.contains("未设置 cookies，可能导致连接失败"));
}

TEST_F(PushChannel, AnUntrustedCertificateIsRefused) {
  LiveRoomFakeOptions options = tls_options();
  const fakes::TestCertificates stranger = fakes::make_test_certificates("localhost");
  options.cert_pem = stranger.cert_pem;
  options.key_pem = stranger.key_pem;
  LiveRoomFake fake(options);
  DouyinDanmakuClient& client = make_client(fake, good_signer());
  client.start();
  ASSERT_TRUE(wait_until([&] { return !client.worker_active(); }));
  EXPECT_EQ(fake.connection_count(), 0u);
  EXPECT_TRUE(log_.contains("弹幕连接失败"));
  EXPECT_TRUE(log_.contains("弹幕重连失败，已达到最大重连次数 5"));
}

TEST_F(PushChannel, FailedAttemptsBackOffInHalfSecondStepsAndGiveUpAfterSix) {
  LiveRoomFake fake(tls_options());
  // The push channel refuses a wrong signature.
  DouyinDanmakuClient& client = make_client(fake, [this](const std::string&) {
    clock_.mark_attempt();
    return std::string("not-the-signature");
  });
  client.start();
  ASSERT_TRUE(wait_until([&] { return !client.worker_active(); }));
  EXPECT_EQ(clock_.pauses(), (std::vector<double>{2, 4, 8, 16, 32, 0}));
  EXPECT_EQ(clock_.longest_step(), 500ms);
  EXPECT_EQ(fake.connections().size(), 6u);
  EXPECT_EQ(fake.connection_count(), 0u);
  EXPECT_TRUE(log_.contains("弹幕重连失败，已达到最大重连次数 5"));

  // Giving up leaves the run flag set, so another start does nothing.
  EXPECT_TRUE(client.is_running());
  client.start();
  EXPECT_TRUE(log_.contains("弹幕客户端已在运行"));
  EXPECT_FALSE(client.worker_active());
}

TEST_F(PushChannel, ALongConnectionStartsTheCountAfresh) {
  LiveRoomFake fake(tls_options());
  // The signer owns its count: the client, and so its worker, outlive this body.
  auto calls = std::make_shared<std::atomic<int>>(0);
  DouyinDanmakuClient& client = make_client(fake, [this, calls](const std::string& stub) {
    clock_.mark_attempt();
    // The page cannot sign at first.
    return ++*calls == 1 ? std::string() : fakes::fake_douyin_signature(stub);
  });
  client.start();

  // Up for 61 seconds, then dropped without a close frame.
  ASSERT_TRUE(wait_until([&] { return fake.open_count() == 1 && client.is_connected(); }));
  clock_.advance(61s);
  fake.drop_all();
  // Up briefly, then closed regularly by the server.
  ASSERT_TRUE(wait_until([&] { return fake.connection_count() == 2 && client.is_connected(); }));
  fake.close_all();
  ASSERT_TRUE(wait_until([&] { return fake.connection_count() == 3 && client.is_connected(); }));

  const auto pauses = clock_.pauses();
  ASSERT_GE(pauses.size(), 3u);
  EXPECT_EQ(std::vector<double>(pauses.begin(), pauses.begin() + 3),
            (std::vector<double>{2, 2, 4}));
  EXPECT_TRUE(log_.contains("获取签名失败"));
  EXPECT_TRUE(log_.contains("弹幕连接意外断开"));
  EXPECT_TRUE(client.is_running());
}

TEST_F(PushChannel, SilenceIsMetWithPingsAndAnUnansweredPingDropsTheConnection) {
  LiveRoomFake fake(tls_options());
  DanmakuClientTimings timings;
  timings.silence_before_ping = 100ms;
  timings.keepalive_interval = 150ms;
  timings.keepalive_timeout = 300ms;
  DouyinDanmakuClient& client = make_client(fake, good_signer(), timings);
  client.start();
  ASSERT_TRUE(wait_until([&] { return fake.connection_count() == 1; }));
  ASSERT_TRUE(wait_until([&] { return fake.connections()[0].pings >= 3; }));
  EXPECT_EQ(fake.open_count(), 1u);  // answered pings keep it up

  // The server stops answering: the keep-alive gives up and the client connects again.
  fake.stall_all();
  ASSERT_TRUE(wait_until([&] { return fake.connection_count() == 2 && client.is_connected(); }));
  EXPECT_TRUE(log_.contains("弹幕连接意外断开"));
}

TEST_F(PushChannel, StopIsBoundedWhereverTheClientIs) {
  struct Case {
    const char* name;
    bool hold_upgrade;
    std::function<bool(LiveRoomFake&, DouyinDanmakuClient&)> reached;
  };
  const std::vector<Case> cases = {
      {"connected, then the server goes silent and deaf", false,
       [](LiveRoomFake& fake, DouyinDanmakuClient& client) {
         if (!wait_until([&] { return client.is_connected(); })) return false;
         fake.stall_all();
         return true;
       }},
      {"upgrade held unanswered", true,
       [](LiveRoomFake& fake, DouyinDanmakuClient&) {
         return wait_until([&] { return fake.connections().size() == 1; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LiveRoomFake fake(tls_options());
    fake.set_stall_upgrade(c.hold_upgrade);
    // Real time here: the close handshake and the loop's stop run on it.
    DanmakuClientOptions options;
    options.site = fake.site_config();
    auto client = DouyinDanmakuClient::from_url(fake.room_url(), {}, good_signer(), options);
    ASSERT_NE(client, nullptr);
    client->start();
    ASSERT_TRUE(c.reached(fake, *client));
    auto stopped = std::async(std::launch::async, [&] { client->stop(); });
    EXPECT_EQ(stopped.wait_for(4s), std::future_status::ready);
    stopped.wait();
    EXPECT_TRUE(wait_until([&] { return !client->worker_active(); }, 3s));
  }
}

TEST_F(PushChannel, StopDuringTheBackOffEndsTheWorkerAtOnce) {
  LiveRoomFake fake(tls_options());
  DanmakuClientOptions options;
  options.site = fake.site_config();  // real clock: a 2-second pause follows the failure
  auto client = DouyinDanmakuClient::from_url(
      fake.room_url(), {}, [](const std::string&) { return std::string(); }, options);
  ASSERT_NE(client, nullptr);
  client->start();
  ASSERT_TRUE(wait_until([&] { return log_.contains("获取签名失败"); }));
  client->stop();
  EXPECT_TRUE(wait_until([&] { return !client->worker_active(); }, 1s));
}

TEST_F(PushChannel, TheSinkMayStopItsOwnClient) {
  LiveRoomFake fake(tls_options());
  on_record_ = [this](const CommentRecord&) { client_->stop(); };
  DouyinDanmakuClient& client = make_client(fake, good_signer());
  client.start();
  ASSERT_TRUE(wait_until([&] { return client.is_connected(); }));
  LiveFrame frame;
  frame.events = {LiveEvent::chat(1, viewer(5, "Bo"), "再见"),
                  LiveEvent::chat(2, viewer(5, "Bo"), "又一条")};
  fake.send(frame);
  ASSERT_TRUE(wait_until([&] { return !client.worker_active(); }, 3s));
  EXPECT_FALSE(client.is_running());
  EXPECT_GE(records().size(), 1u);
  EXPECT_EQ(fake.connection_count(), 1u);
}

TEST_F(PushChannel, TheDevelopmentRoomKeepsTalkingOverPlainWs) {
  LiveRoomFakeOptions options;  // no TLS: the development stack's room
  options.lively = true;
  options.lively_interval = 10ms;
  LiveRoomFake fake(options);
  EXPECT_FALSE(fake.site_config().push_tls);
  make_client(fake, good_signer()).start();
  ASSERT_TRUE(wait_until([&] {
    const auto c = fake.connections();
    return records().size() >= 40 && !c.empty() && c[0].acks.size() >= 3;
  }));
  std::map<std::string, int> per_viewer;
  for (const auto& r : records()) ++per_viewer[r.user_id];
  EXPECT_GT(per_viewer["111111"], 0);              // viewers the site shows anonymously
  EXPECT_LT(per_viewer.size(), records().size());  // and regulars who come back
  EXPECT_THAT(fake.connections()[0].violations, IsEmpty());

  // Silenced, the room's count of comments written stops where the client's count catches up.
  fake.set_lively_paused(true);
  ASSERT_TRUE(wait_until([&] { return records().size() == fake.connections()[0].chats_sent; }));
  std::size_t named = 0;
  for (const auto& r : records()) named += r.user_id.empty() ? 0 : 1;
  EXPECT_EQ(named, fake.connections()[0].chats_with_user_sent);
}

// ---- feeds that never stop silently ---------------------------------------------------------

// A client on a manual clock that records every state it reports.
class WatchedClient {
 public:
  WatchedClient(LiveRoomFake& fake, common::ManualClock& clock, DanmakuClientOptions options,
                DouyinDanmakuClient::Signer signer) {
    options.site = fake.site_config();
    options.clock = &clock;
    options.on_status = [this](net::FeedState state, const std::string&) {
      std::lock_guard<std::mutex> lock(mutex_);
      states_.push_back(net::feed_state_name(state));
    };
    client = DouyinDanmakuClient::from_url(
        fake.room_url(),
        [this](const CommentView&) {
          std::lock_guard<std::mutex> lock(mutex_);
          ++comments_;
        },
        std::move(signer), options);
  }
  ~WatchedClient() {
    if (client) client->stop();
    wait_until([&] { return !client || !client->worker_active(); }, 5s);
  }
  std::vector<std::string> states() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
  }
  int comments() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return comments_;
  }
  std::unique_ptr<DouyinDanmakuClient> client;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> states_;
  int comments_ = 0;
};

TEST_F(PushChannel, AChannelThatStaysOpenButGoesQuietIsReconnectedOnce) {
  LiveRoomFake fake(tls_options());
  common::ManualClock clock;
  DanmakuClientOptions options;
  options.timings.silence_before_reconnect = 60s;
  WatchedClient watched(fake, clock, options,
                        [](const std::string& stub) { return fakes::fake_douyin_signature(stub); });
  ASSERT_NE(watched.client, nullptr);
  watched.client->start();
  ASSERT_TRUE(wait_until([&] { return fake.open_count() == 1 && watched.client->is_connected(); }));
  ASSERT_TRUE(clock.wait_for_waiters(1, 5s));  // the watch is armed

  // A frame 50 seconds in restarts the watch: 50 seconds more are not yet silence.
  clock.advance(50s);
  LiveFrame frame;
  frame.events = {LiveEvent::chat(1, viewer(5, "Bo"), "还在吗")};
  fake.send(frame);
  ASSERT_TRUE(wait_until([&] { return watched.comments() == 1; }));
  clock.advance(50s);
  EXPECT_EQ(fake.connection_count(), 1u);
  // Ten more: sixty seconds without a frame, although pings are answered all along.
  clock.advance(10s);
  ASSERT_TRUE(wait_until([&] {
    if (fake.connection_count() < 2) clock.advance(500ms);  // the 2-second back-off
    return fake.connection_count() == 2 && watched.client->is_connected();
  }));
  EXPECT_EQ(watched.states(),
            (std::vector<std::string>{"connected", "silent", "reconnecting", "connected"}));
  EXPECT_TRUE(log_.contains("60 秒未收到任何推送"));
  EXPECT_EQ(fake.open_count(), 1u);

  watched.client->stop();
  ASSERT_TRUE(wait_until([&] { return !watched.client->worker_active(); }));
  EXPECT_EQ(watched.states().back(), "stopped");
  // The ended connection went with its loop, its silence watch with it.
  EXPECT_EQ(clock.waiters(), 0);
}

TEST_F(PushChannel, ARoomThatRefusesEveryConnectionFailsVisiblyAndIsRetriedEveryMinute) {
  LiveRoomFake fake(tls_options());
  common::ManualClock clock;
  DanmakuClientOptions options;
  options.slow_retry = 60s;
  WatchedClient watched(fake, clock, options,
                        [](const std::string&) { return std::string("not-the-signature"); });
  ASSERT_NE(watched.client, nullptr);
  watched.client->start();
  // Six attempts on the schedule (2 + 4 + 8 + 16 + 32 seconds apart), then one a minute.
  const auto attempts_after = [&](common::Clock::duration total, std::size_t attempts) {
    common::Clock::duration moved{};
    return wait_until([&] {
      if (fake.connections().size() < attempts && moved < total && clock.waiters() > 0) {
        clock.advance(500ms);
        moved += 500ms;
      }
      return fake.connections().size() == attempts && clock.waiters() > 0;
    });
  };
  ASSERT_TRUE(attempts_after(62s, 6));
  EXPECT_EQ(watched.states(),
            (std::vector<std::string>{"reconnecting", "reconnecting", "reconnecting",
                                      "reconnecting", "reconnecting", "failed"}));
  EXPECT_TRUE(log_.contains("弹幕重连失败，已达到最大重连次数 5"));
  ASSERT_TRUE(attempts_after(60s, 7));
  ASSERT_TRUE(attempts_after(60s, 8));
  EXPECT_TRUE(watched.client->worker_active());
  // Failing again is no news; the stop is.
  EXPECT_EQ(watched.states().size(), 6u);
  watched.client->stop();
  ASSERT_TRUE(wait_until([&] { return !watched.client->worker_active(); }, 3s));
  EXPECT_EQ(watched.states().back(), "stopped");
}

// ---- the comment service on the real client ------------------------------------------------

TEST_F(PushChannel, CommentServiceReceivesTheRoomThroughTheMainPageSigner) {
  LiveRoomFake fake(tls_options());
  backend::AuthService auth("http://127.0.0.1:9/api", nullptr, "0a:1b:2c:3d:4e:5f");
  backend::SessionService sessions(auth.shared_backend());
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> events;
  DanmakuServiceOptions options;
  options.site = fake.site_config();
  DanmakuService service(
      [&](const std::string& type, const Json& data) {
        std::lock_guard<std::mutex> lock(mutex);
        events.emplace_back(type, data);
      },
      auth.backend(), sessions, options);

  // The front-end page answers getDouyinSignature("<stub>") as the stand-in expects.
  ui::HeadlessToolkit toolkit;
  ui::WindowOptions window_options;
  window_options.title = "Tarnwick";
  window_options.url = "http://localhost:5173/";
  auto window =
      std::dynamic_pointer_cast<ui::HeadlessWindow>(toolkit.create_window(window_options));
  window->add_script_rule("getDouyinSignature", [](const std::string& script) {
    const auto open = script.find('"');
    return ui::eval_value(
        fakes::fake_douyin_signature(script.substr(open + 1, script.rfind('"') - open - 1)));
  });
  service.set_window(window);

  EXPECT_EQ(service.start_danmaku(fake.room_url()),
            (Json{{"success", true}, {"message", "已连接直播间 " + fake.room_id()}}));
  // The signature is asked of the page on the GUI thread (this one), which turns meanwhile.
  ASSERT_TRUE(toolkit.run_until([&] { return fake.connection_count() == 1; }));
  LiveFrame frame;
  frame.events = {LiveEvent::chat(7312000000000000009, viewer(111111, "小明"), "匿名的问题")};
  fake.send(frame);
  auto comment = [&]() -> std::optional<Json> {
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [type, data] : events) {
      if (type == "danmaku_message") return data;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(wait_until([&] { return comment().has_value(); }));
  EXPECT_EQ((*comment())["user_id"], "anonymous_4cf35069");
  EXPECT_EQ((*comment())["id"], "7312000000000000009");
  EXPECT_THAT(fake.connections()[0].violations, IsEmpty());

  EXPECT_EQ(service.stop_danmaku(), (Json{{"success", true}, {"message", "弹幕已停止"}}));
  EXPECT_TRUE(wait_until([&] { return fake.open_count() == 0; }, 3s));

  // The direct connection told the page how it stood, from first connect to the stop.
  auto feed_states = [&] {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(mutex);
    for (const auto& [type, data] : events) {
      if (type == "feed_status" && data["source"] == "douyin_direct") out.push_back(data["state"]);
    }
    return out;
  };
  ASSERT_TRUE(wait_until([&] { return feed_states().size() == 2; }, 3s));
  EXPECT_EQ(feed_states(), (std::vector<std::string>{"connected", "stopped"}));
  EXPECT_EQ(service.feed_statuses()[0]["state"], "stopped");
}

}  // namespace
}  // namespace tarnwick::comments
