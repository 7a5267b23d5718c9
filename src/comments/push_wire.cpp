#include "comments/push_wire.hpp"

#include <climits>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

#include <google/protobuf/descriptor.h>

#include "comments/douyin.pb.h"

namespace tarnwick::comments::push_wire {

namespace {

using Bytes = const unsigned char*;
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// What the generated parsers start a ParseFromString with (the default recursion limit): each
// sub-message and group takes one level, and going below zero fails the parse.
constexpr int kDepth = 100;

enum class Kind : unsigned char { unknown, varint, fixed64, length, string, message, fixed32 };

constexpr std::uint32_t kWireVarint = 0, kWireFixed64 = 1, kWireLength = 2, kWireStartGroup = 3,
                        kWireEndGroup = 4, kWireFixed32 = 5;

std::uint32_t wire_type_of(Kind kind) {
  switch (kind) {
    case Kind::varint:
      return kWireVarint;
    case Kind::fixed64:
      return kWireFixed64;
    case Kind::fixed32:
      return kWireFixed32;
    case Kind::length:
    case Kind::string:
    case Kind::message:
      return kWireLength;
    case Kind::unknown:
      break;
  }
  return 8;  // no wire type: every field of this number is unknown
}

// One message type's fields by number.
struct Schema {
  std::vector<Kind> kinds;
  std::vector<const Schema*> subs;

  Kind kind(std::uint32_t number) const {
    return number < kinds.size() ? kinds[number] : Kind::unknown;
  }
};

class Registry {
  // First: the references below are made from it.
  std::map<const Descriptor*, std::unique_ptr<Schema>> schemas_;

 public:
  Registry()
      : push_frame(schema(douyin::PushFrame::descriptor())),
        response(schema(douyin::Response::descriptor())),
        message(schema(douyin::Message::descriptor())),
        chat(schema(douyin::ChatMessage::descriptor())),
        common(schema(douyin::Common::descriptor())),
        user(schema(douyin::User::descriptor())),
        image(schema(douyin::Image::descriptor())) {}

  const Schema& push_frame;
  const Schema& response;
  const Schema& message;
  const Schema& chat;
  const Schema& common;
  const Schema& user;
  const Schema& image;

 private:
  const Schema& schema(const Descriptor* type) {
    if (auto it = schemas_.find(type); it != schemas_.end()) return *it->second;
    auto& slot = schemas_[type];
    slot = std::make_unique<Schema>();
    Schema& out = *slot;
    for (int i = 0; i < type->field_count(); ++i) {
      const FieldDescriptor* field = type->field(i);
      const auto number = static_cast<std::size_t>(field->number());
      if (number >= out.kinds.size()) {
        out.kinds.resize(number + 1, Kind::unknown);
        out.subs.resize(number + 1, nullptr);
      }
      out.kinds[number] = kind_of(field);
      if (out.kinds[number] == Kind::message) out.subs[number] = &schema(field->message_type());
    }
    return out;
  }

