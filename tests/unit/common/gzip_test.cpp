#include "common/gzip.hpp"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::common {
namespace {

constexpr std::size_t kLimit = 1 << 20;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

TEST(Gzip, RoundTrips) {
  const std::vector<std::string> inputs = {
      "", "{\"audio\": {\"format\": \"pcm\"}}", std::string(100000, 'a'),
      random_bytes(70000, 1),  // incompressible: the member is larger than the input
  };
  for (const auto& input : inputs) {
    const std::string member = gzip_compress(input);
    ASSERT_GE(member.size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>(member[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(member[1]), 0x8b);
    EXPECT_EQ(gunzip(member, kLimit), input) << input.size();
  }
}

TEST(Gzip, JoinsConcatenatedMembers) {
  EXPECT_EQ(gunzip(gzip_compress("first ") + gzip_compress("second"), kLimit), "first second");
}

TEST(Gzip, OutputLimitIsInclusive) {
  const std::string input(5000, 'x');
  const std::string member = gzip_compress(input);
  EXPECT_EQ(gunzip(member, input.size()), input);
  EXPECT_EQ(gunzip(member, input.size() - 1), std::nullopt);
  EXPECT_EQ(gunzip(gzip_compress(""), 0), "");
  EXPECT_EQ(gunzip(member, 0), std::nullopt);
  // The limit counts the joined output of all members.
  EXPECT_EQ(gunzip(member + member, input.size() * 2 - 1), std::nullopt);
}

TEST(Gzip, StopsABombAtTheLimit) {
  // 16 MiB of zeros in a member of about 16 KiB.
  const std::string bomb = gzip_compress(std::string(16u << 20, '\0'));
  ASSERT_LT(bomb.size(), 1u << 16);
  EXPECT_EQ(gunzip(bomb, 1 << 16), std::nullopt);
}

TEST(Gzip, RefusesWhatIsNotAWholeGzipStream) {
  const std::string member = gzip_compress("hello, world");
  std::string bad_crc = member;
  bad_crc[bad_crc.size() - 8] ^= 0x01;
  std::string bad_size = member;
  bad_size[bad_size.size() - 1] ^= 0x01;
  std::string bad_data = member;
  bad_data[12] ^= 0x55;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"plain text", "hello, world"},
      {"magic only", "\x1f\x8b"},
      {"truncated", member.substr(0, member.size() - 1)},
      {"header only", member.substr(0, 10)},
      {"checksum", bad_crc},
      {"length", bad_size},
      {"data", bad_data},
      {"trailing garbage", member + "x"},
      {"trailing zeros", member + std::string(4, '\0')},
      // A zlib stream of the same data: only the gzip wrapper is accepted.
      {"zlib", std::string("\x78\x9c\xcb\x48\xcd\xc9\xc9\x07\x00\x06\x2c\x02\x15", 13)},
  };
  for (const auto& [name, input] : cases) {
    EXPECT_EQ(gunzip(input, kLimit), std::nullopt) << name;
  }
}

}  // namespace
}  // namespace tarnwick::common
