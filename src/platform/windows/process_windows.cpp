#include <cstdlib>
#include <stdexcept>

#include "platform/process.hpp"

namespace tarnwick::platform {

// The program closes through its window here; the console's requests end it as they always do.
void on_termination_signals(std::function<void(const std::string& signal)>) {}

void keep_termination_signals_from_children() {}

void end_process_now(int status) { std::_Exit(status); }

// One instance per machine is kept by the named mutex of the start-up instead.
InstanceOutcome claim_instance(const std::filesystem::path&, std::function<void()>) {
  throw std::runtime_error("the instance claim is made through the named mutex on Windows");
}

}  // namespace tarnwick::platform
