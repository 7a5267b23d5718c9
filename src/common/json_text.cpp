#include "common/json_text.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick::common {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Each byte's two hex digits: CJK text is mostly \u escapes, so they are written a byte at a time.
constexpr std::array<std::array<char, 2>, 256> kHexPairs = [] {
  std::array<std::array<char, 2>, 256> table{};
  for (std::size_t b = 0; b < 256; ++b) table[b] = {kHex[b >> 4], kHex[b & 0xf]};
  return table;
}();

char* put_u_escape(char* p, std::uint32_t unit) {
  p[0] = '\\';
  p[1] = 'u';
  std::memcpy(p + 2, kHexPairs[(unit >> 8) & 0xff].data(), 2);
  std::memcpy(p + 4, kHexPairs[unit & 0xff].data(), 2);
  return p + 6;
}

[[noreturn]] void invalid_utf8(std::size_t offset) {
  throw std::invalid_argument("json_text: invalid UTF-8 at byte " + std::to_string(offset));
}

// Decodes the multi-byte sequence that starts at `text[i]` (a byte >= 0x80), rejecting overlong
// forms, surrogates and code points past U+10FFFF. Returns the code point and advances `i`.
std::uint32_t decode_utf8(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  std::size_t length;
  std::uint32_t cp;
  std::uint32_t min;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
    cp = lead & 0x1fu;
    min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    cp = lead & 0x0fu;
    min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    cp = lead & 0x07u;
    min = 0x10000;
  } else {
    invalid_utf8(i);
  }
  if (text.size() - i < length) invalid_utf8(i);
  for (std::size_t k = 1; k < length; ++k) {
    const unsigned char next = byte(i + k);
    if ((next & 0xc0u) != 0x80u) invalid_utf8(i);
    cp = (cp << 6) | (next & 0x3fu);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) invalid_utf8(i);
  i += length;
  return cp;
}

// Bytes a string may carry as they are in both forms: printable ASCII but the quote and the
// backslash. Everything else ends the current run.
constexpr std::array<bool, 256> kLiteral = [] {
  std::array<bool, 256> table{};
  for (int c = 0x20; c < 0x7f; ++c) table[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
  return table;
}();

char* put_escape(char* p, unsigned char c) {
  char short_form = 0;
  switch (c) {
    case '"':
      short_form = '"';
      break;
    case '\\':
      short_form = '\\';
      break;
    case '\n':
      short_form = 'n';
      break;
    case '\r':
      short_form = 'r';
      break;
    case '\t':
      short_form = 't';
      break;
    case '\b':
      short_form = 'b';
      break;
    case '\f':
      short_form = 'f';
      break;
    default:
      return put_u_escape(p, c);
  }
  p[0] = '\\';
  p[1] = short_form;
  return p + 2;
}

// Eight bytes that all pass as they are (kLiteral): none below 0x20, none from 0x7f up, no
// quote and no backslash. Each test is exact for "some byte is".
constexpr bool all_literal(std::uint64_t v) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull, kHigh = 0x8080808080808080ull;
  const auto has_zero = [](std::uint64_t x) { return ((x - kOnes) & ~x & kHigh) != 0; };
  const bool below_space = ((v - kOnes * 0x20) & ~v & kHigh) != 0;
  return (v & kHigh) == 0 && !below_space && !has_zero(v ^ (kOnes * '"')) &&
         !has_zero(v ^ (kOnes * '\\')) && !has_zero(v ^ (kOnes * 0x7f));
}

