// Tests wait on conditions with deadlines, never on fixed sleeps.
#pragma once

#include <chrono>
#include <functional>

namespace tarnwick::testing {

// Polls `condition` until it holds or `timeout` passes; true when it held.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tarnwick::testing
