// Small ASCII text helpers shared by the parsers of settings, addresses and origins.
#pragma once

#include <string>
#include <string_view>

namespace tarnwick::common {

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Without leading and trailing ASCII white space (blank, tab, CR, LF, VT, FF).
std::string_view trim_ascii(std::string_view text);

}  // namespace tarnwick::common
