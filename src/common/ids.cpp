#include "common/ids.hpp"

#include <array>
#include <stdexcept>

#include <openssl/rand.h>

#include "platform/hardware.hpp"

namespace tarnwick::common {

namespace {

constexpr char kHex[] = "0123456789abcdef";

template <std::size_t N>
std::array<unsigned char, N> random_bytes() {
  std::array<unsigned char, N> bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw std::runtime_error("random source failed");
  }
  return bytes;
}

std::uint64_t random_node() {
  const auto bytes = random_bytes<6>();
  std::uint64_t node = 0;
  for (const unsigned char b : bytes) node = (node << 8) | b;
  return node | (std::uint64_t{1} << 40);
}

}  // namespace

std::string uuid4() {
  auto bytes = random_bytes<16>();
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  return out;
}

std::string format_device_id(std::uint64_t mac48) {
  std::string out;
  out.reserve(17);
  for (int shift = 40; shift >= 0; shift -= 8) {
    const auto octet = static_cast<unsigned>((mac48 >> shift) & 0xff);
    if (shift != 40) out.push_back(':');
    out.push_back(kHex[octet >> 4]);
    out.push_back(kHex[octet & 0x0f]);
  }
  return out;
}

std::string device_id() {
  static const std::string id = [] {
    const auto address = platform::hardware_address();
    return format_device_id(address && *address != 0 ? *address : random_node());
  }();
  return id;
}

}  // namespace tarnwick::common
