#include "common/gzip.hpp"

#include <algorithm>
#include <climits>
#include <stdexcept>

#include <zlib.h>

namespace tarnwick::common {

namespace {

constexpr int kGzipWindowBits = 16 + MAX_WBITS;
constexpr std::size_t kMaxChunk = UINT_MAX;
constexpr std::size_t kFirstOutput = 16 * 1024;

Bytef* bytes(const char* p) { return reinterpret_cast<Bytef*>(const_cast<char*>(p)); }

class Inflater {
 public:
  Inflater() : ok_(inflateInit2(&zs_, kGzipWindowBits) == Z_OK) {}
  ~Inflater() {
    if (ok_) inflateEnd(&zs_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  bool ok() const { return ok_; }
  z_stream& stream() { return zs_; }

 private:
  z_stream zs_{};
  bool ok_;
};

// Grows `buffer` to exactly `size` bytes of capacity: std::string's own growth may double,
// which would break the promise to never hold more than the limit.
void grow_exactly(std::string& buffer, std::size_t used, std::size_t size) {
  std::string bigger;
  bigger.reserve(size);
  bigger.append(buffer.data(), used);
  bigger.resize(size);
  buffer.swap(bigger);
}

}  // namespace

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

std::optional<std::string> gunzip(std::string_view data, std::size_t max_output) {
  if (data.empty()) return std::nullopt;
  Inflater inflater;
  if (!inflater.ok()) return std::nullopt;
  z_stream& zs = inflater.stream();

  std::string out;
  std::size_t produced = 0;
  std::size_t in_pos = 0;
  // Receives the first byte past the limit: once anything lands here the output is too long.
  unsigned char overflow = 0;
  for (;;) {
    if (zs.avail_in == 0 && in_pos < data.size()) {
      const std::size_t n = std::min(data.size() - in_pos, kMaxChunk);
      zs.next_in = bytes(data.data() + in_pos);
      zs.avail_in = static_cast<uInt>(n);
      in_pos += n;
    }
    if (produced == out.size() && out.size() < max_output) {
      const std::size_t wanted = std::max({kFirstOutput, data.size() * 4, out.size() * 2});
      grow_exactly(out, produced, std::min(wanted, max_output));
    }
    const bool at_limit = produced == out.size();
    if (at_limit) {
      zs.next_out = &overflow;
      zs.avail_out = 1;
    } else {
      zs.next_out = bytes(out.data() + produced);
      zs.avail_out = static_cast<uInt>(std::min(out.size() - produced, kMaxChunk));
    }
    const uInt before = zs.avail_out;
    const int ret = inflate(&zs, Z_NO_FLUSH);
    const uInt written = before - zs.avail_out;
    if (at_limit && written > 0) return std::nullopt;
    produced += written;

    if (ret == Z_STREAM_END) {
      if (zs.avail_in == 0 && in_pos == data.size()) break;
      // Another member follows; anything that is not one fails in its header check.
      if (inflateReset(&zs) != Z_OK) return std::nullopt;
      continue;
    }
    if (ret == Z_BUF_ERROR) {
      // No progress is possible only when the input ran dry: at its very end the member is
      // truncated, otherwise the next chunk is fed in.
      if (zs.avail_in != 0 || in_pos == data.size()) return std::nullopt;
      continue;
    }
    if (ret != Z_OK) return std::nullopt;
  }
  out.resize(produced);
  return out;
}

}  // namespace tarnwick::common
