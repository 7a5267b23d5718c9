#include <gtest/gtest.h>

#include <algorithm>

#include "cert_test_util.hpp"
#include "channel/certificates.hpp"
#include "fake_cert_store.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::channel {
namespace {

using namespace std::chrono_literals;
using channel::testing::certutil_fixture;
using channel::testing::FakeCertStore;
using channel::testing::OsOverride;
using channel::testing::read_text;
using channel::testing::TempDir;
using tarnwick::testing::LogCapture;
using Days = std::chrono::duration<long, std::ratio<86400>>;

// --- certutil answers, from recorded listings ---------------------------------------------

class CertutilParsing : public ::testing::Test {
 protected:
  OsOverride windows_{platform::Os::windows};
  Certificate recorded_ =
      load_certificate(channel::testing::certutil_fixture_dir() / "root-ca.pem");
  FakeCertStore store_;
  LogCapture log_;
};

TEST_F(CertutilParsing, TheThumbprintIsFoundWhateverTheListingsSpacing) {
  ASSERT_TRUE(recorded_);
  const struct {
    const char* listing;
    bool trusted;
  } cases[] = {{"store_root_compact.txt", true},
               {"store_root_spaced.txt", true},
               {"store_root_upper_spaced_zh.txt", true},
               {"store_root_without_ours.txt", false}};
  for (const auto& c : cases) {
    store_.scripted = platform::CertutilRun{0, certutil_fixture(c.listing), ""};
    EXPECT_EQ(is_root_certificate_trusted(recorded_.get(), store_), c.trusted) << c.listing;
  }
  for (const auto& call : store_.calls) {
    EXPECT_EQ(call.args, (std::vector<std::string>{"-user", "-store", "Root"}));
    EXPECT_EQ(call.limit, kCertutilQueryTimeout);
  }
}

TEST_F(CertutilParsing, TrustTestFailuresCountAsNotTrusted) {
  store_.scripted = platform::CertutilRun{1, certutil_fixture("store_root_compact.txt"),
                                          "CertUtil: -store command FAILED: 0x80070005\r\n"};
  EXPECT_FALSE(is_root_certificate_trusted(recorded_.get(), store_));
  EXPECT_TRUE(
      log_.contains("certutil 查询 Root 存储失败: CertUtil: -store command FAILED: 0x80070005"));

  store_.scripted.reset();
  store_.query_failure = FakeCertStore::Failure::not_found;
  EXPECT_FALSE(is_root_certificate_trusted(recorded_.get(), store_));
  EXPECT_TRUE(log_.contains("未找到 certutil，无法检查 Windows 根证书信任状态"));

  store_.query_failure = FakeCertStore::Failure::broken;
  EXPECT_FALSE(is_root_certificate_trusted(recorded_.get(), store_));
  EXPECT_TRUE(log_.contains("检查 Windows 根证书失败: certutil did not finish in time"));
}

TEST_F(CertutilParsing, OutsideWindowsEveryRootIsTrustedWithoutAsking) {
  OsOverride other(platform::Os::other);
  EXPECT_TRUE(is_root_certificate_trusted(recorded_.get(), store_));
  EXPECT_TRUE(store_.calls.empty());
}

TEST_F(CertutilParsing, InstallOutcomes) {
  const std::string added = certutil_fixture("addstore_added.txt");
  const std::string exists = certutil_fixture("addstore_already_exists.txt");
  const std::string cancelled = certutil_fixture("addstore_cancelled.txt");
  const struct {
    const char* what;
    platform::CertutilRun run;
    bool installed;
    const char* log_line;
  } cases[] = {
      {"added", {0, added, ""}, true, "✅ Root CA 已安装到 CurrentUser\\Root"},
      {"already exists in the output",
       {-2146885627, exists, ""},
       true,
       "Root CA 已存在于 CurrentUser\\Root"},
      {"already exists in the error output",
       {1, "", "ALREADY EXISTS"},
       true,
       "Root CA 已存在于 CurrentUser\\Root"},
      {"cancelled by the user",
       {-2147023673, cancelled, " \r\n"},
       false,
       "安装 Root CA 失败，返回码: -2147023673"},
  };
  for (const auto& c : cases) {
    LogCapture log;
    store_.scripted = c.run;
    EXPECT_EQ(install_root_certificate("C:/Users/a b/certs/root-ca.pem", store_), c.installed)
        << c.what;
    EXPECT_TRUE(log.contains(c.log_line)) << c.what;
  }
  EXPECT_TRUE(log_.contains(
      "certutil stdout: Root \"Trusted Root Certification Authorities\"\r\nSignature matches"));
  EXPECT_TRUE(log_.contains("certutil stderr: "));
  for (const auto& call : store_.calls) {
    EXPECT_EQ(call.args, (std::vector<std::string>{"-user", "-addstore", "-f", "Root",
                                                   "C:/Users/a b/certs/root-ca.pem"}));
    EXPECT_EQ(call.limit, kCertutilInstallTimeout);
  }

  store_.scripted.reset();
  store_.install_failure = FakeCertStore::Failure::not_found;
  EXPECT_FALSE(install_root_certificate("root-ca.pem", store_));
  EXPECT_TRUE(log_.contains("未找到 certutil，无法安装 Windows 根证书"));
  store_.install_failure = FakeCertStore::Failure::broken;
  EXPECT_FALSE(install_root_certificate("root-ca.pem", store_));
  EXPECT_TRUE(log_.contains("安装 Windows 根证书失败: certutil did not finish in time"));
}

// --- preparing the chain on a Windows packaged build ---------------------------------------

class Prepare : public ::testing::Test {
 protected:
  Prepare() {
    inputs_.windows_packaged = true;
    inputs_.frontend_mode = "remote";
    inputs_.cert_dir = [this] {
      ++cert_dir_calls_;
      std::filesystem::create_directories(dir());
      return dir();
    };
    inputs_.store = store_;
  }

