// Random identifiers and the machine's device identifier.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::common {

// A random version-4 UUID, lower-case, 8-4-4-4-12. Throws std::runtime_error when the system's
// random source fails.
std::string uuid4();

// The machine's hardware address as "0a:1b:2c:3d:4e:5f", the same for the whole process. Without
// a hardware address a random 48-bit number drawn once per process stands in, with the
// multicast bit set as RFC 4122 asks, so it can never equal a real interface's address.
std::string device_id();

// The low 48 bits of `mac48` as twelve lower-case hex digits in six pairs joined by ":".
std::string format_device_id(std::uint64_t mac48);

}  // namespace tarnwick::common
