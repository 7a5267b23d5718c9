// Live comments: comments per second from a received push frame to its `danmaku_message` read
// by a page connected to the event channel (decode, comment sink with its batching, event
// envelope as JSON text, the event channel's hand-off and send, the page's read), on one core,
// measured side by side with the same loop in Python (bench/reference/danmaku_decode.py,
// Debian's python3-protobuf, sending through the reference event channel of ws_server.py to the
// same kind of page) in one run: three rounds in turn, the best of each side counting. Frames of
// 1, 10 and 100 chat messages. Two more rows put the page-hooked path (the hook script's call
// with the frame in base64) beside the direct one, and a last one what the live measurements
// cost: rounds with them on and off taken in turn, the medians compared.
//
// Prints one tab-separated row per figure on standard output: figure, ours, reference, ratio
// (how many times better ours is). Progress goes to standard error.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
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
#include "comments/danmaku_service.hpp"
#include "comments/douyin.pb.h"
#include "comments/douyin_danmaku_client.hpp"
#include "comments/douyin_service.hpp"
#include "common/base64.hpp"
#include "common/gzip.hpp"
#include "common/handoff_meter.hpp"
#include "ui/bridge_host.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tarnwick::comments::Json;

// Comments in one pass over the frames, whatever their size.
constexpr int kMessages = 20000;
constexpr int kPerFrame = 10;
constexpr auto kMinRun = 2s;
// The most comments the feed runs ahead of the page (the channel sheds them past 4096 queued).
constexpr long kPageWindow = 2000;
constexpr int kRounds = 3;
// Rounds with the live measurements on and with them off, taken in turn.
constexpr int kCostRounds = 12;
constexpr auto kCostRun = 1s;

const char* const kLines[] = {
    "老师，这个课程适合零基础吗？", "怎么报名呀", "请问有回放吗？", "讲得真清楚👍",
    "Python 和 Java 先学哪个？",    "666"};

// Frames as the site sends them: gzip payloads, every third asking for an acknowledgement,
// regulars who come back and some viewers shown anonymously.
std::vector<std::string> make_frames(int per_frame) {
  std::vector<std::string> frames;
  std::int64_t msg_id = 7312000000000000001;
  for (int f = 0; f < kMessages / per_frame; ++f) {
    douyin::Response response;
    for (int i = 0; i < per_frame; ++i) {
      douyin::ChatMessage chat;
      auto* common = chat.mutable_common();
      common->set_method("WebcastChatMessage");
      common->set_msgid(static_cast<std::uint64_t>(msg_id));
      common->set_roomid(7312345678901234567ull);
      common->set_createtime(1741338301000ull + static_cast<std::uint64_t>(f));
      auto* user = chat.mutable_user();
      const int who = (f * per_frame + i) % 50;
      user->set_id(who % 7 == 0 ? 111111 : 3856000000000000000ull + static_cast<unsigned>(who));
      user->set_shortid(2020000000ull + static_cast<unsigned>(who));
      user->set_nickname("观众" + std::to_string(who));
      user->set_secuid("MS4wLjABAAAA" + std::to_string(who));
      user->mutable_avatarthumb()->add_urllist("https://p3.example/avatar/" + std::to_string(who) +
                                               ".jpeg");
      user->set_level(12);
      chat.set_content(kLines[(f + i) % std::size(kLines)]);
      auto* message = response.add_messageslist();
      message->set_method("WebcastChatMessage");
      message->set_msgid(msg_id++);
      message->set_payload(chat.SerializeAsString());
    }
    response.set_cursor("t-1741338301000_r-1_d-1_u-1");
    response.set_needack(f % 3 == 0);
    response.set_internalext("internal_src:pushserver|wss_msg_type:r|seq:" + std::to_string(f));
    douyin::PushFrame frame;
    frame.set_seqid(static_cast<std::uint64_t>(f));
    frame.set_logid(static_cast<std::uint64_t>(f) + 1);
    frame.set_payloadencoding("gzip");
    frame.set_payloadtype("msg");
    frame.set_payload(tarnwick::common::gzip_compress(response.SerializeAsString()));
    frames.push_back(frame.SerializeAsString());
  }
  return frames;
}

