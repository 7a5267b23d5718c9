// Push frames, room pages and room addresses come from the live site, or from whoever stands
// between it and us.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "comments/douyin.pb.h"
#include "comments/douyin_danmaku_client.hpp"
#include "comments/push_wire.hpp"

namespace {

// The hand-written reader must accept exactly what the generated parsers accept, reading the
// same fields, on any bytes: the input is tried as each of the three messages it reads.
void check_reader_agrees(std::string_view bytes) {
  namespace wire = tarnwick::comments::push_wire;
  const std::string copy(bytes);
  douyin::ChatMessage chat;
  wire::ChatView chat_view;
  const bool chat_ok = chat.ParseFromString(copy);
  if (wire::read_chat(bytes, chat_view) != chat_ok) std::abort();
  if (chat_ok &&
      (chat_view.content != chat.content() || chat_view.has_user != chat.has_user() ||
       chat_view.user_id != chat.user().id() || chat_view.nickname != chat.user().nickname() ||
       chat_view.avatar_urls.size() !=
           static_cast<std::size_t>(chat.user().avatarthumb().urllist_size()) ||
       chat_view.create_time != chat.common().createtime())) {
    std::abort();
  }
  douyin::Response response;
  wire::ResponseView response_view;
  const bool response_ok = response.ParseFromString(copy);
  if (wire::read_response(bytes, response_view) != response_ok) std::abort();
  if (response_ok &&
      (response_view.messages.size() != static_cast<std::size_t>(response.messageslist_size()) ||
       response_view.need_ack != response.needack() ||
       response_view.internal_ext != response.internalext())) {
    std::abort();
  }
  douyin::PushFrame frame;
  wire::FrameView frame_view;
  const bool frame_ok = frame.ParseFromString(copy);
  if (wire::read_push_frame(bytes, frame_view) != frame_ok) std::abort();
  if (frame_ok && (frame_view.log_id != frame.logid() || frame_view.payload != frame.payload())) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto parsed = tarnwick::comments::parse_push_frame(bytes, 1741338309999);
  for (const auto& record : parsed.records) (void)tarnwick::comments::to_json(record);
  // A reader kept from input to input, as a connection keeps one, reads what a fresh one does.
  static tarnwick::comments::PushFrameReader kept;
  kept.read(bytes, 1741338309999);
  if (kept.comments().size() != parsed.records.size() || kept.ack() != parsed.ack) std::abort();
  for (std::size_t i = 0; i < parsed.records.size(); ++i) {
    if (tarnwick::comments::to_record(kept.comments()[i]) != parsed.records[i]) std::abort();
  }
  (void)tarnwick::comments::find_room_id(bytes);
  (void)tarnwick::comments::parse_room_url(bytes, tarnwick::comments::LiveSiteConfig{});
  check_reader_agrees(bytes);
  return 0;
}
