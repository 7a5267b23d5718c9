// The pure rules of the AI services: the question verdict, the extraction window, the two
// transcript renderings, blank texts and the event payloads with their omissions.
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "ai/ai_answer_service.hpp"
#include "ai/ai_background_service.hpp"
#include "ai/ai_qa_service.hpp"
#include "common/json_text.hpp"

namespace tarnwick::ai {
namespace {

using namespace std::chrono_literals;

std::vector<TranscriptLine> numbered_lines(int count) {
  std::vector<TranscriptLine> lines;
  for (int i = 1; i <= count; ++i) {
    lines.push_back({"id" + std::to_string(i), "2025-03-07 09:05:" + std::to_string(10 + i),
                     i % 2 ? "主播" : "观众", "第" + std::to_string(i) + "句"});
  }
  return lines;
}

TEST(QuestionVerdict, MarkersAndBlanksMeanNoQuestion) {
  struct Case {
    const char* result;
    bool question;
  };
  const Case cases[] = {
      {"学员问：这门课多少钱？", true},
      {"1. 怎么报名？\n2. 有优惠吗？", true},
      {"无问题", false},
      {"本段无新增问题。", false},
      {"暂无问题", false},
      {"没有问题", false},
      {"无明确问题", false},
      {"暂无明确问题", false},
      {"学生可能在陈述自己的经历", false},
      {"学生可能在咨询", false},
      // The single character 无 anywhere is a no-question verdict, even inside a real question.
      {"有没有无基础的课程？", false},
      {"", false},
      {" \n\t", false},
      {"\u3000\u3000", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_question_verdict(c.result), c.question) << c.result;
  }
}

TEST(ExtractionWindow, NewLinesPlusFiveOfContext) {
  EXPECT_EQ(extraction_start(0), 0u);
  EXPECT_EQ(extraction_start(5), 0u);
  EXPECT_EQ(extraction_start(6), 1u);
  EXPECT_EQ(extraction_start(12), 7u);

  // After a verdict on 12 lines, 15 lines send lines 8 to 15 (numbered from 1).
  const auto lines = numbered_lines(15);
  const std::string sent = timed_lines(lines, extraction_start(12));
  EXPECT_EQ(sent.substr(0, sent.find('\n')), "[2025-03-07 09:05:18] [观众]: 第8句");
  EXPECT_EQ(std::count(sent.begin(), sent.end(), '\n'), 7);
  EXPECT_EQ(sent.substr(sent.rfind('\n') + 1), "[2025-03-07 09:05:25] [主播]: 第15句");
  // A window past the end (transcript cleared, history kept) sends nothing.
  EXPECT_EQ(timed_lines(numbered_lines(3), extraction_start(12)), "");
}

TEST(TranscriptRendering, PlainLinesDropTheTime) {
  EXPECT_EQ(plain_lines(numbered_lines(2)), "[主播]: 第1句\n[观众]: 第2句");
  EXPECT_EQ(plain_lines({}), "");
  const Json stored = Json::parse(R"([{"speaker": "主播", "text": "你好"}, {"text": 3}])");
  EXPECT_EQ(plain_lines(lines_from_json(stored)), "[主播]: 你好\n[]: 3");
}

TEST(BlankText, UnicodeSpacesCountAsBlank) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\r\n"));
  EXPECT_TRUE(is_blank("\u3000\u00a0\u2003"));
  EXPECT_FALSE(is_blank(" 你 "));
  EXPECT_FALSE(is_blank("a"));
  EXPECT_FALSE(is_blank("\xff"));      // not UTF-8: something, not nothing
  EXPECT_FALSE(is_blank("\xe3\x80"));  // a cut-off U+3000
}

TEST(IntervalDuration, NothingPositiveStops) {
  EXPECT_EQ(interval_duration(0), common::Clock::duration::zero());
  EXPECT_EQ(interval_duration(-3), common::Clock::duration::zero());
  EXPECT_EQ(interval_duration(std::nan("")), common::Clock::duration::zero());
  EXPECT_EQ(interval_duration(5), std::chrono::duration_cast<common::Clock::duration>(5s));
  EXPECT_EQ(interval_duration(0.25), std::chrono::duration_cast<common::Clock::duration>(250ms));
  EXPECT_GT(interval_duration(1e300), std::chrono::hours(24 * 365));
}

TEST(EventPayloads, FieldsInOrderWithTheirOmissions) {
  const auto text = [](const Json& j) { return common::json_text(j, false); };

  QuestionStreamUpdate q;
  q.is_start = true;
  EXPECT_EQ(
      text(q.to_json()),
      R"({"text": "", "is_start": true, "is_chunk": false, "is_final": false, "is_valid": false})");
  q.usage = Json{{"total_tokens", 3}};
  EXPECT_EQ(q.to_json()["usage"], q.usage);

  AnswerStreamUpdate a;
  a.text = "块";
  a.is_chunk = true;
  EXPECT_EQ(
      text(a.to_json()),
      R"({"text": "块", "is_start": false, "is_chunk": true, "is_final": false, "is_error": false})");
  a.question_id = Json(nullptr);
  a.phase = "expanded";
  a.usage = Json{{"status", "success"}};
  EXPECT_EQ(
      text(a.to_json()),
      R"({"text": "块", "is_start": false, "is_chunk": true, "is_final": false, "is_error": false, )"
      R"("question_id": null, "phase": "expanded", "usage": {"status": "success"}})");

  BackgroundStreamUpdate b;
  b.text = "片段";
  EXPECT_EQ(text(b.to_json()),
            R"({"text": "片段", "is_final": false, "history_count": 0, "current_index": -1})");

  QaStreamUpdate qa;
  qa.text = "你";
  qa.question = "问";
  qa.view_type = "viewer";
  EXPECT_EQ(text(qa.to_json()),
            R"({"text": "你", "is_final": false, "question": "问", "view_type": "viewer"})");
  // A final success event carries the usage even when it is empty; errors carry is_error.
  qa.is_final = true;
  qa.usage = Json::object();
  EXPECT_EQ(
      text(qa.to_json()),
      R"({"text": "你", "is_final": true, "question": "问", "view_type": "viewer", "usage": {}})");
  qa.usage.reset();
  qa.is_error = true;
  EXPECT_EQ(
      text(qa.to_json()),
      R"({"text": "你", "is_final": true, "is_error": true, "question": "问", "view_type": "viewer"})");
}

}  // namespace
}  // namespace tarnwick::ai
