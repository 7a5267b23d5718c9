// The event channel against real WebSocket clients on loopback.
#include "channel/ws_service.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#endif
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json_text.hpp"
#include "common/tasks.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "support/log_capture.hpp"
#include "support/raw_socket.hpp"
#include "support/wait.hpp"
#include "support/ws_test_client.hpp"

namespace tarnwick::channel {
namespace {

using ::testing::HasSubstr;
using testing::LogCapture;
using ::testing::Not;
using testing::wait_until;
using testing::WsConnectOptions;
using testing::WsTestClient;

constexpr auto kReady = std::chrono::seconds(10);

std::function<bool()> plain() {
  return [] { return false; };
}
std::function<bool()> secure() {
  return [] { return true; };
}

bool log_has_line(const LogCapture& log, const std::string& prefix, const std::string& suffix) {
  for (const auto& line : log.messages()) {
    if (line.rfind(prefix, 0) == 0 && line.size() >= prefix.size() + suffix.size() &&
        line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return true;
    }
  }
  return false;
}

// Connects and waits until the server has counted the client, so a broadcast right after it
// reaches it.
void connect_counted(WSService& service, WsTestClient& client, std::size_t expected_count,
                     const WsConnectOptions& options = {}, const std::string& host = "127.0.0.1") {
  ASSERT_TRUE(client.connect(host, service.listening_port(), options)) << client.error();
  ASSERT_TRUE(wait_until([&] { return service.client_count() == expected_count; }))
      << "client count " << service.client_count();
}

class WSServiceTest : public ::testing::Test {
 protected:
  void start_plain() {
    service_ = std::make_unique<WSService>(0, plain());
    service_->start();
    ASSERT_TRUE(service_->wait_until_ready(kReady));
    ASSERT_GT(service_->listening_port(), 0);
  }

