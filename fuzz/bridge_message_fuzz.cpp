// Call messages come from page script, which may be anything the page's authors (or an attacker
// who got script into the page) write.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/frontend_address.hpp"
#include "ui/bridge_host.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = tarnwick::ui::parse_call_message(text);
  if (parsed.call) (void)tarnwick::ui::BridgeReply::failure(parsed.call->id, "x").to_text();
  (void)tarnwick::ui::origin_of(text);
  (void)tarnwick::app::with_runtime_params(std::string(text), {{"ws_port", "8765"}});
  return 0;
}