  std::filesystem::path dir() const { return home_ / "certs"; }
  std::filesystem::path file(const char* name) const { return dir() / name; }
  std::string bytes(const char* name) const { return read_text(file(name)); }

  WssCertificateResult prepare() { return prepare_windows_wss_certificates(inputs_); }

  OsOverride windows_{platform::Os::windows};
  TempDir home_;
  std::shared_ptr<FakeCertStore> store_ = std::make_shared<FakeCertStore>();
  WssPreparationInputs inputs_;
  int cert_dir_calls_ = 0;
};

TEST_F(Prepare, FirstStartMakesAndTrustsTheRootThenTheNextStartReusesEverything) {
  LogCapture log;
  const WssCertificateResult first = prepare();
  EXPECT_TRUE(first.ready);
  EXPECT_TRUE(first.restart_required);
  EXPECT_EQ(first.error, std::nullopt);
  EXPECT_EQ(first.cert_dir, dir().string());
  ASSERT_TRUE(first.root_thumbprint);
  EXPECT_EQ(first.root_thumbprint->size(), 40u);
  EXPECT_TRUE(std::all_of(first.root_thumbprint->begin(), first.root_thumbprint->end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
  })) << *first.root_thumbprint;

  const Certificate root = load_certificate(file(WSS_ROOT_CERT_FILENAME));
  ASSERT_TRUE(root);
  EXPECT_EQ(certificate_thumbprint(root.get()), *first.root_thumbprint);
  EXPECT_EQ(store_->trusted, std::set<std::string>{*first.root_thumbprint});
  EXPECT_EQ(store_->query_count(), 2u);  // before and after the install
  EXPECT_EQ(store_->install_count(), 1u);
  const Certificate leaf = load_certificate(file(WSS_LEAF_CERT_FILENAME));
  EXPECT_TRUE(is_valid_leaf_certificate(leaf.get(), root.get()));
  for (const char* key : {WSS_ROOT_KEY_FILENAME, WSS_LEAF_KEY_FILENAME}) {
    EXPECT_EQ(bytes(key).rfind("-----BEGIN TARNWICK DPAPI PRIVATE KEY-----", 0), 0u) << key;
    EXPECT_TRUE(load_private_key(file(key), *store_)) << key;
  }
  for (const char* line :
       {"Root CA 不存在或已失效，重新生成", "Root CA 尚未受信，开始导入 CurrentUser\\Root",
        "✅ Root CA 已安装到 CurrentUser\\Root",
        "Leaf 证书不存在或已失效，重新生成 localhost 服务器证书"}) {
    EXPECT_TRUE(log.contains(line)) << line;
  }
  EXPECT_TRUE(log.contains("✅ Root CA 已生成: " + file(WSS_ROOT_CERT_FILENAME).string()));
  EXPECT_TRUE(log.contains("Root CA 已受信，thumbprint=" + *first.root_thumbprint));
  EXPECT_TRUE(
      log.contains("✅ localhost 服务器证书已生成: " + file(WSS_LEAF_CERT_FILENAME).string()));

