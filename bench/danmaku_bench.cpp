// Live comments: comments per second from a received push frame to `danmaku_message` handed to
// the event channel (decode, comment sink with its batching, event envelope as JSON text), on one
// core, frames of 10 chat messages, measured side by side with the same loop in Python
// (bench/reference/danmaku_decode.py, Debian's python3-protobuf) in one run: three rounds in
// turn, the best of each side counting. A second row puts the page-hooked path (the hook
// script's call with the frame in base64) beside the direct one.
//
// Prints one tab-separated row on standard output: figure, ours, reference, ratio (how many times
// better ours is). Progress goes to standard error.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

#include "backend/auth_service.hpp"
#include "backend/session_service.hpp"
#include "bench_support.hpp"
#include "channel/ws_service.hpp"
#include "comments/danmaku_service.hpp"
#include "comments/douyin.pb.h"
#include "comments/douyin_service.hpp"
#include "comments/douyin_danmaku_client.hpp"
#include "common/base64.hpp"
#include "common/gzip.hpp"
#include "common/handoff_meter.hpp"
#include "ui/bridge_host.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using tarnwick::comments::Json;

constexpr int kFrames = 2000;
constexpr int kPerFrame = 10;
constexpr auto kMinRun = 2s;
constexpr int kRounds = 3;

const char* const kLines[] = {
    "老师，这个课程适合零基础吗？", "怎么报名呀", "请问有回放吗？", "讲得真清楚👍",
    "Python 和 Java 先学哪个？",    "666"};

