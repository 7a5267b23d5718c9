#include "speech/audio_service.hpp"

#include "platform/os.hpp"

namespace tarnwick::speech {

std::string AudioService::get_platform() { return platform::platform_name(); }

}  // namespace tarnwick::speech
