#include "backend/auth_service.hpp"

#include <array>
#include <utility>

#include <spdlog/spdlog.h>

namespace tarnwick::backend {

namespace {

// Remote configuration keys and the AI configuration keys they fill, in table order.
constexpr std::array<std::pair<const char*, const char*>, 6> kRemoteKeys = {{
    {"DIFY_API_URL", "dify_url"},
    {"DIFY_BACKGROUND_WORKFLOW_TOKEN", "dify_background_workflow_token"},
    {"DIFY_QUESTION_WORKFLOW_TOKEN", "dify_question_workflow_token"},
    {"DIFY_ANSWER_WORKFLOW_TOKEN", "dify_answer_workflow_token"},
    {"DIFY_DANMAKU_WORKFLOW_TOKEN", "dify_danmaku_workflow_token"},
    {"DIFY_AI_QA_WORKFLOW_TOKEN", "dify_ai_qa_workflow_token"},
}};

std::optional<std::string> token_from(const Json& value) {
  if (value.is_null()) return std::nullopt;
  std::string text = value_text(value);
  if (text.empty()) return std::nullopt;
  return text;
}

// The user's id as text, empty when the record has none: what ties an earlier login's unsent
// writes to this one.
std::string user_id_of(const Json& user) {
  return user.is_object() ? value_text(member(user, "id")) : std::string();
}

}  // namespace

AuthService::AuthService(std::shared_ptr<BackendClient> backend)
    : backend_(std::move(backend)),
      current_user_(nullptr),
      login_log_id_(nullptr),
      config_(_default_config()) {}

AuthService::AuthService(std::string server_url, std::shared_ptr<net::HttpClient> http,
                         std::optional<std::string> device_id)
    : AuthService(std::make_shared<BackendClient>(
          std::move(server_url), BackendClientOptions{std::move(http), {}, std::move(device_id)})) {
}

Json AuthService::_default_config() const {
  Json c = Json::object();
  c["dify_url"] = "";
  c["dify_key"] = "";
  c["dify_user"] = device_id();
  c["dify_background_workflow_token"] = "";
  c["dify_question_workflow_token"] = "";
  c["dify_answer_workflow_token"] = "";
  c["dify_danmaku_workflow_token"] = "";
  c["dify_ai_qa_workflow_token"] = "";
  c["auto_bg_extract_interval"] = 0;
  c["auto_q_extract_interval"] = 0;
  return c;
}

net::HttpHeaders AuthService::get_auth_headers(const std::optional<std::string>& token) const {
  return backend_->auth_headers(token);
}

bool AuthService::is_logged_in(const std::optional<std::string>& token) const {
  return backend_->is_logged_in(token);
}

bool AuthService::set_auth_token(const Json& token, const Json& user_info) {
  const std::optional<std::string> value = token_from(token);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Only a user handed over with this token vouches for whose token it is.
    backend_->set_token(value, truthy(user_info) ? user_id_of(user_info) : std::string());
    if (truthy(user_info)) current_user_ = user_info;
  }
  spdlog::info("✅ Token 已同步到后端: {}", value ? "已设置" : "已清除");
  if (value) {
    _fetch_env_config();
    _update_last_login_time();
  }
  return true;
}

Json AuthService::login_to_server(const Json& account, const Json& password,
                                  const Json& server_url) {
  std::string url = value_text(server_url);
  if (url.empty()) url = backend_->server_url();
  try {
    const net::HttpResponse response = backend_->login(url, account, password);

    Json answer;
    try {
      answer = response.json();
    } catch (const Json::exception& e) {
      spdlog::error("登录失败: {}", e.what());
      return Json{{"success", false}, {"error", e.what()}};
    }

    if (response.status != 200 && response.status != 201) {
      const Json message = member(answer, "message");
      std::string error = truthy(message) ? value_text(message) : "登录失败";
      spdlog::error("登录失败: {}", error);
      return Json{{"success", false}, {"error", error}};
    }

    const Json data = data_map(answer);
    const Json token = member(data, "token");
    const Json user = member(data, "user");
    const Json login_log_id = member(data, "loginLogId");
    // A success answer that hands out no token would leave the host logged out while the page
    // believes it is logged in.
    std::optional<std::string> stored = token.is_string() ? token_from(token) : std::nullopt;
    if (!stored) {
      spdlog::error("登录失败: 响应中没有 token");
      return Json{{"success", false}, {"error", "登录失败"}};
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      backend_->set_endpoint(url, std::move(stored), user_id_of(user));
      current_user_ = user;
      login_log_id_ = login_log_id;
    }
    _fetch_env_config();
    return Json{{"success", true}, {"token", token}, {"user", user}, {"loginLogId", login_log_id}};
  } catch (const std::exception& e) {
    spdlog::error("登录失败: {}", e.what());
    return Json{{"success", false}, {"error", e.what()}};
  }
}

