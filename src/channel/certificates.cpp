#include "channel/certificates.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "common/text.hpp"
#include "platform/files.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"

namespace tarnwick::channel {

void X509Free::operator()(X509* cert) const { X509_free(cert); }
void PrivateKeyFree::operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }

namespace {

struct BioFree {
  void operator()(BIO* bio) const { BIO_free_all(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// What OpenSSL queued about the last failure, after `what`.
std::string openssl_error(const std::string& what) {
  std::string text = what;
  bool first = true;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    text += first ? ": " : "; ";
    text += buffer;
    first = false;
  }
  return text;
}

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(openssl_error(what)); }

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::strerror(errno));
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::runtime_error("read error");
  return data;
}

Bio memory_bio(const std::string& data) {
  Bio bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) fail("BIO_new_mem_buf");
  return bio;
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::time_t seconds_of(TimePoint t) {
  return static_cast<std::time_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}

constexpr long kSecondsPerDay = 24L * 60 * 60;

void set_random_serial(X509* cert) {
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  if (!serial) fail("BN_new");
  // A positive integer of at most 159 bits, so the DER integer fits the 20 octets allowed.
  do {
    if (BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1) fail("BN_rand");
  } while (BN_is_zero(serial.get()));
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert)) == nullptr) {
    fail("BN_to_ASN1_INTEGER");
  }
}

void set_common_name(X509_NAME* name, const char* common_name) {
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name), -1, -1,
                                 0) != 1) {
    fail("X509_NAME_add_entry_by_NID");
  }
}

void set_validity(X509* cert, TimePoint now, int days) {
  const std::time_t t = seconds_of(now);
  if (ASN1_TIME_set(X509_getm_notBefore(cert), t - 5 * 60) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert), t + days * kSecondsPerDay) == nullptr) {
    fail("ASN1_TIME_set");
  }
}

void add_conf_extension(X509* subject, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, subject, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) fail(std::string("extension ") + OBJ_nid2sn(nid));
  const int ok = X509_add_ext(subject, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) fail("X509_add_ext");
}

// RFC 5280 method 1: SHA-1 of the subjectPublicKey bits.
void add_subject_key_identifier(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_pubkey_digest(cert, EVP_sha1(), digest, &length) != 1) fail("X509_pubkey_digest");
  std::unique_ptr<ASN1_OCTET_STRING, decltype(&ASN1_OCTET_STRING_free)> id(ASN1_OCTET_STRING_new(),
                                                                           ASN1_OCTET_STRING_free);
  if (!id || ASN1_OCTET_STRING_set(id.get(), digest, static_cast<int>(length)) != 1) {
    fail("ASN1_OCTET_STRING_set");
  }
  if (X509_add1_ext_i2d(cert, NID_subject_key_identifier, id.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    fail("subjectKeyIdentifier");
  }
}

void add_authority_key_identifier(X509* cert, const ASN1_OCTET_STRING* issuer_key_id) {
  std::unique_ptr<AUTHORITY_KEYID, decltype(&AUTHORITY_KEYID_free)> aki(AUTHORITY_KEYID_new(),
                                                                        AUTHORITY_KEYID_free);
  if (!aki) fail("AUTHORITY_KEYID_new");
  aki->keyid = ASN1_OCTET_STRING_dup(issuer_key_id);
  if (aki->keyid == nullptr) fail("ASN1_OCTET_STRING_dup");
  if (X509_add1_ext_i2d(cert, NID_authority_key_identifier, aki.get(), 0, X509V3_ADD_DEFAULT) !=
      1) {
    fail("authorityKeyIdentifier");
  }
}

Certificate new_v3_certificate(EVP_PKEY* subject_key, TimePoint now, int days) {
  Certificate cert(X509_new());
  if (!cert) fail("X509_new");
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) fail("X509_set_version");
  set_random_serial(cert.get());
  set_validity(cert.get(), now, days);
  if (X509_set_pubkey(cert.get(), subject_key) != 1) fail("X509_set_pubkey");
  return cert;
}

