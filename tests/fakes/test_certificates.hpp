// Throw-away TLS material for stand-ins on loopback: a root CA that a test trusts (through
// SSL_CERT_FILE, say) and a server certificate it signed.
#pragma once

#include <filesystem>
#include <string>

namespace tarnwick::fakes {

struct TestCertificates {
  std::string ca_pem;    // the root, to be trusted
  std::string cert_pem;  // the server's certificate, issued by the root
  std::string key_pem;   // the server's private key
};

// A fresh root and a server certificate for `host` (a DNS name or an IP address, put in the
// subject alternative names), both valid for a day. Throws std::runtime_error when OpenSSL fails.
TestCertificates make_test_certificates(const std::string& host = "localhost");

// Writes `pem` to a new file in the temporary folder and returns its path.
std::filesystem::path write_temp_pem(const std::string& pem, const std::string& stem);

}  // namespace tarnwick::fakes
