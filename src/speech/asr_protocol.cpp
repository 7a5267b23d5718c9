#include "speech/asr_protocol.hpp"

#include <spdlog/spdlog.h>

#include "common/gzip.hpp"
#include "common/ids.hpp"
#include "common/json_text.hpp"

namespace tarnwick::speech {

namespace {

constexpr std::uint8_t kFlagSequence = 0x1;
constexpr std::uint8_t kFlagLast = 0x2;
constexpr std::uint8_t kFlagEvent = 0x4;

void put_u32(std::string& out, std::uint32_t value) {
  out.push_back(static_cast<char>((value >> 24) & 0xFF));
  out.push_back(static_cast<char>((value >> 16) & 0xFF));
  out.push_back(static_cast<char>((value >> 8) & 0xFF));
  out.push_back(static_cast<char>(value & 0xFF));
}

void put_i32(std::string& out, std::int32_t value) {
  put_u32(out, static_cast<std::uint32_t>(value));
}

// Audio frames go out several times a second per device and carry PCM, which deflate shrinks
// by a tenth at best (noise not at all) at ten times the cost of storing it: the payload is a
// gzip member of stored blocks, which the peer inflates like any other. Written by hand rather
// than by zlib at level 0 (the same bytes), since setting zlib up for each frame and its CRC-32
// cost more than the frame's conversion.
std::string frame(const AsrRequestHeader& header, std::int32_t seq, std::string_view payload) {
  std::string out = header.to_bytes();
  out.reserve(12 + payload.size() + payload.size() / 8 + 64);
  put_i32(out, seq);
  put_u32(out, 0);  // the compressed size, filled in below
  common::append_gzip_stored(out, payload);
  const auto size = static_cast<std::uint32_t>(out.size() - 12);
  for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<char>((size >> (24 - 8 * i)) & 0xFF);
  return out;
}

// Reads the fixed-size fields of a server frame; running out of bytes is a parse error.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  void skip_to(std::size_t offset, const char* what) {
    if (offset > data_.size()) fail(what);
    pos_ = offset;
  }
  std::uint32_t u32(const char* what) {
    if (data_.size() - pos_ < 4) fail(what);
    const auto* p = reinterpret_cast<const unsigned char*>(data_.data() + pos_);
    pos_ += 4;
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
  }
  std::int32_t i32(const char* what) { return static_cast<std::int32_t>(u32(what)); }
  std::string_view rest() const { return data_.substr(pos_); }

 private:
  [[noreturn]] void fail(const char* what) const {
    throw AsrParseError("speech frame of " + std::to_string(data_.size()) +
                        " bytes ends before its " + what);
  }
  std::string_view data_;
  std::size_t pos_ = 0;
};

}  // namespace

AsrRequestHeader& AsrRequestHeader::with_message_type(MessageType type) {
  message_type = type;
  return *this;
}

AsrRequestHeader& AsrRequestHeader::with_message_type_specific_flags(
    MessageTypeSpecificFlags flags) {
  message_type_specific_flags = flags;
  return *this;
}

std::string AsrRequestHeader::to_bytes() const {
  const auto version = static_cast<unsigned>(ProtocolVersion::V1);
  constexpr unsigned kHeaderWords = 1;
  std::string out(4, '\0');
  out[0] = static_cast<char>((version << 4) | kHeaderWords);
  out[1] = static_cast<char>((static_cast<unsigned>(message_type) << 4) |
                             (static_cast<unsigned>(message_type_specific_flags) & 0x0F));
  out[2] = static_cast<char>((static_cast<unsigned>(serialization_type) << 4) |
                             (static_cast<unsigned>(compression_type) & 0x0F));
  out[3] = static_cast<char>(reserved_data);
  return out;
}

Json AsrResponse::to_dict() const {
  Json out = Json::object();
  out["code"] = code;
  out["event"] = event;
  out["is_last_package"] = is_last_package;
  out["payload_sequence"] = payload_sequence;
  out["payload_size"] = payload_size;
  out["payload_msg"] = payload_msg ? *payload_msg : Json(nullptr);
  return out;
}

