#include "platform/heap.hpp"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tarnwick::platform {

void limit_heap_arenas(int arenas) {
#if defined(__GLIBC__)
  if (arenas > 0) mallopt(M_ARENA_MAX, arenas);
#else
  (void)arenas;
#endif
}

void release_free_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

HeapUsage heap_usage() {
  HeapUsage usage;
#if defined(__GLIBC__)
  const struct mallinfo2 info = mallinfo2();
  usage.in_use = info.uordblks + info.hblkhd;
  usage.held_free = info.fordblks;
#endif
  return usage;
}

}  // namespace tarnwick::platform