  LogCapture log_;
  std::unique_ptr<WSService> service_;
};

TEST_F(WSServiceTest, StartLogsModeAndAddressAndConnectionsAreCounted) {
  tarnwick::platform::set_env("DESKTOP_FRONTEND_MODE", "local");
  start_plain();
  tarnwick::platform::unset_env("DESKTOP_FRONTEND_MODE");
  const std::string port = std::to_string(service_->listening_port());
  EXPECT_TRUE(log_.contains("WebSocket 服务器线程已启动"));
  EXPECT_TRUE(log_.contains("local 前端模式使用 ws:// 协议"));
  EXPECT_TRUE(log_.contains("🚀 WebSocket 服务器已启动: ws://localhost:" + port));

  WsTestClient a, b;
  connect_counted(*service_, a, 1);
  connect_counted(*service_, b, 2);
  EXPECT_TRUE(log_has_line(log_, "✅ WebSocket 客户端已连接: 127.0.0.1:", " (总连接数: 2)"));
  a.close();
  // The server's answer to the closing handshake reaches the page before the teardown.
  EXPECT_EQ(a.close_code(), 1000);
  ASSERT_TRUE(wait_until([&] { return service_->client_count() == 1; }));
  b.close();
  ASSERT_TRUE(wait_until([&] { return service_->client_count() == 0; }));
  EXPECT_TRUE(log_has_line(log_, "❌ WebSocket 客户端已断开: 127.0.0.1:", " (剩余连接数: 1)"));
  EXPECT_TRUE(log_has_line(log_, "❌ WebSocket 客户端已断开: 127.0.0.1:", " (剩余连接数: 0)"));
  EXPECT_FALSE(log_.contains("WebSocket 连接异常"));
}

TEST_F(WSServiceTest, WithoutModeVariableTheModeIsRemote) {
  tarnwick::platform::unset_env("DESKTOP_FRONTEND_MODE");
  start_plain();
  EXPECT_TRUE(log_.contains("remote 前端模式使用 ws:// 协议"));
}

TEST_F(WSServiceTest, EventsWithoutClientsAreLostNotQueued) {
  start_plain();
  service_->broadcast("transcript_update", {{"text", "early"}});
  service_->broadcast("transcript_pending", {{"text", "early"}});
  service_->broadcast("danmaku_message", {{"text", "early"}});
  EXPECT_TRUE(log_.contains("WebSocket 广播跳过：当前没有客户端连接，event=transcript_update"));
  EXPECT_TRUE(log_.contains("WebSocket 广播跳过：当前没有客户端连接，event=transcript_pending"));
  EXPECT_FALSE(log_.contains("event=danmaku_message"));

  WsTestClient client;
  connect_counted(*service_, client, 1);
  service_->broadcast("danmaku_message", {{"text", "late 1"}});
  service_->broadcast("danmaku_message", {{"text", "late 2"}});
  ASSERT_TRUE(client.wait_for_messages(2));
  EXPECT_THAT(client.messages(),
              ::testing::ElementsAre(R"({"type": "danmaku_message", "data": {"text": "late 1"}})",
                                     R"({"type": "danmaku_message", "data": {"text": "late 2"}})"));
}

TEST_F(WSServiceTest, EveryClientGetsTheSameExactAsciiEnvelope) {
  start_plain();
  WsTestClient a, b;
  connect_counted(*service_, a, 1);
  connect_counted(*service_, b, 2);

  const Json payload = Json::parse(
      R"({"id": 7312345678901234567, "text": "你好", "nested": [1, {"ok": true, "none": null}]})");
  service_->broadcast("x", payload);
  service_->broadcast("transcript_update", Json::object());
  ASSERT_TRUE(a.wait_for_messages(2));
  ASSERT_TRUE(b.wait_for_messages(2));
  EXPECT_EQ(a.messages(), b.messages());
  const std::string expected =
      R"({"type": "x", "data": {"id": 7312345678901234567, "text": "\u4f60\u597d", )"
      R"("nested": [1, {"ok": true, "none": null}]}})";
  EXPECT_EQ(a.messages()[0], expected);
  const Json decoded = Json::parse(a.messages()[0]);
  EXPECT_EQ(decoded["data"], payload);
  EXPECT_EQ(decoded["data"]["id"].get<std::uint64_t>(), 7312345678901234567ull);
  EXPECT_EQ(a.messages()[1], R"({"type": "transcript_update", "data": {}})");
  EXPECT_TRUE(log_.contains("WebSocket 广播: event=transcript_update, clients=2"));
  EXPECT_FALSE(log_.contains("WebSocket 广播: event=x"));
}

TEST_F(WSServiceTest, PreWrittenDataGoesOutInTheSameEnvelope) {
  start_plain();
  WsTestClient client;
  connect_counted(*service_, client, 1);
  const Json payload = Json::parse(R"({"id": "7312345678901234567", "text": "你好 \"q\" 😀"})");
  service_->broadcast("danmaku_message", payload);
  service_->broadcast_text("danmaku_message", common::json_text(payload));
  service_->broadcast_text("x\"y", "[]");
  ASSERT_TRUE(client.wait_for_messages(3));
  EXPECT_EQ(client.messages()[1], client.messages()[0]);
  EXPECT_EQ(client.messages()[2], R"({"type": "x\"y", "data": []})");
  EXPECT_EQ(event_envelope("danmaku_message", common::json_text(payload)), client.messages()[0]);
}

TEST_F(WSServiceTest, UnencodablePayloadThrowsToTheCallerOnlyWithClients) {
  start_plain();
  const Json bad = {{"text", std::string("\xff\xfe")}};
  EXPECT_NO_THROW(service_->broadcast("x", bad));
  WsTestClient client;
  connect_counted(*service_, client, 1);
  EXPECT_ANY_THROW(service_->broadcast("x", bad));
  service_->broadcast("x", {{"ok", 1}});
  ASSERT_TRUE(client.wait_for_messages(1));
  EXPECT_EQ(client.messages().front(), R"({"type": "x", "data": {"ok": 1}})");
}

