// The front-end's handle on updates: the running version, the check, a download-and-install with
// progress events, its cancellation, and a re-launch of the last downloaded installer.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/rest.hpp"
#include "update/updater.hpp"

namespace tarnwick::update {

class UpdateService {
 public:
  // `broadcast` carries `download_progress` to the event channel (any thread).
  UpdateService(backend::BroadcastFn broadcast, UpdaterContext context);

  std::string get_current_version() const { return CURRENT_VERSION; }
  // The update information as JSON text, or null.
  Json check_for_updates();
  // The update information as an object, or null.
  Json get_update_info();
  // Occupies the calling thread for the whole download; a second one meanwhile is refused.
  Json download_and_install_update(const Json& download_url, const Json& file_size);
  Json cancel_download();
  Json restart_and_install();

  bool is_downloading() const { return is_downloading_.load(); }

 private:
  static Json result(bool success, const std::string& message);

  backend::BroadcastFn broadcast_;
  UpdaterContext context_;
  std::atomic<bool> is_downloading_{false};
  std::atomic<bool> download_cancelled_{false};
  mutable std::mutex mutex_;  // guards the remembered installer
  std::optional<std::filesystem::path> downloaded_installer_path_;
};

}  // namespace tarnwick::update
