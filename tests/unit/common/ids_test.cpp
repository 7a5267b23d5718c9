#include "common/ids.hpp"

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "platform/hardware.hpp"
#include "platform/paths.hpp"

namespace tarnwick::common {
namespace {

// `pattern`: "x" is a lower-case hex digit, "v" one of the RFC 4122 variant digits 8, 9, a, b;
// anything else stands for itself.
bool matches(const std::string& text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    const bool ok = pattern[i] == 'x'   ? hex
                    : pattern[i] == 'v' ? (c == '8' || c == '9' || c == 'a' || c == 'b')
                                        : c == pattern[i];
    if (!ok) return false;
  }
  return true;
}

TEST(FormatDeviceId, WritesSixLowerCasePairs) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0x0A1B2C3D4E5Full, "0a:1b:2c:3d:4e:5f"},
      {0x1ull, "00:00:00:00:00:01"},
      {0xFFFFFFFFFFFFull, "ff:ff:ff:ff:ff:ff"},
      // Only the low 48 bits are an address.
      {0xABCD0A1B2C3D4E5Full, "0a:1b:2c:3d:4e:5f"},
  };
  for (const auto& [mac, expected] : cases) {
    EXPECT_EQ(format_device_id(mac), expected);
  }
}

TEST(DeviceId, IsAFormattedAddressThatNeverChanges) {
  const std::string id = device_id();
  EXPECT_TRUE(matches(id, "xx:xx:xx:xx:xx:xx")) << id;
  EXPECT_EQ(device_id(), id);
  if (const auto address = platform::hardware_address(); address && *address != 0) {
    EXPECT_EQ(id, format_device_id(*address));
  }
}

TEST(Uuid4, IsRandomVersionFourInCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid4();
    EXPECT_TRUE(matches(id, "xxxxxxxx-xxxx-4xxx-vxxx-xxxxxxxxxxxx")) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

#if defined(__linux__)
// A prepared folder in the layout of /sys/class/net (the Linux lookup's source).
class NetFolder : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = platform::make_private_temp_dir("tarnwick-net-").string(); }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  void add(const std::string& name, const std::string& address, const std::string& type = "1") {
    std::filesystem::create_directories(dir_ / name);
    std::ofstream(dir_ / name / "address") << address << "\n";
    std::ofstream(dir_ / name / "type") << type << "\n";
  }
  std::optional<std::uint64_t> lookup() const { return platform::hardware_address_in(dir_); }

  std::filesystem::path dir_;
};

TEST_F(NetFolder, TakesTheFirstRealInterfaceInNameOrder) {
  add("wlan0", "66:77:88:99:aa:bb");
  add("lo", "00:00:00:00:00:00", "772");
  add("eth1", "0A:1B:2C:3D:4E:5F");
  add("eth0", "00:00:00:00:00:00");
  add("dummy", "not an address");
  EXPECT_EQ(lookup(), 0x0A1B2C3D4E5Full);
}

TEST_F(NetFolder, SkipsLoopbackByTypeAndAddressesThatAreNotMacs) {
  add("a-loop", "12:34:56:78:9a:bc", "772");
  add("b-ib", "80:00:02:08:fe:80:00:00:00:00:00:00:00:00:00:00:00:00:00:01", "32");
  add("c-short", "12:34:56");
  add("d-eth", "12:34:56:78:9a:bd");
  EXPECT_EQ(lookup(), 0x123456789ABDull);
}

TEST_F(NetFolder, HasNothingWithoutARealInterface) {
  EXPECT_EQ(lookup(), std::nullopt);
  add("lo", "00:00:00:00:00:00", "772");
  add("tun0", "00:00:00:00:00:00", "65534");
  EXPECT_EQ(lookup(), std::nullopt);
  EXPECT_EQ(platform::hardware_address_in((dir_ / "missing").string()), std::nullopt);
}

#endif

}  // namespace
}  // namespace tarnwick::common
