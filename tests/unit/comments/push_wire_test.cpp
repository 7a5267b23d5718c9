// The push channel's hand-written reader against the generated parsers of douyin.proto on the
// same bytes: what one accepts the other accepts, and they read the same fields. Cases picked
// for each rule of the wire format, then many mutations of rich messages at every layer.
#include "comments/push_wire.hpp"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include "comments/douyin.pb.h"
#include "comments/douyin_danmaku_client.hpp"
#include "common/gzip.hpp"

namespace tarnwick::comments::push_wire {
namespace {

constexpr std::int64_t kNow = 1741338309999;

std::string varint(std::uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

std::string tag(std::uint32_t number, std::uint32_t wire) { return varint(number << 3 | wire); }

std::string field(std::uint32_t number, const std::string& bytes) {
  return tag(number, 2) + varint(bytes.size()) + bytes;
}

douyin::Image image(const std::string& name) {
  douyin::Image img;
  img.add_urllist("https://p3.example/" + name + ".jpeg");
  img.add_urllist("https://p6.example/" + name + ".webp");
  img.set_uri(name);
  img.set_height(100);
  img.mutable_content()->set_name("名" + name);
  img.mutable_content()->set_level(3);
  return img;
}

// A chat message with every kind of field set, nested images included.
douyin::ChatMessage rich_chat(int i) {
  douyin::ChatMessage chat;
  auto* common = chat.mutable_common();
  common->set_method("WebcastChatMessage");
  common->set_msgid(7312000000000000001ull + static_cast<unsigned>(i));
  common->set_createtime(1741338301000ull + static_cast<unsigned>(i));
  common->set_describe("描述");
  auto* user = chat.mutable_user();
  user->set_id(i % 3 == 0 ? 111111 : 18446744073709551615ull - static_cast<unsigned>(i));
  user->set_shortid(2020000131);
  user->set_nickname("观众😀" + std::to_string(i));
  user->set_secuid("MS4wLjABAAAA" + std::to_string(i));
  user->set_city("杭州");
  *user->mutable_avatarthumb() = image("a" + std::to_string(i));
  *user->mutable_avatarmedium() = image("m");
  *user->mutable_badgeimagelist() = image("b");
  user->mutable_followinfo()->set_remarkname("备注");
  user->set_displayid("d" + std::to_string(i));
  chat.set_content("老师，这个课程适合零基础吗？👍 " + std::to_string(i));
  chat.set_visibletosender(true);
  *chat.mutable_backgroundimage() = image("bg");
  *chat.add_giftimage() = image("g1");
  *chat.add_giftimage() = image("g2");
  chat.mutable_contentwithemoji()->set_format("{0}");
  *chat.mutable_contentwithemoji()->mutable_icon() = image("e");
  return chat;
}

douyin::Response rich_response(int seed, int count) {
  douyin::Response response;
  for (int i = 0; i < count; ++i) {
    auto* message = response.add_messageslist();
    message->set_method(i % 4 == 3 ? "WebcastGiftMessage" : "WebcastChatMessage");
    message->set_msgid(-5 + i * 1000003LL * (seed + 1));
    message->set_payload(rich_chat(seed * 10 + i).SerializeAsString());
    message->set_wrdssubkey("k");
  }
  response.set_cursor("t-1741338301000_r-1");
  (*response.mutable_routeparams())["region"] = "cn";
  response.set_needack(seed % 2 == 0);
  response.set_internalext(seed % 3 == 0 ? ""
                                         : "internal_src:pushserver|seq:" + std::to_string(seed));
  return response;
}

std::string frame_of(const std::string& response_bytes, std::uint64_t log_id) {
  douyin::PushFrame frame;
  frame.set_seqid(1);
  frame.set_logid(log_id);
  auto* header = frame.add_headerslist();
  header->set_key("compress_type");
  header->set_value("gzip");
  frame.set_payloadencoding("gzip");
  frame.set_payloadtype("msg");
  frame.set_payload(common::gzip_compress(response_bytes));
  return frame.SerializeAsString();
}

// ---- comparisons with the generated parsers ---------------------------------------------------

::testing::AssertionResult same_chat(const std::string& bytes) {
  douyin::ChatMessage ref;
  const bool ref_ok = ref.ParseFromString(bytes);
  ChatView view;
  const bool ok = read_chat(bytes, view);
  if (ok != ref_ok) {
    return ::testing::AssertionFailure() << "reader " << ok << ", generated " << ref_ok;
  }
  if (!ok) return ::testing::AssertionSuccess();
  std::vector<std::string> urls(view.avatar_urls.begin(), view.avatar_urls.end());
  const auto& ref_urls = ref.user().avatarthumb().urllist();
  if (view.content != ref.content() || view.has_user != ref.has_user() ||
      view.user_id != ref.user().id() || view.short_id != ref.user().shortid() ||
      view.nickname != ref.user().nickname() || view.sec_uid != ref.user().secuid() ||
      urls != std::vector<std::string>(ref_urls.begin(), ref_urls.end()) ||
      view.has_common != ref.has_common() || view.create_time != ref.common().createtime()) {
    return ::testing::AssertionFailure() << "fields differ";
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult same_response(const std::string& bytes) {
  douyin::Response ref;
  const bool ref_ok = ref.ParseFromString(bytes);
  ResponseView view;
  const bool ok = read_response(bytes, view);
  if (ok != ref_ok) {
    return ::testing::AssertionFailure() << "reader " << ok << ", generated " << ref_ok;
  }
  if (!ok) return ::testing::AssertionSuccess();
  bool same = view.messages.size() == static_cast<std::size_t>(ref.messageslist_size()) &&
              view.need_ack == ref.needack() && view.internal_ext == ref.internalext() &&
              view.cursor == ref.cursor();
  for (std::size_t i = 0; same && i < view.messages.size(); ++i) {
    const auto& m = ref.messageslist(static_cast<int>(i));
    same = view.messages[i].method == m.method() && view.messages[i].payload == m.payload() &&
           view.messages[i].msg_id == m.msgid();
  }
  return same ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "fields differ";
}

::testing::AssertionResult same_frame_header(const std::string& bytes) {
  douyin::PushFrame ref;
  const bool ref_ok = ref.ParseFromString(bytes);
  FrameView view;
  const bool ok = read_push_frame(bytes, view);
  if (ok != ref_ok) {
    return ::testing::AssertionFailure() << "reader " << ok << ", generated " << ref_ok;
  }
  if (ok && (view.log_id != ref.logid() || view.payload != ref.payload() ||
             view.payload_encoding != ref.payloadencoding())) {
    return ::testing::AssertionFailure() << "fields differ";
  }
  return ::testing::AssertionSuccess();
}

// The frame decoding as it was done with the generated messages.
ParsedFrame reference_parse(const std::string& bytes) {
  ParsedFrame out;
  douyin::PushFrame frame;
  if (bytes.size() > kMaxPushFrameBytes || !frame.ParseFromString(bytes) ||
      frame.payload().empty()) {
    return out;
  }
  const auto inflated = common::gunzip(frame.payload(), kMaxPushPayloadBytes);
  douyin::Response response;
  if (!inflated || !response.ParseFromString(*inflated)) return out;
  if (response.needack()) {
    douyin::PushFrame ack;
    ack.set_logid(frame.logid());
    ack.set_payloadtype("ack");
    ack.set_payload(response.internalext());
    out.ack = ack.SerializeAsString();
  }
  for (const auto& message : response.messageslist()) {
    if (message.method() != "WebcastChatMessage") continue;
    douyin::ChatMessage chat;
    if (!chat.ParseFromString(message.payload())) break;
    if (chat.content().empty()) continue;
    CommentRecord r;
    r.id = std::to_string(message.msgid());
    if (chat.has_user()) {
      r.user_id = std::to_string(chat.user().id());
      r.user_short_id = std::to_string(chat.user().shortid());
      r.secUid = chat.user().secuid();
      r.username = chat.user().nickname();
      const auto& urls = chat.user().avatarthumb().urllist();
      r.avatarThumb.assign(urls.begin(), urls.end());
    } else {
      r.username = "匿名";
    }
    r.content = chat.content();
    const std::uint64_t created = chat.has_common() ? chat.common().createtime() : 0;
    r.timestamp = created == 0 ? kNow
                               : static_cast<std::int64_t>(std::min<std::uint64_t>(
                                     created, std::numeric_limits<std::int64_t>::max()));
    r.platform = "douyin";
    out.records.push_back(std::move(r));
  }
  return out;
}

class PushWire : public ::testing::Test {
 protected:
  // The generated parsers log every string that is not UTF-8; the cases below have many.
  static void SetUpTestSuite() {
    google::protobuf::SetLogHandler(
        [](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  }
};

TEST_F(PushWire, EachRuleOfTheWireFormatAsTheGeneratedParser) {
  const std::string base = rich_chat(1).SerializeAsString();
  douyin::ChatMessage second_user;
  second_user.mutable_user()->set_nickname("后来的名字");
  second_user.mutable_user()->set_id(42);
  second_user.mutable_user()->mutable_avatarthumb()->add_urllist("https://p9.example/c.png");
  douyin::ChatMessage bare;
  bare.set_content("只有内容");

  struct Case {
    const char* name;
    std::string bytes;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"all fields", base, true},
      {"no user, no common", bare.SerializeAsString(), true},
      {"empty message", "", true},
      {"present but empty user", field(2, "") + field(3, "x"), true},
      {"unknown varint, fixed64, length, fixed32",
       base + tag(99, 0) + varint(1ull << 63) + tag(100, 1) + std::string(8, '\x01') +
           field(101, "\xff\xfe") + tag(102, 5) + std::string(4, '\x02'),
       true},
      {"unknown group with a nested group",
       base + tag(103, 3) + tag(1, 0) + varint(5) + tag(7, 3) + tag(7, 4) + tag(103, 4), true},
      {"group ended by another number", base + tag(103, 3) + tag(104, 4), false},
      {"group never ended", base + tag(103, 3) + tag(1, 0) + varint(5), false},
      {"end tag outside a group", base + tag(5, 4), false},
      {"tag zero", base + std::string(1, '\0'), false},
      {"wire types 6 and 7", base + tag(50, 6), false},
      {"wire type 7", base + tag(50, 7), false},
      {"field number zero", base + tag(0, 0) + varint(1), false},
      {"content sent as a varint is unknown", tag(3, 0) + varint(7), true},
      {"user sent as a varint is unknown", tag(2, 0) + varint(7) + field(3, "x"), true},
      {"user twice merges", base + second_user.SerializeAsString(), true},
      {"last content wins", base + field(3, "后一条"), true},
      {"invalid UTF-8 in content", field(3, "ok\xe4\xbd"), false},
      {"invalid UTF-8 in a string never read (user.city)",
       field(2, tag(14, 2) + varint(1) + "\xff") + field(3, "x"), false},
      {"invalid UTF-8 deep in an image's content", field(5, field(8, field(1, "\xc0\xaf"))), false},
      {"surrogate in a string", field(3, "\xed\xa0\x80"), false},
      {"past U+10FFFF", field(3, "\xf4\x90\x80\x80"), false},
      {"highest code point", field(3, "\xf4\x8f\xbf\xbf"), true},
      {"NUL and DEL in a string", field(3, std::string("a\0\x7f", 3)), true},
      {"ten-byte varint", tag(4, 0) + std::string(9, '\xff') + "\x01", true},
      {"ten-byte varint with high bits", tag(4, 0) + std::string(9, '\xff') + "\x7f", true},
      {"eleven-byte varint", tag(4, 0) + std::string(10, '\xff') + "\x01", false},
      {"five-byte tag", std::string("\x98\x86\x80\x80\x00", 5) + varint(1), true},
      {"six-byte tag", std::string("\x98\x86\x80\x80\x80\x00", 6) + varint(1), false},
      {"length past the end", tag(3, 2) + varint(10) + "short", false},
      {"sub-message cut in a varint", field(1, tag(4, 0) + "\xff"), false},
      {"five-byte length", tag(3, 2) + std::string("\x81\x80\x80\x80\x00", 5) + "x", true},
      {"length of 2 GiB", tag(3, 2) + std::string("\x80\x80\x80\x80\x08", 5), false},
      {"truncated", base.substr(0, base.size() - 3), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(same_chat(c.bytes));
    ChatView view;
    EXPECT_EQ(read_chat(c.bytes, view), c.accepted);
  }

  // Merging: the second user's name and id, the first one's other fields, both avatar lists.
  // The views point into the bytes, which must outlive them.
  const std::string both = base + second_user.SerializeAsString();
  ChatView merged;
  ASSERT_TRUE(read_chat(both, merged));
  EXPECT_EQ(merged.nickname, "后来的名字");
  EXPECT_EQ(merged.user_id, 42u);
  EXPECT_EQ(merged.short_id, rich_chat(1).user().shortid());
  EXPECT_EQ(merged.sec_uid, rich_chat(1).user().secuid());
  EXPECT_EQ(merged.avatar_urls.size(), 3u);

  // Unknown groups take a nesting level each, as sub-messages do.
  for (int levels = 95; levels <= 102; ++levels) {
    std::string nested;
    for (int i = 0; i < levels; ++i) nested += tag(200, 3);
    for (int i = 0; i < levels; ++i) nested += tag(200, 4);
    EXPECT_TRUE(same_chat(field(3, "x") + nested)) << levels;
    EXPECT_TRUE(same_chat(field(2, nested))) << levels;
  }
}

// Random damage to rich messages: bit flips, dropped and inserted bytes, cuts, repeated pieces
// and appended fields of every wire type (groups, bad UTF-8) at the chat, response and frame
// layers, each compared with the generated parser and the whole decoding with the old one.
std::string mutate(std::string s, std::mt19937& g) {
  const int edits = 1 + static_cast<int>(g() % 3);
  for (int k = 0; k < edits; ++k) {
    const std::size_t at = s.empty() ? 0 : g() % (s.size() + 1);
    switch (g() % 8) {
      case 0:
        if (!s.empty()) s[at % s.size()] ^= static_cast<char>(1u << (g() % 8));
        break;
      case 1:
        if (!s.empty()) s.erase(at % s.size(), 1 + g() % 3);
        break;
      case 2:
        s.insert(at, 1, static_cast<char>(g()));
        break;
      case 3:
        s.resize(at);
        break;
      case 4: {
        const std::uint32_t number = 1 + g() % 60;
        switch (g() % 4) {
          case 0:
            s += tag(number, 0) + varint(g());
            break;
          case 1:
            s += field(number,
                       g() % 2 ? std::string("\xe4\xbd\xa0", 3) : std::string("\xe4\xbd", 2));
            break;
          case 2:
            s += tag(number, 3) + tag(1 + g() % 9, 0) + varint(g() % 300) +
                 tag(g() % 4 ? number : number + 1, 4);
            break;
          default:
            s += tag(number, g() % 8) + std::string(g() % 9, static_cast<char>(g()));
        }
        break;
      }
      case 5:
        if (!s.empty()) {
          const std::size_t from = g() % s.size();
          s.insert(at, s.substr(from, 1 + g() % 40));
        }
        break;
      case 6:
        s = s + s.substr(0, g() % (s.size() + 1));
        break;
      default:
        if (!s.empty()) s[at % s.size()] = "\x80\xff\x00\x0a\x12"[g() % 5];
    }
  }
  return s;
}

void expect_same_decoding(const std::string& frame) {
  const ParsedFrame ours = parse_push_frame(frame, kNow);
  const ParsedFrame theirs = reference_parse(frame);
  EXPECT_EQ(ours.records, theirs.records);
  EXPECT_EQ(ours.ack, theirs.ack);
}

TEST_F(PushWire, MutatedMessagesAtEveryLayerReadAsTheGeneratedParserReadsThem) {
  std::mt19937 g(20261221);
  int accepted_chats = 0;
  for (int i = 0; i < 3000; ++i) {
    SCOPED_TRACE(i);
    const std::string chat = mutate(rich_chat(i).SerializeAsString(), g);
    ASSERT_TRUE(same_chat(chat));
    ChatView view;
    accepted_chats += read_chat(chat, view) ? 1 : 0;

    if (i % 5 == 0) {
      douyin::Response response = rich_response(i, 4);
      response.mutable_messageslist(static_cast<int>(g() % 4))->set_payload(chat);
      const std::string bytes = response.SerializeAsString();
      expect_same_decoding(frame_of(bytes, g()));
      const std::string damaged = mutate(bytes, g);
      ASSERT_TRUE(same_response(damaged));
      expect_same_decoding(frame_of(damaged, g()));
      const std::string frame = mutate(frame_of(bytes, i), g);
      ASSERT_TRUE(same_frame_header(frame));
      expect_same_decoding(frame);
    }
  }
  // The damage leaves enough messages whole to compare what is read, not only refusals.
  EXPECT_GT(accepted_chats, 300);
}

TEST_F(PushWire, TheAcknowledgementIsTheGeneratedSerializersBytes) {
  const std::uint64_t log_ids[] = {0, 1, 127, 128, 18446744073709551615ull};
  const std::string exts[] = {"", "x", std::string(300, 'e')};
  for (const std::uint64_t log_id : log_ids) {
    for (const std::string& ext : exts) {
      SCOPED_TRACE(std::to_string(log_id) + "/" + std::to_string(ext.size()));
      douyin::Response response;
      response.set_needack(true);
      response.set_internalext(ext);
      PushFrameReader reader;
      reader.read(frame_of(response.SerializeAsString(), log_id), kNow);
      douyin::PushFrame ack;
      ack.set_logid(log_id);
      ack.set_payloadtype("ack");
      ack.set_payload(ext);
      ASSERT_TRUE(reader.ack().has_value());
      EXPECT_EQ(*reader.ack(), ack.SerializeAsString());
    }
  }
}

TEST_F(PushWire, AReaderReusedForFrameAfterFrameLeavesNothingOfTheLastOne) {
  const std::string rich = frame_of(rich_response(2, 4).SerializeAsString(), 7);
  douyin::Response anonymous;
  auto* message = anonymous.add_messageslist();
  message->set_method("WebcastChatMessage");
  message->set_msgid(11);
  douyin::ChatMessage chat;
  chat.set_content("路过");
  message->set_payload(chat.SerializeAsString());
  const std::string bare = frame_of(anonymous.SerializeAsString(), 8);
  douyin::PushFrame not_gzip;
  not_gzip.set_payload("plain");

  PushFrameReader reader;
  const auto records = [&] {
    std::vector<CommentRecord> out;
    for (const CommentView& c : reader.comments()) out.push_back(to_record(c));
    return out;
  };
  for (const std::string& frame : {rich, bare, not_gzip.SerializeAsString(), rich, bare}) {
    reader.read(frame, kNow);
    const ParsedFrame alone = reference_parse(frame);
    EXPECT_EQ(records(), alone.records);
    EXPECT_EQ(reader.ack(), alone.ack);
  }
}

}  // namespace
}  // namespace tarnwick::comments::push_wire
