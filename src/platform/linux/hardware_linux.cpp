#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "platform/hardware.hpp"

namespace tarnwick::platform {

namespace {

constexpr int kArphrdLoopback = 772;

std::string first_line(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "aa:bb:cc:dd:ee:ff" only: other link types (InfiniBand's 20 bytes, tunnels) have no MAC.
std::optional<std::uint64_t> parse_mac(const std::string& text) {
  if (text.size() != 17) return std::nullopt;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 17; i += 3) {
    const int high = hex_digit(text[i]);
    const int low = hex_digit(text[i + 1]);
    if (high < 0 || low < 0 || (i + 2 < 17 && text[i + 2] != ':')) return std::nullopt;
    value = (value << 8) | static_cast<std::uint64_t>(high * 16 + low);
  }
  return value;
}

}  // namespace

std::optional<std::uint64_t> hardware_address_in(const std::string& net_dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (std::filesystem::directory_iterator it(net_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (name == "lo") continue;
    const std::filesystem::path dir = std::filesystem::path(net_dir) / name;
    if (first_line(dir / "type") == std::to_string(kArphrdLoopback)) continue;
    const auto mac = parse_mac(first_line(dir / "address"));
    if (mac && *mac != 0) return mac;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> hardware_address() { return hardware_address_in("/sys/class/net"); }

}  // namespace tarnwick::platform
