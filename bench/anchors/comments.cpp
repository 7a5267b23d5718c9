// Live comments beside the same loop written the plain C++ way: the generated douyin.proto
// classes, zlib's inflate and an nlohmann::ordered_json value per event, from the received push
// frame to the `danmaku_message` event's JSON text (with the acknowledgement and the anonymous
// viewers' ids), on one core, the same frames for both. Before timing, the events of both are
// read back and compared; a difference fails the program. Rounds in turn, each side's best
// counting.
//
// Prints one tab-separated row: figure, ours, anchor, ratio (how many times better ours is).
#include <sched.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include "backend/auth_service.hpp"
#include "backend/session_service.hpp"
#include "channel/ws_service.hpp"
#include "comments/danmaku_service.hpp"
#include "comments/douyin.pb.h"
#include "comments/douyin_danmaku_client.hpp"
#include "common/gzip.hpp"

namespace {

using namespace std::chrono_literals;
using tarnwick::comments::Json;

constexpr int kFrames = 2000;
constexpr int kPerFrame = 10;
constexpr auto kMinRun = 2s;
constexpr int kRounds = 3;
constexpr std::int64_t kNowMs = 1741338309999;

const char* const kLines[] = {
    "老师，这个课程适合零基础吗？", "怎么报名呀", "请问有回放吗？", "讲得真清楚👍",
    "Python 和 Java 先学哪个？",    "666"};

// The frames of the comment benchmark: gzip payloads, every third asking for an
// acknowledgement, regulars who come back and some viewers shown anonymously.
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

// ---- ours: the comment benchmark's path --------------------------------------------------------

// Hands each event's text to `sent`; gives the comments per second over at least `min_run`.
template <class Sent>
std::optional<double> ours(const std::vector<std::string>& frames, std::chrono::nanoseconds min_run,
                           Sent sent) {
  // Logged out: batches are formed and dropped without a request, as in a room watched offline.
  tarnwick::backend::AuthService auth("http://127.0.0.1:9/api", nullptr, "0a:1b:2c:3d:4e:5f");
  tarnwick::backend::SessionService sessions(auth.shared_backend());
  long events = 0;
  tarnwick::comments::DanmakuServiceOptions options;
  options.broadcast_text = [&](const std::string& type, std::string_view data_json) {
    auto message =
        std::make_shared<const std::string>(tarnwick::channel::event_envelope(type, data_json));
    sent(*message);
    ++events;
  };
  tarnwick::comments::DanmakuService service([](const std::string&, const Json&) {}, auth.backend(),
                                             sessions, std::move(options));
  tarnwick::comments::PushFrameReader reader;
  std::size_t acks = 0;
  long comments = 0;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::duration::zero();
  do {
    for (const auto& frame : frames) {
      reader.read(frame, kNowMs);
      if (reader.ack()) acks += reader.ack()->size();
      for (const auto& comment : reader.comments()) {
        service._on_danmaku_message(comment);
        ++comments;
      }
    }
    elapsed = std::chrono::steady_clock::now() - start;
  } while (elapsed < min_run);
  if (events != comments || acks == 0) return std::nullopt;
  return comments / std::chrono::duration<double>(elapsed).count();
}

// ---- the anchor: generated classes, zlib, nlohmann ---------------------------------------------

class PlainLoop {
 public:
  PlainLoop() {
    stream_.zalloc = Z_NULL;
    stream_.zfree = Z_NULL;
    stream_.opaque = Z_NULL;
    ok_ = inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;
  }
  ~PlainLoop() {
    if (ok_) inflateEnd(&stream_);
  }
  PlainLoop(const PlainLoop&) = delete;
  PlainLoop& operator=(const PlainLoop&) = delete;

  // One frame: its events' texts to `sent`, its acknowledgement (if asked for) kept in ack().
  template <class Sent>
  std::size_t read(const std::string& bytes, Sent& sent) {
    ack_.clear();
    if (!frame_.ParseFromString(bytes) || frame_.payload().empty()) return 0;
    if (!gunzip(frame_.payload())) return 0;
    if (!response_.ParseFromString(inflated_)) return 0;
    if (response_.needack()) {
      douyin::PushFrame reply;
      reply.set_logid(frame_.logid());
      reply.set_payloadtype("ack");
      reply.set_payload(response_.internalext());
      reply.SerializeToString(&ack_);
    }
    std::size_t count = 0;
    for (const auto& message : response_.messageslist()) {
      if (message.method() != "WebcastChatMessage") continue;
      if (!chat_.ParseFromString(message.payload())) break;
      if (chat_.content().empty()) continue;
      const bool has_user = chat_.has_user();
      const auto& user = chat_.user();
      const std::uint64_t created = chat_.has_common() ? chat_.common().createtime() : 0;
      const std::string username = has_user ? user.nickname() : "匿名";
      std::string user_id = has_user ? std::to_string(user.id()) : "";
      if (user_id == "111111") user_id = anonymous_id(username);
      Json avatars = Json::array();
      if (has_user) {
        for (const auto& url : user.avatarthumb().urllist()) avatars.push_back(url);
      }
      Json event = {{"type", "danmaku_message"},
                    {"data",
                     {{"id", std::to_string(message.msgid())},
                      {"user_id", user_id},
                      {"user_short_id", has_user ? std::to_string(user.shortid()) : ""},
                      {"secUid", has_user ? user.secuid() : ""},
                      {"username", username},
                      {"content", chat_.content()},
                      {"avatarThumb", std::move(avatars)},
                      {"timestamp", created != 0 ? static_cast<std::int64_t>(created) : kNowMs},
                      {"platform", "douyin"}}}};
      sent(event.dump(-1, ' ', true));
      ++count;
    }
    return count;
  }

