#include "comments/comment_record.hpp"

#include <cstring>

#include "common/json_text.hpp"

namespace tarnwick::comments {

Json to_json(const CommentRecord& record) {
  Json out = Json::object();
  out["id"] = record.id;
  out["user_id"] = record.user_id;
  out["user_short_id"] = record.user_short_id;
  out["username"] = record.username;
  out["secUid"] = record.secUid;
  out["avatarThumb"] = record.avatarThumb;
  out["content"] = record.content;
  out["timestamp"] = record.timestamp;
  out["platform"] = record.platform;
  return out;
}

CommentRecord to_record(const CommentView& comment) {
  CommentRecord record;
  record.id = comment.id;
  record.user_id = comment.user_id;
  record.user_short_id = comment.user_short_id;
  record.username = comment.username;
  record.secUid = comment.secUid;
  record.avatarThumb.reserve(comment.avatarThumb.size());
  for (std::size_t i = 0; i < comment.avatarThumb.size(); ++i) {
    record.avatarThumb.emplace_back(comment.avatarThumb[i]);
  }
  record.content = comment.content;
  record.timestamp = comment.timestamp;
  record.platform = comment.platform;
  return record;
}

namespace {

template <std::size_t N>
char* put(char* p, const char (&text)[N]) {
  std::memcpy(p, text, N - 1);
  return p + N - 1;
}

}  // namespace

std::size_t danmaku_event_json_bound(const CommentView& record) {
  constexpr std::size_t kFixed = 160;  // keys, punctuation and the timestamp
  std::size_t bound = kFixed + common::json_string_bound(record.id.size()) +
                      common::json_string_bound(record.user_id.size()) +
                      common::json_string_bound(record.user_short_id.size()) +
                      common::json_string_bound(record.secUid.size()) +
                      common::json_string_bound(record.username.size()) +
                      common::json_string_bound(record.content.size()) +
                      common::json_string_bound(record.platform.size());
  for (std::size_t i = 0; i < record.avatarThumb.size(); ++i) {
    bound += 2 + common::json_string_bound(record.avatarThumb[i].size());
  }
  return bound;
}

char* write_danmaku_event_json(char* p, const CommentView& record) {
  using common::write_json_string;
  p = put(p, "{\"id\": ");
  p = write_json_string(p, record.id);
  p = put(p, ", \"user_id\": ");
  p = write_json_string(p, record.user_id);
  p = put(p, ", \"user_short_id\": ");
  p = write_json_string(p, record.user_short_id);
  p = put(p, ", \"secUid\": ");
  p = write_json_string(p, record.secUid);
  p = put(p, ", \"username\": ");
  p = write_json_string(p, record.username);
  p = put(p, ", \"content\": ");
  p = write_json_string(p, record.content);
  p = put(p, ", \"avatarThumb\": [");
  for (std::size_t i = 0; i < record.avatarThumb.size(); ++i) {
    if (i != 0) p = put(p, ", ");
    p = write_json_string(p, record.avatarThumb[i]);
  }
  p = put(p, "], \"timestamp\": ");
  p = common::write_json_integer(p, record.timestamp);
  p = put(p, ", \"platform\": ");
  p = write_json_string(p, record.platform);
  *p++ = '}';
  return p;
}

void append_danmaku_event_json(std::string& out, const CommentView& record) {
  const std::size_t before = out.size();
  out.resize(before + danmaku_event_json_bound(record));
  try {
    char* const end = write_danmaku_event_json(out.data() + before, record);
    out.resize(static_cast<std::size_t>(end - out.data()));
  } catch (...) {
    out.resize(before);
    throw;
  }
}

}  // namespace tarnwick::comments
