#include <pthread.h>

#if defined(__linux__)
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#endif

#include "platform/threads.hpp"

namespace tarnwick::platform {

void name_current_thread(const std::string& name) {
#if defined(__APPLE__)
  pthread_setname_np(name.substr(0, 63).c_str());
#else
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
#endif
}

#if defined(__linux__)
namespace {

// The kernel's struct sched_attr (include/uapi/linux/sched/types.h), which glibc 2.36 does not
// declare; the size field tells the kernel which version this is.
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
  std::uint32_t sched_util_min;
  std::uint32_t sched_util_max;
};

// The shortest slice the scheduler accepts. A thread woken with it gets an earlier deadline
// than a busy program's default slice (0.7 ms times 1 + log2 of the cores, 2.8 ms on 15), so it
// runs at once instead of after that program's slice.
constexpr std::uint64_t kShortSliceNs = 100'000;
constexpr std::uint64_t kResetOnFork = 0x01;  // SCHED_FLAG_RESET_ON_FORK

bool asked_not_to() {
  const char* value = std::getenv("TARNWICK_PROMPT_WAKEUPS");
  return value != nullptr && std::string_view(value) == "0";
}

// The calling thread's slice, when it is a fair thread (real-time and idle threads are scheduled
// otherwise; a slice means nothing to them).
std::optional<std::uint64_t> current_slice() {
  SchedAttr attr{};
  attr.size = sizeof attr;
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return std::nullopt;
  if (attr.sched_policy != 0 /* SCHED_OTHER */ && attr.sched_policy != 3 /* SCHED_BATCH */) {
    return std::nullopt;
  }
  return attr.sched_runtime;
}

// Sets the calling thread's slice, its policy and nice value as they are. With `own_only`
// threads it starts afterwards get the default slice rather than inheriting this one.
bool set_slice(std::uint64_t slice_ns, bool own_only) {
  SchedAttr attr{};
  attr.size = sizeof attr;
  if (syscall(SYS_sched_getattr, 0, &attr, sizeof attr, 0) != 0) return false;
  attr.size = sizeof attr;
  attr.sched_flags = own_only ? kResetOnFork : 0;
  attr.sched_runtime = slice_ns;
  if (syscall(SYS_sched_setattr, 0, &attr, 0) != 0) return false;
  // Kernels before the custom slice (6.12) accept the value and ignore it.
  return current_slice() == slice_ns;
}

}  // namespace

bool prefer_prompt_wakeups() {
  if (asked_not_to() || !current_slice()) return false;
  return set_slice(kShortSliceNs, true);
}

PromptWakeups::PromptWakeups() {
  if (asked_not_to()) return;
  const auto slice = current_slice();
  if (!slice || *slice == kShortSliceNs) return;
  previous_slice_ns_ = *slice;
  changed_ = set_slice(kShortSliceNs, true);
}

PromptWakeups::~PromptWakeups() {
  if (changed_) set_slice(previous_slice_ns_, false);
}
#else
bool prefer_prompt_wakeups() { return false; }
PromptWakeups::PromptWakeups() = default;
PromptWakeups::~PromptWakeups() = default;
#endif

}  // namespace tarnwick::platform
