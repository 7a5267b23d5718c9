// What a page connected to the event channel has received, read without guessing how long to
// wait: a marker event broadcast now arrives after every event sent before it.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::channel {
class WSService;
}

namespace tarnwick::testing {

class WsTestClient;

// Every event `page` got from `ws` before a marker sent now, markers left out (what arrives
// after the marker is left for the next call); fails the test when the marker does not arrive.
std::vector<nlohmann::ordered_json> page_events(channel::WSService& ws, WsTestClient& page);
// The data of those of type `type`, in order.
std::vector<nlohmann::ordered_json> page_events_of(channel::WSService& ws, WsTestClient& page,
                                                   const std::string& type);

}  // namespace tarnwick::testing
