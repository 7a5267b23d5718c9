#include "net/reconnect_policy.hpp"

namespace tarnwick::net {

bool ReconnectPolicy::pause_before(int attempt, const common::Clock& clock,
                                   const common::StopSignal& stop) const {
  common::Clock::duration left = delay(attempt);
  while (left > left.zero()) {
    const common::Clock::duration wait =
        wait_slice > wait_slice.zero() ? std::min(left, wait_slice) : left;
    if (clock.wait_for(stop, wait)) return false;
    left -= wait;
  }
  return !stop.is_set();
}

}  // namespace tarnwick::net
