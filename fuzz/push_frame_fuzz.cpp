// Push frames, room pages and room addresses come from the live site, or from whoever stands
// between it and us.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "comments/live_room_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const auto parsed = tarnwick::comments::parse_push_frame(bytes, 1741338309999);
  for (const auto& record : parsed.records) (void)tarnwick::comments::to_json(record);
  (void)tarnwick::comments::find_room_id(bytes);
  (void)tarnwick::comments::parse_room_url(bytes, tarnwick::comments::LiveSiteConfig{});
  return 0;
}
