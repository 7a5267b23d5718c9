#include "common/gzip.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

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

// zlib at level 0, handed everything at once with room for all of it.
std::string zlib_stored(std::string_view data) {
  z_stream zs{};
  EXPECT_EQ(deflateInit2(&zs, Z_NO_COMPRESSION, Z_DEFLATED, 16 + 9, 1, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

TEST(Gzip, StoredMembersAreZlibsLevelZeroBytesAndAppend) {
  for (const std::size_t n : {0, 1, 2132, 65534, 65535, 65536, 131070, 131071, 200000}) {
    SCOPED_TRACE(n);
    const std::string data = random_bytes(n, static_cast<unsigned>(n));
    std::string out = "head";
    append_gzip_stored(out, data);
    ASSERT_EQ(out.substr(0, 4), "head");
    EXPECT_EQ(out.substr(4), zlib_stored(data));
    EXPECT_EQ(gunzip(std::string_view(out).substr(4), kLimit), data);
  }
}

TEST(Gzip, JoinsConcatenatedMembers) {
  EXPECT_EQ(gunzip(gzip_compress("first ") + gzip_compress("second"), kLimit), "first second");
}

TEST(Gzip, MembersOfAnySizeJoinAndABufferIsReused) {
  // The last member's size field says little about the whole: a short member after a long one.
  const std::string big = random_bytes(50000, 2);
  const std::string stream = gzip_compress(big) + gzip_compress("") + gzip_compress("tail");
  EXPECT_EQ(gunzip(stream, kLimit), big + "tail");

  std::string out = "left over";
  ASSERT_TRUE(gunzip_into(stream, kLimit, out));
  EXPECT_EQ(out, big + "tail");
  ASSERT_TRUE(gunzip_into(gzip_compress("short"), kLimit, out));
  EXPECT_EQ(out, "short");
  EXPECT_FALSE(gunzip_into(stream, big.size(), out));
  EXPECT_EQ(out, "");
}

// A member with the optional header fields the writer here never sets: a name, a comment and
// the header checksum (FHCRC, the low 16 bits of the header's CRC-32).
std::string member_with_header_fields(std::string_view data, bool good_checksum) {
  const std::string plain = gzip_compress(data);
  std::string header = plain.substr(0, 10);
  header[3] = static_cast<char>(0x02 | 0x08 | 0x10);
  header += std::string("name.txt\0a comment\0", 19);
  std::uint32_t crc = 0xffffffffu;
  for (const unsigned char c : header) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  crc = ~crc ^ (good_checksum ? 0u : 1u);
  header.push_back(static_cast<char>(crc & 0xff));
  header.push_back(static_cast<char>((crc >> 8) & 0xff));
  return header + plain.substr(10);
}

TEST(Gzip, ReadsOptionalHeaderFieldsAndChecksTheHeaderChecksum) {
  EXPECT_EQ(gunzip(member_with_header_fields("named", true), kLimit), "named");
  EXPECT_EQ(gunzip(member_with_header_fields("named", false), kLimit), std::nullopt);
  EXPECT_EQ(gunzip(gzip_compress("a") + member_with_header_fields("b", false), kLimit),
            std::nullopt);
  std::string reserved = gzip_compress("flags");
  reserved[3] = static_cast<char>(0x20);
  EXPECT_EQ(gunzip(reserved, kLimit), std::nullopt);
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
