// A local copy of the production front-end for diagnosis: downloaded at every start in local mode
// into the runtime data folder and served from a loopback file server.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace tarnwick::net {
class HttpClient;
}

namespace tarnwick::app {

inline constexpr const char* kFrontendCacheFolder = "desktop_frontend";

// The relative asset paths `index_html` references (src= and href= values that are neither
// absolute addresses, data: or javascript: values, nor fragments or queries alone).
std::set<std::string> _extract_frontend_asset_paths(std::string_view index_html);

// Where an asset path is written below the download folder: its path part, percent-decoded;
// empty when it would leave the folder (a ".." segment, a drive or root, a NUL byte, a
// backslash) or names nothing.
std::filesystem::path confined_asset_path(std::string_view asset);

// Fills the sibling "<cache>_tmp" folder and swaps it in only when every asset is written.
// Throws on any failure; the previous cache is then untouched. `http` null: a client of its own.
void _download_frontend_bundle(const std::string& base_url, const std::filesystem::path& cache_dir,
                               net::HttpClient* http = nullptr);

// The cache folder after a refresh, the previous copy when the refresh failed, or nothing.
std::optional<std::filesystem::path> _ensure_local_frontend_cache(
    const std::string& base_url, const std::filesystem::path& cache_dir,
    net::HttpClient* http = nullptr);

// Starts (or reuses, for the same folder) the process-wide loopback server; its entry address.
std::string _start_local_frontend_server(const std::filesystem::path& root_dir);

// Step of choosing the address in local mode: the cache's entry address, or nothing when no
// cache is usable.
std::optional<std::string> local_frontend_entry(const std::string& frontend_url);

}  // namespace tarnwick::app