  std::map<std::string, std::string> before;
  for (const char* name : {WSS_ROOT_CERT_FILENAME, WSS_ROOT_KEY_FILENAME, WSS_LEAF_CERT_FILENAME,
                           WSS_LEAF_KEY_FILENAME}) {
    before[name] = bytes(name);
  }
  LogCapture second_log;
  const WssCertificateResult second = prepare();
  EXPECT_TRUE(second.ready);
  EXPECT_FALSE(second.restart_required);
  EXPECT_EQ(second.root_thumbprint, first.root_thumbprint);
  for (const auto& [name, content] : before) EXPECT_EQ(bytes(name.c_str()), content) << name;
  EXPECT_EQ(store_->install_count(), 1u);
  EXPECT_TRUE(second_log.contains("复用现有 Root CA"));
  EXPECT_TRUE(second_log.contains("复用现有 localhost 服务器证书"));
}

TEST_F(Prepare, LeafNearItsEndIsRenewedWithoutRestart) {
  ASSERT_TRUE(prepare().ready);
  const Certificate root = load_certificate(file(WSS_ROOT_CERT_FILENAME));
  const PrivateKey root_key = load_private_key(file(WSS_ROOT_KEY_FILENAME), *store_);
  const std::string root_bytes = bytes(WSS_ROOT_CERT_FILENAME);
  for (const int days_left : {29, 31}) {
    const PrivateKey key = generate_private_key();
    const Certificate leaf =
        build_leaf_certificate(root.get(), root_key.get(), key.get(),
                               std::chrono::system_clock::now() - Days(397 - days_left));
    write_private_key(key.get(), file(WSS_LEAF_KEY_FILENAME), *store_);
    write_certificate(leaf.get(), file(WSS_LEAF_CERT_FILENAME));
    const std::string old_leaf = bytes(WSS_LEAF_CERT_FILENAME);

    const WssCertificateResult result = prepare();
    EXPECT_TRUE(result.ready);
    EXPECT_FALSE(result.restart_required) << days_left;
    EXPECT_EQ(bytes(WSS_ROOT_CERT_FILENAME), root_bytes);
    EXPECT_EQ(bytes(WSS_LEAF_CERT_FILENAME) != old_leaf, days_left == 29) << days_left;
  }
}

