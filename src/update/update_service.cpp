#include "update/update_service.hpp"

#include <charconv>

#include <spdlog/spdlog.h>

#include "common/json_text.hpp"

namespace tarnwick::update {

namespace {

// `file_size` as the page gives it: an integer, a numeric text, or empty for "unknown".
std::int64_t expected_size(const Json& file_size) {
  if (file_size.is_number_integer()) return file_size.get<std::int64_t>();
  if (file_size.is_number()) return static_cast<std::int64_t>(file_size.get<double>());
  if (file_size.is_string()) {
    const std::string text = file_size.get<std::string>();
    if (text.empty()) return 0;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) {
      throw std::invalid_argument("invalid literal for int(): '" + text + "'");
    }
    return value;
  }
  return 0;
}

}  // namespace

UpdateService::UpdateService(backend::BroadcastFn broadcast, UpdaterContext context)
    : broadcast_(std::move(broadcast)), context_(std::move(context)) {}

Json UpdateService::result(bool success, const std::string& message) {
  return Json{{"success", success}, {"message", message}};
}

Json UpdateService::check_for_updates() {
  try {
    const UpdateCheck check = update::check_for_updates(context_);
    if (!check.available || !check.info) {
      spdlog::info("[更新] 没有可用更新");
      return nullptr;
    }
    spdlog::info("[更新] 发现新版本: {}", (*check.info)["version"].get<std::string>());
    return common::json_text(*check.info);
  } catch (const std::exception& e) {
    spdlog::error("[更新] 检查更新失败: {}", e.what());
    return nullptr;
  }
}

Json UpdateService::get_update_info() {
  try {
    auto info = update::get_update_info(context_);
    spdlog::info("[更新] 更新信息: {}", info ? "有新版本" : "无");
    return info ? *info : Json(nullptr);
  } catch (const std::exception& e) {
    spdlog::error("[更新] 获取更新信息失败: {}", e.what());
    return nullptr;
  }
}

Json UpdateService::download_and_install_update(const Json& download_url, const Json& file_size) {
  bool expected = false;
  if (!is_downloading_.compare_exchange_strong(expected, true)) {
    return result(false, "已有下载任务进行中");
  }
  download_cancelled_ = false;
  struct Idle {
    std::atomic<bool>& flag;
    ~Idle() { flag = false; }
  } idle{is_downloading_};
  try {
    if (!download_url.is_string()) throw std::invalid_argument("download_url must be text");
    int last_percent = -1;
    const auto progress = [&](std::int64_t downloaded, std::int64_t total) {
      const int percent = total > 0 ? static_cast<int>(downloaded * 100 / total) : 0;
      if (percent == last_percent) return;
      last_percent = percent;
      spdlog::info("[更新] 下载进度: {}% ({}/{})", percent, downloaded, total);
      if (broadcast_) {
        broadcast_("download_progress",
                   Json{{"progress", percent}, {"downloaded", downloaded}, {"total", total}});
      }
    };
    const auto file = download_update(context_, download_url.get<std::string>(), progress,
                                      [this] { return download_cancelled_.load(); });
    if (!file) return result(false, download_cancelled_ ? "下载已取消" : "下载失败");
    if (!verify_file(*file, expected_size(file_size)) ||
        !verify_installer_signature(context_, *file)) {
      return result(false, "文件验证失败");
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      downloaded_installer_path_ = *file;
    }
    if (!install_update(context_, *file)) return result(false, "启动安装程序失败");
    return result(true, "安装程序已启动");
  } catch (const std::exception& e) {
    return result(false, e.what());
  }
}

Json UpdateService::cancel_download() {
  if (!is_downloading_) return result(false, "没有正在进行的下载");
  download_cancelled_ = true;
  return result(true, "正在取消下载...");
}

Json UpdateService::restart_and_install() {
  try {
    std::optional<std::filesystem::path> path;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      path = downloaded_installer_path_;
    }
    if (!path) return result(false, "未找到安装文件，请重新下载");
    std::error_code ec;
    if (!std::filesystem::exists(*path, ec)) return result(false, "安装文件不存在");
    if (!install_update(context_, *path)) return result(false, "启动安装程序失败");
    return result(true, "安装程序已启动");
  } catch (const std::exception& e) {
    return result(false, e.what());
  }
}

}  // namespace tarnwick::update
