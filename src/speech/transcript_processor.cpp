#include "speech/transcript_processor.hpp"

#include <opencc.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "channel/ws_service.hpp"
#include "common/ids.hpp"
#include "common/time_text.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"

namespace tarnwick::speech {

namespace {

using namespace std::chrono_literals;

// The longest the worker sleeps without a batch; a queued batch wakes it at once.
constexpr auto kWorkerIdle = 100ms;
// How long destruction waits for a pass in progress.
constexpr auto kWorkerStopBound = 2s;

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
};

struct Segment {
  double start = 0.0;
  double end = 0.0;
  std::string text;
  bool completed = false;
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
  std::lock_guard<std::mutex> lock(impl_->convert_mutex);
  char* converted = nullptr;
  try {
    converted = opencc_convert_utf8(impl_->handle, text.data(), text.size());
  } catch (...) {
    converted = nullptr;
  }
  if (!converted) return text;
  std::string result(converted);
  opencc_convert_utf8_free(converted);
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
  void commit_locked(const Json& viewer_id, const std::string& speaker, const std::string& text,
                     std::vector<Save>& saves) {
    const auto now = clock.system_now();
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

  void start_saves(std::vector<Save> saves) const {
    if (!store) return;
    for (auto& save : saves) {
      std::shared_ptr<TranscriptStore> target = store;
      saves_in_flight->begin();
      common::spawn("transcript-save", [target, tracker = saves_in_flight, save = std::move(save)] {
        struct End {
          SavesInFlight& tracker;
          ~End() { tracker.end(); }
        } end{*tracker};
        target->save_transcript(save.viewer_id, save.line.id, save.line.timestamp,
                                save.line.speaker, save.line.text);
      });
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

  void process_segments(int device_id, const std::string& speaker, const Json& segments) {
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
        s.text = to_simplified(s.text);
        parsed.push_back(std::move(s));
      }
    }
    const Json viewer_id = current_viewer();

    std::optional<PendingLine> batch_pending;
    std::vector<Save> saves;
    {
      std::lock_guard<std::mutex> lock(mutex);
      DeviceSpans& spans = devices[device_id];
      for (const Segment& s : parsed) {
        if (s.completed) {
          const SpanKey key{hundredths(s.start), hundredths(s.end)};
          if (s.start >= spans.last_finalized_end && !spans.finalized.contains(key)) {
            spans.finalized.emplace(key, s.text);
            spans.last_finalized_end = s.end;
            commit_locked(viewer_id, speaker, s.text, saves);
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

  void flush_all() {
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
        }
      } done{*this};
      process_segments(batch.device_id, batch.speaker, batch.segments);
    }
  }

  void run_worker() {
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
      state->queue.push_back(Batch{device_id, speaker, segments});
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
    for (const TranscriptLine& line : lines) {
      out << "[" << line.timestamp << "] [" << line.speaker << "]: " << line.text << "\n";
    }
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
