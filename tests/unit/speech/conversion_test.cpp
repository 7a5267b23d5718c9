#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "speech/audio_conversion.hpp"

namespace {

using tarnwick::speech::bytes_to_float_array;
using tarnwick::speech::convert_to_service_pcm;

std::string pcm(const std::vector<std::int16_t>& samples) {
  std::string out(samples.size() * 2, '\0');
  std::memcpy(out.data(), samples.data(), out.size());
  return out;
}

std::vector<std::int16_t> samples_of(const std::string& bytes) {
  std::vector<std::int16_t> out(bytes.size() / 2);
  std::memcpy(out.data(), bytes.data(), out.size() * 2);
  return out;
}

// Pseudo-random audio, the same generator as bench/reference/audio_convert.py, whose numpy
// pipeline produced the expected values below.
std::string lcg_block(int channels, int frames) {
  std::uint32_t x = 12345;
  std::vector<std::int16_t> samples(static_cast<std::size_t>(channels) * frames);
  for (auto& s : samples) {
    x = (x * 1103515245u + 12345u) & 0x7FFFFFFFu;
    s = static_cast<std::int16_t>(static_cast<int>((x >> 8) & 0xFFFF) - 32768);
  }
  return pcm(samples);
}

struct NumpyCase {
  const char* name;
  int channels;
  int rate;
  int frames;
  std::size_t samples;
  std::vector<std::pair<std::size_t, std::int16_t>> picks;
  std::int64_t sum;
  std::int64_t weighted_sum;  // sum of index * sample
};

TEST(Conversion, MatchesTheNumpyPipelineSampleForSample) {
  const std::vector<NumpyCase> cases = {
      {"48 kHz stereo loopback",
       2,
       48000,
       3200,
       1066,
       {{0, -4065},
        {1, -17188},
        {2, -16646},
        {355, -399},
        {533, 17920},
        {1064, -7018},
        {1065, -6139}},
       105881,
       27030782},
      {"44.1 kHz stereo",
       2,
       44100,
       3200,
       1160,
       {{0, -4065},
        {1, -14766},
        {2, -12074},
        {386, 6029},
        {580, 14306},
        {1158, -5768},
        {1159, -6139}},
       359160,
       348876901},
      {"44.1 kHz mono",
       1,
       44100,
       3200,
       1160,
       {{0, 23574},
        {1, 6635},
        {2, -7504},
        {386, -13300},
        {580, -29850},
        {1158, -6589},
        {1159, 32415}},
       43533,
       74636695},
      {"16 kHz mono passes through",
       1,
       16000,
       3200,
       3200,
       {{0, 23574},
        {1, -31705},
        {2, -6884},
        {1066, -11519},
        {1600, -17165},
        {3198, -17283},
        {3199, 32415}},
       349165,
       -597499398},
      {"16 kHz stereo is only mixed",
       2,
       16000,
       3200,
       3200,
       {{0, -4065},
        {1, 2009},
        {2, -6593},
        {1066, -10103},
        {1600, -12615},
        {3198, 23940},
        {3199, -6139}},
       957723,
       1599642442},
      {"48 kHz six channels",
       6,
       48000,
       3200,
       1066,
       {{0, -2883}, {1, 2273}, {2, 340}, {355, 6737}, {533, 10200}, {1064, 8422}, {1065, -530}},
       2558,
       -132565589},
      {"short block",
       1,
       22050,
       7,
       5,
       {{0, 23574}, {1, -19294}, {2, 10902}, {3, -6593}, {4, -25137}},
       -16548,
       -117817},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = lcg_block(c.channels, c.frames);
    const std::string out = bytes_to_float_array(in, c.channels, c.rate);
    ASSERT_EQ(out.size(), c.samples * 2);
    const auto s = samples_of(out);
    for (const auto& [index, value] : c.picks) EXPECT_EQ(s[index], value) << "sample " << index;
    std::int64_t sum = 0;
    std::int64_t weighted = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
      sum += s[i];
      weighted += static_cast<std::int64_t>(i) * s[i];
    }
    EXPECT_EQ(sum, c.sum);
    EXPECT_EQ(weighted, c.weighted_sum);
    if (c.channels == 1 && c.rate == 16000) {
      EXPECT_EQ(out, in);
    }
  }
}

