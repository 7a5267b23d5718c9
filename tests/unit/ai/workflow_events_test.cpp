// The event handling of a workflow stream, line by line, without a connection.
#include <chrono>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ai/dify_client.hpp"
#include "common/json_text.hpp"
#include "support/log_capture.hpp"

namespace tarnwick::ai {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Outcome = WorkflowEventReader::Outcome;
using TimePoint = WorkflowEventReader::TimePoint;

std::string data_line(const Json& event) { return "data: " + common::json_text(event, false); }

std::string chunk(const std::string& text) {
  return data_line({{"event", "text_chunk"}, {"data", {{"text", text}}}});
}

std::string finished(const Json& data) {
  return data_line({{"event", "workflow_finished"}, {"data", data}});
}

// Records what the callbacks saw.
struct Seen {
  std::vector<std::string> chunks;
  std::vector<std::string> finished_texts;
  std::vector<std::pair<std::string, Json>> errors;

  StreamOptions options(double limit = 0) {
    StreamOptions o;
    o.max_stream_seconds = limit;
    o.on_chunk = [this](const std::string& t) { chunks.push_back(t); };
    o.on_finished = [this](const std::string& t, const Json&) { finished_texts.push_back(t); };
    o.on_error = [this](const std::string& type, const Json& d) { errors.emplace_back(type, d); };
    return o;
  }
};

// Feeds every line at the start time (no stream limit involved); returns the reader's state.
struct Feed {
  Seen seen;
  StreamOptions options;
  TimePoint start{};
  WorkflowEventReader reader;
  std::size_t consumed = 0;

