#include "app/frontend_address.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>

#include <spdlog/spdlog.h>

#include "app/frontend_cache.hpp"
#include "app/settings.hpp"
#include "common/text.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"

namespace tarnwick::app {

std::string normalize_frontend_mode(std::optional<std::string_view> raw) {
  const std::string_view value = common::trim_ascii(raw.value_or("remote"));
  return common::ascii_lower(value) == "local" ? "local" : "remote";
}

std::string get_desktop_frontend_mode() {
  const auto raw = platform::env("DESKTOP_FRONTEND_MODE");
  return normalize_frontend_mode(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
}

bool channel_uses_tls(bool is_prod, const std::string& mode) { return is_prod && mode != "local"; }

std::string form_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~') {
      out += ch;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && common::hex_digit_value(text[i + 1]) >= 0 &&
               common::hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(common::hex_digit_value(text[i + 1]) * 16 +
                               common::hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string with_runtime_params(const std::string& address,
                                const std::vector<std::pair<std::string, std::string>>& params) {
  std::string head = address;
  std::string fragment;
  bool has_fragment = false;
  if (const auto hash = head.find('#'); hash != std::string::npos) {
    fragment = head.substr(hash + 1);
    has_fragment = true;
    head.resize(hash);
  }
  std::string query;
  if (const auto q = head.find('?'); q != std::string::npos) {
    query = head.substr(q + 1);
    head.resize(q);
  }

  std::vector<std::pair<std::string, std::string>> pairs;
  auto set = [&pairs](std::string key, std::string value) {
    for (auto& [k, v] : pairs) {
      if (k == key) {
        v = std::move(value);
        return;
      }
    }
    pairs.emplace_back(std::move(key), std::move(value));
  };
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    const std::string_view piece(query.data() + start, end - start);
    if (!piece.empty()) {
      const auto eq = piece.find('=');
      if (eq == std::string_view::npos) {
        set(form_decode(piece), "");
      } else {
        set(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
      }
    }
    start = end + 1;
  }
  for (const auto& [key, value] : params) set(key, value);

  std::string out = head;
  if (!pairs.empty()) {
    out += '?';
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (i) out += '&';
      out += form_encode(pairs[i].first) + "=" + form_encode(pairs[i].second);
    }
  }
  if (has_fragment) out += "#" + fragment;
  return out;
}

AppContext choose_app_context(const AppContextInputs& in) {
  std::vector<std::pair<std::string, std::string>> params = {
      {"ws_port", std::to_string(in.ws_port)},
      {"ws_secure", channel_uses_tls(in.is_prod, in.mode) ? "1" : "0"},
  };
  if (!in.is_frozen) {
    AppContext ctx{with_runtime_params(in.frontend_url, params), false, true};
    spdlog::info("开发模式：连接本地前端 {}", ctx.url);
    return ctx;
  }
  params.emplace_back("v", std::to_string(in.start_time_s));
  if (platform::os() == platform::Os::windows && in.mode == "local" && in.local_frontend) {
    if (const auto entry = in.local_frontend(in.frontend_url)) {
      AppContext local{with_runtime_params(*entry, params), false, false};
      spdlog::info("生产模式（显式诊断模式）：使用本地缓存前端 {}", local.url);
      return local;
    }
  }
  AppContext ctx{with_runtime_params(in.frontend_url, params), false, false};
  spdlog::info("生产模式：使用线上前端 {}", ctx.url);
  return ctx;
}

AppContext get_app_context() {
  const std::string mode = get_desktop_frontend_mode();
  platform::set_env("DESKTOP_FRONTEND_MODE", mode);
  const Settings& s = settings();
  AppContextInputs in;
  in.is_frozen = s.is_frozen();
  in.is_prod = s.is_prod();
  in.frontend_url = s.frontend_url();
  in.ws_port = s.ws_port();
  in.mode = mode;
  in.local_frontend = local_frontend_entry;
  in.start_time_s = std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
  return choose_app_context(in);
}

}  // namespace tarnwick::app
