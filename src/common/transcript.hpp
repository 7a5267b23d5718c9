// The committed transcript as every subsystem sees it: the speech side writes it, the AI services
// read it, both through these two types.
#pragma once

#include <string>
#include <vector>

namespace tarnwick::common {

// One committed line of the transcript; also the payload of `transcript_update`.
struct TranscriptLine {
  std::string id;
  std::string timestamp;  // local time of the commit, "2025-03-07 09:05:01"
  std::string speaker;
  std::string text;  // simplified Chinese
  bool operator==(const TranscriptLine&) const = default;
};

// Where the AI services read the live transcript; the transcript processor is the real one.
class TranscriptSource {
 public:
  virtual ~TranscriptSource() = default;
  // A consistent copy of every line since the last clear, oldest first. Any thread.
  virtual std::vector<TranscriptLine> full_transcript() const = 0;
};

}  // namespace tarnwick::common
