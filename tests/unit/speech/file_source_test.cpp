#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <numbers>

#include "common/tasks.hpp"
#include "platform/process.hpp"
#include "speech/audio_input.hpp"

namespace {

namespace fs = std::filesystem;
using tarnwick::common::Clock;
using tarnwick::common::StopSignal;
using tarnwick::speech::open_file_source;
using tarnwick::speech::set_file_decoder_module;

// Time that passes only by waiting: every wait returns at once and moves the clock on by what
// was asked, so pacing is visible without sleeping.
class StepClock : public Clock {
 public:
  time_point now() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return base_ + elapsed_;
  }
  std::chrono::system_clock::time_point system_now() const override {
    return std::chrono::system_clock::time_point{};
  }
  bool wait_for(const StopSignal& stop, duration d) const override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (d > d.zero()) elapsed_ += d;
    return stop.is_set();
  }
  duration elapsed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return elapsed_;
  }

 private:
  mutable std::mutex mutex_;
  time_point base_ = std::chrono::steady_clock::now();
  mutable duration elapsed_{};
};

void put16(std::ofstream& out, std::uint16_t v) { out.write(reinterpret_cast<char*>(&v), 2); }
void put32(std::ofstream& out, std::uint32_t v) { out.write(reinterpret_cast<char*>(&v), 4); }

// A 16-bit PCM WAV file with a sine tone on every channel.
void write_wav(const fs::path& path, int rate, int channels, double seconds, double hz) {
  const auto frames = static_cast<std::uint32_t>(rate * seconds);
  const std::uint32_t data_bytes = frames * channels * 2;
  std::ofstream out(path, std::ios::binary);
  out.write("RIFF", 4);
  put32(out, 36 + data_bytes);
  out.write("WAVEfmt ", 8);
  put32(out, 16);
  put16(out, 1);
  put16(out, static_cast<std::uint16_t>(channels));
  put32(out, static_cast<std::uint32_t>(rate));
  put32(out, static_cast<std::uint32_t>(rate * channels * 2));
  put16(out, static_cast<std::uint16_t>(channels * 2));
  put16(out, 16);
  out.write("data", 4);
  put32(out, data_bytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const auto s =
        static_cast<std::int16_t>(12000 * std::sin(2 * std::numbers::pi * hz * i / rate));
    for (int c = 0; c < channels; ++c) put16(out, static_cast<std::uint16_t>(s));
  }
}

bool have_ffmpeg() { return std::system("command -v ffmpeg >/dev/null 2>&1") == 0; }

// Runs the ffmpeg command line (bounded), quietly. `timeout` puts ffmpeg in a background process
// group, where reading the terminal would stop it: it gets no terminal to read.
bool ffmpeg(const std::string& args) {
  return std::system(
             ("timeout 60 ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " </dev/null")
                 .c_str()) == 0;
}

struct Decoded {
  std::vector<std::size_t> block_bytes;
  std::vector<std::int16_t> samples;
};

class FileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tarnwick-file-source-" + std::to_string(tarnwick::platform::current_process_id()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Reads the whole file, checking after every block that the clock stands where the block's
  // last sample is due.
  Decoded decode(const fs::path& path) {
    auto source = open_file_source(path.string(), clock_);
    EXPECT_EQ(source->channels(), 1);
    EXPECT_EQ(source->rate(), 16000);
    EXPECT_FALSE(source->live());
    Decoded d;
    StopSignal stop;
    while (auto block = source->read(3200, stop)) {
      d.block_bytes.push_back(block->size());
      const std::size_t at = d.samples.size();
      d.samples.resize(at + block->size() / 2);
      std::memcpy(d.samples.data() + at, block->data(), block->size() / 2 * 2);
      const auto due = std::chrono::duration<double>(d.samples.size() / 16000.0);
      EXPECT_NEAR(std::chrono::duration<double>(clock_.elapsed()).count(), due.count(), 1e-6);
      if (d.block_bytes.size() > 10000) break;  // a source that never ends
    }
    source->close();
    return d;
  }

  static int sign_changes(const std::vector<std::int16_t>& s) {
    int n = 0;
    for (std::size_t i = 1; i < s.size(); ++i) n += (s[i - 1] < 0) != (s[i] < 0);
    return n;
  }

  fs::path dir_;
  StepClock clock_;
};

TEST_F(FileSourceTest, WavIsDeliveredAs16kMonoBlocksAtItsRealTimePace) {
  const fs::path wav = dir_ / "tone.wav";
  write_wav(wav, 44100, 2, 1.0, 440);
  const Decoded d = decode(wav);
  ASSERT_FALSE(d.block_bytes.empty());
  for (std::size_t i = 0; i + 1 < d.block_bytes.size(); ++i) EXPECT_EQ(d.block_bytes[i], 6400u);
  EXPECT_LE(d.block_bytes.back(), 6400u);
  // One second of sound, the resampler flushed to the end.
  EXPECT_NEAR(static_cast<double>(d.samples.size()), 16000.0, 2.0);
  // Still a 440 Hz tone: 880 zero crossings a second.
  EXPECT_NEAR(sign_changes(d.samples), 880, 4);
}

TEST_F(FileSourceTest, VideoWithAacSoundIsDecoded) {
  if (!have_ffmpeg()) GTEST_SKIP() << "the ffmpeg command line is not installed";
  const fs::path mp4 = dir_ / "clip.mp4";
  ASSERT_TRUE(
      ffmpeg("-f lavfi -i sine=frequency=440:duration=1:sample_rate=48000 "
             "-f lavfi -i color=c=black:s=64x64:d=1:r=10 -c:a aac -c:v mpeg4 -shortest " +
             mp4.string()));
  const Decoded d = decode(mp4);
  EXPECT_NEAR(static_cast<double>(d.samples.size()), 16000.0, 600.0);
  EXPECT_NEAR(sign_changes(d.samples), 880, 30);
}

