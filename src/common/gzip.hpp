// gzip members (RFC 1952) in and out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::common {

// One complete gzip member holding `data` (the empty input gives a non-empty member). Throws
// std::runtime_error only when zlib cannot allocate its state.
std::string gzip_compress(std::string_view data);

// Inflates gzip data: one member or several concatenated (their contents joined). Only the gzip
// wrapper is accepted, never raw deflate or zlib streams. nullopt for anything else: empty
// input, a bad header or checksum, a truncated member, bytes after the last member, or output
// that would exceed `max_output` bytes. The output buffer never grows past `max_output`, and
// inflating stops at the first byte beyond it.
std::optional<std::string> gunzip(std::string_view data, std::size_t max_output);

// The same into `out`, whose allocation is reused from call to call (it never grows past
// `max_output` here). False, with `out` empty, where gunzip gives nullopt.
bool gunzip_into(std::string_view data, std::size_t max_output, std::string& out);

}  // namespace tarnwick::common