TEST_F(WSServiceTest, VanishedClientIsRemovedAndTheOtherKeepsReceiving) {
  start_plain();
  WsTestClient gone, stays;
  connect_counted(*service_, gone, 1);
  connect_counted(*service_, stays, 2);
  gone.drop();
  // Whether the server notices through its read or its next send, the client must go.
  ASSERT_TRUE(wait_until([&] {
    service_->broadcast("tick", Json::object());
    return service_->client_count() == 1;
  }));
  service_->broadcast("after", {{"n", 1}});
  ASSERT_TRUE(wait_until([&] {
    const auto messages = stays.messages();
    return !messages.empty() && messages.back() == R"({"type": "after", "data": {"n": 1}})";
  }));
  EXPECT_TRUE(stays.is_open());
  EXPECT_TRUE(log_has_line(log_, "❌ WebSocket 客户端已断开: 127.0.0.1:", " (剩余连接数: 1)"));
}

// Events that are never shed can pile up only to the hard bound; past it the page counts as
// failed, so one page never holds unbounded memory.
TEST_F(WSServiceTest, PageHoldingBackUnsheddableEventsPastTheHardBoundIsDropped) {
  // Only the bound may drop the page: the stall rule waits on a clock that does not move, however
  // long a slow machine takes to fill the buffers.
  common::ManualClock clock;
  service_ = std::make_unique<WSService>(0, plain());
  struct StopFirst {  // the service goes before its clock
    std::unique_ptr<WSService>& service;
    ~StopFirst() { service.reset(); }
  } stop_first{service_};
  service_->set_clock(clock);
  service_->start();
  ASSERT_TRUE(service_->wait_until_ready(kReady));
  WsTestClient stalled, reader;
  connect_counted(*service_, stalled, 1);
  connect_counted(*service_, reader, 2);
  stalled.stop_reading();

  // Batches, each fully received by the reading client before the next, so only the stalled
  // client can fall behind. Socket buffers (some MiB) plus the hard bound fill well within this.
  const Json payload = {{"blob", std::string(32 * 1024, 'x')}};
  constexpr int kBatch = 128;
  constexpr int kMaxBatches = 400;
  std::size_t sent = 0;
  for (int batch = 0; batch < kMaxBatches && service_->client_count() == 2; ++batch) {
    for (int i = 0; i < kBatch; ++i) service_->broadcast("answer_stream_update", payload);
    sent += kBatch;
    ASSERT_TRUE(reader.wait_for_messages(sent)) << "after " << sent << " events";
  }
  ASSERT_TRUE(wait_until([&] { return service_->client_count() == 1; }));
  // Past the soft bound of 32 MiB and well before 400 batches.
  EXPECT_GT(sent * 32 * 1024, std::size_t{64} << 20);
  EXPECT_TRUE(log_.contains("WebSocket 发送失败: 发送队列已满"));
  EXPECT_TRUE(log_.contains("已移除失败的 WebSocket 客户端，剩余客户端数: 1"));

  service_->broadcast("after", Json::object());
  ASSERT_TRUE(reader.wait_for_messages(sent + 1));
  EXPECT_EQ(reader.messages().back(), R"({"type": "after", "data": {}})");
}