  static Kind kind_of(const FieldDescriptor* field) {
    using T = FieldDescriptor::Type;
    const T type = field->type();
    if (field->is_repeated() && type != T::TYPE_STRING && type != T::TYPE_BYTES &&
        type != T::TYPE_MESSAGE) {
      // Packed scalars read both packed and one by one; nothing here has any yet.
      throw std::logic_error("push_wire: repeated scalar fields are not read: " +
                             field->full_name());
    }
    switch (type) {
      case T::TYPE_INT32:
      case T::TYPE_INT64:
      case T::TYPE_UINT32:
      case T::TYPE_UINT64:
      case T::TYPE_SINT32:
      case T::TYPE_SINT64:
      case T::TYPE_BOOL:
      case T::TYPE_ENUM:
        return Kind::varint;
      case T::TYPE_FIXED64:
      case T::TYPE_SFIXED64:
      case T::TYPE_DOUBLE:
        return Kind::fixed64;
      case T::TYPE_FIXED32:
      case T::TYPE_SFIXED32:
      case T::TYPE_FLOAT:
        return Kind::fixed32;
      case T::TYPE_STRING:
        // proto3 strings must be UTF-8; proto2 ones are not checked.
        return field->file()->syntax() == google::protobuf::FileDescriptor::SYNTAX_PROTO3
                   ? Kind::string
                   : Kind::length;
      case T::TYPE_BYTES:
        return Kind::length;
      case T::TYPE_MESSAGE:
        return Kind::message;
      case T::TYPE_GROUP:
        break;
    }
    throw std::logic_error("push_wire: groups are not read: " + field->full_name());
  }
};

const Registry& registry() {
  static const Registry instance;
  return instance;
}

// ---- wire primitives, with the generated parsers' limits --------------------------------------

// Up to ten bytes; bits past 64 are dropped.
bool read_varint(Bytes& p, Bytes end, std::uint64_t& value) {
  std::uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (p == end) return false;
    const unsigned char byte = *p++;
    result |= static_cast<std::uint64_t>(byte & 0x7fu) << (7 * i);
    if (byte < 0x80) {
      value = result;
      return true;
    }
  }
  return false;
}

// Up to five bytes; bits past 32 are dropped.
bool read_tag(Bytes& p, Bytes end, std::uint32_t& tag) {
  std::uint32_t result = 0;
  for (int i = 0; i < 5; ++i) {
    if (p == end) return false;
    const unsigned char byte = *p++;
    result |= static_cast<std::uint32_t>(byte & 0x7fu) << (7 * i);
    if (byte < 0x80) {
      tag = result;
      return true;
    }
  }
  return false;
}

// Up to five bytes, below 2 GiB (less the parsers' 16 bytes of slop), within the input.
bool read_length(Bytes& p, Bytes end, std::string_view& out) {
  std::uint32_t size = 0;
  for (int i = 0;; ++i) {
    if (p == end) return false;
    const unsigned char byte = *p++;
    if (i == 4) {
      if (byte >= 8) return false;
      size |= static_cast<std::uint32_t>(byte) << 28;
      if (size > static_cast<std::uint32_t>(INT_MAX - 16)) return false;
      break;
    }
    size |= static_cast<std::uint32_t>(byte & 0x7fu) << (7 * i);
    if (byte < 0x80) break;
  }
  if (size > static_cast<std::size_t>(end - p)) return false;
  out = std::string_view(reinterpret_cast<const char*>(p), size);
  p += size;
  return true;
}

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool valid_utf8(std::string_view text) {
  auto p = reinterpret_cast<Bytes>(text.data());
  const Bytes end = p + text.size();
  while (p != end) {
    if (end - p >= 8) {
      std::uint64_t eight;
      std::memcpy(&eight, p, 8);
      if ((eight & 0x8080808080808080ull) == 0) {
        p += 8;
        continue;
      }
    }
    const unsigned char lead = *p;
    if (lead < 0x80) {
      ++p;
      continue;
    }
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf;  // the second byte's range
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      if (lead == 0xe0) low = 0xa0;
      if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      if (lead == 0xf0) low = 0x90;
      if (lead == 0xf4) high = 0x8f;
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) < length) return false;
    if (p[1] < low || p[1] > high) return false;
    for (std::size_t k = 2; k < length; ++k) {
      if ((p[k] & 0xc0u) != 0x80u) return false;
    }
    p += length;
  }
  return true;
}

bool skip_unknown(std::uint32_t tag, Bytes& p, Bytes end, int depth);

// The fields of an unknown group up to its end tag, which must carry the group's number.
bool skip_group(std::uint32_t start_tag, Bytes& p, Bytes end, int depth) {
  if (--depth < 0) return false;
  while (p != end) {
    std::uint32_t tag = 0;
    if (!read_tag(p, end, tag)) return false;
    if (tag == 0 || (tag & 7) == kWireEndGroup) return tag == start_tag + 1;
    if (!skip_unknown(tag, p, end, depth)) return false;
  }
  return false;
}