// A page of the event channel that counts the comments it reads and notes when the last came.
class CommentPage {
 public:
  bool connect(int port) { return reader_.connect(port); }
  long received() const { return received_.load(std::memory_order_acquire); }
  std::int64_t last_receipt_ns() const { return last_.load(std::memory_order_acquire); }
  long dropped_notices() const { return dropped_.load(std::memory_order_acquire); }

  // Waits (bounded) until `count` comments have come since `base`; the last one's arrival.
  std::optional<std::int64_t> wait_for(long base, long count) const {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (received() < base + count) {
      if (std::chrono::steady_clock::now() > deadline) {
        std::fprintf(stderr, "danmaku: the page read %ld of %ld comments (%ld drop notices)\n",
                     received() - base, count, dropped_notices());
        return std::nullopt;
      }
      std::this_thread::sleep_for(200us);
    }
    return last_receipt_ns();
  }

 private:
  std::atomic<long> received_{0};
  std::atomic<long> dropped_{0};
  std::atomic<std::int64_t> last_{0};
  // Last, so its reader thread has ended before the counts go.
  tarnwick::bench::PageReader reader_{[this](std::string_view text, std::int64_t now) {
    if (text.starts_with("{\"type\": \"danmaku_message\"")) {
      last_.store(now, std::memory_order_release);
      received_.fetch_add(1, std::memory_order_acq_rel);
    } else if (text.starts_with("{\"type\": \"events_dropped\"")) {
      dropped_.fetch_add(1, std::memory_order_acq_rel);
    }
  }};
};

// The program's event channel with one page connected, for our side of every round.
class Delivery {
 public:
  bool open() {
    channel_.start();
    if (!channel_.wait_until_ready(10s) || !page_.connect(channel_.listening_port())) return false;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (channel_.client_count() != 1) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
  tarnwick::channel::WSService& channel() { return channel_; }
  const CommentPage& page() const { return page_; }

 private:
  tarnwick::channel::WSService channel_{0, [] { return false; }};
  CommentPage page_;
};

// Waits (bounded) until the page is no more than kPageWindow comments behind `sent`.
bool keep_within_window(const CommentPage& page, long base, long sent) {
  if (sent - (page.received() - base) <= kPageWindow) return true;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (sent - (page.received() - base) > kPageWindow) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "danmaku: the page stopped reading (%ld of %ld comments)\n",
                   page.received() - base, sent);
      return false;
    }
    std::this_thread::yield();
  }
  return true;
}

// Comments per second from the first frame's read to the page's read of the last comment.
std::optional<double> rate(const Delivery& delivery, long base, long comments,
                           std::int64_t start_ns) {
  const auto last = delivery.page().wait_for(base, comments);
  if (!last || *last <= start_ns) return std::nullopt;
  return static_cast<double>(comments) / (static_cast<double>(*last - start_ns) / 1e9);
}

// One frame as the live-room client reads it from its connection and hands its comments on.
// Out of line, so that an instruction count takes exactly this work:
// valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*feed_frame*'.
[[gnu::noinline]] long feed_frame(const std::string& frame,
                                  tarnwick::comments::PushFrameReader& reader,
                                  tarnwick::comments::DanmakuService& service, std::size_t& acks) {
  // As the live-room client marks each frame's arrival for the hand-off measurement.
  const std::int64_t arrived =
      tarnwick::common::live_measurements() ? tarnwick::common::steady_ns() : 0;
  reader.read(frame, 1741338309999);
  const tarnwick::common::ArrivalScope arrival(arrived);
  if (reader.ack()) acks += reader.ack()->size();
  long comments = 0;
  for (const auto& comment : reader.comments()) {
    service._on_danmaku_message(comment);
    ++comments;
  }
  return comments;
}

