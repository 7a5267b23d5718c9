#include "speech/recording_service.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include <spdlog/spdlog.h>

#include "backend/session_service.hpp"
#include "common/handoff_meter.hpp"
#include "common/text.hpp"
#include "common/time_text.hpp"
#include "platform/threads.hpp"
#include "speech/audio_input.hpp"
#include "speech/transcript_processor.hpp"
#include "speech/transcription_client.hpp"

namespace tarnwick::speech {

namespace {

using namespace std::chrono_literals;

class SpeechServiceClient final : public RecordingClient {
 public:
  explicit SpeechServiceClient(VolcengineTranscriptionClient::Options options)
      : client_(std::move(options)) {}
  void run() override { client_(); }
  void close_websocket(const std::string& reason) override { client_.close_websocket(reason); }
  bool is_shutdown_complete() const override { return client_.is_shutdown_complete(); }
  bool is_expected_shutdown_exception(const std::exception& error) const override {
    return client_.is_expected_shutdown_exception(error);
  }
  bool has_stream() const override { return client_.has_stream(); }
  std::optional<std::string> stop_reason() const override { return client_.get_stop_reason(); }

 private:
  VolcengineTranscriptionClient client_;
};

class SessionServiceLink final : public BroadcastLink {
 public:
  explicit SessionServiceLink(std::shared_ptr<backend::SessionService> session)
      : session_(std::move(session)) {}
  std::timed_mutex& transcription_transition_lock() override {
    return session_->transcription_transition_lock();
  }
  Json current_session_id() override { return session_->current_session_id(); }
  Json create_session() override { return session_->create_session(); }
  Json create_viewer(const std::string& viewer_name) override {
    return session_->create_viewer(viewer_name);
  }
  Json current_viewer_id() override { return session_->current_viewer_id(); }
  void set_current_viewer_id(Json viewer_id) override {
    session_->set_current_viewer_id(std::move(viewer_id));
  }

 private:
  std::shared_ptr<backend::SessionService> session_;
};

class SessionTranscriptStore final : public TranscriptStore {
 public:
  explicit SessionTranscriptStore(std::shared_ptr<backend::SessionService> session)
      : session_(std::move(session)) {}
  Json current_viewer_id() override { return session_->current_viewer_id(); }
  void save_transcript(const Json& viewer_id, const std::string& item_id,
                       const std::string& timestamp, const std::string& speaker,
                       const std::string& text) override {
    session_->save_transcript(viewer_id, item_id, timestamp, speaker, text);
  }
  std::optional<std::chrono::system_clock::time_point> broadcast_start() override {
    const Json start = session_->current_session_start_time();
    if (!start.is_string()) return std::nullopt;
    return common::parse_iso8601(start.get<std::string>());
  }

