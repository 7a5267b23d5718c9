#include "channel/certificates.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <array>
#include <cstdio>

#include <gtest/gtest.h>

#include "cert_test_util.hpp"
#include "fake_cert_store.hpp"
#include "platform/files.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::channel {
namespace {

using namespace std::chrono_literals;
using channel::testing::FakeCertStore;
using channel::testing::OsOverride;
using channel::testing::TempDir;
using tarnwick::testing::LogCapture;
using Days = std::chrono::duration<long, std::ratio<86400>>;

std::time_t seconds(TimePoint t) { return std::chrono::system_clock::to_time_t(t); }

// Parsed back from the written file with plain OpenSSL, not through the code under test.
Certificate written_and_read_back(X509* cert, const TempDir& dir, const std::string& name) {
  write_certificate(cert, dir / name);
  FILE* in = std::fopen((dir / name).string().c_str(), "r");
  if (in == nullptr) return nullptr;
  Certificate parsed(PEM_read_X509(in, nullptr, nullptr, nullptr));
  std::fclose(in);
  return parsed;
}

std::vector<std::pair<int, bool>> extensions_of(X509* cert) {
  std::vector<std::pair<int, bool>> out;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    out.emplace_back(OBJ_obj2nid(X509_EXTENSION_get_object(ext)),
                     X509_EXTENSION_get_critical(ext) == 1);
  }
  return out;
}

std::vector<int> key_usage_bits(X509* cert) {
  auto* usage =
      static_cast<ASN1_BIT_STRING*>(X509_get_ext_d2i(cert, NID_key_usage, nullptr, nullptr));
  std::vector<int> bits;
  for (int bit = 0; usage != nullptr && bit < 9; ++bit) {
    if (ASN1_BIT_STRING_get_bit(usage, bit)) bits.push_back(bit);
  }
  ASN1_BIT_STRING_free(usage);
  return bits;
}

std::string octets(const ASN1_OCTET_STRING* s) {
  return s == nullptr ? std::string()
                      : std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                    static_cast<std::size_t>(ASN1_STRING_length(s)));
}

// RFC 5280 method 1, computed here independently of the builder.
std::string sha1_of_public_key_bits(X509* cert) {
  const unsigned char* bits = nullptr;
  int length = 0;
  X509_PUBKEY_get0_param(nullptr, &bits, &length, nullptr, X509_get_X509_PUBKEY(cert));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bits, static_cast<std::size_t>(length), digest, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), n);
}

void expect_serial_fits(X509* cert) {
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  ASSERT_NE(serial, nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_FALSE(BN_is_zero(serial));
  EXPECT_LE(BN_num_bits(serial), 159);
  BN_free(serial);
}

void expect_fresh_rsa_2048(EVP_PKEY* key) {
  EXPECT_EQ(EVP_PKEY_get_base_id(key), EVP_PKEY_RSA);
  EXPECT_EQ(EVP_PKEY_get_bits(key), 2048);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
}

struct Chain {
  PrivateKey root_key = generate_private_key();
  TimePoint now = std::chrono::system_clock::now();
  Certificate root = build_root_certificate(root_key.get(), now);
  PrivateKey leaf_key = generate_private_key();
  Certificate leaf = build_leaf_certificate(root.get(), root_key.get(), leaf_key.get(), now);
};

TEST(CertificateProfile, RootCaFieldByField) {
  TempDir dir;
  Chain chain;
  expect_fresh_rsa_2048(chain.root_key.get());
  const Certificate root = written_and_read_back(chain.root.get(), dir, "root.pem");
  ASSERT_TRUE(root);

  EXPECT_EQ(X509_get_version(root.get()), X509_VERSION_3);
  X509_NAME* subject = X509_get_subject_name(root.get());
  EXPECT_EQ(X509_NAME_entry_count(subject), 1);
  EXPECT_EQ(get_certificate_common_name(root.get()), "Tarnwick Local Root CA");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(root.get())), 0);
  expect_serial_fits(root.get());

  const std::time_t now = seconds(chain.now);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(root.get()), now - 300), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(root.get()), now + 1825L * 86400), 0);

  const std::vector<std::pair<int, bool>> expected = {
      {NID_basic_constraints, true}, {NID_key_usage, true}, {NID_subject_key_identifier, false}};
  EXPECT_EQ(extensions_of(root.get()), expected);
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(root.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_TRUE(bc->ca);
  EXPECT_EQ(bc->pathlen, nullptr);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(key_usage_bits(root.get()), (std::vector<int>{5, 6}));  // keyCertSign, cRLSign
  EXPECT_EQ(octets(X509_get0_subject_key_id(root.get())), sha1_of_public_key_bits(root.get()));

  EXPECT_EQ(X509_get_signature_nid(root.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(root.get(), chain.root_key.get()), 1);

  // Every certificate gets its own serial number and key.
  Chain other;
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(root.get()),
                             X509_get0_serialNumber(other.root.get())),
            0);
  EXPECT_NE(certificate_thumbprint(root.get()), certificate_thumbprint(other.root.get()));
}

