// PortAudio capture and listing, test files through the decoder module, and the reader-to-sender
// queue.
#include "speech/audio_input.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include <portaudio.h>
#include <spdlog/spdlog.h>
#if defined(TARNWICK_PORTAUDIO_LOOPBACK)
#include <windows.h>
// After portaudio.h and windows.h: it uses their types.
#include <pa_win_wasapi.h>
#endif

#include "platform/modules.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "speech/audio_conversion.hpp"
#include "speech/audio_service.hpp"
#include "speech/file_decoder.hpp"

namespace tarnwick::speech {

namespace {

constexpr unsigned long kFramesPerBuffer = 3200;

// PortAudio's set-up and tear-down (and opening and closing streams, which walk the same host
// API tables) are not thread-safe; devices start on several threads and the device list may be
// loaded meanwhile. Blocking reads stay outside: they only touch their own stream.
std::mutex& portaudio_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string pa_text(PaError error) { return Pa_GetErrorText(error); }

void warn_once_without_loopback() {
  static std::once_flag once;
  std::call_once(once, [] {
    spdlog::warn("⚠️ 未找到支持系统内录的 PortAudio，系统声音采集不可用");
  });
}

class DeviceSource final : public AudioSource {
 public:
  explicit DeviceSource(std::optional<int> device_index) {
    std::lock_guard<std::mutex> lock(portaudio_mutex());
    const PaError init = Pa_Initialize();
    if (init != paNoError) throw std::runtime_error(pa_text(init));
    initialised_ = true;
    try {
      open(device_index);
    } catch (...) {
      release_locked();
      throw;
    }
  }

  ~DeviceSource() override {
    std::lock_guard<std::mutex> lock(portaudio_mutex());
    release_locked();
  }

  int channels() const override { return channels_; }
  int rate() const override { return rate_; }
  bool live() const override { return true; }

  std::optional<std::string> read(std::size_t frames, const common::StopSignal&) override {
    std::string block(frames * static_cast<std::size_t>(channels_) * 2, '\0');
    const PaError error = Pa_ReadStream(stream_, block.data(), static_cast<unsigned long>(frames));
    // Samples lost to an overflow are simply missing; the block itself is good.
    if (error != paNoError && error != paInputOverflowed) throw std::runtime_error(pa_text(error));
    return block;
  }

  bool is_active() const override { return stream_ != nullptr && Pa_IsStreamActive(stream_) == 1; }

  void stop() override {
    std::lock_guard<std::mutex> lock(portaudio_mutex());
    if (stream_ == nullptr) return;
    const PaError error = Pa_StopStream(stream_);
    if (error != paNoError) throw std::runtime_error(pa_text(error));
  }

  void close() override {
    std::lock_guard<std::mutex> lock(portaudio_mutex());
    if (stream_ == nullptr) return;
    PaStream* stream = std::exchange(stream_, nullptr);
    const PaError error = Pa_CloseStream(stream);
    if (error != paNoError) throw std::runtime_error(pa_text(error));
  }

  void terminate() override {
    std::lock_guard<std::mutex> lock(portaudio_mutex());
    if (!initialised_) return;
    initialised_ = false;
    const PaError error = Pa_Terminate();
    if (error != paNoError) throw std::runtime_error(pa_text(error));
  }

 private:
  void open(std::optional<int> device_index) {
    PaDeviceIndex device = paNoDevice;
    if (device_index) {
      device = *device_index;
      const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
      if (info != nullptr) {
        rate_ = info->defaultSampleRate > 0 ? static_cast<int>(info->defaultSampleRate)
                                            : kServiceSampleRate;
        channels_ = info->maxInputChannels > 0    ? info->maxInputChannels
                    : info->maxOutputChannels > 0 ? info->maxOutputChannels
                                                  : 2;
        spdlog::info("🎤 音频设备 {}: {}，输入声道 {}，输出声道 {}，采样率 {}，系统内录 {}", device,
                     info->name ? info->name : "", info->maxInputChannels, info->maxOutputChannels,
                     rate_, false);
      } else {
        spdlog::warn("⚠️ 无法读取音频设备 {} 的信息，使用 16000 Hz 单声道",
                     device);
        rate_ = kServiceSampleRate;
        channels_ = 1;
      }
    } else {
      device = Pa_GetDefaultInputDevice();
      if (device == paNoDevice) throw std::runtime_error("没有默认音频输入设备");
      rate_ = kServiceSampleRate;
      channels_ = 1;
    }

    PaStreamParameters params{};
    params.device = device;
    params.channelCount = channels_;
    params.sampleFormat = paInt16;
    const PaDeviceInfo* info = Pa_GetDeviceInfo(device);
    params.suggestedLatency = info != nullptr ? info->defaultHighInputLatency : 0.2;
    params.hostApiSpecificStreamInfo = nullptr;
    PaError error = Pa_OpenStream(&stream_, &params, nullptr, rate_, kFramesPerBuffer, paNoFlag,
                                  nullptr, nullptr);
    if (error != paNoError) {
      stream_ = nullptr;
      throw std::runtime_error(pa_text(error));
    }
    error = Pa_StartStream(stream_);
    if (error != paNoError) throw std::runtime_error(pa_text(error));
    spdlog::info("✅ 音频流已打开: {} Hz, {} 声道", rate_, channels_);
  }

