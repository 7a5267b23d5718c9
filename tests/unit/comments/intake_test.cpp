// The comment sink: what every comment becomes on the event channel and in the comment window,
// and how comments are gathered into batch saves.
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "common/json_text.hpp"
#include "common/time_text.hpp"
#include "service_fixture.hpp"

namespace tarnwick::comments::testing {
namespace {

class Intake : public ServiceTest {};
class Batching : public ServiceTest {};

TEST_F(Intake, AnonymousViewersShareAnIdDerivedFromTheirName) {
  service()._on_danmaku_message(record("1", "111111", "小明"));
  service()._on_danmaku_message(record("2", "111111", "小明"));
  service()._on_danmaku_message(record("3", "111111", ""));
  service()._on_danmaku_message(record("4", "2001", "Ann"));
  service().flush_danmaku_buffer();

  const auto sent = events();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0].data["user_id"], "anonymous_4cf35069");  // md5("小明")
  EXPECT_EQ(sent[1].data["user_id"], "anonymous_4cf35069");
  EXPECT_EQ(sent[2].data["user_id"], "anonymous_1a75c1c8");  // md5("匿名"): the default name
  EXPECT_EQ(sent[2].data["username"], "匿名");
  EXPECT_EQ(sent[3].data["user_id"], "2001");

  const auto saved = batches();
  ASSERT_EQ(saved.size(), 1u);
  std::vector<std::string> message_users, profile_users;
  for (const auto& m : saved[0]["messages"]) message_users.push_back(m["user_id"]);
  for (const auto& u : saved[0]["users"]) profile_users.push_back(u["user_id"]);
  EXPECT_EQ(message_users, (std::vector<std::string>{"anonymous_4cf35069", "anonymous_4cf35069",
                                                     "anonymous_1a75c1c8", "2001"}));
  EXPECT_EQ(profile_users,
            (std::vector<std::string>{"anonymous_4cf35069", "anonymous_1a75c1c8", "2001"}));
}

TEST_F(Intake, EventCarriesTheWholeRecordWithDefaults) {
  CommentRecord r = record("7300000000000000123", "2001", "Ann", "第一条");
  r.platform.clear();
  service()._on_danmaku_message(r);
  ASSERT_EQ(events().size(), 1u);
  const Event e = events()[0];
  EXPECT_EQ(e.type, "danmaku_message");
  EXPECT_EQ(e.data.dump(), Json({{"id", "7300000000000000123"},
                                 {"user_id", "2001"},
                                 {"user_short_id", "12345"},
                                 {"secUid", "MS4wLjAB"},
                                 {"username", "Ann"},
                                 {"content", "第一条"},
                                 {"avatarThumb", {"https://p3.example/a.jpeg"}},
                                 {"timestamp", 1741338301000},
                                 {"platform", "douyin"}})
                               .dump());
}

TEST_F(Intake, CommentsWithoutMessageOrViewerIdAreShownButNeverSaved) {
  service()._on_danmaku_message(record("", "2001", "Ann"));
  service()._on_danmaku_message(record("5", "", "匿名"));
  EXPECT_EQ(event_types(), (std::vector<std::string>{"danmaku_message", "danmaku_message"}));
  EXPECT_EQ(service().buffered_count(), 0u);
  EXPECT_FALSE(service().save_pending());
  service().flush_danmaku_buffer();
  EXPECT_TRUE(requests().empty());
}

