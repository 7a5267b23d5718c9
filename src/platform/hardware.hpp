// The machine's hardware facts that identify it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarnwick::platform {

// The 48-bit hardware (MAC) address of the machine's first non-loopback network interface with a
// non-zero address, interfaces taken in name order; nullopt when there is none.
std::optional<std::uint64_t> hardware_address();

#if defined(__linux__)
// The same lookup over a sysfs-style folder ("<dir>/<interface>/address" and ".../type"), so the
// choice can be checked against a prepared folder.
std::optional<std::uint64_t> hardware_address_in(const std::string& net_dir);
#endif

}  // namespace tarnwick::platform
