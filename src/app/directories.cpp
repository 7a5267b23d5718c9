#include "app/directories.hpp"

#include "app/settings.hpp"
#include "platform/paths.hpp"

namespace tarnwick::app {

namespace {

std::filesystem::path local_app_data(const DirectoryInputs& in) {
  if (in.local_app_data && !in.local_app_data->empty()) return *in.local_app_data;
  return in.home / "AppData" / "Local";
}

std::filesystem::path created(std::filesystem::path dir) {
  std::filesystem::create_directories(dir);
  return dir;
}

}  // namespace

DirectoryInputs current_directory_inputs() {
  return platform::directory_inputs(settings().is_frozen());
}

std::filesystem::path log_dir_for(const DirectoryInputs& in) {
  if (!in.is_frozen) return "logs";
  switch (in.os) {
    case platform::Os::windows:
      return local_app_data(in) / "Tarnwick" / "Logs";
    case platform::Os::macos:
      return in.home / "Library" / "Logs" / "Tarnwick";
    case platform::Os::other:
      break;
  }
  return in.home / ".Tarnwick" / "logs";
}

std::filesystem::path runtime_data_dir_for(const DirectoryInputs& in) {
  switch (in.os) {
    case platform::Os::windows:
      return local_app_data(in) / "Tarnwick";
    case platform::Os::macos:
      return in.home / "Library" / "Application Support" / "Tarnwick";
    case platform::Os::other:
      break;
  }
  return in.home / ".local" / "share" / "Tarnwick";
}

std::filesystem::path get_log_dir() { return created(log_dir_for(current_directory_inputs())); }

std::filesystem::path get_runtime_data_dir() {
  return created(runtime_data_dir_for(current_directory_inputs()));
}

}  // namespace tarnwick::app
