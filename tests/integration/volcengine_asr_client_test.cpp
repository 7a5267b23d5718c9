// The streaming session against the speech-service simulator on loopback, over ws and wss.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "fakes/speech_simulator.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "speech/volcengine_asr_client.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace tarnwick::speech {
namespace {

namespace net = boost::asio;
using fakes::SimStep;
using fakes::SimUtterance;
using fakes::SpeechSimulator;
using fakes::SpeechSimulatorOptions;
using std::chrono::milliseconds;

constexpr auto kBound = std::chrono::seconds(10);
const std::string kKey = "sim-key-1";

// ---- a test CA and a server certificate made on the spot ------------------------------------

struct Pki {
  std::string ca_pem;
  std::string cert_pem;  // for "localhost" only
  std::string key_pem;
};

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  ASSERT_NE(ext, nullptr);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

Cert make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, long serial,
               bool ca) {
  Cert cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn),
                             -1, -1, 0);
  X509* signer = issuer ? issuer : cert.get();
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  if (ca) {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
    add_ext(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_ext(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
    add_ext(cert.get(), signer, NID_ext_key_usage, "serverAuth");
    add_ext(cert.get(), signer, NID_subject_alt_name, "DNS:localhost");
  }
  X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256());
  return cert;
}

std::string pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

Pki make_pki() {
  Key ca_key(EVP_EC_gen("P-256"));
  Key server_key(EVP_EC_gen("P-256"));
  Cert ca = make_cert(ca_key.get(), "Speech Test CA", nullptr, nullptr, 1, true);
  Cert server = make_cert(server_key.get(), "localhost", ca.get(), ca_key.get(), 2, false);
  return Pki{pem(ca.get()), pem(server.get()), pem(server_key.get())};
}

// Points OpenSSL's default trust store at one PEM file while alive.
class TrustFile {
 public:
  explicit TrustFile(const std::string& pem_text) {
    path_ = std::filesystem::temp_directory_path() /
            ("speech-ca-" + std::to_string(tarnwick::platform::current_process_id()) + "-" +
             std::to_string(counter_++) + ".pem");
    std::ofstream(path_) << pem_text;
    const char* old = std::getenv("SSL_CERT_FILE");
    if (old) previous_ = old;
    tarnwick::platform::set_env("SSL_CERT_FILE", path_.string());
  }
  ~TrustFile() {
    if (previous_) {
      tarnwick::platform::set_env("SSL_CERT_FILE", *previous_);
    } else {
      tarnwick::platform::unset_env("SSL_CERT_FILE");
    }
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }

 private:
  static inline int counter_ = 0;
  std::filesystem::path path_;
  std::optional<std::string> previous_;
};

// ---- the session's event loop ---------------------------------------------------------------