 private:
  std::shared_ptr<backend::SessionService> session_;
};

// Errors that only report the connection closing under a stop, in the texts the WebSocket layer
// and the client use; checked besides the client's own test.
bool is_connection_closing_exception(const std::exception& error) {
  static const char* const kMarks[] = {"connection is closing", "connection closed",
                                       "no close frame received", "close message",
                                       "websocket connection is closed"};
  const std::string text = common::ascii_lower(error.what());
  return std::any_of(std::begin(kMarks), std::end(kMarks),
                     [&](const char* mark) { return text.find(mark) != std::string::npos; });
}

bool is_expected_shutdown(const std::shared_ptr<RecordingClient>& client,
                          const std::exception& error) {
  try {
    if (client && client->is_expected_shutdown_exception(error)) return true;
    return is_connection_closing_exception(error);
  } catch (...) {
    return false;
  }
}

std::string join_ids(const std::vector<int>& ids) {
  std::string text = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(ids[i]);
  }
  return text + "]";
}

Json failure(const std::string& message) { return Json{{"success", false}, {"message", message}}; }

// Polls a condition every 100 ms of real time for at most `limit`: these waits are for other
// threads to finish, not part of any schedule.
template <typename Condition>
bool poll_until(Condition condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

}  // namespace

std::shared_ptr<TranscriptStore> session_transcript_store(
    std::shared_ptr<backend::SessionService> session) {
  return std::make_shared<SessionTranscriptStore>(std::move(session));
}

ClientFactory speech_service_clients(std::function<SpeechEndpoint()> endpoint) {
  return [endpoint](const ClientRequest& request) -> std::shared_ptr<RecordingClient> {
    SpeechEndpoint where = endpoint();
    VolcengineTranscriptionClient::Options o;
    o.api_key = std::move(where.api_key);
    o.url = std::move(where.url);
    o.transcription_callback = request.transcription_callback;
    o.input_device_index = request.input_device_index;
    o.audio_file = request.audio_file;
    o.file_start_frame = request.file_start_frame;
    o.probe = request.probe;
    // A file the decoder cannot play is refused here, with the decoder's reason, so the start
    // answers the failure instead of succeeding and logging it from the run.
    if (o.audio_file) (void)open_file_source(*o.audio_file);
    return make_speech_service_client(std::move(o));
  };
}

std::shared_ptr<RecordingClient> make_speech_service_client(
    VolcengineTranscriptionClient::Options options) {
  return std::make_shared<SpeechServiceClient>(std::move(options));
}

std::shared_ptr<BroadcastLink> link_session_service(
    std::shared_ptr<backend::SessionService> session) {
  return std::make_shared<SessionServiceLink>(std::move(session));
}

// A device worker thread; it counts as alive until its function has returned.
struct Worker {
  common::StopSignal ended;
};

namespace {
thread_local const Worker* t_current_worker = nullptr;

// What the health view and the level meters know of one device over a run; kept across its
// reconnects.
struct DeviceHealth {
  std::string speaker;
  std::shared_ptr<AudioProbe> probe = std::make_shared<AudioProbe>();
  std::atomic<bool> has_level{false};
  std::atomic<double> rms_db{kLevelFloorDb};
  std::atomic<double> peak_db{kLevelFloorDb};
  std::atomic<std::int64_t> last_result_ns{0};  // steady_ns(); 0 before the first result
  std::atomic<int> reconnects{0};
  // Results of every client of the run, and a silence watch's verdict on the current client.
  std::atomic<std::uint64_t> results{0};
  std::atomic<bool> silenced{false};
  std::unique_ptr<net::FeedStatus> feed;
  // The stop reason of the device's last client once it has gone (under the service's mutex).
  std::optional<std::string> last_stop_reason;
};

double tenths(double db) { return std::round(db * 10.0) / 10.0; }
}  // namespace

struct RecordingService::State : std::enable_shared_from_this<State> {
  State(std::shared_ptr<BroadcastLink> s, TranscriptProcessor& t, ClientFactory f,
        const common::Clock& c)
      : session(std::move(s)), tp(t), factory(std::move(f)), clock(c) {}

  std::shared_ptr<BroadcastLink> session;
  TranscriptProcessor& tp;
  ClientFactory factory;
  const common::Clock& clock;

  // Written under `mutex`, read anywhere.
  std::atomic<bool> running{false};
  // Set by a stop: every pause of the run ends at once.
  common::StopSignal stopping;

  mutable std::mutex mutex;
  std::map<int, std::shared_ptr<RecordingClient>> clients;
  std::map<int, std::shared_ptr<Worker>> client_threads;
  std::map<std::string, std::string> current_speaker_names;
  std::map<int, int> reconnect_attempts;
  // Kept for the service's life once made, so a firing timer never outlives its object.
  std::map<int, std::unique_ptr<common::OneShotTimer>> reconnect_timers;
  std::map<int, std::unique_ptr<common::OneShotTimer>> silence_timers;
  Json audio_devices = Json::array();
  std::shared_ptr<AiServicesHook> ai;
  std::shared_ptr<ui::Window> window;
  net::BroadcastFn sink;
  std::map<int, std::shared_ptr<DeviceHealth>> health;
  // The run plays a test file (and which); set under `mutex` at its start.
  bool test_file_run = false;
  std::optional<std::string> file_path;

  std::shared_ptr<AiServicesHook> ai_services() const {
    std::lock_guard<std::mutex> lock(mutex);
    return ai;
  }

  std::shared_ptr<RecordingClient> client_of(int device_id) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = clients.find(device_id);
    return it == clients.end() ? nullptr : it->second;
  }

  bool workers_alive() const {
    std::lock_guard<std::mutex> lock(mutex);
    return std::any_of(client_threads.begin(), client_threads.end(),
                       [](const auto& entry) { return !entry.second->ended.is_set(); });
  }

  // True when a stop came during the pause.
  bool pause(common::Clock::duration d) { return clock.wait_for(stopping, d); }

  ClientRequest request_for(int device_id, const std::string& speaker,
                            std::optional<std::string> audio_file) {
    ClientRequest r;
    r.device_id = device_id;
    r.speaker_name = speaker;
    if (audio_file) {
      r.audio_file = std::move(audio_file);
    } else {
      r.input_device_index = device_id;
    }
    auto queue = tp.create_callback(device_id, speaker);
    const auto device = health_of(device_id, speaker);
    r.probe = device->probe;
    r.file_start_frame = device->probe->frames_sent.load(std::memory_order_relaxed) *
                         VolcengineTranscriptionClient::CHUNK_SIZE;
    r.transcription_callback = [queue = std::move(queue), device](
                                   const std::string& full_text,
                                   const std::vector<AsrSegment>& segments) {
      device->last_result_ns.store(common::steady_ns(), std::memory_order_relaxed);
      device->results.fetch_add(1, std::memory_order_relaxed);
      device->feed->set(net::FeedState::connected, "正在识别");
      Json list = Json::array();
      for (const AsrSegment& s : segments) list.push_back(to_json(s));
      queue(full_text, list);
    };
    return r;
  }