// A comment burst the page cannot read in time costs it the oldest comments, never its
// connection nor any other event, and it learns how many it lost.
TEST_F(WSServiceTest, SlowPageShedsItsOldestCommentsAndIsToldOnce) {
  common::ManualClock clock;
  service_ = std::make_unique<WSService>(0, plain());
  service_->set_clock(clock);
  service_->start();
  ASSERT_TRUE(service_->wait_until_ready(kReady));
  WsTestClient slow, reader;
  connect_counted(*service_, slow, 1);
  connect_counted(*service_, reader, 2);
  slow.stop_reading();

  // In batches that the reading page takes in full before the next, so that only the paused
  // page falls behind.
  constexpr int kComments = 20000;
  constexpr int kBatch = 1000;
  const std::string padding(1500, 'c');
  int lines = 0;
  for (int i = 0; i < kComments; ++i) {
    service_->broadcast("danmaku_message", {{"seq", i}, {"content", padding}});
    if (i % 500 == 0) service_->broadcast("transcript_update", {{"line", lines++}});
    if ((i + 1) % kBatch == 0) {
      ASSERT_TRUE(reader.wait_for_messages(static_cast<std::size_t>(i + 1 + lines)));
    }
  }
  service_->broadcast("save_before_close", Json::object());
  const std::size_t total = kComments + lines + 1;
  ASSERT_TRUE(reader.wait_for_messages(total));
  EXPECT_EQ(reader.message_count(), total) << "the reading page loses nothing";
  EXPECT_EQ(service_->client_count(), 2u);

  slow.resume_reading();
  const auto has = [&](const char* type) {
    for (const auto& text : slow.messages()) {
      if (Json::parse(text)["type"] == type) return true;
    }
    return false;
  };
  ASSERT_TRUE(wait_until([&] { return has("events_dropped") && has("save_before_close"); },
                         std::chrono::seconds(30)));
  int comments = 0, next_line = 0, last_seq = -1, notices = 0;
  std::size_t dropped = 0;
  for (const auto& text : slow.messages()) {
    const Json event = Json::parse(text);
    if (event["type"] == "danmaku_message") {
      EXPECT_GT(event["data"]["seq"].get<int>(), last_seq);
      last_seq = event["data"]["seq"].get<int>();
      ++comments;
    } else if (event["type"] == "transcript_update") {
      EXPECT_EQ(event["data"]["line"], next_line++);
    } else if (event["type"] == "events_dropped") {
      ++notices;
      dropped = event["data"]["count"].get<std::size_t>();
      EXPECT_EQ(event["data"]["types"], Json::array({"danmaku_message"}));
    }
  }
  EXPECT_EQ(notices, 1);
  EXPECT_EQ(next_line, lines) << "every transcript line arrives";
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(comments + dropped, std::size_t{kComments});
  EXPECT_EQ(last_seq, kComments - 1) << "the newest comments survive";
  EXPECT_TRUE(slow.is_open());
  EXPECT_EQ(service_->client_count(), 2u);
  EXPECT_FALSE(log_.contains("WebSocket 发送失败"));
}

// Only a page that takes nothing for 30 s on the service's clock is dropped; one that keeps
// reading stays however long it runs.
TEST_F(WSServiceTest, PageThatReadsNothingFor30SecondsIsDropped) {
  common::ManualClock clock;
  service_ = std::make_unique<WSService>(0, plain());
  service_->set_clock(clock);
  service_->start();
  ASSERT_TRUE(service_->wait_until_ready(kReady));
  WsTestClient stalled, reader;
  connect_counted(*service_, stalled, 1);
  connect_counted(*service_, reader, 2);
  stalled.stop_reading();
  // Fill the stalled page's socket, so nothing more of ours leaves for it.
  const Json payload = {{"blob", std::string(16 * 1024, 'x')}};
  constexpr std::size_t kFill = 2000;
  for (std::size_t i = 0; i < kFill; ++i) service_->broadcast("answer_stream_update", payload);
  ASSERT_TRUE(reader.wait_for_messages(kFill, std::chrono::seconds(30)));

  std::size_t received = kFill;
  for (int step = 1; step <= 5; ++step) {
    clock.advance(std::chrono::seconds(5));
    service_->broadcast("tick", {{"step", step}});
    ASSERT_TRUE(reader.wait_for_messages(++received));
  }
  EXPECT_EQ(service_->client_count(), 2u) << "25 s is not yet a stall";
  for (int step = 6; step <= 8; ++step) {
    clock.advance(std::chrono::seconds(5));
    service_->broadcast("tick", {{"step", step}});
    ASSERT_TRUE(reader.wait_for_messages(++received));
  }
  ASSERT_TRUE(wait_until([&] { return service_->client_count() == 1; }));
  EXPECT_TRUE(log_.contains("WebSocket 发送失败: 页面 30 秒内未读取任何数据"));
  EXPECT_TRUE(reader.is_open());
  service_->broadcast("after", Json::object());
  ASSERT_TRUE(reader.wait_for_messages(received + 1));
}

