// Compiled only in the Windows build.
#include <chrono>

#include "platform/clock.hpp"

namespace tarnwick::platform {

std::tm local_calendar_time(std::time_t t) {
  std::tm out{};
  localtime_s(&out, &t);
  return out;
}

// The C runtime's gmtime_s refuses times before 1970 (and leaves the fields at -1); the civil
// calendar of <chrono> has no such limit.
std::tm utc_calendar_time(std::time_t t) {
  using namespace std::chrono;
  const sys_seconds when{seconds{t}};
  const sys_days day = floor<days>(when);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{when - day};
  std::tm out{};
  out.tm_year = static_cast<int>(date.year()) - 1900;
  out.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  out.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  out.tm_hour = static_cast<int>(time.hours().count());
  out.tm_min = static_cast<int>(time.minutes().count());
  out.tm_sec = static_cast<int>(time.seconds().count());
  out.tm_wday = static_cast<int>(weekday{day}.c_encoding());
  out.tm_yday = static_cast<int>((day - sys_days{date.year() / January / 1}).count());
  return out;
}

}  // namespace tarnwick::platform
