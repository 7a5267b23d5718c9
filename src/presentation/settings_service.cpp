#include "presentation/settings_service.hpp"

#include <spdlog/spdlog.h>

#include "backend/auth_service.hpp"
#include "backend/backend_client.hpp"
#include "backend/rest.hpp"
#include "common/json_text.hpp"
#include "platform/os.hpp"
#include "platform/window_appearance.hpp"

namespace tarnwick::presentation {

namespace {

std::optional<std::string> token_of(const Json& token) {
  if (token.is_string()) return token.get<std::string>();
  return std::nullopt;
}

// The page hands settings over as JSON text.
Json parse_settings(const Json& settings_json) {
  if (settings_json.is_string()) return Json::parse(settings_json.get<std::string>());
  if (settings_json.is_object()) return settings_json;
  throw std::invalid_argument("settings_json must be JSON text");
}

// A stored value as JSON text: an empty object when missing.
std::string stored_text(const Json& value) {
  return value.is_null() ? std::string("{}") : common::json_text(value);
}

// The settings object of a response: its `data` when it has one, else the body itself.
const Json& settings_object(const Json& body) {
  if (body.is_object()) {
    if (auto it = body.find("data"); it != body.end()) return *it;
  }
  return body;
}

Json group_of(const Json& settings, const char* name) {
  if (!settings.is_object()) return Json::object();
  auto it = settings.find(name);
  return it == settings.end() || !it->is_object() ? Json::object() : *it;
}

}  // namespace

SettingsService::SettingsService(backend::AuthService& auth, ui::Toolkit* toolkit,
                                 std::shared_ptr<platform::WindowAppearanceCalls> appearance)
    : auth_(auth),
      toolkit_(toolkit),
      appearance_(appearance ? std::move(appearance) : platform::system_window_appearance_calls()) {
}

void SettingsService::set_window(std::shared_ptr<ui::Window> window) {
  std::lock_guard<std::mutex> lock(mutex_);
  window_ = std::move(window);
}

std::shared_ptr<ui::Window> SettingsService::window() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return window_;
}

Json SettingsService::load_config() const { return auth_.config(); }

bool SettingsService::save(const Json& body, const Json& token, const char* what) {
  const auto reply = auth_.backend().put_settings(body, token_of(token));
  if (!reply) return false;  // logged out meanwhile: nothing was sent
  const net::HttpResponse& response = *reply;
  if (response.status == 200) return true;
  if (response.status == 401) {
    spdlog::warn("☁️ [保存] Token 失效");
  } else {
    spdlog::error("☁️ [保存] {}保存失败: HTTP {}", what, response.status);
  }
  return false;
}

std::optional<Json> SettingsService::load(const Json& token) {
  const auto reply = auth_.backend().get_settings(token_of(token));
  if (!reply) return std::nullopt;
  const net::HttpResponse& response = *reply;
  if (response.status == 200) return settings_object(response.json());
  if (response.status == 401) {
    spdlog::warn("☁️ [加载] Token 失效");
  } else {
    spdlog::error("☁️ [加载] 设置加载失败: HTTP {}", response.status);
  }
  return std::nullopt;
}

bool SettingsService::save_audio_settings(const Json& settings_json, const Json& token) {
  if (!auth_.is_logged_in(token_of(token))) {
    spdlog::debug("☁️ [保存] 未登录，跳过音频设置保存");
    return false;
  }
  try {
    const Json settings = parse_settings(settings_json);
    auto value = [&settings](const char* key) {
      auto it = settings.find(key);
      return stored_text(it == settings.end() ? Json(nullptr) : *it);
    };
    const Json body{
        {"audio",
         {{"selectedDevices", value("selectedDevices")}, {"speakerNames", value("speakerNames")}}}};
    if (!save(body, token, "音频设置")) return false;
    spdlog::info("☁️ [保存] 音频设置已保存到云端");
    return true;
  } catch (const std::exception& e) {
    spdlog::error("☁️ [保存] 音频设置保存出错: {}", e.what());
    return false;
  }
}

std::string SettingsService::load_audio_settings(const Json& token) {
  if (!auth_.is_logged_in(token_of(token))) {
    spdlog::debug("☁️ [加载] 未登录，跳过音频设置加载");
    return "{}";
  }
  try {
    const auto settings = load(token);
    if (!settings) return "{}";
    const Json audio = group_of(*settings, "audio");
    auto decoded = [&audio](const char* key) -> Json {
      auto item = audio.find(key);
      if (item == audio.end() || !item->is_object()) return Json::object();
      auto value = item->find("value");
      if (value == item->end() || !value->is_string() || value->get<std::string>().empty()) {
        return Json::object();
      }
      return Json::parse(value->get<std::string>());
    };
    return common::json_text(Json{{"selectedDevices", decoded("selectedDevices")},
                                  {"speakerNames", decoded("speakerNames")}},
                             /*ascii_only=*/false);
  } catch (const std::exception& e) {
    spdlog::error("☁️ [加载] 音频设置加载出错: {}", e.what());
    return "{}";
  }
}

bool SettingsService::save_app_settings(const Json& settings_json, const Json& token) {
  if (!auth_.is_logged_in(token_of(token))) {
    spdlog::debug("☁️ [保存] 未登录，跳过应用设置保存");
    return false;
  }
  try {
    const Json settings = parse_settings(settings_json);
    if (!settings.is_object()) throw std::invalid_argument("settings_json must hold an object");
    Json app = Json::object();
    std::string keys;
    for (const auto& [key, value] : settings.items()) {
      app[key] = value.is_string() ? value.get<std::string>() : common::json_text(value);
      keys += (keys.empty() ? "" : ", ") + key;
    }
    if (!save(Json{{"app", app}}, token, "应用设置")) return false;
    spdlog::info("☁️ [保存] 应用设置已保存到云端: {}", keys);
    return true;
  } catch (const std::exception& e) {
    spdlog::error("☁️ [保存] 应用设置保存出错: {}", e.what());
    return false;
  }
}