TEST_F(WSServiceTest, EachCallersOrderIsKept) {
  start_plain();
  WsTestClient a, b;
  connect_counted(*service_, a, 1);
  connect_counted(*service_, b, 2);

  constexpr int kEvents = 1000;
  auto produce = [&](int producer) {
    for (int seq = 0; seq < kEvents; ++seq) {
      service_->broadcast("answer_stream_update", {{"producer", producer}, {"seq", seq}});
    }
  };
  std::thread first(produce, 0);
  std::thread second(produce, 1);
  first.join();
  second.join();

  for (WsTestClient* client : {&a, &b}) {
    ASSERT_TRUE(client->wait_for_messages(2 * kEvents));
    int next[2] = {0, 0};
    for (const auto& text : client->messages()) {
      const Json event = Json::parse(text);
      const int producer = event["data"]["producer"].get<int>();
      ASSERT_EQ(event["data"]["seq"].get<int>(), next[producer]) << "producer " << producer;
      ++next[producer];
    }
    EXPECT_EQ(next[0], kEvents);
    EXPECT_EQ(next[1], kEvents);
  }
}

TEST_F(WSServiceTest, ClientTextIsIgnoredAndTheConnectionStays) {
  start_plain();
  WsTestClient client;
  connect_counted(*service_, client, 1);
  ASSERT_TRUE(client.send_text("hello"));
  ASSERT_TRUE(client.send_text(R"({"type": "subscribe", "data": {"all": true}})"));
  ASSERT_TRUE(client.send_text(std::string(60 * 1024, 'z')));
  service_->broadcast("x", {{"n", 1}});
  ASSERT_TRUE(client.wait_for_messages(1));
  EXPECT_EQ(client.messages(), std::vector<std::string>{R"({"type": "x", "data": {"n": 1}})"});
  EXPECT_TRUE(client.is_open());
  EXPECT_EQ(service_->client_count(), 1u);
}

TEST_F(WSServiceTest, OversizedClientMessageClosesOnlyThatConnection) {
  start_plain();
  WsTestClient noisy, quiet;
  connect_counted(*service_, noisy, 1);
  connect_counted(*service_, quiet, 2);
  // The server may close before the whole message is out, so the write itself can fail.
  noisy.send_text(std::string(100 * 1024 * 1024, 'z'));
  ASSERT_TRUE(noisy.wait_closed(std::chrono::seconds(30)));
  ASSERT_TRUE(wait_until([&] { return service_->client_count() == 1; }));
  service_->broadcast("x", Json::object());
  ASSERT_TRUE(quiet.wait_for_messages(1));
  EXPECT_TRUE(log_.contains("WebSocket 连接异常: "));

  // Text that is not UTF-8 ends only the connection that sent it, too.
  WsTestClient garbled;
  connect_counted(*service_, garbled, 2);
  garbled.send_text(std::string("\xff\xfe\xc3(", 4));
  ASSERT_TRUE(garbled.wait_closed());
  ASSERT_TRUE(wait_until([&] { return service_->client_count() == 1; }));
  service_->broadcast("y", Json::object());
  ASSERT_TRUE(quiet.wait_for_messages(2));
  EXPECT_TRUE(quiet.is_open());
}

// A thousand connections at once, half of them never finishing the upgrade and some from a
// foreign page: the front-end's page is served all along, and the server is back to it alone
// once they go.
TEST_F(WSServiceTest, ThousandConnectionsAtOnceLeaveThePageServed) {
  service_ = std::make_unique<WSService>(0, plain());
  service_->set_allowed_origins({"http://localhost:5173"});
  service_->start();
  ASSERT_TRUE(service_->wait_until_ready(kReady));
  WsTestClient page;
  WsConnectOptions from_page;
  from_page.origin = "http://localhost:5173";
  connect_counted(*service_, page, 1, from_page);

  constexpr int kConnections = 1000;
  std::vector<testing::RawSocket> sockets;
  sockets.reserve(kConnections);
  int upgrades = 0;
  for (int i = 0; i < kConnections; ++i) {
    sockets.push_back(testing::RawSocket::connect_to("127.0.0.1", service_->listening_port()));
    if (i % 2 == 1) continue;  // connects and says nothing
    const std::string origin = i % 10 == 0 ? "https://evil.example" : "http://localhost:5173";
    if (i % 10 != 0) ++upgrades;
    const std::string request =
        "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: " +
        origin + "\r\n\r\n";
    ASSERT_TRUE(sockets.back().send_all(request));
  }
  ASSERT_TRUE(wait_until([&] { return service_->client_count() == std::size_t(upgrades) + 1; },
                         std::chrono::seconds(30)))
      << service_->client_count();
  for (int i = 0; i < 100; ++i) service_->broadcast("danmaku_message", {{"seq", i}});
  // Each broadcast is written to all 401 connections: under Wine's socket layer on a loaded
  // machine that fan-out alone takes seconds, so the page gets the same bound as the counts.
  ASSERT_TRUE(page.wait_for_messages(100, std::chrono::seconds(30))) << page.message_count();
  sockets.clear();
  ASSERT_TRUE(wait_until([&] { return service_->client_count() == 1; }, std::chrono::seconds(30)));
  service_->broadcast("after", Json::object());
  ASSERT_TRUE(page.wait_for_messages(101));
  EXPECT_EQ(page.messages().back(), R"({"type": "after", "data": {}})");
}

