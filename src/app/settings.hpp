// The process-wide configuration record, read from the environment and the `.env` file.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tarnwick::app {

// A settings value that cannot be read as its field's type. Start-up stops with what() shown.
class ConfigError : public std::runtime_error {
 public:
  ConfigError(std::string key, const std::string& message)
      : std::runtime_error(message), key_(std::move(key)) {}
  const std::string& key() const { return key_; }

 private:
  std::string key_;
};

// True exactly when the text, lower-cased, is "1", "true", "yes" or "on".
bool parse_use_prod(std::string_view text);

// Where the values come from: a lookup in the process environment (any letter case of the field
// name) and the entries of the `.env` file (keys in any letter case). The environment wins.
struct SettingsSources {
  std::function<std::optional<std::string>(const std::string& lower_name)> environment;
  std::map<std::string, std::string> file;  // keys lower-cased
};

// Looks a name up in the process environment, ignoring letter case; an exact lower-case or
// upper-case match is preferred over other spellings.
std::optional<std::string> environment_lookup_any_case(const std::string& lower_name);

class Settings {
 public:
  Settings();  // defaults, development run
  static Settings load(const SettingsSources& sources, bool is_frozen);  // throws ConfigError

  Settings(const Settings& other);
  Settings& operator=(const Settings& other);

  bool use_prod() const { return use_prod_; }
  int ws_port() const { return ws_port_; }
  std::string volcengine_asr_url() const { return volcengine_asr_url_; }
  // Overwritten at run time by the back-end's remote configuration, from any thread.
  std::string volcengine_api_key() const;
  void set_volcengine_api_key(std::string key);

  bool is_frozen() const { return is_frozen_; }
  bool is_prod() const { return is_frozen_ || use_prod_; }
  std::string server_url() const;
  std::string frontend_url() const;

  // The production host the build was made for.
  static std::string production_host();

 private:
  bool use_prod_ = false;
  std::string volcengine_api_key_;
  std::string volcengine_asr_url_;
  int ws_port_ = 8765;
  // Development endpoints can be moved (the development stack on other ports, tests on random
  // ones); production endpoints are fixed by the build.
  std::string dev_server_url_ = "http://localhost:3005/api";
  std::string dev_frontend_url_ = "http://localhost:5173";
  bool is_frozen_ = false;
  mutable std::mutex key_mutex_;
};

// True in a packaged (installed) build.
bool build_is_frozen();

// The process-wide instance. init_settings() loads it from the environment and `.env`
// (throws ConfigError); before that, settings() answers the defaults.
Settings& settings();
void init_settings();
void replace_settings_for_testing(const Settings& value);

// Folder of the data packed with the program (`.env`, `data/`): the source tree's root in a
// development run.
std::filesystem::path resource_dir();
// Where the `.env` file belongs, whether or not it exists.
std::filesystem::path env_file_candidate();
// The `.env` file to read, or nothing when it does not exist.
std::optional<std::filesystem::path> get_env_file_path();

}  // namespace tarnwick::app