  // The device's health record, made on its first client of the run.
  std::shared_ptr<DeviceHealth> health_of(int device_id, const std::string& speaker) {
    std::lock_guard<std::mutex> lock(mutex);
    auto& slot = health[device_id];
    if (slot) return slot;
    slot = std::make_shared<DeviceHealth>();
    slot->speaker = speaker;
    std::weak_ptr<State> owner = weak_from_this();
    slot->feed = std::make_unique<net::FeedStatus>(
        device_id == kTestFileDeviceId && test_file_run ? std::string("test_file")
                                                        : "device_" + std::to_string(device_id),
        [owner](const std::string& type, const Json& data) {
          const auto self = owner.lock();
          if (!self) return;
          net::BroadcastFn to_page;
          {
            std::lock_guard<std::mutex> lock(self->mutex);
            to_page = self->sink;
          }
          if (to_page) to_page(type, data);
        },
        clock);
    if (common::live_measurements()) {
      // Runs on the reader thread: only atomics and a queued broadcast.
      std::weak_ptr<DeviceHealth> weak = slot;
      slot->probe->on_level = [weak, owner, device_id](const AudioLevel& level) {
        const auto device = weak.lock();
        if (!device) return;
        device->rms_db.store(level.rms_db, std::memory_order_relaxed);
        device->peak_db.store(level.peak_db, std::memory_order_relaxed);
        device->has_level.store(true, std::memory_order_relaxed);
        const auto self = owner.lock();
        if (!self) return;
        net::BroadcastFn to_page;
        {
          std::lock_guard<std::mutex> lock(self->mutex);
          to_page = self->sink;
        }
        if (to_page) {
          to_page("audio_level", Json{{"device_id", device_id},
                                      {"rms", tenths(level.rms_db)},
                                      {"peak", tenths(level.peak_db)}});
        }
      };
    }
    return slot;
  }

