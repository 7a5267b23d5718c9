// The workflow server's event stream and error bodies are outside input: a proxy, a server fault
// or a hostile server may send anything.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#include "ai/dify_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Error bodies are logged on every bad input; quiet keeps the fuzzer fast and its log readable.
  static const bool quiet = [] {
    spdlog::set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tarnwick::ai::StreamOptions options;
  options.max_stream_seconds = 20;
  std::size_t chunk_bytes = 0;
  options.on_chunk = [&](const std::string& chunk) { chunk_bytes += chunk.size(); };
  options.on_finished = [](const std::string&, const tarnwick::ai::Json& data) {
    (void)data.dump();
  };
  options.on_error = [](const std::string&, const tarnwick::ai::Json& data) { (void)data.dump(); };
  const auto start = std::chrono::steady_clock::now();
  tarnwick::ai::WorkflowEventReader reader(options, start);
  std::size_t pos = 0;
  while (pos <= text.size()) {
    const auto end = text.find('\n', pos);
    const auto line = text.substr(pos, end == std::string_view::npos ? text.npos : end - pos);
    if (!reader.feed(line, start)) break;
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  (void)reader.usage().dump();
  (void)tarnwick::ai::DifyClient::parse_error(502, text);
  return 0;
}
