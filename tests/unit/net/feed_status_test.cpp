// A feed's state changes go out once each, in order, stamped with the clock's wall time.
#include "net/feed_status.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::net {
namespace {

using namespace std::chrono_literals;
using S = FeedState;

struct Step {
  FeedState state;
  const char* detail;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
  // The `state` of each event that goes out, in order.
  std::vector<std::string> sent;
};

TEST(FeedStatus, OneEventPerChangeOfState) {
  const std::vector<Case> cases = {
      {"a quiet channel is reconnected once and comes back",
       {{S::connected, "ok"}, {S::silent, "60 s"}, {S::reconnecting, "1"}, {S::connected, "ok"}},
       {"connected", "silent", "reconnecting", "connected"}},
      {"repeated reconnects say so once",
       {{S::reconnecting, "1"}, {S::reconnecting, "2"}, {S::reconnecting, "3"}, {S::failed, "x"}},
       {"reconnecting", "failed"}},
      {"slow retries that keep failing stay failed until one connects",
       {{S::failed, "a"}, {S::failed, "b"}, {S::connected, "c"}, {S::stopped, "d"}},
       {"failed", "connected", "stopped"}},
      {"a stop after a stop is no news", {{S::stopped, "a"}, {S::stopped, "b"}}, {"stopped"}},
  };
  for (const Case& c : cases) {
    common::ManualClock clock;
    std::vector<Json> events;
    FeedStatus feed(
        "douyin_direct",
        [&](const std::string& type, const Json& data) {
          EXPECT_EQ(type, "feed_status");
          events.push_back(data);
        },
        clock);
    for (const Step& step : c.steps) {
      feed.set(step.state, step.detail);
      clock.advance(1s);
    }
    std::vector<std::string> sent;
    for (const Json& e : events) sent.push_back(e["state"]);
    EXPECT_EQ(sent, c.sent) << c.name;
    // The snapshot keeps the latest detail, but the time of the change.
    const Json last = feed.snapshot();
    EXPECT_EQ(last["detail"], c.steps.back().detail) << c.name;
    EXPECT_EQ(last["since"], events.back()["since"]) << c.name;
  }
}

TEST(FeedStatus, EventCarriesSourceStateDetailAndSinceInMilliseconds) {
  common::ManualClock clock;
  std::vector<Json> events;
  FeedStatus feed(
      "device_3", [&](const std::string&, const Json& data) { events.push_back(data); }, clock);
  EXPECT_TRUE(feed.snapshot().is_null());
  EXPECT_EQ(feed.state(), std::nullopt);
  EXPECT_TRUE(feed.set(S::silent, "已发送 30 秒音频但没有任何识别结果"));
  ASSERT_EQ(events.size(), 1u);
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.system_now().time_since_epoch())
          .count();
  EXPECT_EQ(events[0], (Json{{"source", "device_3"},
                             {"state", "silent"},
                             {"detail", "已发送 30 秒音频但没有任何识别结果"},
                             {"since", since}}));
  // Keys in this order, as the page reads them.
  std::vector<std::string> keys;
  for (const auto& item : events[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "state", "detail", "since"}));
  EXPECT_FALSE(feed.set(S::silent, "again"));
  EXPECT_EQ(feed.state(), S::silent);
}

}  // namespace
}  // namespace tarnwick::net
