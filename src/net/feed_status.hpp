// How a feed (a comment source, a speech device) stands, as the front-end and the health view see
// it: one `feed_status` event per change of state, so no feed ever stops without saying so.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/tasks.hpp"
#include "net/event_sink.hpp"

namespace tarnwick::net {

enum class FeedState { connected, reconnecting, silent, failed, stopped };

// "connected", "reconnecting", "silent", "failed" or "stopped".
const char* feed_state_name(FeedState state);

// Where a feed reports each change of its state, with a Chinese detail for the host.
using FeedStatusSink = std::function<void(FeedState state, const std::string& detail)>;

// A comment source that delivers no frame this long while connected is reconnected once.
inline constexpr std::chrono::seconds kCommentSilenceLimit{60};
// A speech device whose audio has gone out this long without any result is reconnected.
inline constexpr std::chrono::seconds kSpeechSilenceLimit{30};
// Once every reconnect of the schedule has failed, one more attempt this often until stopped.
inline constexpr std::chrono::seconds kSlowRetryInterval{60};

// The state of one named feed. Any thread; the sink is called outside the lock.
class FeedStatus {
 public:
  // `clock` (which must outlive this) stamps `since`.
  FeedStatus(std::string source, BroadcastFn sink, const common::Clock& clock);

  // Moves to `state`. A change goes out as {source, state, detail, since (milliseconds since the
  // epoch)}; the same state again only replaces the detail, quietly. True on a change.
  bool set(FeedState state, std::string detail = {});

  const std::string& source() const { return source_; }
  std::optional<FeedState> state() const;
  // The last event's payload; null before the first change.
  Json snapshot() const;

 private:
  const std::string source_;
  const BroadcastFn sink_;
  const common::Clock& clock_;
  mutable std::mutex mutex_;
  std::optional<FeedState> state_;
  std::string detail_;
  std::int64_t since_ms_ = 0;
};

}  // namespace tarnwick::net
