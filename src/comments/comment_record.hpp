// One viewer comment in the form every comment source hands to the comment service.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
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

// A list of texts held either as strings or as views of them.
class TextList {
 public:
  TextList() = default;
  TextList(std::span<const std::string> texts) : strings_(texts.data()), size_(texts.size()) {}
  TextList(std::span<const std::string_view> texts) : views_(texts.data()), size_(texts.size()) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view operator[](std::size_t i) const {
    return strings_ != nullptr ? std::string_view(strings_[i]) : views_[i];
  }

 private:
  const std::string* strings_ = nullptr;
  const std::string_view* views_ = nullptr;
  std::size_t size_ = 0;
};

// A comment whose texts live elsewhere: in a decoded push frame, a record or a save buffer. The
// comment path hands these on instead of records, since copying a comment's texts into a record
// of its own cost as much as decoding it. Valid as long as what it points into.
struct CommentView {
  std::string_view id;
  std::string_view user_id;
  std::string_view user_short_id;
  std::string_view username;
  std::string_view secUid;
  TextList avatarThumb;
  std::string_view content;
  std::int64_t timestamp = 0;
  std::string_view platform;

  CommentView() = default;
  // Implicit, as a string_view is from a string: a record can go wherever a view is taken.
  CommentView(const CommentRecord& r)  // NOLINT(google-explicit-constructor)
      : id(r.id),
        user_id(r.user_id),
        user_short_id(r.user_short_id),
        username(r.username),
        secUid(r.secUid),
        avatarThumb(std::span<const std::string>(r.avatarThumb)),
        content(r.content),
        timestamp(r.timestamp),
        platform(r.platform) {}
};

// A record holding copies of the view's texts.
CommentRecord to_record(const CommentView& comment);

// Receives each comment, on the source's own thread; the view is valid only during the call.
using CommentSink = std::function<void(const CommentView& comment)>;

// {"id", "user_id", "user_short_id", "username", "secUid", "avatarThumb", "content",
// "timestamp", "platform"} in that order.
Json to_json(const CommentRecord& record);

// Appends the data of the `danmaku_message` event as the event channel writes it (the compact
// ASCII-only form of common::json_text): {"id", "user_id", "user_short_id", "secUid",
// "username", "content", "avatarThumb", "timestamp", "platform"} in that order. Throws
// std::invalid_argument, leaving `out` as it was, when a text is not valid UTF-8.
void append_danmaku_event_json(std::string& out, const CommentView& comment);
// The same written at `p`, which must have room for danmaku_event_json_bound(comment) bytes;
// returns the end. May have written part of it when it throws.
std::size_t danmaku_event_json_bound(const CommentView& comment);
char* write_danmaku_event_json(char* p, const CommentView& comment);

}  // namespace tarnwick::comments
