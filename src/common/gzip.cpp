#include "common/gzip.hpp"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <stdexcept>

#include <libdeflate.h>
#include <zlib.h>

namespace tarnwick::common {

namespace {

constexpr int kGzipWindowBits = 16 + MAX_WBITS;
constexpr std::size_t kMaxChunk = UINT_MAX;
constexpr std::size_t kFirstOutput = 16 * 1024;

Bytef* bytes(const char* p) { return reinterpret_cast<Bytef*>(const_cast<char*>(p)); }

// Grows `buffer` to exactly `size` bytes of capacity: std::string's own growth may double,
// which would break the promise to never hold more than the limit.
// A buffer kept from earlier calls is reused when it is large enough.
void grow_exactly(std::string& buffer, std::size_t used, std::size_t size) {
  if (buffer.capacity() >= size) {
    buffer.resize(size);
    return;
  }
  std::string bigger;
  bigger.reserve(size);
  bigger.append(buffer.data(), used);
  bigger.resize(size);
  buffer.swap(bigger);
}

std::size_t trailer_size(const unsigned char* p) {
  return static_cast<std::size_t>(p[0]) | static_cast<std::size_t>(p[1]) << 8 |
         static_cast<std::size_t>(p[2]) << 16 | static_cast<std::size_t>(p[3]) << 24;
}

// libdeflate skips a member's header checksum (FHCRC) without reading it; zlib checks it, and so
// do we. Headers too short or malformed are left to libdeflate, which refuses them.
bool header_check_ok(const unsigned char* p, std::size_t n) {
  constexpr unsigned char kFhcrc = 0x02, kFextra = 0x04, kFname = 0x08, kFcomment = 0x10;
  if (n < 10 || p[0] != 0x1f || p[1] != 0x8b || (p[3] & kFhcrc) == 0) return true;
  std::size_t at = 10;
  if ((p[3] & kFextra) != 0) {
    if (n - at < 2) return true;
    at += 2 + (static_cast<std::size_t>(p[at]) | static_cast<std::size_t>(p[at + 1]) << 8);
    if (at > n) return true;
  }
  for (const unsigned char flag : {kFname, kFcomment}) {
    if ((p[3] & flag) == 0) continue;
    while (at < n && p[at] != 0) ++at;
    if (at == n) return true;
    ++at;
  }
  if (n - at < 2) return true;
  const std::uint32_t crc = libdeflate_crc32(0, p, at);
  return (crc & 0xffffu) ==
         (static_cast<std::uint32_t>(p[at]) | static_cast<std::uint32_t>(p[at + 1]) << 8);
}

struct FreeInflater {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One per thread: it holds no state between calls, and allocating it costs more than a small
// payload's inflating.
libdeflate_decompressor* thread_inflater() {
  thread_local std::unique_ptr<libdeflate_decompressor, FreeInflater> inflater(
      libdeflate_alloc_decompressor());
  return inflater.get();
}

}  // namespace

void append_gzip_stored(std::string& out, std::string_view data) {
  static constexpr std::size_t kMaxStored = 65535;
  // The last byte names the system, as zlib built for it writes it (10 on Windows, 3 elsewhere),
  // so the member stays byte for byte what zlib made before.
#if defined(_WIN32)
  static constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 4, 10};
#else
  static constexpr unsigned char kHeader[10] = {0x1f, 0x8b, 8, 0, 0, 0, 0, 0, 4, 3};
#endif
  const std::size_t blocks = std::max<std::size_t>(1, (data.size() + kMaxStored - 1) / kMaxStored);
  const std::size_t at = out.size();
  out.resize(at + sizeof kHeader + 5 * blocks + data.size() + 8);
  auto* p = reinterpret_cast<unsigned char*>(out.data() + at);
  std::copy(std::begin(kHeader), std::end(kHeader), p);
  p += sizeof kHeader;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t left = data.size();
  for (std::size_t b = 0; b < blocks; ++b) {
    const auto n = static_cast<std::uint16_t>(std::min(left, kMaxStored));
    *p++ = b + 1 == blocks ? 1 : 0;  // BFINAL on the last, BTYPE 00 (stored)
    p[0] = static_cast<unsigned char>(n);
    p[1] = static_cast<unsigned char>(n >> 8);
    p[2] = static_cast<unsigned char>(~n);
    p[3] = static_cast<unsigned char>(static_cast<std::uint16_t>(~n) >> 8);
    p += 4;
    if (n != 0) std::memcpy(p, in, n);
    p += n;
    in += n;
    left -= n;
  }
  const std::uint32_t crc = libdeflate_crc32(0, data.data(), data.size());
  const auto size = static_cast<std::uint32_t>(data.size());
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(crc >> (8 * i));
  for (int i = 0; i < 4; ++i) p[4 + i] = static_cast<unsigned char>(size >> (8 * i));
}

std::string gzip_compress(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: cannot initialise the compressor");
  }
  // Sized for one pass; the loop only matters for inputs beyond what uInt counts.
  std::string out(deflateBound(&zs, static_cast<uLong>(std::min(data.size(), kMaxChunk))), '\0');
  std::size_t in_pos = 0;
  std::size_t produced = 0;
  int ret = Z_OK;
  while (ret != Z_STREAM_END) {
    if (zs.avail_in == 0 && in_pos < data.size()) {
      const std::size_t n = std::min(data.size() - in_pos, kMaxChunk);
      zs.next_in = bytes(data.data() + in_pos);
      zs.avail_in = static_cast<uInt>(n);
      in_pos += n;
    }
    if (produced == out.size()) out.resize(out.size() * 2);
    zs.next_out = bytes(out.data() + produced);
    zs.avail_out = static_cast<uInt>(std::min(out.size() - produced, kMaxChunk));
    const uInt before = zs.avail_out;
    ret = deflate(&zs, in_pos == data.size() ? Z_FINISH : Z_NO_FLUSH);
    produced += before - zs.avail_out;
    if (ret == Z_STREAM_ERROR) {
      deflateEnd(&zs);
      throw std::runtime_error("gzip: compressor failed");
    }
  }
  deflateEnd(&zs);
  out.resize(produced);
  return out;
}