void sign(X509* cert, EVP_PKEY* key) {
  if (X509_sign(cert, key, EVP_sha256()) <= 0) fail("X509_sign");
}

template <typename T, void (*Free)(T*)>
struct D2i {
  std::unique_ptr<T, void (*)(T*)> value;
  D2i(X509* cert, int nid)
      : value(static_cast<T*>(X509_get_ext_d2i(cert, nid, nullptr, nullptr)), Free) {}
  explicit operator bool() const { return value != nullptr; }
  T* operator->() const { return value.get(); }
  T* get() const { return value.get(); }
};

void free_general_names(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
void free_eku(EXTENDED_KEY_USAGE* eku) { EXTENDED_KEY_USAGE_free(eku); }

std::optional<bool> basic_constraints_ca(X509* cert) {
  D2i<BASIC_CONSTRAINTS, BASIC_CONSTRAINTS_free> bc(cert, NID_basic_constraints);
  if (!bc) return std::nullopt;
  return bc->ca != 0;
}

// Bit numbers of KeyUsage (RFC 5280).
constexpr int kDigitalSignature = 0;
constexpr int kKeyEncipherment = 2;
constexpr int kKeyCertSign = 5;
constexpr int kCrlSign = 6;

bool has_key_usages(X509* cert, std::initializer_list<int> bits) {
  D2i<ASN1_BIT_STRING, ASN1_BIT_STRING_free> usage(cert, NID_key_usage);
  if (!usage) return false;
  return std::all_of(bits.begin(), bits.end(),
                     [&](int bit) { return ASN1_BIT_STRING_get_bit(usage.get(), bit) == 1; });
}

bool has_server_auth(X509* cert) {
  D2i<EXTENDED_KEY_USAGE, free_eku> eku(cert, NID_ext_key_usage);
  if (!eku) return false;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku.get()); ++i) {
    if (OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), i)) == NID_server_auth) return true;
  }
  return false;
}

bool has_localhost_names(X509* cert) {
  D2i<GENERAL_NAMES, free_general_names> names(cert, NID_subject_alt_name);
  if (!names) return false;
  static constexpr std::array<unsigned char, 4> kV4{127, 0, 0, 1};
  static constexpr std::array<unsigned char, 16> kV6{0, 0, 0, 0, 0, 0, 0, 0,
                                                     0, 0, 0, 0, 0, 0, 0, 1};
  bool dns = false, v4 = false, v6 = false;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* text = name->d.dNSName;
      dns = dns ||
            std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                             static_cast<std::size_t>(ASN1_STRING_length(text))) == "localhost";
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      const unsigned char* bytes = ASN1_STRING_get0_data(ip);
      const auto length = static_cast<std::size_t>(ASN1_STRING_length(ip));
      v4 = v4 || (length == kV4.size() && std::equal(kV4.begin(), kV4.end(), bytes));
      v6 = v6 || (length == kV6.size() && std::equal(kV6.begin(), kV6.end(), bytes));
    }
  }
  return dns && v4 && v6;
}

std::filesystem::path local_app_data(const platform::DirectoryInputs& in) {
  if (in.local_app_data && !in.local_app_data->empty()) return *in.local_app_data;
  return in.home / "AppData" / "Local";
}

std::string trimmed(const std::string& text) { return std::string(common::trim_ascii(text)); }

// Refuses a key file that anyone but its owner could read or change.
void check_owner_only(const std::filesystem::path& path) {
  if (const auto mode = platform::foreign_access_mode(path)) {
    char text[8];
    std::snprintf(text, sizeof(text), "%04o", *mode);
    throw std::runtime_error(std::string("私钥文件不只属于当前用户（权限 ") + text +
                             "），拒绝使用");
  }
}

// Key text does not stay behind in freed memory.
struct Wipe {
  std::string& text;
  ~Wipe() { OPENSSL_cleanse(text.data(), text.size()); }
};

std::string pem_private_key(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) fail("BIO_new");
  // The traditional form: an RSA PRIVATE KEY block (PKCS#1), no password.
  if (PEM_write_bio_PrivateKey_traditional(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) !=
      1) {
    fail("PEM_write_bio_PrivateKey_traditional");
  }
  return bio_text(bio.get());
}

