// The C library's heap. The program starts short-lived threads all the time (one per bridge
// call, which a hooked live-room page makes for every frame it forwards, one per save). With
// glibc every thread that allocates while the others hold their arenas gets an arena of its own,
// up to eight per core, and each arena keeps the memory its threads freed: a broadcast of hours
// then grows the resident size by arenas full of free memory while the live heap stays flat.
#pragma once

#include <cstddef>

namespace tarnwick::platform {

// What the heap hands out and what it keeps free (resident or not), in bytes.
struct HeapUsage {
  std::size_t in_use = 0;
  std::size_t held_free = 0;
};

// Caps the heap at `arenas` arenas, shared by all threads. Called at the start of main, before
// any other thread exists. Nothing happens where the C library keeps no such arenas.
void limit_heap_arenas(int arenas);

// Hands the heap's wholly free pages back to the system, in every arena. Any thread may call it;
// it takes each arena's lock in turn for as long as walking its free lists lasts.
void release_free_heap();

// The heap's figures summed over its arenas; zeros where the C library keeps none. It takes each
// arena's lock in turn for as long as counting its free lists lasts.
HeapUsage heap_usage();

}  // namespace tarnwick::platform
