// The speech service's binary framing: a 4-byte header, fields chosen by it, a gzip payload.
// Pure encoding and decoding; the connection that carries the frames is VolcengineAsrClient.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnwick::speech {

using Json = nlohmann::ordered_json;

enum class ProtocolVersion : std::uint8_t { V1 = 1 };

enum class MessageType : std::uint8_t {
  CLIENT_FULL_REQUEST = 1,
  CLIENT_AUDIO_ONLY_REQUEST = 2,
  SERVER_FULL_RESPONSE = 9,
  SERVER_ERROR_RESPONSE = 15,
};

// Bit 0: a sequence number follows the header; bit 1: last packet; bit 2: an event number
// follows.
enum class MessageTypeSpecificFlags : std::uint8_t {
  NO_SEQUENCE = 0,
  POS_SEQUENCE = 1,
  NEG_SEQUENCE = 2,
  NEG_WITH_SEQUENCE = 3,
};

enum class SerializationType : std::uint8_t { JSON = 1 };
enum class CompressionType : std::uint8_t { GZIP = 1 };

// Largest payload we inflate from the service; anything that grows past it counts as corrupt.
inline constexpr std::size_t kMaxResponsePayload = 4 * 1024 * 1024;

class AsrRequestHeader {
 public:
  MessageType message_type = MessageType::CLIENT_FULL_REQUEST;
  MessageTypeSpecificFlags message_type_specific_flags = MessageTypeSpecificFlags::POS_SEQUENCE;
  SerializationType serialization_type = SerializationType::JSON;
  CompressionType compression_type = CompressionType::GZIP;
  std::uint8_t reserved_data = 0;

  AsrRequestHeader& with_message_type(MessageType type);
  AsrRequestHeader& with_message_type_specific_flags(MessageTypeSpecificFlags flags);
  // Version 1 and header size 1 are fixed, so byte 0 is always 0x11.
  std::string to_bytes() const;
};

struct VolcengineConfig {
  std::string api_key;
};

// A message shorter than the fields its header announces.
class AsrParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct AsrResponse {
  std::int32_t code = 0;
  std::int32_t event = 0;
  bool is_last_package = false;
  std::int32_t payload_sequence = 0;
  std::uint32_t payload_size = 0;
  std::optional<Json> payload_msg;

  // The six fields under their own names, in declaration order; payload_msg absent is null.
  Json to_dict() const;
};

class RequestBuilder {
 public:
  explicit RequestBuilder(VolcengineConfig config);

  // "X-Api-Resource-Id", "X-Api-Connect-Id" (a fresh UUID per call) and "x-api-key".
  std::map<std::string, std::string> new_auth_headers() const;

  // The request that opens a session: JSON describing the user and 16 kHz mono PCM, gzipped.
  static std::string new_full_client_request(std::int32_t seq);
  // One audio frame; with `is_last` the flags mark the end of the stream and the sequence number
  // goes out negated.
  static std::string new_audio_only_request(std::int32_t seq, std::string_view segment,
                                            bool is_last = false);

  // The uncompressed JSON text of the full request (what the service receives after gunzip).
  static std::string full_client_request_payload();

 private:
  VolcengineConfig config_;
};

class ResponseParser {
 public:
  // Throws AsrParseError when the message ends before the fields its header announces. A
  // payload that does not inflate or parse is logged and leaves payload_msg absent.
  static AsrResponse parse_response(std::string_view msg);
};

// Header names of the upgrade request, as sent.
inline constexpr const char* kHeaderResourceId = "X-Api-Resource-Id";
inline constexpr const char* kHeaderConnectId = "X-Api-Connect-Id";
inline constexpr const char* kHeaderApiKey = "x-api-key";
inline constexpr const char* kResourceId = "volc.seedasr.sauc.duration";

}  // namespace tarnwick::speech