PrivateKey parse_private_key_pem(const std::string& pem) {
  Bio bio = memory_bio(pem);
  PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) fail("PEM_read_bio_PrivateKey");
  return key;
}

std::string protected_pem(const std::string& blob) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio) fail("BIO_new");
  if (PEM_write_bio(bio.get(), kProtectedKeyPemLabel, "",
                    reinterpret_cast<const unsigned char*>(blob.data()),
                    static_cast<long>(blob.size())) <= 0) {
    fail("PEM_write_bio");
  }
  return bio_text(bio.get());
}

std::string protected_blob(const std::string& file_text) {
  Bio bio = memory_bio(file_text);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &length) != 1) fail("PEM_read_bio");
  std::string blob(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return blob;
}

}  // namespace

std::filesystem::path wss_cert_dir_for(const platform::DirectoryInputs& in, bool is_prod) {
  if (!is_prod) return "certs";
  switch (in.os) {
    case platform::Os::windows:
      return local_app_data(in) / "Tarnwick" / "certs";
    case platform::Os::macos:
      return in.home / "Library" / "Application Support" / "Tarnwick" / "certs";
    case platform::Os::other:
      break;
  }
  return in.home / ".Tarnwick" / "certs";
}

std::filesystem::path get_wss_cert_dir(bool is_prod) {
  std::filesystem::path dir = wss_cert_dir_for(platform::directory_inputs(false), is_prod);
  std::filesystem::create_directories(dir);
  return dir;
}

PrivateKey generate_private_key() {
  ERR_clear_error();
  PrivateKey key(EVP_RSA_gen(2048));  // public exponent 65537
  if (!key) fail("EVP_RSA_gen");
  return key;
}

Certificate build_root_certificate(EVP_PKEY* root_key, TimePoint now) {
  ERR_clear_error();
  Certificate cert = new_v3_certificate(root_key, now, WSS_ROOT_VALIDITY_DAYS);
  set_common_name(X509_get_subject_name(cert.get()), WSS_ROOT_CA_COMMON_NAME);
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) != 1) {
    fail("X509_set_issuer_name");
  }
  add_conf_extension(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  add_conf_extension(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  add_subject_key_identifier(cert.get());
  sign(cert.get(), root_key);
  return cert;
}

Certificate build_leaf_certificate(X509* root_cert, EVP_PKEY* root_key, EVP_PKEY* leaf_key,
                                   TimePoint now) {
  ERR_clear_error();
  Certificate cert = new_v3_certificate(leaf_key, now, WSS_LEAF_VALIDITY_DAYS);
  set_common_name(X509_get_subject_name(cert.get()), "localhost");
  if (X509_set_issuer_name(cert.get(), X509_get_subject_name(root_cert)) != 1) {
    fail("X509_set_issuer_name");
  }
  add_conf_extension(cert.get(), root_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_conf_extension(cert.get(), root_cert, NID_key_usage,
                     "critical,digitalSignature,keyEncipherment");
  add_conf_extension(cert.get(), root_cert, NID_ext_key_usage, "serverAuth");
  add_conf_extension(cert.get(), root_cert, NID_subject_alt_name,
                     "DNS:localhost,IP:127.0.0.1,IP:::1");
  add_subject_key_identifier(cert.get());
  if (const ASN1_OCTET_STRING* root_id = X509_get0_subject_key_id(root_cert)) {
    add_authority_key_identifier(cert.get(), root_id);
  }
  sign(cert.get(), root_key);
  return cert;
}

std::string certificate_thumbprint(X509* cert) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(cert, EVP_sha1(), digest, &length) != 1) fail("X509_digest");
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0f];
  }
  return text;
}

std::optional<std::string> get_certificate_common_name(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return std::nullopt;
  const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

Certificate load_certificate(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return nullptr;
  try {
    ERR_clear_error();
    const std::string text = read_file(path);
    Bio bio = memory_bio(text);
    Certificate cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) fail("PEM_read_bio_X509");
    return cert;
  } catch (const std::exception& e) {
    spdlog::warn("读取证书失败 {}: {}", path.string(), e.what());
    return nullptr;
  }
}

