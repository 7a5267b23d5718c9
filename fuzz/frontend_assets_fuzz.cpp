// The front-end's index.html names the assets the local cache downloads: any page must yield
// only paths that stay inside the cache folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/frontend_cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  for (const auto& asset : tarnwick::app::_extract_frontend_asset_paths(html)) {
    const auto path = tarnwick::app::confined_asset_path(asset);
    if (path.empty()) continue;
    if (path.is_absolute() || path.has_root_name() || path.has_root_directory()) __builtin_trap();
    for (const auto& part : path) {
      if (part == ".." || part.empty()) __builtin_trap();
    }
  }
  return 0;
}
