// The log directory and the runtime data directory, per operating system.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/paths.hpp"

namespace tarnwick::app {

using DirectoryInputs = platform::DirectoryInputs;

// The inputs of this process (the OS switch, the build flavour, HOME, LOCALAPPDATA).
DirectoryInputs current_directory_inputs();

// Relative to the working directory in a development run ("logs").
std::filesystem::path log_dir_for(const DirectoryInputs& in);
std::filesystem::path runtime_data_dir_for(const DirectoryInputs& in);

// Both create the folder (with missing parents) when first asked.
std::filesystem::path get_log_dir();
std::filesystem::path get_runtime_data_dir();

}  // namespace tarnwick::app
