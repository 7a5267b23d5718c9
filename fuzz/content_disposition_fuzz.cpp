// A download's name comes from the release host (a Content-Disposition header and the address):
// whatever it says, the name must stay a plain file name inside the temporary folder.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "update/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto cut = input.find('\n');
  const std::string_view url = input.substr(0, cut);
  const std::string_view header = cut == std::string_view::npos ? "" : input.substr(cut + 1);
  (void)tarnwick::update::_extract_filename_from_content_disposition(header);
  const std::string name = tarnwick::update::_resolve_download_filename(url, header);
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\:\0", 4)) != std::string::npos) {
    __builtin_trap();
  }
  return 0;
}
