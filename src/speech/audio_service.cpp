#include "speech/audio_service.hpp"

#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <spdlog/spdlog.h>

#include "platform/os.hpp"
#include "platform/threads.hpp"

namespace tarnwick::speech {

AudioService::AudioService(AudioDeviceListOpener opener) : opener_(std::move(opener)) {}

AudioService::~AudioService() { join_background_load(); }

std::string AudioService::get_platform() { return platform::platform_name(); }

AudioService::Json AudioService::get_audio_devices() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return audio_devices_;
}

void AudioService::load_audio_devices() {
  {
    std::lock_guard<std::mutex> loading(load_mutex_);
    store(list_devices());
  }
  mark_loaded();
}

void AudioService::load_audio_devices_in_background(std::function<void(const Json&)> loaded,
                                                    std::chrono::milliseconds delay) {
  std::lock_guard<std::mutex> lock(loader_mutex_);
  if (loader_.joinable()) return;
  loader_ = std::thread([this, loaded = std::move(loaded), delay] {
    platform::name_current_thread("audio-devices");
    {
      std::unique_lock<std::mutex> wait(mutex_);
      go_cv_.wait_for(wait, delay, [this] { return go_; });
    }
    try {
      std::lock_guard<std::mutex> loading(load_mutex_);
      Json devices = list_devices();
      store(devices);
      if (loaded) loaded(devices);
    } catch (const std::exception& e) {
      spdlog::error("加载音频设备失败: {}", e.what());
    } catch (...) {
      spdlog::error("加载音频设备失败");
    }
    // Also after a failure: whoever waits gets the (empty) list rather than the whole wait.
    mark_loaded();
  });
}

void AudioService::start_background_load() {
  std::lock_guard<std::mutex> lock(mutex_);
  go_ = true;
  go_cv_.notify_all();
}

bool AudioService::wait_for_first_load(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  go_ = true;
  go_cv_.notify_all();
  return loaded_cv_.wait_for(lock, timeout, [this] { return loaded_once_; });
}

void AudioService::join_background_load() {
  start_background_load();
  std::lock_guard<std::mutex> lock(loader_mutex_);
  if (loader_.joinable() && loader_.get_id() != std::this_thread::get_id()) loader_.join();
}

void AudioService::store(Json devices) {
  std::lock_guard<std::mutex> lock(mutex_);
  audio_devices_ = std::move(devices);
}

void AudioService::mark_loaded() {
  std::lock_guard<std::mutex> lock(mutex_);
  loaded_once_ = true;
  loaded_cv_.notify_all();
}

AudioService::Json AudioService::list_devices() {
  Json devices = Json::array();
  try {
    std::unique_ptr<AudioDeviceList> list;
    bool wasapi = false;
    if (platform::os() == platform::Os::windows) {
      list = opener_(true);
      if (list) {
        wasapi = true;
      } else {
        spdlog::warn(
            "⚠️ 未找到支持系统内录的 "
            "PortAudio，系统声音采集不可用，使用标准模式");
      }
    }
    if (!list) list = opener_(false);
    if (!list) throw std::runtime_error("PortAudio 不可用");

    std::optional<int> wasapi_index;
    if (wasapi) {
      try {
        wasapi_index = list->wasapi_host_api_index();
      } catch (const std::exception& e) {
        spdlog::warn("WASAPI 不可用: {}，回退到标准模式", e.what());
      }
    }
    devices = wasapi_index ? load_wasapi(*list, *wasapi_index) : load_standard(*list);
    // The list goes here, which terminates PortAudio.
  } catch (const std::exception& e) {
    spdlog::error("加载音频设备失败: {}", e.what());
    devices = Json::array();
  }
  return devices;
}

AudioService::Json AudioService::load_wasapi(AudioDeviceList& list, int wasapi_index) {
  Json devices = Json::array();
  const int count = list.device_count();
  for (int i = 0; i < count; ++i) {
    const AudioDeviceInfo info = list.device_info(i);
    if (info.host_api != wasapi_index) continue;
    if (info.max_input_channels == 0 && !info.is_loopback) continue;
    Json record = Json::object();
    record["index"] = i;
    if (info.is_loopback) {
      record["name"] = "[系统内录] " + info.name;
      record["type"] = "loopback";
    } else {
      record["name"] = "[麦克风] " + info.name;
      record["type"] = "microphone";
    }
    record["channels"] = info.max_input_channels;
    record["sampleRate"] = static_cast<int>(info.default_sample_rate);
    devices.push_back(std::move(record));
  }
  spdlog::info("✅ [WASAPI] 加载 {} 个设备（包括系统内录）", devices.size());
  return devices;
}

AudioService::Json AudioService::load_standard(AudioDeviceList& list) {
  Json devices = Json::array();
  const int count = list.device_count();
  for (int i = 0; i < count; ++i) {
    AudioDeviceInfo info;
    try {
      info = list.device_info(i);
    } catch (const std::exception& e) {
      spdlog::warn("读取设备 {} 失败: {}", i, e.what());
      continue;
    }
    // Other host APIs list the same hardware again; "Link" devices are virtual links, not inputs.
    if (info.max_input_channels <= 0 || info.host_api != 0) continue;
    if (info.name.find("Link") != std::string::npos) continue;
    Json record = Json::object();
    record["index"] = i;
    record["name"] = info.name;
    record["type"] = "microphone";
    devices.push_back(std::move(record));
  }
  spdlog::info("✅ 加载 {} 个音频设备", devices.size());
  return devices;
}

}  // namespace tarnwick::speech