// Frames as the site sends them: gzip payloads, every third asking for an acknowledgement,
// regulars who come back and some viewers shown anonymously.
std::vector<std::string> make_frames() {
  std::vector<std::string> frames;
  std::int64_t msg_id = 7312000000000000001;
  for (int f = 0; f < kFrames; ++f) {
    douyin::Response response;
    for (int i = 0; i < kPerFrame; ++i) {
      douyin::ChatMessage chat;
      auto* common = chat.mutable_common();
      common->set_method("WebcastChatMessage");
      common->set_msgid(static_cast<std::uint64_t>(msg_id));
      common->set_roomid(7312345678901234567ull);
      common->set_createtime(1741338301000ull + static_cast<std::uint64_t>(f));
      auto* user = chat.mutable_user();
      const int who = (f * kPerFrame + i) % 50;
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

std::optional<double> ours(const std::vector<std::string>& frames) {
  // Logged out: batches are formed and dropped without a request, as in a room watched offline.
  tarnwick::backend::AuthService auth("http://127.0.0.1:9/api", nullptr, "0a:1b:2c:3d:4e:5f");
  tarnwick::backend::SessionService sessions(auth.shared_backend());
  std::size_t bytes = 0;
  long events = 0;
  tarnwick::comments::DanmakuServiceOptions options;
  // What the program's event channel does with the event before it queues it for the pages
  // (WSService::broadcast_text with a page connected): the envelope, shared by the sends.
  options.broadcast_text = [&](const std::string& type, std::string_view data_json) {
    auto message =
        std::make_shared<const std::string>(tarnwick::channel::event_envelope(type, data_json));
    bytes += message->size();
    ++events;
  };
  tarnwick::comments::DanmakuService service([](const std::string&, const Json&) {}, auth.backend(),
                                             sessions, std::move(options));

  // As the live-room client reads its connection's frames and hands their comments on.
  tarnwick::comments::PushFrameReader reader;
  std::size_t acks = 0;
  long comments = 0;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::duration::zero();
  while (elapsed < kMinRun) {
    for (const auto& frame : frames) {
      // As the live-room client marks each frame's arrival for the hand-off measurement.
      const std::int64_t arrived =
          tarnwick::common::live_measurements() ? tarnwick::common::steady_ns() : 0;
      reader.read(frame, 1741338309999);
      const tarnwick::common::ArrivalScope arrival(arrived);
      if (reader.ack()) acks += reader.ack()->size();
      for (const auto& comment : reader.comments()) {
        service._on_danmaku_message(comment);
        ++comments;
      }
    }
    elapsed = std::chrono::steady_clock::now() - start;
  }
  if (events != comments || bytes == 0 || acks == 0) return std::nullopt;
  return comments / std::chrono::duration<double>(elapsed).count();
}

// The page-hooked path: the same frames as the hook script hands them over (base64 in the
// callback's `data`), from the monitor's callback on to the same sink and event. With
// `read_message` each starts as the call message text the page posts, read as the window's
// bridge reads it. The toolkit's hand-over of each call to a worker thread is left out: it is
// the same for every bridge call and not the monitor's.
std::optional<double> hook(const std::vector<std::string>& frames, bool read_message) {
  tarnwick::backend::AuthService auth("http://127.0.0.1:9/api", nullptr, "0a:1b:2c:3d:4e:5f");
  tarnwick::backend::SessionService sessions(auth.shared_backend());
  long events = 0;
  tarnwick::comments::DanmakuServiceOptions options;
  options.broadcast_text = [&](const std::string& type, std::string_view data_json) {
    auto message =
        std::make_shared<const std::string>(tarnwick::channel::event_envelope(type, data_json));
    events += message->empty() ? 0 : 1;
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
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::duration::zero();
  while (elapsed < kMinRun) {
    // A monitor per pass: the frames come round again, and a monitor drops ids it has seen.
    tarnwick::comments::DouyinService monitor({}, service.message_sink(), {});
    const auto bridge = monitor.page_bridge();
    for (std::size_t i = 0; i < calls.size(); ++i) {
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
  return comments / std::chrono::duration<double>(elapsed).count();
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
  } else if (run({"/usr/bin/python3",
                  std::string(TARNWICK_BENCH_REFERENCE_DIR) + "/danmaku_decode.py", dir.string(),
                  frames_file.string(), std::to_string(kMinRun.count())},
                 dir / "python.out") != 0) {
    std::fprintf(stderr, "danmaku bench: the Python reference failed (python3-protobuf?)\n");
  } else {
    std::ifstream in(dir / "python.out");
    double rate = 0;
    if (in >> rate && rate > 0) result = rate;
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

}  // namespace

int main() {
  spdlog::set_level(spdlog::level::warn);
  tarnwick::bench::apply_live_measurements_switch();
  // One core for both, so neither gains from the machine's others.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);

  const auto frames = make_frames();
  // Rounds taken in turn, each side's best counting: on a shared machine a spell of load from
  // elsewhere then slows one round rather than deciding the ratio.
  std::optional<double> mine, theirs, hooked, posted;
  const auto best = [](std::optional<double>& kept, std::optional<double> v) {
    if (v && (!kept || *v > *kept)) kept = v;
  };
  for (int round = 1; round <= kRounds; ++round) {
    const auto a = ours(frames);
    const auto b = reference(frames);
    const auto h = hook(frames, false);
    const auto m = hook(frames, true);
    std::fprintf(stderr,
                 "danmaku: round %d: ours %s, Python reference %s, hook callback %s, hook call "
                 "message %s\n",
                 round, format(a).c_str(), format(b).c_str(), format(h).c_str(), format(m).c_str());
    if (!a || !h || !m) return 1;
    best(mine, a);
    best(theirs, b);
    best(hooked, h);
    best(posted, m);
  }
  std::string ratio = "-";
  if (mine && theirs) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", *mine / *theirs);
    ratio = text;
  }
  std::printf("%s\t%s\t%s\t%s\n", "live comments push frame->danmaku_message, 1 core (comments/s)",
              format(mine).c_str(), format(theirs).c_str(), ratio.c_str());
  // The hook path beside the direct one: the ratio is the share of the direct path's rate it
  // keeps (0.5 or more: no more than twice the cost per comment). The second row adds the
  // bridge's reading of the page's call message, which every bridge call pays.
  char share[32];
  std::snprintf(share, sizeof share, "%.2f", *hooked / *mine);
  std::printf("%s\t%s\t%s\t%s\n",
              "live comments hook callback->danmaku_message vs direct path, 1 core (comments/s)",
              format(hooked).c_str(), format(mine).c_str(), share);
  std::snprintf(share, sizeof share, "%.2f", *posted / *mine);
  std::printf("%s\t%s\t%s\t%s\n",
              "live comments hook call message (bridge's JSON read too)->danmaku_message vs direct "
              "path, 1 core (comments/s)",
              format(posted).c_str(), format(mine).c_str(), share);
  return mine ? 0 : 1;
}