  std::shared_ptr<DeviceHealth> device_of(int device_id) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = health.find(device_id);
    return it == health.end() ? nullptr : it->second;
  }

  void report(int device_id, net::FeedState state, const std::string& detail) {
    if (const auto device = device_of(device_id)) device->feed->set(state, detail);
  }

  // A session that takes audio and answers nothing at all is as dead as a dropped one: once
  // the limit has passed with audio sent and no result, the client is closed and replaced
  // through the reconnect schedule.
  void arm_silence_watch(int device_id, const std::shared_ptr<RecordingClient>& client) {
    const auto device = device_of(device_id);
    if (!device) return;
    const std::uint64_t results_before = device->results.load(std::memory_order_relaxed);
    const std::uint64_t frames_before = device->probe->frames_sent.load(std::memory_order_relaxed);
    common::OneShotTimer* timer = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto& slot = silence_timers[device_id];
      if (!slot) {
        slot = std::make_unique<common::OneShotTimer>("rec-silent-" + std::to_string(device_id),
                                                      clock);
      }
      timer = slot.get();
    }
    std::weak_ptr<State> weak = weak_from_this();
    std::weak_ptr<RecordingClient> watched = client;
    timer->start(net::kSpeechSilenceLimit, [weak, watched, device, device_id, results_before,
                                            frames_before] {
      const auto self = weak.lock();
      const auto current = watched.lock();
      if (!self || !current || !self->running || self->client_of(device_id) != current) return;
      if (device->results.load(std::memory_order_relaxed) != results_before) return;
      if (device->probe->frames_sent.load(std::memory_order_relaxed) == frames_before) return;
      const auto seconds =
          std::chrono::duration_cast<std::chrono::seconds>(net::kSpeechSilenceLimit);
      spdlog::warn(
          "⚠️ 设备 {} 已发送 {} 秒音频但没有任何识别结果，准备重连",
          device_id, seconds.count());
      device->silenced = true;
      device->feed->set(net::FeedState::silent,
                        fmt::format("已发送 {} 秒音频但没有任何识别结果", seconds.count()));
      try {
        current->close_websocket(STOP_REASON_RECONNECT);
      } catch (const std::exception& e) {
        spdlog::error("❌ 设备 {} 关闭无响应的连接失败: {}", device_id, e.what());
      }
    });
  }

  void cancel_silence_watch(int device_id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = silence_timers.find(device_id);
    if (it != silence_timers.end()) it->second->cancel();
  }

  // Whether the silence watch closed the device's client (and forgets it).
  bool take_silenced(int device_id) {
    const auto device = device_of(device_id);
    return device && device->silenced.exchange(false);
  }

  void note_stop_reason(int device_id, const std::shared_ptr<RecordingClient>& client) {
    if (!client) return;
    std::optional<std::string> reason;
    try {
      reason = client->stop_reason();
    } catch (...) {
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = health.find(device_id); it != health.end()) it->second->last_stop_reason = reason;
  }

  std::string speaker_for(int device_id) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = current_speaker_names.find(std::to_string(device_id));
    return it != current_speaker_names.end() ? it->second : "设备" + std::to_string(device_id);
  }

  // Under `mutex`.
  void spawn_worker_locked(int device_id, void (State::*body)(int)) {
    auto worker = std::make_shared<Worker>();
    client_threads[device_id] = worker;
    auto self = shared_from_this();
    common::spawn("rec-dev-" + std::to_string(device_id), [self, worker, device_id, body] {
      t_current_worker = worker.get();
      // Results are passed on from this thread's loop: they may not wait out a busy program's
      // time slice.
      platform::prefer_prompt_wakeups();
      try {
        (self.get()->*body)(device_id);
      } catch (const std::exception& e) {
        spdlog::error("❌ 设备 {} 的工作线程出错: {}", device_id, e.what());
      }
      worker->ended.set();
    });
  }

  // ---- starting ----

  void start_devices(const std::vector<int>& selected, const Json& devices) {
    std::vector<int> invalid;
    for (int id : selected) {
      const bool known = std::any_of(devices.begin(), devices.end(), [id](const Json& d) {
        return d.is_object() && d.contains("index") && d["index"].is_number_integer() &&
               d["index"].get<int>() == id;
      });
      if (!known) invalid.push_back(id);
    }
    if (!invalid.empty()) throw std::runtime_error("无效的设备索引: " + join_ids(invalid));
    if (devices.empty()) throw std::runtime_error("未检测到可用音频设备");

    int started = 0;
    for (int id : selected) {
      auto client = factory(request_for(id, speaker_for(id), std::nullopt));
      std::lock_guard<std::mutex> lock(mutex);
      clients[id] = std::move(client);
      spawn_worker_locked(id, &State::run_client);
      ++started;
    }
    if (started == 0) throw std::runtime_error("未能启动任何音频设备");
  }

  void start_test_file(const std::string& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
      spdlog::error("文件不存在: {}", path);
      throw std::runtime_error("文件不存在: " + path);
    }
    try {
      std::string speaker = "测试音频";
      {
        std::lock_guard<std::mutex> lock(mutex);
        auto it = current_speaker_names.find("0");
        if (it != current_speaker_names.end()) speaker = it->second;
      }
      {
        std::lock_guard<std::mutex> lock(mutex);
        test_file_run = true;
        file_path = path;
      }
      auto client = factory(request_for(kTestFileDeviceId, speaker, path));
      std::lock_guard<std::mutex> lock(mutex);
      clients[kTestFileDeviceId] = std::move(client);
      spawn_worker_locked(kTestFileDeviceId, &State::run_client_with_file);
    } catch (const std::exception& e) {
      spdlog::error("处理测试文件失败: {}", e.what());
      throw;
    }
  }

  // ---- the runs ----

  void arm_stability_timer(int device_id) {
    common::OneShotTimer* timer = nullptr;
    {
      std::lock_guard<std::mutex> lock(mutex);
      auto& slot = reconnect_timers[device_id];
      if (!slot) {
        slot = std::make_unique<common::OneShotTimer>("rec-stable-" + std::to_string(device_id),
                                                      clock);
      }
      timer = slot.get();
    }
    std::weak_ptr<State> weak = weak_from_this();
    timer->start(RECONNECT_POLICY.stable_after, [weak, device_id] {
      auto self = weak.lock();
      if (!self) return;
      bool stable = false;
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        if (self->running && self->clients.count(device_id) > 0) {
          self->reconnect_attempts[device_id] = 0;
          stable = true;
          spdlog::info("✅ 设备 {} 连接已稳定，重连计数已重置", device_id);
        }
      }
      if (stable) self->report(device_id, net::FeedState::connected, "连接已稳定");
    });
  }

  void cancel_stability_timer(int device_id) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = reconnect_timers.find(device_id);
    if (it != reconnect_timers.end()) it->second->cancel();
  }

  void forget_client(int device_id, const std::shared_ptr<RecordingClient>& client) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = clients.find(device_id);
    if (it != clients.end() && it->second == client) clients.erase(it);
  }

  void run_client(int device_id) {
    const auto client = client_of(device_id);
    bool reconnect = false;
    try {
      if (!client || !client->has_stream()) {
        throw std::runtime_error("设备" + std::to_string(device_id) + "的音频流未能打开");
      }
      spdlog::info("🎙️ 设备 {} 已就绪，开始转录", device_id);
      arm_stability_timer(device_id);
      arm_silence_watch(device_id, client);
      client->run();
      note_stop_reason(device_id, client);
      // Only a run that itself lasted the stable period restores the budget; a timer left
      // running through the pauses would reset it while the device keeps failing.
      cancel_stability_timer(device_id);
      cancel_silence_watch(device_id);
      if (running) {
        spdlog::warn("⚠️ 设备 {} 的录音意外结束，准备重连", device_id);
        reconnect = true;
      }
    } catch (const std::exception& e) {
      cancel_stability_timer(device_id);
      cancel_silence_watch(device_id);
      note_stop_reason(device_id, client);
      if (is_expected_shutdown(client, e)) {
        spdlog::info("设备 {} 已正常完成停止阶段", device_id);
      } else {
        spdlog::error("❌ 设备 {} 转录出错: {}", device_id, e.what());
        reconnect = running;
      }
    }
    // The watch closed it with the reason "reconnect", which the run takes for a stop.
    if (take_silenced(device_id) && running) reconnect = true;
    if (reconnect) {
      try {
        try_reconnect(device_id);
      } catch (const std::exception& e) {
        spdlog::error("❌ 设备 {} 重连出错: {}", device_id, e.what());
      }
    }
    if (!running) {
      tp.flush_pending_segments();
      forget_client(device_id, client);
    }
  }

  // A run whose connection drops mid-file reconnects on the devices' schedule and goes on from
  // the last audio the service took; only the end of the file (or a stop) ends it.
  void run_client_with_file(int device_id) {
    auto client = client_of(device_id);
    int attempts = 0;
    for (;;) {
      bool finished = false;
      try {
        if (!client) throw std::runtime_error("测试文件的客户端已不存在");
        client->run();
        // A connection that went under the run ends it as a remote close (or an error).
        finished = client->stop_reason() != std::optional<std::string>(STOP_REASON_REMOTE_CLOSE);
      } catch (const std::exception& e) {
        spdlog::error("转录错误: {}", e.what());
      }
      note_stop_reason(device_id, client);
      if (!running || !client) break;
      if (finished) {
        spdlog::info("🎬 测试文件已转录完毕");
        report(device_id, net::FeedState::stopped, "测试文件已转录完毕");
        break;
      }
      ++attempts;
      if (!RECONNECT_POLICY.allows(attempts)) {
        spdlog::error("测试文件重连次数已达上限");
        report(device_id, net::FeedState::failed, "重连次数已达上限");
        break;
      }
      if (auto device = device_of(device_id)) ++device->reconnects;
      report(device_id, net::FeedState::reconnecting,
             fmt::format("连接中断，第 {}/{} 次重连", attempts, RECONNECT_POLICY.max_attempts));
      spdlog::warn("⚠️ 测试文件的连接中断，正在重连 ({}/{})", attempts,
                   RECONNECT_POLICY.max_attempts);
      tp.flush_pending_for_reconnect(device_id);
      const common::Clock::duration backoff = RECONNECT_POLICY.delay(attempts);
      if ((backoff > backoff.zero() && pause(backoff)) || pause(CLEANUP_PAUSE) || !running) break;
      tp.reset_segment_times(device_id);
      std::shared_ptr<RecordingClient> fresh;
      try {
        std::string speaker = "测试音频";
        std::string path;
        {
          std::lock_guard<std::mutex> lock(mutex);
          if (auto it = health.find(device_id); it != health.end()) speaker = it->second->speaker;
          path = file_path.value_or("");
        }
        fresh = factory(request_for(device_id, speaker, path));
      } catch (const std::exception& e) {
        spdlog::error("处理测试文件失败: {}", e.what());
        report(device_id, net::FeedState::failed, e.what());
        break;
      }
      bool stopped = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (!running) {
          stopped = true;
        } else {
          auto it = clients.find(device_id);
          if (it != clients.end() && it->second == client) it->second = fresh;
        }
      }
      if (stopped) {
        try {
          fresh->close_websocket(STOP_REASON_STOP);
        } catch (...) {
        }
        break;
      }
      client = fresh;
    }
    // The file's last results arrive just before its run ends: let the processor take them
    // while the run still counts as running, or they would be dropped.
    poll_until([this] { return tp.queued_batches() == 0; }, 2000ms);
    tp.flush_pending_segments();
    std::lock_guard<std::mutex> lock(mutex);
    auto it = clients.find(device_id);
    if (it != clients.end() && it->second == client) clients.erase(it);
    if (clients.empty()) running = false;
  }

  // ---- reconnecting ----

  void cleanup_old_client(int device_id) {
    std::shared_ptr<RecordingClient> client;
    std::shared_ptr<Worker> worker;
    {
      std::lock_guard<std::mutex> lock(mutex);
      if (auto it = clients.find(device_id); it != clients.end()) client = it->second;
      if (auto it = client_threads.find(device_id); it != client_threads.end()) {
        worker = it->second;
      }
    }
    if (client) {
      try {
        client->close_websocket(STOP_REASON_RECONNECT);
      } catch (...) {
      }
      poll_until([&] { return !running || client->is_shutdown_complete(); }, SHUTDOWN_WAIT);
    }
    // During a reconnect the caller is that very worker, which must not wait for itself.
    if (worker && worker.get() != t_current_worker && !worker->ended.is_set()) {
      worker->ended.wait_for(JOIN_WAIT);
    }
    pause(CLEANUP_PAUSE);
  }

  void try_reconnect(int device_id) {
    tp.flush_pending_for_reconnect(device_id);
    while (running) {
      int attempts = 0;
      bool exhausted = false;
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (auto it = reconnect_attempts.find(device_id); it != reconnect_attempts.end()) {
          attempts = it->second;
        }
        if (!RECONNECT_POLICY.allows(attempts + 1)) {
          spdlog::error("设备 {} 重连次数已达上限", device_id);
          clients.erase(device_id);
          exhausted = true;
        } else {
          reconnect_attempts[device_id] = attempts + 1;
        }
        if (auto it = health.find(device_id); it != health.end()) ++it->second->reconnects;
      }
      if (exhausted) {
        // The schedule is spent: one attempt at the slow pace until one holds (its stability
        // timer restores the schedule) or the run is stopped.
        const auto slow = std::chrono::duration_cast<std::chrono::seconds>(net::kSlowRetryInterval);
        report(device_id, net::FeedState::failed,
               fmt::format("重连次数已达上限，每 {} 秒再试一次", slow.count()));
        if (pause(net::kSlowRetryInterval) || !running) return;
        spdlog::warn("⚠️ 设备 {} 再次尝试连接", device_id);
      } else {
        report(device_id, net::FeedState::reconnecting,
               fmt::format("第 {}/{} 次重连", attempts + 1, RECONNECT_POLICY.max_attempts));
        const common::Clock::duration backoff = RECONNECT_POLICY.delay(attempts + 1);
        if (backoff > backoff.zero()) {
          pause(backoff);
          if (!running) return;
        }
        spdlog::warn("⚠️ 设备 {} 正在重连 ({}/{})", device_id, attempts + 1,
                     RECONNECT_POLICY.max_attempts);
      }
      cleanup_old_client(device_id);
      // A stop during the clean-up: no device is opened again only to be closed.
      if (!running) return;
      tp.reset_segment_times(device_id);

      try {
        auto fresh = factory(request_for(device_id, speaker_for(device_id), std::nullopt));
        bool stopped = false;
        {
          // The check and the hand-over are one step with respect to a stop, which clears the
          // flag under this lock before it takes its snapshot of the clients.
          std::lock_guard<std::mutex> lock(mutex);
          if (!running) {
            stopped = true;
          } else {
            clients[device_id] = fresh;
            spawn_worker_locked(device_id, &State::run_client);
          }
        }
        if (stopped) {
          try {
            fresh->close_websocket(STOP_REASON_STOP);
          } catch (...) {
          }
          return;
        }
        spdlog::info("✅ 设备 {} 的客户端已重启", device_id);
        return;
      } catch (const std::exception& e) {
        spdlog::error("设备 {} 重连失败: {}", device_id, e.what());
        pause(RETRY_PAUSE);
      }
    }
  }

  // ---- stopping ----

  // The end of the service's life: every client asked to stop, bounded waits, nothing cleared
  // and no pause on the clock (a test's clock may no longer move).
  void halt() {
    std::map<int, std::shared_ptr<RecordingClient>> snapshot;
    std::map<int, std::shared_ptr<Worker>> workers;
    {
      std::lock_guard<std::mutex> lock(mutex);
      running = false;
      snapshot = clients;
      workers = client_threads;
    }
    stopping.set();
    for (auto& [id, client] : snapshot) {
      try {
        client->close_websocket(STOP_REASON_STOP);
      } catch (...) {
      }
    }
    for (auto& [id, client] : snapshot) {
      poll_until([&c = client] { return c->is_shutdown_complete(); }, SHUTDOWN_WAIT);
    }
    for (auto& [id, worker] : workers) {
      if (worker.get() != t_current_worker) worker->ended.wait_for(JOIN_WAIT);
    }
  }

  void cleanup_clients() {
    std::map<int, std::shared_ptr<RecordingClient>> snapshot;
    {
      std::lock_guard<std::mutex> lock(mutex);
      snapshot.swap(clients);
      // Workers that already ended are forgotten; live ones keep the next start waiting.
      std::erase_if(client_threads, [](const auto& e) { return e.second->ended.is_set(); });
    }
    for (auto& [id, client] : snapshot) {
      try {
        client->close_websocket(STOP_REASON_STOP);
      } catch (...) {
      }
    }
  }
};

