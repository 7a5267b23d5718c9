#include "speech/transcript_export.hpp"

#include <algorithm>
#include <cstdio>

#include "common/text.hpp"

namespace tarnwick::speech {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

// Invisible, and enough to keep a subtitle reader from seeing a tag or a timing arrow.
constexpr std::string_view kZeroWidthSpace = "\xE2\x80\x8B";

// Line breaks of any kind end a cue's text line early (and a blank one ends the cue): a cue is
// one line.
std::string one_line(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      out += ' ';
    } else if (text.compare(i, 3, "\xE2\x80\xA8") == 0 || text.compare(i, 3, "\xE2\x80\xA9") == 0) {
      out += ' ';  // U+2028, U+2029
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// SRT has no escapes; players read <i>, <font …>, {\an8} and a second "-->" as syntax. A
// zero-width space after the opening character leaves the text looking as it was said.
std::string srt_text(std::string_view raw) {
  const std::string text = one_line(raw);
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text.compare(i, 3, "-->") == 0) {
      out += "--";
      out += kZeroWidthSpace;
      out += '>';
      i += 2;
    } else if (text[i] == '<') {
      out += '<';
      out += kZeroWidthSpace;
    } else if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '\\') {
      out += '{';
      out += kZeroWidthSpace;
    } else {
      out += text[i];
    }
  }
  return out;
}

// WebVTT's own escapes; with ">" escaped no "-->" is left in a cue.
std::string vtt_text(std::string_view raw) {
  const std::string text = one_line(raw);
  std::string out;
  out.reserve(text.size() + 8);
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string clock_text(std::int64_t ms, char fraction_separator) {
  const std::int64_t hours = ms / 3'600'000;
  const int minutes = static_cast<int>(ms / 60'000 % 60);
  const int seconds = static_cast<int>(ms / 1000 % 60);
  const int millis = static_cast<int>(ms % 1000);
  char text[48];
  std::snprintf(text, sizeof text, "%02lld:%02d:%02d%c%03d", static_cast<long long>(hours), minutes,
                seconds, fraction_separator, millis);
  return text;
}

std::string render_txt(const std::vector<TimedLine>& lines) {
  std::string out;
  for (const TimedLine& l : lines) out += transcript_text_line(l.line);
  return out;
}

std::string render_srt(const std::vector<TimedLine>& lines, const std::vector<CueTimes>& cues) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += std::to_string(i + 1) + "\n";
    out += clock_text(cues[i].start_ms, ',') + " --> " + clock_text(cues[i].end_ms, ',') + "\n";
    out += srt_text(lines[i].line.speaker) + ": " + srt_text(lines[i].line.text) + "\n\n";
  }
  return out;
}

std::string render_vtt(const std::vector<TimedLine>& lines, const std::vector<CueTimes>& cues) {
  std::string out = "WEBVTT\n\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    out += clock_text(cues[i].start_ms, '.') + " --> " + clock_text(cues[i].end_ms, '.') + "\n";
    out += vtt_text(lines[i].line.speaker) + ": " + vtt_text(lines[i].line.text) + "\n\n";
  }
  return out;
}

std::string render_json(const std::vector<TimedLine>& lines, const std::vector<CueTimes>& cues) {
  Json list = Json::array();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const TranscriptLine& l = lines[i].line;
    list.push_back(Json{{"id", l.id},
                        {"speaker", l.speaker},
                        {"text", l.text},
                        {"timestamp", l.timestamp},
                        {"start", static_cast<double>(cues[i].start_ms) / 1000.0},
                        {"end", static_cast<double>(cues[i].end_ms) / 1000.0}});
  }
  // Text that is not UTF-8 must not cost the whole export.
  return list.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace

std::optional<ExportFormat> export_format(std::string_view name) {
  const std::string lower = common::ascii_lower(name);
  if (lower == "txt") return ExportFormat::txt;
  if (lower == "srt") return ExportFormat::srt;
  if (lower == "vtt") return ExportFormat::vtt;
  if (lower == "json") return ExportFormat::json;
  return std::nullopt;
}

std::string transcript_text_line(const TranscriptLine& line) {
  return "[" + line.timestamp + "] [" + line.speaker + "]: " + line.text + "\n";
}

std::vector<CueTimes> cue_times(
    const std::vector<TimedLine>& lines,
    std::optional<std::chrono::system_clock::time_point> broadcast_start) {
  std::vector<CueTimes> cues;
  if (lines.empty()) return cues;
  // A broadcast start after the first line (the back-end's clock ahead of ours) would give
  // negative offsets: the first line is then the origin.
  auto origin = lines.front().start;
  if (broadcast_start && *broadcast_start < origin) origin = *broadcast_start;
  cues.reserve(lines.size());
  std::int64_t previous_end = 0;
  for (const TimedLine& l : lines) {
    const std::int64_t start = duration_cast<milliseconds>(l.start - origin).count();
    const std::int64_t end = duration_cast<milliseconds>(l.end - origin).count();
    CueTimes cue;
    cue.start_ms = std::max(start, previous_end);
    cue.end_ms = std::max(end, cue.start_ms + kMinCueMs);
    previous_end = cue.end_ms;
    cues.push_back(cue);
  }
  return cues;
}

std::string render_transcript(
    ExportFormat format, const std::vector<TimedLine>& lines,
    std::optional<std::chrono::system_clock::time_point> broadcast_start) {
  if (format == ExportFormat::txt) return render_txt(lines);
  const std::vector<CueTimes> cues = cue_times(lines, broadcast_start);
  switch (format) {
    case ExportFormat::srt:
      return render_srt(lines, cues);
    case ExportFormat::vtt:
      return render_vtt(lines, cues);
    case ExportFormat::json:
      return render_json(lines, cues);
    case ExportFormat::txt:
      break;
  }
  return render_txt(lines);
}

}  // namespace tarnwick::speech