  explicit Feed(const std::vector<std::string>& lines)
      : options(seen.options()), reader(options, start) {
    for (const auto& l : lines) {
      ++consumed;
      if (!reader.feed(l, start)) break;
    }
  }
};

TEST(WorkflowEvents, FinalOutputReplacesTheFragmentsWhileChunksSeeEachFragment) {
  Feed run(
      {chunk("A"), chunk("B"), finished({{"status", "succeeded"}, {"outputs", {{"text", "C"}}}})});
  EXPECT_EQ(run.reader.outcome(), Outcome::finished);
  EXPECT_EQ(run.reader.text(), "C");
  EXPECT_THAT(run.seen.chunks, ElementsAre("A", "B"));
  EXPECT_THAT(run.seen.finished_texts, ElementsAre("C"));
  EXPECT_EQ(run.reader.usage()["status"], "success");
}

TEST(WorkflowEvents, EmptyFinalOutputKeepsTheConcatenatedFragments) {
  for (const Json& outputs :
       {Json{{"text", ""}}, Json::object(), Json(nullptr), Json{{"text", 5}}}) {
    Feed run({chunk("A"), chunk("B"), finished({{"status", "succeeded"}, {"outputs", outputs}})});
    EXPECT_EQ(run.reader.text(), "AB") << outputs.dump();
    EXPECT_THAT(run.seen.finished_texts, ElementsAre("AB"));
  }
}

TEST(WorkflowEvents, LinesThatAreNotDataEventsAreSkipped) {
  const Json good = {{"event", "text_chunk"}, {"data", {{"text", "ok"}}}};
  Feed run({
      "data:" + common::json_text(good, false),  // no blank after the colon
      "DATA: " + common::json_text(good, false),
      " data: " + common::json_text(good, false),
      "event: ping",
      "",
      ": keep-alive comment",
      "data: {not json",
      "data: 42",
      "data: [1, 2]",
      "data: ",
      data_line({{"data", {{"text", "no event name"}}}}),
      data_line({{"event", "text_chunk"}, {"data", {{"text", 7}}}}),
      data_line({{"event", "text_chunk"}, {"data", "text"}}),
      data_line({{"event", "text_chunk"}, {"data", {{"text", ""}}}}),
      data_line({{"event", "node_finished"}, {"data", {{"text", "node"}}}}),
      data_line({{"event", "workflow_started"}, {"data", {{"id", "r"}}}}),
      chunk("kept"),
  });
  EXPECT_EQ(run.reader.outcome(), Outcome::reading);
  EXPECT_EQ(run.consumed, 17u);
  EXPECT_EQ(run.reader.text(), "kept");
  EXPECT_THAT(run.seen.chunks, ElementsAre("kept"));
  EXPECT_TRUE(run.reader.usage().empty());
}

TEST(WorkflowEvents, FailedRunWithoutAnErrorCountsAsSuccess) {
  for (const Json& error : {Json(""), Json(nullptr)}) {
    Feed run({chunk("A"), finished({{"status", "failed"}, {"error", error}})});
    EXPECT_EQ(run.reader.outcome(), Outcome::finished) << error.dump();
    EXPECT_EQ(run.reader.text(), "A");
    EXPECT_EQ(run.reader.usage()["status"], "success");
    EXPECT_FALSE(run.reader.usage().contains("error_message"));
    EXPECT_THAT(run.seen.finished_texts, ElementsAre("A"));
    EXPECT_TRUE(run.seen.errors.empty());
  }
}

TEST(WorkflowEvents, FailedRunWithAnErrorReportsItAndYieldsNoText) {
  const Json data = {{"status", "failed"}, {"error", "model quota exceeded"}, {"total_tokens", 9}};
  Feed run({chunk("A"), finished(data), chunk("after")});
  EXPECT_EQ(run.reader.outcome(), Outcome::failed);
  EXPECT_EQ(run.consumed, 2u);
  EXPECT_EQ(run.reader.text(), "");
  EXPECT_EQ(run.reader.usage()["status"], "failed");
  EXPECT_EQ(run.reader.usage()["error_message"], "model quota exceeded");
  EXPECT_EQ(run.reader.usage()["total_tokens"], 9);
  ASSERT_EQ(run.seen.errors.size(), 1u);
  EXPECT_EQ(run.seen.errors[0].first, "workflow_failed");
  EXPECT_EQ(run.seen.errors[0].second, data);
  EXPECT_TRUE(run.seen.finished_texts.empty());
}

TEST(WorkflowEvents, ErrorEventsEndTheStreamWithNothing) {
  // The server's own error events carry their message at the top level, without `data`.
  const Json top_level = {{"event", "error"}, {"message", "boom"}, {"code", "x"}, {"status", 500}};
  const Json with_data = {{"event", "workflow_error"}, {"data", {{"error", "node failed"}}}};
  for (const Json& event : {top_level, with_data}) {
    Feed run({chunk("A"), data_line(event), chunk("after")});
    EXPECT_EQ(run.reader.outcome(), Outcome::error_event);
    EXPECT_EQ(run.reader.text(), "");
    EXPECT_TRUE(run.reader.usage().empty());
    ASSERT_EQ(run.seen.errors.size(), 1u);
    EXPECT_EQ(run.seen.errors[0].first, event["event"]);
    EXPECT_EQ(run.seen.errors[0].second, event.contains("data") ? event["data"] : event);
  }
}

TEST(WorkflowEvents, UsageIsReadFromTheFinishedEventWithDefaults) {
  const TimePoint start{};
  const Json full = {{"workflow_run_id", "run-1"},
                     {"total_tokens", 120},
                     {"total_steps", 4},
                     {"elapsed_time", 2.5}};
  Json usage = DifyClient::_extract_usage(full, start, start + 1234400us);
  EXPECT_EQ(common::json_text(usage),
            R"({"workflow_run_id": "run-1", "total_tokens": 120, "total_steps": 4, )"
            R"("elapsed_time": 2.5, "response_time_ms": 1234, "status": "success"})");
  EXPECT_EQ(DifyClient::_extract_usage(full, start, start + 1234600us)["response_time_ms"], 1235);
  // Counts sent as floats are read as integers, clamped when out of range.
  const Json floats = {{"total_tokens", 7.9}, {"total_steps", 1.5e300}};
  usage = DifyClient::_extract_usage(floats, start, start);
  EXPECT_EQ(usage["total_tokens"], 7);
  EXPECT_EQ(usage["total_steps"], 9'200'000'000'000'000'000LL);

  const Json wrong = {{"workflow_run_id", 5}, {"total_tokens", "many"}, {"elapsed_time", nullptr}};
  for (const Json& data : {Json::object(), wrong, Json("not a map")}) {
    EXPECT_EQ(common::json_text(DifyClient::_extract_usage(data, start, start)),
              R"({"workflow_run_id": "", "total_tokens": 0, "total_steps": 0, )"
              R"("elapsed_time": 0, "response_time_ms": 0, "status": "success"})")
        << data.dump();
  }
}

TEST(WorkflowEvents, ResponseTimeCountsFromTheResponseHead) {
  Seen seen;
  StreamOptions options = seen.options();
  const TimePoint start{};
  WorkflowEventReader reader(options, start);
  reader.feed(chunk("A"), start + 100ms);
  reader.feed(finished({{"status", "succeeded"}}), start + 750ms);
  EXPECT_EQ(reader.usage()["response_time_ms"], 750);
}

TEST(WorkflowEvents, StreamLimitEndsAtTheFirstLineAfterItPassed) {
  testing::LogCapture logs;
  Seen seen;
  StreamOptions options = seen.options(20);
  const TimePoint start{};
  WorkflowEventReader reader(options, start);
  EXPECT_TRUE(reader.feed(chunk("A"), start + 1s));
  EXPECT_TRUE(reader.feed("event: ping", start + 10s));
  EXPECT_TRUE(reader.feed("", start + 20s));  // exactly at the limit: not past it
  EXPECT_FALSE(reader.feed("", start + 20s + 1ms));
  EXPECT_EQ(reader.outcome(), Outcome::limit_exceeded);
  EXPECT_EQ(reader.text(), "");
  EXPECT_TRUE(reader.usage().empty());
  EXPECT_THAT(logs.messages(), ::testing::Contains("Dify 流式读取超时(>20s)，中断"));
  // Nothing more is read, not even a finished event.
  EXPECT_FALSE(reader.feed(finished({{"status", "succeeded"}, {"outputs", {{"text", "late"}}}}),
                           start + 21s));
  EXPECT_EQ(reader.text(), "");
  EXPECT_TRUE(seen.finished_texts.empty());
}

TEST(WorkflowEvents, NoLimitMeansAnyDuration) {
  Seen seen;
  StreamOptions options = seen.options(0);
  const TimePoint start{};
  WorkflowEventReader reader(options, start);
  EXPECT_TRUE(reader.feed(chunk("A"), start + 10h));
  EXPECT_FALSE(reader.feed(finished({{"status", "succeeded"}}), start + 11h));
  EXPECT_EQ(reader.text(), "A");
}

}  // namespace
}  // namespace tarnwick::ai