bool skip_unknown(std::uint32_t tag, Bytes& p, Bytes end, int depth) {
  if ((tag >> 3) == 0) return false;
  switch (tag & 7) {
    case kWireVarint: {
      std::uint64_t ignored;
      return read_varint(p, end, ignored);
    }
    case kWireFixed64:
      if (end - p < 8) return false;
      p += 8;
      return true;
    case kWireLength: {
      std::string_view ignored;
      return read_length(p, end, ignored);
    }
    case kWireStartGroup:
      return skip_group(tag, p, end, depth);
    case kWireFixed32:
      if (end - p < 4) return false;
      p += 4;
      return true;
    default:
      return false;
  }
}

// Walks one message's bytes at `depth`, handing each field of its own wire type to `visit`:
// visit.varint(number, value), visit.length(number, bytes) for strings (already checked) and
// bytes, visit.message(number, bytes, depth, schema) → bool for sub-messages.
template <class Visit>
bool walk(const Schema& schema, std::string_view bytes, int depth, Visit& visit) {
  auto p = reinterpret_cast<Bytes>(bytes.data());
  const Bytes end = p + bytes.size();
  while (p != end) {
    std::uint32_t tag = 0;
    if (!read_tag(p, end, tag)) return false;
    // Ending a message early (tag 0 or an end tag outside a group) fails its parse.
    if (tag == 0 || (tag & 7) == kWireEndGroup) return false;
    const std::uint32_t number = tag >> 3;
    const Kind kind = schema.kind(number);
    if ((tag & 7) != wire_type_of(kind)) {
      if (!skip_unknown(tag, p, end, depth)) return false;
      continue;
    }
    switch (kind) {
      case Kind::varint: {
        std::uint64_t value = 0;
        if (!read_varint(p, end, value)) return false;
        visit.varint(number, value);
        break;
      }
      case Kind::fixed64:
      case Kind::fixed32: {
        const std::ptrdiff_t size = kind == Kind::fixed64 ? 8 : 4;
        if (end - p < size) return false;
        p += size;
        break;
      }
      case Kind::string:
      case Kind::length: {
        std::string_view value;
        if (!read_length(p, end, value)) return false;
        if (kind == Kind::string && !valid_utf8(value)) return false;
        visit.length(number, value);
        break;
      }
      case Kind::message: {
        std::string_view value;
        if (!read_length(p, end, value)) return false;
        if (depth - 1 < 0) return false;
        if (!visit.message(number, value, depth - 1, *schema.subs[number])) return false;
        break;
      }
      case Kind::unknown:
        break;
    }
  }
  return true;
}

// Reads nothing; only checks.
struct Check {
  void varint(std::uint32_t, std::uint64_t) {}
  void length(std::uint32_t, std::string_view) {}
  bool message(std::uint32_t, std::string_view bytes, int depth, const Schema& schema) {
    Check inner;
    return walk(schema, bytes, depth, inner);
  }
};

struct FrameVisit : Check {
  FrameView& out;
  explicit FrameVisit(FrameView& o) : out(o) {}
  void varint(std::uint32_t number, std::uint64_t value) {
    if (number == douyin::PushFrame::kLogIdFieldNumber) out.log_id = value;
  }
  void length(std::uint32_t number, std::string_view value) {
    if (number == douyin::PushFrame::kPayloadFieldNumber) out.payload = value;
    if (number == douyin::PushFrame::kPayloadEncodingFieldNumber) out.payload_encoding = value;
  }
};

struct MessageVisit : Check {
  MessageView& out;
  explicit MessageVisit(MessageView& o) : out(o) {}
  void varint(std::uint32_t number, std::uint64_t value) {
    if (number == douyin::Message::kMsgIdFieldNumber) out.msg_id = static_cast<std::int64_t>(value);
  }
  void length(std::uint32_t number, std::string_view value) {
    if (number == douyin::Message::kMethodFieldNumber) out.method = value;
    if (number == douyin::Message::kPayloadFieldNumber) out.payload = value;
  }
};

