#include "support/page_events.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "channel/ws_service.hpp"
#include "support/wait.hpp"
#include "support/ws_test_client.hpp"

namespace tarnwick::testing {

using Json = nlohmann::ordered_json;

std::vector<Json> page_events(channel::WSService& ws, WsTestClient& page) {
  static std::atomic<int> markers{0};
  const int marker = ++markers;
  ws.broadcast("marker", Json{{"n", marker}});
  EXPECT_TRUE(wait_until([&] {
    const auto messages = page.messages();
    return !messages.empty() &&
           Json::parse(messages.back()) == Json{{"type", "marker"}, {"data", {{"n", marker}}}};
  }));
  std::vector<Json> out;
  for (const auto& text : page.messages()) {
    Json event = Json::parse(text);
    if (event["type"] != "marker") out.push_back(std::move(event));
  }
  return out;
}

std::vector<Json> page_events_of(channel::WSService& ws, WsTestClient& page,
                                 const std::string& type) {
  std::vector<Json> out;
  for (auto& e : page_events(ws, page)) {
    if (e["type"] == type) out.push_back(e["data"]);
  }
  return out;
}

}  // namespace tarnwick::testing
