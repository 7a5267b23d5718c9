// Where things are on this machine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/os.hpp"

namespace tarnwick::platform {

std::filesystem::path executable_path();
// The user's home directory (HOME, else the account database).
std::filesystem::path home_dir();
// An environment variable, or nothing when unset.
std::optional<std::string> env(const char* name);
// Sets (overwrite) or keeps (!overwrite and already set) a variable of the process environment.
void set_env(const std::string& name, const std::string& value, bool overwrite = true);
// Removes a variable from the process environment (nothing when it is not set).
void unset_env(const std::string& name);
// A new, empty folder under the temporary directory, only the current user's, named from
// `prefix`. Throws std::runtime_error when it cannot be made.
std::filesystem::path make_private_temp_dir(const std::string& prefix);

// What decides where this program keeps its folders: the OS, whether this is a packaged build,
// HOME and LOCALAPPDATA.
struct DirectoryInputs {
  Os os = Os::other;
  bool is_frozen = false;
  std::filesystem::path home;
  std::optional<std::string> local_app_data;  // LOCALAPPDATA
};

// This process's inputs; whether it is a packaged build is the caller's to say.
DirectoryInputs directory_inputs(bool is_frozen);

}  // namespace tarnwick::platform
