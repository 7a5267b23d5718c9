// One log file per start plus standard error, in the program's fixed line format.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace tarnwick::app {

// "app_" + local start time as %Y%m%d_%H%M%S + ".log".
std::string log_file_name(std::chrono::system_clock::time_point start);

// Opens a new log file in the log directory, routes every level from debug up to it and to
// standard error, logs the banner and answers the file's path (also kept for log_file_path()).
std::filesystem::path setup_logging();
// The same in a given folder (tests).
std::filesystem::path setup_logging_in(const std::filesystem::path& dir,
                                       std::chrono::system_clock::time_point start);

// The path fixed by setup_logging (empty before).
std::filesystem::path log_file_path();

// Applies "%Y-%m-%d %H:%M:%S,mmm [LEVEL] message" to the default logger (standard error only
// until setup_logging runs).
void use_log_format();

void flush_log();

}  // namespace tarnwick::app
