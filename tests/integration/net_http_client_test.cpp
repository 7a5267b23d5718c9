// The HTTP client against a scripted peer on loopback: each connection runs a small script that
// answers byte by byte, holds the line open, or speaks TLS, so every time-out kind, stop and
// download path can be reached on purpose.
#include "net/http_client.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/tasks.hpp"
#include "platform/process.hpp"
#include "support/raw_socket.hpp"
#include "support/wait.hpp"

namespace tarnwick::net {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The longest a script holds a connection open; far above every time-out the tests use, so a
// call that ends with the expected error ended because of its own bound.
constexpr auto kHold = 20s;

class Conn {
 public:
  Conn(testing::RawSocket& socket, const common::StopSignal& release,
       std::function<void(std::string)> record)
      : socket_(socket), release_(release), record_(std::move(record)) {}

  // Reads the request head and its Content-Length body, and records both.
  std::string read_request() {
    std::string data;
    char buf[4096];
    std::size_t head_end = std::string::npos;
    while (head_end == std::string::npos) {
      if (!wait_readable()) return data;
      const long n = socket_.receive_some(buf, sizeof buf);
      if (n <= 0) return data;
      data.append(buf, static_cast<std::size_t>(n));
      head_end = data.find("\r\n\r\n");
    }
    std::size_t length = 0;
    const auto cl = data.find("Content-Length: ");
    if (cl != std::string::npos && cl < head_end) length = std::stoul(data.substr(cl + 16));
    while (data.size() < head_end + 4 + length) {
      if (!wait_readable()) break;
      const long n = socket_.receive_some(buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<std::size_t>(n));
    }
    record_(data);
    return data;
  }

  bool send(std::string_view data) { return socket_.send_all(data); }

  // Keeps the connection open, sending nothing, until the test ends.
  void hold() { release_.wait_for(kHold); }
  // Paces a trickling peer; returns early when the test ends.
  void pause(std::chrono::milliseconds d) { release_.wait_for(d); }
  int fd() const { return socket_.ssl_fd(); }

 private:
  bool wait_readable() { return socket_.wait_readable(std::chrono::seconds(10)); }
  testing::RawSocket& socket_;
  const common::StopSignal& release_;
  std::function<void(std::string)> record_;
};

class ScriptedServer {
 public:
  using Script = std::function<void(Conn&)>;