// Writes the literal at `p`, which has room for json_string_bound(text.size()) bytes.
char* put_string(char* p, std::string_view text, bool ascii_only) {
  const char* const data = text.data();
  const std::size_t size = text.size();
  *p++ = '"';
  std::size_t i = 0;
  while (i < size) {
    if (size - i >= 8) {
      std::uint64_t eight;
      std::memcpy(&eight, data + i, 8);
      if (all_literal(eight)) {
        std::memcpy(p, data + i, 8);
        p += 8;
        i += 8;
        continue;
      }
    }
    const unsigned char c = static_cast<unsigned char>(data[i]);
    if (kLiteral[c]) {
      *p++ = static_cast<char>(c);
      ++i;
      continue;
    }
    // Three-byte characters (CJK text, most of a comment) well-formed: escaped here at once.
    // Anything else, malformed ones too, goes the general way.
    // A run of them is taken in one go: the eight-byte test above never passes inside one.
    if (ascii_only) {
      const std::size_t run_start = i;
      while (size - i >= 3) {
        const unsigned char lead = static_cast<unsigned char>(data[i]);
        const unsigned char b1 = static_cast<unsigned char>(data[i + 1]);
        const unsigned char b2 = static_cast<unsigned char>(data[i + 2]);
        if (lead < 0xe1 || lead == 0xed || lead > 0xef || (b1 & 0xc0u) != 0x80u ||
            (b2 & 0xc0u) != 0x80u) {
          break;
        }
        p = put_u_escape(p, (lead & 0x0fu) << 12 | (b1 & 0x3fu) << 6 | (b2 & 0x3fu));
        i += 3;
      }
      if (i != run_start) continue;
    }
    if (c >= 0x80) {
      const std::size_t start = i;
      const std::uint32_t cp = decode_utf8(text, i);
      if (!ascii_only) {
        std::memcpy(p, data + start, i - start);
        p += i - start;
      } else if (cp < 0x10000) {
        p = put_u_escape(p, cp);
      } else {
        const std::uint32_t v = cp - 0x10000;
        p = put_u_escape(p, 0xd800 + (v >> 10));
        p = put_u_escape(p, 0xdc00 + (v & 0x3ff));
      }
      continue;
    }
    ++i;
    // The ASCII form keeps only ' '..'~' literal, so DEL is escaped there alone.
    if (c == 0x7f && !ascii_only) {
      *p++ = static_cast<char>(c);
    } else {
      p = put_escape(p, c);
    }
  }
  *p++ = '"';
  return p;
}

// The exact length of the literal put_string writes (validating as it does).
std::size_t string_length(std::string_view text, bool ascii_only) {
  std::size_t length = 2;
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (kLiteral[c] || (c == 0x7f && !ascii_only)) {
      ++length;
      ++i;
    } else if (c >= 0x80) {
      const std::size_t start = i;
      const std::uint32_t cp = decode_utf8(text, i);
      length += !ascii_only ? i - start : cp < 0x10000 ? 6 : 12;
    } else {
      ++i;
      const bool short_form =
          c == '"' || c == '\\' || c == '\n' || c == '\r' || c == '\t' || c == '\b' || c == '\f';
      length += short_form ? 2 : 6;
    }
  }
  return length;
}

// Short texts get room for the worst case at once; long ones are measured first, so the room
// made never exceeds what is written.
void append_string(std::string& out, std::string_view text, bool ascii_only) {
  constexpr std::size_t kMeasuredFrom = 4096;
  const std::size_t used = out.size();
  out.resize(used + (text.size() < kMeasuredFrom ? json_string_bound(text.size())
                                                 : string_length(text, ascii_only)));
  char* const end = put_string(out.data() + used, text, ascii_only);
  out.resize(static_cast<std::size_t>(end - out.data()));
}

void append_integer(std::string& out, std::int64_t value) {
  char buffer[kJsonIntegerBound];
  out.append(buffer, write_json_integer(buffer, value));
}

void append_integer(std::string& out, std::uint64_t value) {
  char buffer[kJsonIntegerBound];
  out.append(buffer, write_decimal(buffer, value));
}

// The shortest digits that read back to the same double, in fixed notation
// when the decimal exponent is in [-4, 16) (with ".0" for integral values), else d.ddde+XX.
void append_float(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-Infinity" : "Infinity");
    return;
  }
  std::array<char, 64> buffer;
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::scientific);
  const std::string_view sci(buffer.data(), static_cast<std::size_t>(result.ptr - buffer.data()));

  std::size_t pos = 0;
  if (sci[pos] == '-') {
    out.push_back('-');
    ++pos;
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t k = pos; k < e; ++k) {
    if (sci[k] != '.') digits.push_back(sci[k]);
  }
  int exponent = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);

  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out.append("0.");
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits);
    } else {
      const auto integral = static_cast<std::size_t>(exponent) + 1;
      if (digits.size() <= integral) {
        out.append(digits);
        out.append(integral - digits.size(), '0');
        out.append(".0");
      } else {
        out.append(digits, 0, integral);
        out.push_back('.');
        out.append(digits, integral);
      }
    }
    return;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1);
  }
  out.push_back('e');
  out.push_back(exponent < 0 ? '-' : '+');
  const int magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out.push_back('0');
  append_integer(out, static_cast<std::int64_t>(magnitude));
}