std::string SettingsService::load_app_settings(const Json& token) {
  if (!auth_.is_logged_in(token_of(token))) {
    spdlog::debug("☁️ [加载] 未登录，跳过应用设置加载");
    return "{}";
  }
  try {
    const auto settings = load(token);
    if (!settings) return "{}";
    Json out = Json::object();
    const Json app = group_of(*settings, "app");
    for (const auto& [key, item] : app.items()) {
      Json stored = item.is_object() ? item.value("value", Json(nullptr)) : item;
      if (stored.is_null() || (stored.is_string() && stored.get<std::string>().empty())) {
        out[key] = nullptr;
      } else if (stored.is_string()) {
        const Json parsed = Json::parse(stored.get<std::string>(), nullptr, false);
        out[key] = parsed.is_discarded() ? stored : parsed;
      } else {
        out[key] = stored;
      }
    }
    return common::json_text(out, /*ascii_only=*/false);
  } catch (const std::exception& e) {
    spdlog::error("☁️ [加载] 应用设置加载出错: {}", e.what());
    return "{}";
  }
}

std::string SettingsService::select_file() {
  const auto window = this->window();
  if (!window || !toolkit_) {
    spdlog::error("窗口未初始化");
    return "";
  }
  try {
    const std::vector<ui::FileFilter> filters = {
        {"视频文件 (*.mp4;*.mov;*.avi;*.mkv)", {"*.mp4", "*.mov", "*.avi", "*.mkv"}},
        {"音频文件 (*.wav;*.mp3;*.m4a)", {"*.wav", "*.mp3", "*.m4a"}},
        {"所有文件 (*.*)", {"*"}},
    };
    return toolkit_->open_file(*window, filters).value_or("");
  } catch (const std::exception& e) {
    spdlog::error("文件选择失败: {}", e.what());
    return "";
  }
}

bool SettingsService::set_window_transparency(bool enabled) {
  try {
    save_app_settings(Json{{"transparency", enabled}});
    switch (platform::os()) {
      case platform::Os::macos:
        return macos_transparency(enabled);
      case platform::Os::windows:
        return windows_transparency(enabled);
      case platform::Os::other:
        break;
    }
    return toolkit_transparency(enabled);
  } catch (const std::exception& e) {
    spdlog::error("设置窗口透明度失败: {}", e.what());
    return false;
  }
}

bool SettingsService::windows_transparency(bool enabled) {
  platform::WindowAppearanceCalls& calls = *appearance_;
  std::vector<platform::NativeHandle> windows;
  try {
    const unsigned long self = calls.current_process_id();
    for (const auto window : calls.enum_windows()) {
      if (calls.window_process_id(window) == self && calls.is_window_visible(window)) {
        windows.push_back(window);
      }
    }
  } catch (const std::exception& e) {
    spdlog::error("[Windows] 查找窗口失败: {}", e.what());
    windows.clear();
  }
  if (windows.empty()) {
    spdlog::error("[Windows] 未找到任何窗口");
    return false;
  }
  const unsigned char alpha = enabled ? 217 : 255;
  int changed = 0;
  for (const auto window : windows) {
    try {
      const long style = calls.get_window_long(window, platform::kGwlExStyle);
      calls.set_window_long(window, platform::kGwlExStyle, style | platform::kWsExLayered);
      if (calls.set_layered_window_attributes(window, 0, alpha, platform::kLwaAlpha)) ++changed;
    } catch (const std::exception& e) {
      spdlog::warn("[Windows] 设置窗口透明度失败: {}", e.what());
    }
  }
  spdlog::info("[Windows] 已设置 {} 个窗口的透明度", changed);
  return changed > 0;
}

bool SettingsService::macos_transparency(bool enabled) {
  try {
    const int changed = appearance_->set_visible_app_windows_alpha(enabled ? 0.85 : 1.0);
    spdlog::info("[macOS] 已设置 {} 个窗口的透明度", changed);
    return changed > 0;
  } catch (const std::exception& e) {
    spdlog::error("[macOS] 无法访问 AppKit: {}", e.what());
    return false;
  }
}

// Elsewhere the toolkit draws the windows; translucency needs a compositing screen.
bool SettingsService::toolkit_transparency(bool enabled) {
  const std::optional<int> changed =
      toolkit_ ? toolkit_->set_shown_windows_opacity(enabled ? 0.85 : 1.0) : std::nullopt;
  if (!changed) {
    spdlog::warn("窗口透明度不支持当前平台: {}", platform::platform_name());
    return false;
  }
  spdlog::info("已设置 {} 个窗口的透明度", *changed);
  return *changed > 0;
}

bool SettingsService::set_window_on_top(bool enabled) {
  try {
    save_app_settings(Json{{"window_on_top", enabled}});
    const auto window = this->window();
    if (!window) {
      spdlog::warn("⚠️ 窗口对象未初始化");
      return false;
    }
    window->set_on_top(enabled);
    spdlog::info("✅ 主窗口置顶设置: {}", enabled ? "启用" : "禁用");
    return true;
  } catch (const std::exception& e) {
    spdlog::error("设置窗口置顶失败: {}", e.what());
    return false;
  }
}

}  // namespace tarnwick::presentation
