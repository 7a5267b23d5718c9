// The log directory and the runtime data directory, per operating system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/os.hpp"

namespace tarnwick::app {

struct DirectoryInputs {
  platform::Os os = platform::Os::other;
  bool is_frozen = false;
  std::filesystem::path home;
  std::optional<std::string> local_app_data;  // LOCALAPPDATA
};

// The inputs of this process (the OS switch, the build flavour, HOME, LOCALAPPDATA).
DirectoryInputs current_directory_inputs();

// Relative to the working directory in a development run ("logs").
std::filesystem::path log_dir_for(const DirectoryInputs& in);
std::filesystem::path runtime_data_dir_for(const DirectoryInputs& in);

// Both create the folder (with missing parents) when first asked.
std::filesystem::path get_log_dir();
std::filesystem::path get_runtime_data_dir();

}  // namespace tarnwick::app
