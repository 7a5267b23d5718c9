// The server-side TLS context with which the event channel serves wss.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/cert_store.hpp"
#include "platform/os.hpp"

typedef struct ssl_ctx_st SSL_CTX;

namespace tarnwick::channel {

struct TlsContextInputs {
  platform::Os os = platform::Os::other;
  bool is_prod = false;
  // DESKTOP_FRONTEND_MODE as it stands (unset: "remote").
  std::optional<std::string> frontend_mode;
  std::filesystem::path cert_dir;
  std::shared_ptr<platform::CertStore> store;
};

// This process: the OS switch, the environment, get_wss_cert_dir(is_prod); whether this is a
// production run is the caller's to say.
TlsContextInputs current_tls_context_inputs(bool is_prod);

// A context holding localhost.pem and its key from the certificate folder (used as they are).
// On a Windows production run both files must already exist; elsewhere missing files are
// replaced by a throw-away chain of which only the leaf is kept. nullptr when nothing usable
// could be made (logged); otherwise the caller owns the context.
SSL_CTX* create_wss_tls_context(const TlsContextInputs& in);
// The provider for WSService::set_tls_context_provider.
SSL_CTX* create_wss_tls_context(bool is_prod);

}  // namespace tarnwick::channel