// Passes over the frames for at least `run_for`, or exactly `passes` of them when that is set.
std::optional<double> ours(const std::vector<std::string>& frames, Delivery& delivery,
                           std::chrono::nanoseconds run_for = kMinRun, int passes = 0) {
  // Logged out: batches are formed and dropped without a request, as in a room watched offline.
  tarnwick::backend::AuthService auth("http://127.0.0.1:9/api", nullptr, "0a:1b:2c:3d:4e:5f");
  tarnwick::backend::SessionService sessions(auth.shared_backend());
  long events = 0;
  tarnwick::comments::DanmakuServiceOptions options;
  // As the program wires the sink to its event channel.
  options.broadcast_text = [&](const std::string& type, std::string_view data_json) {
    delivery.channel().broadcast_text(type, data_json);
    ++events;
  };
  tarnwick::comments::DanmakuService service([](const std::string&, const Json&) {}, auth.backend(),
                                             sessions, std::move(options));

  tarnwick::comments::PushFrameReader reader;
  std::size_t acks = 0;
  long comments = 0;
  const long base = delivery.page().received();
  const std::int64_t start_ns = tarnwick::bench::monotonic_ns();
  const auto start = std::chrono::steady_clock::now();
  for (int pass = 0;
       passes > 0 ? pass < passes : std::chrono::steady_clock::now() - start < run_for; ++pass) {
    for (const auto& frame : frames) {
      // The channel sheds comments for a page that falls far behind; a page keeps up in real
      // use, so the feed stays within kPageWindow comments of it.
      if (!keep_within_window(delivery.page(), base, comments)) return std::nullopt;
      comments += feed_frame(frame, reader, service, acks);
    }
  }
  if (events != comments || acks == 0) return std::nullopt;
  return rate(delivery, base, comments, start_ns);
}

// The page-hooked path: the same frames as the hook script hands them over (base64 in the
// callback's `data`), from the monitor's callback on to the same sink, event and page. With
// `read_message` each starts as the call message text the page posts, read as the window's
// bridge reads it. The toolkit's hand-over of each call to a worker thread is left out: it is
// the same for every bridge call and not the monitor's.
std::optional<double> hook(const std::vector<std::string>& frames, bool read_message,
                           Delivery& delivery) {
  tarnwick::backend::AuthService auth("http://127.0.0.1:9/api", nullptr, "0a:1b:2c:3d:4e:5f");
  tarnwick::backend::SessionService sessions(auth.shared_backend());
  long events = 0;
  tarnwick::comments::DanmakuServiceOptions options;
  options.broadcast_text = [&](const std::string& type, std::string_view data_json) {
    delivery.channel().broadcast_text(type, data_json);
    ++events;
  };
  tarnwick::comments::DanmakuService service([](const std::string&, const Json&) {}, auth.backend(),
                                             sessions, std::move(options));
  std::vector<std::string> calls;
  for (const auto& frame : frames) {
    calls.push_back(Json{
        {"id", 1},
        {"method", "on_douyin_raw_ws_data"},
        {"args", Json::array({Json{{"data", tarnwick::common::base64_encode(frame)}}})},
        {"token", "t"}}.dump());
  }
  std::vector<Json> arguments;
  for (const auto& text : calls)
    arguments.push_back(tarnwick::ui::parse_call_message(text).call->args);
  long comments = 0;
  const long base = delivery.page().received();
  const std::int64_t start_ns = tarnwick::bench::monotonic_ns();
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::duration::zero();
  while (elapsed < kMinRun) {
    // A monitor per pass: the frames come round again, and a monitor drops ids it has seen.
    tarnwick::comments::DouyinService monitor({}, service.message_sink(), {});
    const auto bridge = monitor.page_bridge();
    for (std::size_t i = 0; i < calls.size(); ++i) {
      if (!keep_within_window(delivery.page(), base, comments)) return std::nullopt;
      Json answer;
      if (read_message) {
        const auto parsed = tarnwick::ui::parse_call_message(calls[i]);
        if (!parsed.call) return std::nullopt;
        answer = bridge->call(parsed.call->method, parsed.call->args);
      } else {
        answer = bridge->call("on_douyin_raw_ws_data", arguments[i]);
      }
      comments += answer.value("processed", 0);
    }
    elapsed = std::chrono::steady_clock::now() - start;
  }
  if (events != comments || comments == 0) return std::nullopt;
  return rate(delivery, base, comments, start_ns);
}

