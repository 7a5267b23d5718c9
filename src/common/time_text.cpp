#include "common/time_text.hpp"

#include <ctime>

#include <spdlog/fmt/fmt.h>

#include "platform/clock.hpp"

namespace tarnwick::common {

namespace {

using std::chrono::system_clock;

struct Broken {
  std::tm tm{};
  std::chrono::milliseconds millis{0};
};

// Floors to whole seconds so times before the epoch still get non-negative sub-second parts.
Broken split(system_clock::time_point tp, bool local) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(tp);
  Broken out;
  out.millis = std::chrono::floor<std::chrono::milliseconds>(tp - seconds);
  const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
  out.tm = local ? platform::local_calendar_time(t) : platform::utc_calendar_time(t);
  return out;
}

bool digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  if (text.size() < pos + count) return false;
  value = 0;
  for (std::size_t k = pos; k < pos + count; ++k) {
    const char c = text[k];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

}  // namespace

std::string local_second_time(system_clock::time_point tp) {
  const std::tm tm = split(tp, true).tm;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string background_time(system_clock::time_point tp) {
  const std::tm tm = split(tp, true).tm;
  return fmt::format("{}/{}/{} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string utc_millisecond_time(system_clock::time_point tp) {
  const Broken b = split(tp, false);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", b.tm.tm_year + 1900,
                     b.tm.tm_mon + 1, b.tm.tm_mday, b.tm.tm_hour, b.tm.tm_min, b.tm.tm_sec,
                     b.millis.count());
}

std::optional<system_clock::time_point> parse_iso8601(std::string_view text) {
  int year, month, day, hour, minute, second;
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
      (text[10] != 'T' && text[10] != ' ') || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  if (year < 1 || !date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  std::size_t pos = 19;
  std::chrono::nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t nanos = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (pos - start < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    for (std::size_t k = pos - start; k < 9; ++k) nanos *= 10;
    fraction = std::chrono::nanoseconds{nanos};
  }

  std::chrono::minutes offset{0};
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    ++pos;
    int oh = 0, om = 0;
    if (!digits(text, pos, 2, oh)) return std::nullopt;
    pos += 2;
    if (pos < text.size()) {
      if (text[pos] == ':') ++pos;
      if (!digits(text, pos, 2, om)) return std::nullopt;
      pos += 2;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset = std::chrono::hours{oh} + std::chrono::minutes{om};
    if (negative) offset = -offset;
  }
  if (pos != text.size()) return std::nullopt;

  const auto local = std::chrono::sys_days{date} + std::chrono::hours{hour} +
                     std::chrono::minutes{minute} + std::chrono::seconds{second} + fraction;
  return std::chrono::floor<system_clock::duration>(local - offset);
}

}  // namespace tarnwick::common
