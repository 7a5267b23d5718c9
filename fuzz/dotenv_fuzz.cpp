// .env text is written by hand on the user's machine: any bytes must parse without harm.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/dotenv.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : tarnwick::app::parse_dotenv(text)) {
    if (key.empty()) __builtin_trap();
    (void)value;
  }
  return 0;
}
