// Event channel: latency from broadcast() to receipt with 1, 10 and 50 pages and small-event
// throughput, measured side by side with the Python reference (bench/reference/ws_server.py) in
// one run.
//
// Prints one tab-separated row per figure on standard output: figure, ours, reference, ratio
// (how many times better ours is). Progress goes to standard error.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "bench_page.hpp"
#include "bench_support.hpp"
#include "channel/ws_service.hpp"

using tarnwick::bench::Latency;
using tarnwick::bench::monotonic_ns;

extern char** environ;

namespace {

using tarnwick::channel::Json;
using tarnwick::channel::WSService;

constexpr int kLatencyEvents = 2000;
constexpr int kLatencyWarmup = 200;
constexpr int kLatencyGapUs = 1000;
constexpr int kFloodEvents = 50000;
// Our channel drops a page that falls 4096 events behind, so the producer of the throughput run
// stays within this many events of the slowest client (a page keeps up in real use).
constexpr long kFloodWindow = 2000;
const char* const kEventText = "这是一条用于测量的字幕文本";

std::optional<std::int64_t> number_after(std::string_view text, std::string_view key) {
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

std::optional<Clients> connect_clients(int port, int count) {
  Clients clients;
  for (int i = 0; i < count; ++i) {
    clients.push_back(std::make_unique<BenchClient>());
    if (!clients.back()->connect(port)) return std::nullopt;
  }
  return clients;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

bool all_received(const Clients& clients, long n) {
  return std::all_of(clients.begin(), clients.end(),
                     [&](const auto& c) { return c->received() >= n; });
}

std::optional<Latency> percentiles(const Clients& clients) {
  std::vector<std::int64_t> all;
  for (const auto& c : clients) all.insert(all.end(), c->latencies().begin(), c->latencies().end());
  return tarnwick::bench::latency_of(std::move(all));
}

Json event(int seq) { return Json{{"seq", seq}, {"t", monotonic_ns()}, {"text", kEventText}}; }

// ---- ours -------------------------------------------------------------------------------------

std::optional<Latency> ours_latency(int client_count) {
  std::optional<Latency> result;
  std::optional<Clients> clients;
  {
    WSService service(0, [] { return false; });
    service.start();
    if (!service.wait_until_ready(std::chrono::seconds(10))) return std::nullopt;
    clients = connect_clients(service.listening_port(), client_count);
    if (!clients ||
        !wait_for([&] { return service.client_count() == static_cast<std::size_t>(client_count); },
                  std::chrono::seconds(10))) {
      return std::nullopt;
    }
    const auto total = kLatencyEvents + kLatencyWarmup;
    std::thread producer([&] {
      const auto start = std::chrono::steady_clock::now();
      for (int seq = 0; seq < total; ++seq) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(seq * kLatencyGapUs));
        service.broadcast("bench", event(seq));
      }
    });
    producer.join();
    if (wait_for([&] { return all_received(*clients, total); }, std::chrono::seconds(30))) {
      result = percentiles(*clients);
    }
  }
  return result;
}

std::optional<double> ours_throughput() {
  std::optional<double> result;
  std::optional<Clients> clients;
  {
    WSService service(0, [] { return false; });
    service.start();
    if (!service.wait_until_ready(std::chrono::seconds(10))) return std::nullopt;
    clients = connect_clients(service.listening_port(), 2);
    if (!clients ||
        !wait_for([&] { return service.client_count() == 2; }, std::chrono::seconds(10))) {
      return std::nullopt;
    }
    const auto slowest = [&] {
      return std::min((*clients)[0]->received(), (*clients)[1]->received());
    };
    const std::int64_t start = monotonic_ns();
    std::thread producer([&] {
      for (int seq = 0; seq < kFloodEvents; ++seq) {
        while (seq - slowest() > kFloodWindow) std::this_thread::yield();
        service.broadcast("bench", event(seq));
      }
    });
    producer.join();
    if (wait_for([&] { return all_received(*clients, kFloodEvents); }, std::chrono::seconds(60))) {
      const std::int64_t end =
          std::max((*clients)[0]->last_receipt_ns(), (*clients)[1]->last_receipt_ns());
      result = kFloodEvents / (static_cast<double>(end - start) / 1e9);
    }
  }
  return result;
}

// ---- the Python reference ---------------------------------------------------------------------

// The reference serves a WebSocket on the port it announces and takes commands.
class Reference : public tarnwick::bench::ServingReference {
 public:
  bool start() { return ServingReference::start("ws_server.py"); }
};

std::optional<Latency> reference_latency(int client_count) {
  std::optional<Latency> result;
  std::optional<Clients> clients;
  {
    Reference reference;
    if (!reference.start()) return std::nullopt;
    clients = connect_clients(reference.port(), client_count);
    if (!clients || !reference.command("clients " + std::to_string(client_count), "ok",
                                       std::chrono::seconds(15))) {
      return std::nullopt;
    }
    const auto total = kLatencyEvents + kLatencyWarmup;
    if (reference.command("latency " + std::to_string(total) + " " + std::to_string(kLatencyGapUs),
                          "done", std::chrono::seconds(60)) &&
        wait_for([&] { return all_received(*clients, total); }, std::chrono::seconds(30))) {
      result = percentiles(*clients);
    }
  }
  return result;
}

std::optional<double> reference_throughput() {
  std::optional<double> result;
  std::optional<Clients> clients;
  {
    Reference reference;
    if (!reference.start()) return std::nullopt;
    clients = connect_clients(reference.port(), 2);
    if (!clients || !reference.command("clients 2", "ok", std::chrono::seconds(15)))
      return std::nullopt;
    const std::int64_t start = monotonic_ns();
    if (reference.command("flood " + std::to_string(kFloodEvents), "done",
                          std::chrono::seconds(120)) &&
        wait_for([&] { return all_received(*clients, kFloodEvents); }, std::chrono::seconds(120))) {
      const std::int64_t end =
          std::max((*clients)[0]->last_receipt_ns(), (*clients)[1]->last_receipt_ns());
      result = kFloodEvents / (static_cast<double>(end - start) / 1e9);
    }
  }
  return result;
}

// ---- table ------------------------------------------------------------------------------------

std::string format(std::optional<double> value, int decimals) {
  if (!value) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, *value);
  return text;
}

