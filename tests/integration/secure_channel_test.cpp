// The event channel serving wss with the TLS context made from the certificate folder, checked
// with a real TLS client that trusts only the generated root.
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "app/frontend_address.hpp"
#include "bridge/transcription_api.hpp"
#include "channel/certificates.hpp"
#include "channel/tls_context.hpp"
#include "channel/ws_service.hpp"
#include "platform/files.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"
#include "support/ws_test_client.hpp"
#include "unit/channel/cert_test_util.hpp"

namespace tarnwick::channel {
namespace {

using namespace std::chrono_literals;
using channel::testing::EnvOverride;
using channel::testing::TempDir;
using tarnwick::testing::LogCapture;
using tarnwick::testing::wait_until;
using tarnwick::testing::WsConnectOptions;
using tarnwick::testing::WsTestClient;
using Days = std::chrono::duration<long, std::ratio<86400>>;

struct ContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using Context = std::unique_ptr<SSL_CTX, ContextFree>;

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class SecureChannel : public ::testing::Test {
 protected:
  TlsContextInputs inputs(platform::Os os = platform::Os::other, bool is_prod = true,
                          std::optional<std::string> mode = "remote") const {
    TlsContextInputs in;
    in.os = os;
    in.is_prod = is_prod;
    in.frontend_mode = std::move(mode);
    in.cert_dir = certs_;
    in.store = platform::system_cert_store();
    return in;
  }

  // A chain as the certificate preparation leaves it; the root goes to a client's trust file.
  void write_chain(TimePoint leaf_made = std::chrono::system_clock::now()) {
    const PrivateKey root_key = generate_private_key();
    const Certificate root = build_root_certificate(root_key.get());
    const PrivateKey leaf_key = generate_private_key();
    const Certificate leaf =
        build_leaf_certificate(root.get(), root_key.get(), leaf_key.get(), leaf_made);
    write_private_key(leaf_key.get(), certs_ / WSS_LEAF_KEY_FILENAME, *store_);
    write_certificate(leaf.get(), certs_ / WSS_LEAF_CERT_FILENAME);
    write_certificate(root.get(), root_file_);
  }

  std::vector<std::string> files_in_certs() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(certs_)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir dir_;
  std::filesystem::path certs_ = dir_ / "certs";
  std::filesystem::path root_file_ = dir_ / "trusted-root.pem";
  std::shared_ptr<platform::CertStore> store_ = platform::system_cert_store();
  LogCapture log_;

  void SetUp() override { std::filesystem::create_directories(certs_); }
};

TEST_F(SecureChannel, ServesWssWithThePreparedLeafToClientsThatTrustTheRoot) {
  write_chain();
  const std::string leaf_before = read_text(certs_ / WSS_LEAF_CERT_FILENAME);
  const TlsContextInputs in = inputs();
  WSService service(0, [] { return true; });
  service.set_tls_context_provider([in] { return create_wss_tls_context(in); });
  service.start();
  ASSERT_TRUE(service.wait_until_ready(10s));
  EXPECT_TRUE(log_.contains("🚀 WebSocket 服务器已启动: wss://localhost:" +
                            std::to_string(service.listening_port())));

  WsConnectOptions trusting;
  trusting.tls = true;
  trusting.ca_file = root_file_.string();
  // The names of the leaf: the host name and both loopback addresses.
  std::vector<std::unique_ptr<WsTestClient>> clients;
  for (const char* host : {"localhost", "127.0.0.1", "::1"}) {
    clients.push_back(std::make_unique<WsTestClient>());
    ASSERT_TRUE(clients.back()->connect(host, service.listening_port(), trusting))
        << host << ": " << clients.back()->error();
  }
  ASSERT_TRUE(wait_until([&] { return service.client_count() == clients.size(); }));
  service.broadcast("transcript_update", {{"text", "安全"}});
  for (const auto& client : clients) {
    ASSERT_TRUE(client->wait_for_messages(1));
    EXPECT_EQ(client->messages().front(),
              R"({"type": "transcript_update", "data": {"text": "\u5b89\u5168"}})");
  }

  WsTestClient untrusting;
  WsConnectOptions system_roots;
  system_roots.tls = true;
  EXPECT_FALSE(untrusting.connect("localhost", service.listening_port(), system_roots));
  EXPECT_EQ(read_text(certs_ / WSS_LEAF_CERT_FILENAME), leaf_before);
}

TEST_F(SecureChannel, MissingFilesBecomeAThrowAwayChainOfWhichOnlyTheLeafIsKept) {
  const struct {
    const char* what;
    platform::Os os;
    bool is_prod;
    std::optional<std::string> mode;
  } cases[] = {
      {"other system, production", platform::Os::other, true, "remote"},
      {"macOS, mode unset", platform::Os::macos, true, std::nullopt},
      {"Windows, development run", platform::Os::windows, false, "remote"},
      {"Windows, local front-end", platform::Os::windows, true, "Local"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(certs_);
    std::filesystem::create_directories(certs_);
    LogCapture log;
    const Context ctx(create_wss_tls_context(inputs(c.os, c.is_prod, c.mode)));
    ASSERT_TRUE(ctx) << c.what;
    EXPECT_TRUE(log.contains("开发/非 Windows 模式下缺少 localhost 证书，生成临时自签证书"));
    EXPECT_TRUE(
        log.contains("✅ 临时 localhost 证书已生成: " + (certs_ / WSS_LEAF_CERT_FILENAME).string()));
    EXPECT_EQ(files_in_certs(), (std::vector<std::string>{"localhost-key.pem", "localhost.pem"}))
        << c.what;

    X509* served = SSL_CTX_get0_certificate(ctx.get());
    ASSERT_NE(served, nullptr);
    EXPECT_EQ(get_certificate_common_name(served), "localhost");
    X509_NAME* issuer = X509_get_issuer_name(served);
    char issuer_cn[64] = {};
    X509_NAME_get_text_by_NID(issuer, NID_commonName, issuer_cn, sizeof(issuer_cn));
    EXPECT_STREQ(issuer_cn, WSS_ROOT_CA_COMMON_NAME);
    if (const auto mode = platform::posix_mode(certs_ / WSS_LEAF_KEY_FILENAME)) {
      EXPECT_EQ(*mode & 0777, 0600u);
    }
  }

  // The next start uses them unchanged.
  const std::string leaf = read_text(certs_ / WSS_LEAF_CERT_FILENAME);
  const std::string key = read_text(certs_ / WSS_LEAF_KEY_FILENAME);
  LogCapture again;
  const Context ctx(create_wss_tls_context(inputs()));
  EXPECT_TRUE(ctx);
  EXPECT_FALSE(again.contains("生成临时自签证书"));
  EXPECT_EQ(read_text(certs_ / WSS_LEAF_CERT_FILENAME), leaf);
  EXPECT_EQ(read_text(certs_ / WSS_LEAF_KEY_FILENAME), key);
}

TEST_F(SecureChannel, AWindowsProductionRunNeedsThePreparedFiles) {
  const std::vector<std::vector<const char*>> removed = {
      {WSS_LEAF_CERT_FILENAME, WSS_LEAF_KEY_FILENAME},
      {WSS_LEAF_CERT_FILENAME},
      {WSS_LEAF_KEY_FILENAME}};
  for (const auto& names : removed) {
    write_chain();
    for (const char* name : names) std::filesystem::remove(certs_ / name);
    LogCapture log;
    EXPECT_EQ(create_wss_tls_context(inputs(platform::Os::windows, true, "remote")), nullptr);
    EXPECT_TRUE(log.contains("Windows 打包版缺少 localhost 服务器证书，请先完成证书预备流程"));
    for (const char* name : names) EXPECT_FALSE(std::filesystem::exists(certs_ / name)) << name;
  }
}

TEST_F(SecureChannel, PresentFilesAreUsedWithoutCheckingTheirValidity) {
  write_chain(std::chrono::system_clock::now() - Days(400));  // ended three days ago
  const Context ctx(create_wss_tls_context(inputs()));
  EXPECT_TRUE(ctx);
  EXPECT_FALSE(log_.contains("生成临时自签证书"));
}

TEST_F(SecureChannel, UnusableFilesGiveNoContext) {
  const struct {
    const char* what;
    std::function<void(const std::filesystem::path&)> spoil;
  } cases[] = {
      {"key of another certificate",
       [this](const std::filesystem::path& d) {
         write_private_key(generate_private_key().get(), d / WSS_LEAF_KEY_FILENAME, *store_);
       }},
      {"damaged certificate",
       [](const std::filesystem::path& d) { std::ofstream(d / WSS_LEAF_CERT_FILENAME) << "x"; }},
  };
  for (const auto& c : cases) {
    write_chain();
    c.spoil(certs_);
    LogCapture log;
    EXPECT_EQ(create_wss_tls_context(inputs()), nullptr) << c.what;
    EXPECT_TRUE(log.contains("加载 SSL 证书失败: ")) << c.what;
  }
}

TEST_F(SecureChannel, AKeyReadableByOthersIsNeverUsed) {
  // Written by an earlier version, open to everyone: replaced by a throw-away chain.
  write_chain();
  const std::string old_key = read_text(certs_ / WSS_LEAF_KEY_FILENAME);
  if (platform::build_os() == platform::Os::windows) {
    // Windows files carry no such bits: the key is kept from others by DPAPI instead, so the
    // file on disk is not a key anyone else could use, and is never counted as exposed.
    EXPECT_FALSE(platform::set_posix_mode(certs_ / WSS_LEAF_KEY_FILENAME, 0644));
    EXPECT_FALSE(key_file_exposed(certs_ / WSS_LEAF_KEY_FILENAME));
    EXPECT_EQ(old_key.find("-----BEGIN RSA PRIVATE KEY-----"), std::string::npos);
    EXPECT_NE(old_key.find(kProtectedKeyPemLabel), std::string::npos);
    return;
  }
  ASSERT_TRUE(platform::set_posix_mode(certs_ / WSS_LEAF_KEY_FILENAME, 0644));
  {
    LogCapture log;
    const Context ctx(create_wss_tls_context(inputs()));
    ASSERT_TRUE(ctx);
    EXPECT_TRUE(log.contains("localhost 私钥文件可被其他用户读取，不再使用: "));
    EXPECT_TRUE(log.contains("生成临时自签证书"));
    EXPECT_NE(read_text(certs_ / WSS_LEAF_KEY_FILENAME), old_key);
    if (const auto mode = platform::posix_mode(certs_ / WSS_LEAF_KEY_FILENAME)) {
      EXPECT_EQ(*mode & 0777, 0600u);
    }
  }
  // Where the certificate preparation owns the files, there is no context until it has run.
  write_chain();
  platform::set_posix_mode(certs_ / WSS_LEAF_KEY_FILENAME, 0640);
  LogCapture log;
  EXPECT_EQ(create_wss_tls_context(inputs(platform::Os::windows, true, "remote")), nullptr);
  EXPECT_TRUE(log.contains("读取私钥失败 "));
  EXPECT_TRUE(log.contains("加载 SSL 证书失败: "));
}

TEST_F(SecureChannel, TheProviderOfThisProcessServesAProductionDevelopmentRun) {
  // The folder of other systems (Windows keeps it under LOCALAPPDATA).
  channel::testing::OsOverride elsewhere(platform::Os::other);
  EnvOverride home("HOME", dir_.path().string());
  EnvOverride profile("USERPROFILE", dir_.path().string());  // the Windows build's home
  EnvOverride mode("DESKTOP_FRONTEND_MODE", std::nullopt);
  app::SettingsSources sources;
  sources.environment = [](const std::string& name) -> std::optional<std::string> {
    if (name == "use_prod") return "1";
    return std::nullopt;
  };
  const app::Settings saved = app::settings();
  app::replace_settings_for_testing(app::Settings::load(sources, false));

  {
    WSService service(0, [] { return true; });
    service.set_tls_context_provider(
        [] { return create_wss_tls_context(app::settings().is_prod()); });
    service.start();
    // Ready once it has made a throw-away key: a prime search whose time on a busy machine has
    // no tight bound (11 s seen on two loaded cores).
    EXPECT_TRUE(service.wait_until_ready(60s));
    EXPECT_TRUE(log_.contains("使用 wss:// 协议（远端 https 前端）"));
  }
  app::replace_settings_for_testing(saved);
  EXPECT_TRUE(std::filesystem::exists(dir_ / ".Tarnwick" / "certs" / WSS_LEAF_CERT_FILENAME));
  EXPECT_FALSE(std::filesystem::exists(dir_ / ".Tarnwick" / "certs" / WSS_ROOT_CERT_FILENAME));
}

TEST_F(SecureChannel, TheBridgesEventChannelServesWssInAProductionDevelopmentRun) {
  channel::testing::OsOverride elsewhere(platform::Os::other);
  EnvOverride home("HOME", dir_.path().string());
  EnvOverride profile("USERPROFILE", dir_.path().string());
  EnvOverride mode("DESKTOP_FRONTEND_MODE", std::nullopt);
  app::SettingsSources sources;
  sources.environment = [](const std::string& name) -> std::optional<std::string> {
    if (name == "use_prod") return "1";
    return std::nullopt;
  };
  const app::Settings saved = app::settings();
  app::replace_settings_for_testing(app::Settings::load(sources, false));
  // The chain in the folder this run uses; the test keeps the root to trust it.
  certs_ = dir_ / ".Tarnwick" / "certs";
  std::filesystem::create_directories(certs_);
  write_chain();

  {
    bridge::BridgeOptions options;
    options.ws_port = 0;
    options.is_prod = app::settings().is_prod();  // start-up hands the flavour down
    options.channel_uses_tls = [] {
      return app::channel_uses_tls(app::settings().is_prod(), app::get_desktop_frontend_mode());
    };
    bridge::TranscriptionAPI api(std::move(options));
    ASSERT_TRUE(api.ws().wait_until_ready(10s));
    EXPECT_TRUE(log_.contains("使用 wss:// 协议（远端 https 前端）"));

    WsConnectOptions trusting;
    trusting.tls = true;
    trusting.ca_file = root_file_.string();
    WsTestClient client;
    ASSERT_TRUE(client.connect("localhost", api.ws().listening_port(), trusting)) << client.error();
    ASSERT_TRUE(wait_until([&] { return api.ws().client_count() == 1; }));
    api.ws().broadcast("save_before_close", Json::object());
    ASSERT_TRUE(client.wait_for_messages(1));
    EXPECT_EQ(client.messages().front(), R"({"type": "save_before_close", "data": {}})");
  }
  app::replace_settings_for_testing(saved);
}

}  // namespace
}  // namespace tarnwick::channel
