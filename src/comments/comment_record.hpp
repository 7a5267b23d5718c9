// One viewer comment in the form every comment source hands to the comment service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::comments {

using Json = nlohmann::ordered_json;

// Field names follow the live site's and the back-end's spelling (secUid, avatarThumb), since
// they travel unchanged into events and saved messages.
struct CommentRecord {
  std::string id;             // the source's message id, decimal text for Douyin
  std::string user_id;        // empty when the source knows no viewer
  std::string user_short_id;  // Douyin's short numeric id; may be empty
  std::string username;
  std::string secUid;                    // may be empty
  std::vector<std::string> avatarThumb;  // best first; may be empty
  std::string content;                   // never empty when a source delivers it
  std::int64_t timestamp = 0;            // milliseconds since the epoch when taken from "now"
  std::string platform;                  // "douyin" or "wechat"

  bool operator==(const CommentRecord&) const = default;
};

// Receives each comment; it takes ownership of the record. Called on the source's own thread.
using CommentSink = std::function<void(CommentRecord record)>;

// {"id", "user_id", "user_short_id", "username", "secUid", "avatarThumb", "content",
// "timestamp", "platform"} in that order.
Json to_json(const CommentRecord& record);

// Appends the data of the `danmaku_message` event as the event channel writes it (the compact
// ASCII-only form of common::json_text): {"id", "user_id", "user_short_id", "secUid",
// "username", "content", "avatarThumb", "timestamp", "platform"} in that order. Throws
// std::invalid_argument, leaving `out` as it was, when a text is not valid UTF-8.
void append_danmaku_event_json(std::string& out, const CommentRecord& record);
// The same written at `p`, which must have room for danmaku_event_json_bound(record) bytes;
// returns the end. May have written part of it when it throws.
std::size_t danmaku_event_json_bound(const CommentRecord& record);
char* write_danmaku_event_json(char* p, const CommentRecord& record);

}  // namespace tarnwick::comments
