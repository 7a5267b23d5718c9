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
  const Json expected{{"type", "marker"}, {"data", {{"n", marker}}}};
  ws.broadcast("marker", Json{{"n", marker}});
  // Other threads go on broadcasting, so the marker need not stay the last message; what came
  // after it is left for the next call.
  std::vector<Json> out;
  const bool arrived = wait_until([&] {
    out.clear();
    for (const auto& text : page.messages()) {
      Json event = Json::parse(text);
      if (event == expected) return true;
      if (event["type"] != "marker") out.push_back(std::move(event));
    }
    return false;
  });
  EXPECT_TRUE(arrived) << "marker " << marker << " never reached the page";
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
