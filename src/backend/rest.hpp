// Rules shared by every back-end call: the `data` envelope, opaque ids in paths, and the
// time-out most calls use.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/json_value.hpp"
#include "net/event_sink.hpp"

namespace tarnwick::backend {

using Json = nlohmann::ordered_json;
using common::member;
using common::truthy;
using common::value_text;
using net::BroadcastFn;

// The `data` member of a response body when it is a map, else an empty map (a body that is not
// a map, no `data`, or `data` of another type).
Json data_map(const Json& body);
// The `data` member when it is a list, else an empty list.
Json data_list(const Json& body);

// An id the back-end issued: a non-empty text or a number. Anything else counts as missing.
bool is_id(const Json& value);

// An opaque id inserted into a path: its text, percent-encoded where a path segment needs it.
std::string path_segment(const Json& id);

// The time-out of most back-end calls, for connecting and for every wait for data.
inline constexpr int kDefaultTimeoutSeconds = 60;

}  // namespace tarnwick::backend