  void release_locked() {
    if (stream_ != nullptr) {
      Pa_AbortStream(stream_);
      Pa_CloseStream(stream_);
      stream_ = nullptr;
    }
    if (initialised_) {
      Pa_Terminate();
      initialised_ = false;
    }
  }

  PaStream* stream_ = nullptr;
  bool initialised_ = false;
  int channels_ = 1;
  int rate_ = kServiceSampleRate;
};

class PortAudioDeviceList final : public AudioDeviceList {
 public:
  PortAudioDeviceList() {
    std::lock_guard<std::mutex> lock(portaudio_mutex());
    const PaError error = Pa_Initialize();
    if (error != paNoError) throw std::runtime_error(pa_text(error));
  }
  ~PortAudioDeviceList() override {
    std::lock_guard<std::mutex> lock(portaudio_mutex());
    Pa_Terminate();
  }

  int device_count() override {
    std::lock_guard<std::mutex> lock(portaudio_mutex());
    const PaDeviceIndex count = Pa_GetDeviceCount();
    if (count < 0) throw std::runtime_error(pa_text(count));
    return count;
  }

  AudioDeviceInfo device_info(int index) override {
    std::lock_guard<std::mutex> lock(portaudio_mutex());
    const PaDeviceInfo* info = Pa_GetDeviceInfo(index);
    if (info == nullptr) throw std::runtime_error(pa_text(paInvalidDevice));
    AudioDeviceInfo out;
    out.name = info->name != nullptr ? info->name : "";
    out.host_api = info->hostApi;
    out.max_input_channels = info->maxInputChannels;
    out.max_output_channels = info->maxOutputChannels;
    out.default_sample_rate = info->defaultSampleRate;
#if defined(TARNWICK_PORTAUDIO_LOOPBACK)
    // A loopback-capable WASAPI host API lists each playback device a second time, as an input
    // that captures what it plays.
    out.is_loopback = PaWasapi_IsLoopback(index) == 1;
#endif
    return out;
  }

  int wasapi_host_api_index() override {
    std::lock_guard<std::mutex> lock(portaudio_mutex());
    const PaHostApiIndex index = Pa_HostApiTypeIdToHostApiIndex(paWASAPI);
    if (index < 0) throw std::runtime_error(pa_text(index));
    return index;
  }
};

// ---- decoded files ----

#if !defined(_WIN32)
std::mutex& decoder_module_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::filesystem::path& decoder_module_override() {
  static std::filesystem::path path;
  return path;
}

// Beside the program (an installed or a built one), else where the build put it (tests and
// benchmarks run from folders of their own).
std::filesystem::path default_decoder_module() {
  std::error_code ec;
  const auto beside = platform::executable_path().parent_path() / kFileDecoderModuleName;
  if (std::filesystem::exists(beside, ec)) return beside;
#if defined(TARNWICK_FILE_DECODER_BUILD_PATH)
  const std::filesystem::path built(TARNWICK_FILE_DECODER_BUILD_PATH);
  if (std::filesystem::exists(built, ec)) return built;
#endif
  return beside;
}

// Loaded on the first test file; a failed load is tried again next time (the file may be
// back by then).
TarnwickOpenFileDecoder load_decoder_module() {
  std::lock_guard<std::mutex> lock(decoder_module_mutex());
  static std::filesystem::path loaded_path;
  static TarnwickOpenFileDecoder loaded = nullptr;
  const auto path =
      decoder_module_override().empty() ? default_decoder_module() : decoder_module_override();
  if (loaded != nullptr && path == loaded_path) return loaded;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    throw std::runtime_error("找不到测试文件解码模块 " + path.string());
  }
  try {
    loaded = reinterpret_cast<TarnwickOpenFileDecoder>(
        platform::module_symbol(path, kTarnwickOpenFileDecoderSymbol));
  } catch (const std::runtime_error& e) {
    loaded = nullptr;
    throw std::runtime_error("无法加载测试文件解码模块 " + path.string() + ": " + e.what());
  }
  loaded_path = path;
  spdlog::info("已加载测试文件解码模块 {}", path.string());
  return loaded;
}
#endif

std::unique_ptr<FileDecoder> open_decoder(const std::string& path) {
#if defined(_WIN32)
  // The Windows build links everything statically: the decoder is part of the program.
  return std::unique_ptr<FileDecoder>(tarnwick_open_file_decoder(path.c_str()));
#else
  return std::unique_ptr<FileDecoder>(load_decoder_module()(path.c_str()));
#endif
}

class FileSource final : public AudioSource {
 public:
  FileSource(const std::string& path, const common::Clock& clock, std::uint64_t start_frame)
      : decoder_(open_decoder(path)), clock_(clock), skip_bytes_(start_frame * 2) {
    const auto& format = decoder_->format();
    spdlog::info("🎬 测试文件已打开: {}（{}，{} Hz，{} 声道）", path, format.codec, format.rate,
                 format.channels);
  }