TEST_F(WSServiceTest, OnlyAllowedOriginsOrNoOriginMayConnect) {
  struct Case {
    std::vector<std::string> allowed;
    std::optional<std::string> origin;
    bool accepted;
  };
  const std::vector<std::string> front_end = {"https://tarnwick.app", "http://localhost:5173"};
  const std::vector<Case> cases = {
      {front_end, std::nullopt, true},
      {front_end, "https://tarnwick.app", true},
      {front_end, "HTTPS://Tarnwick.APP", true},
      {front_end, "http://localhost:5173", true},
      {front_end, "http://localhost:5174", false},
      {front_end, "https://tarnwick.app.evil.example", false},
      {front_end, "https://evil.example", false},
      {front_end, "null", false},
      {{}, std::nullopt, true},
      {{}, "https://tarnwick.app", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin.value_or("(no origin)") + " against " + std::to_string(c.allowed.size()) +
                 " allowed");
    LogCapture log;
    WSService service(0, plain());
    service.set_allowed_origins(c.allowed);
    service.start();
    ASSERT_TRUE(service.wait_until_ready(kReady));
    WsTestClient client;
    WsConnectOptions options;
    options.origin = c.origin;
    const bool connected = client.connect("127.0.0.1", service.listening_port(), options);
    EXPECT_EQ(connected, c.accepted) << client.error();
    if (c.accepted) {
      ASSERT_TRUE(wait_until([&] { return service.client_count() == 1; }));
      service.broadcast("x", Json::object());
      EXPECT_TRUE(client.wait_for_messages(1));
    } else {
      EXPECT_EQ(client.handshake_status(), 403);
      EXPECT_TRUE(log.contains(*c.origin));
      EXPECT_EQ(service.client_count(), 0u);
    }
  }
}

TEST_F(WSServiceTest, SecondStartLeavesTheRunningServerAlone) {
  start_plain();
  const int port = service_->listening_port();
  WsTestClient client;
  connect_counted(*service_, client, 1);
  service_->start();
  service_->broadcast("x", {{"n", 1}});
  ASSERT_TRUE(client.wait_for_messages(1));
  EXPECT_EQ(service_->listening_port(), port);
  EXPECT_EQ(service_->client_count(), 1u);
  EXPECT_FALSE(log_.contains("❌ WebSocket 服务器启动失败"));
}

TEST_F(WSServiceTest, TakenPortFailsTheStartQuietlyForTheCaller) {
  start_plain();
  WSService second(service_->listening_port(), plain());
  second.start();
  EXPECT_FALSE(second.wait_until_ready(kReady));
  EXPECT_TRUE(log_.contains("❌ WebSocket 服务器启动失败: "));
  EXPECT_EQ(second.listening_port(), 0);
  second.broadcast("transcript_update", Json::object());
}

TEST_F(WSServiceTest, ListensOnLoopbackOnly) {
  start_plain();
  const int port = service_->listening_port();
  // Some other address of this machine must not reach the channel.
  const std::optional<std::string> outside = testing::non_loopback_ipv4_address();

  // ::1 serves too when this machine has IPv6 loopback.
  const bool has_v6 = testing::RawSocket::ipv6_loopback_available();
  if (has_v6) {
    WsTestClient client;
    connect_counted(*service_, client, 1, {}, "::1");
    client.close();
    ASSERT_TRUE(wait_until([&] { return service_->client_count() == 0; }));
  }

  if (!outside) GTEST_SKIP() << "no non-loopback IPv4 address on this machine";
  WsTestClient client;
  WsConnectOptions options;
  options.timeout = std::chrono::seconds(2);
  EXPECT_FALSE(client.connect(*outside, port, options)) << *outside;
}