TEST_F(Prepare, ARootThatCannotBeUsedIsReplacedWithTheLeafAndRequiresARestart) {
  const struct {
    const char* what;
    std::function<void(const std::filesystem::path& dir)> damage;
  } cases[] = {
      {"root key deleted",
       [](const auto& d) { std::filesystem::remove(d / WSS_ROOT_KEY_FILENAME); }},
      {"root certificate damaged",
       [](const auto& d) { std::ofstream(d / WSS_ROOT_CERT_FILENAME) << "garbage"; }},
      {"root key of another user",
       [](const auto& d) {
         std::ofstream(d / WSS_ROOT_KEY_FILENAME)
             << "-----BEGIN TARNWICK DPAPI PRIVATE KEY-----\nAAAA\n"
                "-----END TARNWICK DPAPI PRIVATE KEY-----\n";
       }},
  };
  for (const auto& c : cases) {
    const WssCertificateResult first = prepare();
    ASSERT_TRUE(first.ready);
    const std::string old_leaf = bytes(WSS_LEAF_CERT_FILENAME);
    c.damage(dir());

    const WssCertificateResult result = prepare();
    EXPECT_TRUE(result.ready) << c.what;
    EXPECT_TRUE(result.restart_required) << c.what;
    EXPECT_NE(result.root_thumbprint, first.root_thumbprint) << c.what;
    EXPECT_NE(bytes(WSS_LEAF_CERT_FILENAME), old_leaf) << c.what;
    const Certificate root = load_certificate(file(WSS_ROOT_CERT_FILENAME));
    const Certificate leaf = load_certificate(file(WSS_LEAF_CERT_FILENAME));
    EXPECT_TRUE(is_valid_leaf_certificate(leaf.get(), root.get())) << c.what;
    // The earlier root stays in the store: nothing removes it.
    EXPECT_TRUE(store_->trusted.count(*first.root_thumbprint)) << c.what;
  }
}

TEST_F(Prepare, AReplacedRootThatIsAlreadyTrustedStillRequiresARestart) {
  ASSERT_TRUE(prepare().ready);
  store_->also_trusts_file = file(WSS_ROOT_CERT_FILENAME);
  std::filesystem::remove(file(WSS_ROOT_KEY_FILENAME));
  const std::size_t installs = store_->install_count();
  const WssCertificateResult result = prepare();
  EXPECT_TRUE(result.ready);
  EXPECT_TRUE(result.restart_required);
  EXPECT_EQ(store_->install_count(), installs);
}

TEST_F(Prepare, TheSingleCertificateLayoutIsClearedBeforeTheRootIsMade) {
  std::filesystem::create_directories(dir());
  const PrivateKey key = generate_private_key();
  const Certificate self_signed = build_root_certificate(key.get());  // stands in: self-issued
  write_certificate(self_signed.get(), file(WSS_LEAF_CERT_FILENAME));
  write_private_key(key.get(), file(WSS_LEAF_KEY_FILENAME), *store_);
  const std::string old_leaf = bytes(WSS_LEAF_CERT_FILENAME);

  LogCapture log;
  const WssCertificateResult result = prepare();
  EXPECT_TRUE(result.ready);
  const auto messages = log.messages();
  const auto at = [&](const std::string& line) {
    return std::find(messages.begin(), messages.end(), line) - messages.begin();
  };
  const auto cleanup = at("检测到旧版单自签 localhost 证书，删除后改用 Root CA 证书链");
  ASSERT_LT(cleanup, static_cast<long>(messages.size()));
  EXPECT_LT(cleanup, at("Root CA 不存在或已失效，重新生成"));
  EXPECT_NE(bytes(WSS_LEAF_CERT_FILENAME), old_leaf);
}

