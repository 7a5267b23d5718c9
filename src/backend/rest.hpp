// Rules shared by every back-end call: the `data` envelope, opaque ids in paths, and the
// truthiness the back-end's optional fields are read with.
#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick::backend {

using Json = nlohmann::ordered_json;

// The event channel's broadcast: event type and payload.
using BroadcastFn = std::function<void(const std::string& type, const Json& data)>;

// The `data` member of a response body when it is a map, else an empty map (a body that is not
// a map, no `data`, or `data` of another type).
Json data_map(const Json& body);
// The `data` member when it is a list, else an empty list.
Json data_list(const Json& body);
// `key` of a map, or null when the value is not a map or has no such member.
Json member(const Json& value, const char* key);

// An id the back-end issued: a non-empty text or a number. Anything else counts as missing.
bool is_id(const Json& value);

// False for null, false, zero, and empty texts, lists and maps.
bool truthy(const Json& value);

// A value as text: texts as they stand, null as "", anything else as its JSON text.
std::string value_text(const Json& value);

// An opaque id inserted into a path: its text, percent-encoded where a path segment needs it.
std::string path_segment(const Json& id);

// The time-out of most back-end calls, for connecting and for every wait for data.
inline constexpr int kDefaultTimeoutSeconds = 60;

}  // namespace tarnwick::backend
