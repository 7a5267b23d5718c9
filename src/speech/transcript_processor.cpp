#include "speech/transcript_processor.hpp"

#include <opencc.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "channel/ws_service.hpp"
#include "common/handoff_meter.hpp"
#include "common/ids.hpp"
#include "common/time_text.hpp"
#include "common/worker_pool.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/threads.hpp"
#include "speech/transcript_export.hpp"

namespace tarnwick::speech {

namespace {

using namespace std::chrono_literals;

// A speech result never spans more than this; a longer one is a session's clock gone wrong.
constexpr double kMaxSpokenSeconds = 60.0;

// The longest the worker sleeps without a batch. Every batch and the stop wake it at once; the
// bound only has it look again now and then, so an idle program is not woken ten times a second.
constexpr auto kWorkerIdle = std::chrono::seconds(60);
// How long destruction waits for a pass in progress.
constexpr auto kWorkerStopBound = 2s;
// How long a flush waits for the results queued before it.
constexpr auto kDrainBound = 2s;
// Back-end saves run side by side up to this many (a stalled back-end holds up that many lines
// at once before any waits its turn); a save thread left idle for half a minute ends.
constexpr std::size_t kMaxSaveThreads = 64;

// Seconds rounded to two decimals, kept as whole hundredths so equal spans compare exactly.
using SpanKey = std::pair<long long, long long>;

long long hundredths(double seconds) {
  if (!std::isfinite(seconds)) return 0;
  return std::llround(seconds * 100.0);
}

double number_field(const Json& segment, const char* key) {
  if (!segment.is_object()) return 0.0;
  const auto it = segment.find(key);
  if (it == segment.end() || !it->is_number()) return 0.0;
  const double value = it->get<double>();
  return std::isfinite(value) ? value : 0.0;
}

std::string trim_space(const std::string& text) {
  // Unicode-aware enough for speech results: ASCII white space and the ideographic space.
  static const std::string kIdeographicSpace = "\xE3\x80\x80";
  std::size_t begin = 0;
  std::size_t end = text.size();
  auto is_ascii_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  for (;;) {
    if (begin < end && is_ascii_space(text[begin])) {
      ++begin;
    } else if (end - begin >= 3 && text.compare(begin, 3, kIdeographicSpace) == 0) {
      begin += 3;
    } else {
      break;
    }
  }
  for (;;) {
    if (end > begin && is_ascii_space(text[end - 1])) {
      --end;
    } else if (end - begin >= 3 && text.compare(end - 3, 3, kIdeographicSpace) == 0) {
      end -= 3;
    } else {
      break;
    }
  }
  return text.substr(begin, end - begin);
}

std::string viewer_text(const Json& viewer_id) {
  if (viewer_id.is_null()) return "unknown";
  if (viewer_id.is_string()) return viewer_id.get<std::string>();
  return viewer_id.dump();
}

// Only the last component of a name from the page is used, whichever separator it carries, so
// the file always lands inside "out".
std::string plain_file_name(const std::string& name) {
  std::string separators = "/\\";
  if (platform::build_os() == platform::Os::windows) separators += ':';
  const auto pos = name.find_last_of(separators);
  std::string base = pos == std::string::npos ? name : name.substr(pos + 1);
  if (base.empty() || base == "." || base == ".." || base.find('\0') != std::string::npos) {
    throw std::invalid_argument("无效的文件名: " + name);
  }
  return base;
}

struct Batch {
  int device_id = 0;
  std::string speaker;
  Json segments;
  std::int64_t received_ns = 0;  // common::steady_ns() when the result came; 0: not measured
};

struct Segment {
  double start = 0.0;
  double end = 0.0;
  std::string text;
  bool completed = false;
  bool repeat = false;      // already committed when the result came
  bool simplified = false;  // `text` has been through the conversion
};

struct DeviceSpans {
  std::map<SpanKey, std::string> finalized;  // finalized_segments of the device
  double last_finalized_end = 0.0;
};

struct Save {
  Json viewer_id;
  TranscriptLine line;
};

// Counts the back-end saves still running on their threads, so that the end of a broadcast can
// let them arrive before it closes the session.
struct SavesInFlight {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;