TEST(CertificateProfile, LocalhostFieldByField) {
  TempDir dir;
  Chain chain;
  expect_fresh_rsa_2048(chain.leaf_key.get());
  const Certificate leaf = written_and_read_back(chain.leaf.get(), dir, "leaf.pem");
  ASSERT_TRUE(leaf);

  EXPECT_EQ(X509_get_version(leaf.get()), X509_VERSION_3);
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(leaf.get())), 1);
  EXPECT_EQ(get_certificate_common_name(leaf.get()), "localhost");
  EXPECT_EQ(
      X509_NAME_cmp(X509_get_issuer_name(leaf.get()), X509_get_subject_name(chain.root.get())), 0);
  expect_serial_fits(leaf.get());
  const std::time_t now = seconds(chain.now);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(leaf.get()), now - 300), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(leaf.get()), now + 397L * 86400), 0);

  const std::vector<std::pair<int, bool>> expected = {
      {NID_basic_constraints, true},       {NID_key_usage, true},
      {NID_ext_key_usage, false},          {NID_subject_alt_name, false},
      {NID_subject_key_identifier, false}, {NID_authority_key_identifier, false}};
  EXPECT_EQ(extensions_of(leaf.get()), expected);

  auto* bc = static_cast<BASIC_CONSTRAINTS*>(
      X509_get_ext_d2i(leaf.get(), NID_basic_constraints, nullptr, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_FALSE(bc->ca);
  BASIC_CONSTRAINTS_free(bc);
  EXPECT_EQ(key_usage_bits(leaf.get()), (std::vector<int>{0, 2}));  // digitalSignature, keyEnc.

  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(leaf.get(), NID_ext_key_usage, nullptr, nullptr));
  ASSERT_NE(eku, nullptr);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku, 0)), NID_server_auth);
  EXTENDED_KEY_USAGE_free(eku);

  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(leaf.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 3);
  const GENERAL_NAME* dns = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(dns->type, GEN_DNS);
  EXPECT_EQ(octets(dns->d.dNSName), "localhost");
  const GENERAL_NAME* v4 = sk_GENERAL_NAME_value(names, 1);
  ASSERT_EQ(v4->type, GEN_IPADD);
  EXPECT_EQ(octets(v4->d.iPAddress), std::string("\x7f\0\0\x01", 4));
  const GENERAL_NAME* v6 = sk_GENERAL_NAME_value(names, 2);
  ASSERT_EQ(v6->type, GEN_IPADD);
  EXPECT_EQ(octets(v6->d.iPAddress), std::string(15, '\0') + '\x01');
  GENERAL_NAMES_free(names);

  EXPECT_EQ(octets(X509_get0_subject_key_id(leaf.get())), sha1_of_public_key_bits(leaf.get()));
  auto* aki = static_cast<AUTHORITY_KEYID*>(
      X509_get_ext_d2i(leaf.get(), NID_authority_key_identifier, nullptr, nullptr));
  ASSERT_NE(aki, nullptr);
  EXPECT_EQ(octets(aki->keyid), octets(X509_get0_subject_key_id(chain.root.get())));
  EXPECT_EQ(aki->issuer, nullptr);
  EXPECT_EQ(aki->serial, nullptr);
  AUTHORITY_KEYID_free(aki);

  EXPECT_EQ(X509_get_signature_nid(leaf.get()), NID_sha256WithRSAEncryption);
  EXPECT_EQ(X509_verify(leaf.get(), chain.root_key.get()), 1);

  // What a browser checks: the chain to the root, server use, the host and both loopback IPs.
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, chain.root.get());
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf.get(), nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  X509_VERIFY_PARAM_set1_host(X509_STORE_CTX_get0_param(ctx), "localhost", 0);
  EXPECT_EQ(X509_verify_cert(ctx), 1)
      << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(leaf.get(), "::1", 0), 1);
}

