// The per-user claim of the first instance and the knock of a later start.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "platform/os.hpp"
#include "platform/process.hpp"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

#if defined(_WIN32)
// Windows keeps one instance by the named mutex: a claim through the folder is never made there.
TEST(InstanceClaim, IsNotMadeOnWindows) {
  const fs::path dir = fs::temp_directory_path() / "tarnwick-claim-windows";
  EXPECT_THROW(claim_instance(dir, [] {}), std::runtime_error);
  EXPECT_FALSE(fs::exists(dir));
}
#else
class InstanceClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tarnwick-claim-" + std::to_string(tarnwick::platform::current_process_id())) /
           "instance";
    fs::remove_all(dir_.parent_path());
  }
  void TearDown() override { fs::remove_all(dir_.parent_path()); }
  fs::path dir_;
};

TEST_F(InstanceClaimTest, TheFirstClaimsALaterStartKnocksAndAnEndedClaimLeavesNothingBehind) {
  std::atomic<int> knocks{0};
  auto first = claim_instance(dir_, [&] { ++knocks; });
  ASSERT_NE(first.claim, nullptr);
  ASSERT_EQ(tarnwick::platform::posix_mode(dir_).value_or(0) & 0777, 0700u);

  auto second = claim_instance(dir_, [] { ADD_FAILURE() << "a later start is never knocked on"; });
  EXPECT_EQ(second.claim, nullptr);
  EXPECT_TRUE(second.answered);
  EXPECT_EQ(knocks, 1);

  // A first instance that cannot show its window does not answer.
  first.claim.reset();
  auto silent = claim_instance(dir_, [] { throw std::runtime_error("no window yet"); });
  ASSERT_NE(silent.claim, nullptr);  // the ended claim's door did not stay in the way
  auto unanswered = claim_instance(dir_, [] {});
  EXPECT_EQ(unanswered.claim, nullptr);
  EXPECT_FALSE(unanswered.answered);
}

#endif

}  // namespace
}  // namespace tarnwick::platform
