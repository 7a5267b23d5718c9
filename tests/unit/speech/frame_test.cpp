#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/gzip.hpp"
#include "common/ids.hpp"
#include "speech/asr_protocol.hpp"
#include "support/log_capture.hpp"
#include "support/regex_matcher.hpp"

namespace tarnwick::speech {
namespace {

constexpr std::size_t kLimit = 1 << 20;

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

std::string be32(std::uint32_t v) {
  return bytes({static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xFF),
                static_cast<int>((v >> 8) & 0xFF), static_cast<int>(v & 0xFF)});
}

std::uint32_t read_be32(const std::string& s, std::size_t at) {
  return (std::uint32_t{static_cast<unsigned char>(s[at])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(s[at + 2])} << 8) |
         std::uint32_t{static_cast<unsigned char>(s[at + 3])};
}

// The payload of a client frame after its 12 bytes of header, sequence and size, checked against
// the size field.
std::string payload_of(const std::string& frame) {
  EXPECT_GE(frame.size(), 12u);
  EXPECT_EQ(read_be32(frame, 8), frame.size() - 12);
  const auto inflated = common::gunzip(std::string_view(frame).substr(12), kLimit);
  EXPECT_TRUE(inflated.has_value());
  return inflated.value_or("");
}

TEST(AsrRequestHeader, DefaultsAndChainedSetters) {
  AsrRequestHeader header;
  EXPECT_EQ(header.to_bytes(), bytes({0x11, 0x11, 0x11, 0x00}));
  header.with_message_type(MessageType::CLIENT_AUDIO_ONLY_REQUEST)
      .with_message_type_specific_flags(MessageTypeSpecificFlags::NEG_WITH_SEQUENCE);
  EXPECT_EQ(header.to_bytes(), bytes({0x11, 0x23, 0x11, 0x00}));
}

TEST(FullClientRequest, HeaderSequenceAndExactJson) {
  const std::string frame = RequestBuilder::new_full_client_request(1);
  EXPECT_EQ(frame.substr(0, 8), bytes({0x11, 0x11, 0x11, 0x00, 0x00, 0x00, 0x00, 0x01}));
  EXPECT_EQ(payload_of(frame),
            "{\"user\": {\"uid\": \"" + common::device_id() +
                "\"}, \"audio\": {\"format\": \"pcm\", \"codec\": \"raw\", \"rate\": 16000, "
                "\"bits\": 16, \"channel\": 1}, \"request\": {\"model_name\": \"bigmodel\", "
                "\"enable_itn\": true, \"enable_punc\": true, \"enable_ddc\": true, "
                "\"show_utterances\": true, \"enable_nonstream\": true}}");
  EXPECT_EQ(RequestBuilder::new_full_client_request(-2).substr(4, 4), be32(0xFFFFFFFE));
}

TEST(AudioOnlyRequest, FlagsAndSequenceBytes) {
  struct Case {
    std::int32_t seq;
    bool is_last;
    int byte1;
    std::uint32_t sequence_field;
  };
  const Case cases[] = {
      {5, false, 0x21, 5},
      {5, true, 0x23, 0xFFFFFFFB},
      {58, true, 0x23, 0xFFFFFFC6},
      {2, false, 0x21, 2},
  };
  const std::string pcm = bytes({0x01, 0x00, 0xFF, 0x7F, 0x00, 0x80});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seq);
    const std::string frame = RequestBuilder::new_audio_only_request(c.seq, pcm, c.is_last);
    EXPECT_EQ(frame.substr(0, 4), bytes({0x11, c.byte1, 0x11, 0x00}));
    EXPECT_EQ(read_be32(frame, 4), c.sequence_field);
    EXPECT_EQ(payload_of(frame), pcm);
  }
}

TEST(AudioOnlyRequest, EndOfStreamWithoutAudioStillCarriesAGzipMember) {
  const std::string frame = RequestBuilder::new_audio_only_request(3, "", true);
  EXPECT_GT(read_be32(frame, 8), 0u);
  EXPECT_EQ(payload_of(frame), "");
}

TEST(RequestBuilder, AuthHeadersAreFreshPerConnection) {
  const RequestBuilder builder(VolcengineConfig{"secret-key"});
  const auto first = builder.new_auth_headers();
  const auto second = builder.new_auth_headers();
  EXPECT_THAT(first,
              ::testing::UnorderedElementsAre(
                  ::testing::Pair("X-Api-Resource-Id", "volc.seedasr.sauc.duration"),
                  ::testing::Pair("X-Api-Connect-Id", tarnwick::testing::FullyMatches(
                                                          "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]"
                                                          "{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")),
                  ::testing::Pair("x-api-key", "secret-key")));
  EXPECT_NE(first.at("X-Api-Connect-Id"), second.at("X-Api-Connect-Id"));
}

// A server frame: header, optional fields, payload.
std::string server_frame(int byte0, int byte1, int byte2, const std::string& fields,
                         const std::string& payload) {
  return bytes({byte0, byte1, byte2, 0x00}) + fields + payload;
}