RecordingService::RecordingService(std::shared_ptr<BroadcastLink> session, TranscriptProcessor& tp,
                                   ClientFactory clients, const common::Clock& clock)
    : state_(std::make_shared<State>(std::move(session), tp, std::move(clients), clock)) {}

RecordingService::~RecordingService() {
  if (state_->running) state_->halt();
}

void RecordingService::set_ai_services(std::shared_ptr<AiServicesHook> ai) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->ai = std::move(ai);
}

void RecordingService::set_audio_devices(Json devices) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->audio_devices = devices.is_array() ? std::move(devices) : Json::array();
}

void RecordingService::set_window(std::shared_ptr<ui::Window> window) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->window = std::move(window);
}

bool RecordingService::is_running() const { return state_->running; }

void RecordingService::set_event_sink(net::BroadcastFn sink) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->sink = std::move(sink);
}

Json RecordingService::feed_statuses() const {
  std::vector<std::shared_ptr<DeviceHealth>> devices;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (const auto& [id, device] : state_->health) devices.push_back(device);
  }
  Json list = Json::array();
  for (const auto& device : devices) {
    Json status = device->feed->snapshot();
    if (!status.is_null()) list.push_back(std::move(status));
  }
  return list;
}

Json RecordingService::device_diagnostics() const {
  std::map<int, std::shared_ptr<DeviceHealth>> health;
  std::map<int, std::shared_ptr<RecordingClient>> clients;
  std::map<int, std::optional<std::string>> last_reasons;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    health = state_->health;
    clients = state_->clients;
    for (const auto& [id, device] : health) last_reasons[id] = device->last_stop_reason;
  }
  const std::int64_t now = common::steady_ns();
  Json list = Json::array();
  for (const auto& [id, device] : health) {
    std::optional<std::string> reason = last_reasons[id];
    if (auto it = clients.find(id); it != clients.end()) {
      try {
        reason = it->second->stop_reason();
      } catch (...) {
      }
    }
    const std::int64_t last = device->last_result_ns.load(std::memory_order_relaxed);
    Json level = nullptr;
    if (device->has_level.load(std::memory_order_relaxed)) {
      level = Json{{"rms", tenths(device->rms_db.load(std::memory_order_relaxed))},
                   {"peak", tenths(device->peak_db.load(std::memory_order_relaxed))}};
    }
    list.push_back(
        Json{{"device_id", id},
             {"speaker", device->speaker},
             {"level", level},
             {"frames_sent", device->probe->frames_sent.load(std::memory_order_relaxed)},
             {"last_result_age_ms", last == 0 ? Json(nullptr) : Json((now - last) / 1'000'000)},
             {"reconnects", device->reconnects.load(std::memory_order_relaxed)},
             {"stop_reason", reason ? Json(*reason) : Json(nullptr)}});
  }
  return list;
}

