// The transcript written out for other programs: plain text, SRT and WebVTT subtitles, JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "speech/transcript_processor.hpp"

namespace tarnwick::speech {

enum class ExportFormat { txt, srt, vtt, json };

// "txt", "srt", "vtt" or "json" in any letter case; nullopt for anything else.
std::optional<ExportFormat> export_format(std::string_view name);

// A committed line with the stretch of wall-clock time its speech took.
struct TimedLine {
  TranscriptLine line;
  std::chrono::system_clock::time_point start;
  std::chrono::system_clock::time_point end;
};

// Offsets of one cue from the broadcast's start, in milliseconds.
struct CueTimes {
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
};

// The shortest cue a player is given, so a line whose speech took no measurable time still shows.
inline constexpr std::int64_t kMinCueMs = 500;

// Cue times in line order: offsets from `broadcast_start` (or from the first line when that is
// absent or later), each cue starting no earlier than the previous one ended and lasting at
// least kMinCueMs. Lines from several devices, and from speech sessions that restarted after a
// reconnect, therefore never overlap nor run backwards, whatever their own times say.
std::vector<CueTimes> cue_times(
    const std::vector<TimedLine>& lines,
    std::optional<std::chrono::system_clock::time_point> broadcast_start);

// The whole file's text (UTF-8). txt is the form save_transcript writes; srt and vtt label each
// cue "speaker: text" and keep markup and "-->" in the text from being read as cue syntax; json
// is a list of {id, speaker, text, timestamp, start, end} with offsets in seconds.
std::string render_transcript(ExportFormat format, const std::vector<TimedLine>& lines,
                              std::optional<std::chrono::system_clock::time_point> broadcast_start);

// One line of the txt form, line feed included.
std::string transcript_text_line(const TranscriptLine& line);

}  // namespace tarnwick::speech
