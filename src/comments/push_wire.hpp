// A reader of the push channel's frames for the comment path, straight from the wire bytes into
// views of them, without building the generated messages: parsing into those, clearing them and
// copying their strings cost most of a comment's way from the frame to the page.
//
// It accepts and refuses exactly what the generated parsers of douyin.proto accept and refuse
// (unknown fields of every wire type skipped, groups included; a field with a wire type other
// than its own read as unknown; every string field checked as UTF-8, also those not read here;
// the same nesting limit), and where a field occurs more than once it reads what merging gives:
// the last value, repeated fields joined, sub-messages merged. The field layout comes from the
// generated descriptors, so douyin.proto stays the schema. Views point into the given bytes.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarnwick::comments::push_wire {

struct FrameView {
  std::uint64_t log_id = 0;
  std::string_view payload_encoding;
  std::string_view payload;
};

struct MessageView {
  std::string_view method;
  std::string_view payload;
  std::int64_t msg_id = 0;
};

struct ResponseView {
  std::vector<MessageView> messages;  // in order
  std::string_view cursor;
  std::string_view internal_ext;
  bool need_ack = false;
};

// The fields of a ChatMessage that make a comment record.
struct ChatView {
  bool has_common = false;
  std::uint64_t common_msg_id = 0;  // common.msgId
  std::uint64_t create_time = 0;    // common.createTime
  bool has_user = false;
  std::uint64_t user_id = 0;
  std::uint64_t short_id = 0;
  std::string_view nickname;
  std::string_view sec_uid;
  std::vector<std::string_view> avatar_urls;  // user.avatarThumb.urlList
  std::string_view content;
};

// Each returns false where the generated ParseFromString of the same type would; `out` is then
// left in an unspecified state. Its vectors keep their allocations from call to call.
bool read_push_frame(std::string_view bytes, FrameView& out);
bool read_response(std::string_view bytes, ResponseView& out);
bool read_chat(std::string_view bytes, ChatView& out);

}  // namespace tarnwick::comments::push_wire
