#include "app/settings.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <system_error>

#include "app/dotenv.hpp"
#include "common/text.hpp"
#include "platform/paths.hpp"

extern char** environ;

namespace tarnwick::app {

namespace {

std::optional<std::string> lookup(const SettingsSources& sources, const std::string& name) {
  if (sources.environment) {
    if (auto value = sources.environment(name)) return value;
  }
  if (auto it = sources.file.find(name); it != sources.file.end()) return it->second;
  return std::nullopt;
}

int parse_port(const std::string& key, const std::string& text) {
  const std::string_view digits = common::trim_ascii(text);
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 1 ||
      value > 65535) {
    throw ConfigError(key,
                      "配置错误: " + key + " 的值无法作为端口号 (1-65535) 读取: \"" + text + "\"");
  }
  return value;
}

const std::string kDefaultAsrUrl =
    std::string("wss://") + TARNWICK_ASR_HOST + "/api/v3/sauc/bigmodel";

std::mutex g_settings_mutex;
Settings& global_settings() {
  static Settings instance;
  return instance;
}

}  // namespace

bool parse_use_prod(std::string_view text) {
  const std::string value = common::ascii_lower(text);
  return value == "1" || value == "true" || value == "yes" || value == "on";
}

std::optional<std::string> environment_lookup_any_case(const std::string& lower_name) {
  if (const char* exact = std::getenv(lower_name.c_str())) return std::string(exact);
  if (const char* up = std::getenv(common::ascii_upper(lower_name).c_str())) return std::string(up);
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view item(*entry);
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (common::ascii_lower(item.substr(0, eq)) == lower_name)
      return std::string(item.substr(eq + 1));
  }
  return std::nullopt;
}

Settings::Settings() : volcengine_asr_url_(kDefaultAsrUrl) {}

Settings::Settings(const Settings& other) { *this = other; }

Settings& Settings::operator=(const Settings& other) {
  if (this == &other) return *this;
  use_prod_ = other.use_prod_;
  volcengine_asr_url_ = other.volcengine_asr_url_;
  ws_port_ = other.ws_port_;
  dev_server_url_ = other.dev_server_url_;
  dev_frontend_url_ = other.dev_frontend_url_;
  is_frozen_ = other.is_frozen_;
  set_volcengine_api_key(other.volcengine_api_key());
  return *this;
}

Settings Settings::load(const SettingsSources& sources, bool is_frozen) {
  Settings s;
  s.is_frozen_ = is_frozen;
  if (auto v = lookup(sources, "use_prod")) s.use_prod_ = parse_use_prod(*v);
  if (auto v = lookup(sources, "volcengine_api_key")) s.volcengine_api_key_ = *v;
  if (auto v = lookup(sources, "volcengine_asr_url")) s.volcengine_asr_url_ = *v;
  if (auto v = lookup(sources, "ws_port")) s.ws_port_ = parse_port("ws_port", *v);
  if (auto v = lookup(sources, "dev_server_url")) s.dev_server_url_ = *v;
  if (auto v = lookup(sources, "dev_frontend_url")) s.dev_frontend_url_ = *v;
  return s;
}

std::string Settings::volcengine_api_key() const {
  std::lock_guard<std::mutex> lock(key_mutex_);
  return volcengine_api_key_;
}

void Settings::set_volcengine_api_key(std::string key) {
  std::lock_guard<std::mutex> lock(key_mutex_);
  volcengine_api_key_ = std::move(key);
}

std::string Settings::production_host() { return TARNWICK_PRODUCTION_HOST; }

std::string Settings::server_url() const {
  return is_prod() ? "https://" + production_host() + "/api" : dev_server_url_;
}

std::string Settings::frontend_url() const {
  return is_prod() ? "https://" + production_host() + "/desktop/" : dev_frontend_url_;
}

bool build_is_frozen() { return TARNWICK_PACKAGED; }

Settings& settings() { return global_settings(); }

void init_settings() {
  SettingsSources sources;
  sources.environment = environment_lookup_any_case;
  if (auto path = get_env_file_path()) {
    if (auto entries = read_dotenv_file(*path)) {
      for (auto& [key, value] : *entries) sources.file[common::ascii_lower(key)] = value;
    }
  }
  Settings loaded = Settings::load(sources, build_is_frozen());
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  global_settings() = loaded;
}

void replace_settings_for_testing(const Settings& value) {
  std::lock_guard<std::mutex> lock(g_settings_mutex);
  global_settings() = value;
}

std::filesystem::path resource_dir() {
  if (!build_is_frozen()) return std::filesystem::path(TARNWICK_SOURCE_DIR);
  const std::filesystem::path exe_dir = platform::executable_path().parent_path();
  // An installed tree keeps its data under share/, a portable one beside the executable.
  const std::filesystem::path shared = exe_dir.parent_path() / "share" / "tarnwick";
  std::error_code ec;
  if (std::filesystem::is_directory(shared / "data", ec)) return shared;
  return exe_dir;
}

std::filesystem::path env_file_candidate() { return resource_dir() / ".env"; }

std::optional<std::filesystem::path> get_env_file_path() {
  std::filesystem::path path = env_file_candidate();
  std::error_code ec;
  if (std::filesystem::is_regular_file(path, ec)) return path;
  return std::nullopt;
}

}  // namespace tarnwick::app
