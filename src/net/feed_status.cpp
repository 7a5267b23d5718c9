#include "net/feed_status.hpp"

#include <utility>

namespace tarnwick::net {

const char* feed_state_name(FeedState state) {
  switch (state) {
    case FeedState::connected:
      return "connected";
    case FeedState::reconnecting:
      return "reconnecting";
    case FeedState::silent:
      return "silent";
    case FeedState::failed:
      return "failed";
    case FeedState::stopped:
      return "stopped";
  }
  return "stopped";
}

FeedStatus::FeedStatus(std::string source, BroadcastFn sink, const common::Clock& clock)
    : source_(std::move(source)), sink_(std::move(sink)), clock_(clock) {}

bool FeedStatus::set(FeedState state, std::string detail) {
  Json event;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    detail_ = std::move(detail);
    if (state_ == state) return false;
    state_ = state;
    since_ms_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                    clock_.system_now().time_since_epoch())
                    .count();
    event = Json{{"source", source_},
                 {"state", feed_state_name(state)},
                 {"detail", detail_},
                 {"since", since_ms_}};
  }
  if (sink_) sink_("feed_status", event);
  return true;
}

std::optional<FeedState> FeedStatus::state() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

Json FeedStatus::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!state_) return nullptr;
  return Json{{"source", source_},
              {"state", feed_state_name(*state_)},
              {"detail", detail_},
              {"since", since_ms_}};
}

}  // namespace tarnwick::net
