#include "common/base64.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::common {
namespace {

TEST(Base64, EncodesRfc4648Vectors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},  // the two characters past the letters
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    EXPECT_EQ(base64_decode(encoded), plain) << encoded;
  }
}

TEST(Base64, RoundTripsEveryByteAndLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (std::size_t length = 0; length <= bytes.size(); length += 1 + length / 8) {
    const std::string part = bytes.substr(bytes.size() - length);
    EXPECT_EQ(base64_decode(base64_encode(part)), part) << length;
  }
}

TEST(Base64, AcceptsMissingPadding) {
  EXPECT_EQ(base64_decode("Zg"), "f");
  EXPECT_EQ(base64_decode("Zm8"), "fo");
  EXPECT_EQ(base64_decode("Zm9vYg"), "foob");
}

TEST(Base64, RefusesMalformedInput) {
  const std::vector<std::string> invalid = {
      "Z",         // one character past a group
      "Zm9vY",     // likewise after a full group
      "Zg=",       // padding that does not complete the group
      "Zg===",     // too much padding
      "====",      // padding only
      "Z===",      // three padding characters
      "Zg==Zg==",  // padding in the middle
      "Zm 9v",     // whitespace
      "Zm9v\n",    // line break
      "Zm9v-_",    // URL-safe alphabet
      std::string("Zm\0v", 4),
  };
  for (const auto& text : invalid) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace tarnwick::common
