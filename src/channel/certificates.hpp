// The local certificate authority: a Root CA of the program's own and a "localhost" server
// certificate signed by it, kept in a per-user folder, renewed when they no longer fit, and the
// root trusted in the current Windows user's root store so that the https front-end can reach
// the event channel over wss. Nothing is kept between calls: everything lives in the files.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/cert_store.hpp"
#include "platform/paths.hpp"

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace tarnwick::channel {

inline constexpr const char* WSS_ROOT_CERT_FILENAME = "root-ca.pem";
inline constexpr const char* WSS_ROOT_KEY_FILENAME = "root-ca-key.pem";
inline constexpr const char* WSS_LEAF_CERT_FILENAME = "localhost.pem";
inline constexpr const char* WSS_LEAF_KEY_FILENAME = "localhost-key.pem";

inline constexpr const char* WSS_ROOT_CA_COMMON_NAME = "Tarnwick Local Root CA";
inline constexpr int WSS_ROOT_VALIDITY_DAYS = 1825;
inline constexpr int WSS_LEAF_VALIDITY_DAYS = 397;
inline constexpr int WSS_LEAF_RENEWAL_DAYS = 30;

// The PEM label of a key file whose content is the DPAPI-protected PEM text of the key.
inline constexpr const char* kProtectedKeyPemLabel = "TARNWICK DPAPI PRIVATE KEY";

struct X509Free {
  void operator()(X509* cert) const;
};
struct PrivateKeyFree {
  void operator()(EVP_PKEY* key) const;
};
using Certificate = std::unique_ptr<X509, X509Free>;
using PrivateKey = std::unique_ptr<EVP_PKEY, PrivateKeyFree>;
using TimePoint = std::chrono::system_clock::time_point;

// The folder of the four files. Production: per user (LOCALAPPDATA/Tarnwick/certs,
// ~/Library/Application Support/Tarnwick/certs, ~/.Tarnwick/certs); development: "certs" in the
// working directory.
std::filesystem::path wss_cert_dir_for(const platform::DirectoryInputs& in, bool is_prod);
// The same for this process, created with its parents on every call.
std::filesystem::path get_wss_cert_dir(bool is_prod);

// RSA, 2048 bits, public exponent 65537. Throws std::runtime_error.
PrivateKey generate_private_key();
// Both throw std::runtime_error. `now` fixes the validity window (tests move it).
Certificate build_root_certificate(EVP_PKEY* root_key,
                                   TimePoint now = std::chrono::system_clock::now());
Certificate build_leaf_certificate(X509* root_cert, EVP_PKEY* root_key, EVP_PKEY* leaf_key,
                                   TimePoint now = std::chrono::system_clock::now());

// SHA-1 over the DER encoding, 40 upper-case hexadecimal digits.
std::string certificate_thumbprint(X509* cert);
std::optional<std::string> get_certificate_common_name(X509* cert);

// Null when the file is missing, or unreadable (then a warning is logged). A key file may hold
// the protected form (Windows) or a plain PEM key, as earlier versions wrote it; outside Windows
// a key file that anyone but its owner may read or write is refused.
Certificate load_certificate(const std::filesystem::path& path);
PrivateKey load_private_key(const std::filesystem::path& path, platform::CertStore& store);
// True when the key file exists and someone other than its owner may read or change it (never in
// the Windows build, where the content itself is protected).
bool key_file_exposed(const std::filesystem::path& path);
// Both throw std::runtime_error. The key is PKCS#1 PEM, protected with DPAPI when the OS switch
// says Windows; outside Windows the file is created owner-only (0600) before a byte is written.
void write_certificate(X509* cert, const std::filesystem::path& path);
void write_private_key(EVP_PKEY* key, const std::filesystem::path& path,
                       platform::CertStore& store);
// A missing file is fine; another failure is logged as a warning.
void safe_unlink(const std::filesystem::path& path);

// notAfter at or before now (seconds) + `renewal_days` days.
bool is_certificate_expiring(X509* cert, int renewal_days = 0,
                             TimePoint now = std::chrono::system_clock::now());
bool is_valid_root_certificate(X509* cert, TimePoint now = std::chrono::system_clock::now());
bool is_valid_leaf_certificate(X509* cert, X509* root_cert,
                               TimePoint now = std::chrono::system_clock::now());

// Bounds of the certutil runs: past them certutil is killed and the run counts as failed. An
// install makes Windows ask the user to confirm the new root, so it gets time to be read.
inline constexpr std::chrono::seconds kCertutilQueryTimeout{30};
inline constexpr std::chrono::seconds kCertutilInstallTimeout{180};

platform::CertutilRun run_certutil(platform::CertStore& store, const std::vector<std::string>& args,
                                   std::chrono::milliseconds limit = kCertutilQueryTimeout);
// Outside Windows (the OS switch) a root always counts as trusted.
bool is_root_certificate_trusted(X509* root_cert, platform::CertStore& store);
// True when installed or already present in the current user's root store.
bool install_root_certificate(const std::filesystem::path& cert_path, platform::CertStore& store);
// Removes a self-signed localhost pair left by the single-certificate layout.
void cleanup_legacy_leaf_files(const std::filesystem::path& cert_dir);

using Json = nlohmann::ordered_json;

struct WssCertificateResult {
  bool ready = true;
  bool restart_required = false;
  std::optional<std::string> error;
  std::optional<std::string> root_thumbprint;
  std::optional<std::string> cert_dir;

  // {"ready", "restart_required", "error", "root_thumbprint", "cert_dir"}, absent values null.
  Json to_json() const;
};

struct WssPreparationInputs {
  // The OS switch says Windows and this is a packaged build.
  bool windows_packaged = false;
  // DESKTOP_FRONTEND_MODE as it stands in the environment (unset: "remote").
  std::optional<std::string> frontend_mode;
  // Called (and the folder created) only once the work starts.
  std::function<std::filesystem::path()> cert_dir;
  std::shared_ptr<platform::CertStore> store;
};

// This process: the OS switch, whether the build is packaged (the caller's settings), the
// environment, get_wss_cert_dir(true), the system store.
WssPreparationInputs current_wss_preparation_inputs(bool is_frozen);

// Makes sure the Root CA exists, is valid and trusted, and that the localhost certificate is
// valid and signed by it. Work happens only on a Windows packaged build in "remote" mode.
WssCertificateResult prepare_windows_wss_certificates(const WssPreparationInputs& in);
WssCertificateResult prepare_windows_wss_certificates(bool is_frozen);

}  // namespace tarnwick::channel