  explicit ScriptedServer(Script script) : script_(std::move(script)) {
    listener_ = testing::RawSocket::listen_loopback();
    port_ = listener_.local_port();
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~ScriptedServer() {
    release_.set();
    stopping_ = true;
    acceptor_.join();
    listener_.close();
    for (auto& t : workers_) t.join();
  }

  std::string url(const std::string& path = "/", const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  std::size_t connections() const { return connections_; }

 private:
  void accept_loop() {
    while (!stopping_) {
      if (!listener_.wait_readable(std::chrono::milliseconds(20))) continue;
      auto socket = std::make_shared<testing::RawSocket>(listener_.accept());
      if (!socket->valid()) continue;
      ++connections_;
      workers_.emplace_back([this, socket] {
        Conn conn(*socket, release_, [this](std::string r) {
          std::lock_guard<std::mutex> lock(mutex_);
          requests_.push_back(std::move(r));
        });
        script_(conn);
        socket->shutdown_both();
        socket->close();
      });
    }
  }

  Script script_;
  testing::RawSocket listener_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  common::StopSignal release_;
  std::thread acceptor_;
  std::vector<std::thread> workers_;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
};

std::string head(int status, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + extra + "\r\n";
}

std::string reply(int status, const std::string& body, const std::string& extra = "") {
  return head(status, extra + "Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
}

HttpRequest get(const std::string& url, Timeouts t = Timeouts::both(10s)) {
  HttpRequest r;
  r.url = url;
  r.timeouts = t;
  return r;
}

HttpErrorKind kind_of_failure(const std::function<void()>& call) {
  try {
    call();
  } catch (const HttpError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "the call did not fail";
  return HttpErrorKind::transport;
}

// ---- requests, responses, lines ----

TEST(HttpClient, SendsHeadersAndJsonAndReadsTheResponse) {
  ScriptedServer server([](Conn& c) {
    c.read_request();
    c.send(reply(201, R"({"data": {"id": 9007199254740993}})", "X-Trace: abc\r\n"));
  });
  HttpClient client;
  HttpRequest request = get(server.url("/api/sessions?x=1"));
  request.method = "POST";
  request.headers = {{"Authorization", "Bearer t0ken"}, {"X-Device-ID", "0a:1b"}};
  request.json_body(Json{{"name", "张三"}, {"n", 1}});
  HttpResponse response = client.send(request);

  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.header("x-trace"), "abc");
  EXPECT_EQ(response.json()["data"]["id"].get<std::int64_t>(), 9007199254740993);
  const std::string sent = server.requests().at(0);
  EXPECT_THAT(sent, HasSubstr("POST /api/sessions?x=1 HTTP/1.1\r\n"));
  EXPECT_THAT(sent, HasSubstr("\r\nAuthorization: Bearer t0ken\r\n"));
  EXPECT_THAT(sent, HasSubstr("\r\nX-Device-ID: 0a:1b\r\n"));
  EXPECT_THAT(sent, Not(HasSubstr("Expect:")));
  // The body is the JSON text other clients of this back-end send: ASCII, spaced separators.
  EXPECT_THAT(sent, HasSubstr("\r\n\r\n{\"name\": \"\\u5f20\\u4e09\", \"n\": 1}"));
}

TEST(HttpClient, ANonJsonBodyFailsOnlyWhenReadAsJson) {
  ScriptedServer server([](Conn& c) {
    c.read_request();
    c.send(reply(502, "<html>bad gateway</html>"));
  });
  HttpClient client;
  HttpResponse response = client.send(get(server.url()));
  EXPECT_EQ(response.status, 502);
  EXPECT_FALSE(response.ok());
  EXPECT_EQ(response.body, "<html>bad gateway</html>");
  EXPECT_THROW(response.json(), Json::parse_error);
}

TEST(HttpClient, StreamsLinesWhateverTheChunkingAndCollectsErrorPages) {
  ScriptedServer server([](Conn& c) {
    const std::string request = c.read_request();
    if (request.find("GET /error") == 0) {
      c.send(reply(500, R"({"message": "boom"})"));
      return;
    }
    c.send(head(200, "Content-Type: text/event-stream\r\n"));
    // Line breaks fall inside and between writes; the last line has none.
    for (const char* piece : {"data: a\r\n", "da", "ta: b\n\nda", "ta: c\r", "\nlast"}) {
      c.send(piece);
      c.pause(5ms);
    }
  });
  HttpClient client;
  std::vector<std::string> lines;
  long head_status = 0;
  StreamHandlers handlers;
  handlers.on_head = [&](const HttpResponse& h) {
    head_status = h.status;
    return h.status == 200;
  };
  handlers.on_line = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  HttpResponse response = client.stream(get(server.url("/stream")), handlers);
  EXPECT_EQ(head_status, 200);
  EXPECT_THAT(lines, ElementsAre("data: a", "data: b", "", "data: c", "last"));
  EXPECT_TRUE(response.body.empty());

  lines.clear();
  response = client.stream(get(server.url("/error")), handlers);
  EXPECT_EQ(response.status, 500);
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(response.body, R"({"message": "boom"})");
}

TEST(HttpClient, ALineHandlerCanEndTheStreamWithoutAnError) {
  ScriptedServer server([](Conn& c) {
    c.read_request();
    c.send(head(200) + "one\ntwo\n");
    c.hold();
  });
  HttpClient client;
  std::vector<std::string> lines;
  StreamHandlers handlers;
  handlers.on_line = [&](std::string_view line) {
    lines.emplace_back(line);
    return false;
  };
  HttpResponse response = client.stream(get(server.url()), handlers);
  EXPECT_EQ(response.status, 200);
  EXPECT_THAT(lines, ElementsAre("one"));
}

// ---- bounds ----

TEST(HttpClient, EveryKindOfWaitIsBoundedAndNamed) {
  // A port nobody listens on.
  int closed_port = 0;
  {
    ScriptedServer gone([](Conn&) {});
    closed_port = std::stoi(gone.url().substr(std::string("http://127.0.0.1:").size()));
  }
  ScriptedServer silent([](Conn& c) { c.hold(); });  // accepts, reads nothing, says nothing
  ScriptedServer no_answer([](Conn& c) {
    c.read_request();
    c.hold();
  });
  ScriptedServer stalls([](Conn& c) {
    c.read_request();
    c.send(head(200) + "first\n");
    c.hold();
  });
  const auto short_read = Timeouts{10s, 300ms};
  HttpClient client;
  StreamHandlers lines;
  lines.on_line = [](std::string_view) { return true; };

  struct Case {
    const char* name;
    std::function<void()> call;
    HttpErrorKind expected;
  };
  const std::vector<Case> cases = {
      {"refused",
       [&] { client.send(get("http://127.0.0.1:" + std::to_string(closed_port) + "/")); },
       HttpErrorKind::connect_failed},
      // TLS set-up belongs to connecting: a peer that never answers the hello is a connect
      // time-out, whatever the read time-out says.
      {"tls hello unanswered",
       [&] {
         client.send(get(silent.url("/", "https"), Timeouts{300ms, 30s}));
       },
       HttpErrorKind::connect_timeout},
      {"no response", [&] { client.send(get(no_answer.url(), short_read)); },
       HttpErrorKind::response_timeout},
      {"stream stalls", [&] { client.stream(get(stalls.url(), short_read), lines); },
       HttpErrorKind::stream_stalled},
      {"body stalls", [&] { client.send(get(stalls.url(), short_read)); },
       HttpErrorKind::stream_stalled},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(kind_of_failure(c.call), c.expected) << c.name;
  }
}

TEST(HttpClient, TheReadTimeOutBoundsEachWaitNotTheWholeStream) {
  // The read time-out runs on a manual clock that moves only between lines, so what decides a
  // stall is the time the test says passed, never how long a busy machine took.
  struct Case {
    const char* name;
    std::chrono::milliseconds gap;  // clock time after each line
    int lines;
    bool then_close;  // or hold the connection open, sending nothing
    std::optional<HttpErrorKind> failure;
  };
  const std::vector<Case> cases = {
      // 12 gaps of 0.9 s: longer than the 1 s time-out together, but no single wait is.
      {"gaps under the time-out", 900ms, 12, true, std::nullopt},
      // Past the time-out with nothing more coming: a stall, on the clock alone.
      {"a gap past the time-out", 1100ms, 1, false, HttpErrorKind::stream_stalled},
  };
  for (const auto& c : cases) {
    common::ManualClock clock;
    std::atomic<int> allowed{1};
    ScriptedServer server([&](Conn& conn) {
      conn.read_request();
      conn.send(head(200));
      // Each line goes out once the one before it was read, so no read holds two lines.
      for (int i = 0; i < c.lines; ++i) {
        if (!testing::wait_until([&] { return allowed.load() > i; }, 10s)) return;
        conn.send("tick\n");
      }
      if (!c.then_close) conn.hold();
    });
    HttpClientOptions options;
    options.clock = &clock;
    HttpClient client(options);
    int ticks = 0;
    StreamHandlers handlers;
    handlers.on_line = [&](std::string_view) {
      ++ticks;
      clock.advance(c.gap);
      ++allowed;
      return true;
    };
    std::optional<HttpErrorKind> failure;
    try {
      client.stream(get(server.url(), Timeouts{10s, 1s}), handlers);
    } catch (const HttpError& e) {
      failure = e.kind();
    }
    EXPECT_EQ(ticks, c.lines) << c.name;
    EXPECT_EQ(failure, c.failure) << c.name;
  }
}

TEST(HttpClient, AStopEndsAStreamAtOnceNotAtTheNextLine) {
  ScriptedServer server([](Conn& c) {
    c.read_request();
    c.send(head(200) + "first\n");
    c.hold();
  });
  HttpClient client;
  common::StopSignal stop;
  std::atomic<bool> first_seen{false};
  std::thread stopper([&] {
    ASSERT_TRUE(testing::wait_until([&] { return first_seen.load(); }));
    stop.set();
  });
  StreamHandlers handlers;
  handlers.stop.signal = &stop;
  handlers.on_line = [&](std::string_view) {
    first_seen = true;
    return true;
  };
  // No second line ever comes and the read time-out is far away: only the stop can end it.
  EXPECT_EQ(
      kind_of_failure([&] { client.stream(get(server.url(), Timeouts::both(30s)), handlers); }),
      HttpErrorKind::cancelled);
  stopper.join();
}

TEST(HttpClient, AStopPredicateEndsTheWaitForAResponse) {
  ScriptedServer server([](Conn& c) {
    c.read_request();
    c.hold();
  });
  HttpClient client;
  std::atomic<bool> stop{false};
  StopCheck check;
  check.predicate = [&] { return stop.load(); };
  std::thread stopper([&] {
    ASSERT_TRUE(testing::wait_until([&] { return server.requests().size() == 1; }));
    stop = true;
  });
  EXPECT_EQ(kind_of_failure([&] { client.send(get(server.url(), Timeouts::both(30s)), check); }),
            HttpErrorKind::cancelled);
  stopper.join();
}

// ---- downloads ----

class DownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tarnwick-download-" + std::to_string(tarnwick::platform::current_process_id()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    payload_.resize(200000);
    for (std::size_t i = 0; i < payload_.size(); ++i) payload_[i] = static_cast<char>(i * 7);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::filesystem::path dir_;
  std::string payload_;
};

TEST_F(DownloadTest, WritesTheBodyWithProgressUpToTheTotal) {
  ScriptedServer server([this](Conn& c) {
    c.read_request();
    c.send(head(200, "Content-Length: " + std::to_string(payload_.size()) + "\r\n"));
    for (std::size_t off = 0; off < payload_.size(); off += 50000) {
      c.send(std::string_view(payload_).substr(off, 50000));
      c.pause(5ms);
    }
  });
  HttpClient client;
  std::vector<std::pair<std::int64_t, std::int64_t>> progress;
  const auto target = dir_ / "setup.exe";
  HttpResponse response = client.download(get(server.url("/setup.exe")), target,
                                          [&](std::int64_t got, std::int64_t total) {
                                            progress.emplace_back(got, total);
                                            return true;
                                          });
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(read_file(target), payload_);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.back().first, 200000);
  EXPECT_EQ(progress.back().second, 200000);
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GT(progress[i].first, progress[i - 1].first);
  }
}

TEST_F(DownloadTest, CancelLeavesNoPartialFile) {
  ScriptedServer server([this](Conn& c) {
    c.read_request();
    c.send(head(200, "Content-Length: " + std::to_string(payload_.size()) + "\r\n"));
    c.send(std::string_view(payload_).substr(0, 50000));
    c.hold();
  });
  HttpClient client;
  const auto by_progress = dir_ / "a.bin";
  EXPECT_EQ(kind_of_failure([&] {
              client.download(get(server.url()), by_progress,
                              [](std::int64_t, std::int64_t) { return false; });
            }),
            HttpErrorKind::cancelled);
  EXPECT_FALSE(std::filesystem::exists(by_progress));

  // A stop while the rest of the body is awaited.
  const auto by_stop = dir_ / "b.bin";
  common::StopSignal stop;
  StopCheck check;
  check.signal = &stop;
  EXPECT_EQ(kind_of_failure([&] {
              client.download(
                  get(server.url(), Timeouts::both(30s)), by_stop,
                  [&](std::int64_t got, std::int64_t) {
                    if (got >= 50000) stop.set();
                    return true;
                  },
                  check);
            }),
            HttpErrorKind::cancelled);
  EXPECT_FALSE(std::filesystem::exists(by_stop));
}

TEST_F(DownloadTest, AnErrorStatusWritesNoFile) {
  ScriptedServer server([](Conn& c) {
    c.read_request();
    c.send(reply(404, "not here"));
  });
  HttpClient client;
  const auto target = dir_ / "missing.bin";
  HttpResponse response = client.download(get(server.url()), target);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "not here");
  EXPECT_FALSE(std::filesystem::exists(target));
}

