// What the front-end's record, pause and stop buttons reach: one transcription client per
// selected device on a worker thread of its own, replaced with growing pauses when its session
// ends under it, or a single client playing a test file.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tasks.hpp"
#include "net/event_sink.hpp"
#include "net/feed_status.hpp"
#include "net/reconnect_policy.hpp"
#include "speech/volcengine_asr_client.hpp"
#include "speech/transcription_client.hpp"

namespace tarnwick::backend {
class SessionService;
}
namespace tarnwick::ui {
class Window;
}

namespace tarnwick::speech {

class TranscriptProcessor;
class TranscriptStore;

using Json = nlohmann::ordered_json;

// The part of a transcription client the service drives (the real one streams a device or a
// file to the speech service; tests give scripted ones).
class RecordingClient {
 public:
  virtual ~RecordingClient() = default;
  // Blocks for the whole session; throws when it fails.
  virtual void run() = 0;
  // Any thread: "stop", "pause" or "reconnect". The only way the service ends a client.
  virtual void close_websocket(const std::string& reason) = 0;
  virtual bool is_shutdown_complete() const = 0;
  virtual bool is_expected_shutdown_exception(const std::exception& error) const = 0;
  virtual bool has_stream() const = 0;
  // Why the client stopped, or is stopping; nullopt while it runs.
  virtual std::optional<std::string> stop_reason() const { return std::nullopt; }
};

struct ClientRequest {
  int device_id = 0;
  std::string speaker_name;
  // Absent for a test file: the file is the source.
  std::optional<int> input_device_index;
  std::optional<std::string> audio_file;
  // Where the file run picks up: the frames the device's earlier clients of the run sent.
  std::uint64_t file_start_frame = 0;
  TranscriptionCallback transcription_callback;
  // Levels and frames sent, shared by every client of the device in a run; may be null.
  std::shared_ptr<AudioProbe> probe;
};

// Builds a client; may throw (the start or the reconnect attempt then fails).
using ClientFactory = std::function<std::shared_ptr<RecordingClient>(const ClientRequest&)>;

struct SpeechEndpoint {
  std::string api_key;
  std::string url;
};

// Clients of the speech service. The key and address are asked at every construction (the key
// arrives with the remote configuration after login).
ClientFactory speech_service_clients(std::function<SpeechEndpoint()> endpoint);
// One speech-service client with these options, as the service drives it.
std::shared_ptr<RecordingClient> make_speech_service_client(
    VolcengineTranscriptionClient::Options options);

// What the service needs of the broadcast in progress (the session service).
class BroadcastLink {
 public:
  virtual ~BroadcastLink() = default;
  // Serialises every start and stop of transcription.
  virtual std::timed_mutex& transcription_transition_lock() = 0;
  virtual Json current_session_id() = 0;
  // The new session's id, or null.
  virtual Json create_session() = 0;
  // The new viewer's id, or null.
  virtual Json create_viewer(const std::string& viewer_name) = 0;
  virtual Json current_viewer_id() = 0;
  virtual void set_current_viewer_id(Json viewer_id) = 0;
};

std::shared_ptr<BroadcastLink> link_session_service(
    std::shared_ptr<backend::SessionService> session);

// The processor's store: committed lines saved against the session service's current viewer.
std::shared_ptr<TranscriptStore> session_transcript_store(
    std::shared_ptr<backend::SessionService> session);

// The AI services' share in a transcription run (question extraction, viewer background). Bound
// by the facade; without it transcription runs without them.
class AiServicesHook {
 public:
  virtual ~AiServicesHook() = default;
  // Arms automatic extraction on both services with this interval.
  virtual void set_auto_extract_interval(int seconds) = 0;
  // Ends both services' automatic extraction.
  virtual void stop() = 0;
  // The background service's history first, then the question and answer service's.
  virtual void clear_history() = 0;
};

struct StartRequest {
  std::vector<int> selected_devices;
  // Device id as decimal text → speaker name.
  std::map<std::string, std::string> speaker_names;
  bool test_mode = false;
  std::optional<std::string> test_file_path;
  std::optional<std::string> viewer_name;
  // An existing viewer to continue with (a resume after a pause); null: a new one.
  Json viewer_id;
};

class RecordingService {
 public:
  // 0, 2, 4, 6, 8, 10, 10, ... seconds before the 1st, 2nd, 3rd ... reconnect of a device; ten
  // in a row at most; a session that holds for 10 seconds restores the budget.
  static constexpr net::ReconnectPolicy RECONNECT_POLICY{
      .growth = net::ReconnectPolicy::Growth::linear,
      .first = std::chrono::seconds(0),
      .step = std::chrono::seconds(2),
      .max_delay = std::chrono::seconds(10),
      .max_attempts = 10,
      .stable_after = std::chrono::seconds(10),
  };
  static constexpr std::chrono::seconds CLEANUP_PAUSE{2};
  static constexpr std::chrono::seconds RETRY_PAUSE{2};
  static constexpr std::chrono::milliseconds STOP_SETTLE{300};
  static constexpr std::chrono::seconds SHUTDOWN_WAIT{5};
  static constexpr std::chrono::seconds JOIN_WAIT{3};
  // Longest wait for a start or stop in progress elsewhere (a stop can take 5 s per client and
  // 3 s per worker).
  static constexpr std::chrono::seconds TRANSITION_WAIT{60};

  // `clock` times the pauses, back-offs and stability timers; it must outlive the service.
  RecordingService(std::shared_ptr<BroadcastLink> session, TranscriptProcessor& tp,
                   ClientFactory clients, const common::Clock& clock = common::real_clock());
  // Stops a run in progress (bounded) without clearing anything.
  ~RecordingService();
  RecordingService(const RecordingService&) = delete;
  RecordingService& operator=(const RecordingService&) = delete;

  void set_ai_services(std::shared_ptr<AiServicesHook> ai);
  void set_audio_devices(Json devices);
  // Kept for the services' window propagation; nothing depends on it.
  void set_window(std::shared_ptr<ui::Window> window);
  // Where `audio_level` events go while recording; none without one.
  void set_event_sink(net::BroadcastFn sink);

  // {success: true, viewer_id} or {success: false, message}.
  Json start_transcription(const StartRequest& request);
  // True when stopped (or not running); false when an error interrupted the stop.
  bool stop_transcription(bool clear_history = true);
  // Stops a run, then empties the transcript and the AI services' histories.
  bool clear_transcript();

  bool is_running() const;

  // For tests and diagnostics.
  std::vector<int> active_devices() const;
  int reconnect_attempts(int device_id) const;
  bool workers_alive() const;
  // The last `feed_status` of each device of the current or last run ("device_N", or
  // "test_file"); null entries are left out.
  Json feed_statuses() const;
  // One entry per device of the current or last run: {device_id, speaker, level {rms, peak}
  // (dBFS, null before the first block), frames_sent, last_result_age_ms (null before the first
  // result), reconnects, stop_reason (null while running)}.
  Json device_diagnostics() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tarnwick::speech
