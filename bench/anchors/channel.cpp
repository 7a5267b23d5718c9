// The event channel beside two native anchors, the same clients reading all three: a Node
// server with the `ws` package (bench/anchors/ws_server.cjs) and a websocketpp server on Asio.
// Each event is the same envelope text {"type": "bench", "data": {"seq", "t", "text"}}; figures
// are broadcast() to receipt p50/p99 at one event a millisecond and small-event throughput to
// two clients.
//
// The Node server needs the `ws` package: TARNWICK_BENCH_NODE_MODULES names the node_modules
// folder that holds it (scripts/bench installs it into the bench build). Without it the Node
// rows read n/a.
//
// Prints one tab-separated row per figure: figure, ours, anchor, ratio (how many times better
// ours is). Progress goes to standard error.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include "common/json_text.hpp"
#include "wspp_channel.hpp"

extern char** environ;

namespace {

using tarnwick::bench::Latency;
using namespace tarnwick::bench::channel_bench;

// ---- servers in this process: ours and websocketpp ---------------------------------------------

class InProcess {
 public:
  virtual ~InProcess() = default;
  virtual bool start() = 0;
  virtual int port() const = 0;
  virtual std::size_t client_count() const = 0;
  virtual void broadcast(const std::string& type, const Json& data) = 0;
};

class Ours final : public InProcess {
 public:
  bool start() override {
    service_.start();
    return service_.wait_until_ready(std::chrono::seconds(10));
  }
  int port() const override { return service_.listening_port(); }
  std::size_t client_count() const override { return service_.client_count(); }
  void broadcast(const std::string& type, const Json& data) override {
    service_.broadcast(type, data);
  }

 private:
  tarnwick::channel::WSService service_{0, [] { return false; }};
};

// The envelope written as ours writes it, so both send the same bytes.
class Websocketpp final : public InProcess {
 public:
  bool start() override { return channel_.start(); }
  int port() const override { return channel_.port(); }
  std::size_t client_count() const override { return channel_.client_count(); }
  void broadcast(const std::string& type, const Json& data) override {
    if (channel_.client_count() == 0) return;
    channel_.broadcast_text(std::make_shared<const std::string>(
        tarnwick::channel::event_envelope(type, tarnwick::common::json_text(data))));
  }

 private:
  tarnwick::bench::WsppChannel channel_;
};

template <class Server>
std::optional<Latency> in_process_latency(int client_count) {
  std::optional<Latency> result;
  std::optional<Clients> clients;
  {
    Server server;
    if (!server.start()) return std::nullopt;
    clients = connect_clients(server.port(), client_count);
    if (!clients ||
        !wait_for([&] { return server.client_count() == static_cast<std::size_t>(client_count); },
                  std::chrono::seconds(10))) {
      return std::nullopt;
    }
    const auto total = kLatencyEvents + kLatencyWarmup;
    std::thread producer([&] {
      const auto start = std::chrono::steady_clock::now();
      for (int seq = 0; seq < total; ++seq) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(seq * kLatencyGapUs));
        server.broadcast("bench", event(seq));
      }
    });
    producer.join();
    if (wait_for([&] { return all_received(*clients, total); }, std::chrono::seconds(30))) {
      result = percentiles(*clients);
    }
  }
  return result;
}