// ---- cookies ----

TEST(HttpClient, CookiesFromResponsesGoBackAndCanBeShared) {
  ScriptedServer server([](Conn& c) {
    const std::string request = c.read_request();
    if (request.find("GET /room") == 0) {
      c.send(reply(200, "ok", "Set-Cookie: ttwid=abc123; Path=/; HttpOnly\r\n"));
    } else {
      c.send(reply(200, "ok"));
    }
  });
  auto jar = std::make_shared<CookieJar>();
  HttpClientOptions shared;
  shared.cookies = jar;
  HttpClient first(shared);
  HttpClient second(shared);
  HttpClient separate;

  first.send(get(server.url("/room")));
  EXPECT_EQ(jar->value("ttwid"), "abc123");
  EXPECT_EQ(jar->value("ttwid", "127.0.0.1"), "abc123");
  EXPECT_EQ(jar->value("ttwid", "example.com"), std::nullopt);
  first.send(get(server.url("/a")));
  second.send(get(server.url("/b")));
  separate.send(get(server.url("/c")));

  const auto sent = server.requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_THAT(sent[1], HasSubstr("\r\nCookie: ttwid=abc123\r\n"));
  EXPECT_THAT(sent[2], HasSubstr("\r\nCookie: ttwid=abc123\r\n"));
  EXPECT_THAT(sent[3], Not(HasSubstr("Cookie:")));

  Cookie added;
  added.domain = "127.0.0.1";
  added.name = "sessionid";
  added.value = "s1";
  jar->add(added);
  second.send(get(server.url("/d")));
  EXPECT_THAT(server.requests().back(), HasSubstr("sessionid=s1"));
  jar->clear();
  EXPECT_TRUE(jar->cookies().empty());
}