  void begin() {
    std::lock_guard<std::mutex> lock(mutex);
    ++count;
  }
  void end() {
    {
      std::lock_guard<std::mutex> lock(mutex);
      --count;
    }
    idle.notify_all();
  }
};

}  // namespace

Json to_json(const TranscriptLine& line) {
  return Json{{"id", line.id},
              {"timestamp", line.timestamp},
              {"speaker", line.speaker},
              {"text", line.text}};
}

// ---------------------------------------------------------------------------------------------

namespace {

// A bare configuration name is looked for in the "opencc" folder beside the program first: the
// Windows build carries its conversion tables there, having no system data folder. Elsewhere the
// folder is absent and OpenCC finds the name in its own data folder.
std::string located(const std::string& config) {
  const std::filesystem::path name(config);
  if (name.has_parent_path()) return config;
  std::error_code ec;
  const std::filesystem::path beside = platform::executable_path().parent_path() / "opencc" / name;
  if (!platform::executable_path().empty() && std::filesystem::exists(beside, ec)) {
    // OpenCC takes file names as UTF-8 on every system.
    const std::u8string utf8 = beside.u8string();
    return std::string(utf8.begin(), utf8.end());
  }
  return config;
}

}  // namespace

struct ChineseConverter::Impl {
  std::string config;
  std::once_flag load_once;
  opencc_t handle = reinterpret_cast<opencc_t>(-1);
  // The converter's own thread safety is not documented; conversions are short.
  std::mutex convert_mutex;

  bool has_handle() const { return handle != reinterpret_cast<opencc_t>(-1); }

  void load() {
    std::call_once(load_once, [this] {
      try {
        handle = opencc_open(located(config).c_str());
      } catch (...) {
        handle = reinterpret_cast<opencc_t>(-1);
      }
      if (!has_handle()) {
        const char* why = opencc_error();
        spdlog::warn("⚠️ OpenCC 初始化失败，文本将不做繁简转换: {}",
                     why ? why : config);
      }
    });
  }
};

ChineseConverter::ChineseConverter(std::string config) : impl_(std::make_unique<Impl>()) {
  impl_->config = std::move(config);
}

ChineseConverter::~ChineseConverter() {
  if (impl_->has_handle()) opencc_close(impl_->handle);
}

bool ChineseConverter::loaded() {
  impl_->load();
  return impl_->has_handle();
}

std::string ChineseConverter::to_simplified(const std::string& text) {
  impl_->load();
  if (!impl_->has_handle() || text.empty()) return text;
  // OpenCC answers a C string, which would end the text at its first NUL byte: each piece
  // between NULs is converted on its own and the NULs are kept.
  std::string result;
  result.reserve(text.size());
  std::lock_guard<std::mutex> lock(impl_->convert_mutex);
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t nul = std::min(text.find('\0', at), text.size());
    const std::string_view piece(text.data() + at, nul - at);
    if (!piece.empty()) {
      char* converted = nullptr;
      try {
        converted = opencc_convert_utf8(impl_->handle, piece.data(), piece.size());
      } catch (...) {
        converted = nullptr;
      }
      if (!converted) return text;
      result += converted;
      opencc_convert_utf8_free(converted);
    }
    if (nul == text.size()) break;
    result += '\0';
    at = nul + 1;
  }
  return result;
}

// ---------------------------------------------------------------------------------------------

struct TranscriptProcessor::State {
  State(channel::WSService& ws, std::shared_ptr<TranscriptStore> store, const common::Clock& clock,
        std::shared_ptr<ChineseConverter> converter)
      : ws(ws), store(std::move(store)), clock(clock), converter(std::move(converter)) {}

  channel::WSService& ws;
  const std::shared_ptr<TranscriptStore> store;
  const common::Clock& clock;
  const std::shared_ptr<ChineseConverter> converter;

