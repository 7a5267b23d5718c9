// Standard base64 (RFC 4648 alphabet with "+" and "/").
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::common {

// Padded to a multiple of four characters, no line breaks.
std::string base64_encode(std::string_view data);

// Accepts padded input and, as browsers' atob does, input whose final "=" padding is left out.
// Refuses (nullopt) anything else: characters outside the alphabet, whitespace included, "="
// anywhere but in the final padding, and lengths no encoding produces (one character past a
// group of four). Unused low bits of the last character are ignored. The empty text decodes to
// the empty string.
std::optional<std::string> base64_decode(std::string_view text);

// The same into `out`, whose allocation is reused from call to call. False, with `out` empty,
// where base64_decode gives nullopt.
bool base64_decode_into(std::string_view text, std::string& out);

}  // namespace tarnwick::common