// `lower_is_better`: latency (ratio = reference / ours); else throughput (ours / reference).
void row(const std::string& figure, std::optional<double> ours, std::optional<double> reference,
         int decimals, bool lower_is_better) {
  std::optional<double> ratio;
  if (ours && reference && *ours > 0 && *reference > 0) {
    ratio = lower_is_better ? *reference / *ours : *ours / *reference;
  }
  std::printf("%s\t%s\t%s\t%s\n", figure.c_str(), format(ours, decimals).c_str(),
              format(reference, decimals).c_str(),
              ratio ? (format(ratio, 1) + "x").c_str() : "n/a");
  std::fflush(stdout);
}

}  // namespace

// Optional argument: "latency" or "throughput" runs only that part.
int main(int argc, char** argv) {
  // The program's logging, as it runs: what its log lines cost is part of every figure.
  const tarnwick::bench::ProgramLogging logging("ws");
  signal(SIGPIPE, SIG_IGN);
  const std::string only = argc > 1 ? argv[1] : "";

  for (const int clients : {1, 10, 50}) {
    if (only == "throughput") break;
    std::fprintf(stderr, "ws latency, %d client(s): ours...\n", clients);
    const auto ours = ours_latency(clients);
    std::fprintf(stderr, "ws latency, %d client(s): Python reference...\n", clients);
    const auto reference = reference_latency(clients);
    const std::string who = std::to_string(clients) + (clients == 1 ? " client" : " clients");
    row("ws broadcast->receipt p50, " + who + " (us)",
        ours ? std::optional(ours->p50_us) : std::nullopt,
        reference ? std::optional(reference->p50_us) : std::nullopt, 1, true);
    row("ws broadcast->receipt p99, " + who + " (us)",
        ours ? std::optional(ours->p99_us) : std::nullopt,
        reference ? std::optional(reference->p99_us) : std::nullopt, 1, true);
  }

  if (only == "latency") return 0;
  std::fprintf(stderr, "ws throughput, 2 clients: ours...\n");
  const auto ours = ours_throughput();
  std::fprintf(stderr, "ws throughput, 2 clients: Python reference...\n");
  const auto reference = reference_throughput();
  row("ws small events to 2 clients (events/s)", ours, reference, 0, false);
  return 0;
}
