// Captures what the program logs, so tests can check the exact log lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tarnwick::testing {

// While alive, every record of the default logger is also kept here (message text only).
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  std::vector<std::string> messages() const;
  bool contains(const std::string& fragment) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarnwick::testing
