// A whole-text regular-expression matcher with ECMAScript syntax on every system: GoogleTest's
// own MatchesRegex falls back to a tiny syntax on Windows (no classes, no counts).
#pragma once

#include <regex>
#include <string>

#include <gmock/gmock.h>

namespace tarnwick::testing {

MATCHER_P(FullyMatches, pattern, "matches the regular expression " + std::string(pattern)) {
  return std::regex_match(std::string(arg), std::regex(std::string(pattern)));
}

}  // namespace tarnwick::testing
