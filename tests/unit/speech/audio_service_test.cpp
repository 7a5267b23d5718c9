#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/os.hpp"
#include "speech/audio_service.hpp"
#include "support/log_capture.hpp"
#include "support/wait.hpp"

namespace {

using tarnwick::platform::Os;
using tarnwick::speech::AudioDeviceInfo;
using tarnwick::speech::AudioDeviceList;
using tarnwick::speech::AudioService;
using Json = AudioService::Json;

// A PortAudio stand-in: devices by index, some unreadable, an optional WASAPI host API.
struct FakeDevices {
  std::vector<std::optional<AudioDeviceInfo>> devices;
  std::optional<int> wasapi;
};

class FakeList : public AudioDeviceList {
 public:
  explicit FakeList(FakeDevices d) : d_(std::move(d)) {}
  int device_count() override { return static_cast<int>(d_.devices.size()); }
  AudioDeviceInfo device_info(int index) override {
    if (!d_.devices.at(index)) throw std::runtime_error("Invalid device");
    return *d_.devices.at(index);
  }
  int wasapi_host_api_index() override {
    if (!d_.wasapi) throw std::runtime_error("Host API not found");
    return *d_.wasapi;
  }

 private:
  FakeDevices d_;
};

AudioDeviceInfo device(std::string name, int host_api, int in, int out = 0, double rate = 48000,
                       bool loopback = false) {
  return AudioDeviceInfo{std::move(name), host_api, in, out, rate, loopback};
}

class AudioServiceTest : public ::testing::Test {
 protected:
  void TearDown() override { tarnwick::platform::reset_os_for_testing(); }

  // The opener hands out `standard` for plain PortAudio and `loopback` (when given) for the
  // loopback flavour, and counts what was asked for.
  AudioService service(FakeDevices standard, std::optional<FakeDevices> loopback = std::nullopt) {
    return AudioService(
        [this, standard, loopback](bool want_loopback) -> std::unique_ptr<AudioDeviceList> {
          ++opened[want_loopback];
          if (want_loopback) {
            if (!loopback) return nullptr;
            return std::make_unique<FakeList>(*loopback);
          }
          return std::make_unique<FakeList>(standard);
        });
  }

  std::map<bool, int> opened;
};

const FakeDevices kLinuxLike{{
                                 device("HDA Intel PCH: ALC3246 Analog (hw:0,0)", 0, 2, 2, 44100),
                                 device("HDMI 0", 0, 0, 8),  // output only
                                 device("pulse", 0, 32, 32, 44100),
                                 device("Loopback Link", 0, 2),  // a virtual link, not an input
                                 device("Microphone on another host API", 1, 1),
                                 device("default", 0, 32, 32, 44100),
                                 device("link lower-case stays", 0, 1),
                             },
                             std::nullopt};

TEST_F(AudioServiceTest, StandardModeKeepsFirstHostApiInputsWithoutLinkAndExactKeys) {
  tarnwick::platform::set_os_for_testing(Os::other);
  auto s = service(kLinuxLike);
  s.load_audio_devices();
  const Json expected = Json::parse(R"json([
    {"index": 0, "name": "HDA Intel PCH: ALC3246 Analog (hw:0,0)", "type": "microphone"},
    {"index": 2, "name": "pulse", "type": "microphone"},
    {"index": 5, "name": "default", "type": "microphone"},
    {"index": 6, "name": "link lower-case stays", "type": "microphone"}
  ])json");
  EXPECT_EQ(s.get_audio_devices(), expected);
  // Outside Windows the loopback flavour is never asked for.
  EXPECT_EQ(opened[true], 0);
}

TEST_F(AudioServiceTest, StandardModeSkipsUnreadableDevicesAndGoesOn) {
  tarnwick::platform::set_os_for_testing(Os::macos);
  tarnwick::testing::LogCapture log;
  auto s = service(FakeDevices{
      {device("Built-in Microphone", 0, 1), std::nullopt, device("USB Mic", 0, 1)}, std::nullopt});
  s.load_audio_devices();
  const Json devices = s.get_audio_devices();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1]["index"], 2);
  EXPECT_TRUE(log.contains("读取设备 1 失败: Invalid device"));
}

const FakeDevices kWindowsLoopback{
    {
        device("Microphone (Realtek)", 0, 2),            // MME: not WASAPI
        device("Speakers (Realtek)", 2, 0, 2, 48000),    // WASAPI output only
        device("Microphone (Realtek)", 2, 2, 0, 44100),  // WASAPI microphone
        device("Speakers (Realtek) [Loopback]", 2, 2, 0, 48000.7, true),
        device("Headset (BT) [Loopback]", 1, 2, 0, 44100, true),  // loopback of another API
    },
    2};

