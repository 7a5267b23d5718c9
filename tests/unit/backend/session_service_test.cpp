// Years and months the page sends for the history queries, in whatever JSON form it chose.
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "backend/session_service.hpp"

namespace tarnwick::backend {
namespace {

TEST(IntegerText, WholeNumbersInAnyFormBecomeIntegers) {
  const struct {
    Json value;
    std::string text;
  } cases[] = {
      {Json(2025), "2025"},
      {Json(3u), "3"},
      {Json(3.0), "3"},
      {Json("03"), "3"},
      {Json(-9223372036854775808.0), "-9223372036854775808"},
      {Json(9007199254740992.0), "9007199254740992"},
  };
  for (const auto& c : cases) EXPECT_EQ(integer_text(c.value), c.text) << c.value.dump();
}

// A fuzzed bridge call sent the year as 1e21: beyond int64 it stays the number's own text rather
// than an undefined conversion.
TEST(IntegerText, NumbersBeyondInt64OrWithAFractionKeepTheirText) {
  for (const double d : {1e21, 1e87, -1e21, 9223372036854775808.0, 2.5, HUGE_VAL}) {
    const Json value(d);
    EXPECT_EQ(integer_text(value), value_text(value)) << d;
  }
}

}  // namespace
}  // namespace tarnwick::backend
