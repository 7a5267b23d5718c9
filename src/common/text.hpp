// Small ASCII text helpers shared by the parsers of settings, addresses and origins.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::common {

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
// Without leading and trailing ASCII white space (blank, tab, CR, LF, VT, FF).
std::string_view trim_ascii(std::string_view text);

// The value of a hexadecimal digit, or -1.
int hex_digit_value(char c);
// Each byte as two lower-case hexadecimal digits (digests as text).
std::string hex_lower(std::string_view bytes);
// %XX escapes decoded; a "%" that does not start a valid escape stays as it is.
std::string percent_decode(std::string_view text);
// The same, but nothing when any "%" does not start a valid escape.
std::optional<std::string> percent_decode_strict(std::string_view text);

}  // namespace tarnwick::common