// ---- TLS ----

struct TlsIdentity {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{nullptr, X509_free};
};

TlsIdentity self_signed_for_loopback() {
  TlsIdentity id;
  id.key.reset(EVP_EC_gen("P-256"));
  id.cert.reset(X509_new());
  X509* cert = id.cert.get();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, id.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_basic_constraints, "critical,CA:TRUE"},
                            std::pair{NID_subject_alt_name, "IP:127.0.0.1"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, id.key.get(), EVP_sha256());
  return id;
}

TEST(HttpClient, TlsIsVerifiedAndOnlyATrustedAuthorityPasses) {
  TlsIdentity id = self_signed_for_loopback();
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_server_method()),
                                                        SSL_CTX_free);
  SSL_CTX_use_certificate(ctx.get(), id.cert.get());
  SSL_CTX_use_PrivateKey(ctx.get(), id.key.get());
  ScriptedServer server([&](Conn& c) {
    SSL* ssl = SSL_new(ctx.get());
    SSL_set_fd(ssl, c.fd());
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      std::string request;
      while (request.find("\r\n\r\n") == std::string::npos) {
        const int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const std::string answer = reply(200, "secure");
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  });

  HttpClient platform_store;
  EXPECT_EQ(kind_of_failure([&] { platform_store.send(get(server.url("/", "https"))); }),
            HttpErrorKind::tls);

  const auto ca =
      std::filesystem::temp_directory_path() /
      ("tarnwick-ca-" + std::to_string(tarnwick::platform::current_process_id()) + ".pem");
  {
    std::unique_ptr<FILE, decltype(&std::fclose)> out(std::fopen(ca.string().c_str(), "w"),
                                                      std::fclose);
    PEM_write_X509(out.get(), id.cert.get());
  }
  HttpClientOptions options;
  options.ca_file = ca;
  HttpClient trusting(options);
  HttpResponse response = trusting.send(get(server.url("/", "https")));
  std::filesystem::remove(ca);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "secure");
}

}  // namespace
}  // namespace tarnwick::net
