// Naming threads, so debuggers and process listings show what each background thread is for, and
// asking the system to run a thread that hands events on soon after it wakes.
#pragma once

#include <cstdint>
#include <string>

namespace tarnwick::platform {

// Names the calling thread; the system may shorten the name (Linux keeps 15 bytes).
void name_current_thread(const std::string& name);

// Asks the system to run the calling thread soon after it wakes even while other programs keep
// every core busy, for threads that pass events on (each such hand-off otherwise waits out a busy
// program's time slice). Its share of the processor stays the same: only its slices get shorter,
// which every process may ask for its own threads without privileges (Linux: the scheduler's
// custom slice). Threads the calling thread starts afterwards do not inherit it (a helper thread
// it starts has no such claim). False where the system has no such request, or
// TARNWICK_PROMPT_WAKEUPS=0 says not to ask (to compare both ways); nothing changes then.
bool prefer_prompt_wakeups();

// The same for as long as it lives, on the thread that made it; then that thread is scheduled as
// it was before.
class PromptWakeups {
 public:
  PromptWakeups();
  ~PromptWakeups();
  PromptWakeups(const PromptWakeups&) = delete;
  PromptWakeups& operator=(const PromptWakeups&) = delete;

 private:
  [[maybe_unused]] std::uint64_t previous_slice_ns_ = 0;
  [[maybe_unused]] bool changed_ = false;
};

}  // namespace tarnwick::platform