namespace {

bool inflate_members(std::string_view data, std::size_t max_output, std::string& out) {
  if (data.empty()) return false;
  libdeflate_decompressor* inflater = thread_inflater();
  if (inflater == nullptr) return false;
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());

  // A valid stream ends with its last member's size modulo 2^32, and the output is at least
  // that long: past the limit it is refused before anything is inflated, and otherwise it is
  // the exact size a single member needs.
  const std::size_t last_size = data.size() < 4 ? 0 : trailer_size(in + data.size() - 4);
  if (last_size > max_output) return false;
  std::size_t capacity = last_size != 0 ? last_size : std::min(kFirstOutput, max_output);
  grow_exactly(out, 0, capacity);

  std::size_t produced = 0;
  std::size_t in_pos = 0;
  while (in_pos < data.size()) {
    if (!header_check_ok(in + in_pos, data.size() - in_pos)) return false;
    std::size_t used_in = 0;
    std::size_t used_out = 0;
    // libdeflate wants a writable pointer even for an empty buffer.
    unsigned char none = 0;
    unsigned char* dest =
        capacity > produced ? reinterpret_cast<unsigned char*>(out.data()) + produced : &none;
    const libdeflate_result result =
        libdeflate_gzip_decompress_ex(inflater, in + in_pos, data.size() - in_pos, dest,
                                      capacity - produced, &used_in, &used_out);
    if (result == LIBDEFLATE_INSUFFICIENT_SPACE) {
      // This member starts over in a larger buffer; at the limit the output is too long.
      if (capacity >= max_output) return false;
      capacity = std::min(max_output, std::max({kFirstOutput, capacity * 2, data.size() * 4}));
      grow_exactly(out, produced, capacity);
      continue;
    }
    if (result != LIBDEFLATE_SUCCESS) return false;
    produced += used_out;
    in_pos += used_in;
  }
  out.resize(produced);
  return true;
}

}  // namespace

bool gunzip_into(std::string_view data, std::size_t max_output, std::string& out) {
  if (inflate_members(data, max_output, out)) return true;
  out.clear();
  return false;
}

std::optional<std::string> gunzip(std::string_view data, std::size_t max_output) {
  std::string out;
  if (!gunzip_into(data, max_output, out)) return std::nullopt;
  return out;
}

}  // namespace tarnwick::common