TEST(Conversion, MixingTruncatesTowardZero) {
  // Means of -3.5, 3.5, -0.5, and the extremes.
  const std::string in = pcm({-3, -4, 3, 4, -1, 0, 32767, 32767, -32768, -32768});
  EXPECT_EQ(samples_of(bytes_to_float_array(in, 2, 16000)),
            (std::vector<std::int16_t>{-3, 3, 0, 32767, -32768}));
}

TEST(Conversion, ResamplingSpansFirstToLastSampleAndTruncates) {
  // 300 frames at 48 kHz become 100 samples at positions i * 299/99; a ramp reads them back.
  std::vector<std::int16_t> ramp(300);
  for (int i = 0; i < 300; ++i) ramp[i] = static_cast<std::int16_t>(i);
  const auto up = samples_of(bytes_to_float_array(pcm(ramp), 1, 48000));
  ASSERT_EQ(up.size(), 100u);
  EXPECT_EQ(up[0], 0);
  EXPECT_EQ(up[1], 3);     // 3.0202...
  EXPECT_EQ(up[50], 151);  // 151.0101...
  EXPECT_EQ(up[99], 299);  // the last input sample exactly
  for (auto& v : ramp) v = static_cast<std::int16_t>(-v);
  const auto down = samples_of(bytes_to_float_array(pcm(ramp), 1, 48000));
  EXPECT_EQ(down[1], -3);
  EXPECT_EQ(down[50], -151);
}

// Stereo is resampled four samples at a time where the processor allows it; it must give what
// mixing first (the 16 kHz path) and then resampling the mono block one sample at a time gives,
// for every block length and for loud samples whose sums and slopes reach the extremes.
TEST(Conversion, StereoResamplingMatchesMixingThenResamplingMono) {
  std::uint32_t x = 99;
  const auto next = [&] {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  };
  std::vector<int> lengths;
  for (int n = 1; n <= 40; ++n) lengths.push_back(n);
  for (int n : {3200, 4410, 9601}) lengths.push_back(n);
  for (const int rate : {48000, 44100, 96000, 22050, 8000}) {
    for (const int frames : lengths) {
      SCOPED_TRACE(std::to_string(rate) + " Hz, " + std::to_string(frames) + " frames");
      std::vector<std::int16_t> samples(static_cast<std::size_t>(frames) * 2);
      for (auto& v : samples) {
        const std::uint32_t r = next();
        v = r % 4 == 0   ? static_cast<std::int16_t>(r % 2 == 0 ? 32767 : -32768)
            : r % 4 == 1 ? static_cast<std::int16_t>(-(static_cast<int>(r % 3)))
                         : static_cast<std::int16_t>(static_cast<int>(r & 0xFFFF) - 32768);
      }
      const std::string stereo = pcm(samples);
      const std::string mixed = bytes_to_float_array(stereo, 2, 16000);
      ASSERT_EQ(bytes_to_float_array(stereo, 2, rate), bytes_to_float_array(mixed, 1, rate));
    }
  }
}

TEST(Conversion, DegenerateBlocks) {
  EXPECT_EQ(bytes_to_float_array("", 2, 48000), "");
  // Two frames at 48 kHz give no sample; three give the first one only.
  EXPECT_EQ(bytes_to_float_array(pcm({5, 7, 9, 11}), 2, 48000), "");
  EXPECT_EQ(samples_of(bytes_to_float_array(pcm({5, 6, 7}), 1, 48000)),
            std::vector<std::int16_t>{5});
  // A trailing partial frame is ignored.
  EXPECT_EQ(samples_of(bytes_to_float_array(pcm({2, 4, 6}), 2, 16000)),
            std::vector<std::int16_t>{3});
  EXPECT_THROW(bytes_to_float_array("ab", 0, 16000), std::invalid_argument);
  EXPECT_THROW(bytes_to_float_array("ab", 1, 0), std::invalid_argument);
}

TEST(Conversion, ReusesTheOutputBuffer) {
  std::string out = "stale contents that are longer than the result";
  convert_to_service_pcm(pcm({1, 2}), 1, 16000, out);
  EXPECT_EQ(samples_of(out), (std::vector<std::int16_t>{1, 2}));
}

}  // namespace
