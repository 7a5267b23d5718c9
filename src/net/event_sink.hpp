// The event channel's broadcast as the services see it: event type and payload. Services that
// report to the front-end receive one and never reach the channel itself.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick::net {

using Json = nlohmann::ordered_json;

using BroadcastFn = std::function<void(const std::string& type, const Json& data)>;

}  // namespace tarnwick::net