// Frames as length-prefixed records, for the reference.
std::filesystem::path write_frames(const std::vector<std::string>& frames,
                                   const std::filesystem::path& dir) {
  const auto path = dir / "frames.bin";
  std::ofstream out(path, std::ios::binary);
  for (const auto& f : frames) {
    const auto n = static_cast<std::uint32_t>(f.size());
    const unsigned char len[4] = {
        static_cast<unsigned char>(n >> 24), static_cast<unsigned char>(n >> 16),
        static_cast<unsigned char>(n >> 8), static_cast<unsigned char>(n)};
    out.write(reinterpret_cast<const char*>(len), 4);
    out.write(f.data(), static_cast<std::streamsize>(f.size()));
  }
  return path;
}

int run(std::vector<std::string> argv, const std::filesystem::path& stdout_file) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The reference serves its own event channel on the port it announces; its page is ours.
std::optional<double> reference(const std::vector<std::string>& frames) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("danmaku-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto frames_file = write_frames(frames, dir);
  const std::string proto_dir = std::string(TARNWICK_BENCH_PROTO_DIR);
  std::optional<double> result;
  if (run({"/usr/bin/protoc", "--proto_path=" + proto_dir, "--python_out=" + dir.string(),
           proto_dir + "/douyin.proto"},
          dir / "protoc.out") != 0) {
    std::fprintf(stderr, "danmaku bench: protoc --python_out failed\n");
  } else {
    tarnwick::bench::ServingReference python;
    CommentPage page;
    long long start_ns = 0;
    long comments = 0;
    // The run answers "done START_NS COMMENTS", START_NS on the same monotonic clock as ours.
    const auto run_command = [&] {
      python.command("run " + dir.string() + " " + frames_file.string() + " " +
                         std::to_string(kMinRun.count()),
                     "done", 120s);
      return python.last_answer().has_value();
    };
    if (!python.start("danmaku_decode.py") || !page.connect(python.port()) ||
        !python.command("clients 1", "ok", 15s) || !run_command() ||
        std::sscanf(python.last_answer()->c_str(), "done %lld %ld", &start_ns, &comments) != 2) {
      std::fprintf(stderr, "danmaku bench: the Python reference failed (python3-protobuf?)\n");
    } else if (const auto last = page.wait_for(0, comments); last && *last > start_ns) {
      result = static_cast<double>(comments) / (static_cast<double>(*last - start_ns) / 1e9);
    }
    python.stop();
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return result;
}

std::string format(std::optional<double> v) {
  if (!v) return "-";
  char text[64];
  std::snprintf(text, sizeof text, "%.0f", *v);
  return text;
}

std::string ratio_text(std::optional<double> top, std::optional<double> bottom, int decimals) {
  if (!top || !bottom || *bottom <= 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.*f", decimals, *top / *bottom);
  return text;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void keep_best(std::optional<double>& kept, std::optional<double> v) {
  if (v && (!kept || *v > *kept)) kept = v;
}

}  // namespace

// Optional argument: "cost" runs only the comparison of the live measurements on and off;
// "instructions" runs five passes over the frames of 10 and nothing else, for an instruction
// count of feed_frame under callgrind with the measurements on and off.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  // One core for both sides, every thread of each (the event channel's, the log writer's, the
  // page's, the Python process), so neither gains from the machine's others.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);
  // The program's logging, as it runs: what its log lines cost is part of every figure.
  const tarnwick::bench::ProgramLogging logging("danmaku");
  tarnwick::bench::apply_live_measurements_switch();
  const bool measurements = tarnwick::common::live_measurements();

  Delivery delivery;
  if (!delivery.open()) {
    std::fprintf(stderr, "danmaku: the event channel did not take the page\n");
    return 1;
  }
  const auto frames = make_frames(kPerFrame);
  if (only == "instructions") {
    const auto v = ours(frames, delivery, {}, 5);
    std::fprintf(stderr, "danmaku: 5 passes, %s comments/s\n", format(v).c_str());
    return v ? 0 : 1;
  }
  std::optional<double> direct;
  if (only != "cost") {
    // Rounds taken in turn, each side's best counting: on a shared machine a spell of load from
    // elsewhere then slows one round rather than deciding the ratio.
    for (const int per_frame : {1, 10, 100}) {
      const auto sized = per_frame == kPerFrame ? frames : make_frames(per_frame);
      std::optional<double> mine, theirs;
      for (int round = 1; round <= kRounds; ++round) {
        const auto a = ours(sized, delivery);
        const auto b = reference(sized);
        std::fprintf(stderr, "danmaku: %d per frame, round %d: ours %s, Python reference %s\n",
                     per_frame, round, format(a).c_str(), format(b).c_str());
        if (!a) return 1;
        keep_best(mine, a);
        keep_best(theirs, b);
      }
      if (per_frame == kPerFrame) direct = mine;
      std::printf(
          "live comments push frame->danmaku_message read by a page, frames of %d, 1 core "
          "(comments/s)\t%s\t%s\t%s\n",
          per_frame, format(mine).c_str(), format(theirs).c_str(),
          ratio_text(mine, theirs, 1).c_str());
      std::fflush(stdout);
    }

    std::optional<double> hooked, posted;
    for (int round = 1; round <= kRounds; ++round) {
      const auto h = hook(frames, false, delivery);
      const auto m = hook(frames, true, delivery);
      std::fprintf(stderr, "danmaku: round %d: hook callback %s, hook call message %s\n", round,
                   format(h).c_str(), format(m).c_str());
      if (!h || !m) return 1;
      keep_best(hooked, h);
      keep_best(posted, m);
    }
    // The hook path beside the direct one: the ratio is the share of the direct path's rate it
    // keeps (0.5 or more: no more than twice the cost per comment). The second row adds the
    // bridge's reading of the page's call message, which every bridge call pays.
    std::printf("%s\t%s\t%s\t%s\n",
                "live comments hook callback->danmaku_message vs direct path, 1 core (comments/s)",
                format(hooked).c_str(), format(direct).c_str(),
                ratio_text(hooked, direct, 2).c_str());
    std::printf("%s\t%s\t%s\t%s\n",
                "live comments hook call message (bridge's JSON read too)->danmaku_message vs "
                "direct path, 1 core (comments/s)",
                format(posted).c_str(), format(direct).c_str(),
                ratio_text(posted, direct, 2).c_str());
    std::fflush(stdout);
  }

  // What the live measurements cost: rounds on and off in turn, the order swapped every pair so
  // neither side always runs first, the medians compared (a spell of load from elsewhere then
  // moves single rounds, not the medians).
  std::vector<double> on, off;
  for (int pair = 0; pair < kCostRounds; ++pair) {
    for (const bool first_on : {pair % 2 == 0, pair % 2 != 0}) {
      tarnwick::common::set_live_measurements(first_on);
      const auto v = ours(frames, delivery, kCostRun);
      if (!v) return 1;
      (first_on ? on : off).push_back(*v);
    }
  }
  tarnwick::common::set_live_measurements(measurements);
  const double on_median = median(on);
  const double off_median = median(off);
  std::fprintf(stderr, "danmaku: measurements on %s / off %s comments/s (medians of %d rounds)\n",
               format(on_median).c_str(), format(off_median).c_str(), kCostRounds);
  // The ratio is the share of the rate kept with the measurements on (0.98 or more: they cost
  // no more than 2 %).
  std::printf(
      "live comments frames of %d, measurements on vs off, median of %d rounds each "
      "(comments/s)\t%s\t%s\t%s\n",
      kPerFrame, kCostRounds, format(on_median).c_str(), format(off_median).c_str(),
      ratio_text(on_median, off_median, 3).c_str());
  return 0;
}