class Loop {
 public:
  Loop() : guard_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~Loop() {
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  net::io_context& io() { return io_; }

  // Runs `fn` on the loop and waits for it.
  template <class Fn>
  void run(Fn fn) {
    std::promise<void> done;
    net::post(io_, [&] {
      fn();
      done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(kBound), std::future_status::ready);
  }

  // Starts an operation on the loop and waits for its completion.
  AsrError await(const std::function<void(VolcengineAsrClient::Completion)>& start) {
    auto result = std::make_shared<std::promise<AsrError>>();
    auto future = result->get_future();
    net::post(io_,
              [start, result] { start([result](const AsrError& e) { result->set_value(e); }); });
    if (future.wait_for(kBound) != std::future_status::ready) {
      ADD_FAILURE() << "operation did not complete within its bound";
      return AsrError("not completed", false);
    }
    return future.get();
  }

 private:
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::thread thread_;
};

struct Delivery {
  std::string full_text;
  std::vector<AsrSegment> segments;
};

// One session object, its callback's deliveries and its receive loop.
class Session {
 public:
  Session(Loop& loop, const std::string& url, const std::string& key = kKey) : loop_(loop) {
    loop_.run([&] {
      client_ = std::make_unique<VolcengineAsrClient>(
          loop_.io(), url, VolcengineConfig{key},
          [this](const std::string& full_text, const std::vector<AsrSegment>& segments) {
            std::lock_guard lock(mutex_);
            deliveries_.push_back({full_text, segments});
          });
    });
  }
  ~Session() {
    loop_.run([&] { client_.reset(); });
  }

  VolcengineAsrClient& client() { return *client_; }

  AsrError connect() {
    return loop_.await([this](auto done) { client_->async_create_connection(done); });
  }
  AsrError full_request() {
    return loop_.await([this](auto done) { client_->async_send_full_client_request(done); });
  }
  // Connects, sends the full request and starts the receive loop, as the owner does.
  void open() {
    ASSERT_FALSE(connect());
    ASSERT_FALSE(full_request());
    loop_.run([this] {
      client_->async_recv_messages([this] { receive_ended_ = true; });
      client_->set_running(true);
    });
  }
  AsrError send(std::string pcm, bool is_last = false) {
    return loop_.await(
        [this, pcm, is_last](auto done) { client_->async_send_audio_data(pcm, is_last, done); });
  }
  AsrError close() {
    return loop_.await([this](auto done) { client_->async_close(done); });
  }
  void set_running(bool running) {
    loop_.run([&] { client_->set_running(running); });
  }
  template <class T, class Fn>
  T read(Fn fn) {
    T out{};
    loop_.run([&] { out = fn(*client_); });
    return out;
  }
  std::int32_t seq() {
    return read<std::int32_t>([](VolcengineAsrClient& c) { return c.seq(); });
  }

  bool receive_ended() const { return receive_ended_; }
  bool wait_receive_ended() {
    return testing::wait_until([this] { return receive_ended_.load(); });
  }
  std::vector<Delivery> deliveries() const {
    std::lock_guard lock(mutex_);
    return deliveries_;
  }
  bool wait_deliveries(std::size_t n) {
    return testing::wait_until([&] { return deliveries().size() >= n; });
  }

 private:
  Loop& loop_;
  std::unique_ptr<VolcengineAsrClient> client_;
  mutable std::mutex mutex_;
  std::vector<Delivery> deliveries_;
  std::atomic<bool> receive_ended_{false};
};

std::string pcm_block(std::size_t samples, std::int16_t value = 100) {
  std::string out;
  for (std::size_t i = 0; i < samples; ++i) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>((value >> 8) & 0xFF));
  }
  return out;
}

std::vector<std::string> texts(const std::vector<Delivery>& deliveries) {
  std::vector<std::string> out;
  for (const auto& d : deliveries) out.push_back(d.full_text);
  return out;
}

SpeechSimulatorOptions plain_options(bool live = false) {
  SpeechSimulatorOptions options;
  options.accepted_key = kKey;
  options.live = live;
  return options;
}

SpeechSimulatorOptions tls_options(const Pki& pki) {
  SpeechSimulatorOptions options;
  options.accepted_key = kKey;
  options.cert_pem = pki.cert_pem;
  options.key_pem = pki.key_pem;
  options.url_host = "localhost";
  return options;
}

