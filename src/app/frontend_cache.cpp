#include "app/frontend_cache.hpp"

#include <fstream>
#include <mutex>
#include <vector>

#include <spdlog/spdlog.h>
#include <boost/url.hpp>

#include "app/directories.hpp"
#include "app/local_file_server.hpp"
#include "common/text.hpp"
#include "net/http_client.hpp"

namespace tarnwick::app {

namespace fs = std::filesystem;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// Characters a reference may not carry as they are (blanks, non-ASCII) are escaped, so a
// lenient page still resolves; existing escapes stay.
std::string escape_reference(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f || ch == '"' || ch == '<' || ch == '>' || ch == '\\' || ch == '^' ||
        ch == '`' || ch == '{' || ch == '|' || ch == '}') {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    } else {
      out += ch;
    }
  }
  return out;
}

std::string resolve_against(const std::string& base_url, std::string_view asset) {
  const auto base = boost::urls::parse_uri(base_url);
  if (!base) throw std::runtime_error("前端地址无效: " + base_url);
  const std::string escaped = escape_reference(asset);
  const auto ref = boost::urls::parse_uri_reference(escaped);
  if (!ref) throw std::runtime_error("资源地址无效: " + std::string(asset));
  boost::urls::url out;
  if (const auto r = boost::urls::resolve(*base, *ref, out); !r) {
    throw std::runtime_error("资源地址无效: " + std::string(asset));
  }
  return std::string(out.buffer());
}

net::HttpRequest bundle_request(std::string url, int timeout_s) {
  net::HttpRequest request;
  request.url = std::move(url);
  request.headers = {{"User-Agent", "Tarnwick/DesktopApp"}, {"Cache-Control", "no-cache"}};
  request.timeouts = net::Timeouts::seconds(timeout_s);
  return request;
}

net::HttpClientOptions bundle_client_options() {
  net::HttpClientOptions options;
  options.user_agent = "Tarnwick/DesktopApp";
  return options;
}

struct CacheServer {
  std::mutex mutex;
  std::unique_ptr<LocalFileServer> server;
  fs::path folder;
  std::string address;
};

CacheServer& cache_server() {
  static CacheServer* state = new CacheServer;  // serves until the process ends
  return *state;
}

}  // namespace

std::set<std::string> _extract_frontend_asset_paths(std::string_view html) {
  std::set<std::string> out;
  std::size_t pos = 0;
  while (pos < html.size()) {
    const auto src = html.find("src=", pos);
    const auto href = html.find("href=", pos);
    const auto at = std::min(src, href);
    if (at == std::string_view::npos) break;
    const std::size_t open = at + (at == src ? 4 : 5);
    pos = at + 1;
    if (open >= html.size() || (html[open] != '"' && html[open] != '\'')) continue;
    const std::size_t first = open + 1;
    if (first >= html.size() ||
        std::string_view("\"'#?").find(html[first]) != std::string_view::npos) {
      continue;
    }
    const auto close = html.find_first_of("\"'", first);
    if (close == std::string_view::npos) continue;
    pos = close + 1;
    std::string_view value = common::trim_ascii(html.substr(first, close - first));
    if (value.empty()) continue;
    if (starts_with(value, "http://") || starts_with(value, "https://") ||
        starts_with(value, "//") || starts_with(value, "data:") ||
        starts_with(value, "javascript:")) {
      continue;
    }
    const auto rest = value.find_first_not_of("./");
    if (rest == std::string_view::npos) continue;
    out.emplace(value.substr(rest));
  }
  return out;
}

fs::path confined_asset_path(std::string_view asset) {
  // The loopback server answers a request by its path alone, so a query or fragment is not part
  // of the file's name.
  const std::string_view path_part = asset.substr(0, asset.find_first_of("?#"));
  const std::string decoded = common::percent_decode(path_part);
  if (decoded.empty() || decoded.front() == '/') return {};
  fs::path out;
  std::size_t start = 0;
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('/', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string segment = decoded.substr(start, end - start);
    if (segment == ".." ||
        segment.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) {
      return {};
    }
    // Asset names are UTF-8; a path made from a plain string would read them in the Windows
    // code page instead.
    if (!segment.empty() && segment != ".")
      out /= fs::path(std::u8string(segment.begin(), segment.end()));
    start = end + 1;
  }
  if (out.empty() || out.is_absolute() || out.has_root_name()) return {};
  return out;
}

