#include "comments/comment_record.hpp"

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

}  // namespace tarnwick::comments
