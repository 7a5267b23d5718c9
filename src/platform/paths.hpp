// Where things are on this machine.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace tarnwick::platform {

std::filesystem::path executable_path();
// The user's home directory (HOME, else the account database).
std::filesystem::path home_dir();
// An environment variable, or nothing when unset.
std::optional<std::string> env(const char* name);
// Sets (overwrite) or keeps (!overwrite and already set) a variable of the process environment.
void set_env(const std::string& name, const std::string& value, bool overwrite = true);

}  // namespace tarnwick::platform