// A throw-away self-signed certificate for "localhost", trusted by the test client.
class TlsChannelTest : public WSServiceTest {
 protected:
  void SetUp() override {
    key_.reset(EVP_EC_gen("P-256"));
    ASSERT_TRUE(key_);
    cert_.reset(X509_new());
    X509* cert = cert_.get();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), -60);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key_.get());
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      ASSERT_NE(ext, nullptr);
      X509_add_ext(cert, ext, -1);
      X509_EXTENSION_free(ext);
    }
    ASSERT_GT(X509_sign(cert, key_.get(), EVP_sha256()), 0);

    dir_ = std::filesystem::temp_directory_path() /
           ("tarnwick-ws-tls-" + std::to_string(tarnwick::platform::current_process_id()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    ca_file_ = (dir_ / "localhost.pem").string();
    FILE* out = std::fopen(ca_file_.c_str(), "w");
    ASSERT_NE(out, nullptr);
    PEM_write_X509(out, cert);
    std::fclose(out);
  }

  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  TlsContextProvider provider() {
    return [this]() -> SSL_CTX* {
      SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
      if (ctx == nullptr) return nullptr;
      if (SSL_CTX_use_certificate(ctx, cert_.get()) != 1 ||
          SSL_CTX_use_PrivateKey(ctx, key_.get()) != 1) {
        SSL_CTX_free(ctx);
        return nullptr;
      }
      return ctx;
    };
  }

  WsConnectOptions tls_options() const {
    WsConnectOptions options;
    options.tls = true;
    options.ca_file = ca_file_;
    return options;
  }

  struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  };
  struct CertFree {
    void operator()(X509* cert) const { X509_free(cert); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::unique_ptr<X509, CertFree> cert_;
  std::filesystem::path dir_;
  std::string ca_file_;
};

TEST_F(TlsChannelTest, WithoutTlsContextTheStartFailsAndEventsAreDropped) {
  const std::vector<std::optional<TlsContextProvider>> providers = {
      std::nullopt, TlsContextProvider([]() -> SSL_CTX* { return nullptr; })};
  for (const auto& provider : providers) {
    LogCapture log;
    WSService service(0, secure());
    if (provider) service.set_tls_context_provider(*provider);
    service.start();
    EXPECT_FALSE(service.wait_until_ready(kReady));
    EXPECT_TRUE(
        log.contains("❌ WebSocket 服务器启动失败: 远端 https 前端模式要求本地 wss 证书链，但 TLS "
                     "上下文创建失败"));
    EXPECT_FALSE(log.contains("🚀 WebSocket 服务器已启动"));
    EXPECT_EQ(service.listening_port(), 0);
    service.broadcast("transcript_update", {{"text", "lost"}});
    EXPECT_TRUE(log.contains("WebSocket 广播跳过：当前没有客户端连接，event=transcript_update"));
  }
}

TEST_F(TlsChannelTest, ServesWssWithTheSuppliedContext) {
  service_ = std::make_unique<WSService>(0, secure());
  service_->set_tls_context_provider(provider());
  service_->start();
  ASSERT_TRUE(service_->wait_until_ready(kReady));
  const std::string port = std::to_string(service_->listening_port());
  EXPECT_TRUE(log_.contains("使用 wss:// 协议（远端 https 前端）"));
  EXPECT_TRUE(log_.contains("🚀 WebSocket 服务器已启动: wss://localhost:" + port));

  WsTestClient untrusting;
  WsConnectOptions no_ca;
  no_ca.tls = true;
  EXPECT_FALSE(untrusting.connect("localhost", service_->listening_port(), no_ca));

  WsTestClient plain_client;
  EXPECT_FALSE(plain_client.connect("127.0.0.1", service_->listening_port()));

  WsTestClient a, b;
  connect_counted(*service_, a, 1, tls_options(), "localhost");
  connect_counted(*service_, b, 2, tls_options(), "localhost");
  service_->broadcast("x", {{"text", "你好"}});
  ASSERT_TRUE(a.wait_for_messages(1));
  ASSERT_TRUE(b.wait_for_messages(1));
  EXPECT_EQ(a.messages().front(), R"({"type": "x", "data": {"text": "\u4f60\u597d"}})");
  EXPECT_EQ(a.messages(), b.messages());

  // A wss page that just drops TCP (no close_notify) ends normally, as does a closing handshake.
  a.drop();
  ASSERT_TRUE(wait_until([&] { return service_->client_count() == 1; }));
  service_->broadcast("after", Json::object());
  ASSERT_TRUE(b.wait_for_messages(2));
  b.close();
  EXPECT_EQ(b.close_code(), 1000);
  ASSERT_TRUE(wait_until([&] { return service_->client_count() == 0; }));
  EXPECT_FALSE(log_.contains("WebSocket 连接异常"));
}

}  // namespace
}  // namespace tarnwick::channel

