// The broadcast in progress (session, start time, current viewer) and the host's gateway to the
// back-end's broadcast records: sessions, viewers, transcript lines, background entries, history.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/rest.hpp"

namespace tarnwick::backend {

class BackendClient;

namespace ViewerType {
inline constexpr const char* ONSITE = "ONSITE";
inline constexpr const char* ONLINE = "ONLINE";
}  // namespace ViewerType

// A year or month from the page as a query value: integers without leading zeros, whatever
// form (number, numeric text) the page sent; anything else as its plain text.
std::string integer_text(const Json& value);

// What the end of a broadcast asks of the comment service, which attaches itself later.
class DanmakuHook {
 public:
  virtual ~DanmakuHook() = default;
  // Stores the buffered comments under the session before it is closed.
  virtual void flush_danmaku_buffer() = 0;
  // Ends the live-comment connection.
  virtual void stop_danmaku() = 0;
};

class SessionService {
 public:
  using SaveCompletedCallback = std::function<void()>;

  // A 401 at session creation reaches the front-end through the client's unauthorized handler.
  explicit SessionService(std::shared_ptr<BackendClient> backend);
  SessionService(const SessionService&) = delete;
  SessionService& operator=(const SessionService&) = delete;

  // --- for the front-end (ids are the back-end's opaque values; null when absent) ----------
  Json create_session();
  bool update_session(const Json& session_id, const Json& duration);
  Json get_sessions_by_month(const Json& year, const Json& month);
  Json start_broadcast();
  bool end_broadcast(const Json& duration);
  Json get_current_session_info() const;
  Json get_current_session_id() const;
  std::string get_history_sessions(const Json& year, const Json& month);
  std::string get_session_danmaku_messages(const Json& session_id);
  // `viewers_json`: a JSON text holding a list of viewer maps.
  bool save_viewers_data(const Json& viewers_json);
  bool save_onsite_viewers_data(const Json& viewers_json);
  std::string load_viewers_data(const Json& session_id = nullptr);
  bool notify_save_completed();

  // --- for other services ------------------------------------------------------------------
  // Not owned; the attached service outlives this one or detaches with nullptr first.
  void set_danmaku_service(DanmakuHook* service);
  Json create_viewer(const std::string& viewer_name);
  // Sends exactly the members of `fields`.
  bool update_viewer(const Json& viewer_id, const Json& fields);
  Json save_transcript(const Json& viewer_id, const std::string& item_id,
                       const std::string& timestamp, const std::string& speaker,
                       const std::string& text);
  Json save_bg_history(const Json& viewer_id, const std::string& timestamp,
                       const std::string& content);

  // --- state, for the facade's properties and the shutdown sequence -------------------------
  Json current_session_id() const;
  void set_current_session_id(Json id);
  Json current_session_start_time() const;
  void set_current_session_start_time(Json start_time);
  // Id and start time read together.
  std::pair<Json, Json> current_session() const;
  Json current_viewer_id() const;
  void set_current_viewer_id(Json id);
  std::string broadcast_state() const;

  void set_save_completed_callback(SaveCompletedCallback callback);
  SaveCompletedCallback save_completed_callback() const;

  // Taken by the recording service around every start and stop of transcription; never taken
  // inside this service.
  std::timed_mutex& transcription_transition_lock() { return transcription_transition_lock_; }

 private:
  bool save_viewer_list(const Json& viewers_json, const char* default_type, const char* tag);

  // Shared with transcript-line saves that may still be in flight.
  std::shared_ptr<BackendClient> backend_;

  std::mutex broadcast_transition_lock_;
  std::timed_mutex transcription_transition_lock_;

  mutable std::mutex state_mutex_;
  Json current_session_id_;
  Json current_session_start_time_;
  Json current_viewer_id_;
  std::string broadcast_state_ = "idle";
  SaveCompletedCallback save_completed_callback_;
  DanmakuHook* danmaku_service_ = nullptr;
};

}  // namespace tarnwick::backend