  // The transcript state. Broadcasts of commits are made under it so that the front-end sees
  // lines in the order of full_transcript (a broadcast only queues the message).
  mutable std::mutex mutex;
  std::vector<TranscriptLine> transcript;
  // Beside each line of `transcript`: when its speech began and ended, on the wall clock.
  struct Span {
    std::chrono::system_clock::time_point start, end;
  };
  std::vector<Span> spans;
  std::map<int, DeviceSpans> devices;
  std::vector<std::pair<int, PendingLine>> pending;

  mutable std::mutex hooks_mutex;
  PendingView* overlay = nullptr;
  std::function<bool()> is_running_fn;

  mutable std::mutex queue_mutex;
  std::condition_variable queue_cv;
  std::deque<Batch> queue;
  // Batches taken from the queue and not yet processed.
  std::size_t in_flight = 0;
  const std::shared_ptr<SavesInFlight> saves_in_flight = std::make_shared<SavesInFlight>();
  const std::unique_ptr<common::WorkerPool> save_pool = std::make_unique<common::WorkerPool>(
      "transcript-save", common::WorkerPool::Limits{.max_workers = kMaxSaveThreads});
  bool worker_started = false;
  bool worker_running = false;
  bool stopping = false;

  PendingView* overlay_hook() const {
    std::lock_guard<std::mutex> lock(hooks_mutex);
    return overlay;
  }

  bool is_running() const {
    std::function<bool()> fn;
    {
      std::lock_guard<std::mutex> lock(hooks_mutex);
      fn = is_running_fn;
    }
    return fn ? fn() : false;
  }

  Json current_viewer() const { return store ? store->current_viewer_id() : Json(); }

  std::string to_simplified(const std::string& text) const {
    return converter->to_simplified(text);
  }

