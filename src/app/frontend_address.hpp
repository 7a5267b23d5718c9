// Which address the main window opens, and the parameters the page needs to reach the event
// channel.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick::app {

// DESKTOP_FRONTEND_MODE trimmed and lower-cased: "local" or, for every other value, "remote".
std::string normalize_frontend_mode(std::optional<std::string_view> raw);
std::string get_desktop_frontend_mode();

// The event channel speaks TLS exactly when this holds; `ws_secure` tells the page the same.
bool channel_uses_tls(bool is_prod, const std::string& mode);

// Form encoding of one query component (blank as "+", unreserved kept, the rest %XX).
std::string form_encode(std::string_view text);
std::string form_decode(std::string_view text);

// Sets each parameter in order: an existing key keeps its place and takes the new value, a new
// key is appended. Duplicate keys of the address collapse to their first place with the last
// value; keys without a value are kept. Scheme, host, path and fragment stay as they are.
std::string with_runtime_params(const std::string& address,
                                const std::vector<std::pair<std::string, std::string>>& params);

struct AppContext {
  std::string url;
  bool use_toolkit_http_server = false;
  bool debug = false;
};

// Chooses the address once at start-up (writes the normalised mode back into the environment).
AppContext get_app_context();
// The same decision from explicit inputs (tests).
struct AppContextInputs {
  bool is_frozen = false;
  bool is_prod = false;
  std::string frontend_url;
  int ws_port = 8765;
  std::string mode = "remote";
  std::int64_t start_time_s = 0;
  // A packaged Windows build in local mode asks this for a local copy's entry address (nothing
  // when none is usable). Unset: no local copy.
  std::function<std::optional<std::string>(const std::string& frontend_url)> local_frontend;
};
AppContext choose_app_context(const AppContextInputs& in);

}  // namespace tarnwick::app
