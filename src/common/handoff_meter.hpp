// Hand-off times measured in the running program (a result to its event, a frame to its
// comments' events): the last 1000 of each kind in a fixed ring, written without a lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tarnwick::common {

// The level meters and hand-off measurements can be switched off as a whole (benchmarks compare
// both ways); on by default.
bool live_measurements();
void set_live_measurements(bool on);

// Nanoseconds on the steady clock, as the hand-off stamps take them.
std::int64_t steady_ns();

class HandoffMeter {
 public:
  static constexpr std::size_t kCapacity = 1000;

  struct Summary {
    std::size_t count = 0;  // hand-offs in the ring (at most kCapacity)
    double median_ms = 0;
    double p99_ms = 0;
  };

  // Any thread; a few relaxed atomic operations.
  void record(std::int64_t nanoseconds);
  // Records steady_ns() - `since_ns` when measurements are on and `since_ns` is set (not 0).
  void record_since(std::int64_t since_ns);
  // Any thread; a copy of the ring sorted, so meant for a few calls a second.
  Summary summary() const;

 private:
  std::array<std::atomic<std::int64_t>, kCapacity> ring_{};
  std::atomic<std::uint64_t> next_{0};
};

// Events in the last minute and the time of the last one, counted in one-second buckets without
// a lock (a count racing a bucket's turn of the minute may be lost: it is a health view).
class EventRate {
 public:
  static constexpr int kSeconds = 60;
  // Any thread; `now_ns` on the steady clock.
  void note(std::int64_t now_ns);
  // Events within the minute before `now_ns`.
  std::uint64_t last_minute(std::int64_t now_ns) const;
  // steady_ns() of the last event; 0 before the first.
  std::int64_t last_ns() const { return last_ns_.load(std::memory_order_relaxed); }

 private:
  std::array<std::atomic<std::int64_t>, kSeconds> second_{};  // which second the bucket holds
  std::array<std::atomic<std::uint32_t>, kSeconds> count_{};
  std::atomic<std::int64_t> last_ns_{0};
};

// The process's two hand-offs.
HandoffMeter& transcript_handoffs();  // final result received -> transcript_update sent
HandoffMeter& comment_handoffs();     // push frame received -> danmaku_message sent

// When the frame being handed on arrived, for the code further down the same thread (a comment
// sink learns it without the comment carrying it). 0: none.
std::int64_t current_arrival_ns();
class ArrivalScope {
 public:
  explicit ArrivalScope(std::int64_t arrival_ns);
  ~ArrivalScope();
  ArrivalScope(const ArrivalScope&) = delete;
  ArrivalScope& operator=(const ArrivalScope&) = delete;

 private:
  std::int64_t previous_;
};

}  // namespace tarnwick::common