  // Caller holds `mutex`.
  // `spoken_seconds`: how long the speech took by its session's clock (0 when unknown). The
  // session's clock restarts with each connection, so only the length is taken from it; the
  // line ends on the wall clock when it is committed.
  void commit_locked(const Json& viewer_id, const std::string& speaker, const std::string& text,
                     std::vector<Save>& saves, double spoken_seconds = 0.0) {
    const auto now = clock.system_now();
    const double spoken = std::clamp(spoken_seconds, 0.0, kMaxSpokenSeconds);
    spans.push_back(Span{now - std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                   std::chrono::duration<double>(spoken)),
                         now});
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
    TranscriptLine line;
    line.id = "transcript_" + viewer_text(viewer_id) + "_" + std::to_string(millis) + "_" +
              common::uuid4().substr(0, 7);
    line.timestamp = common::local_second_time(now);
    line.speaker = speaker;
    line.text = text;
    transcript.push_back(line);
    if (!viewer_id.is_null()) saves.push_back(Save{viewer_id, line});
    ws.broadcast("transcript_update", to_json(line));
  }

  // Each save still runs apart from the others, so a slow back-end holds up no later line; the
  // pool only keeps the threads of earlier saves for the next ones. A thread started per line
  // cost the worker more than the rest of the line's work, on the cores the next line's
  // hand-offs need.
  void start_saves(std::vector<Save> saves) const {
    if (!store) return;
    for (auto& save : saves) {
      std::shared_ptr<TranscriptStore> target = store;
      saves_in_flight->begin();
      auto job = [target, tracker = saves_in_flight, save = std::move(save)] {
        struct End {
          SavesInFlight& tracker;
          ~End() { tracker.end(); }
        } end{*tracker};
        target->save_transcript(save.viewer_id, save.line.id, save.line.timestamp,
                                save.line.speaker, save.line.text);
      };
      if (!save_pool->submit(job)) {
        // A pool that cannot take it (its queue full, no thread to be had) must not lose the
        // line: it gets a thread of its own, as before.
        common::spawn("transcript-save", std::move(job));
      }
    }
  }

  void remove_pending_locked(int device_id) {
    for (auto it = pending.begin(); it != pending.end(); ++it) {
      if (it->first == device_id) {
        pending.erase(it);
        return;
      }
    }
  }

  void set_pending_locked(int device_id, PendingLine line) {
    for (auto& entry : pending) {
      if (entry.first == device_id) {
        entry.second = std::move(line);
        return;
      }
    }
    pending.emplace_back(device_id, std::move(line));
  }

  // A final segment that is not yet committed for its device.
  static bool is_new_final(const DeviceSpans& spans, const Segment& s) {
    return s.start >= spans.last_finalized_end &&
           !spans.finalized.contains(SpanKey{hundredths(s.start), hundredths(s.end)});
  }

  // `received_ns`: when the batch's result arrived (0: unknown); each line committed from it is
  // measured from then to its `transcript_update`.
  void process_segments(int device_id, const std::string& speaker, const Json& segments,
                        std::int64_t received_ns = 0) {
    if (!is_running()) return;

    std::vector<Segment> parsed;
    if (segments.is_array()) {
      for (const Json& raw : segments) {
        Segment s;
        s.start = number_field(raw, "start");
        s.end = number_field(raw, "end");
        if (raw.is_object()) {
          const auto text = raw.find("text");
          if (text != raw.end() && text->is_string()) s.text = trim_space(text->get<std::string>());
          const auto completed = raw.find("completed");
          s.completed = completed != raw.end() && completed->is_boolean() && completed->get<bool>();
        }
        if (s.text.empty()) continue;
        parsed.push_back(std::move(s));
      }
    }
    // A long session's results repeat the recent utterances already committed; those would be
    // skipped below, so only the rest go through the conversion (the costliest step per
    // utterance), outside the lock.
    {
      std::lock_guard<std::mutex> lock(mutex);
      const DeviceSpans& spans = devices[device_id];
      for (Segment& s : parsed) s.repeat = s.completed && !is_new_final(spans, s);
    }
    for (Segment& s : parsed) {
      if (s.repeat) continue;
      s.text = to_simplified(s.text);
      s.simplified = true;
    }
    const Json viewer_id = current_viewer();

    std::optional<PendingLine> batch_pending;
    std::vector<Save> saves;
    {
      std::lock_guard<std::mutex> lock(mutex);
      DeviceSpans& spans = devices[device_id];
      for (Segment& s : parsed) {
        if (s.completed) {
          if (is_new_final(spans, s)) {
            // Committed before and forgotten since (a reset between the two looks).
            if (!s.simplified) s.text = to_simplified(s.text);
            spans.finalized.emplace(SpanKey{hundredths(s.start), hundredths(s.end)}, s.text);
            spans.last_finalized_end = s.end;
            commit_locked(viewer_id, speaker, s.text, saves, s.end - s.start);
            common::transcript_handoffs().record_since(received_ns);
          }
          remove_pending_locked(device_id);
        } else {
          batch_pending = PendingLine{speaker, s.text};
          set_pending_locked(device_id, *batch_pending);
        }
      }
    }
    start_saves(std::move(saves));

    if (PendingView* view = overlay_hook()) view->update_overlay_with_pending(batch_pending);
  }

  // Results queued before a flush belong before it: a run's last result, still on the queue
  // when the run ends, is committed by the run's flush instead of staying pending after it.
  void drain_queue() {
    std::unique_lock<std::mutex> lock(queue_mutex);
    if (!worker_running) {
      lock.unlock();
      process_queue();
      return;
    }
    if (!queue_cv.wait_for(lock, kDrainBound,
                           [this] { return stopping || (queue.empty() && in_flight == 0); })) {
      spdlog::warn("转录队列未能在 {} 毫秒内处理完，先提交已有内容",
                   std::chrono::duration_cast<std::chrono::milliseconds>(kDrainBound).count());
    }
  }

  void flush_all() {
    drain_queue();
    const Json viewer_id = current_viewer();
    std::vector<Save> saves;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (pending.empty()) return;
      for (const auto& [device, line] : pending) {
        commit_locked(viewer_id, line.speaker, line.text, saves);
      }
      pending.clear();
    }
    start_saves(std::move(saves));
  }

  void flush_one(int device_id) {
    drain_queue();
    const Json viewer_id = current_viewer();
    std::vector<Save> saves;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto it = pending.begin();
      while (it != pending.end() && it->first != device_id) ++it;
      if (it == pending.end()) return;
      commit_locked(viewer_id, it->second.speaker, it->second.text, saves);
      pending.erase(it);
    }
    start_saves(std::move(saves));
    if (PendingView* view = overlay_hook()) view->update_overlay_with_pending(std::nullopt);
  }

  void process_queue() {
    for (;;) {
      Batch batch;
      {
        std::lock_guard<std::mutex> lock(queue_mutex);
        if (queue.empty() || stopping) return;
        batch = std::move(queue.front());
        queue.pop_front();
        ++in_flight;
      }
      struct Done {
        State& s;
        ~Done() {
          std::lock_guard<std::mutex> lock(s.queue_mutex);
          --s.in_flight;
          s.queue_cv.notify_all();  // a flush may wait for the queue to run dry
        }
      } done{*this};
      process_segments(batch.device_id, batch.speaker, batch.segments, batch.received_ns);
    }
  }

  void run_worker() {
    // A result waits here between the speech client and the event channel.
    platform::prefer_prompt_wakeups();
    std::unique_lock<std::mutex> lock(queue_mutex);
    while (!stopping) {
      lock.unlock();
      try {
        process_queue();
      } catch (const std::exception& e) {
        spdlog::error("队列处理器错误: {}", e.what());
      }
      lock.lock();
      queue_cv.wait_for(lock, kWorkerIdle, [this] { return stopping || !queue.empty(); });
    }
    worker_running = false;
    queue_cv.notify_all();
  }
};

