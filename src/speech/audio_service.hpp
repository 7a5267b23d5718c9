// The audio sources the user can pick for transcription.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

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

  // How long a caller that needs the list waits for the first listing (a probe of the sound
  // system normally takes well under a second).
  static constexpr std::chrono::seconds FIRST_LOAD_WAIT{10};

  explicit AudioService(AudioDeviceListOpener opener = open_portaudio_device_list);
  // Waits for a listing still running in the background.
  ~AudioService();
  AudioService(const AudioService&) = delete;
  AudioService& operator=(const AudioService&) = delete;

  // Rebuilds the list; never fails (a failure leaves it empty and is logged). On Windows with a
  // loopback-capable PortAudio it lists WASAPI microphones and loopback devices
  // ({index, name, type, channels, sampleRate}); elsewhere the first host API's input devices
  // without "Link" in their names ({index, name, type "microphone"}). Listings never overlap:
  // PortAudio's initialisation is not safe to run twice at once.
  void load_audio_devices();
  // The first listing, on a thread of its own, so that probing the sound system does not hold up
  // the start; `loaded` receives the list before waiters of wait_for_first_load wake. With a
  // `delay` the probe begins when that has passed, when start_background_load is called or when
  // someone waits for the list, whichever comes first. A second call does nothing.
  void load_audio_devices_in_background(std::function<void(const Json&)> loaded,
                                        std::chrono::milliseconds delay = {});
  // Lets a delayed background listing begin now.
  void start_background_load();
  // True once a listing has finished (at once when one has), else false after `timeout`. A
  // delayed background listing begins now.
  bool wait_for_first_load(std::chrono::milliseconds timeout = FIRST_LOAD_WAIT) const;
  // Waits for the background listing to end (it cannot be cut short; a delay is).
  void join_background_load();
  // The records of the last load, in device index order (a JSON array).
  Json get_audio_devices() const;

  // "win32", "darwin", or the lower-case system name elsewhere; the front-end shows features by it.
  static std::string get_platform();

 private:
  Json list_devices();
  Json load_wasapi(AudioDeviceList& list, int wasapi_index);
  Json load_standard(AudioDeviceList& list);
  void store(Json devices);
  void mark_loaded();

  AudioDeviceListOpener opener_;
  // Held for a whole listing.
  std::mutex load_mutex_;
  mutable std::mutex mutex_;
  mutable std::condition_variable loaded_cv_;
  bool loaded_once_ = false;
  mutable std::condition_variable go_cv_;
  mutable bool go_ = false;
  Json audio_devices_ = Json::array();
  std::mutex loader_mutex_;
  std::thread loader_;
};

}  // namespace tarnwick::speech
