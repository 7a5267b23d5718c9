// The audio sources the user can pick for transcription.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick::speech {

// What PortAudio reports about one device. Values the library leaves out read as 0 channels,
// host API -1 and an empty name.
struct AudioDeviceInfo {
  std::string name;
  int host_api = -1;
  int max_input_channels = 0;
  int max_output_channels = 0;
  double default_sample_rate = 0.0;
  bool is_loopback = false;  // only a loopback-capable PortAudio sets it
};

// PortAudio initialised for listing; it is terminated when the object goes.
class AudioDeviceList {
 public:
  virtual ~AudioDeviceList() = default;
  virtual int device_count() = 0;
  // Throws std::runtime_error when the device's information cannot be read.
  virtual AudioDeviceInfo device_info(int index) = 0;
  // Index of the WASAPI host API; throws std::runtime_error when there is none.
  virtual int wasapi_host_api_index() = 0;
};

// Opens the device list: `loopback` asks for the WASAPI loopback flavour of PortAudio and
// yields nullptr when this build has none. Throws std::runtime_error when PortAudio cannot be
// initialised.
using AudioDeviceListOpener = std::function<std::unique_ptr<AudioDeviceList>(bool loopback)>;

// The real PortAudio (defined beside the capture code).
std::unique_ptr<AudioDeviceList> open_portaudio_device_list(bool loopback);

class AudioService {
 public:
  using Json = nlohmann::ordered_json;

  explicit AudioService(AudioDeviceListOpener opener = open_portaudio_device_list);

  // Rebuilds the list; never fails (a failure leaves it empty and is logged). On Windows with a
  // loopback-capable PortAudio it lists WASAPI microphones and loopback devices
  // ({index, name, type, channels, sampleRate}); elsewhere the first host API's input devices
  // without "Link" in their names ({index, name, type "microphone"}).
  void load_audio_devices();
  // The records of the last load, in device index order (a JSON array).
  Json get_audio_devices() const;

  // "win32", "darwin", or the lower-case system name elsewhere; the front-end shows features by it.
  static std::string get_platform();

 private:
  Json load_wasapi(AudioDeviceList& list, int wasapi_index);
  Json load_standard(AudioDeviceList& list);

  AudioDeviceListOpener opener_;
  mutable std::mutex mutex_;
  Json audio_devices_ = Json::array();
};

}  // namespace tarnwick::speech