// The whole life of one session, as the transcription client leads it: results while audio
// flows, then the stop with one end-of-stream frame and the close.
void run_whole_session(SpeechSimulator& sim) {
  sim.set_script({
      SimStep::result_after(1, {{"你", 0, 300, false}}),
      SimStep::result_after(2, {{"你", 0, 300, false}}),  // a repeat: not delivered again
      SimStep::result_after(3, {{"你好。", 0, 800, true}, {"今天", 900, 1200, false}}),
  });
  testing::LogCapture logs;
  Loop loop;
  Session session(loop, sim.url());
  session.open();
  EXPECT_TRUE(logs.contains("Connected to " + sim.url()));
  EXPECT_TRUE(logs.contains("Sent full client request"));
  EXPECT_TRUE(logs.contains("Received response: {\"code\": 0, \"event\": 0"));

  for (int i = 0; i < 4; ++i) ASSERT_FALSE(session.send(pcm_block(3200)));
  ASSERT_TRUE(session.wait_deliveries(2));

  session.set_running(false);
  ASSERT_FALSE(session.send("", true));
  EXPECT_FALSE(session.close());
  ASSERT_TRUE(session.wait_receive_ended());
  EXPECT_FALSE(session.read<bool>([](auto& c) { return c.recording(); }));
  EXPECT_FALSE(session.read<bool>([](auto& c) { return c.is_connection_open(); }));
  EXPECT_EQ(session.seq(), 7);

  const auto deliveries = session.deliveries();
  EXPECT_THAT(texts(deliveries), ::testing::ElementsAre("你", "你好。 今天"));
  ASSERT_EQ(deliveries.at(1).segments.size(), 2u);
  EXPECT_EQ(deliveries[1].segments[0], (AsrSegment{"你好。", 0.0, 0.8, true}));
  EXPECT_EQ(deliveries[1].segments[1], (AsrSegment{"今天", 0.9, 1.2, false}));

  ASSERT_TRUE(testing::wait_until([&] { return sim.connections().at(0).ended; }));
  const auto record = sim.connections().at(0);
  EXPECT_THAT(record.violations, ::testing::IsEmpty());
  EXPECT_TRUE(record.authorized);
  EXPECT_EQ(record.target, SpeechSimulator::kPath);
  EXPECT_EQ(record.headers.at("x-api-key"), kKey);
  EXPECT_THAT(record.sequences, ::testing::ElementsAre(1, 2, 3, 4, 5, -6));
  EXPECT_EQ(record.frames.at(1).header[1], 0x21);
  EXPECT_EQ(record.frames.at(5).header[1], 0x23);
  EXPECT_EQ(record.audio_bytes, 4u * 6400u);
  EXPECT_EQ(record.end_of_stream_frames, 1);
  EXPECT_TRUE(record.client_closed);
  EXPECT_TRUE(record.full_request.has_value());
  EXPECT_THAT(record.finals_sent, ::testing::ElementsAre("你好。"));
  EXPECT_EQ(record.finals_in_last_package, 0u);
}

TEST(AsrSession, WholeSessionOverPlainWebSocket) {
  SpeechSimulator sim(plain_options());
  run_whole_session(sim);
}

TEST(AsrSession, WholeSessionOverTlsWithATestCa) {
  const Pki pki = make_pki();
  TrustFile trust(pki.ca_pem);
  SpeechSimulator sim(tls_options(pki));
  ASSERT_EQ(sim.url().rfind("wss://localhost:", 0), 0u);
  run_whole_session(sim);
}

TEST(AsrSession, TlsRefusesAnUntrustedCertificateOrAnotherHostName) {
  const Pki pki = make_pki();
  const Pki other = make_pki();
  SpeechSimulator sim(tls_options(pki));
  testing::LogCapture logs;
  Loop loop;
  {
    TrustFile trust(other.ca_pem);
    Session session(loop, sim.url());
    const AsrError error = session.connect();
    EXPECT_TRUE(error);
    EXPECT_FALSE(session.read<bool>([](auto& c) { return c.recording(); }));
  }
  {
    // Trusted CA, but the certificate names localhost and the URL an address.
    TrustFile trust(pki.ca_pem);
    Session session(loop, "wss://127.0.0.1:" + std::to_string(sim.port()) + "/x");
    EXPECT_TRUE(session.connect());
  }
  EXPECT_TRUE(logs.contains("Failed to connect to WebSocket: TLS handshake: "));
  EXPECT_EQ(sim.accepted_count(), 0u);
}

TEST(AsrSession, AUpgradeWithAWrongKeyIsRefused) {
  SpeechSimulator sim(plain_options());
  Loop loop;
  Session session(loop, sim.url(), "wrong-key");
  const AsrError error = session.connect();
  EXPECT_TRUE(error);
  EXPECT_FALSE(session.read<bool>([](auto& c) { return c.has_connection(); }));
  ASSERT_EQ(sim.connection_count(), 1u);
  EXPECT_FALSE(sim.connections()[0].authorized);
  EXPECT_THAT(sim.connections()[0].violations, ::testing::Contains("x-api-key not accepted"));
}

TEST(AsrSession, ConnectIsBoundedAgainstASlowAcceptance) {
  SpeechSimulator sim(plain_options());
  Loop loop;
  sim.set_accept_delay(milliseconds(200));
  {
    Session session(loop, sim.url());
    EXPECT_FALSE(session.connect());
  }
  // Far beyond the connect bound: the connect gives up long before the acceptance.
  sim.set_accept_delay(std::chrono::minutes(5));
  Session session(loop, sim.url());
  loop.run([&] { session.client().set_connect_timeout(milliseconds(300)); });
  const AsrError error = session.connect();
  EXPECT_TRUE(error);
  EXPECT_THAT(error.message(), ::testing::HasSubstr("timed out"));
}

