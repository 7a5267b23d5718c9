// The running transcript of a broadcast: turns the speech sessions' segments into committed
// lines (deduplicated, simplified, announced, stored) and per-device pending lines.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tasks.hpp"
#include "common/transcript.hpp"

namespace tarnwick::channel {
class WSService;
}

namespace tarnwick::speech {

using Json = nlohmann::ordered_json;

using TranscriptLine = common::TranscriptLine;
Json to_json(const TranscriptLine& line);

// The latest interim text of one device.
struct PendingLine {
  std::string speaker;
  std::string text;
  bool operator==(const PendingLine&) const = default;
};

// Where committed lines are kept on the back-end (the session service).
class TranscriptStore {
 public:
  virtual ~TranscriptStore() = default;
  // The viewer whose speech is being transcribed; null when there is none. The id is the
  // back-end's, text or number.
  virtual Json current_viewer_id() = 0;
  // A blocking back-end call; the processor makes it on a background thread, apart from the
  // other lines' saves.
  virtual void save_transcript(const Json& viewer_id, const std::string& item_id,
                               const std::string& timestamp, const std::string& speaker,
                               const std::string& text) = 0;
  // When the broadcast in progress began; nullopt when unknown. Exports count offsets from it.
  virtual std::optional<std::chrono::system_clock::time_point> broadcast_start() {
    return std::nullopt;
  }
};

// Shows the pending line and the tail of the transcript (the subtitle overlay). Must not throw
// and must not call back into the processor while being called.
class PendingView {
 public:
  virtual ~PendingView() = default;
  virtual void update_overlay_with_pending(const std::optional<PendingLine>& pending) = 0;
};

// Traditional to simplified Chinese through OpenCC, loaded on first use. Loading is tried once:
// without the library's configuration texts pass through unchanged. Any thread.
class ChineseConverter {
 public:
  explicit ChineseConverter(std::string config = "t2s.json");
  ~ChineseConverter();
  ChineseConverter(const ChineseConverter&) = delete;
  ChineseConverter& operator=(const ChineseConverter&) = delete;

  std::string to_simplified(const std::string& text);
  // Whether a converter is loaded (loads it when not yet tried).
  bool loaded();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The device id of a test-file run; real devices use their PortAudio index.
inline constexpr int kTestFileDeviceId = 0;

struct TimedLine;

class TranscriptProcessor : public common::TranscriptSource {
 public:
  // `store` may be null: nothing is saved on the back-end. Saves in flight keep it alive.
  // `converter` null: a converter of "t2s.json" of the processor's own.
  TranscriptProcessor(channel::WSService& ws, std::shared_ptr<TranscriptStore> store,
                      const common::Clock& clock = common::real_clock(),
                      std::shared_ptr<ChineseConverter> converter = nullptr);
  // Stops the worker, waiting (bounded) for a pass in progress.
  ~TranscriptProcessor();
  TranscriptProcessor(const TranscriptProcessor&) = delete;
  TranscriptProcessor& operator=(const TranscriptProcessor&) = delete;

  void set_overlay_service(PendingView* overlay);
  // Answers whether transcription is running; without one nothing is ever processed.
  void set_is_running_fn(std::function<bool()> fn);
  bool is_running() const;

  // Starts the worker thread (once; later calls do nothing). It wakes as soon as a batch is
  // queued and at the latest every 100 ms.
  void start_queue_processor();

  // The function a transcription client calls with each result: `(full_text, segments)`, where
  // segments is a list of ASR segments {text, start, end, completed}. It only queues the batch.
  using Callback = std::function<void(const std::string& full_text, const Json& segments)>;
  Callback create_callback(int device_id, std::string speaker_name);

  // Handles the queued batches in order. A batch whose processing throws is lost and the
  // exception passes on; the batches behind it stay queued.
  void process_queue();
  void process_segments(int device_id, const std::string& speaker_name, const Json& segments);

  std::string to_simplified(const std::string& text);

  // Commit pending lines as transcript lines without the time and key tests.
  void flush_pending_segments();
  void flush_pending_for_reconnect(int device_id);

  // Writes the transcript into "out/<name>" below the working directory; only the last
  // component of `filename` is used. False (and logged) on failure.
  bool save_transcript(const std::string& filename);
  // Writes the transcript as `format` ("txt", "srt", "vtt" or "json") into "out/<name>" under
  // the same name rule, through a temporary file renamed into place, so a crash never leaves
  // half a file. {success: true, path} or {success: false, error}.
  Json export_transcript(const std::string& format, const std::string& filename);

  // Empties the transcript, the committed spans and the pending lines; the queue stays. The
  // arguments are accepted for the bridge's sake: the AI services clear their own histories.
  void clear(bool clear_bg = true, bool clear_questions = true);

  // Every new speech session counts time from zero: forget the committed spans of every device,
  // or of one.
  void reset_segment_times();
  void reset_segment_times(int device_id);

  // A consistent copy.
  std::vector<TranscriptLine> full_transcript() const override;
  // The same lines with the wall-clock stretch of each one's speech.
  std::vector<TimedLine> timed_transcript() const;
  // A consistent copy of the last `count` lines, oldest first (all of them when there are
  // fewer): what a reader that shows only the tail needs, at a cost that does not grow with the
  // broadcast.
  std::vector<TranscriptLine> last_lines(std::size_t count) const;
  // Pending lines in the order their devices first got one.
  std::vector<std::pair<int, PendingLine>> pending_segments() const;
  // Batches queued or being processed.
  std::size_t queued_batches() const;
  // Waits until every back-end save of a committed line has ended (false after `timeout`).
  bool wait_for_saves(std::chrono::milliseconds timeout) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::speech
