// Finding, downloading, verifying and launching a newer release. Free functions with no state of
// their own; what they reach (back-end address, HTTP client, temporary folder, OS calls) comes in
// an UpdaterContext so tests can point it at stand-ins.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick::backend {
class BackendClient;
}
namespace tarnwick::net {
class HttpClient;
}
namespace tarnwick::platform {
class InstallerCalls;
}

namespace tarnwick::update {

using Json = nlohmann::ordered_json;

inline constexpr const char* CURRENT_VERSION = "1.5.8";
inline constexpr std::array<const char*, 3> SUPPORTED_INSTALLER_EXTENSIONS = {".dmg", ".exe",
                                                                              ".pkg"};
inline constexpr std::array<const char*, 2> MACOS_INSTALLER_EXTENSIONS = {".dmg", ".pkg"};
inline constexpr std::int64_t INSTALLER_SIZE_MISMATCH_TOLERANCE_BYTES = 4096;
inline constexpr std::int64_t kDownloadChunkBytes = 2 * 1024 * 1024;
inline constexpr double kDefaultCheckTimeoutSeconds = 10;
// The check made before the main window opens must not hold start-up up for long.
inline constexpr double kStartupCheckTimeoutSeconds = 3;

struct UpdaterContext {
  // The back-end base address as it was at start-up (a later login elsewhere does not move it).
  std::string server_url;
  // Downloads; null: a client of the context's own.
  std::shared_ptr<net::HttpClient> http;
  // The release listing; null: a back-end client made for the call, over `http`.
  std::shared_ptr<backend::BackendClient> backend;
  // Empty: the system's temporary folder.
  std::filesystem::path temp_dir;
  // Null: this machine's.
  std::shared_ptr<platform::InstallerCalls> installer;

  net::HttpClient& client() const;
  platform::InstallerCalls& calls() const;
  std::filesystem::path temp_folder() const;
};

// 1 when `version1` is newer, -1 when older, 0 when equal or unreadable.
int compare_versions(std::string_view version1, std::string_view version2);

struct UpdateCheck {
  bool available = false;
  // {"version", "assets": [{"url", "size", "name"}, ...]}; set exactly when available.
  std::optional<Json> info;
};

UpdateCheck check_for_updates(const UpdaterContext& ctx,
                              double timeout_s = kDefaultCheckTimeoutSeconds);
std::optional<Json> get_update_info(const UpdaterContext& ctx);

// The start-up check: logs its outcome, never throws, keeps nothing.
void run_startup_update_check(const UpdaterContext& ctx);

using ProgressCallback = std::function<void(std::int64_t downloaded, std::int64_t total)>;
using CancelCheck = std::function<bool()>;

// Only https addresses are fetched (redirects too). The file lands in the temporary folder under
// the resolved name; a cancel or failure leaves no file. `callback` follows every 2 MiB written
// and the last piece; `total` is 0 when the server sent no length.
std::optional<std::filesystem::path> download_update(const UpdaterContext& ctx,
                                                     const std::string& url,
                                                     const ProgressCallback& callback = {},
                                                     const CancelCheck& cancel_check = {});

bool verify_file(const std::filesystem::path& file_path, std::int64_t expected_size = 0);
// The publisher's signature as the OS judges it; true where nothing is launched.
bool verify_installer_signature(const UpdaterContext& ctx, const std::filesystem::path& installer);
// False on failure; on success the process ends and nothing returns.
bool install_update(const UpdaterContext& ctx, const std::filesystem::path& installer_path);

// --- pieces of the above, for tests ---
// What a listing body offers this machine (`machine_arch` for macOS attachments).
UpdateCheck read_release_listing(const Json& body, std::string_view machine_arch);
std::string _extract_filename_from_content_disposition(std::string_view header_value);
// A bare file name that stays inside the temporary folder, with a supported extension.
std::string _resolve_download_filename(std::string_view url, std::string_view content_disposition);
bool _is_matching_macos_arch(std::string_view resource_name, std::string_view machine_arch);

}  // namespace tarnwick::update
