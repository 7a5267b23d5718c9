// A stand-in for the Windows certificate store and DPAPI: certutil answers come from recorded
// listings, the root store is a set of thumbprints, and "protection" is a reversible scramble
// that is visibly not the plain key.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "channel/certificates.hpp"
#include "platform/cert_store.hpp"

namespace tarnwick::channel::testing {

inline std::filesystem::path certutil_fixture_dir() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "fixtures" /
         "certutil";
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::string certutil_fixture(const std::string& name) {
  return read_text(certutil_fixture_dir() / name);
}

class FakeCertStore : public platform::CertStore {
 public:
  enum class Failure { none, not_found, broken };
  enum class Install { adds, already_exists_without_adding, cancelled };

  // Thumbprints (upper case) in the simulated CurrentUser\Root.
  std::set<std::string> trusted;
  // The certificate in this file counts as trusted whatever it holds at the time of the query
  // (a root that an administrator trusted by other means).
  std::filesystem::path also_trusts_file;
  Failure query_failure = Failure::none;
  int query_exit_code = 0;
  Failure install_failure = Failure::none;
  Install install = Install::adds;
  bool protect_fails = false;
  // When set, every certutil run answers this instead of simulating the store.
  std::optional<platform::CertutilRun> scripted;

  struct Call {
    std::vector<std::string> args;
    std::chrono::milliseconds limit;
  };
  std::vector<Call> calls;

  platform::CertutilRun run_certutil(const std::vector<std::string>& args,
                                     std::chrono::milliseconds limit) override {
    calls.push_back({args, limit});
    if (scripted) return *scripted;
    const bool query = args == std::vector<std::string>{"-user", "-store", "Root"};
    const Failure failure = query ? query_failure : install_failure;
    if (failure == Failure::not_found) throw platform::CertutilNotFound("certutil.exe not found");
    if (failure == Failure::broken) throw std::runtime_error("certutil did not finish in time");
    if (query) return listing();
    if (args.size() != 5 || args[1] != "-addstore") throw std::logic_error("unexpected certutil");
    switch (install) {
      case Install::adds: {
        const Certificate cert = load_certificate(args[4]);
        if (!cert) throw std::logic_error("install of an unreadable file");
        trusted.insert(certificate_thumbprint(cert.get()));
        return {0, certutil_fixture("addstore_added.txt"), ""};
      }
      case Install::already_exists_without_adding:
        return {-2146885627, certutil_fixture("addstore_already_exists.txt"), ""};
      case Install::cancelled:
        return {-2147023673, certutil_fixture("addstore_cancelled.txt"), "  \r\n"};
    }
    return {};
  }

  std::string protect_for_current_user(std::string_view plain) override {
    if (protect_fails) throw std::runtime_error("CryptProtectData failed, error 5");
    return kPrefix + scramble(plain);
  }
  std::string unprotect_for_current_user(std::string_view data) override {
    if (data.substr(0, kPrefix.size()) != kPrefix) {
      throw std::runtime_error("CryptUnprotectData failed, error 13");
    }
    return scramble(data.substr(kPrefix.size()));
  }

  std::size_t query_count() const {
    std::size_t n = 0;
    for (const auto& call : calls) n += call.args.size() == 3 ? 1 : 0;
    return n;
  }
  std::size_t install_count() const { return calls.size() - query_count(); }

 private:
  inline static const std::string kPrefix = "fake-dpapi:";

  static std::string scramble(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(c ^ 0x5a);
    return out;
  }

  // A recorded listing of other roots, with each trusted root appended the way older Windows
  // versions print the hash (two-digit groups).
  platform::CertutilRun listing() const {
    if (query_exit_code != 0) return {query_exit_code, "", "CertUtil: -store command FAILED\r\n"};
    std::string text = certutil_fixture("store_root_without_ours.txt");
    auto all = trusted;
    if (!also_trusts_file.empty()) {
      if (const Certificate cert = load_certificate(also_trusts_file)) {
        all.insert(certificate_thumbprint(cert.get()));
      }
    }
    for (const auto& thumbprint : all) {
      std::string spaced;
      for (std::size_t i = 0; i < thumbprint.size(); i += 2) {
        if (i) spaced += ' ';
        spaced += thumbprint.substr(i, 2);
      }
      text +=
          "================ Certificate ================\r\nCert Hash(sha1): " + spaced + "\r\n";
    }
    return {0, text, ""};
  }
};

}  // namespace tarnwick::channel::testing
