#include "update/updater.hpp"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include <spdlog/spdlog.h>

#include "backend/backend_client.hpp"
#include "backend/rest.hpp"
#include "common/text.hpp"
#include "net/http_client.hpp"
#include "platform/installer_calls.hpp"
#include "platform/os.hpp"

namespace tarnwick::update {

namespace fs = std::filesystem;

net::HttpClient& UpdaterContext::client() const {
  if (http) return *http;
  static net::HttpClient shared;
  return shared;
}

platform::InstallerCalls& UpdaterContext::calls() const {
  if (installer) return *installer;
  static const std::shared_ptr<platform::InstallerCalls> system =
      platform::system_installer_calls();
  return *system;
}

fs::path UpdaterContext::temp_folder() const {
  return temp_dir.empty() ? fs::temp_directory_path() : temp_dir;
}

namespace {

bool iequals_prefix(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         common::ascii_lower(text.substr(0, prefix.size())) == common::ascii_lower(prefix);
}

// A version piece as digits without leading zeros; nothing when it is not a whole number.
std::optional<std::string> version_piece(std::string_view piece) {
  piece = common::trim_ascii(piece);
  if (piece.empty()) return std::nullopt;
  for (const char c : piece) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  const auto first = piece.find_first_not_of('0');
  return first == std::string_view::npos ? std::string("0") : std::string(piece.substr(first));
}

std::vector<std::string> version_pieces(std::string_view version) {
  std::string text;
  for (const char c : version) {
    if (c != 'v') text += c;
  }
  std::vector<std::string> pieces;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const auto piece = version_piece(std::string_view(text).substr(start, dot - start));
    if (!piece) throw std::invalid_argument("invalid literal for int(): '" + text + "'");
    pieces.push_back(*piece);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return pieces;
}

// Digit texts without leading zeros compare by length first, so no piece overflows.
int compare_pieces(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() > b.size() ? 1 : -1;
  if (a == b) return 0;
  return a > b ? 1 : -1;
}

std::string strip_quotes(std::string_view value) {
  value = common::trim_ascii(value);
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

// Position just after "name" followed by optional blanks and "=", searched without regard to
// case; npos when absent. `star` asks for the extended form "name*".
std::size_t parameter_value_start(std::string_view header, bool star) {
  const std::string lower = common::ascii_lower(header);
  std::size_t from = 0;
  while (true) {
    const auto at = lower.find("filename", from);
    if (at == std::string::npos) return std::string::npos;
    std::size_t i = at + 8;
    const bool has_star = i < lower.size() && lower[i] == '*';
    if (has_star) ++i;
    while (i < lower.size() && (lower[i] == ' ' || lower[i] == '\t')) ++i;
    if (has_star == star && i < lower.size() && lower[i] == '=') return i + 1;
    from = at + 8;
  }
}

std::string extension_of(std::string_view name) {
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  // A name that is only dots before its extension (".exe") has none, as a hidden file.
  if (name.substr(0, dot).find_first_not_of('.') == std::string_view::npos) return {};
  return common::ascii_lower(name.substr(dot));
}

bool is_supported_extension(const std::string& ext) {
  return std::any_of(SUPPORTED_INSTALLER_EXTENSIONS.begin(), SUPPORTED_INSTALLER_EXTENSIONS.end(),
                     [&](const char* e) { return ext == e; });
}

// A name from outside may carry folders, drive letters or characters no file system takes; only
// a plain last component is kept, so the file cannot land outside the temporary folder.
std::string bare_file_name(std::string_view name) {
  const auto slash = name.find_last_of("/\\");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  const std::string trimmed(common::trim_ascii(name));
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return {};
  for (const char ch : trimmed) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f || std::string_view("<>:\"|?*").find(ch) != std::string_view::npos) {
      return {};
    }
  }
  return trimmed;
}

std::string fallback_installer_name() {
  switch (platform::os()) {
    case platform::Os::windows:
      return "update-installer.exe";
    case platform::Os::macos:
      return "update-installer.pkg";
    case platform::Os::other:
      break;
  }
  return "update-installer.bin";
}

const Json& object_member(const Json& value, const char* key) {
  static const Json empty = Json::object();
  if (!value.is_object()) throw std::runtime_error(std::string("not a map above '") + key + "'");
  const auto it = value.find(key);
  if (it == value.end() || it->is_null()) return empty;
  return *it;
}

std::string text_member(const Json& value, const char* key, const char* fallback = "") {
  const auto it = value.find(key);
  if (it == value.end() || it->is_null()) return fallback;
  return backend::value_text(*it);
}

std::optional<Json> take_asset(const Json& attachment, std::string_view machine_arch) {
  const std::string name = text_member(attachment, "AttachmentName");
  const std::string url = text_member(attachment, "AttachmentDownloadUrl");
  std::int64_t size = 0;
  if (const auto it = attachment.find("AttachmentSize"); it != attachment.end()) {
    if (it->is_number()) size = it->get<std::int64_t>();
  }
  const std::string lower = common::ascii_lower(name);
  auto ends_with = [&lower](std::string_view suffix) {
    return lower.size() >= suffix.size() &&
           lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  bool taken = false;
  switch (platform::os()) {
    case platform::Os::windows:
      taken = lower.find("windows") != std::string::npos || ends_with(".exe");
      break;
    case platform::Os::macos:
      taken = lower.find("macos") != std::string::npos || ends_with(".dmg") || ends_with(".pkg");
      if (taken && !_is_matching_macos_arch(name, machine_arch)) {
        spdlog::info("[更新检查] 跳过不匹配当前架构的 macOS 安装包: {}", name);
        taken = false;
      }
      break;
    case platform::Os::other:
      break;
  }
  spdlog::info("[更新检查] 附件: {} ({:.2f} MB)", name, static_cast<double>(size) / 1024 / 1024);
  if (!taken) return std::nullopt;
  return Json{{"url", url}, {"size", size}, {"name", name}};
}

// The one back-end call of the checker; no authorisation travels with it.
net::HttpResponse fetch_release_listing(const UpdaterContext& ctx, double timeout_s) {
  if (ctx.backend) return ctx.backend->check_update(ctx.server_url, timeout_s);
  backend::BackendClientOptions options;
  options.http = ctx.http;
  options.device_id = "";  // this call carries no identity
  return backend::BackendClient(ctx.server_url, options).check_update(ctx.server_url, timeout_s);
}

}  // namespace

int compare_versions(std::string_view version1, std::string_view version2) {
  try {
    auto a = version_pieces(version1);
    auto b = version_pieces(version2);
    const std::size_t n = std::max(a.size(), b.size());
    a.resize(n, "0");
    b.resize(n, "0");
    for (std::size_t i = 0; i < n; ++i) {
      if (const int c = compare_pieces(a[i], b[i]); c != 0) return c;
    }
    return 0;
  } catch (const std::exception& e) {
    spdlog::error("版本比较失败: {}", e.what());
    return 0;
  }
}

UpdateCheck read_release_listing(const Json& body, std::string_view machine_arch) {
  const Json& response = object_member(object_member(body, "data"), "Response");
  if (response.is_object() && response.contains("Error")) {
    const Json& error = response["Error"];
    const std::string code = error.is_object() ? text_member(error, "Code") : "";
    const std::string message =
        error.is_object() ? text_member(error, "Message", "未知错误") : std::string("未知错误");
    spdlog::error("[更新检查] CODING API 错误: [{}] {}", code, message);
    return {};
  }
  const Json& page = object_member(response, "ReleasePageList");
  const Json& releases = object_member(page, "Releases");
  if (page.is_object() && page.contains("TotalCount")) {
    spdlog::info("[更新检查] 发布总数: {}", backend::value_text(page["TotalCount"]));
  }
  if (!releases.is_array() || releases.empty()) {
    spdlog::info("[更新检查] 没有发布版本");
    return {};
  }
  const Json& release = releases.front();
  if (!release.is_object()) throw std::runtime_error("a release is not a map");
  std::string tag = release.contains("TagName") ? text_member(release, "TagName")
                                                : text_member(release, "tag_name");
  tag.erase(std::remove(tag.begin(), tag.end(), 'v'), tag.end());
  spdlog::info("[更新检查] 最新发布: Id={}, Title={}, 版本={}", text_member(release, "Id"),
               text_member(release, "Title"), tag);
  if (tag.empty()) return {};
  if (compare_versions(tag, CURRENT_VERSION) <= 0) {
    spdlog::info("已是最新版本");
    return {};
  }
  Json assets = Json::array();
  const Json& attachments = object_member(release, "ReleaseAttachment");
  if (attachments.is_array()) {
    for (const auto& attachment : attachments) {
      if (!attachment.is_object()) continue;
      if (auto asset = take_asset(attachment, machine_arch)) assets.push_back(std::move(*asset));
    }
  }
  if (assets.empty()) {
    spdlog::info("没有找到适用于 {} 的安装包", platform::platform_name());
    return {};
  }
  return {true, Json{{"version", tag}, {"assets", std::move(assets)}}};
}

UpdateCheck check_for_updates(const UpdaterContext& ctx, double timeout_s) {
  spdlog::info("[更新检查] 当前版本: {}", CURRENT_VERSION);
  try {
    const net::HttpResponse response = fetch_release_listing(ctx, timeout_s);
    if (response.status != 200) {
      spdlog::error("[更新检查] API 请求失败: HTTP {}", response.status);
      return {};
    }
    return read_release_listing(response.json(), ctx.calls().machine_arch());
  } catch (const net::HttpError& e) {
    if (e.is_timeout()) {
      spdlog::error("检查更新超时");
    } else {
      spdlog::error("网络请求失败: {}", e.what());
    }
  } catch (const std::exception& e) {
    spdlog::error("检查更新时出错: {}", e.what());
  }
  return {};
}

std::optional<Json> get_update_info(const UpdaterContext& ctx) {
  UpdateCheck check = check_for_updates(ctx);
  if (!check.available) return std::nullopt;
  return std::move(check.info);
}

void run_startup_update_check(const UpdaterContext& ctx) {
  try {
    spdlog::info("🔄 检查更新...");
    const UpdateCheck check = check_for_updates(ctx, kStartupCheckTimeoutSeconds);
    if (check.available && check.info) {
      spdlog::info("✅ 发现新版本: {}", (*check.info)["version"].get<std::string>());
    } else {
      spdlog::info("✅ 已是最新版本");
    }
  } catch (const std::exception& e) {
    spdlog::warn("检查更新失败: {}", e.what());
  }
}

bool _is_matching_macos_arch(std::string_view resource_name, std::string_view machine_arch) {
  const std::string name = common::ascii_lower(resource_name);
  auto has = [&name](const char* tag) { return name.find(tag) != std::string::npos; };
  if (has("universal")) return true;
  if (!has("arm64") && !has("x64") && !has("x86_64") && !has("amd64")) return true;
  const std::string arch = common::ascii_lower(machine_arch);
  if (arch == "arm64" || arch == "aarch64") return has("arm64");
  if (arch == "x86_64" || arch == "amd64" || arch == "x64") {
    return has("x64") || has("x86_64") || has("amd64");
  }
  return true;
}

std::string _extract_filename_from_content_disposition(std::string_view header_value) {
  if (const auto start = parameter_value_start(header_value, true); start != std::string::npos) {
    std::string_view value = header_value.substr(start);
    value = value.substr(0, value.find(';'));
    std::string text = strip_quotes(value);
    if (iequals_prefix(text, "utf-8''")) {
      const std::string decoded = common::percent_decode(std::string_view(text).substr(7));
      if (!common::trim_ascii(decoded).empty()) return std::string(common::trim_ascii(decoded));
    }
  }
  if (const auto start = parameter_value_start(header_value, false); start != std::string::npos) {
    std::string_view value = common::trim_ascii(header_value.substr(start));
    if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
      value.remove_prefix(1);
      value = value.substr(0, value.find_first_of("\"';"));
    } else {
      value = value.substr(0, value.find_first_of("\";"));
    }
    return std::string(common::trim_ascii(value));
  }
  return {};
}