TEST(CertificateProfile, ThumbprintIsUpperCaseSha1OfDer) {
  const Certificate recorded =
      load_certificate(channel::testing::certutil_fixture_dir() / "root-ca.pem");
  ASSERT_TRUE(recorded);
  // As `openssl x509 -fingerprint -sha1` prints it, without the colons.
  EXPECT_EQ(certificate_thumbprint(recorded.get()), "AEBADCFD33F6AD3DC3E4F9499DF677AD000E7639");
}

// A certificate made to order, for checks that must refuse what the builders never make.
struct Variant {
  std::string common_name;
  std::vector<std::pair<int, std::string>> extensions;
  bool self_signed = false;
};

Certificate make_variant(const Variant& v, X509* issuer, EVP_PKEY* issuer_key,
                         TimePoint now = std::chrono::system_clock::now()) {
  PrivateKey key = generate_private_key();
  Certificate cert(X509_new());
  X509_set_version(cert.get(), X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), seconds(now) - 300);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), seconds(now) + 100L * 86400);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME_add_entry_by_NID(X509_get_subject_name(cert.get()), NID_commonName, MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(v.common_name.c_str()), -1, -1,
                             0);
  X509* signer = v.self_signed ? cert.get() : issuer;
  X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, signer, cert.get(), nullptr, nullptr, 0);
  for (const auto& [nid, value] : v.extensions) {
    X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value.c_str());
    EXPECT_NE(ext, nullptr) << value;
    if (ext == nullptr) continue;
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert.get(), v.self_signed ? key.get() : issuer_key, EVP_sha256());
  return cert;
}

