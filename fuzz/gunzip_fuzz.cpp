// Outside bytes reach gunzip (live push frames) and base64 decoding (frames handed over by page
// scripts). Both must refuse garbage without crashing, and keep their round-trip promises. What
// a hook script hands over is base64 of a push frame or of a gzip stream holding one, so the
// decoded bytes go on through the frame reader as well.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "comments/douyin_danmaku_client.hpp"
#include "common/base64.hpp"
#include "common/gzip.hpp"

namespace {

constexpr std::size_t kOutputLimit = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  if (const auto inflated = tarnwick::common::gunzip(input, kOutputLimit)) {
    if (inflated->size() > kOutputLimit) __builtin_trap();
  }

  if (const auto decoded = tarnwick::common::base64_decode(input)) {
    // Decoded bytes survive another encode and decode unchanged.
    if (tarnwick::common::base64_decode(tarnwick::common::base64_encode(*decoded)) != *decoded) {
      __builtin_trap();
    }
    (void)tarnwick::comments::parse_push_frame(*decoded, 1741338309999);
    if (const auto inflated = tarnwick::common::gunzip(*decoded, kOutputLimit)) {
      if (inflated->size() > kOutputLimit) __builtin_trap();
      (void)tarnwick::comments::parse_push_frame(*inflated, 1741338309999);
    }
  }

  if (tarnwick::common::base64_decode(tarnwick::common::base64_encode(input)) != input) {
    __builtin_trap();
  }
  if (size <= 4096 &&
      tarnwick::common::gunzip(tarnwick::common::gzip_compress(input), kOutputLimit) != input) {
    __builtin_trap();
  }
  return 0;
}
