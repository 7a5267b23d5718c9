// The one holder of the back-end session: base URL, token, user, login-log id, device id and
// the AI configuration handed out after login.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/backend_client.hpp"
#include "backend/rest.hpp"
#include "net/http_client.hpp"

namespace tarnwick::backend {

// What one AI or back-end call needs, read together so the parts belong to one moment.
struct AuthSnapshot {
  std::string server_url;
  std::optional<std::string> token;
  Json current_user;  // null when unknown
  Json login_log_id;  // null when absent
  Json config;        // the AI configuration, ordered as the defaults
};

class AuthService {
 public:
  // The base URL and the token live in the back-end client, which every service calls through.
  explicit AuthService(std::shared_ptr<BackendClient> backend);
  // With a back-end client of its own. `http` is shared with other services when given;
  // `device_id` defaults to the machine's.
  explicit AuthService(std::string server_url, std::shared_ptr<net::HttpClient> http = nullptr,
                       std::optional<std::string> device_id = std::nullopt);
  AuthService(const AuthService&) = delete;
  AuthService& operator=(const AuthService&) = delete;

  // Authorization (the given token, else the stored one), Content-Type and X-Device-ID.
  net::HttpHeaders get_auth_headers(const std::optional<std::string>& token = std::nullopt) const;
  bool is_logged_in(const std::optional<std::string>& token = std::nullopt) const;

  // `token`: a text, or null to clear; `user_info`: replaces the user when truthy. Always true.
  bool set_auth_token(const Json& token, const Json& user_info = nullptr);
  // {success: true, token, user, loginLogId} or {success: false, error}.
  Json login_to_server(const Json& account, const Json& password, const Json& server_url = nullptr);
  // {success: true, message: "未登录" | "退出成功"} or {success: false, error}.
  Json logout_from_server();
  // Logs the failure and, with a broadcast function, sends `account_disabled`. Changes nothing.
  void handle_auth_error(const BroadcastFn& ws_broadcast_fn = {});

  Json _default_config() const;
  bool _fetch_env_config();
  void _update_last_login_time();
  void _clear_login_state();

  // Copies, taken under the lock.
  Json config() const;
  std::string config_value(const std::string& key) const;
  AuthSnapshot snapshot() const;
  BackendEndpoint endpoint() const;
  std::string server_url() const;
  std::optional<std::string> server_token() const;
  Json current_user() const;
  Json login_log_id() const;
  // The speech service's key from the last remote configuration (empty text when it had none);
  // nothing before the first one, when the locally configured key applies.
  std::optional<std::string> speech_api_key() const;
  const std::string& device_id() const { return backend_->device_id(); }

  BackendClient& backend() { return *backend_; }
  std::shared_ptr<BackendClient> shared_backend() const { return backend_; }
  // The HTTP client of the back-end calls, which the workflow streams share.
  std::shared_ptr<net::HttpClient> shared_http() const { return backend_->shared_http(); }

 private:
  std::shared_ptr<BackendClient> backend_;

  // Guards the user, the login-log id and the configuration. Taken before the back-end
  // client's own lock wherever both are held, so a snapshot sees one login.
  mutable std::mutex mutex_;
  Json current_user_;
  Json login_log_id_;
  Json config_;
  std::optional<std::string> speech_api_key_;
};

}  // namespace tarnwick::backend
