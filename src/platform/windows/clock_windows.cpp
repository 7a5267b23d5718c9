// Compiled only in the Windows build.
#include "platform/clock.hpp"

namespace tarnwick::platform {

std::tm local_calendar_time(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

std::tm utc_calendar_time(std::time_t t) {
  std::tm out{};
  gmtime_s(&out, &t);
  return out;
}

}  // namespace tarnwick::platform