namespace tarnwick::channel {
namespace {

// The web engine starts helper processes after the channel listens; neither the listening socket
// nor a page's connection may be inherited by them.
#if defined(_WIN32)
TEST(WSServiceSockets, ChildProcessesInheritNoSocket) {
  WSService service(0, [] { return false; });
  service.start();
  ASSERT_TRUE(service.wait_until_ready(std::chrono::seconds(10)));
  const int port = service.listening_port();
  testing::WsTestClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", port)) << client.error();
  ASSERT_TRUE(testing::wait_until([&] { return service.client_count() == 1; }));

  // Sockets are kernel handles, numbered in steps of four: the server's own are those bound to
  // its port (the listeners and the accepted connection); the test client's is bound elsewhere.
  std::vector<SOCKET> server_sockets;
  for (std::uintptr_t h = 4; h < (1u << 16); h += 4) {
    sockaddr_storage address{};
    int length = sizeof address;
    if (::getsockname(static_cast<SOCKET>(h), reinterpret_cast<sockaddr*>(&address), &length) !=
        0) {
      continue;
    }
    const int local_port = address.ss_family == AF_INET6
                               ? ntohs(reinterpret_cast<sockaddr_in6*>(&address)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    if (local_port == port) server_sockets.push_back(static_cast<SOCKET>(h));
  }
  ASSERT_GE(server_sockets.size(), 2u) << "a listener and the accepted connection";
  for (const SOCKET s : server_sockets) {
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(s), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u) << "socket " << s;
  }
}
#else
TEST(WSServiceSockets, ChildProcessesInheritNoSocket) {
  WSService service(0, [] { return false; });
  service.start();
  ASSERT_TRUE(service.wait_until_ready(std::chrono::seconds(10)));
  testing::WsTestClient client;
  ASSERT_TRUE(client.connect("127.0.0.1", service.listening_port())) << client.error();
  ASSERT_TRUE(testing::wait_until([&] { return service.client_count() == 1; }));

  // The child lists its own descriptors; the test's own client socket is not cloexec either, so
  // only count sockets the child holds beyond the ones this test process opened itself.
  const std::string out =
      (std::filesystem::temp_directory_path() /
       ("tarnwick-fds-" + std::to_string(tarnwick::platform::current_process_id())))
          .string();
  const std::string command = "ls -l /proc/self/fd > " + out + " 2>/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0);
  std::ifstream in(out);
  std::string listing((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(out);

  // Inodes of the server's sockets, as this process sees them.
  auto socket_inode_of = [](int fd) {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
  };
  std::vector<std::string> server_sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const std::string target = socket_inode_of(std::stoi(entry.path().filename().string()));
    if (target.rfind("socket:", 0) == 0) server_sockets.push_back(target);
  }
  ASSERT_FALSE(server_sockets.empty());
  std::size_t inherited = 0;
  for (const auto& socket : server_sockets) {
    if (listing.find(socket) != std::string::npos) ++inherited;
  }
  // The test client's own socket (opened by the test, not by the server) may pass; the
  // server's listeners and its accepted connection must not.
  EXPECT_LE(inherited, 1u) << listing;
}

#endif

}  // namespace
}  // namespace tarnwick::channel
