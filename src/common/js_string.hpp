// Text placed between double quotes in scripts that pages evaluate.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::common {

// Doubles each backslash, then writes each double quote, line feed and carriage return as \",
// \n and \r. Nothing else changes, so the result is only safe inside a double-quoted literal.
std::string js_string_escape(std::string_view text);

}  // namespace tarnwick::common
