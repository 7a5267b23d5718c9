// Streamed answers: time from a text chunk leaving the workflow simulator to its
// `answer_stream_update` arriving at a page connected to the event channel, through the whole
// host path (HTTP stream, line split, event parse, answer service, event channel).
//
// The reference (bench/reference/ai_stream.py) does the same run the way a Python program would,
// against the same simulator, measured side by side in one run.
//
// Prints one tab-separated row per figure on standard output: figure, ours, reference, ratio
// (how many times faster ours is).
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
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "ai/ai_answer_service.hpp"
#include "backend/auth_service.hpp"
#include "backend/session_service.hpp"
#include "bench_page.hpp"
#include "bench_support.hpp"
#include "channel/ws_service.hpp"
#include "fakes/backend_server.hpp"
#include "fakes/workflow_simulator.hpp"

using tarnwick::bench::Latency;
using tarnwick::bench::monotonic_ns;
using tarnwick::bench::Times;

extern char** environ;

namespace {

using tarnwick::ai::Json;

constexpr int kChunks = 2000;
constexpr int kWarmup = 200;
constexpr auto kGap = std::chrono::milliseconds(1);

// A page stand-in that notes when each chunk event arrived and counts the final ones.
class Page {
 public:
  explicit Page(Times& arrivals)
      : reader_([this, &arrivals](std::string_view text, std::int64_t now) {
          if (text.find("\"is_chunk\": true") != std::string_view::npos) {
            if (auto n = tarnwick::bench::item_number(text)) arrivals.note(*n, now);
          } else if (text.find("\"is_final\": true") != std::string_view::npos) {
            finals_.fetch_add(1);
          }
        }) {}

  bool connect(int port) { return reader_.connect(port); }
  long finals() const { return finals_.load(); }

 private:
  std::atomic<long> finals_{0};
  // Last, so its reader thread has ended before the count goes.
  tarnwick::bench::PageReader reader_;
};

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

tarnwick::fakes::WorkflowScript bench_script() {
  auto script = tarnwick::fakes::WorkflowScript::stream();
  script.workflow_started();
  for (int n = 0; n < kWarmup + kChunks; ++n) {
    script.pause(kGap).text_chunk("#" + std::to_string(n) + ";");
  }
  script.finished("");
  return script;
}

void observe_departures(tarnwick::fakes::WorkflowSimulator& workflows, Times& departures) {
  workflows.set_send_observer([&departures](const std::string& bytes) {
    const std::int64_t now = monotonic_ns();
    if (auto n = tarnwick::bench::item_number(bytes)) departures.note(*n, now);
  });
}

std::optional<Latency> percentiles(const Times& departures, const Times& arrivals) {
  auto latencies = tarnwick::bench::latencies_between(departures, arrivals, kWarmup);
  if (latencies.size() < static_cast<std::size_t>(kChunks) * 9 / 10) return std::nullopt;
  return tarnwick::bench::latency_of(std::move(latencies));
}

// ---- ours -------------------------------------------------------------------------------------

std::optional<Latency> ours() {
  tarnwick::fakes::BackendServer backend;
  tarnwick::fakes::WorkflowSimulator workflows;
  backend.set_env(workflows.env());
  tarnwick::backend::AuthService auth(backend.base_url(), nullptr, "0a:1b:2c:3d:4e:5f");
  if (auth.login_to_server("demo", "demo")["success"] != true) return std::nullopt;
  tarnwick::backend::SessionService sessions(auth.shared_backend());

  tarnwick::channel::WSService channel(0, [] { return false; });
  channel.start();
  if (!channel.wait_until_ready(std::chrono::seconds(10))) return std::nullopt;
  Times departures;
  Times arrivals;
  Page page(arrivals);
  if (!page.connect(channel.listening_port()) ||
      !wait_for([&] { return channel.client_count() == 1; }, std::chrono::seconds(10))) {
    return std::nullopt;
  }

  tarnwick::ai::AIAnswerService answers(
      auth, sessions, auth.backend(),
      [&](const std::string& type, const Json& data) { channel.broadcast(type, data); });
  workflows.enqueue(tarnwick::fakes::SimWorkflow::answer, bench_script());
  observe_departures(workflows, departures);

  answers.generate_answer("测量问题");
  if (!wait_for([&] { return page.finals() >= 1; }, std::chrono::seconds(30))) return std::nullopt;
  return percentiles(departures, arrivals);
}

// ---- the Python reference ---------------------------------------------------------------------

// The reference serves the same page path in Python and takes commands.
class Reference : public tarnwick::bench::ServingReference {
 public:
  bool start() { return ServingReference::start("ai_stream.py"); }
  bool command(const std::string& text, const std::string& expected,
               std::chrono::milliseconds timeout) {
    const bool ok = ServingReference::command(text, expected, timeout);
    if (!ok && last_answer()) std::fprintf(stderr, "reference: %s\n", last_answer()->c_str());
    return ok;
  }
};

std::optional<Latency> reference() {
  tarnwick::fakes::WorkflowSimulator workflows;
  Reference python;
  if (!python.start()) return std::nullopt;
  Times departures;
  Times arrivals;
  Page page(arrivals);
  if (!page.connect(python.port()) ||
      !python.command("clients 1", "ok", std::chrono::seconds(15))) {
    return std::nullopt;
  }
  workflows.enqueue(tarnwick::fakes::SimWorkflow::answer, bench_script());
  observe_departures(workflows, departures);
  if (!python.command("run " + workflows.base_url() + " " + workflows.tokens().answer, "done",
                      std::chrono::seconds(60)) ||
      !wait_for([&] { return page.finals() >= 1; }, std::chrono::seconds(30))) {
    return std::nullopt;
  }
  return percentiles(departures, arrivals);
}

std::string format(std::optional<double> value) {
  if (!value) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", *value);
  return text;
}

void row(const std::string& figure, std::optional<double> ours, std::optional<double> reference) {
  std::string ratio = "n/a";
  if (ours && reference && *ours > 0) ratio = format(*reference / *ours) + "x";
  std::printf("%s\t%s\t%s\t%s\n", figure.c_str(), format(ours).c_str(), format(reference).c_str(),
              ratio.c_str());
  std::fflush(stdout);
}

}  // namespace

int main() {
  // The program's logging, as it runs: what its log lines cost is part of every figure.
  const tarnwick::bench::ProgramLogging logging("ai_stream");
  signal(SIGPIPE, SIG_IGN);
  std::fprintf(stderr, "answer chunk -> page event latency: ours...\n");
  const auto mine = ours();
  std::fprintf(stderr, "answer chunk -> page event latency: Python reference...\n");
  const auto theirs = reference();
  const auto p50 = [](const std::optional<Latency>& l) {
    return l ? std::optional(l->p50_us) : std::nullopt;
  };
  const auto p99 = [](const std::optional<Latency>& l) {
    return l ? std::optional(l->p99_us) : std::nullopt;
  };
  row("answer chunk->page event p50 (us)", p50(mine), p50(theirs));
  row("answer chunk->page event p99 (us)", p99(mine), p99(theirs));
  return mine ? 0 : 1;
}
