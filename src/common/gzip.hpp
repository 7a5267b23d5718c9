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

// Appends one gzip member holding `data` in stored (uncompressed) deflate blocks to `out`: for
// data that deflate barely shrinks, such as PCM. The bytes are those zlib writes at level 0 when
// it is handed everything at once with room for all of it (no file name, time 0, the "fastest"
// flag, Unix as the system): blocks of 65535 bytes, the last one marked final (one empty block
// for empty data), then the CRC-32 and the length.
void append_gzip_stored(std::string& out, std::string_view data);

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
