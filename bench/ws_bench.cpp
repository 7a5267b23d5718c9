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

#include "bench_clients.hpp"
#include "bench_page.hpp"
#include "bench_support.hpp"
#include "channel/ws_service.hpp"

using tarnwick::bench::Latency;
using tarnwick::bench::monotonic_ns;

extern char** environ;

namespace {

using tarnwick::channel::WSService;
using namespace tarnwick::bench::channel_bench;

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
