// Speech service frames come off the network: the parser must refuse short frames with its own
// error, never read past the end, and keep inflated payloads within their bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "speech/asr_protocol.hpp"
#include "speech/volcengine_asr_client.hpp"

namespace {

// Payload failures are logged on every bad input; quiet keeps the fuzzer fast.
const bool kQuiet = [] {
  spdlog::set_level(spdlog::level::off);
  return true;
}();

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)kQuiet;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  using tarnwick::speech::ResponseParser;
  try {
    const auto response = ResponseParser::parse_response(input);
    if (response.payload_msg) {
      // Whatever parsed must also survive the delivery rules and the log form.
      tarnwick::speech::AsrResultFilter filter;
      if (response.payload_msg->is_object() && response.payload_msg->contains("result")) {
        const auto outcome = filter.process((*response.payload_msg)["result"]);
        for (const auto& segment : outcome.segments) {
          if (segment.text.empty()) __builtin_trap();
        }
      }
      (void)response.to_dict().dump();
    }
  } catch (const tarnwick::speech::AsrParseError&) {
    // A short frame: the one failure the parser may report.
  }
  return 0;
}