bool AuthService::_fetch_env_config() {
  try {
    const BackendClient::Reply reply = backend_->fetch_env();
    if (!reply) {
      spdlog::warn("☁️ [配置] 未登录，无法获取云端配置");
      return false;
    }
    const net::HttpResponse& response = *reply;
    if (response.status >= 400) {
      spdlog::error("❌ [配置] 获取云端配置失败: {}", response.status);
      return false;
    }
    const Json data = data_map(response.json());
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (const auto& [remote, local] : kRemoteKeys)
        config_[local] = value_text(member(data, remote));
      if (!current_user_.is_null()) {
        config_["dify_user"] = device_id() + "-" + value_text(member(current_user_, "id"));
      }
      speech_api_key_ = value_text(member(data, "VOLCENGINE_API_KEY"));
    }
    spdlog::info("☁️ [配置] 云端配置加载成功");
    return true;
  } catch (const std::exception& e) {
    spdlog::error("❌ [配置] 获取云端配置失败: {}", e.what());
    return false;
  }
}

void AuthService::_update_last_login_time() {
  try {
    const BackendClient::Reply reply = backend_->update_last_login();
    if (!reply) return;
    const net::HttpResponse& response = *reply;
    if (response.status >= 400) {
      spdlog::warn("⚠️ 更新登录时间失败: {}", response.status);
      return;
    }
    const Json id = member(data_map(response.json()), "loginLogId");
    if (truthy(id)) {
      std::lock_guard<std::mutex> lock(mutex_);
      login_log_id_ = id;
    }
  } catch (const std::exception& e) {
    spdlog::warn("⚠️ 更新登录时间异常: {}", e.what());
  }
}

Json AuthService::logout_from_server() {
  if (!is_logged_in()) {
    spdlog::warn("未登录，无需退出");
    return Json{{"success", true}, {"message", "未登录"}};
  }
  try {
    const Json id = login_log_id();
    if (truthy(id)) {
      const BackendClient::Reply response = backend_->logout(id);
      if (response && response->status >= 400) {
        spdlog::warn("⚠️ 退出登录失败: {}", response->status);
      }
    } else {
      spdlog::warn("⚠️ 没有 loginLogId，跳过退出日志提交");
    }
    _clear_login_state();
    return Json{{"success", true}, {"message", "退出成功"}};
  } catch (const std::exception& e) {
    spdlog::error("退出登录失败: {}", e.what());
    _clear_login_state();
    return Json{{"success", false}, {"error", e.what()}};
  }
}

void AuthService::handle_auth_error(const BroadcastFn& ws_broadcast_fn) {
  spdlog::warn("[认证] 检测到 401 错误，账号可能被禁用或 token 无效");
  if (!ws_broadcast_fn) return;
  try {
    ws_broadcast_fn("account_disabled", Json{{"message", "账号已被禁用或登录已失效"}});
  } catch (const std::exception& e) {
    spdlog::error("[认证] 发送 account_disabled 失败: {}", e.what());
  }
}

void AuthService::_clear_login_state() {
  std::lock_guard<std::mutex> lock(mutex_);
  backend_->set_token(std::nullopt);
  current_user_ = nullptr;
  login_log_id_ = nullptr;
}

Json AuthService::config() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return config_;
}

std::string AuthService::config_value(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = config_.find(key);
  return it == config_.end() ? std::string() : value_text(*it);
}

AuthSnapshot AuthService::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  BackendEndpoint at = backend_->endpoint();
  return AuthSnapshot{std::move(at.server_url), std::move(at.token), current_user_, login_log_id_,
                      config_};
}

BackendEndpoint AuthService::endpoint() const { return backend_->endpoint(); }

std::string AuthService::server_url() const { return backend_->server_url(); }

std::optional<std::string> AuthService::server_token() const { return backend_->token(); }

Json AuthService::current_user() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return current_user_;
}

Json AuthService::login_log_id() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return login_log_id_;
}

std::optional<std::string> AuthService::speech_api_key() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return speech_api_key_;
}

}  // namespace tarnwick::backend