Json RecordingService::start_transcription(const StartRequest& request) {
  State& s = *state_;
  std::unique_lock<std::timed_mutex> transition(s.session->transcription_transition_lock(),
                                                std::defer_lock);
  if (!transition.try_lock_for(TRANSITION_WAIT)) return failure("录音仍在停止中，请稍后再试");

  if (s.running) {
    spdlog::warn("⚠️ 录音已在运行");
    return failure("录音已在运行");
  }
  if (s.workers_alive()) return failure("录音仍在停止中，请稍后再试");
  Json devices;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    devices = s.audio_devices;
  }
  if (!request.test_mode && (devices.empty() || request.selected_devices.empty())) {
    return failure("未检测到可用音频设备");
  }

  try {
    if (s.session->current_session_id().is_null()) {
      spdlog::warn("⚠️ 录音前未开始直播，自动创建场次");
      s.session->create_session();
    }
    Json viewer = request.viewer_id;
    if (viewer.is_null()) {
      viewer = s.session->create_viewer(request.viewer_name.value_or(""));
      if (viewer.is_null()) return failure("创建观众失败");
    }
    s.session->set_current_viewer_id(viewer);

    s.stopping.reset();
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.running = true;
    }
    if (auto ai = s.ai_services()) ai->set_auto_extract_interval(5);
    s.tp.reset_segment_times();
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.current_speaker_names = request.speaker_names;
      s.reconnect_attempts.clear();
      s.health.clear();
      s.test_file_run = false;
      s.file_path.reset();
      for (auto& [id, timer] : s.reconnect_timers) timer->cancel();
      for (auto& [id, timer] : s.silence_timers) timer->cancel();
    }

    const bool with_file =
        request.test_mode && request.test_file_path && !request.test_file_path->empty();
    if (with_file) {
      s.start_test_file(*request.test_file_path);
    } else {
      s.start_devices(request.selected_devices, devices);
    }
    return Json{{"success", true}, {"viewer_id", s.session->current_viewer_id()}};
  } catch (const std::exception& e) {
    spdlog::error("❌ 启动转录失败: {}", e.what());
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.running = false;
    }
    s.stopping.set();
    s.cleanup_clients();
    return failure(e.what());
  }
}