TEST_F(Intake, ShowsCommentsInTheWindowOnlyWhileItIsVisible) {
  FakeWindowService window;
  service().set_danmaku_window_service(&window);
  service()._on_danmaku_message(record("1", "2001", "Ann", "hidden"));
  window.visible = true;
  service()._on_danmaku_message(record("2", "2001", "A \"q\" \\", "line1\nline2\r"));
  EXPECT_EQ(window.scripts,
            (std::vector<std::string>{R"(addDanmaku("A \"q\" \\", "line1\nline2\r");)"}));
  EXPECT_EQ(events().size(), 2u);
}

// The event's data built as a JSON value, member by member, and written by common::json_text:
// what the directly written text must equal byte for byte.
Json event_value(const CommentRecord& r) {
  Json data = Json::object();
  data["id"] = r.id;
  data["user_id"] = r.user_id;
  data["user_short_id"] = r.user_short_id;
  data["secUid"] = r.secUid;
  data["username"] = r.username;
  data["content"] = r.content;
  data["avatarThumb"] = r.avatarThumb;
  data["timestamp"] = r.timestamp;
  data["platform"] = r.platform;
  return data;
}

// Variations of `base` on what the writers must agree about.
std::vector<CommentRecord> awkward_records(const CommentRecord& base) {
  std::vector<CommentRecord> out;
  const auto with = [&](auto change) {
    CommentRecord r = base;
    change(r);
    out.push_back(std::move(r));
  };
  with([](CommentRecord&) {});
  with([](CommentRecord& r) {
    r.username = "A \"q\" \\ /";
    r.content = std::string("tab\tnl\ncr\rbs\bff\f nul\0 \x01\x1f del\x7f end", 33);
  });
  with([](CommentRecord& r) {
    r.username = "🎉 小明 😀";
    r.content = "讲得真清楚👍 é ߿ ࠀ \U0010ffff";
    r.secUid = "MS4wLjABAAAA-_~";
  });
  with([](CommentRecord& r) { r.avatarThumb.clear(); });
  with([](CommentRecord& r) {
    r.avatarThumb = {"https://p3.example/a.jpeg?x=1&y=\"2\"", "", "https://p6.example/b.webp"};
  });
  with([](CommentRecord& r) {
    r.user_short_id.clear();
    r.secUid.clear();
    r.id.clear();
    r.timestamp = std::numeric_limits<std::int64_t>::min();
  });
  with([](CommentRecord& r) { r.timestamp = std::numeric_limits<std::int64_t>::max(); });
  with([](CommentRecord& r) { r.content = std::string(10000, 'x') + "末尾"; });
  return out;
}

TEST_F(Intake, WrittenEventTextEqualsTheTextOfTheBuiltValue) {
  for (const CommentRecord& r : awkward_records(record("7312345678901234567", "3856", "Ann"))) {
    SCOPED_TRACE(r.content.substr(0, 40));
    std::string text = "kept|";
    append_danmaku_event_json(text, r);
    EXPECT_EQ(text, "kept|" + common::json_text(event_value(r)));
    EXPECT_LE(text.size() - 5, danmaku_event_json_bound(r));
  }
}

TEST_F(Intake, EventTextRefusesInvalidUtf8AsTheValueWriterDoes) {
  for (std::string bad : {"\xff", "\xc3", "\xed\xa0\x80", "ok\xe4\xbd"}) {
    CommentRecord r = record("1", "2", "Ann", "fine");
    r.avatarThumb = {"https://p3.example/" + bad};
    EXPECT_THROW(common::json_text(event_value(r)), std::invalid_argument);
    std::string text = "kept";
    EXPECT_THROW(append_danmaku_event_json(text, r), std::invalid_argument);
    EXPECT_EQ(text, "kept");
  }
}

// Neither source delivers such text today; one that slipped through would otherwise end the
// connection it came on and fail the batch it sat in.
TEST_F(Intake, ACommentThatIsNotUtf8IsDroppedAndTheOthersGoOn) {
  CommentRecord bad = record("2", "2002", "Bob", "bad\xe4\xbd");
  EXPECT_NO_THROW(service()._on_danmaku_message(bad));
  service()._on_danmaku_message(record("3", "2003", "Cat"));
  EXPECT_EQ(event_types(), std::vector<std::string>{"danmaku_message"});
  service().flush_danmaku_buffer();
  const auto saved = batches();
  ASSERT_EQ(saved.size(), 1u);
  ASSERT_EQ(saved[0]["messages"].size(), 1u);
  EXPECT_EQ(saved[0]["messages"][0]["user_id"], "2003");
}

TEST_F(Intake, EventTextIsWhatTheValueWouldHaveBeenAfterDefaultsAndTheAnonymousRewrite) {
  std::vector<std::string> texts;
  broadcast_text_ = [&](const std::string& type, std::string_view data_json) {
    EXPECT_EQ(type, "danmaku_message");
    texts.emplace_back(data_json);
  };
  std::vector<CommentRecord> records = awkward_records(record("73", "3856", "Ann"));
  CommentRecord anonymous = record("9", "111111", "小明");
  anonymous.platform.clear();
  records.push_back(anonymous);
  records.push_back(record("10", "111111", ""));
  for (const CommentRecord& r : records) service()._on_danmaku_message(r);
  EXPECT_TRUE(event_types().empty());  // none went the way of the JSON values

  ASSERT_EQ(texts.size(), records.size());
  for (std::size_t i = 0; i + 2 < records.size(); ++i) {
    EXPECT_EQ(texts[i], common::json_text(event_value(records[i]))) << i;
  }
  CommentRecord seen = anonymous;
  seen.user_id = "anonymous_4cf35069";  // md5("小明")
  seen.platform = "douyin";
  EXPECT_EQ(texts[texts.size() - 2], common::json_text(event_value(seen)));
  seen = records.back();
  seen.user_id = "anonymous_1a75c1c8";  // md5("匿名"): the default name
  seen.username = "匿名";
  EXPECT_EQ(texts.back(), common::json_text(event_value(seen)));
}

TEST_F(Batching, FiftiethRecordSavesAtOnceAndEachViewerIsSentOnce) {
  for (int i = 0; i < 49; ++i) {
    service()._on_danmaku_message(record(std::to_string(i), "u" + std::to_string(i % 5), "v"));
  }
  EXPECT_TRUE(service().save_pending());
  EXPECT_EQ(service().buffered_count(), 49u);
  EXPECT_TRUE(requests().empty());

  service()._on_danmaku_message(record("49", "u4", "v"));  // the clock never moves
  ASSERT_TRUE(wait_until([&] { return batches().size() == 1; }));
  EXPECT_FALSE(service().save_pending());
  EXPECT_EQ(service().buffered_count(), 0u);
  EXPECT_EQ(batches()[0]["messages"].size(), 50u);
  EXPECT_EQ(batches()[0]["users"].size(), 5u);

  // The same viewers again: their profiles went out with the first batch.
  for (int i = 50; i < 100; ++i) {
    service()._on_danmaku_message(record(std::to_string(i), "u" + std::to_string(i % 5), "v"));
  }
  ASSERT_TRUE(wait_until([&] { return batches().size() == 2; }));
  EXPECT_EQ(batches()[1]["messages"].size(), 50u);
  EXPECT_EQ(batches()[1]["users"], Json::array());
}

TEST_F(Batching, EachRecordBelowTheThresholdRestartsTheQuietSpell) {
  DeadlineClock& clock = deadline_clock_;
  clock_in_use_ = &clock;
  const auto t0 = clock.now();
  for (int i = 0; i < 48; ++i) service()._on_danmaku_message(record(std::to_string(i), "u", "v"));
  ASSERT_TRUE(wait_until([&] { return clock.has_deadline(t0 + 200ms); }));

  clock.manual.advance(150ms);
  service()._on_danmaku_message(record("48", "u", "v"));  // the 49th
  EXPECT_TRUE(service().save_pending());
  // 0.2 s after the first comment the spell is not over: the 49th came 50 ms ago.
  clock.manual.advance(50ms);
  ASSERT_TRUE(wait_until([&] { return clock.has_deadline(t0 + 350ms); }));
  EXPECT_TRUE(requests().empty());

  clock.manual.advance(149ms);
  EXPECT_TRUE(requests().empty());
  clock.manual.advance(1ms);
  ASSERT_TRUE(wait_until([&] { return batches().size() == 1; }));
  EXPECT_EQ(batches()[0]["messages"].size(), 49u);
  EXPECT_EQ(batches()[0]["messages"][0]["created_at"],
            common::utc_millisecond_time(clock.system_now()));
  EXPECT_FALSE(service().save_pending());
}

TEST_F(Batching, LoggedOutBatchIsDroppedWithoutARequest) {
  for (int i = 0; i < 3; ++i) service()._on_danmaku_message(record(std::to_string(i), "u", "v"));
  auth_.set_auth_token(nullptr);
  clock_.advance(200ms);
  ASSERT_TRUE(wait_until([&] { return service().buffered_count() == 0; }));
  EXPECT_FALSE(service().save_pending());
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(events().size(), 3u);  // shown all the same

  // A batch that fills while logged out goes as it fills (the clock never moves).
  for (int i = 0; i < 50; ++i) {
    service()._on_danmaku_message(record("f" + std::to_string(i), "u", "v"));
  }
  EXPECT_EQ(service().buffered_count(), 0u);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(events().size(), 53u);
}

TEST_F(Batching, FlushSavesOnTheCallingThreadUnderTheCurrentSession) {
  sessions_.set_current_session_id(42);
  CommentRecord r = record("7300000000000000123", "2001", "Ann", "第一条");
  r.platform.clear();
  service()._on_danmaku_message(r);
  service()._on_danmaku_message(record("2", "2002", "", "第二条"));
  ASSERT_TRUE(service().save_pending());

  service().flush_danmaku_buffer();
  EXPECT_FALSE(service().save_pending());
  const auto sent = requests_to("POST", "/danmaku/messages");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(net::find_header(sent[0].headers, "Authorization"), "Bearer test-token");
  EXPECT_EQ(sent[0].timeouts.read, 60s);

  const std::string created_at = common::utc_millisecond_time(clock_.system_now());
  const Json body = Json::parse(sent[0].body.value());
  EXPECT_EQ(body["messages"][0].dump(), Json({{"id", "7300000000000000123"},
                                              {"user_id", "2001"},
                                              {"session_id", 42},
                                              {"content", "第一条"},
                                              {"timestamp", 1741338301000},
                                              {"created_at", created_at},
                                              {"platform", "douyin"}})
                                            .dump());
  EXPECT_EQ(body["users"][1].dump(), Json({{"user_id", "2002"},
                                           {"user_short_id", "12345"},
                                           {"username", "匿名"},
                                           {"sec_uid", "MS4wLjAB"},
                                           {"avatar_thumb", {"https://p3.example/a.jpeg"}},
                                           {"platform", "douyin"}})
                                         .dump());

  // Outside a broadcast the messages belong to no session; an empty buffer sends nothing.
  sessions_.set_current_session_id(nullptr);
  service()._on_danmaku_message(record("3", "2001", "Ann"));
  service().flush_danmaku_buffer();
  service().flush_danmaku_buffer();
  ASSERT_EQ(batches().size(), 2u);
  EXPECT_TRUE(batches()[1]["messages"][0]["session_id"].is_null());
}

TEST_F(Batching, FailedUploadIsNotRetriedAndItsViewersCountAsSent) {
  struct Case {
    const char* name;
    Responder responder;
  };
  const std::vector<Case> cases = {
      {"status 500",
       [](const HttpRequest&) {
         HttpResponse r;
         r.status = 500;
         return r;
       }},
      {"transport error",
       [](const HttpRequest&) -> HttpResponse {
         throw net::HttpError(net::HttpErrorKind::connect_failed, "refused");
       }},
  };
  int viewer = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_requests();
    const std::string user = "viewer" + std::to_string(viewer++);
    respond(c.responder);
    service()._on_danmaku_message(record("a" + user, user, "v"));
    service().flush_danmaku_buffer();
    service().flush_danmaku_buffer();
    EXPECT_EQ(batches().size(), 1u);

    respond(nullptr);
    service()._on_danmaku_message(record("b" + user, user, "v"));
    service().flush_danmaku_buffer();
    ASSERT_EQ(batches().size(), 2u);
    EXPECT_EQ(batches()[1]["messages"].size(), 1u);
    EXPECT_EQ(batches()[1]["users"], Json::array());
  }
}

}  // namespace
}  // namespace tarnwick::comments::testing
