// Live transcription: time from a final utterance leaving the speech-service simulator to its
// `transcript_update` arriving at a page connected to the event channel, through the whole host
// path (speech client framing and gunzip, recording service, transcript processor with its time
// and key tests and the traditional-to-simplified conversion, back-end store, event channel).
//
// The audio is generated: a tone released block by block at a fixed gap by a source that stands
// in for a capture device, so the run is not held to the real-time pace of a file. Two shapes of
// result: one new utterance per result, and results that repeat the recent 50 utterances as the
// service does in a long session.
//
// Last, what the live measurements cost: shorter runs with them on and off in turn, the medians
// of their figures compared.
//
// Prints one tab-separated row per figure on standard output: figure, ours, reference, ratio.
// There is no Python reference for this figure. Standard error also gets the split at the
// transcript processor's callback: speech client (socket, framing, gunzip, result filter) before
// it, processor and event channel after it.
#include <signal.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <spdlog/spdlog.h>

#include "backend/auth_service.hpp"
#include "backend/session_service.hpp"
#include "bench_page.hpp"
#include "bench_support.hpp"
#include "channel/ws_service.hpp"
#include "fakes/backend_server.hpp"
#include "fakes/speech_simulator.hpp"
#include "presentation/overlay_service.hpp"
#include "speech/audio_input.hpp"
#include "speech/recording_service.hpp"
#include "speech/transcript_processor.hpp"
#include "speech/transcription_client.hpp"

using tarnwick::bench::Latency;
using tarnwick::bench::monotonic_ns;
using tarnwick::bench::Times;

namespace {

using tarnwick::speech::Json;

constexpr int kUtterances = 1000;
constexpr int kWarmup = 100;
// Between audio blocks, so between results: far faster than speech, slow enough that each
// result is measured on its own rather than behind a queue of earlier ones.
constexpr auto kGap = std::chrono::milliseconds(5);
constexpr int kDeviceIndex = 1;
// Runs with the live measurements on and with them off, taken in turn, and their length.
constexpr int kCostRounds = 6;
constexpr int kCostUtterances = 400;
// Traditional characters, so every line goes through the conversion.
const char* const kLineText = "歡迎大家來到今天的直播間，我們開始吧。";

// A page stand-in that notes when each line's event arrived.
class Page {
 public:
  explicit Page(Times& arrivals)
      : reader_([&arrivals](std::string_view text, std::int64_t now) {
          if (text.find("\"type\": \"transcript_update\"") != std::string_view::npos) {
            if (auto n = tarnwick::bench::item_number(text)) arrivals.note(*n, now);
          }
        }) {}

  bool connect(int port) { return reader_.connect(port); }

 private:
  tarnwick::bench::PageReader reader_;
};

// Stands in for a capture device: 16 kHz mono tone blocks, one every kGap; with a `limit`, that
// many blocks and then the end of the stream.
class GeneratedSource final : public tarnwick::speech::AudioSource {
 public:
  explicit GeneratedSource(std::size_t limit) : limit_(limit) {}

  int channels() const override { return 1; }
  int rate() const override { return 16000; }
  bool live() const override { return false; }

  std::optional<std::string> read(std::size_t frames,
                                  const tarnwick::common::StopSignal& stop) override {
    if (limit_ > 0 && blocks_ >= limit_) return std::nullopt;
    if (!start_) start_ = std::chrono::steady_clock::now();
    const auto due = *start_ + kGap * static_cast<int>(blocks_);
    const auto left = due - std::chrono::steady_clock::now();
    if (left.count() > 0 && stop.wait_for(left)) return std::nullopt;
    ++blocks_;
    std::string pcm(frames * 2, '\0');
    for (std::size_t i = 0; i < frames; ++i) {
      const auto sample = static_cast<std::int16_t>(
          6000 * std::sin(2 * M_PI * 220.0 * static_cast<double>(sample_++) / 16000.0));
      const auto bits = static_cast<std::uint16_t>(sample);
      pcm[2 * i] = static_cast<char>(bits & 0xFF);
      pcm[2 * i + 1] = static_cast<char>(bits >> 8);
    }
    return pcm;
  }

  bool is_active() const override { return active_; }
  void stop() override { active_ = false; }
  void close() override { active_ = false; }
  void terminate() override {}

