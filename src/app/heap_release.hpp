// When the heap's free pages go back to the system. A comment flood or a burst of transcript
// lines makes and frees megabytes within seconds; what is freed stays resident in the heap's
// arenas until it is handed back. Handing back while the burst runs only makes the next
// allocations fault the pages in again, so the release waits until the heap has settled after
// a busy spell; under a load that never lets up, a release still comes once a minute.
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/heap.hpp"

namespace tarnwick::app {

class HeapReleasePolicy {
 public:
  // How often the heap is looked at.
  static constexpr std::chrono::seconds kCheckInterval{2};
  // A change of the bytes in use between two checks at least this large counts as activity;
  // anything smaller counts as settled.
  static constexpr std::size_t kActivity = 1024 * 1024;
  // Less free memory than this is not worth a release.
  static constexpr std::size_t kWorthReleasing = 2 * 1024 * 1024;
  // Under unbroken activity, a release after this many checks all the same.
  static constexpr int kLongestWait = 30;

  // Given the figures of one check, whether to release now. The first check only sets the mark.
  bool check(const platform::HeapUsage& usage);

 private:
  bool seen_ = false;
  std::size_t last_in_use_ = 0;
  bool busy_since_release_ = false;
  int checks_since_release_ = 0;
};

// Starts the background thread that checks the heap and releases by the policy above.
void release_free_heap_when_settled();

}  // namespace tarnwick::app
