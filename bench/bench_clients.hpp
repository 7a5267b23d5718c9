// The page stand-ins and helpers that the event-channel benchmarks share: ours beside the
// Python reference (ws_bench) and beside the native servers (anchors/channel).
#pragma once

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_page.hpp"
#include "bench_support.hpp"
#include "channel/ws_service.hpp"

namespace tarnwick::bench::channel_bench {

using tarnwick::bench::Latency;
using tarnwick::bench::monotonic_ns;
using tarnwick::channel::Json;

constexpr int kLatencyEvents = 2000;
constexpr int kLatencyWarmup = 200;
constexpr int kLatencyGapUs = 1000;
constexpr int kFloodEvents = 50000;
// Our channel drops a page that falls 4096 events behind, so the producer of a throughput run
// stays within this many events of the slowest client (a page keeps up in real use).
constexpr long kFloodWindow = 2000;
inline const char* const kEventText = "这是一条用于测量的字幕文本";

inline std::optional<std::int64_t> number_after(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const char* begin = text.data() + at + key.size();
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return value;
}

// A page stand-in that notes when each event arrived.
class BenchClient {
 public:
  BenchClient() { latencies_.reserve(kLatencyEvents + kLatencyWarmup); }

  bool connect(int port) { return reader_.connect(port); }

  long received() const { return received_.load(std::memory_order_acquire); }
  std::int64_t last_receipt_ns() const { return last_receipt_.load(std::memory_order_acquire); }
  const std::vector<std::int64_t>& latencies() const { return latencies_; }

 private:
  void note(std::string_view text, std::int64_t now) {
    const auto seq = number_after(text, "\"seq\": ");
    const auto sent = number_after(text, "\"t\": ");
    if (seq && sent && *seq >= kLatencyWarmup) latencies_.push_back(now - *sent);
    last_receipt_.store(now, std::memory_order_release);
    received_.fetch_add(1, std::memory_order_acq_rel);
  }

  std::atomic<long> received_{0};
  std::atomic<std::int64_t> last_receipt_{0};
  std::vector<std::int64_t> latencies_;
  // Last, so its reader thread has ended before what it writes goes.
  tarnwick::bench::PageReader reader_{
      [this](std::string_view text, std::int64_t now) { note(text, now); }};
};

using Clients = std::vector<std::unique_ptr<BenchClient>>;

inline std::optional<Clients> connect_clients(int port, int count) {
  Clients clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<BenchClient>());
    if (!clients.back()->connect(port)) return std::nullopt;
  }
  return clients;
}

inline bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

inline bool all_received(const Clients& clients, long n) {
  return std::all_of(clients.begin(), clients.end(),
                     [&](const auto& c) { return c->received() >= n; });
}

inline std::optional<Latency> percentiles(const Clients& clients) {
  std::vector<std::int64_t> all;
  for (const auto& c : clients) all.insert(all.end(), c->latencies().begin(), c->latencies().end());
  return tarnwick::bench::latency_of(std::move(all));
}

inline Json event(int seq) {
  return Json{{"seq", seq}, {"t", monotonic_ns()}, {"text", kEventText}};
}

}  // namespace tarnwick::bench::channel_bench