 private:
  std::optional<std::chrono::steady_clock::time_point> start_;
  const std::size_t limit_;
  std::size_t blocks_ = 0;
  std::size_t sample_ = 0;
  std::atomic<bool> active_{true};
};

// Result k (after audio block k) makes utterance k final; it also repeats up to `window - 1`
// earlier utterances, which the processor must recognise as already committed.
std::vector<tarnwick::fakes::SimStep> script(int window, int utterances) {
  std::vector<tarnwick::fakes::SimStep> steps;
  for (int n = 0; n < kWarmup + utterances; ++n) {
    std::vector<tarnwick::fakes::SimUtterance> utterances;
    for (int k = std::max(0, n - window + 1); k <= n; ++k) {
      utterances.push_back(tarnwick::fakes::SimUtterance{"#" + std::to_string(k) + ";" + kLineText,
                                                         k * 200, k * 200 + 190, true});
    }
    steps.push_back(tarnwick::fakes::SimStep::result_after(n + 1, std::move(utterances)));
  }
  return steps;
}

bool wait_for(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

std::optional<Latency> percentiles(const Times& departures, const Times& arrivals, int utterances) {
  auto latencies = tarnwick::bench::latencies_between(departures, arrivals, kWarmup);
  if (latencies.size() < static_cast<std::size_t>(utterances)) {
    std::fprintf(stderr, "only %zu of %d lines were measured\n", latencies.size(), utterances);
    return std::nullopt;
  }
  return tarnwick::bench::latency_of(std::move(latencies));
}

// `fixed_work`: the source ends a few blocks after the last result's, so that a run does the
// same work however long it takes (for instruction counts).
std::optional<Latency> ours(int window, int utterances = kUtterances, bool fixed_work = false) {
  using namespace tarnwick;
  fakes::BackendServer backend;
  fakes::SpeechSimulator speech;
  Times departures;
  Times arrivals;
  speech.set_script(script(window, utterances));
  speech.set_result_observer([&departures](const std::vector<fakes::SimUtterance>& utterances) {
    const std::int64_t now = monotonic_ns();
    if (utterances.empty()) return;
    if (auto n = tarnwick::bench::item_number(utterances.back().text)) departures.note(*n, now);
  });

  backend::AuthService auth(backend.base_url(), nullptr, "0a:1b:2c:3d:4e:5f");
  if (auth.login_to_server("demo", "demo")["success"] != true) return std::nullopt;
  auto sessions = std::make_shared<backend::SessionService>(auth.shared_backend());

  channel::WSService channel(0, [] { return false; });
  channel.start();
  if (!channel.wait_until_ready(std::chrono::seconds(10))) return std::nullopt;
  Page page(arrivals);
  if (!page.connect(channel.listening_port()) ||
      !wait_for([&] { return channel.client_count() == 1; }, std::chrono::seconds(10))) {
    return std::nullopt;
  }

  presentation::OverlayService overlay(channel, nullptr);
  speech::TranscriptProcessor processor(channel, speech::session_transcript_store(sessions));
  processor.set_overlay_service(&overlay);
  // As the bridge wires them: each redraw reads the transcript from the processor.
  overlay.set_transcript_fn(
      [&processor](std::size_t count) { return processor.last_lines(count); });
  const std::string url = speech.url();
  Times handed;  // when the speech client handed each line to the processor
  speech::RecordingService recording(
      speech::link_session_service(sessions), processor,
      [url, &handed, fixed_work, utterances](
          const speech::ClientRequest& request) -> std::shared_ptr<speech::RecordingClient> {
        speech::VolcengineTranscriptionClient::Options o;
        o.api_key = "bench-key";
        o.url = url;
        o.transcription_callback = [&handed, to_processor = request.transcription_callback](
                                       const std::string& full_text,
                                       const std::vector<speech::AsrSegment>& segments) {
          const std::int64_t now = monotonic_ns();
          if (!segments.empty()) {
            if (auto n = tarnwick::bench::item_number(segments.back().text)) handed.note(*n, now);
          }
          to_processor(full_text, segments);
        };
        const std::size_t limit =
            fixed_work ? static_cast<std::size_t>(kWarmup + utterances) + 3 : 0;
        o.open_source = [limit] { return std::make_unique<GeneratedSource>(limit); };
        o.probe = request.probe;  // the level meter, as the program's clients have it
        // The real speech client on the generated source, as the recording service drives it.
        return speech::make_speech_service_client(std::move(o));
      });
  processor.set_is_running_fn([&] { return recording.is_running(); });
  processor.start_queue_processor();
  recording.set_audio_devices(Json::array({Json{{"index", kDeviceIndex}, {"name", "生成的音频"}}}));

  speech::StartRequest request;
  request.selected_devices = {kDeviceIndex};
  request.speaker_names = {{std::to_string(kDeviceIndex), "主播"}};
  request.viewer_name = "测量观众";
  const Json started = recording.start_transcription(request);
  if (started["success"] != true) {
    std::fprintf(stderr, "start_transcription: %s\n", started.dump().c_str());
    return std::nullopt;
  }
  const auto total = static_cast<std::size_t>(kWarmup + utterances);
  const bool complete = wait_for([&] { return arrivals.size() >= total; },
                                 std::chrono::seconds(60) + kGap * static_cast<int>(total));
  recording.stop_transcription(true);
  if (!complete) {
    std::fprintf(stderr, "%zu of %zu lines arrived\n", arrivals.size(), total);
    return std::nullopt;
  }
  const auto client = percentiles(departures, handed, utterances);
  const auto rest = percentiles(handed, arrivals, utterances);
  if (client && rest) {
    std::fprintf(stderr,
                 "  speech client: p50 %.1f us, p99 %.1f us; processor and event channel: p50 %.1f "
                 "us, p99 %.1f us\n",
                 client->p50_us, client->p99_us, rest->p50_us, rest->p99_us);
  }
  return percentiles(departures, arrivals, utterances);
}

std::string format(std::optional<double> value) {
  if (!value) return "n/a";
  char text[64];
  std::snprintf(text, sizeof text, "%.1f", *value);
  return text;
}

void row(const std::string& figure, std::optional<double> ours) {
  std::printf("%s\t%s\tn/a\tn/a\n", figure.c_str(), format(ours).c_str());
  std::fflush(stdout);
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// What the live measurements cost: runs with them on and off in turn, the order swapped every
// pair so neither side always runs first, the medians of each run's figures compared (a spell of
// load from elsewhere then moves single runs, not the medians).
bool cost_rows() {
  std::vector<double> on_p50, off_p50, on_p99, off_p99;
  const bool measurements = tarnwick::common::live_measurements();
  for (int pair = 0; pair < kCostRounds; ++pair) {
    for (const bool on : {pair % 2 == 0, pair % 2 != 0}) {
      tarnwick::common::set_live_measurements(on);
      const auto latency = ours(1, kCostUtterances);
      if (!latency) return false;
      std::fprintf(stderr, "  measurements %s: p50 %.1f us, p99 %.1f us\n", on ? "on" : "off",
                   latency->p50_us, latency->p99_us);
      (on ? on_p50 : off_p50).push_back(latency->p50_us);
      (on ? on_p99 : off_p99).push_back(latency->p99_us);
    }
  }
  tarnwick::common::set_live_measurements(measurements);
  // The ratio is on / off: 1.02 or less, and the measurements cost no more than 2 %.
  const auto cost_row = [](const std::string& figure, double on, double off) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", on / off);
    std::printf("%s\t%s\t%s\t%s\n", figure.c_str(), format(on).c_str(), format(off).c_str(), text);
    std::fflush(stdout);
  };
  const std::string rounds = std::to_string(kCostRounds);
  cost_row("final utterance->transcript_update p50, measurements on vs off, median of " + rounds +
               " runs each (us)",
           median(on_p50), median(off_p50));
  cost_row("final utterance->transcript_update p99, measurements on vs off, median of " + rounds +
               " runs each (us)",
           median(on_p99), median(off_p99));
  return true;
}

}  // namespace

// Optional argument: "latency" leaves out the comparison of the live measurements on and off;
// "instructions" makes one run of 1 utterance per result and nothing else, for an instruction
// count under callgrind with TARNWICK_LIVE_MEASUREMENTS on and off.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  // The program's logging, as it runs: what its log lines cost is part of every figure.
  const tarnwick::bench::ProgramLogging logging("transcript_latency");
  signal(SIGPIPE, SIG_IGN);
  tarnwick::bench::apply_live_measurements_switch();
  if (only == "instructions") {
    const auto latency = ours(1, kCostUtterances, true);
    if (latency)
      std::fprintf(stderr, "p50 %.1f us, p99 %.1f us\n", latency->p50_us, latency->p99_us);
    return latency ? 0 : 1;
  }
  bool measured = true;
  for (const int window : {1, 50}) {
    const std::string shape =
        window == 1 ? "1 utterance per result" : std::to_string(window) + " utterances per result";
    std::fprintf(stderr, "final utterance -> transcript_update, %s...\n", shape.c_str());
    const auto latency = ours(window);
    measured = measured && latency.has_value();
    row("final utterance->transcript_update p50, " + shape + " (us)",
        latency ? std::optional(latency->p50_us) : std::nullopt);
    row("final utterance->transcript_update p99, " + shape + " (us)",
        latency ? std::optional(latency->p99_us) : std::nullopt);
  }
  if (only != "latency") {
    std::fprintf(stderr, "live measurements on and off in turn...\n");
    measured = cost_rows() && measured;
  }
  return measured ? 0 : 1;
}