TEST_F(FileSourceTest, ClearMessagesForFilesThatCannotBePlayed) {
  const fs::path missing = dir_ / "missing.wav";
  try {
    open_file_source(missing.string(), clock_);
    ADD_FAILURE() << "a missing file opened";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "无法打开测试文件 " + missing.string() + ": No such file or directory");
  }
  if (!have_ffmpeg()) GTEST_SKIP() << "the ffmpeg command line is not installed";
  const fs::path silent = dir_ / "video-only.mp4";
  ASSERT_TRUE(ffmpeg("-f lavfi -i color=c=black:s=64x64:d=1:r=10 -c:v mpeg4 " + silent.string()));
  try {
    open_file_source(silent.string(), clock_);
    ADD_FAILURE() << "a file without sound opened";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "测试文件中没有音频流: " + silent.string());
  }
}

TEST_F(FileSourceTest, AStopCutsThePaceWaitShort) {
  const fs::path wav = dir_ / "tone.wav";
  write_wav(wav, 16000, 1, 1.0, 440);
  tarnwick::common::ManualClock manual;
  auto source = open_file_source(wav.string(), manual);
  StopSignal stop;
  stop.set();
  // With the manual clock standing still, only the stop lets the read return.
  const auto block = source->read(3200, stop);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->size(), 6400u);
}

TEST_F(FileSourceTest, AResumedRunStartsWhereItWasAndPacesFromThere) {
  const fs::path wav = dir_ / "resume.wav";
  write_wav(wav, 16000, 1, 2.0, 440);
  const Decoded whole = decode(wav);
  const std::int64_t before = clock_.elapsed().count();
  // Past 7 blocks of 3200 frames: the rest of the file, the first block due one block after
  // the first read, not 1.4 seconds in.
  auto source = open_file_source(wav.string(), clock_, 7 * 3200);
  StopSignal stop;
  std::vector<std::int16_t> rest;
  while (auto block = source->read(3200, stop)) {
    const std::size_t at = rest.size();
    rest.resize(at + block->size() / 2);
    std::memcpy(rest.data() + at, block->data(), block->size() / 2 * 2);
    if (rest.size() > 64000) break;
  }
  ASSERT_EQ(rest.size(), whole.samples.size() - 7 * 3200);
  EXPECT_TRUE(std::equal(rest.begin(), rest.end(), whole.samples.begin() + 7 * 3200));
  EXPECT_NEAR(std::chrono::duration<double>(clock_.elapsed() - Clock::duration(before)).count(),
              rest.size() / 16000.0, 1e-6);
  // Past the end: nothing at all.
  auto beyond = open_file_source(wav.string(), clock_, 10 * 32000);
  EXPECT_EQ(beyond->read(3200, stop), std::nullopt);
}

#if defined(__linux__)
// The first mapping of this process whose file name contains `part`, or "".
std::string mapped_file(const std::string& part) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    const auto slash = line.find('/');
    if (slash != std::string::npos && line.find(part, slash) != std::string::npos) {
      return line.substr(slash);
    }
  }
  return "";
}

// Each test runs in a process of its own under ctest; run together in one, an earlier test may
// have played a file already.
TEST_F(FileSourceTest, FfmpegIsMappedOnlyOnceAFileIsPlayed) {
  if (!mapped_file("libavcodec").empty()) {
    GTEST_SKIP() << "libavcodec is mapped already: a file was played in this process, or the "
                    "library was preloaded (the leak-checking run preloads it)";
  }
  const fs::path wav = dir_ / "tone.wav";
  write_wav(wav, 16000, 1, 0.5, 440);
  auto source = open_file_source(wav.string(), clock_);
  EXPECT_NE(mapped_file("libavcodec"), "");
  StopSignal stop;
  EXPECT_TRUE(source->read(3200, stop).has_value());
}

TEST_F(FileSourceTest, ADecoderModuleThatCannotBeLoadedIsNamedAndTheNextFileStillPlays) {
  const fs::path wav = dir_ / "tone.wav";
  write_wav(wav, 16000, 1, 0.5, 440);
  const fs::path missing = dir_ / "missing-module.so";
  const fs::path not_a_module = dir_ / "not-a-module.so";
  std::ofstream(not_a_module) << "not a shared object\n";
  // A shared object the loader takes, without the decoder's entry.
  const std::string libc = mapped_file("/libc.so");
  ASSERT_NE(libc, "");
  const bool mapped_before = !mapped_file("libavcodec").empty();
  struct Case {
    std::string module;
    std::string message_start;
  };
  for (const Case& c : std::vector<Case>{
           {missing.string(), "找不到测试文件解码模块 " + missing.string()},
           {not_a_module.string(), "无法加载测试文件解码模块 " + not_a_module.string() + ": "},
           {libc, "无法加载测试文件解码模块 " + libc + ": "},
       }) {
    set_file_decoder_module(c.module);
    try {
      open_file_source(wav.string(), clock_);
      ADD_FAILURE() << "a file played without its decoder module " << c.module;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.message_start, 0), 0u) << e.what();
    }
  }
  if (!mapped_before) {
    EXPECT_EQ(mapped_file("libavcodec"), "");
  }
  set_file_decoder_module("");
  const Decoded d = decode(wav);
  EXPECT_NEAR(static_cast<double>(d.samples.size()), 8000.0, 100.0);
}
#endif

}  // namespace
