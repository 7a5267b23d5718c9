#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "speech/volcengine_asr_client.hpp"

namespace tarnwick::speech {
namespace {

Json utterance(const std::string& text, int start_ms, int end_ms, bool definite) {
  return Json{
      {"text", text}, {"start_time", start_ms}, {"end_time", end_ms}, {"definite", definite}};
}

Json result(std::vector<Json> utterances) {
  return Json{{"text", "ignored"}, {"utterances", Json(std::move(utterances))}};
}

// What one response should produce: "" for no callback, "REPEAT" when the response is dropped
// whole as a repeated interim text, else the full text with each segment's completed flag.
struct Expected {
  std::string delivered;
  std::vector<bool> completed = {};
};

struct Scenario {
  const char* name;
  std::vector<Json> responses;
  std::vector<Expected> expected;
};

TEST(AsrResultFilter, DeliversEachResponseOfASequenceByTheRules) {
  const Scenario scenarios[] = {
      {"interim, repeated interim, changed interim",
       {result({utterance("你", 0, 300, false)}), result({utterance("你", 0, 300, false)}),
        result({utterance("你好", 0, 600, false)})},
       {{"你", {false}}, {"REPEAT"}, {"你好", {false}}}},
      {"final then the same final again, then a new interim",
       {result({utterance("你好。", 0, 900, true)}), result({utterance("你好。", 0, 900, true)}),
        result({utterance("你好。", 0, 900, true), utterance("今天", 1000, 1300, false)})},
       {{"你好。", {true}}, {""}, {"今天", {false}}}},
      {"a final with the same times but other text is still a repeat",
       {result({utterance("一", 100, 200, true)}), result({utterance("壹", 100, 200, true)})},
       {{"一", {true}}, {""}}},
      {"new final followed by an interim: one delivery, two segments",
       {result({utterance(" 第一句。 ", 0, 1000, true), utterance("第二", 1100, 1400, false)})},
       {{"第一句。 第二", {true, false}}}},
      {"a blank final does not count its span as delivered",
       {result({utterance(" ", 0, 400, true)}), result({utterance("好。", 0, 400, true)})},
       {{""}, {"好。", {true}}}},
      {"a final empties the remembered interim text",
       {result({utterance("好", 0, 300, false)}), result({utterance("好。", 0, 400, true)}),
        result({utterance("好。", 0, 400, true), utterance("好", 500, 700, false)})},
       {{"好", {false}}, {"好。", {true}}, {"好", {false}}}},
      {"the last interim of a response is the one remembered",
       {result({utterance("甲", 0, 100, false), utterance("乙", 200, 300, false)}),
        result({utterance("丙", 0, 100, false), utterance("乙", 200, 300, false)})},
       {{"甲 乙", {false, false}}, {"REPEAT"}}},
      {"blank texts, missing members and odd shapes deliver nothing",
       {result({utterance("   ", 0, 100, true), utterance("\u3000\n", 0, 100, false)}),
        Json{{"text", "no utterances"}}, Json("not an object"), result({Json(5)}),
        result({Json{{"text", "bare"}}})},
       {{""}, {""}, {""}, {""}, {"bare", {false}}}},
  };
  for (const auto& scenario : scenarios) {
    SCOPED_TRACE(scenario.name);
    AsrResultFilter filter;
    ASSERT_EQ(scenario.responses.size(), scenario.expected.size());
    for (std::size_t i = 0; i < scenario.responses.size(); ++i) {
      SCOPED_TRACE(i);
      const auto outcome = filter.process(scenario.responses[i]);
      const Expected& want = scenario.expected[i];
      if (want.delivered == "REPEAT") {
        EXPECT_TRUE(outcome.repeat);
        EXPECT_TRUE(outcome.segments.empty());
        continue;
      }
      EXPECT_FALSE(outcome.repeat);
      EXPECT_EQ(AsrResultFilter::full_text(outcome.segments), want.delivered);
      std::vector<bool> completed;
      for (const auto& s : outcome.segments) completed.push_back(s.completed);
      EXPECT_EQ(completed, want.completed);
      EXPECT_EQ(outcome.has_final,
                std::find(completed.begin(), completed.end(), true) != completed.end());
    }
  }
}

TEST(AsrResultFilter, SegmentTimesAreSecondsAndTheJsonFormIsFixed) {
  AsrResultFilter filter;
  const auto outcome = filter.process(result({utterance("好", 1530, 2980, true)}));
  ASSERT_EQ(outcome.segments.size(), 1u);
  EXPECT_DOUBLE_EQ(outcome.segments[0].start, 1.53);
  EXPECT_DOUBLE_EQ(outcome.segments[0].end, 2.98);
  EXPECT_EQ(to_json(outcome.segments[0]).dump(),
            R"({"text":"好","start":1.53,"end":2.98,"completed":true})");
}

TEST(ConnectionClosingMessage, MatchesTheMarkersInAnyCase) {
  EXPECT_TRUE(is_connection_closing_message("Cannot write to closing transport"));
  EXPECT_TRUE(is_connection_closing_message("read: Connection reset by peer"));
  EXPECT_TRUE(is_connection_closing_message("WebSocket connection is closed."));
  EXPECT_FALSE(is_connection_closing_message("certificate verify failed"));
  EXPECT_FALSE(is_connection_closing_message(""));
}

}  // namespace
}  // namespace tarnwick::speech