bool RecordingService::stop_transcription(bool clear_history) {
  State& s = *state_;
  std::unique_lock<std::timed_mutex> transition(s.session->transcription_transition_lock(),
                                                std::defer_lock);
  if (!transition.try_lock_for(TRANSITION_WAIT)) {
    spdlog::error("停止转录失败: 等待另一次启停超时");
    return false;
  }
  if (!s.running) return true;

  try {
    spdlog::info("开始停止转录...");
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      s.running = false;
    }
    s.stopping.set();
    auto ai = s.ai_services();
    if (ai) ai->stop();
    s.clock.sleep_for(STOP_SETTLE);
    s.tp.flush_pending_segments();

    const std::string reason = clear_history ? STOP_REASON_STOP : STOP_REASON_PAUSE;
    std::map<int, std::shared_ptr<RecordingClient>> clients;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      clients = s.clients;
    }
    for (auto& [id, client] : clients) {
      try {
        client->close_websocket(reason);
      } catch (const std::exception& e) {
        spdlog::error("❌ 停止设备 {} 失败: {}", id, e.what());
      }
    }
    for (auto& [id, client] : clients) {
      poll_until([&c = client] { return c->is_shutdown_complete(); }, SHUTDOWN_WAIT);
    }

    std::map<int, std::shared_ptr<Worker>> workers;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      workers = s.client_threads;
    }
    for (auto& [id, worker] : workers) {
      if (worker.get() != t_current_worker && !worker->ended.is_set()) {
        if (!worker->ended.wait_for(JOIN_WAIT)) {
          spdlog::warn("⚠️ 设备 {} 的工作线程未在 {} 秒内结束", id,
                       JOIN_WAIT.count());
        }
      }
    }

    std::vector<std::shared_ptr<DeviceHealth>> devices;
    {
      std::lock_guard<std::mutex> lock(s.mutex);
      for (auto& [id, timer] : s.reconnect_timers) timer->cancel();
      for (auto& [id, timer] : s.silence_timers) timer->cancel();
      for (const auto& [id, device] : s.health) devices.push_back(device);
      s.clients.clear();
      // A worker that outlived its wait stays listed, so the next start is refused until it
      // has ended instead of running beside it.
      std::erase_if(s.client_threads, [](const auto& e) { return e.second->ended.is_set(); });
    }
    for (const auto& device : devices) {
      device->feed->set(net::FeedState::stopped,
                        clear_history ? std::string("录音已停止") : std::string("录音已暂停"));
    }

    if (clear_history) {
      spdlog::info("清空历史数据（停止）");
      s.tp.clear();
      if (ai) ai->clear_history();
      s.session->set_current_viewer_id(nullptr);
    } else {
      spdlog::info("保留历史数据（暂停）");
    }
    return true;
  } catch (const std::exception& e) {
    spdlog::error("停止转录失败: {}", e.what());
    return false;
  }
}

bool RecordingService::clear_transcript() {
  try {
    if (state_->running) stop_transcription(true);
    state_->tp.clear();
    if (auto ai = state_->ai_services()) ai->clear_history();
    return true;
  } catch (const std::exception& e) {
    spdlog::error("清空转录失败: {}", e.what());
    return false;
  }
}

std::vector<int> RecordingService::active_devices() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  std::vector<int> ids;
  for (const auto& [id, client] : state_->clients) ids.push_back(id);
  return ids;
}

int RecordingService::reconnect_attempts(int device_id) const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  auto it = state_->reconnect_attempts.find(device_id);
  return it == state_->reconnect_attempts.end() ? 0 : it->second;
}

bool RecordingService::workers_alive() const { return state_->workers_alive(); }

}  // namespace tarnwick::speech