const std::vector<std::pair<int, std::string>> kGoodLeaf = {
    {NID_basic_constraints, "critical,CA:FALSE"},
    {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
    {NID_ext_key_usage, "serverAuth"},
    {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1"},
    {NID_subject_key_identifier, "hash"},
    {NID_authority_key_identifier, "keyid"}};

std::vector<std::pair<int, std::string>> with(std::vector<std::pair<int, std::string>> base,
                                              int nid, std::optional<std::string> value) {
  for (auto it = base.begin(); it != base.end(); ++it) {
    if (it->first != nid) continue;
    if (value) {
      it->second = *value;
    } else {
      base.erase(it);
    }
    break;
  }
  return base;
}

TEST(CertificateChecks, LeafMustFitEveryRule) {
  Chain chain;
  Chain other;
  const struct {
    const char* what;
    Variant variant;
    bool valid;
  } cases[] = {
      {"made by hand like the builder", {"localhost", kGoodLeaf}, true},
      {"further names allowed",
       {"localhost", with(kGoodLeaf, NID_subject_alt_name,
                          "DNS:example.test,DNS:localhost,IP:127.0.0.1,IP:::1")},
       true},
      {"other common name", {"127.0.0.1", kGoodLeaf}, false},
      {"a CA", {"localhost", with(kGoodLeaf, NID_basic_constraints, "critical,CA:TRUE")}, false},
      {"no basicConstraints", {"localhost", with(kGoodLeaf, NID_basic_constraints, {})}, false},
      {"no keyEncipherment",
       {"localhost", with(kGoodLeaf, NID_key_usage, "critical,digitalSignature")},
       false},
      {"client use only", {"localhost", with(kGoodLeaf, NID_ext_key_usage, "clientAuth")}, false},
      {"no extendedKeyUsage", {"localhost", with(kGoodLeaf, NID_ext_key_usage, {})}, false},
      {"no ::1",
       {"localhost", with(kGoodLeaf, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1")},
       false},
      {"no 127.0.0.1",
       {"localhost", with(kGoodLeaf, NID_subject_alt_name, "DNS:localhost,IP:::1")},
       false},
      {"no DNS name",
       {"localhost", with(kGoodLeaf, NID_subject_alt_name, "IP:127.0.0.1,IP:::1")},
       false},
      {"no authorityKeyIdentifier",
       {"localhost", with(kGoodLeaf, NID_authority_key_identifier, {})},
       false},
      {"self-signed (the old layout)", {"localhost", kGoodLeaf, /*self_signed=*/true}, false},
  };
  for (const auto& c : cases) {
    const Certificate leaf = make_variant(c.variant, chain.root.get(), chain.root_key.get());
    EXPECT_EQ(is_valid_leaf_certificate(leaf.get(), chain.root.get()), c.valid) << c.what;
  }
  EXPECT_TRUE(is_valid_leaf_certificate(chain.leaf.get(), chain.root.get()));
  // Same issuer name, but another root's key identifier: a leaf of a replaced root.
  EXPECT_FALSE(is_valid_leaf_certificate(other.leaf.get(), chain.root.get()));
  EXPECT_FALSE(is_valid_leaf_certificate(chain.leaf.get(), nullptr));
  EXPECT_FALSE(is_valid_leaf_certificate(nullptr, chain.root.get()));
}

TEST(CertificateChecks, RootMustFitEveryRule) {
  Chain chain;
  const std::vector<std::pair<int, std::string>> good = {
      {NID_basic_constraints, "critical,CA:TRUE"},
      {NID_key_usage, "critical,keyCertSign,cRLSign"},
      {NID_subject_key_identifier, "hash"}};
  const struct {
    const char* what;
    Variant variant;
    bool valid;
  } cases[] = {
      {"made by hand like the builder", {WSS_ROOT_CA_COMMON_NAME, good, true}, true},
      {"other name", {"Tarnwick Local Root", good, true}, false},
      {"not a CA",
       {WSS_ROOT_CA_COMMON_NAME, with(good, NID_basic_constraints, "critical,CA:FALSE"), true},
       false},
      {"no cRLSign",
       {WSS_ROOT_CA_COMMON_NAME, with(good, NID_key_usage, "critical,keyCertSign"), true},
       false},
      {"no subjectKeyIdentifier",
       {WSS_ROOT_CA_COMMON_NAME, with(good, NID_subject_key_identifier, {}), true},
       false},
  };
  for (const auto& c : cases) {
    const Certificate root = make_variant(c.variant, nullptr, nullptr);
    EXPECT_EQ(is_valid_root_certificate(root.get()), c.valid) << c.what;
  }
  EXPECT_TRUE(is_valid_root_certificate(chain.root.get()));
  EXPECT_FALSE(is_valid_root_certificate(nullptr));
  // Validity ends after 1825 days.
  const TimePoint end = chain.now + Days(1825);
  EXPECT_TRUE(is_valid_root_certificate(chain.root.get(), end - 1s));
  EXPECT_FALSE(is_valid_root_certificate(chain.root.get(), end));
}

TEST(CertificateChecks, LeafIsRenewedFromThirtyDaysBeforeItsEnd) {
  Chain chain;
  const TimePoint end = chain.now + Days(397);
  EXPECT_FALSE(is_certificate_expiring(chain.leaf.get(), 30, end - Days(30) - 1s));
  EXPECT_TRUE(is_certificate_expiring(chain.leaf.get(), 30, end - Days(30)));
  EXPECT_FALSE(is_certificate_expiring(chain.leaf.get(), 0, end - 1s));
  EXPECT_TRUE(is_certificate_expiring(chain.leaf.get(), 0, end));
  EXPECT_TRUE(is_valid_leaf_certificate(chain.leaf.get(), chain.root.get(), end - Days(31)));
  EXPECT_FALSE(is_valid_leaf_certificate(chain.leaf.get(), chain.root.get(), end - Days(29)));
}

TEST(CertDir, PerSystemInProductionAndRelativeInDevelopment) {
  const struct {
    platform::Os os;
    std::optional<std::string> local_app_data;
    bool is_prod;
    std::filesystem::path expected;
  } cases[] = {
      {platform::Os::windows, "C:/Users/a/AppData/Local", true,
       "C:/Users/a/AppData/Local/Tarnwick/certs"},
      {platform::Os::windows, std::nullopt, true, "/home/a/AppData/Local/Tarnwick/certs"},
      {platform::Os::windows, "", true, "/home/a/AppData/Local/Tarnwick/certs"},
      {platform::Os::macos, std::nullopt, true,
       "/home/a/Library/Application Support/Tarnwick/certs"},
      {platform::Os::other, std::nullopt, true, "/home/a/.Tarnwick/certs"},
      {platform::Os::windows, "C:/x", false, "certs"},
      {platform::Os::other, std::nullopt, false, "certs"},
  };
  for (const auto& c : cases) {
    platform::DirectoryInputs in;
    in.os = c.os;
    in.home = "/home/a";
    in.local_app_data = c.local_app_data;
    EXPECT_EQ(wss_cert_dir_for(in, c.is_prod), c.expected) << c.expected;
  }
}

TEST(CertDir, IsCreatedWithItsParents) {
  channel::testing::OsOverride elsewhere(platform::Os::other);
  TempDir home;
  channel::testing::EnvOverride env("HOME", home.path().string());
  // The Windows build finds the home folder through USERPROFILE.
  channel::testing::EnvOverride profile("USERPROFILE", home.path().string());
  const std::filesystem::path dir = get_wss_cert_dir(true);
  EXPECT_EQ(dir, home.path() / ".Tarnwick" / "certs");
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

// Files on Windows have no POSIX modes: there the key is kept by DPAPI and the profile folder.
constexpr const char* kNoModes = "Windows files have no POSIX permission bits";

TEST(PrivateKeyFile, IsOwnerOnlyPkcs1AndReplacesAWiderOpenFile) {
  // The plain form; the Windows build's DPAPI form is exercised by windows_layer_test.
  channel::testing::OsOverride elsewhere(platform::Os::other);
  TempDir dir;
  FakeCertStore store;
  const auto path = dir / "key.pem";
  {
    std::ofstream old(path);
    old << "old";
  }
  platform::set_posix_mode(path, 0644);
  const auto saved = platform::set_posix_umask(0);
  const PrivateKey key = generate_private_key();
  write_private_key(key.get(), path, store);
  if (saved) platform::set_posix_umask(*saved);

  if (const auto mode = platform::posix_mode(path)) {
    EXPECT_EQ(*mode, 0600u);
  }
  const std::string text = channel::testing::read_text(path);
  EXPECT_EQ(text.rfind("-----BEGIN RSA PRIVATE KEY-----\n", 0), 0u);
  const PrivateKey back = load_private_key(path, store);
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), back.get()), 1);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(PrivateKeyFile, ReadableByOthersIsRefused) {
  TempDir dir;
  FakeCertStore store;
  const auto path = dir / "key.pem";
  write_private_key(generate_private_key().get(), path, store);
  if (platform::build_os() == platform::Os::windows) {
    // No such bits to open a file to others: a Windows key file never counts as exposed and is
    // read as it stands.
    EXPECT_FALSE(platform::set_posix_mode(path, 0644)) << kNoModes;
    EXPECT_FALSE(key_file_exposed(path));
    EXPECT_TRUE(load_private_key(path, store));
    return;
  }
  ASSERT_TRUE(platform::set_posix_mode(path, 0600));
  for (const unsigned mode : {0640, 0604, 0620, 0602}) {
    platform::set_posix_mode(path, mode);
    LogCapture log;
    EXPECT_FALSE(load_private_key(path, store)) << std::oct << mode;
    EXPECT_TRUE(log.contains("读取私钥失败 " + path.string() + ": ")) << std::oct << mode;
  }
  for (const unsigned mode : {0600, 0400}) {
    platform::set_posix_mode(path, mode);
    EXPECT_TRUE(load_private_key(path, store)) << std::oct << mode;
  }
}

TEST(PrivateKeyFile, OnWindowsTheKeyTextIsProtectedAndAPlainKeyIsStillRead) {
  TempDir dir;
  FakeCertStore store;
  const PrivateKey plain_key = generate_private_key();
  write_private_key(plain_key.get(), dir / "earlier.pem", store);  // as earlier versions wrote it

  OsOverride windows(platform::Os::windows);
  const PrivateKey key = generate_private_key();
  write_private_key(key.get(), dir / "protected.pem", store);
  const std::string text = channel::testing::read_text(dir / "protected.pem");
  EXPECT_EQ(text.rfind("-----BEGIN TARNWICK DPAPI PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(text.find("RSA PRIVATE KEY"), std::string::npos);
  // No line of the key's own PEM body appears in the clear. (A short marker such as the DER
  // prefix turns up in random ciphertext now and then.)
  {
    BIO* bio = BIO_new(BIO_s_mem());
    ASSERT_EQ(PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    const std::string pem(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    std::size_t at = pem.find('\n') + 1;
    for (int line = 0; line < 3; ++line) {
      const std::size_t end = pem.find('\n', at);
      const std::string body_line = pem.substr(at, end - at);
      ASSERT_GE(body_line.size(), 32u);
      EXPECT_EQ(text.find(body_line), std::string::npos) << body_line;
      at = end + 1;
    }
  }

  const PrivateKey back = load_private_key(dir / "protected.pem", store);
  ASSERT_TRUE(back);
  EXPECT_EQ(EVP_PKEY_eq(key.get(), back.get()), 1);
  const PrivateKey earlier = load_private_key(dir / "earlier.pem", store);
  ASSERT_TRUE(earlier);
  EXPECT_EQ(EVP_PKEY_eq(plain_key.get(), earlier.get()), 1);

  // Another user's (or a damaged) protected key cannot be used.
  std::string tampered = text;
  tampered.replace(tampered.find('\n') + 1, 4, "AAAA");
  {
    std::ofstream out(dir / "tampered.pem", std::ios::binary);
    out << tampered;
  }
  platform::set_posix_mode(dir / "tampered.pem", 0600);
  LogCapture log;
  EXPECT_FALSE(load_private_key(dir / "tampered.pem", store));
  EXPECT_TRUE(log.contains("读取私钥失败 " + (dir / "tampered.pem").string() + ": "));
}

TEST(CertificateFiles, MissingIsSilentDamagedIsLogged) {
  TempDir dir;
  FakeCertStore store;
  LogCapture log;
  EXPECT_FALSE(load_certificate(dir / "none.pem"));
  EXPECT_FALSE(load_private_key(dir / "none-key.pem", store));
  safe_unlink(dir / "none.pem");
  EXPECT_TRUE(log.messages().empty());

  {
    std::ofstream out(dir / "bad.pem");
    out << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  }
  EXPECT_FALSE(load_certificate(dir / "bad.pem"));
  EXPECT_TRUE(log.contains("读取证书失败 " + (dir / "bad.pem").string() + ": "));

  std::filesystem::create_directories(dir / "busy" / "inside");
  safe_unlink(dir / "busy");
  EXPECT_TRUE(log.contains("删除文件失败 " + (dir / "busy").string() + ": "));
  EXPECT_TRUE(std::filesystem::exists(dir / "busy"));
}

class LegacyCleanup : public ::testing::Test {
 protected:
  void write_root_pair() {
    write_private_key(chain_.root_key.get(), dir_ / WSS_ROOT_KEY_FILENAME, store_);
    write_certificate(chain_.root.get(), dir_ / WSS_ROOT_CERT_FILENAME);
  }
  void write_leaf(X509* cert) {
    write_private_key(chain_.leaf_key.get(), dir_ / WSS_LEAF_KEY_FILENAME, store_);
    write_certificate(cert, dir_ / WSS_LEAF_CERT_FILENAME);
  }
  Certificate self_signed_localhost() {
    return make_variant({"localhost", {{NID_subject_alt_name, "DNS:localhost"}}, true}, nullptr,
                        nullptr);
  }
  bool leaf_files_exist() const {
    return std::filesystem::exists(dir_ / WSS_LEAF_CERT_FILENAME) ||
           std::filesystem::exists(dir_ / WSS_LEAF_KEY_FILENAME);
  }

  TempDir dir_;
  FakeCertStore store_;
  Chain chain_;
  LogCapture log_;
  const std::string line_ = "检测到旧版单自签 localhost 证书，删除后改用 Root CA 证书链";
};

TEST_F(LegacyCleanup, SelfSignedLocalhostAloneIsRemoved) {
  write_leaf(self_signed_localhost().get());
  cleanup_legacy_leaf_files(dir_.path());
  EXPECT_FALSE(leaf_files_exist());
  EXPECT_TRUE(log_.contains(line_));
}

TEST_F(LegacyCleanup, SelfSignedLocalhostBesideARootIsRemoved) {
  write_root_pair();
  write_leaf(self_signed_localhost().get());
  cleanup_legacy_leaf_files(dir_.path());
  EXPECT_FALSE(leaf_files_exist());
  EXPECT_TRUE(std::filesystem::exists(dir_ / WSS_ROOT_CERT_FILENAME));
}

TEST_F(LegacyCleanup, ALeafWithoutItsRootKeyIsRemovedAndALoneKeyToo) {
  write_root_pair();
  write_leaf(chain_.leaf.get());
  std::filesystem::remove(dir_ / WSS_ROOT_KEY_FILENAME);
  cleanup_legacy_leaf_files(dir_.path());
  EXPECT_FALSE(leaf_files_exist());

  write_private_key(chain_.leaf_key.get(), dir_ / WSS_LEAF_KEY_FILENAME, store_);
  cleanup_legacy_leaf_files(dir_.path());
  EXPECT_FALSE(leaf_files_exist());
}

TEST_F(LegacyCleanup, TheChainLayoutIsKept) {
  write_root_pair();
  write_leaf(chain_.leaf.get());
  cleanup_legacy_leaf_files(dir_.path());
  EXPECT_TRUE(std::filesystem::exists(dir_ / WSS_LEAF_CERT_FILENAME));
  EXPECT_TRUE(std::filesystem::exists(dir_ / WSS_LEAF_KEY_FILENAME));
  EXPECT_FALSE(log_.contains(line_));
}

}  // namespace
}  // namespace tarnwick::channel