TranscriptProcessor::TranscriptProcessor(channel::WSService& ws,
                                         std::shared_ptr<TranscriptStore> store,
                                         const common::Clock& clock,
                                         std::shared_ptr<ChineseConverter> converter)
    : state_(std::make_shared<State>(
          ws, std::move(store), clock,
          converter ? std::move(converter) : std::make_shared<ChineseConverter>())) {}

TranscriptProcessor::~TranscriptProcessor() {
  std::unique_lock<std::mutex> lock(state_->queue_mutex);
  state_->stopping = true;
  state_->queue_cv.notify_all();
  if (!state_->queue_cv.wait_for(lock, kWorkerStopBound,
                                 [this] { return !state_->worker_running; })) {
    spdlog::warn("转录处理线程未能及时结束");
  }
}

void TranscriptProcessor::set_overlay_service(PendingView* overlay) {
  std::lock_guard<std::mutex> lock(state_->hooks_mutex);
  state_->overlay = overlay;
}

void TranscriptProcessor::set_is_running_fn(std::function<bool()> fn) {
  std::lock_guard<std::mutex> lock(state_->hooks_mutex);
  state_->is_running_fn = std::move(fn);
}

bool TranscriptProcessor::is_running() const { return state_->is_running(); }

void TranscriptProcessor::start_queue_processor() {
  {
    std::lock_guard<std::mutex> lock(state_->queue_mutex);
    if (state_->worker_started || state_->stopping) return;
    state_->worker_started = true;
    state_->worker_running = true;
  }
  common::spawn("transcript", [state = state_] { state->run_worker(); });
}

TranscriptProcessor::Callback TranscriptProcessor::create_callback(int device_id,
                                                                   std::string speaker_name) {
  std::weak_ptr<State> weak = state_;
  return [weak, device_id, speaker = std::move(speaker_name)](const std::string&,
                                                              const Json& segments) {
    const auto state = weak.lock();
    if (!state) return;
    {
      std::lock_guard<std::mutex> lock(state->queue_mutex);
      const std::int64_t received = common::live_measurements() ? common::steady_ns() : 0;
      state->queue.push_back(Batch{device_id, speaker, segments, received});
    }
    state->queue_cv.notify_one();
  };
}

void TranscriptProcessor::process_queue() { state_->process_queue(); }

void TranscriptProcessor::process_segments(int device_id, const std::string& speaker_name,
                                           const Json& segments) {
  state_->process_segments(device_id, speaker_name, segments);
}

std::string TranscriptProcessor::to_simplified(const std::string& text) {
  return state_->to_simplified(text);
}

void TranscriptProcessor::flush_pending_segments() { state_->flush_all(); }

void TranscriptProcessor::flush_pending_for_reconnect(int device_id) {
  state_->flush_one(device_id);
}

