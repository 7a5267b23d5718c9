#include "app/secure_channel.hpp"

#include <filesystem>
#include <stdexcept>

#include <spdlog/spdlog.h>

#include "app/frontend_address.hpp"
#include "app/logging.hpp"
#include "app/settings.hpp"
#include "app/single_instance.hpp"
#include "common/text.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"

namespace tarnwick::app {

namespace {

constexpr const char* kPageStyle =
    "body{margin:0;font-family:'Segoe UI','PingFang SC','Microsoft YaHei',sans-serif;"
    "background:#f7f2ef;color:#231815;}"
    ".wrap{min-height:100vh;display:flex;align-items:center;justify-content:center;"
    "padding:32px;box-sizing:border-box;}"
    ".card{width:min(720px,100%);background:#fff;border:1px solid #eadbd2;border-radius:20px;"
    "padding:32px;box-shadow:0 18px 40px rgba(35,24,21,.08);box-sizing:border-box;}"
    ".badge{display:inline-block;border-radius:999px;background:#fff1ee;color:#b42318;"
    "font-size:13px;font-weight:600;padding:6px 12px;}"
    "h1{font-size:28px;line-height:1.25;margin:18px 0 12px;}"
    "p{margin:0;color:#5f2b2b;font-size:15px;line-height:1.7;}"
    "ul{margin:16px 0 0;padding-left:20px;color:#5f2b2b;line-height:1.6;}";

std::string environment_name(const std::string& entry) {
  // Windows keeps hidden per-drive entries ("=C:=C:\...") whose name begins with '='.
  const std::size_t eq = entry.find('=', 1);
  std::string name = entry.substr(0, eq);
  return platform::build_os() == platform::Os::windows ? common::ascii_lower(name) : name;
}

std::string log_path_text() { return log_file_path().string(); }

std::string cert_dir_text(const channel::WssCertificateResult& result) {
  return result.cert_dir ? *result.cert_dir : "未知";
}

PreflightOutcome error_page(const std::string& title, const std::string& message,
                            const std::vector<std::string>& details) {
  return {PreflightAction::show_error_page, build_startup_error_html(title, message, details)};
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#x27;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string build_startup_error_html(const std::string& title, const std::string& message,
                                     const std::vector<std::string>& details) {
  std::string items;
  for (const auto& detail : details) {
    if (!detail.empty()) items += "<li>" + html_escape(detail) + "</li>";
  }
  std::string html =
      "<!DOCTYPE html>\n"
      "<html lang=\"zh-CN\">\n"
      "<head>\n"
      "<meta charset=\"utf-8\">\n"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
      "<title>" +
      html_escape(title) +
      "</title>\n"
      "<style>" +
      kPageStyle +
      "</style>\n"
      "</head>\n"
      "<body>\n"
      "<div class=\"wrap\"><div class=\"card\">\n"
      "<span class=\"badge\">本地安全连接初始化失败</span>\n"
      "<h1>" +
      html_escape(title) + "</h1>\n<p>" + html_escape(message) + "</p>\n";
  if (!items.empty()) html += "<ul>" + items + "</ul>\n";
  html += "</div></div>\n</body>\n</html>\n";
  return html;
}

void relaunch_current_process(const std::string& reason, const ProcessStarter& start) {
  platform::ProcessLaunch launch;
  const std::string marker = environment_name(CERT_RESTART_ENV);
  for (auto& entry : platform::current_environment()) {
    if (environment_name(entry) != marker) launch.environment.push_back(std::move(entry));
  }
  launch.environment.push_back(std::string(CERT_RESTART_ENV) + "=1");
  launch.executable = platform::executable_path();
  if (launch.executable.empty()) throw std::runtime_error("找不到当前程序的可执行文件");
  launch.arguments = platform::current_process_arguments();
  launch.working_directory = std::filesystem::current_path();
  launch.no_window = true;

  release_single_instance_windows();
  spdlog::info("🔄 准备重启应用: {}", reason);
  start(launch);
}

void relaunch_current_process(const std::string& reason) {
  relaunch_current_process(reason, platform::start_detached_process);
}

PreflightOutcome prepare_windows_remote_wss_environment(const PreflightHooks& hooks) {
  if (platform::os() != platform::Os::windows || !settings().is_frozen()) return {};

  const std::string mode = get_desktop_frontend_mode();
  platform::set_env("DESKTOP_FRONTEND_MODE", mode);
  if (mode != "remote") {
    spdlog::info("前端模式为 {}，跳过 Windows wss 证书预备", mode);
    return {};
  }

  channel::WssCertificateResult result;
  try {
    result = hooks.prepare_certificates
                 ? hooks.prepare_certificates()
                 : channel::prepare_windows_wss_certificates(settings().is_frozen());
  } catch (const std::exception& e) {
    // A folder that cannot be made, for one: still a certificate problem, so the page says so
    // instead of the process ending on a fatal error.
    spdlog::error("证书预备异常: {}", e.what());
    result = channel::WssCertificateResult{};
    result.ready = false;
  }
  if (result.ready && !result.restart_required) return {};

  if (result.ready) {
    if (platform::env(CERT_RESTART_ENV) == "1") {
      return error_page("本地安全连接尚未生效",
                        "应用已经更新了本地 Root CA，但当前 WebView2 仍未加载新的信任状态。"
                        "请关闭所有 Tarnwick 和 Edge/WebView2 相关进程后再启动。",
                        {"日志文件：" + log_path_text(), "证书目录：" + cert_dir_text(result)});
    }
    try {
      const std::string reason = "Root CA 首次导入或轮换后需要重启 WebView2";
      if (hooks.relaunch) {
        hooks.relaunch(reason);
      } else {
        relaunch_current_process(reason);
      }
    } catch (const std::exception& e) {
      spdlog::error("受控自重启失败: {}", e.what());
      return error_page("无法完成本地证书更新",
                        std::string("应用已经安装 Root CA，但重启步骤失败：") + e.what(),
                        {"请先退出当前应用，然后手动重新启动一次。", "日志文件：" + log_path_text(),
                         "证书目录：" + cert_dir_text(result)});
    }
    return {PreflightAction::exit_process, {}};
  }

  const std::string message = result.error && !result.error->empty()
                                  ? *result.error
                                  : "本地 Root CA 或 localhost 服务器证书初始化失败。";
  return error_page("无法建立本地安全连接", message,
                    {"正式版需要使用受信任的 wss://localhost:8765 实时连接。",
                     "日志文件：" + log_path_text(), "证书目录：" + cert_dir_text(result)});
}

PreflightOutcome prepare_windows_remote_wss_environment() {
  return prepare_windows_remote_wss_environment(PreflightHooks{});
}

}  // namespace tarnwick::app
