// The time texts exchanged with the front-end and the back-end.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::common {

// Local time as "2025-03-07 09:05:01".
std::string local_second_time(std::chrono::system_clock::time_point tp);

// Local time as "2025/3/7 09:05:01": year, month and day without leading zeros.
std::string background_time(std::chrono::system_clock::time_point tp);

// UTC time as "2025-03-07T09:05:01.123Z"; the milliseconds are cut off, never rounded.
std::string utc_millisecond_time(std::chrono::system_clock::time_point tp);

// Reads the back-end's ISO-8601 texts: "YYYY-MM-DDTHH:MM:SS" (a blank may stand for the "T"),
// then optional fractional seconds of any length after "." (digits past the clock's resolution
// are cut off), then optionally "Z" or an offset "+HH:MM", "-HH:MM", "+HHMM" or "+HH". A text
// without a zone is read as UTC, since the back-end issues UTC times. Anything else, including
// out-of-range fields and surrounding blanks, gives nullopt.
std::optional<std::chrono::system_clock::time_point> parse_iso8601(std::string_view text);

}  // namespace tarnwick::common