std::string _resolve_download_filename(std::string_view url, std::string_view content_disposition) {
  std::string name = _extract_filename_from_content_disposition(content_disposition);
  if (name.empty()) {
    std::string_view path = url.substr(0, url.find_first_of("?#"));
    if (const auto scheme = path.find("://"); scheme != std::string_view::npos) {
      path = path.substr(scheme + 3);
      const auto slash = path.find('/');
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    const auto last = path.rfind('/');
    const std::string_view segment = last == std::string_view::npos ? path : path.substr(last + 1);
    name = std::string(common::trim_ascii(common::percent_decode(segment)));
  }
  name = bare_file_name(name);
  if (name.empty() || !is_supported_extension(extension_of(name))) return fallback_installer_name();
  return name;
}

std::optional<fs::path> download_update(const UpdaterContext& ctx, const std::string& url,
                                        const ProgressCallback& callback,
                                        const CancelCheck& cancel_check) {
  // Code the program is about to run travels only over an authenticated channel.
  if (!iequals_prefix(url, "https://")) {
    spdlog::error("下载失败: 只允许 https 下载地址 ({})", net::url_origin(url));
    return std::nullopt;
  }
  const fs::path folder = ctx.temp_folder();
  std::random_device random;
  const fs::path staging =
      folder / (".tarnwick-download-" + std::to_string(random()) + std::to_string(random()));
  try {
    net::HttpRequest request;
    request.url = url;
    request.timeouts = net::Timeouts::seconds(30);
    request.https_only = true;

    bool cancelled = false;
    std::int64_t reported = 0;
    std::int64_t length = 0;
    const net::ProgressFn progress = [&](std::int64_t received, std::int64_t total) {
      if (cancel_check && cancel_check()) {
        cancelled = true;
        return false;
      }
      length = total > 0 ? total : 0;
      if (received - reported >= kDownloadChunkBytes) {
        reported = received;
        if (callback) callback(received, length);
      }
      return true;
    };
    net::HttpResponse response;
    try {
      response = ctx.client().download(request, staging, progress);
    } catch (const net::HttpError& e) {
      if (cancelled || e.kind() == net::HttpErrorKind::cancelled) {
        spdlog::info("[更新] 用户取消下载");
        return std::nullopt;
      }
      throw;
    }
    std::error_code ec;
    if (response.status != 200) {
      fs::remove(staging, ec);
      spdlog::error("下载失败: HTTP {}", response.status);
      return std::nullopt;
    }
    const std::int64_t written = static_cast<std::int64_t>(fs::file_size(staging, ec));
    if (written > reported && callback) callback(written, length);

    const std::string name =
        _resolve_download_filename(url, response.header("Content-Disposition").value_or(""));
    const fs::path target = folder / name;
    fs::remove(target, ec);
    fs::rename(staging, target);
    spdlog::info("[更新] 下载完成: {} ({} 字节)", target.string(), written);
    return target;
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove(staging, ec);
    spdlog::error("下载失败: {}", e.what());
    return std::nullopt;
  }
}

bool verify_file(const fs::path& file_path, std::int64_t expected_size) {
  std::error_code ec;
  if (!fs::is_regular_file(file_path, ec)) {
    spdlog::error("文件不存在: {}", file_path.string());
    return false;
  }
  const auto size = static_cast<std::int64_t>(fs::file_size(file_path, ec));
  if (ec) {
    spdlog::error("文件验证失败: {}", ec.message());
    return false;
  }
  if (expected_size > 0 && size != expected_size) {
    const std::int64_t delta = size > expected_size ? size - expected_size : expected_size - size;
    if (is_supported_extension(extension_of(file_path.filename().string())) &&
        delta <= INSTALLER_SIZE_MISMATCH_TOLERANCE_BYTES) {
      spdlog::warn("文件大小与发布信息略有差异: 期望 {}, 实际 {}, 相差 {} 字节", expected_size,
                   size, delta);
    } else {
      spdlog::error("文件大小不匹配: 期望 {}, 实际 {}", expected_size, size);
      return false;
    }
  }
  std::ifstream in(file_path, std::ios::binary);
  char head[1024];
  in.read(head, sizeof head);
  if (!in && !in.eof()) {
    spdlog::error("文件验证失败: 无法读取 {}", file_path.string());
    return false;
  }
  return true;
}

bool verify_installer_signature(const UpdaterContext& ctx, const fs::path& installer) {
  platform::InstallerCalls& calls = ctx.calls();
  std::string error;
  bool trusted = true;
  const std::string path = installer.string();
  switch (platform::os()) {
    case platform::Os::windows:
      trusted = calls.verify_authenticode(installer, error);
      break;
    case platform::Os::macos: {
      const std::string ext = extension_of(installer.filename().string());
      if (ext == ".pkg") {
        trusted = calls.run_command({"pkgutil", "--check-signature", path}, error) == 0 &&
                  calls.run_command({"spctl", "--assess", "--type", "install", path}, error) == 0;
      } else if (ext == ".dmg") {
        trusted = calls.run_command({"spctl", "--assess", "--type", "open", "--context",
                                     "context:primary-signature", path},
                                    error) == 0;
      } else {
        trusted = false;
        error = "不支持的 macOS 安装包格式";
      }
      break;
    }
    case platform::Os::other:
      // Nothing is launched here, so there is nothing to vouch for.
      return true;
  }
  if (!trusted) spdlog::error("安装包签名验证失败: {} {}", path, error);
  return trusted;
}

bool install_update(const UpdaterContext& ctx, const fs::path& installer_path) {
  try {
    std::error_code ec;
    if (!fs::is_regular_file(installer_path, ec)) {
      spdlog::error("安装文件不存在: {}", installer_path.string());
      return false;
    }
    platform::InstallerCalls& calls = ctx.calls();
    std::string error;
    switch (platform::os()) {
      case platform::Os::windows:
        if (!verify_installer_signature(ctx, installer_path)) return false;
        if (!calls.shell_open(installer_path, error)) {
          spdlog::error("启动安装程序失败: {}", error);
          return false;
        }
        break;
      case platform::Os::macos: {
        const std::string ext = extension_of(installer_path.filename().string());
        if (ext != ".dmg" && ext != ".pkg") {
          spdlog::error("不支持的 macOS 安装包格式: {}", ext.empty() ? "无扩展名" : ext);
          return false;
        }
        if (!verify_installer_signature(ctx, installer_path)) return false;
        if (calls.run_command({"open", installer_path.string()}, error) != 0) {
          spdlog::error("启动安装程序失败: open {}", error);
          return false;
        }
        if (ext == ".pkg") {
          spdlog::info("已打开安装程序: {}", installer_path.string());
        } else {
          spdlog::info("已打开磁盘映像，请手动完成安装: {}", installer_path.string());
        }
        break;
      }
      case platform::Os::other:
        spdlog::error("不支持的平台: {}", platform::platform_name());
        return false;
    }
    spdlog::info("强制退出当前程序以进行更新...");
    spdlog::default_logger()->flush();
    calls.exit_now(0);
    return false;  // exit_now does not return
  } catch (const std::exception& e) {
    spdlog::error("启动安装程序失败: {}", e.what());
    return false;
  }
}

}  // namespace tarnwick::update