void append_value(std::string& out, const nlohmann::ordered_json& value, bool ascii_only) {
  using value_t = nlohmann::ordered_json::value_t;
  switch (value.type()) {
    case value_t::null:
      out.append("null");
      return;
    case value_t::boolean:
      out.append(value.get<bool>() ? "true" : "false");
      return;
    case value_t::number_integer:
      append_integer(out, value.get<std::int64_t>());
      return;
    case value_t::number_unsigned:
      append_integer(out, value.get<std::uint64_t>());
      return;
    case value_t::number_float:
      append_float(out, value.get<double>());
      return;
    case value_t::string:
      append_string(out, value.get_ref<const std::string&>(), ascii_only);
      return;
    case value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& item : value) {
        if (!first) out.append(", ");
        first = false;
        append_value(out, item, ascii_only);
      }
      out.push_back(']');
      return;
    }
    case value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out.append(", ");
        first = false;
        append_string(out, it.key(), ascii_only);
        out.append(": ");
        append_value(out, it.value(), ascii_only);
      }
      out.push_back('}');
      return;
    }
    case value_t::binary:
      throw std::invalid_argument("json_text: binary values have no JSON text");
    case value_t::discarded:
      break;
  }
  throw std::invalid_argument("json_text: discarded value has no JSON text");
}

}  // namespace

std::string json_text(const nlohmann::ordered_json& value, bool ascii_only) {
  std::string out;
  append_value(out, value, ascii_only);
  return out;
}

void append_json_text(std::string& out, const nlohmann::ordered_json& value, bool ascii_only) {
  const std::size_t before = out.size();
  try {
    append_value(out, value, ascii_only);
  } catch (...) {
    out.resize(before);
    throw;
  }
}

void append_json_string(std::string& out, std::string_view text, bool ascii_only) {
  const std::size_t before = out.size();
  try {
    append_string(out, text, ascii_only);
  } catch (...) {
    out.resize(before);
    throw;
  }
}

void append_json_integer(std::string& out, std::int64_t value) { append_integer(out, value); }

char* write_json_string(char* p, std::string_view text, bool ascii_only) {
  return put_string(p, text, ascii_only);
}

namespace {

// "00" to "99".
constexpr std::array<std::array<char, 2>, 100> kDigitPairs = [] {
  std::array<std::array<char, 2>, 100> table{};
  for (std::size_t n = 0; n < 100; ++n) {
    table[n] = {static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
  }
  return table;
}();

// Exactly eight digits, leading zeros kept.
char* put_eight_digits(char* p, std::uint32_t value) {
  const std::uint32_t high = value / 10000, low = value % 10000;
  std::memcpy(p, kDigitPairs[high / 100].data(), 2);
  std::memcpy(p + 2, kDigitPairs[high % 100].data(), 2);
  std::memcpy(p + 4, kDigitPairs[low / 100].data(), 2);
  std::memcpy(p + 6, kDigitPairs[low % 100].data(), 2);
  return p + 8;
}

// Below 10^8, without leading zeros.
char* put_short_decimal(char* p, std::uint32_t value) {
  char digits[8];
  put_eight_digits(digits, value);
  std::size_t skip = 0;
  while (skip < 7 && digits[skip] == '0') ++skip;
  std::memcpy(p, digits + skip, 8 - skip);
  return p + (8 - skip);
}

}  // namespace

// Message ids and viewer ids are 19 digits, a couple of them in every comment: eight digits at a
// time instead of two.
char* write_decimal(char* p, std::uint64_t value) {
  constexpr std::uint64_t kEight = 100000000;
  if (value < kEight) return put_short_decimal(p, static_cast<std::uint32_t>(value));
  const std::uint64_t rest = value / kEight;
  const auto low = static_cast<std::uint32_t>(value % kEight);
  if (rest < kEight) {
    p = put_short_decimal(p, static_cast<std::uint32_t>(rest));
  } else {
    p = put_short_decimal(p, static_cast<std::uint32_t>(rest / kEight));
    p = put_eight_digits(p, static_cast<std::uint32_t>(rest % kEight));
  }
  return put_eight_digits(p, low);
}

char* write_json_integer(char* p, std::int64_t value) {
  if (value < 0) {
    *p++ = '-';
    return write_decimal(p, 0 - static_cast<std::uint64_t>(value));
  }
  return write_decimal(p, static_cast<std::uint64_t>(value));
}

bool nests_deeper_than(const nlohmann::ordered_json& value, std::size_t limit) {
  std::vector<std::pair<const nlohmann::ordered_json*, std::size_t>> pending{{&value, 0}};
  while (!pending.empty()) {
    const auto [node, depth] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (depth + 1 > limit) return true;
    for (const auto& child : *node) {
      if (child.is_structured()) pending.emplace_back(&child, depth + 1);
    }
  }
  return false;
}

}  // namespace tarnwick::common
