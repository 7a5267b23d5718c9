#include "channel/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <stdexcept>

#include <spdlog/spdlog.h>

#include "channel/certificates.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"

namespace tarnwick::channel {

namespace {

std::string last_openssl_error() {
  std::string text;
  while (const unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof(buffer));
    if (!text.empty()) text += "; ";
    text += buffer;
  }
  return text.empty() ? "unknown error" : text;
}

struct ContextFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};

// A root made only to sign the leaf: the root itself is thrown away, so nothing trusts this
// chain unless a client was told to; it lets development runs serve wss at all.
void write_throwaway_chain(const std::filesystem::path& cert_path,
                           const std::filesystem::path& key_path, platform::CertStore& store) {
  const PrivateKey root_key = generate_private_key();
  const Certificate root = build_root_certificate(root_key.get());
  const PrivateKey leaf_key = generate_private_key();
  const Certificate leaf = build_leaf_certificate(root.get(), root_key.get(), leaf_key.get());
  write_private_key(leaf_key.get(), key_path, store);
  write_certificate(leaf.get(), cert_path);
}

}  // namespace

TlsContextInputs current_tls_context_inputs(bool is_prod) {
  TlsContextInputs in;
  in.os = platform::os();
  in.is_prod = is_prod;
  in.frontend_mode = platform::env("DESKTOP_FRONTEND_MODE");
  in.cert_dir = get_wss_cert_dir(in.is_prod);
  in.store = platform::system_cert_store();
  return in;
}

SSL_CTX* create_wss_tls_context(const TlsContextInputs& in) {
  const std::string mode = common::ascii_lower(in.frontend_mode.value_or("remote"));
  const std::filesystem::path cert_path = in.cert_dir / WSS_LEAF_CERT_FILENAME;
  const std::filesystem::path key_path = in.cert_dir / WSS_LEAF_KEY_FILENAME;
  std::error_code ec;
  bool both_exist = std::filesystem::exists(cert_path, ec) && std::filesystem::exists(key_path, ec);
  const bool prepared_before = in.os == platform::Os::windows && in.is_prod && mode != "local";

  // Earlier versions left the throw-away key readable by everyone. Such a key is never used; it
  // is replaced like a missing one, so that the channel does not stay down after an update.
  if (both_exist && !prepared_before && key_file_exposed(key_path)) {
    spdlog::warn("localhost 私钥文件可被其他用户读取，不再使用: {}", key_path.string());
    both_exist = false;
  }

  if (!both_exist) {
    if (prepared_before) {
      spdlog::error("Windows 打包版缺少 localhost 服务器证书，请先完成证书预备流程");
      return nullptr;
    }
    spdlog::warn("开发/非 Windows 模式下缺少 localhost 证书，生成临时自签证书");
    try {
      write_throwaway_chain(cert_path, key_path, *in.store);
    } catch (const std::exception& e) {
      spdlog::error("生成 SSL 证书失败: {}", e.what());
      return nullptr;
    }
    spdlog::info("✅ 临时 localhost 证书已生成: {}", cert_path.string());
  }

  try {
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, ContextFree> ctx(SSL_CTX_new(TLS_server_method()));
    if (!ctx) throw std::runtime_error(last_openssl_error());
    // The leaf alone is sent: clients trust the root through their own store.
    if (SSL_CTX_use_certificate_file(ctx.get(), cert_path.string().c_str(), SSL_FILETYPE_PEM) !=
        1) {
      throw std::runtime_error(cert_path.string() + ": " + last_openssl_error());
    }
    const PrivateKey key = load_private_key(key_path, *in.store);
    if (!key) throw std::runtime_error(key_path.string() + ": 私钥不可用");
    if (SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1) {
      throw std::runtime_error(key_path.string() + ": " + last_openssl_error());
    }
    return ctx.release();
  } catch (const std::exception& e) {
    spdlog::error("加载 SSL 证书失败: {}", e.what());
    return nullptr;
  }
}

SSL_CTX* create_wss_tls_context(bool is_prod) {
  try {
    return create_wss_tls_context(current_tls_context_inputs(is_prod));
  } catch (const std::exception& e) {
    // The folder could not be made: the same as a certificate that cannot be loaded.
    spdlog::error("加载 SSL 证书失败: {}", e.what());
    return nullptr;
  }
}

}  // namespace tarnwick::channel