  const std::string& ack() const { return ack_; }
  bool ok() const { return ok_; }

 private:
  bool gunzip(const std::string& in) {
    if (inflateReset(&stream_) != Z_OK) return false;
    inflated_.resize(std::max<std::size_t>(inflated_.size(), in.size() * 4));
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream_.avail_in = static_cast<uInt>(in.size());
    std::size_t have = 0;
    for (;;) {
      stream_.next_out = reinterpret_cast<Bytef*>(inflated_.data() + have);
      stream_.avail_out = static_cast<uInt>(inflated_.size() - have);
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      have = inflated_.size() - stream_.avail_out;
      if (rc == Z_STREAM_END) break;
      if (rc != Z_OK && rc != Z_BUF_ERROR) return false;
      if (stream_.avail_out != 0) return false;  // input ended early
      inflated_.resize(inflated_.size() * 2);
    }
    inflated_.resize(have);
    return true;
  }

  static std::string anonymous_id(const std::string& name) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(name.data(), name.size(), digest, &length, EVP_md5(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string id = "anonymous_";
    for (int i = 0; i < 4; ++i) {
      id += kHex[digest[i] >> 4];
      id += kHex[digest[i] & 15];
    }
    return id;
  }

  douyin::PushFrame frame_;
  douyin::Response response_;
  douyin::ChatMessage chat_;
  z_stream stream_{};
  bool ok_ = false;
  std::string inflated_;
  std::string ack_;
};

template <class Sent>
std::optional<double> anchor(const std::vector<std::string>& frames,
                             std::chrono::nanoseconds min_run, Sent sent) {
  PlainLoop loop;
  if (!loop.ok()) return std::nullopt;
  std::size_t acks = 0;
  long comments = 0;
  const auto start = std::chrono::steady_clock::now();
  auto elapsed = std::chrono::steady_clock::duration::zero();
  do {
    for (const auto& frame : frames) {
      comments += static_cast<long>(loop.read(frame, sent));
      acks += loop.ack().size();
    }
    elapsed = std::chrono::steady_clock::now() - start;
  } while (elapsed < min_run);
  if (acks == 0) return std::nullopt;
  return comments / std::chrono::duration<double>(elapsed).count();
}

// Both sides' events for one pass over the frames, read back as JSON values.
bool same_events(const std::vector<std::string>& frames) {
  std::vector<std::string> mine, theirs;
  ours(frames, 0ns, [&](const std::string& text) { mine.push_back(text); });
  anchor(frames, 0ns, [&](std::string text) { theirs.push_back(std::move(text)); });
  if (mine.size() != theirs.size() || mine.empty()) return false;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    if (Json::parse(mine[i]) != Json::parse(theirs[i])) {
      std::fprintf(stderr, "comments anchor: event %zu differs:\n  ours   %s\n  anchor %s\n", i,
                   mine[i].c_str(), theirs[i].c_str());
      return false;
    }
  }
  return true;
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
  // One core for both, so neither gains from the machine's others.
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(sched_getcpu() < 0 ? 0 : sched_getcpu(), &one);
  sched_setaffinity(0, sizeof one, &one);

  const auto frames = make_frames();
  if (!same_events(frames)) {
    std::fprintf(stderr, "comments anchor: the events differ, nothing measured\n");
    return 1;
  }
  std::fprintf(stderr, "comments anchor: the events of both are the same\n");

  std::size_t bytes = 0;
  const auto count = [&](const std::string& text) { bytes += text.size(); };
  std::optional<double> mine, theirs;
  const auto best = [](std::optional<double>& kept, std::optional<double> v) {
    if (v && (!kept || *v > *kept)) kept = v;
  };
  for (int round = 1; round <= kRounds; ++round) {
    const auto a = ours(frames, kMinRun, count);
    const auto b = anchor(frames, kMinRun, count);
    std::fprintf(stderr, "comments anchor: round %d: ours %s, protobuf+zlib+nlohmann %s\n", round,
                 format(a).c_str(), format(b).c_str());
    best(mine, a);
    best(theirs, b);
  }
  std::string ratio = "-";
  if (mine && theirs) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1fx", *mine / *theirs);
    ratio = text;
  }
  std::printf("%s\t%s\t%s\t%s\n",
              "live comments push frame->danmaku_message, 1 core (comments/s) vs "
              "protobuf+zlib+nlohmann",
              format(mine).c_str(), format(theirs).c_str(), ratio.c_str());
  return mine && theirs && bytes > 0 ? 0 : 1;
}
