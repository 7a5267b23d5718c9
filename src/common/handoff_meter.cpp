#include "common/handoff_meter.hpp"

#include <algorithm>
#include <vector>

namespace tarnwick::common {

namespace {
std::atomic<bool> g_live_measurements{true};
thread_local std::int64_t t_arrival_ns = 0;
}  // namespace

bool live_measurements() { return g_live_measurements.load(std::memory_order_relaxed); }
void set_live_measurements(bool on) { g_live_measurements.store(on, std::memory_order_relaxed); }

std::int64_t steady_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void HandoffMeter::record(std::int64_t nanoseconds) {
  const std::uint64_t slot = next_.fetch_add(1, std::memory_order_relaxed);
  ring_[slot % kCapacity].store(nanoseconds < 0 ? 0 : nanoseconds, std::memory_order_relaxed);
}

void HandoffMeter::record_since(std::int64_t since_ns) {
  if (since_ns == 0 || !live_measurements()) return;
  record(steady_ns() - since_ns);
}

HandoffMeter::Summary HandoffMeter::summary() const {
  const std::uint64_t written = next_.load(std::memory_order_relaxed);
  const std::size_t count = static_cast<std::size_t>(std::min<std::uint64_t>(written, kCapacity));
  Summary s;
  s.count = count;
  if (count == 0) return s;
  std::vector<std::int64_t> values(count);
  for (std::size_t i = 0; i < count; ++i) values[i] = ring_[i].load(std::memory_order_relaxed);
  std::sort(values.begin(), values.end());
  const auto at = [&](double q) {
    const auto index = static_cast<std::size_t>(q * static_cast<double>(count - 1));
    return static_cast<double>(values[index]) / 1e6;
  };
  s.median_ms = at(0.50);
  s.p99_ms = at(0.99);
  return s;
}

void EventRate::note(std::int64_t now_ns) {
  const std::int64_t second = now_ns / 1'000'000'000;
  const auto slot = static_cast<std::size_t>(second % kSeconds);
  std::int64_t held = second_[slot].load(std::memory_order_relaxed);
  if (held != second && second_[slot].compare_exchange_strong(held, second)) {
    count_[slot].store(0, std::memory_order_relaxed);
  }
  count_[slot].fetch_add(1, std::memory_order_relaxed);
  last_ns_.store(now_ns, std::memory_order_relaxed);
}

std::uint64_t EventRate::last_minute(std::int64_t now_ns) const {
  const std::int64_t second = now_ns / 1'000'000'000;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kSeconds; ++i) {
    const std::int64_t held = second_[i].load(std::memory_order_relaxed);
    if (held > second - kSeconds && held <= second)
      total += count_[i].load(std::memory_order_relaxed);
  }
  return total;
}

HandoffMeter& transcript_handoffs() {
  static HandoffMeter meter;
  return meter;
}

HandoffMeter& comment_handoffs() {
  static HandoffMeter meter;
  return meter;
}

std::int64_t current_arrival_ns() { return t_arrival_ns; }

ArrivalScope::ArrivalScope(std::int64_t arrival_ns) : previous_(t_arrival_ns) {
  t_arrival_ns = arrival_ns;
}

ArrivalScope::~ArrivalScope() { t_arrival_ns = previous_; }

}  // namespace tarnwick::common