  int channels() const override { return 1; }
  int rate() const override { return kServiceSampleRate; }
  bool live() const override { return false; }

  std::optional<std::string> read(std::size_t frames, const common::StopSignal& stop) override {
    if (decoder_ == nullptr) throw std::runtime_error("测试文件已关闭");
    skip_start();
    const std::size_t wanted = frames * 2;
    while (pending_.size() - pending_at_ < wanted && !drained_) decode_more();
    const std::size_t available = pending_.size() - pending_at_;
    if (available == 0) return std::nullopt;
    const std::size_t take = std::min(wanted, available);
    std::string block = pending_.substr(pending_at_, take);
    pending_at_ += take;
    if (pending_at_ > (1u << 16)) {  // keep the buffer from growing with the file
      pending_.erase(0, pending_at_);
      pending_at_ = 0;
    }

    if (!started_) {
      started_ = true;
      start_ = clock_.now();
    }
    delivered_ += take / 2;
    // Like a device, a block is ready once its last sample has "been recorded".
    const auto due =
        start_ + std::chrono::duration_cast<common::Clock::duration>(std::chrono::duration<double>(
                     static_cast<double>(delivered_) / kServiceSampleRate));
    const auto now = clock_.now();
    if (due > now) clock_.wait_for(stop, due - now);
    return block;
  }

  bool is_active() const override { return decoder_ != nullptr && !stopped_; }
  void stop() override { stopped_ = true; }
  void close() override { decoder_.reset(); }
  void terminate() override {}

 private:
  void decode_more() { drained_ = !decoder_->decode_more(pending_); }

  // Decodes and drops the frames before the start, a buffer at a time.
  void skip_start() {
    while (skip_bytes_ > 0) {
      if (pending_.size() == pending_at_) {
        if (drained_) break;
        decode_more();
        continue;
      }
      const std::size_t take = static_cast<std::size_t>(
          std::min<std::uint64_t>(skip_bytes_, pending_.size() - pending_at_));
      pending_at_ += take;
      skip_bytes_ -= take;
      pending_.erase(0, pending_at_);
      pending_at_ = 0;
    }
    skip_bytes_ = 0;
  }

  std::unique_ptr<FileDecoder> decoder_;
  const common::Clock& clock_;
  std::uint64_t skip_bytes_ = 0;
  bool drained_ = false;
  bool stopped_ = false;
  std::string pending_;
  std::size_t pending_at_ = 0;
  bool started_ = false;
  common::Clock::time_point start_{};
  std::uint64_t delivered_ = 0;
};

}  // namespace

std::unique_ptr<AudioSource> open_device_source(std::optional<int> device_index) {
  if (platform::os() == platform::Os::windows && !loopback_portaudio_available()) {
    warn_once_without_loopback();
  }
  return std::make_unique<DeviceSource>(device_index);
}

std::unique_ptr<AudioSource> open_file_source(const std::string& path, const common::Clock& clock,
                                              std::uint64_t start_frame) {
  return std::make_unique<FileSource>(path, clock, start_frame);
}

void set_file_decoder_module(const std::string& path) {
#if !defined(_WIN32)
  std::lock_guard<std::mutex> lock(decoder_module_mutex());
  decoder_module_override() = path;
#else
  (void)path;
#endif
}

bool loopback_portaudio_available() {
#if defined(TARNWICK_PORTAUDIO_LOOPBACK)
  return true;
#else
  return false;
#endif
}

std::unique_ptr<AudioDeviceList> open_portaudio_device_list(bool loopback) {
  if (loopback && !loopback_portaudio_available()) return nullptr;
  return std::make_unique<PortAudioDeviceList>();
}

// ---- AudioBlockQueue ----

AudioBlockQueue::AudioBlockQueue(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

bool AudioBlockQueue::push_evicting(std::string block) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool evict = blocks_.size() >= capacity_;
  if (evict) blocks_.pop_front();
  blocks_.push_back(std::move(block));
  return evict;
}

bool AudioBlockQueue::push_waiting(std::string block, const common::StopSignal& stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The stop signal has its own lock, so it is polled in short steps rather than waited on.
  while (blocks_.size() >= capacity_) {
    if (stop.is_set()) return false;
    room_.wait_for(lock, std::chrono::milliseconds(20));
  }
  blocks_.push_back(std::move(block));
  return true;
}

std::optional<std::string> AudioBlockQueue::try_pop() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (blocks_.empty()) return std::nullopt;
  std::string block = std::move(blocks_.front());
  blocks_.pop_front();
  room_.notify_all();
  return block;
}

std::size_t AudioBlockQueue::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return blocks_.size();
}

void AudioBlockQueue::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  blocks_.clear();
  room_.notify_all();
}

}  // namespace tarnwick::speech
