#include "app/heap_release.hpp"

#include <thread>

#include "common/tasks.hpp"

namespace tarnwick::app {

bool HeapReleasePolicy::check(const platform::HeapUsage& usage) {
  if (!seen_) {
    seen_ = true;
    last_in_use_ = usage.in_use;
    return false;
  }
  const std::size_t change =
      usage.in_use > last_in_use_ ? usage.in_use - last_in_use_ : last_in_use_ - usage.in_use;
  last_in_use_ = usage.in_use;
  const bool settled = change < kActivity;
  if (!settled) busy_since_release_ = true;
  ++checks_since_release_;
  const bool due = (busy_since_release_ && settled) || checks_since_release_ >= kLongestWait;
  if (!due || usage.held_free < kWorthReleasing) {
    // A quiet heap with little free memory has nothing to hand back; the busy spell is over.
    if (settled && usage.held_free < kWorthReleasing) busy_since_release_ = false;
    return false;
  }
  busy_since_release_ = false;
  checks_since_release_ = 0;
  return true;
}

void release_free_heap_when_settled() {
  common::spawn("heap-release", [] {
    HeapReleasePolicy policy;
    for (;;) {
      std::this_thread::sleep_for(HeapReleasePolicy::kCheckInterval);
      if (policy.check(platform::heap_usage())) platform::release_free_heap();
    }
  });
}

}  // namespace tarnwick::app
