// Reading loosely typed JSON from outside (the back-end, the workflow server, the page): the
// member that may be missing, truthiness, and a value as text.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick::common {

// `key` of a map, or null when the value is not a map or has no such member.
nlohmann::ordered_json member(const nlohmann::ordered_json& value, const char* key);

// False for null, false, zero, and empty texts, lists and maps.
bool truthy(const nlohmann::ordered_json& value);

// A value as text: texts as they stand, null as "", anything else as its JSON text.
std::string value_text(const nlohmann::ordered_json& value);

}  // namespace tarnwick::common