struct ResponseVisit : Check {
  ResponseView& out;
  explicit ResponseVisit(ResponseView& o) : out(o) {}
  void varint(std::uint32_t number, std::uint64_t value) {
    if (number == douyin::Response::kNeedAckFieldNumber) out.need_ack = value != 0;
  }
  void length(std::uint32_t number, std::string_view value) {
    if (number == douyin::Response::kCursorFieldNumber) out.cursor = value;
    if (number == douyin::Response::kInternalExtFieldNumber) out.internal_ext = value;
  }
  bool message(std::uint32_t number, std::string_view bytes, int depth, const Schema& schema) {
    if (number != douyin::Response::kMessagesListFieldNumber) {
      return Check::message(number, bytes, depth, schema);
    }
    MessageView message;
    MessageVisit inner(message);
    if (!walk(schema, bytes, depth, inner)) return false;
    out.messages.push_back(message);
    return true;
  }
};

struct ImageVisit : Check {
  std::vector<std::string_view>& urls;
  explicit ImageVisit(std::vector<std::string_view>& u) : urls(u) {}
  void length(std::uint32_t number, std::string_view value) {
    if (number == douyin::Image::kUrlListFieldNumber) urls.push_back(value);
  }
};

struct UserVisit : Check {
  ChatView& out;
  explicit UserVisit(ChatView& o) : out(o) {}
  void varint(std::uint32_t number, std::uint64_t value) {
    if (number == douyin::User::kIdFieldNumber) out.user_id = value;
    if (number == douyin::User::kShortIdFieldNumber) out.short_id = value;
  }
  void length(std::uint32_t number, std::string_view value) {
    if (number == douyin::User::kNickNameFieldNumber) out.nickname = value;
    if (number == douyin::User::kSecUidFieldNumber) out.sec_uid = value;
  }
  bool message(std::uint32_t number, std::string_view bytes, int depth, const Schema& schema) {
    if (number != douyin::User::kAvatarThumbFieldNumber) {
      return Check::message(number, bytes, depth, schema);
    }
    ImageVisit inner(out.avatar_urls);
    return walk(schema, bytes, depth, inner);
  }
};

struct CommonVisit : Check {
  ChatView& out;
  explicit CommonVisit(ChatView& o) : out(o) {}
  void varint(std::uint32_t number, std::uint64_t value) {
    if (number == douyin::Common::kCreateTimeFieldNumber) out.create_time = value;
    if (number == douyin::Common::kMsgIdFieldNumber) out.common_msg_id = value;
  }
};

struct ChatVisit : Check {
  ChatView& out;
  explicit ChatVisit(ChatView& o) : out(o) {}
  void length(std::uint32_t number, std::string_view value) {
    if (number == douyin::ChatMessage::kContentFieldNumber) out.content = value;
  }
  bool message(std::uint32_t number, std::string_view bytes, int depth, const Schema& schema) {
    if (number == douyin::ChatMessage::kUserFieldNumber) {
      out.has_user = true;
      UserVisit inner(out);
      return walk(schema, bytes, depth, inner);
    }
    if (number == douyin::ChatMessage::kCommonFieldNumber) {
      out.has_common = true;
      CommonVisit inner(out);
      return walk(schema, bytes, depth, inner);
    }
    return Check::message(number, bytes, depth, schema);
  }
};

}  // namespace

bool read_push_frame(std::string_view bytes, FrameView& out) {
  out = FrameView{};
  FrameVisit visit(out);
  return walk(registry().push_frame, bytes, kDepth, visit);
}

bool read_response(std::string_view bytes, ResponseView& out) {
  out.messages.clear();
  out.cursor = {};
  out.internal_ext = {};
  out.need_ack = false;
  ResponseVisit visit(out);
  return walk(registry().response, bytes, kDepth, visit);
}

bool read_chat(std::string_view bytes, ChatView& out) {
  out.has_common = false;
  out.common_msg_id = 0;
  out.create_time = 0;
  out.has_user = false;
  out.user_id = 0;
  out.short_id = 0;
  out.nickname = {};
  out.sec_uid = {};
  out.avatar_urls.clear();
  out.content = {};
  ChatVisit visit(out);
  return walk(registry().chat, bytes, kDepth, visit);
}

}  // namespace tarnwick::comments::push_wire
