// JSON texts in the exact compact form other programs compare byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace tarnwick::common {

// Writes `value` compactly with ", " between members and items and ": " after keys, no line
// breaks, members in insertion order, integers exactly (64-bit ids never pass through a double),
// floats in their shortest round-trip digits (fixed notation with at least one decimal for
// decimal exponents from -4 to 15, else "1e+16" / "1e-05" style) and the non-finite ones as NaN,
// Infinity and -Infinity.
//
// With `ascii_only` every code point outside printable ASCII (DEL included) is written as a
// lower-case \uXXXX escape, astral ones as a surrogate pair; otherwise UTF-8 passes through raw
// and only quotes, backslashes and control characters are escaped.
//
// Throws std::invalid_argument when a string or key is not valid UTF-8 (in both modes) and for
// binary or discarded values, which have no JSON text.
std::string json_text(const nlohmann::ordered_json& value, bool ascii_only = true);

// The same text appended to `out`, for callers that build a larger text around it without an
// intermediate string. On a throw `out` is left as it was.
void append_json_text(std::string& out, const nlohmann::ordered_json& value,
                      bool ascii_only = true);

// Whether arrays and objects in `value` nest more than `limit` levels deep (a scalar is 0, [] is
// 1). Walks without recursion, so it is safe on any value; copying, comparing or writing one
// that nests very deep recurses once per level and can run out of stack.
bool nests_deeper_than(const nlohmann::ordered_json& value, std::size_t limit);

// Pieces of the same form, for writers of fixed-shape texts that have no JSON value to hand: a
// string literal (same escaping, same throw on invalid UTF-8, leaving `out` as it was) and an
// integer.
void append_json_string(std::string& out, std::string_view text, bool ascii_only = true);
void append_json_integer(std::string& out, std::int64_t value);

// The same written at `p`, which must have room for the bound; each returns the end of what it
// wrote. For writers that size their buffer once for a whole text.
constexpr std::size_t json_string_bound(std::size_t text_size) { return text_size * 6 + 2; }
inline constexpr std::size_t kJsonIntegerBound = 20;
char* write_json_string(char* p, std::string_view text, bool ascii_only = true);
char* write_json_integer(char* p, std::int64_t value);
// Decimal text of an unsigned value (up to 20 digits), as std::to_chars writes it.
char* write_decimal(char* p, std::uint64_t value);

}  // namespace tarnwick::common