TEST(ParseResponse, ReadsTheFieldsTheHeaderAnnounces) {
  const std::string json = common::gzip_compress(R"({"result": {"text": "你好"}})");
  {  // full response with sequence and last-packet bits
    const auto r = ResponseParser::parse_response(
        server_frame(0x11, 0x93, 0x11, be32(7) + be32(json.size()), json));
    EXPECT_EQ(r.payload_sequence, 7);
    EXPECT_TRUE(r.is_last_package);
    EXPECT_EQ(r.payload_size, json.size());
    ASSERT_TRUE(r.payload_msg);
    EXPECT_EQ((*r.payload_msg)["result"]["text"], "你好");
    EXPECT_EQ(r.code, 0);
  }
  {  // error frame: the code is signed
    const auto r = ResponseParser::parse_response(
        server_frame(0x11, 0xF0, 0x11, be32(0xFFFFFFFF) + be32(json.size()), json));
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.payload_size, json.size());
    EXPECT_FALSE(r.is_last_package);
    EXPECT_TRUE(r.payload_msg);
  }
  {  // header size 2: four bytes of extension are skipped whole
    const auto r = ResponseParser::parse_response(
        server_frame(0x12, 0x91, 0x11, bytes({9, 9, 9, 9}) + be32(3) + be32(json.size()), json));
    EXPECT_EQ(r.payload_sequence, 3);
    EXPECT_TRUE(r.payload_msg);
  }
  {  // event bit: sequence first, then event
    const auto r = ResponseParser::parse_response(
        server_frame(0x11, 0x95, 0x11, be32(4) + be32(0xFFFFFFFE) + be32(json.size()), json));
    EXPECT_EQ(r.payload_sequence, 4);
    EXPECT_EQ(r.event, -2);
    EXPECT_TRUE(r.payload_msg);
  }
  {  // the size field is recorded but does not bound the payload
    const auto r = ResponseParser::parse_response(server_frame(0x11, 0x90, 0x11, be32(1), json));
    EXPECT_EQ(r.payload_size, 1u);
    EXPECT_TRUE(r.payload_msg);
  }
  {  // other message types consume no field
    const auto r = ResponseParser::parse_response(server_frame(0x11, 0xB0, 0x11, "", json));
    EXPECT_TRUE(r.payload_msg);
  }
  {  // uncompressed JSON; other serialisations are not decoded
    const std::string plain = R"({"a": 1})";
    EXPECT_TRUE(
        ResponseParser::parse_response(server_frame(0x11, 0x90, 0x10, be32(8), plain)).payload_msg);
    EXPECT_FALSE(
        ResponseParser::parse_response(server_frame(0x11, 0x90, 0x00, be32(8), plain)).payload_msg);
  }
  {  // no payload at all
    const auto r = ResponseParser::parse_response(server_frame(0x11, 0x90, 0x11, be32(0), ""));
    EXPECT_FALSE(r.payload_msg);
  }
}

TEST(ParseResponse, BadPayloadsAreLoggedAndLeaveTheMessageEmpty) {
  testing::LogCapture logs;
  const auto corrupt = ResponseParser::parse_response(
      server_frame(0x11, 0x93, 0x11, be32(2) + be32(5), "\x1f\x8b\x08garbage"));
  EXPECT_EQ(corrupt.code, 0);
  EXPECT_TRUE(corrupt.is_last_package);
  EXPECT_FALSE(corrupt.payload_msg);
  EXPECT_TRUE(logs.contains("Failed to decompress payload: "));

  const std::string not_json = common::gzip_compress("{not json");
  EXPECT_FALSE(ResponseParser::parse_response(
                   server_frame(0x11, 0x90, 0x11, be32(not_json.size()), not_json))
                   .payload_msg);
  EXPECT_TRUE(logs.contains("Failed to parse payload: "));

  // A payload that inflates past the bound counts as corrupt, however valid its gzip is.
  const std::string bomb = common::gzip_compress(std::string(kMaxResponsePayload + 1, ' '));
  EXPECT_FALSE(
      ResponseParser::parse_response(server_frame(0x11, 0x90, 0x11, be32(bomb.size()), bomb))
          .payload_msg);
}

TEST(ParseResponse, EveryTruncationBeforeTheAnnouncedFieldsFails) {
  struct Case {
    const char* name;
    std::string frame;
    std::size_t fields_end;  // bytes the header announces before the payload
  };
  const Case cases[] = {
      {"full response", server_frame(0x11, 0x91, 0x11, be32(1) + be32(2), "xx"), 12},
      {"error", server_frame(0x11, 0xF0, 0x11, be32(1) + be32(2), "xx"), 12},
      {"sequence and event", server_frame(0x11, 0x95, 0x11, be32(1) + be32(2) + be32(2), "xx"), 16},
      {"header size 3", server_frame(0x13, 0x90, 0x11, std::string(8, '\0') + be32(2), "xx"), 16},
      {"header size 15", server_frame(0x1F, 0x00, 0x11, std::string(56, '\0'), ""), 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (std::size_t n = 0; n < c.fields_end; ++n) {
      EXPECT_THROW(ResponseParser::parse_response(std::string_view(c.frame).substr(0, n)),
                   AsrParseError)
          << n;
    }
    EXPECT_NO_THROW(
        ResponseParser::parse_response(std::string_view(c.frame).substr(0, c.fields_end)));
  }
}

TEST(AsrResponse, DictFormHasTheSixFieldsInOrder) {
  AsrResponse response;
  response.code = -3;
  EXPECT_EQ(response.to_dict().dump(),
            R"({"code":-3,"event":0,"is_last_package":false,"payload_sequence":0,)"
            R"("payload_size":0,"payload_msg":null})");
}

}  // namespace
}  // namespace tarnwick::speech
