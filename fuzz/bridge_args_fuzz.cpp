// Arguments of bridge calls come from page script as any JSON at all. Every method the page can
// reach without leaving this machine is called with them through the method table: it answers
// or throws an ordinary exception (which the bridge host turns into a rejected Promise), and
// never crashes. Methods that take an address, a device or a file path from the page are left to
// the hostile-caller table test, which runs them against fakes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

#include "bridge/transcription_api.hpp"
#include "speech/audio_service.hpp"

namespace {

using tarnwick::bridge::Json;

class NoDevices : public tarnwick::speech::AudioDeviceList {
 public:
  int device_count() override { return 0; }
  tarnwick::speech::AudioDeviceInfo device_info(int) override { return {}; }
  int wasapi_host_api_index() override { return -1; }
};

struct Bridge {
  std::unique_ptr<tarnwick::bridge::TranscriptionAPI> api;
  std::vector<std::string> names;
};

Bridge& bridge() {
  static Bridge b = [] {
    spdlog::set_level(spdlog::level::off);
    tarnwick::bridge::BridgeOptions o;
    o.ws_port = 0;
    o.channel_uses_tls = [] { return false; };
    o.server_url = "http://127.0.0.1:9/api";  // nothing listens: a request fails at once
    o.old_database_path = [] { return std::string("/nonexistent/tarnwick-fuzz.db"); };
    o.audio_device_opener = [](bool) -> std::unique_ptr<tarnwick::speech::AudioDeviceList> {
      return std::make_unique<NoDevices>();
    };
    Bridge out;
    out.api = std::make_unique<tarnwick::bridge::TranscriptionAPI>(std::move(o));
    const std::set<std::string> leaves_the_machine = {"login_to_server", "start_danmaku",
                                                      "start_transcription", "save_transcript",
                                                      "save_danmaku_url"};
    for (const auto& name : out.api->methods()->method_names()) {
      if (!leaves_the_machine.count(name)) out.names.push_back(name);
    }
    return out;
  }();
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bridge& b = bridge();
  if (size == 0) return 0;
  const std::string& method = b.names[data[0] % b.names.size()];
  const Json args = Json::parse(reinterpret_cast<const char*>(data) + 1,
                                reinterpret_cast<const char*>(data) + size, nullptr, false);
  if (args.is_discarded()) return 0;
  try {
    (void)b.api->methods()->call(method, args).dump();
  } catch (const std::exception&) {
    // Rejected: the page's Promise fails with this message.
  }
  return 0;
}
