#include "speech/transcript_export.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tarnwick::speech {
namespace {

using namespace std::chrono_literals;
using Time = std::chrono::system_clock::time_point;

// 2025-03-07 09:00:00 UTC, the broadcast's start.
const Time kStart = Time(std::chrono::seconds(1741338000));

Time at(double seconds) {
  return kStart + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                      std::chrono::duration<double>(seconds));
}

TimedLine line(int n, const char* speaker, const char* text, double start, double end) {
  TranscriptLine l;
  l.id = "transcript_42_17413380" + std::to_string(n) + "000_abc" + std::to_string(n) + "def";
  // The timestamp is the line's own text, kept as committed.
  l.timestamp = "2025-03-07 17:00:0" + std::to_string(n);
  l.speaker = speaker;
  l.text = text;
  return TimedLine{l, at(start), at(end)};
}

// Two speakers on two devices whose lines overlap, markup and a timing arrow in the text, a
// reconnect after which a flushed line (no length of its own) lands before the previous end, and
// a line past the first hour.
std::vector<TimedLine> fixture() {
  return {
      line(1, "主播", "大家好，欢迎来到直播间！", 2.0, 4.5),
      line(2, "嘉宾", "我也来了🎉", 4.0, 5.2),
      line(3, "主播", "请看 <b>重点</b> & 注意 --> 下一页", 6.0, 9.0),
      line(4, "主播", "重连后继续：第二部分", 40.0, 42.0),
      line(5, "嘉<i>宾</i>", "断线前没说完的话\n第二行", 41.5, 41.5),
      line(6, "主播", "{\\an8}最后一句😀", 3725.25, 3727.0),
  };
}

std::string read(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::filesystem::path kGolden = std::filesystem::path(__FILE__).parent_path() / "golden";

TEST(TranscriptExport, EachFormatMatchesItsGoldenFile) {
  const struct {
    const char* format;
    const char* file;
  } kCases[] = {{"txt", "transcript.txt"},
                {"SRT", "transcript.srt"},
                {"vtt", "transcript.vtt"},
                {"json", "transcript.json"}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.format);
    const auto format = export_format(c.format);
    ASSERT_TRUE(format.has_value());
    const std::string golden = read(kGolden / c.file);
    ASSERT_FALSE(golden.empty()) << (kGolden / c.file);
    EXPECT_EQ(render_transcript(*format, fixture(), kStart), golden);
  }
  EXPECT_FALSE(export_format("docx").has_value());
  EXPECT_FALSE(export_format("").has_value());
}

TEST(TranscriptExport, CuesNeverRunBackwardsNorOverlap) {
  const auto cues = cue_times(fixture(), kStart);
  ASSERT_EQ(cues.size(), 6u);
  for (std::size_t i = 0; i < cues.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(cues[i].end_ms - cues[i].start_ms, kMinCueMs);
    if (i > 0) {
      EXPECT_GE(cues[i].start_ms, cues[i - 1].end_ms);
    }
  }
  // The reconnect gap stays a gap.
  EXPECT_EQ(cues[3].start_ms, 40000);

  // Without a broadcast start, or with one after the first line (a back-end clock ahead of
  // ours), the first line is the origin: no offset is negative.
  for (const std::optional<Time> start : {std::optional<Time>(), std::optional<Time>(at(3.0))}) {
    const auto shifted = cue_times(fixture(), start);
    EXPECT_EQ(shifted[0].start_ms, 0);
    EXPECT_EQ(shifted[0].end_ms, 2500);
  }
  EXPECT_TRUE(cue_times({}, kStart).empty());
  EXPECT_EQ(render_transcript(ExportFormat::vtt, {}, std::nullopt), "WEBVTT\n\n");
  EXPECT_EQ(render_transcript(ExportFormat::json, {}, std::nullopt), "[]\n");
}

}  // namespace
}  // namespace tarnwick::speech