PrivateKey load_private_key(const std::filesystem::path& path, platform::CertStore& store) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return nullptr;
  try {
    ERR_clear_error();
    check_owner_only(path);
    std::string text = read_file(path);
    const Wipe wipe_text{text};
    const std::string label = std::string("-----BEGIN ") + kProtectedKeyPemLabel + "-----";
    if (text.find(label) == std::string::npos) return parse_private_key_pem(text);
    std::string pem = store.unprotect_for_current_user(protected_blob(text));
    const Wipe wipe_pem{pem};
    return parse_private_key_pem(pem);
  } catch (const std::exception& e) {
    spdlog::warn("读取私钥失败 {}: {}", path.string(), e.what());
    return nullptr;
  }
}

bool key_file_exposed(const std::filesystem::path& path) {
  try {
    return platform::foreign_access_mode(path).has_value();
  } catch (const std::exception&) {
    return false;
  }
}

void write_certificate(X509* cert, const std::filesystem::path& path) {
  ERR_clear_error();
  Bio bio(BIO_new_file(path.string().c_str(), "wb"));
  if (!bio) fail("cannot open " + path.string());
  if (PEM_write_bio_X509(bio.get(), cert) != 1) fail("PEM_write_bio_X509");
  if (BIO_flush(bio.get()) != 1) fail("cannot write " + path.string());
}

void write_private_key(EVP_PKEY* key, const std::filesystem::path& path,
                       platform::CertStore& store) {
  ERR_clear_error();
  std::string text = pem_private_key(key);
  const Wipe wipe{text};
  if (platform::os() == platform::Os::windows) {
    const std::string blob = store.protect_for_current_user(text);
    OPENSSL_cleanse(text.data(), text.size());
    text = protected_pem(blob);
  }
  platform::write_owner_only(path, text);
}

void safe_unlink(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    spdlog::warn("删除文件失败 {}: {}", path.string(), ec.message());
  }
}

bool is_certificate_expiring(X509* cert, int renewal_days, TimePoint now) {
  const std::time_t threshold = seconds_of(now) + renewal_days * kSecondsPerDay;
  // 1: notAfter lies after the threshold; -1/0: before or at it; -2: unreadable.
  return ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), threshold) != 1;
}

bool is_valid_root_certificate(X509* cert, TimePoint now) {
  if (cert == nullptr) return false;
  if (get_certificate_common_name(cert) != WSS_ROOT_CA_COMMON_NAME) return false;
  if (is_certificate_expiring(cert, 0, now)) return false;
  if (basic_constraints_ca(cert) != true) return false;
  if (!has_key_usages(cert, {kKeyCertSign, kCrlSign})) return false;
  return X509_get0_subject_key_id(cert) != nullptr;
}

bool is_valid_leaf_certificate(X509* cert, X509* root_cert, TimePoint now) {
  if (cert == nullptr || root_cert == nullptr) return false;
  if (get_certificate_common_name(cert) != "localhost") return false;
  if (X509_NAME_cmp(X509_get_issuer_name(cert), X509_get_subject_name(root_cert)) != 0) {
    return false;
  }
  if (is_certificate_expiring(cert, WSS_LEAF_RENEWAL_DAYS, now)) return false;
  if (basic_constraints_ca(cert) != false) return false;
  if (!has_key_usages(cert, {kDigitalSignature, kKeyEncipherment})) return false;
  if (!has_server_auth(cert)) return false;
  if (!has_localhost_names(cert)) return false;
  const ASN1_OCTET_STRING* root_id = X509_get0_subject_key_id(root_cert);
  const ASN1_OCTET_STRING* leaf_authority = X509_get0_authority_key_id(cert);
  return root_id != nullptr && leaf_authority != nullptr &&
         ASN1_OCTET_STRING_cmp(root_id, leaf_authority) == 0;
}

platform::CertutilRun run_certutil(platform::CertStore& store, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit) {
  return store.run_certutil(args, limit);
}

