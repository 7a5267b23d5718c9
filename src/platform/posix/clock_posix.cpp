#include "platform/clock.hpp"

namespace tarnwick::platform {

std::tm local_calendar_time(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

std::tm utc_calendar_time(std::time_t t) {
  std::tm out{};
  gmtime_r(&t, &out);
  return out;
}

}  // namespace tarnwick::platform
