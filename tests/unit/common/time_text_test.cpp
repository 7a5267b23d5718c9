#include "common/time_text.hpp"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/paths.hpp"

namespace tarnwick::common {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

system_clock::time_point utc(year_month_day date, system_clock::duration time_of_day) {
  return sys_days{date} + time_of_day;
}

// Local texts are checked in a fixed zone (UTC+8 without daylight saving) and the caller's zone
// comes back afterwards.
class TimeTextInShanghai : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    // The POSIX form of the zone: the Windows C runtime reads no zone names from TZ.
    tarnwick::platform::set_env("TZ", "CST-8");
    tzset();
  }
  void TearDown() override {
    if (saved_) {
      tarnwick::platform::set_env("TZ", saved_->c_str());
    } else {
      tarnwick::platform::unset_env("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(TimeTextInShanghai, FormatsLocalTimes) {
  struct Case {
    system_clock::time_point tp;
    std::string second_time;
    std::string background;
  };
  const std::vector<Case> cases = {
      {utc(2025y / 3 / 7, 1h + 5min + 1s + 999ms), "2025-03-07 09:05:01", "2025/3/7 09:05:01"},
      {utc(2025y / 12 / 25, 15h + 59min + 59s), "2025-12-25 23:59:59", "2025/12/25 23:59:59"},
      // The local day, month and year run ahead of UTC.
      {utc(2025y / 12 / 31, 20h), "2026-01-01 04:00:00", "2026/1/1 04:00:00"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(local_second_time(c.tp), c.second_time);
    EXPECT_EQ(background_time(c.tp), c.background);
  }
}

TEST_F(TimeTextInShanghai, FormatsUtcMillisecondsIgnoringTheLocalZone) {
  const std::vector<std::pair<system_clock::time_point, std::string>> cases = {
      {utc(2025y / 3 / 7, 9h + 5min + 1s + 123456us), "2025-03-07T09:05:01.123Z"},
      {utc(2025y / 3 / 7, 9h + 5min + 1s + 999999us), "2025-03-07T09:05:01.999Z"},
      {utc(2025y / 3 / 7, 0h), "2025-03-07T00:00:00.000Z"},
      {system_clock::time_point{} - 1ms, "1969-12-31T23:59:59.999Z"},
  };
  for (const auto& [tp, expected] : cases) {
    EXPECT_EQ(utc_millisecond_time(tp), expected);
  }
}

TEST(ParseIso8601, ReadsBackEndTimes) {
  const auto base = utc(2025y / 3 / 7, 9h + 5min + 1s);
  const std::vector<std::pair<std::string, system_clock::time_point>> cases = {
      {"2025-03-07T09:05:01", base},
      {"2025-03-07T09:05:01Z", base},
      {"2025-03-07 09:05:01", base},
      {"2025-03-07T09:05:01.5Z", base + 500ms},
      {"2025-03-07T09:05:01.123456", base + 123456us},
      {"2025-03-07T09:05:01.123456789123Z", base + 123456789ns},
      {"2025-03-07T17:05:01+08:00", base},
      {"2025-03-07T17:05:01.250+0800", base + 250ms},
      {"2025-03-07T04:05:01-05:00", base},
      {"2025-03-07T09:05:01+00:00", base},
      {"2025-03-07T18:05:01+09", base},
      {"2024-02-29T00:00:00Z", utc(2024y / 2 / 29, 0h)},
      {"1970-01-01T00:00:00Z", system_clock::time_point{}},
  };
  for (const auto& [text, expected] : cases) {
    const auto parsed = parse_iso8601(text);
    ASSERT_TRUE(parsed.has_value()) << text;
    EXPECT_EQ(*parsed, expected) << text;
  }
}

TEST(ParseIso8601, RefusesMalformedTexts) {
  const std::vector<std::string> invalid = {
      "",
      "2025-03-07",
      "2025-03-07T09:05",
      "2025-3-7T09:05:01",
      "2025/03/07T09:05:01",
      "2025-03-07X09:05:01",
      "2025-13-07T09:05:01",
      "2025-02-29T09:05:01",
      "2025-03-00T09:05:01",
      "0000-03-07T09:05:01",
      "2025-03-07T24:00:00",
      "2025-03-07T09:60:01",
      "2025-03-07T09:05:60",
      "2025-03-07T09:05:01.",
      "2025-03-07T09:05:01.12a",
      "2025-03-07T09:05:01ZZ",
      "2025-03-07T09:05:01+8",
      "2025-03-07T09:05:01+08:",
      "2025-03-07T09:05:01+24:00",
      "2025-03-07T09:05:01+08:60",
      " 2025-03-07T09:05:01",
      "2025-03-07T09:05:01 ",
      "2025-03-07T09:05:01 UTC",
  };
  for (const auto& text : invalid) {
    EXPECT_EQ(parse_iso8601(text), std::nullopt) << text;
  }
}

TEST(ParseIso8601, ReadsWhatUtcMillisecondTimeWrites) {
  const auto tp = utc(2031y / 7 / 19, 23h + 1min + 2s + 345ms);
  EXPECT_EQ(parse_iso8601(utc_millisecond_time(tp)), tp);
}

}  // namespace
}  // namespace tarnwick::common