bool TranscriptProcessor::save_transcript(const std::string& filename) {
  try {
    const std::string name = plain_file_name(filename);
    const std::vector<TranscriptLine> lines = full_transcript();
    const std::filesystem::path folder = std::filesystem::current_path() / "out";
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / name;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("无法写入文件 " + path.string());
    for (const TranscriptLine& line : lines) out << transcript_text_line(line);
    out.close();
    if (!out) throw std::runtime_error("写入文件失败 " + path.string());
    return true;
  } catch (const std::exception& e) {
    spdlog::error("保存转录失败: {}", e.what());
    return false;
  }
}

void TranscriptProcessor::clear(bool, bool) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->transcript.clear();
  state_->spans.clear();
  state_->devices.clear();
  state_->pending.clear();
}

void TranscriptProcessor::reset_segment_times() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->devices.clear();
}

void TranscriptProcessor::reset_segment_times(int device_id) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->devices.erase(device_id);
}

std::vector<TranscriptLine> TranscriptProcessor::full_transcript() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->transcript;
}

std::vector<TimedLine> TranscriptProcessor::timed_transcript() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<TimedLine> lines;
  lines.reserve(state_->transcript.size());
  for (std::size_t i = 0; i < state_->transcript.size(); ++i) {
    lines.push_back(TimedLine{state_->transcript[i], state_->spans[i].start, state_->spans[i].end});
  }
  return lines;
}

Json TranscriptProcessor::export_transcript(const std::string& format,
                                            const std::string& filename) {
  const auto chosen = export_format(format);
  if (!chosen) return Json{{"success", false}, {"error", "不支持的导出格式: " + format}};
  std::filesystem::path temp;
  try {
    const std::string name = plain_file_name(filename);
    const std::vector<TimedLine> lines = timed_transcript();
    const auto started = state_->store ? state_->store->broadcast_start() : std::nullopt;
    const std::string text = render_transcript(*chosen, lines, started);

    const std::filesystem::path folder = std::filesystem::current_path() / "out";
    std::filesystem::create_directories(folder);
    const std::filesystem::path path = folder / name;
    // Beside the target, so the rename stays on one file system and replaces it in one step.
    temp = folder / ("." + name + "." + common::uuid4().substr(0, 8) + ".tmp");
    {
      std::ofstream out(temp, std::ios::binary | std::ios::trunc);
      if (!out) throw std::runtime_error("无法写入文件 " + temp.string());
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
      out.close();
      if (!out) throw std::runtime_error("写入文件失败 " + temp.string());
    }
    std::filesystem::rename(temp, path);
    spdlog::info("✅ 转录已导出: {} ({} 行)", path.string(), lines.size());
    return Json{{"success", true}, {"path", path.string()}};
  } catch (const std::exception& e) {
    if (!temp.empty()) {
      std::error_code ignored;
      std::filesystem::remove(temp, ignored);
    }
    spdlog::error("导出转录失败: {}", e.what());
    return Json{{"success", false}, {"error", std::string("导出转录失败: ") + e.what()}};
  }
}

std::vector<TranscriptLine> TranscriptProcessor::last_lines(std::size_t count) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const auto& lines = state_->transcript;
  const std::size_t first = lines.size() > count ? lines.size() - count : 0;
  return std::vector<TranscriptLine>(lines.begin() + static_cast<std::ptrdiff_t>(first),
                                     lines.end());
}

std::vector<std::pair<int, PendingLine>> TranscriptProcessor::pending_segments() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->pending;
}

bool TranscriptProcessor::wait_for_saves(std::chrono::milliseconds timeout) const {
  SavesInFlight& saves = *state_->saves_in_flight;
  std::unique_lock<std::mutex> lock(saves.mutex);
  return saves.idle.wait_for(lock, timeout, [&] { return saves.count == 0; });
}

std::size_t TranscriptProcessor::queued_batches() const {
  std::lock_guard<std::mutex> lock(state_->queue_mutex);
  return state_->queue.size() + state_->in_flight;
}

}  // namespace tarnwick::speech
