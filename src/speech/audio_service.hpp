// The audio sources the user can pick for transcription.
#pragma once

#include <string>

namespace tarnwick::speech {

class AudioService {
 public:
  // "win32", "darwin", or the lower-case system name elsewhere; the front-end shows features by it.
  static std::string get_platform();
};

}  // namespace tarnwick::speech
