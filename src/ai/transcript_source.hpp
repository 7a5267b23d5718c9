// The live transcript as the AI services read it, and the two ways they render it for a
// workflow. The transcript processor is the real source; tests and stand-ins fill a
// MemoryTranscript.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/transcript.hpp"

namespace tarnwick::ai {

using TranscriptLine = common::TranscriptLine;
using TranscriptSource = common::TranscriptSource;

// A transcript held in memory, safe to fill from one thread while another reads it.
class MemoryTranscript : public TranscriptSource {
 public:
  std::vector<TranscriptLine> full_transcript() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  void append(TranscriptLine line) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.push_back(std::move(line));
  }
  void assign(std::vector<TranscriptLine> lines) {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_ = std::move(lines);
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TranscriptLine> lines_;
};

// "[timestamp] [speaker]: text" per line, joined with "\n"; lines before `from` are left out.
inline std::string timed_lines(const std::vector<TranscriptLine>& lines, std::size_t from = 0) {
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += '\n';
    out += "[" + lines[i].timestamp + "] [" + lines[i].speaker + "]: " + lines[i].text;
  }
  return out;
}

// "[speaker]: text" per line, joined with "\n".
inline std::string plain_lines(const std::vector<TranscriptLine>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += "[" + lines[i].speaker + "]: " + lines[i].text;
  }
  return out;
}

}  // namespace tarnwick::ai
