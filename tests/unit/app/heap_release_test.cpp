// When the heap's free pages go back: after a busy spell once the heap has settled, never in
// the middle of one, and under unbroken activity once in a while all the same.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/heap_release.hpp"

namespace tarnwick::app {
namespace {

constexpr std::size_t kMB = 1024 * 1024;

struct Case {
  std::string name;
  // Bytes in use and held free at each check, in MB.
  std::vector<std::pair<double, double>> checks;
  // The checks (counted from 0) after which a release comes.
  std::vector<int> releases;
};

platform::HeapUsage usage(double in_use_mb, double free_mb) {
  return {static_cast<std::size_t>(in_use_mb * kMB), static_cast<std::size_t>(free_mb * kMB)};
}

TEST(HeapReleasePolicyTest, ReleasesOnceTheHeapSettlesAfterABusySpell) {
  const std::vector<Case> cases = {
      {"a quiet heap is left alone", {{8, 1}, {8, 1}, {8.1, 1}, {8, 1}}, {}},
      {"a flood, then quiet: one release when it settles",
       {{8, 1}, {20, 4}, {30, 9}, {24, 20}, {24, 20}, {24, 20}, {24, 20}},
       {4}},
      {"nothing worth handing back after the spell", {{8, 1}, {12, 1}, {8, 1.5}, {8, 1.5}}, {}},
      {"two floods, a release after each",
       {{8, 1}, {20, 4}, {10, 14}, {10, 14}, {10, 14}, {25, 3}, {12, 16}, {12, 16}},
       {3, 7}},
      {"a spell that left too little free does not release at a later settle",
       {{8, 1}, {12, 1}, {8, 1}, {8, 1}, {8, 3}, {8, 3}},
       {}},
  };
  for (const Case& c : cases) {
    HeapReleasePolicy policy;
    std::vector<int> released;
    for (std::size_t i = 0; i < c.checks.size(); ++i) {
      if (policy.check(usage(c.checks[i].first, c.checks[i].second))) {
        released.push_back(static_cast<int>(i));
      }
    }
    EXPECT_EQ(released, c.releases) << c.name;
  }
}

TEST(HeapReleasePolicyTest, UnbrokenActivityStillReleasesOnceInAWhile) {
  HeapReleasePolicy policy;
  std::vector<int> released;
  // The bytes in use swing by megabytes at every check and never settle.
  for (int i = 0; i <= 2 * HeapReleasePolicy::kLongestWait; ++i) {
    if (policy.check(usage(i % 2 == 0 ? 10 : 20, 8))) released.push_back(i);
  }
  EXPECT_EQ(released, (std::vector<int>{HeapReleasePolicy::kLongestWait,
                                        2 * HeapReleasePolicy::kLongestWait}));
}

}  // namespace
}  // namespace tarnwick::app
