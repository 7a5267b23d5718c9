// certutil.exe for the Wine prefix of scripts/test-windows, which has no certutil of its own: the
// two commands the local certificate authority runs, done with crypt32 on the current user's
// root store, with certutil's exit codes and the lines our callers read.
//   certutil -user -store Root                      lists the store (with each SHA-1 hash)
//   certutil -user -addstore [-f] Root <cert file>  adds a PEM or DER certificate
// TARNWICK_CERTUTIL_STANDIN makes it misbehave the ways a real one can, for the error paths:
// "fail-addstore" (the add is refused), "ignore-addstore" (success is reported, nothing is
// stored), "fail-store" (the listing fails).
#include <windows.h>
// After windows.h, which it needs.
#include <wincrypt.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

constexpr int kFileNotFound = static_cast<int>(0x80070002);
constexpr int kAccessDenied = static_cast<int>(0x80070005);
constexpr int kCryptExists = static_cast<int>(0x80092005);
constexpr int kInvalidArg = static_cast<int>(0x80070057);

std::string misbehaviour() {
  const char* value = std::getenv("TARNWICK_CERTUTIL_STANDIN");
  return value ? value : "";
}

HCERTSTORE open_user_root() {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_REGISTRY_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER,
                       L"Root");
}

std::string subject_of(PCCERT_CONTEXT cert, DWORD flag) {
  char name[512] = {};
  CertGetNameStringA(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, flag, nullptr, name, sizeof name);
  return name;
}

int list_store() {
  if (misbehaviour() == "fail-store") {
    std::fprintf(stderr,
                 "CertUtil: -store command FAILED: 0x80070005 (WIN32: 5 ERROR_ACCESS_DENIED)\n");
    return kAccessDenied;
  }
  HCERTSTORE store = open_user_root();
  if (store == nullptr) {
    std::printf("CertUtil: -store command FAILED: 0x%08lx\n", GetLastError());
    return kFileNotFound;
  }
  std::printf("Root \"Trusted Root Certification Authorities\"\n");
  int index = 0;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert != nullptr;
       cert = CertEnumCertificatesInStore(store, cert)) {
    BYTE hash[20];
    DWORD size = sizeof hash;
    if (!CertGetCertificateContextProperty(cert, CERT_SHA1_HASH_PROP_ID, hash, &size)) continue;
    std::printf("================ Certificate %d ================\n", index++);
    std::printf("Issuer: CN=%s\n", subject_of(cert, CERT_NAME_ISSUER_FLAG).c_str());
    std::printf("Subject: CN=%s\n", subject_of(cert, 0).c_str());
    std::printf("Cert Hash(sha1):");
    for (DWORD i = 0; i < size; ++i) std::printf(" %02x", hash[i]);
    std::printf("\n");
  }
  CertCloseStore(store, 0);
  std::printf("CertUtil: -store command completed successfully.\n");
  return 0;
}

int add_to_store(const std::string& path, bool force) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::printf("CertUtil: -addstore command FAILED: 0x80070002 (WIN32: 2 ERROR_FILE_NOT_FOUND)\n");
    std::fprintf(stderr, "CertUtil: The system cannot find the file specified.\n");
    return kFileNotFound;
  }
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  std::vector<BYTE> der(text.size());
  DWORD der_size = static_cast<DWORD>(der.size());
  if (!CryptStringToBinaryA(text.data(), static_cast<DWORD>(text.size()), CRYPT_STRING_ANY,
                            der.data(), &der_size, nullptr, nullptr)) {
    std::printf(
        "CertUtil: -addstore command FAILED: 0x80070057 (WIN32: 87 ERROR_INVALID_PARAMETER)\n");
    return kInvalidArg;
  }
  if (misbehaviour() == "fail-addstore") {
    std::printf("CertUtil: -addstore command FAILED: 0x80070005 (WIN32: 5 ERROR_ACCESS_DENIED)\n");
    std::fprintf(stderr, "CertUtil: Access is denied.\n");
    return kAccessDenied;
  }
  if (misbehaviour() != "ignore-addstore") {
    HCERTSTORE store = open_user_root();
    if (store == nullptr) {
      std::printf("CertUtil: -addstore command FAILED: 0x%08lx\n", GetLastError());
      return kAccessDenied;
    }
    const DWORD disposition = force ? CERT_STORE_ADD_REPLACE_EXISTING : CERT_STORE_ADD_NEW;
    const BOOL added = CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(),
                                                        der_size, disposition, nullptr);
    const DWORD error = GetLastError();
    CertCloseStore(store, 0);
    if (!added && static_cast<int>(error) == kCryptExists) {
      std::printf("Certificate already exists in store.\n");
      std::printf("CertUtil: -addstore command FAILED: 0x80092005 (-2146885627 CRYPT_E_EXISTS)\n");
      return kCryptExists;
    }
    if (!added) {
      std::printf("CertUtil: -addstore command FAILED: 0x%08lx\n", error);
      return static_cast<int>(HRESULT_FROM_WIN32(error));
    }
  }
  std::printf("Root \"Trusted Root Certification Authorities\"\n");
  std::printf("Certificate added to store.\n");
  std::printf("CertUtil: -addstore command completed successfully.\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "-user" && args[1] == "-store" && args[2] == "Root") {
    return list_store();
  }
  if (args.size() >= 4 && args[0] == "-user" && args[1] == "-addstore") {
    const bool force = args[2] == "-f";
    const std::size_t store_at = force ? 3 : 2;
    if (args.size() == store_at + 2 && args[store_at] == "Root") {
      return add_to_store(args[store_at + 1], force);
    }
  }
  std::fprintf(stderr, "CertUtil: Unknown arguments.\n");
  return kInvalidArg;
}