// A loop that goes away with an opening under way takes the opening with it: what the
// connection's completion holds is freed, not kept by the client and the opening holding each
// other.
TEST(AsrSession, AnOpeningEndedWithItsLoopFreesItsCompletion) {
  SpeechSimulator sim(plain_options());
  sim.set_accept_delay(std::chrono::minutes(5));
  auto held = std::make_shared<int>(0);
  const std::weak_ptr<int> watch = held;
  {
    net::io_context io;
    auto client = std::make_unique<VolcengineAsrClient>(io, sim.url(), VolcengineConfig{kKey});
    client->async_create_connection([held = std::move(held)](const AsrError&) {});
    const auto until = std::chrono::steady_clock::now() + kBound;
    while (sim.connection_count() == 0 && std::chrono::steady_clock::now() < until) {
      io.run_for(milliseconds(10));
    }
    ASSERT_EQ(sim.connection_count(), 1u);  // waiting for the upgrade's answer
    client.reset();
  }
  EXPECT_TRUE(watch.expired());
}

TEST(AsrSession, AddressesThatNameNoWebSocketFailWithoutANetworkStep) {
  struct Case {
    std::string url;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"not a url", "invalid URL: not a url"},
      {"https://example.test/x", "unsupported URL scheme: https"},
      {"ws:///only/a/path", "URL without a host: ws:///only/a/path"},
  };
  tarnwick::testing::LogCapture logs;
  Loop loop;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Session session(loop, c.url);
    const AsrError error = session.connect();
    EXPECT_EQ(error.message(), c.message);
    EXPECT_TRUE(logs.contains("Failed to connect to WebSocket: " + c.message));
  }
}

// How the receive loop ends, and what it delivered first.
TEST(AsrSession, ReceiveLoopEndsOnTheServiceSignals) {
  struct Case {
    const char* name;
    std::vector<SimStep> script;
    int frames;  // audio frames sent
    std::vector<std::string> delivered;
    const char* log;
  };
  const std::string short_frame("\x11\x91\x11\x00\x00", 5);
  const Case cases[] = {
      {"last packet, after its utterances",
       {SimStep::result_after(1, {{"好", 0, 100, true}}, true)},
       1,
       {"好"},
       nullptr},
      {"error frame", {SimStep::error_after(1, 45000081, "bad audio")}, 1, {}, nullptr},
      {"close handshake", {SimStep::close_after(1)}, 1, {}, "WebSocket connection closed"},
      {"abrupt drop", {SimStep::drop_after(1)}, 1, {}, "WebSocket error: "},
      {"unparseable frame",
       {SimStep::raw_after(1, short_frame)},
       1,
       {},
       "Error receiving messages: "},
      {"a repeated interim does not end the loop even with the last-packet flag",
       {SimStep::result_after(1, {{"甲", 0, 100, false}}),
        SimStep::result_after(2, {{"甲", 0, 100, false}}, true),
        SimStep::result_after(3, {{"甲乙", 0, 200, true}}, true)},
       3,
       {"甲", "甲乙"},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SpeechSimulator sim(plain_options());
    sim.set_script(c.script);
    testing::LogCapture logs;
    Loop loop;
    Session session(loop, sim.url());
    session.open();
    // Answers come back in the order of the frames, so the frames need not wait for them.
    for (int i = 0; i < c.frames; ++i) ASSERT_FALSE(session.send(pcm_block(1600)));
    ASSERT_TRUE(session.wait_receive_ended());
    EXPECT_EQ(texts(session.deliveries()), c.delivered);
    EXPECT_FALSE(session.read<bool>([](auto& client) { return client.recording(); }));
    if (c.log) {
      EXPECT_TRUE(logs.contains(c.log));
    }
  }
}

TEST(AsrSession, MessageAfterTheOwnerStoppedIsNotDelivered) {
  SpeechSimulator sim(plain_options());
  sim.set_script({SimStep::result_after(2, {{"迟到", 0, 100, true}})});
  Loop loop;
  Session session(loop, sim.url());
  session.open();
  ASSERT_FALSE(session.send(pcm_block(1600)));
  session.set_running(false);
  ASSERT_FALSE(session.send(pcm_block(1600)));
  ASSERT_TRUE(session.wait_receive_ended());
  EXPECT_THAT(session.deliveries(), ::testing::IsEmpty());
}

TEST(AsrSession, AFailedSendDoesNotConsumeASequenceNumber) {
  SpeechSimulator sim(plain_options());
  sim.set_script({SimStep::drop_after(1)});
  Loop loop;
  Session session(loop, sim.url());
  session.open();
  EXPECT_EQ(session.seq(), 2);
  ASSERT_FALSE(session.send(pcm_block(1600)));
  EXPECT_EQ(session.seq(), 3);
  ASSERT_TRUE(session.wait_receive_ended());

  const AsrError error = session.send(pcm_block(1600));
  EXPECT_TRUE(error);
  EXPECT_TRUE(error.is_connection_closing());
  EXPECT_EQ(session.seq(), 3);
  const AsrError end_of_stream = session.send("", true);
  EXPECT_TRUE(end_of_stream.is_connection_closing());
  EXPECT_EQ(session.seq(), 3);
  // Closing what is already gone is not a failure.
  EXPECT_FALSE(session.close());
}

TEST(AsrSession, APeerThatDropsTcpDuringTheCloseIsANormalEnd) {
  const Pki pki = make_pki();
  TrustFile trust(pki.ca_pem);
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    SpeechSimulatorOptions options = tls ? tls_options(pki) : SpeechSimulatorOptions{};
    options.accepted_key = kKey;
    SpeechSimulator sim(options);
    sim.set_drop_on_client_close(true);
    Loop loop;
    Session session(loop, sim.url());
    session.open();
    ASSERT_FALSE(session.send(pcm_block(1600)));
    session.set_running(false);
    const AsrError error = session.close();
    EXPECT_FALSE(error) << error.message();
    ASSERT_TRUE(session.wait_receive_ended());
    ASSERT_TRUE(testing::wait_until([&] { return sim.connections().at(0).client_closed; }));
  }
}

