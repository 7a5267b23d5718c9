// The front-end's settings page: the configuration record, the user's settings kept on the
// back-end's /settings resource (groups `audio` and `app`), the test-file dialog, translucent
// windows and the main window kept on top.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "ui/toolkit.hpp"

namespace tarnwick::backend {
class AuthService;
}
namespace tarnwick::platform {
class WindowAppearanceCalls;
}

namespace tarnwick::presentation {

using Json = nlohmann::ordered_json;

class SettingsService {
 public:
  // `toolkit` shows the file dialog and, outside Windows and macOS, changes window opacity;
  // `appearance` holds the Windows and macOS calls (this machine's when null).
  SettingsService(backend::AuthService& auth, ui::Toolkit* toolkit,
                  std::shared_ptr<platform::WindowAppearanceCalls> appearance = nullptr);

  void set_window(std::shared_ptr<ui::Window> window);
  std::shared_ptr<ui::Window> window() const;

  Json load_config() const;
  void save_config() const {}
  std::string select_file();
  // `token` (text or null) stands in for the service's own login when given.
  bool save_audio_settings(const Json& settings_json, const Json& token = nullptr);
  std::string load_audio_settings(const Json& token = nullptr);
  bool save_app_settings(const Json& settings_json, const Json& token = nullptr);
  std::string load_app_settings(const Json& token = nullptr);
  bool set_window_transparency(bool enabled);
  bool set_window_on_top(bool enabled);

 private:
  bool save(const Json& body, const Json& token, const char* what);
  std::optional<Json> load(const Json& token);
  bool windows_transparency(bool enabled);
  bool macos_transparency(bool enabled);
  bool toolkit_transparency(bool enabled);

  backend::AuthService& auth_;
  ui::Toolkit* toolkit_;
  std::shared_ptr<platform::WindowAppearanceCalls> appearance_;
  mutable std::mutex mutex_;
  std::shared_ptr<ui::Window> window_;
};

}  // namespace tarnwick::presentation
