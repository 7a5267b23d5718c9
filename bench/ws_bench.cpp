// Event channel: latency from broadcast() to receipt and small-event throughput, measured side by
// side with the Python reference (bench/reference/ws_server.py) in one run.
//
// Prints one tab-separated row per figure on standard output: figure, ours, reference, ratio
// (how many times better ours is). Progress goes to standard error.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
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
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "channel/ws_service.hpp"

extern char** environ;

namespace {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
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

std::int64_t monotonic_ns() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::optional<std::int64_t> number_after(std::string_view text, std::string_view key) {
  const auto at = text.find(key);
  if (at == std::string_view::npos) return std::nullopt;
  std::int64_t value = 0;
  const char* begin = text.data() + at + key.size();
  const auto [end, ec] = std::from_chars(begin, text.data() + text.size(), value);
  if (ec != std::errc() || end == begin) return std::nullopt;
  return value;
}

// A page stand-in: reads on a thread of its own and notes when each event arrived.
class BenchClient {
 public:
  bool connect(int port) {
    try {
      tcp::resolver resolver(ioc_);
      net::connect(ws_.next_layer(), resolver.resolve("127.0.0.1", std::to_string(port)));
      ws_.handshake("127.0.0.1:" + std::to_string(port), "/");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "bench client: %s\n", e.what());
      return false;
    }
    latencies_.reserve(kLatencyEvents + kLatencyWarmup);
    reader_ = std::thread([this] { read_loop(); });
    return true;
  }

  ~BenchClient() {
    if (!reader_.joinable()) return;
    // Wakes the blocked read whether or not the server has gone already.
    ::shutdown(ws_.next_layer().native_handle(), SHUT_RDWR);
    reader_.join();
  }

  long received() const { return received_.load(std::memory_order_acquire); }
  std::int64_t last_receipt_ns() const { return last_receipt_.load(std::memory_order_acquire); }
  const std::vector<std::int64_t>& latencies() const { return latencies_; }

 private:
  void read_loop() {
    beast::flat_buffer buffer;
    for (;;) {
      beast::error_code ec;
      ws_.read(buffer, ec);
      const std::int64_t now = monotonic_ns();
      if (ec) return;
      const auto data = buffer.cdata();
      const std::string_view text(static_cast<const char*>(data.data()), data.size());
      const auto seq = number_after(text, "\"seq\": ");
      const auto sent = number_after(text, "\"t\": ");
      if (seq && sent && *seq >= kLatencyWarmup) latencies_.push_back(now - *sent);
      buffer.clear();
      last_receipt_.store(now, std::memory_order_release);
      received_.fetch_add(1, std::memory_order_acq_rel);
    }
  }

  net::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  std::thread reader_;
  std::atomic<long> received_{0};
  std::atomic<std::int64_t> last_receipt_{0};
  std::vector<std::int64_t> latencies_;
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

struct Latency {
  double p50_us = 0;
  double p99_us = 0;
};

std::optional<Latency> percentiles(const Clients& clients) {
  std::vector<std::int64_t> all;
  for (const auto& c : clients) all.insert(all.end(), c->latencies().begin(), c->latencies().end());
  if (all.empty()) return std::nullopt;
  std::sort(all.begin(), all.end());
  const auto at = [&](double q) {
    const auto index = static_cast<std::size_t>(q * static_cast<double>(all.size() - 1));
    return static_cast<double>(all[index]) / 1000.0;
  };
  return Latency{at(0.50), at(0.99)};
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

class Reference {
 public:
  ~Reference() { stop(); }

  bool start() {
    int to_child[2];
    int from_child[2];
    if (pipe(to_child) != 0) return false;
    if (pipe(from_child) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    posix_spawn_file_actions_addclose(&actions, to_child[1]);
    posix_spawn_file_actions_addclose(&actions, from_child[0]);
    std::string python = "/usr/bin/python3";
    std::string script = std::string(TARNWICK_BENCH_REFERENCE_DIR) + "/ws_server.py";
    char* argv[] = {python.data(), script.data(), nullptr};
    const int rc = posix_spawn(&pid_, python.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
    if (rc != 0) {
      pid_ = -1;
      return false;
    }
    const auto line = read_line(std::chrono::seconds(10));
    if (!line || line->rfind("port ", 0) != 0) return false;
    port_ = std::stoi(line->substr(5));
    return true;
  }

  int port() const { return port_; }

  bool command(const std::string& text, const std::string& expected, std::chrono::seconds timeout) {
    const std::string line = text + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return false;
    const auto answer = read_line(timeout);
    return answer && *answer == expected;
  }

  void stop() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    in_ = out_ = -1;
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::optional<std::string> read_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto newline = pending_.find('\n');
      if (newline != std::string::npos) {
        std::string line = pending_.substr(0, newline);
        pending_.erase(0, newline + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[256];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      pending_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::string pending_;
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
  spdlog::set_level(spdlog::level::warn);
  signal(SIGPIPE, SIG_IGN);
  const std::string only = argc > 1 ? argv[1] : "";

  for (const int clients : {1, 10}) {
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
