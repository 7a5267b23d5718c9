// The local certificate authority against the Windows trust store for real: certutil (the stand-in
// that scripts/test-windows puts into the Wine prefix, working on crypt32's current-user root
// store), the whole certificate pre-flight with its relaunch decision and error pages, and curl's
// use of the system store for https.
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/secure_channel.hpp"
#include "channel/certificates.hpp"
#include "fakes/test_certificates.hpp"
#include "net/http_client.hpp"
#include "platform/cert_store.hpp"
#include "support/log_capture.hpp"
#include "support/raw_socket.hpp"
#include "unit/channel/cert_test_util.hpp"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using channel::testing::EnvOverride;
using channel::testing::OsOverride;
using channel::testing::PackagedBuild;
using channel::testing::TempDir;

bool has_system_certutil() {
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return n > 0 && n < MAX_PATH &&
         std::filesystem::exists(std::filesystem::path(std::wstring(dir, n)) / "certutil.exe");
}

std::vector<BYTE> der_of_pem(const std::string& pem) {
  std::vector<BYTE> der(pem.size());
  DWORD size = static_cast<DWORD>(der.size());
  if (!CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                            der.data(), &size, nullptr, nullptr)) {
    throw std::runtime_error("not a PEM certificate");
  }
  der.resize(size);
  return der;
}

std::vector<BYTE> bytes_of_hex(const std::string& hex) {
  std::vector<BYTE> out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<BYTE>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return out;
}

// The current user's root store as crypt32 itself sees it, opened afresh for every question so
// that what other processes added since is seen.
class UserRootStore {
 public:
  bool open() const {
    HCERTSTORE store = open_store();
    if (store != nullptr) CertCloseStore(store, 0);
    return store != nullptr;
  }
  bool contains(const std::string& thumbprint) const {
    HCERTSTORE store = open_store();
    PCCERT_CONTEXT found = find(store, thumbprint);
    if (found != nullptr) CertFreeCertificateContext(found);
    CertCloseStore(store, 0);
    return found != nullptr;
  }
  bool add_pem(const std::string& pem) {
    std::vector<BYTE> der = der_of_pem(pem);
    HCERTSTORE store = open_store();
    const bool added = CertAddEncodedCertificateToStore(
                           store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                           CERT_STORE_ADD_REPLACE_EXISTING, nullptr) != FALSE;
    CertCloseStore(store, 0);
    return added;
  }
  void remove(const std::string& thumbprint) {
    HCERTSTORE store = open_store();
    if (PCCERT_CONTEXT found = find(store, thumbprint)) CertDeleteCertificateFromStore(found);
    CertCloseStore(store, 0);
  }

 private:
  static HCERTSTORE open_store() {
    return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                         L"Root");
  }
  static PCCERT_CONTEXT find(HCERTSTORE store, const std::string& thumbprint) {
    std::vector<BYTE> hash = bytes_of_hex(thumbprint);
    CRYPT_HASH_BLOB blob{static_cast<DWORD>(hash.size()), hash.data()};
    return CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob,
                                      nullptr);
  }
};

std::string thumbprint_of_pem(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  channel::Certificate cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  return channel::certificate_thumbprint(cert.get());
}

// What curl's native CA option reads: the ROOT system store as a whole.
bool in_system_root_store(const std::string& thumbprint) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (store == nullptr) return false;
  std::vector<BYTE> hash = bytes_of_hex(thumbprint);
  CRYPT_HASH_BLOB blob{static_cast<DWORD>(hash.size()), hash.data()};
  PCCERT_CONTEXT found =
      CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
  if (found != nullptr) CertFreeCertificateContext(found);
  CertCloseStore(store, 0);
  return found != nullptr;
}

class TrustStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!has_system_certutil()) {
      GTEST_SKIP() << "Wine has no certutil.exe; scripts/test-windows puts the stand-in into "
                      "the prefix";
    }
    ASSERT_TRUE(roots_.open());
  }
  void TearDown() override {
    for (const auto& thumbprint : added_) roots_.remove(thumbprint);
  }

  // The pre-flight of a packaged Windows build, on this test's folder and the system store, with
  // the relaunch's process start recorded instead of made.
  app::PreflightOutcome preflight() {
    app::PreflightHooks hooks;
    hooks.prepare_certificates = [this] {
      channel::WssPreparationInputs in;
      in.windows_packaged = true;
      in.frontend_mode = "remote";
      in.cert_dir = [this] { return dir_.path(); };
      in.store = store_;
      const channel::WssCertificateResult result = channel::prepare_windows_wss_certificates(in);
      if (result.root_thumbprint) added_.push_back(*result.root_thumbprint);
      return result;
    };
    hooks.relaunch = [this](const std::string& reason) {
      app::relaunch_current_process(
          reason, [this](const platform::ProcessLaunch& l) { launches_.push_back(l); });
    };
    return app::prepare_windows_remote_wss_environment(hooks);
  }

  OsOverride windows_{platform::Os::windows};
  PackagedBuild packaged_;
  TempDir dir_;
  EnvOverride mode_{"DESKTOP_FRONTEND_MODE", "remote"};
  EnvOverride restarted_{app::CERT_RESTART_ENV, std::nullopt};
  EnvOverride misbehaviour_{"TARNWICK_CERTUTIL_STANDIN", std::nullopt};
  std::shared_ptr<platform::CertStore> store_ = platform::system_cert_store();
  UserRootStore roots_;
  std::vector<std::string> added_;
  std::vector<platform::ProcessLaunch> launches_;
  testing::LogCapture log_;
};

TEST_F(TrustStore, OurRootIsAddedToTheUserRootStoreAndFoundThere) {
  const channel::PrivateKey key = channel::generate_private_key();
  const channel::Certificate root = channel::build_root_certificate(key.get());
  const std::string thumbprint = channel::certificate_thumbprint(root.get());
  const std::filesystem::path file = dir_.path() / "root-ca.pem";
  channel::write_certificate(root.get(), file);
  EXPECT_FALSE(channel::is_root_certificate_trusted(root.get(), *store_));

  added_.push_back(thumbprint);
  ASSERT_TRUE(channel::install_root_certificate(file, *store_));
  EXPECT_TRUE(log_.contains("✅ Root CA 已安装到 CurrentUser\\Root"));
  EXPECT_TRUE(roots_.contains(thumbprint)) << "crypt32 itself finds it";
  EXPECT_TRUE(channel::is_root_certificate_trusted(root.get(), *store_));

  // Installing again is fine; gone from the store, it is no longer trusted.
  EXPECT_TRUE(channel::install_root_certificate(file, *store_));
  roots_.remove(thumbprint);
  EXPECT_FALSE(channel::is_root_certificate_trusted(root.get(), *store_));
}

TEST_F(TrustStore, AFirstStartTrustsTheRootRelaunchesOnceAndTheRelaunchedStartProceeds) {
  const app::PreflightOutcome first = preflight();
  ASSERT_EQ(first.action, app::PreflightAction::exit_process) << first.error_html;
  ASSERT_EQ(launches_.size(), 1u);
  const auto& env = launches_.front().environment;
  EXPECT_NE(std::find(env.begin(), env.end(), std::string(app::CERT_RESTART_ENV) + "=1"),
            env.end());
  ASSERT_EQ(added_.size(), 1u);
  EXPECT_TRUE(roots_.contains(added_.front()));
  for (const char* file :
       {"root-ca.pem", "root-ca-key.pem", "localhost.pem", "localhost-key.pem"}) {
    EXPECT_TRUE(std::filesystem::exists(dir_.path() / file)) << file;
  }

  // The relaunched process finds the same root trusted and opens the main window.
  EnvOverride relaunched(app::CERT_RESTART_ENV, "1");
  const app::PreflightOutcome second = preflight();
  EXPECT_EQ(second.action, app::PreflightAction::proceed) << second.error_html;
  EXPECT_EQ(launches_.size(), 1u);
  EXPECT_TRUE(log_.contains("复用现有 Root CA"));
  EXPECT_TRUE(log_.contains("Root CA 已受信，thumbprint=" + added_.front()));
}

TEST_F(TrustStore, ARelaunchedStartThatStillNeedsARestartShowsThePageInsteadOfRelaunching) {
  EnvOverride relaunched(app::CERT_RESTART_ENV, "1");
  const app::PreflightOutcome outcome = preflight();
  EXPECT_EQ(outcome.action, app::PreflightAction::show_error_page);
  EXPECT_NE(outcome.error_html.find("本地安全连接尚未生效"), std::string::npos);
  EXPECT_TRUE(launches_.empty());
}