TEST_F(AudioServiceTest, WasapiModeListsMicrophonesAndLoopbacksWithChannelsAndRate) {
  tarnwick::platform::set_os_for_testing(Os::windows);
  tarnwick::testing::LogCapture log;
  auto s = service(kWindowsLoopback, kWindowsLoopback);
  s.load_audio_devices();
  const Json expected = Json::parse(R"json([
    {"index": 2, "name": "[麦克风] Microphone (Realtek)", "type": "microphone", "channels": 2,
     "sampleRate": 44100},
    {"index": 3, "name": "[系统内录] Speakers (Realtek) [Loopback]", "type": "loopback",
     "channels": 2, "sampleRate": 48000}
  ])json");
  EXPECT_EQ(s.get_audio_devices(), expected);
  EXPECT_EQ(opened[false], 0);
  EXPECT_TRUE(log.contains("✅ [WASAPI] 加载 2 个设备（包括系统内录）"));
}

TEST_F(AudioServiceTest, WindowsFallsBackToStandardModeWithoutWasapiOrWithoutTheVariant) {
  tarnwick::platform::set_os_for_testing(Os::windows);
  const Json standard = Json::parse(R"json([
    {"index": 0, "name": "Microphone (Realtek)", "type": "microphone"}
  ])json");
  {
    tarnwick::testing::LogCapture log;
    FakeDevices no_wasapi = kWindowsLoopback;
    no_wasapi.wasapi.reset();
    auto s = service(kWindowsLoopback, no_wasapi);
    s.load_audio_devices();
    EXPECT_EQ(s.get_audio_devices(), standard);
    EXPECT_TRUE(log.contains("WASAPI 不可用: Host API not found，回退到标准模式"));
  }
  {
    tarnwick::testing::LogCapture log;
    auto s = service(kWindowsLoopback);  // this build has no loopback flavour
    s.load_audio_devices();
    EXPECT_EQ(s.get_audio_devices(), standard);
    EXPECT_EQ(opened[false], 1);
    EXPECT_TRUE(log.contains("系统声音采集不可用"));
  }
}

TEST_F(AudioServiceTest, AFailedLoadLeavesAnEmptyList) {
  tarnwick::platform::set_os_for_testing(Os::other);
  bool fail = false;
  AudioService s([&](bool) -> std::unique_ptr<AudioDeviceList> {
    if (fail) throw std::runtime_error("PortAudio not initialized");
    return std::make_unique<FakeList>(kLinuxLike);
  });
  EXPECT_EQ(s.get_audio_devices(), Json::array());
  s.load_audio_devices();
  ASSERT_FALSE(s.get_audio_devices().empty());
  tarnwick::testing::LogCapture log;
  fail = true;
  s.load_audio_devices();
  EXPECT_EQ(s.get_audio_devices(), Json::array());
  EXPECT_TRUE(log.contains("加载音频设备失败: PortAudio not initialized"));
}

TEST_F(AudioServiceTest, TheBackgroundListingHandsOverItsListAndWakesWaitersEvenWhenItFails) {
  tarnwick::platform::set_os_for_testing(Os::other);
  for (const bool fail : {false, true}) {
    SCOPED_TRACE(fail ? "failing" : "listing");
    AudioService s([fail](bool) -> std::unique_ptr<AudioDeviceList> {
      if (fail) throw std::runtime_error("PortAudio not initialized");
      return std::make_unique<FakeList>(kLinuxLike);
    });
    std::mutex mutex;
    std::optional<Json> handed;
    s.load_audio_devices_in_background([&](const Json& devices) {
      std::lock_guard<std::mutex> lock(mutex);
      handed = devices;
    });
    ASSERT_TRUE(s.wait_for_first_load(std::chrono::seconds(10)));
    std::lock_guard<std::mutex> lock(mutex);
    // The list is handed over before the waiters wake.
    ASSERT_TRUE(handed.has_value());
    EXPECT_EQ(*handed, s.get_audio_devices());
    EXPECT_EQ(handed->empty(), fail);
  }
}

TEST_F(AudioServiceTest, ADelayedListingBeginsWhenSetOffOrWhenSomeoneWaitsForIt) {
  tarnwick::platform::set_os_for_testing(Os::other);
  for (const bool by_waiting : {false, true}) {
    SCOPED_TRACE(by_waiting ? "a waiter sets it off" : "set off");
    AudioService s = service(kLinuxLike);
    s.load_audio_devices_in_background(nullptr, std::chrono::hours(1));
    if (by_waiting) {
      EXPECT_TRUE(s.wait_for_first_load(std::chrono::seconds(10)));
    } else {
      s.start_background_load();
      // Watched without waiting on the list, which would set it off by itself.
      EXPECT_TRUE(tarnwick::testing::wait_until([&] { return !s.get_audio_devices().empty(); },
                                                std::chrono::seconds(10)));
    }
    EXPECT_FALSE(s.get_audio_devices().empty());
    s.join_background_load();
    EXPECT_EQ(opened[false], 1);
    opened.clear();
  }
  // Ending the service cuts the delay short rather than waiting it out.
  AudioService idle = service(kLinuxLike);
  idle.load_audio_devices_in_background(nullptr, std::chrono::hours(1));
}

}  // namespace
