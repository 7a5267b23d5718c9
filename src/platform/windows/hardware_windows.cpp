// Compiled only in the Windows build.
// winsock2.h must come before windows.h, and iphlpapi.h after both.
// clang-format off
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
// clang-format on

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/hardware.hpp"

namespace tarnwick::platform {

std::optional<std::uint64_t> hardware_address() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG result = ERROR_BUFFER_OVERFLOW;
  // The adapter list can grow between the two calls; a few rounds are enough.
  for (int attempt = 0; attempt < 4 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    result = GetAdaptersAddresses(
        AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (result != NO_ERROR) return std::nullopt;

  std::vector<std::pair<std::string, std::uint64_t>> candidates;
  for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter;
       adapter = adapter->Next) {
    if (adapter->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    if (adapter->PhysicalAddressLength != 6) continue;
    std::uint64_t value = 0;
    for (ULONG i = 0; i < 6; ++i) value = (value << 8) | adapter->PhysicalAddress[i];
    if (value == 0) continue;
    candidates.emplace_back(adapter->AdapterName ? adapter->AdapterName : "", value);
  }
  if (candidates.empty()) return std::nullopt;
  std::sort(candidates.begin(), candidates.end());
  return candidates.front().second;
}

}  // namespace tarnwick::platform