TEST_F(TrustStore, ACertutilThatFailsOrStoresNothingEndsOnTheErrorPage) {
  struct Case {
    const char* misbehaviour;
    const char* page_text;
    const char* log_text;
  };
  for (const Case& c : {
           Case{"fail-addstore", "无法将本地 Root CA 导入 Windows 当前用户受信任根证书存储",
                "安装 Root CA 失败，返回码: "},
           Case{"ignore-addstore", "Root CA 导入后仍未出现在 CurrentUser\\Root 中",
                "✅ Root CA 已安装到 CurrentUser\\Root"},
       }) {
    SCOPED_TRACE(c.misbehaviour);
    EnvOverride misbehave("TARNWICK_CERTUTIL_STANDIN", c.misbehaviour);
    const app::PreflightOutcome outcome = preflight();
    EXPECT_EQ(outcome.action, app::PreflightAction::show_error_page);
    EXPECT_NE(outcome.error_html.find(c.page_text), std::string::npos) << outcome.error_html;
    EXPECT_TRUE(log_.contains(c.log_text));
    EXPECT_TRUE(launches_.empty());
  }
}

// A one-request https server on loopback with the given certificate.
class TlsServer {
 public:
  explicit TlsServer(const fakes::TestCertificates& certs)
      : ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free),
        listener_(testing::RawSocket::listen_loopback()) {
    std::unique_ptr<BIO, decltype(&BIO_free)> cert_bio(
        BIO_new_mem_buf(certs.cert_pem.data(), static_cast<int>(certs.cert_pem.size())), BIO_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> key_bio(
        BIO_new_mem_buf(certs.key_pem.data(), static_cast<int>(certs.key_pem.size())), BIO_free);
    channel::Certificate cert(PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr));
    channel::PrivateKey key(PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr));
    SSL_CTX_use_certificate(ctx_.get(), cert.get());
    SSL_CTX_use_PrivateKey(ctx_.get(), key.get());
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return listener_.local_port(); }

 private:
  void serve() {
    while (!stop_) {
      if (!listener_.wait_readable(50ms)) continue;
      testing::RawSocket client = listener_.accept();
      if (!client.valid()) continue;
      client.set_timeouts(5s);
      SSL* ssl = SSL_new(ctx_.get());
      SSL_set_fd(ssl, client.ssl_fd());
      if (SSL_accept(ssl) == 1) {
        char buffer[4096];
        std::string request;
        while (request.find("\r\n\r\n") == std::string::npos) {
          const int n = SSL_read(ssl, buffer, sizeof buffer);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        const std::string answer =
            "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\nsecure";
        SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
    }
  }
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  testing::RawSocket listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

net::HttpErrorKind failure_of(net::HttpClient& client, const std::string& url) {
  net::HttpRequest request;
  request.url = url;
  request.timeouts = net::Timeouts::both(10s);
  try {
    client.send(request);
  } catch (const net::HttpError& e) {
    return e.kind();
  }
  ADD_FAILURE() << url << " was answered";
  return net::HttpErrorKind::transport;
}

TEST(SystemTrust, HttpsTrustsTheUserRootStoreAndRefusesAWrongHost) {
  const fakes::TestCertificates certs = fakes::make_test_certificates("localhost");
  const std::string thumbprint = thumbprint_of_pem(certs.ca_pem);
  UserRootStore roots;
  ASSERT_TRUE(roots.open());
  TlsServer server(certs);
  const std::string port = std::to_string(server.port());
  net::HttpClient client;  // no CA file: the Windows build's trust is the system store

  EXPECT_EQ(failure_of(client, "https://localhost:" + port + "/"), net::HttpErrorKind::tls)
      << "a root nobody trusts";

  ASSERT_TRUE(roots.add_pem(certs.ca_pem));
  struct Removal {
    UserRootStore& roots;
    std::string thumbprint;
    ~Removal() { roots.remove(thumbprint); }
  } removal{roots, thumbprint};
  if (!in_system_root_store(thumbprint)) {
    GTEST_SKIP() << "Wine's crypt32 makes the ROOT system store from the host's certificate "
                    "files, so a root added at run time is not in what curl reads";
  }
  net::HttpRequest request;
  request.url = "https://localhost:" + port + "/";
  request.timeouts = net::Timeouts::both(10s);
  const net::HttpResponse response = client.send(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "secure");

  // The same trusted chain under a name it was not issued for.
  EXPECT_EQ(failure_of(client, "https://127.0.0.1:" + port + "/"), net::HttpErrorKind::tls);
}

}  // namespace
}  // namespace tarnwick