template <class Server>
std::optional<double> in_process_throughput() {
  std::optional<double> result;
  std::optional<Clients> clients;
  {
    Server server;
    if (!server.start()) return std::nullopt;
    clients = connect_clients(server.port(), 2);
    if (!clients ||
        !wait_for([&] { return server.client_count() == 2; }, std::chrono::seconds(10))) {
      return std::nullopt;
    }
    const auto slowest = [&] {
      return std::min((*clients)[0]->received(), (*clients)[1]->received());
    };
    const std::int64_t start = monotonic_ns();
    std::thread producer([&] {
      for (int seq = 0; seq < kFloodEvents; ++seq) {
        while (seq - slowest() > kFloodWindow) std::this_thread::yield();
        server.broadcast("bench", event(seq));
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

// ---- the Node server -------------------------------------------------------------------------

// bench/anchors/ws_server.cjs under /usr/bin/node, spoken to line by line.
class NodeServer {
 public:
  bool start(const std::string& modules) {
    if (!process_.start_program(
            {"/usr/bin/node", std::string(TARNWICK_BENCH_ANCHOR_DIR) + "/ws_server.cjs", modules}))
      return false;
    const auto line = process_.read_line(std::chrono::seconds(10));
    if (!line || line->rfind("port ", 0) != 0) return false;
    port_ = std::stoi(line->substr(5));
    return true;
  }

  int port() const { return port_; }

  // Sends a command and tells whether the server answered `expected`.
  bool command(const std::string& text, const std::string& expected,
               std::chrono::milliseconds timeout) {
    if (!process_.send_line(text)) return false;
    const auto answer = process_.read_line(timeout);
    return answer && *answer == expected;
  }

 private:
  tarnwick::bench::ReferenceProcess process_;
  int port_ = 0;
};

std::optional<std::string> node_modules() {
  const char* dir = std::getenv("TARNWICK_BENCH_NODE_MODULES");
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return std::string(dir);
}

std::optional<Latency> node_latency(int client_count) {
  const auto modules = node_modules();
  if (!modules) return std::nullopt;
  std::optional<Latency> result;
  std::optional<Clients> clients;
  {
    NodeServer server;
    if (!server.start(*modules)) return std::nullopt;
    clients = connect_clients(server.port(), client_count);
    if (!clients || !server.command("clients " + std::to_string(client_count), "ok",
                                    std::chrono::seconds(15))) {
      return std::nullopt;
    }
    const auto total = kLatencyEvents + kLatencyWarmup;
    if (server.command("latency " + std::to_string(total) + " " + std::to_string(kLatencyGapUs),
                       "done", std::chrono::seconds(60)) &&
        wait_for([&] { return all_received(*clients, total); }, std::chrono::seconds(30))) {
      result = percentiles(*clients);
    }
  }
  return result;
}

std::optional<double> node_throughput() {
  const auto modules = node_modules();
  if (!modules) return std::nullopt;
  std::optional<double> result;
  std::optional<Clients> clients;
  {
    NodeServer server;
    if (!server.start(*modules)) return std::nullopt;
    clients = connect_clients(server.port(), 2);
    if (!clients || !server.command("clients 2", "ok", std::chrono::seconds(15))) {
      return std::nullopt;
    }
    const std::int64_t start = monotonic_ns();
    if (server.command("flood " + std::to_string(kFloodEvents), "done",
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

// `lower_is_better`: latency (ratio = anchor / ours); else throughput (ours / anchor).
void row(const std::string& figure, std::optional<double> ours, std::optional<double> anchor,
         int decimals, bool lower_is_better) {
  std::optional<double> ratio;
  if (ours && anchor && *ours > 0 && *anchor > 0) {
    ratio = lower_is_better ? *anchor / *ours : *ours / *anchor;
  }
  std::printf("%s\t%s\t%s\t%s\n", figure.c_str(), format(ours, decimals).c_str(),
              format(anchor, decimals).c_str(), ratio ? (format(ratio, 1) + "x").c_str() : "n/a");
  std::fflush(stdout);
}

std::optional<double> p50(const std::optional<Latency>& l) {
  return l ? std::optional(l->p50_us) : std::nullopt;
}
std::optional<double> p99(const std::optional<Latency>& l) {
  return l ? std::optional(l->p99_us) : std::nullopt;
}

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  signal(SIGPIPE, SIG_IGN);
  if (!node_modules()) {
    std::fprintf(stderr, "channel anchor: TARNWICK_BENCH_NODE_MODULES unset, no Node rows\n");
  }

  for (const int count : {1, 10}) {
    std::fprintf(stderr, "channel anchor latency, %d client(s): ours...\n", count);
    const auto ours = in_process_latency<Ours>(count);
    std::fprintf(stderr, "channel anchor latency, %d client(s): Node ws...\n", count);
    const auto node = node_latency(count);
    std::fprintf(stderr, "channel anchor latency, %d client(s): websocketpp...\n", count);
    const auto wspp = in_process_latency<Websocketpp>(count);
    const std::string who = std::to_string(count) + (count == 1 ? " client" : " clients");
    row("ws broadcast->receipt p50, " + who + " (us) vs Node ws", p50(ours), p50(node), 1, true);
    row("ws broadcast->receipt p99, " + who + " (us) vs Node ws", p99(ours), p99(node), 1, true);
    row("ws broadcast->receipt p50, " + who + " (us) vs websocketpp", p50(ours), p50(wspp), 1,
        true);
    row("ws broadcast->receipt p99, " + who + " (us) vs websocketpp", p99(ours), p99(wspp), 1,
        true);
  }

  std::fprintf(stderr, "channel anchor throughput: ours...\n");
  const auto ours = in_process_throughput<Ours>();
  std::fprintf(stderr, "channel anchor throughput: Node ws...\n");
  const auto node = node_throughput();
  std::fprintf(stderr, "channel anchor throughput: websocketpp...\n");
  const auto wspp = in_process_throughput<Websocketpp>();
  row("ws small events to 2 clients (events/s) vs Node ws", ours, node, 0, false);
  row("ws small events to 2 clients (events/s) vs websocketpp", ours, wspp, 0, false);
  return ours ? 0 : 1;
}
