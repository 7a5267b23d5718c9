// Calendar times from the C library, whose thread-safe forms differ between systems.
#pragma once

#include <ctime>

namespace tarnwick::platform {

std::tm local_calendar_time(std::time_t t);
std::tm utc_calendar_time(std::time_t t);

}  // namespace tarnwick::platform