void _download_frontend_bundle(const std::string& base_url, const fs::path& cache_dir,
                               net::HttpClient* http) {
  fs::path tmp = cache_dir;
  tmp += "_tmp";
  std::unique_ptr<net::HttpClient> own;
  if (!http) {
    own = std::make_unique<net::HttpClient>(bundle_client_options());
    http = own.get();
  }
  struct Cleanup {
    fs::path folder;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } cleanup{tmp};

  fs::remove_all(tmp);
  fs::create_directories(tmp);
  net::HttpRequest page = bundle_request(base_url, 20);
  const net::HttpResponse index = http->send(page);
  if (index.status >= 400) throw std::runtime_error("HTTP " + std::to_string(index.status));

  const std::set<std::string> assets = _extract_frontend_asset_paths(index.body);
  {
    std::ofstream out(tmp / "index.html", std::ios::binary);
    out << index.body;
    if (!out.flush()) throw std::runtime_error("无法写入 index.html");
  }
  for (const std::string& asset : assets) {
    const fs::path relative = confined_asset_path(asset);
    if (relative.empty()) {
      spdlog::warn("⚠️ 跳过越界的前端资源路径: {}", asset);
      continue;
    }
    const fs::path target = tmp / relative;
    fs::create_directories(target.parent_path());
    const net::HttpResponse response =
        http->download(bundle_request(resolve_against(base_url, asset), 30), target);
    if (response.status >= 400) {
      throw std::runtime_error("HTTP " + std::to_string(response.status) + ": " + asset);
    }
  }
  std::error_code ec;
  fs::remove_all(cache_dir, ec);
  fs::rename(tmp, cache_dir);
  spdlog::info("✅ 前端资源缓存完成: {}", cache_dir.string());
}

std::optional<fs::path> _ensure_local_frontend_cache(const std::string& base_url,
                                                     const fs::path& cache_dir,
                                                     net::HttpClient* http) {
  try {
    _download_frontend_bundle(base_url, cache_dir, http);
    return cache_dir;
  } catch (const std::exception& e) {
    std::error_code ec;
    if (fs::is_regular_file(cache_dir / "index.html", ec)) {
      spdlog::warn("⚠️ 刷新前端缓存失败，回退使用旧缓存: {}", e.what());
      return cache_dir;
    }
    spdlog::warn("⚠️ 本地前端缓存不可用，回退远端页面: {}", e.what());
    return std::nullopt;
  }
}

std::string _start_local_frontend_server(const fs::path& root_dir) {
  CacheServer& state = cache_server();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.server && state.server->running() && state.folder == root_dir &&
      !state.address.empty()) {
    return state.address;
  }
  state.server.reset();
  LocalFileServerOptions options;
  options.root = root_dir;
  options.on_request = [](std::string_view method, std::string_view target, int status) {
    spdlog::debug("[前端缓存服务] \"{} {}\" {}", method, target, status);
  };
  state.server = std::make_unique<LocalFileServer>(std::move(options));
  state.folder = root_dir;
  state.address = "http://127.0.0.1:" + std::to_string(state.server->port()) + "/index.html";
  spdlog::info("✅ 本地前端缓存服务已启动: {}", state.address);
  return state.address;
}

std::optional<std::string> local_frontend_entry(const std::string& frontend_url) {
  net::HttpClient http(bundle_client_options());
  const auto folder = _ensure_local_frontend_cache(
      frontend_url, get_runtime_data_dir() / kFrontendCacheFolder, &http);
  if (!folder) return std::nullopt;
  return _start_local_frontend_server(*folder);
}

}  // namespace tarnwick::app
