// The heap's arena cap and the hand-back of free pages, with glibc's own heap (the sanitizers
// bring heaps of their own, on which neither applies).

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#include <unistd.h>
#endif

#include "platform/heap.hpp"

namespace tarnwick::platform {
namespace {

// GCC names a sanitizer build by macro, clang by __has_feature: either replaces glibc's heap.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TARNWICK_SANITIZED_HEAP 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TARNWICK_SANITIZED_HEAP 1
#endif
#endif

#if defined(__GLIBC__) && !defined(TARNWICK_SANITIZED_HEAP)
constexpr bool kGlibcHeap = true;
#else
constexpr bool kGlibcHeap = false;
#endif

#if defined(__GLIBC__)
// The arenas the heap has made so far, as malloc_info lists them.
int heap_arenas() {
  char* text = nullptr;
  std::size_t size = 0;
  FILE* out = open_memstream(&text, &size);
  if (out == nullptr) return -1;
  malloc_info(0, out);
  std::fclose(out);
  const std::string info(text, size);
  std::free(text);
  int count = 0;
  for (auto at = info.find("<heap nr="); at != std::string::npos;
       at = info.find("<heap nr=", at + 1)) {
    ++count;
  }
  return count;
}

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}
#endif

class HeapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!kGlibcHeap) GTEST_SKIP() << "only glibc's own heap has per-thread arenas";
  }
};

#if defined(__GLIBC__)
TEST_F(HeapTest, ThreadsThatAllocateAtOnceShareTheCappedArenas) {
  limit_heap_arenas(2);
  const int before = heap_arenas();
  ASSERT_GT(before, 0);

  // Sixteen threads each hold an allocation until all of them hold one, so that none can take
  // over an arena another has let go: uncapped, glibc would make an arena for nearly each.
  constexpr int kThreads = 16;
  std::mutex mutex;
  std::condition_variable cv;
  int holding = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      std::vector<char> block(4096, 'x');
      std::unique_lock<std::mutex> lock(mutex);
      ++holding;
      cv.notify_all();
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return holding == kThreads; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(holding, kThreads);

  EXPECT_LE(heap_arenas(), std::max(before, 2));
}

TEST_F(HeapTest, ReleasingHandsTheFreedPagesBackToTheSystem) {
  // 32 MB in blocks the heap serves from its arena (not mapped one by one), all written to,
  // then freed behind a block that stays: the arena cannot shrink from its top, so the freed
  // pages stay resident until they are handed back.
  constexpr std::size_t kBlock = 16 * 1024;
  constexpr std::size_t kBlocks = 2048;
  std::vector<char*> blocks;
  for (std::size_t i = 0; i < kBlocks; ++i) {
    auto* block = static_cast<char*>(std::malloc(kBlock));
    ASSERT_NE(block, nullptr);
    std::memset(block, 1, kBlock);
    blocks.push_back(block);
  }
  auto* plug = static_cast<char*>(std::malloc(kBlock));
  ASSERT_NE(plug, nullptr);
  std::memset(plug, 1, kBlock);
  for (char* block : blocks) std::free(block);

  const long held = resident_bytes();
  release_free_heap();
  const long released = resident_bytes();
  std::free(plug);

  EXPECT_GE(held - released, static_cast<long>(kBlock * kBlocks / 2))
      << "resident before " << held << ", after " << released;
}
#endif

}  // namespace
}  // namespace tarnwick::platform