bool is_root_certificate_trusted(X509* root_cert, platform::CertStore& store) {
  if (platform::os() != platform::Os::windows) return true;
  platform::CertutilRun run;
  try {
    run = run_certutil(store, {"-user", "-store", "Root"});
  } catch (const platform::CertutilNotFound&) {
    spdlog::warn("未找到 certutil，无法检查 Windows 根证书信任状态");
    return false;
  } catch (const std::exception& e) {
    spdlog::warn("检查 Windows 根证书失败: {}", e.what());
    return false;
  }
  if (run.exit_code != 0) {
    spdlog::warn("certutil 查询 Root 存储失败: {}", trimmed(run.err));
    return false;
  }
  // Only the hexadecimal digits are kept, so any spacing inside the listed hash still matches.
  std::string digits;
  digits.reserve(run.out.size());
  for (const char c : run.out) {
    const char lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if ((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f')) digits += lower;
  }
  return digits.find(common::ascii_lower(certificate_thumbprint(root_cert))) != std::string::npos;
}

bool install_root_certificate(const std::filesystem::path& cert_path, platform::CertStore& store) {
  platform::CertutilRun run;
  try {
    run = run_certutil(store, {"-user", "-addstore", "-f", "Root", cert_path.string()},
                       kCertutilInstallTimeout);
  } catch (const platform::CertutilNotFound&) {
    spdlog::error("未找到 certutil，无法安装 Windows 根证书");
    return false;
  } catch (const std::exception& e) {
    spdlog::error("安装 Windows 根证书失败: {}", e.what());
    return false;
  }
  if (run.exit_code == 0) {
    spdlog::info("✅ Root CA 已安装到 CurrentUser\\Root");
    return true;
  }
  const std::string combined = common::ascii_lower(run.out + "\n" + run.err);
  if (combined.find("already exists") != std::string::npos) {
    spdlog::info("Root CA 已存在于 CurrentUser\\Root");
    return true;
  }
  spdlog::error("安装 Root CA 失败，返回码: {}", run.exit_code);
  spdlog::error("certutil stdout: {}", trimmed(run.out));
  spdlog::error("certutil stderr: {}", trimmed(run.err));
  return false;
}

void cleanup_legacy_leaf_files(const std::filesystem::path& cert_dir) {
  std::error_code ec;
  const auto exists = [&](const char* name) {
    return std::filesystem::exists(cert_dir / name, ec);
  };
  if (exists(WSS_ROOT_CERT_FILENAME) && exists(WSS_ROOT_KEY_FILENAME)) {
    const Certificate leaf = load_certificate(cert_dir / WSS_LEAF_CERT_FILENAME);
    if (leaf &&
        X509_NAME_cmp(X509_get_issuer_name(leaf.get()), X509_get_subject_name(leaf.get())) != 0) {
      return;
    }
  }
  if (exists(WSS_LEAF_CERT_FILENAME) || exists(WSS_LEAF_KEY_FILENAME)) {
    spdlog::info("检测到旧版单自签 localhost 证书，删除后改用 Root CA 证书链");
    safe_unlink(cert_dir / WSS_LEAF_CERT_FILENAME);
    safe_unlink(cert_dir / WSS_LEAF_KEY_FILENAME);
  }
}

Json WssCertificateResult::to_json() const {
  const auto text = [](const std::optional<std::string>& value) {
    return value ? Json(*value) : Json(nullptr);
  };
  return Json{{"ready", ready},
              {"restart_required", restart_required},
              {"error", text(error)},
              {"root_thumbprint", text(root_thumbprint)},
              {"cert_dir", text(cert_dir)}};
}

WssPreparationInputs current_wss_preparation_inputs(bool is_frozen) {
  WssPreparationInputs in;
  in.windows_packaged = platform::os() == platform::Os::windows && is_frozen;
  in.frontend_mode = platform::env("DESKTOP_FRONTEND_MODE");
  in.cert_dir = [] { return get_wss_cert_dir(true); };
  in.store = platform::system_cert_store();
  return in;
}

WssCertificateResult prepare_windows_wss_certificates(const WssPreparationInputs& in) {
  WssCertificateResult result;
  if (!in.windows_packaged) return result;
  const std::string mode = common::ascii_lower(in.frontend_mode.value_or("remote"));
  if (mode != "remote") {
    spdlog::info("前端模式为 {}，跳过 Windows wss 证书预备", mode);
    return result;
  }
  platform::CertStore& store = *in.store;
  const std::filesystem::path dir = in.cert_dir();
  result.cert_dir = dir.string();
  cleanup_legacy_leaf_files(dir);

  const std::filesystem::path root_cert_path = dir / WSS_ROOT_CERT_FILENAME;
  const std::filesystem::path root_key_path = dir / WSS_ROOT_KEY_FILENAME;
  const std::filesystem::path leaf_cert_path = dir / WSS_LEAF_CERT_FILENAME;
  const std::filesystem::path leaf_key_path = dir / WSS_LEAF_KEY_FILENAME;

  Certificate root = load_certificate(root_cert_path);
  PrivateKey root_key = load_private_key(root_key_path, store);
  bool root_replaced = false;
  if (!is_valid_root_certificate(root.get()) || !root_key) {
    spdlog::warn("Root CA 不存在或已失效，重新生成");
    for (const auto& path : {root_cert_path, root_key_path, leaf_cert_path, leaf_key_path}) {
      safe_unlink(path);
    }
    try {
      root_key = generate_private_key();
      root = build_root_certificate(root_key.get());
      write_private_key(root_key.get(), root_key_path, store);
      write_certificate(root.get(), root_cert_path);
    } catch (const std::exception& e) {
      spdlog::error("生成 Root CA 失败: {}", e.what());
      result.ready = false;
      result.error = std::string("生成本地 Root CA 失败：") + e.what();
      return result;
    }
    root_replaced = true;
    spdlog::info("✅ Root CA 已生成: {}", root_cert_path.string());
  } else {
    spdlog::info("复用现有 Root CA");
  }

  const std::string thumbprint = certificate_thumbprint(root.get());
  result.root_thumbprint = thumbprint;

  if (!is_root_certificate_trusted(root.get(), store)) {
    spdlog::info("Root CA 尚未受信，开始导入 CurrentUser\\Root");
    if (!install_root_certificate(root_cert_path, store)) {
      result.ready = false;
      result.error = "无法将本地 Root CA 导入 Windows 当前用户受信任根证书存储";
      return result;
    }
    if (!is_root_certificate_trusted(root.get(), store)) {
      result.ready = false;
      result.error = "Root CA 导入后仍未出现在 CurrentUser\\Root 中";
      return result;
    }
    result.restart_required = true;
  } else if (root_replaced) {
    result.restart_required = true;
  }
  spdlog::info("Root CA 已受信，thumbprint={}", thumbprint);

  const Certificate leaf = load_certificate(leaf_cert_path);
  const PrivateKey leaf_key = load_private_key(leaf_key_path, store);
  if (!is_valid_leaf_certificate(leaf.get(), root.get()) || !leaf_key) {
    spdlog::info("Leaf 证书不存在或已失效，重新生成 localhost 服务器证书");
    safe_unlink(leaf_cert_path);
    safe_unlink(leaf_key_path);
    try {
      const PrivateKey new_key = generate_private_key();
      const Certificate new_leaf =
          build_leaf_certificate(root.get(), root_key.get(), new_key.get());
      write_private_key(new_key.get(), leaf_key_path, store);
      write_certificate(new_leaf.get(), leaf_cert_path);
    } catch (const std::exception& e) {
      spdlog::error("生成 localhost 服务器证书失败: {}", e.what());
      result.ready = false;
      result.error = std::string("生成 localhost 服务器证书失败：") + e.what();
      return result;
    }
    spdlog::info("✅ localhost 服务器证书已生成: {}", leaf_cert_path.string());
  } else {
    spdlog::info("复用现有 localhost 服务器证书");
  }
  return result;
}

WssCertificateResult prepare_windows_wss_certificates(bool is_frozen) {
  return prepare_windows_wss_certificates(current_wss_preparation_inputs(is_frozen));
}

}  // namespace tarnwick::channel