TEST_F(Prepare, FailuresEndNotReadyWithTheirText) {
  const struct {
    const char* what;
    std::function<void(FakeCertStore&, const std::filesystem::path& dir)> set_up;
    std::string error;
    std::string log_line;
  } cases[] = {
      {"certutil missing for the install",
       [](FakeCertStore& s, const auto&) { s.install_failure = FakeCertStore::Failure::not_found; },
       "无法将本地 Root CA 导入 Windows 当前用户受信任根证书存储",
       "未找到 certutil，无法安装 Windows 根证书"},
      {"install timed out",
       [](FakeCertStore& s, const auto&) { s.install_failure = FakeCertStore::Failure::broken; },
       "无法将本地 Root CA 导入 Windows 当前用户受信任根证书存储",
       "安装 Windows 根证书失败: certutil did not finish in time"},
      {"install cancelled",
       [](FakeCertStore& s, const auto&) { s.install = FakeCertStore::Install::cancelled; },
       "无法将本地 Root CA 导入 Windows 当前用户受信任根证书存储",
       "安装 Root CA 失败，返回码: -2147023673"},
      {"already exists, yet not listed",
       [](FakeCertStore& s, const auto&) {
         s.install = FakeCertStore::Install::already_exists_without_adding;
       },
       "Root CA 导入后仍未出现在 CurrentUser\\Root 中", "Root CA 已存在于 CurrentUser\\Root"},
      {"the store cannot be listed",
       [](FakeCertStore& s, const auto&) { s.query_failure = FakeCertStore::Failure::not_found; },
       "Root CA 导入后仍未出现在 CurrentUser\\Root 中",
       "未找到 certutil，无法检查 Windows 根证书信任状态"},
      {"key protection fails", [](FakeCertStore& s, const auto&) { s.protect_fails = true; },
       "生成本地 Root CA 失败：CryptProtectData failed, error 5",
       "生成 Root CA 失败: CryptProtectData failed, error 5"},
      {"leaf key cannot be written",
       [](FakeCertStore&, const std::filesystem::path& d) {
         std::filesystem::create_directories(d / WSS_LEAF_KEY_FILENAME / "in-the-way");
       },
       "生成 localhost 服务器证书失败：", "生成 localhost 服务器证书失败: "},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(dir());
    std::filesystem::create_directories(dir());
    *store_ = FakeCertStore();
    c.set_up(*store_, dir());
    LogCapture log;
    const WssCertificateResult result = prepare();
    EXPECT_FALSE(result.ready) << c.what;
    ASSERT_TRUE(result.error) << c.what;
    EXPECT_EQ(result.error->rfind(c.error, 0), 0u) << c.what << ": " << *result.error;
    EXPECT_TRUE(log.contains(c.log_line)) << c.what;
    EXPECT_EQ(result.cert_dir, dir().string()) << c.what;
  }
}

TEST_F(Prepare, NothingHappensOutsideAWindowsPackagedBuildInRemoteMode) {
  const struct {
    bool windows_packaged;
    std::optional<std::string> mode;
  } cases[] = {{false, "remote"},
               {false, std::nullopt},
               {true, "local"},
               {true, "LOCAL"},
               {true, "something"}};
  for (const auto& c : cases) {
    inputs_.windows_packaged = c.windows_packaged;
    inputs_.frontend_mode = c.mode;
    const WssCertificateResult result = prepare();
    EXPECT_EQ(result.to_json().dump(),
              R"({"ready":true,"restart_required":false,"error":null,"root_thumbprint":null,)"
              R"("cert_dir":null})");
  }
  EXPECT_EQ(cert_dir_calls_, 0);
  EXPECT_FALSE(std::filesystem::exists(dir()));
  EXPECT_TRUE(store_->calls.empty());

  inputs_.windows_packaged = true;
  inputs_.frontend_mode = std::nullopt;  // unset means remote
  EXPECT_TRUE(prepare().restart_required);
}

TEST(PrepareThisProcess, OutsideWindowsItIsANoOp) {
  OsOverride other(platform::Os::other);
  TempDir home;
  channel::testing::EnvOverride env("HOME", home.path().string());
  EXPECT_FALSE(current_wss_preparation_inputs(true).windows_packaged);
  const WssCertificateResult result = prepare_windows_wss_certificates(true);
  EXPECT_TRUE(result.ready);
  EXPECT_FALSE(result.cert_dir);
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));
}

}  // namespace
}  // namespace tarnwick::channel
