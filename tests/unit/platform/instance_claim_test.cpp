// The per-user claim of the first instance and the knock of a later start.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/process.hpp"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

class InstanceClaimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("tarnwick-claim-" + std::to_string(::getpid())) / "instance";
    fs::remove_all(dir_.parent_path());
  }
  void TearDown() override { fs::remove_all(dir_.parent_path()); }
  fs::path dir_;
};

TEST_F(InstanceClaimTest, TheFirstClaimsALaterStartKnocksAndAnEndedClaimLeavesNothingBehind) {
  std::atomic<int> knocks{0};
  auto first = claim_instance(dir_, [&] { ++knocks; });
  ASSERT_NE(first.claim, nullptr);
  struct stat info {};
  ASSERT_EQ(::stat(dir_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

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

}  // namespace
}  // namespace tarnwick::platform
