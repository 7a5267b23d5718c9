// Scoped changes of process-wide state for the certificate tests: a private folder, the OS
// switch, environment variables and the settings record.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/settings.hpp"
#include "platform/os.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace tarnwick::channel::testing {

class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "-" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    path_ =
        std::filesystem::temp_directory_path() /
        ("tarnwick-certs-" + std::to_string(tarnwick::platform::current_process_id()) + "-" + name);
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

class OsOverride {
 public:
  explicit OsOverride(platform::Os os) : saved_(platform::os()) {
    platform::set_os_for_testing(os);
  }
  // Nested overrides give back the outer one.
  ~OsOverride() {
    if (saved_ == platform::build_os()) {
      platform::reset_os_for_testing();
    } else {
      platform::set_os_for_testing(saved_);
    }
  }
  OsOverride(const OsOverride&) = delete;
  OsOverride& operator=(const OsOverride&) = delete;

 private:
  platform::Os saved_;
};

class EnvOverride {
 public:
  EnvOverride(std::string name, std::optional<std::string> value)
      : name_(std::move(name)), saved_(platform::env(name_.c_str())) {
    apply(value);
  }
  ~EnvOverride() { apply(saved_); }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      tarnwick::platform::set_env(name_.c_str(), value->c_str());
    } else {
      tarnwick::platform::unset_env(name_.c_str());
    }
  }
  std::string name_;
  std::optional<std::string> saved_;
};

// A packaged build (or not) for as long as it lives.
class PackagedBuild {
 public:
  explicit PackagedBuild(bool frozen = true) : saved_(app::settings()) {
    app::SettingsSources sources;
    sources.environment = [](const std::string&) -> std::optional<std::string> {
      return std::nullopt;
    };
    app::replace_settings_for_testing(app::Settings::load(sources, frozen));
  }
  ~PackagedBuild() { app::replace_settings_for_testing(saved_); }
  PackagedBuild(const PackagedBuild&) = delete;
  PackagedBuild& operator=(const PackagedBuild&) = delete;

 private:
  app::Settings saved_;
};

}  // namespace tarnwick::channel::testing
