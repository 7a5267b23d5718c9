#include "common/json_text.hpp"

#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarnwick::common {
namespace {

using nlohmann::ordered_json;

struct TextCase {
  ordered_json value;
  bool ascii_only;
  std::string expected;
};

TEST(JsonText, WritesTheCompactFixedForm) {
  const std::vector<TextCase> cases = {
      {ordered_json{{"type", "save_before_close"}, {"data", ordered_json::object()}}, true,
       R"({"type": "save_before_close", "data": {}})"},
      {ordered_json::parse(R"({"z": 1, "a": {"y": [1, 2, {"b": null, "a": true}], "x": []}})"),
       true, R"({"z": 1, "a": {"y": [1, 2, {"b": null, "a": true}], "x": []}})"},
      {ordered_json::array(), true, "[]"},
      {"中文", true, R"("\u4e2d\u6587")"},
      {"中文", false, "\"中文\""},
      {"😀", true, R"("\ud83d\ude00")"},
      {"😀", false, "\"😀\""},
      // Boundaries of each UTF-8 length, and the highest code point.
      {"\u00e9\u07ff\u0800\uffff\U00010000\U0010ffff", true,
       R"("\u00e9\u07ff\u0800\uffff\ud800\udc00\udbff\udfff")"},
      {std::string("\x00\x01\x1f\b\f\n\r\t\"\\/", 11), true,
       R"("\u0000\u0001\u001f\b\f\n\r\t\"\\/")"},
      // DEL is escaped only by the ASCII writer.
      {"\x7f", true, R"("\u007f")"},
      {"\x7f", false, "\"\x7f\""},
      {ordered_json{{"名", "é"}}, true, R"({"\u540d": "\u00e9"})"},
      {ordered_json{{"名", "é"}}, false, "{\"名\": \"é\"}"},
      // Escapes between, before and after runs of literal text.
      {"say \"hi\"\\now\n", true, R"("say \"hi\"\\now\n")"},
      {"\tab\x01", false, R"("\tab\u0001")"},
      {"老师，abc？\n好", true, R"("\u8001\u5e08\uff0cabc\uff1f\n\u597d")"},
      {"老师，abc？\n好", false, "\"老师，abc？\\n好\""},
      {"a\x7f\"b😀c", true, R"("a\u007f\"b\ud83d\ude00c")"},
      {"a\x7f\"b😀c", false, "\"a\x7f\\\"b😀c\""},
      {ordered_json{{"k\"1", "v"}, {"x", ordered_json::array({"a\\", ""})}}, true,
       R"({"k\"1": "v", "x": ["a\\", ""]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_text(c.value, c.ascii_only), c.expected) << c.expected;
  }
}

TEST(JsonText, WritesSixtyFourBitIntegersExactly) {
  const ordered_json parsed = ordered_json::parse(
      "[7312345678901234567, -7312345678901234567, 18446744073709551615, -9223372036854775808]");
  EXPECT_EQ(json_text(parsed),
            "[7312345678901234567, -7312345678901234567, 18446744073709551615, "
            "-9223372036854775808]");
  EXPECT_EQ(json_text(ordered_json{{"id", std::uint64_t{7312345678901234567u}}}),
            R"({"id": 7312345678901234567})");
  EXPECT_EQ(json_text(ordered_json{{"id", std::int64_t{-1}}, {"n", 0}}), R"({"id": -1, "n": 0})");
}

TEST(JsonText, WritesFloatsInShortestRoundTripForm) {
  const std::vector<std::pair<double, std::string>> cases = {
      {0.1, "0.1"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {100.0, "100.0"},
      {2.5, "2.5"},
      {-1234.5678, "-1234.5678"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {1e-05, "1e-05"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e+16"},
      {1.5e16, "1.5e+16"},
      {123456789012345680.0, "1.2345678901234568e+17"},
      {1e22, "1e+22"},
      {1e100, "1e+100"},
      {1.234e-100, "1.234e-100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(json_text(ordered_json(value)), expected) << expected;
  }
}

TEST(JsonText, RefusesInvalidUtf8InEitherMode) {
  const std::vector<std::string> invalid = {
      "\xff",              // never a UTF-8 byte
      "\x80",              // stray continuation byte
      "\xc3",              // truncated two-byte sequence
      "a\xe4\xb8",         // truncated three-byte sequence
      "\xc0\xaf",          // overlong "/"
      "\xe0\x80\xaf",      // overlong three-byte form
      "\xed\xa0\x80",      // UTF-16 surrogate
      "\xf4\x90\x80\x80",  // past U+10FFFF
      "\xe4\x41\x41",      // continuation replaced by ASCII
  };
  for (const auto& text : invalid) {
    EXPECT_THROW(json_text(ordered_json(text), true), std::invalid_argument);
    EXPECT_THROW(json_text(ordered_json(text), false), std::invalid_argument);
  }
  ordered_json key_only;
  key_only["\xff"] = 1;
  EXPECT_THROW(json_text(key_only), std::invalid_argument);
}

TEST(JsonText, AppendsTheSameTextAndLeavesTheTargetAloneOnError) {
  const ordered_json value{{"名", "a\"b"}, {"n", 1}};
  std::string out = "x=";
  append_json_text(out, value);
  EXPECT_EQ(out, "x=" + json_text(value));
  append_json_text(out, value, false);
  EXPECT_EQ(out, "x=" + json_text(value) + json_text(value, false));

  std::string kept = "kept";
  EXPECT_THROW(append_json_text(kept, ordered_json{{"ok", "fine"}, {"bad", "\xff"}}),
               std::invalid_argument);
  EXPECT_EQ(kept, "kept");
}

// Short texts are written into room for the worst case, long ones are measured first: both
// give what nlohmann's own writer gives for a string, escaping alike in both modes.
TEST(JsonText, StringsOfAnyLengthAndThePiecesForFixedShapeWriters) {
  const std::vector<std::string> units = {"a", "中", "😀", "\n", std::string("\x01"), "\"", "\x7f"};
  for (const std::size_t length : {0u, 1u, 4095u, 4096u, 4097u, 9000u}) {
    std::string text;
    for (std::size_t i = 0; text.size() < length; ++i)
      text += units[(i * 7 + length) % units.size()];
    for (const bool ascii : {true, false}) {
      SCOPED_TRACE(std::to_string(length) + (ascii ? " ascii" : " raw"));
      const std::string expected = ordered_json(text).dump(-1, ' ', ascii);
      EXPECT_EQ(json_text(ordered_json(text), ascii), expected);
      std::string out = "x";
      append_json_string(out, text, ascii);
      EXPECT_EQ(out, "x" + expected);
      std::string room(json_string_bound(text.size()), '\0');
      char* end = write_json_string(room.data(), text, ascii);
      EXPECT_EQ(std::string(room.data(), end), expected);
    }
    std::string bad = text + "\xe4\xb8";
    std::string kept = "kept";
    EXPECT_THROW(append_json_string(kept, bad), std::invalid_argument);
    EXPECT_EQ(kept, "kept");
  }
  // Random code points of every length, the edges of each lead byte's range included.
  std::mt19937 gen(7);
  const std::vector<std::uint32_t> edges = {0x7f,   0x80,   0x7ff,  0x800,   0xfff,   0x1000,
                                            0xd7ff, 0xe000, 0xffff, 0x10000, 0x10ffff};
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int count = static_cast<int>(gen() % 40);
    for (int k = 0; k < count; ++k) {
      std::uint32_t cp = 0;
      switch (gen() % 4) {
        case 0:
          cp = gen() % 0x80;
          break;
        case 1:
          cp = 0x800 + gen() % (0xd800 - 0x800);
          break;
        case 2:
          cp = edges[gen() % edges.size()];
          break;
        default:
          cp = 0x10000 + gen() % 0x100000;
      }
      if (cp < 0x80) {
        text.push_back(static_cast<char>(cp));
      } else if (cp < 0x800) {
        text.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        text.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      } else if (cp < 0x10000) {
        text.push_back(static_cast<char>(0xe0 | (cp >> 12)));
        text.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        text.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      } else {
        text.push_back(static_cast<char>(0xf0 | (cp >> 18)));
        text.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
        text.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
        text.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      }
    }
    for (const bool ascii : {true, false}) {
      ASSERT_EQ(json_text(ordered_json(text), ascii), ordered_json(text).dump(-1, ' ', ascii))
          << round;
    }
  }

  for (const std::int64_t n :
       {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min(),
        std::numeric_limits<std::int64_t>::max()}) {
    std::string out;
    append_json_integer(out, n);
    EXPECT_EQ(out, std::to_string(n));
    char room[kJsonIntegerBound];
    EXPECT_EQ(std::string(room, write_json_integer(room, n)), std::to_string(n));
  }
}

TEST(JsonText, DecimalsAtEveryDigitCountAsToCharsWritesThem) {
  std::vector<std::uint64_t> values = {std::numeric_limits<std::uint64_t>::max()};
  std::uint64_t power = 1;
  for (int digits = 1; digits <= 20; ++digits) {
    values.push_back(power - 1);
    values.push_back(power);
    values.push_back(power + 1);
    if (digits < 20) power *= 10;
  }
  std::mt19937_64 g(7);
  for (int i = 0; i < 2000; ++i) values.push_back(g() >> (g() % 64));
  for (const std::uint64_t v : values) {
    char room[kJsonIntegerBound];
    ASSERT_EQ(std::string(room, write_decimal(room, v)), std::to_string(v));
    const auto s = static_cast<std::int64_t>(v);
    ASSERT_EQ(std::string(room, write_json_integer(room, s)), std::to_string(s));
    ASSERT_EQ(std::string(room, write_json_integer(room, -(s >> 1))), std::to_string(-(s >> 1)));
  }
}

TEST(JsonText, RefusesBinaryValues) {
  EXPECT_THROW(json_text(ordered_json::binary({1, 2, 3})), std::invalid_argument);
}

}  // namespace
}  // namespace tarnwick::common