TEST(SpeechSimulator, LiveModeReportsVoiceSegmentsFromTheAudio) {
  SpeechSimulator sim(plain_options(/*live=*/true));
  Loop loop;
  Session session(loop, sim.url());
  session.open();
  // 0.6 s of a tone at a quarter of full scale (-15 dB RMS), then a second of silence.
  std::string tone;
  for (int i = 0; i < 3200; ++i) {
    const auto v =
        static_cast<std::int16_t>(std::lround(8192 * std::sin(i * 2 * std::numbers::pi / 32)));
    tone.push_back(static_cast<char>(v & 0xFF));
    tone.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(session.send(tone));
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(session.send(pcm_block(3200, 0)));
  ASSERT_TRUE(testing::wait_until([&] {
    const auto d = session.deliveries();
    return !d.empty() && d.back().segments.back().completed;
  }));
  const auto deliveries = session.deliveries();
  const std::string line = "大家好，欢迎来到今天的直播间。";
  EXPECT_EQ(deliveries.front().full_text, line + "（语音片段 1，0.0–0.2 秒，音量 -15 dB）");
  const std::string final_text = line + "（语音片段 1，0.0–0.6 秒，音量 -15 dB）";
  EXPECT_EQ(deliveries.back().full_text, final_text);
  EXPECT_EQ(deliveries.back().segments.back(), (AsrSegment{final_text, 0.0, 0.6, true}));
  for (std::size_t i = 0; i + 1 < deliveries.size(); ++i) {
    EXPECT_FALSE(deliveries[i].segments.back().completed) << i;
  }
  EXPECT_THAT(sim.connections().at(0).violations, ::testing::IsEmpty());

  // The final, repeated in every later answer, counts once among the finals written; the end of
  // the stream closes the next segment, and the answer to it carries that final too.
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(session.send(tone));
  ASSERT_FALSE(session.send(pcm_block(3200, 0)));
  session.set_running(false);
  ASSERT_FALSE(session.send("", true));
  EXPECT_FALSE(session.close());
  ASSERT_TRUE(testing::wait_until([&] { return sim.connections().at(0).ended; }));
  const auto record = sim.connections().at(0);
  ASSERT_EQ(record.finals_sent.size(), 2u);
  EXPECT_EQ(record.finals_sent[0], final_text);
  EXPECT_EQ(record.finals_in_last_package, 1u);
}

}  // namespace
}  // namespace tarnwick::speech