RequestBuilder::RequestBuilder(VolcengineConfig config) : config_(std::move(config)) {}

std::map<std::string, std::string> RequestBuilder::new_auth_headers() const {
  return {
      {kHeaderResourceId, kResourceId},
      {kHeaderConnectId, common::uuid4()},
      {kHeaderApiKey, config_.api_key},
  };
}

std::string RequestBuilder::full_client_request_payload() {
  Json payload = Json::object();
  payload["user"] = Json{{"uid", common::device_id()}};
  Json audio = Json::object();
  audio["format"] = "pcm";
  audio["codec"] = "raw";
  audio["rate"] = 16000;
  audio["bits"] = 16;
  audio["channel"] = 1;
  payload["audio"] = std::move(audio);
  Json request = Json::object();
  request["model_name"] = "bigmodel";
  request["enable_itn"] = true;
  request["enable_punc"] = true;
  request["enable_ddc"] = true;
  request["show_utterances"] = true;
  request["enable_nonstream"] = true;
  payload["request"] = std::move(request);
  return common::json_text(payload, true);
}

std::string RequestBuilder::new_full_client_request(std::int32_t seq) {
  AsrRequestHeader header;
  header.with_message_type(MessageType::CLIENT_FULL_REQUEST)
      .with_message_type_specific_flags(MessageTypeSpecificFlags::POS_SEQUENCE);
  return frame(header, seq, full_client_request_payload());
}

std::string RequestBuilder::new_audio_only_request(std::int32_t seq, std::string_view segment,
                                                   bool is_last) {
  AsrRequestHeader header;
  if (is_last) {
    header.with_message_type_specific_flags(MessageTypeSpecificFlags::NEG_WITH_SEQUENCE);
    // Wraps like the service's own 32-bit arithmetic would for the one value without a negation.
    seq = static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(seq));
  } else {
    header.with_message_type_specific_flags(MessageTypeSpecificFlags::POS_SEQUENCE);
  }
  header.with_message_type(MessageType::CLIENT_AUDIO_ONLY_REQUEST);
  return frame(header, seq, segment);
}

AsrResponse ResponseParser::parse_response(std::string_view msg) {
  AsrResponse response;
  if (msg.size() < 3) {
    throw AsrParseError("speech frame of " + std::to_string(msg.size()) +
                        " bytes ends before its header");
  }
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(msg[i]); };
  const std::size_t header_size = byte(0) & 0x0F;
  const unsigned message_type = byte(1) >> 4;
  const unsigned flags = byte(1) & 0x0F;
  const unsigned serialization = byte(2) >> 4;
  const unsigned compression = byte(2) & 0x0F;

  Reader reader(msg);
  reader.skip_to(header_size * 4, "header");
  if (flags & kFlagSequence) response.payload_sequence = reader.i32("sequence number");
  if (flags & kFlagLast) response.is_last_package = true;
  if (flags & kFlagEvent) response.event = reader.i32("event number");
  if (message_type == static_cast<unsigned>(MessageType::SERVER_FULL_RESPONSE)) {
    response.payload_size = reader.u32("payload size");
  } else if (message_type == static_cast<unsigned>(MessageType::SERVER_ERROR_RESPONSE)) {
    response.code = reader.i32("error code");
    response.payload_size = reader.u32("payload size");
  }

  std::string_view payload = reader.rest();
  if (payload.empty()) return response;

  std::string inflated;
  if (compression == static_cast<unsigned>(CompressionType::GZIP)) {
    auto out = common::gunzip(payload, kMaxResponsePayload);
    if (!out) {
      spdlog::error(
          "Failed to decompress payload: {}",
          "not a complete gzip member within " + std::to_string(kMaxResponsePayload) + " bytes");
      return response;
    }
    inflated = std::move(*out);
    payload = inflated;
  }
  if (serialization == static_cast<unsigned>(SerializationType::JSON)) {
    try {
      response.payload_msg = Json::parse(payload.begin(), payload.end());
    } catch (const std::exception& e) {
      spdlog::error("Failed to parse payload: {}", e.what());
    }
  }
  return response;
}

}  // namespace tarnwick::speech
