// How a client that lost its connection tries again: the pause before each reconnect in a row,
// how many reconnects it makes before giving up, and how long a connection must hold before the
// count starts afresh. One value per client; the pauses run on the replaceable clock.
#pragma once

#include <algorithm>
#include <chrono>

#include "common/tasks.hpp"

namespace tarnwick::net {

struct ReconnectPolicy {
  enum class Growth {
    linear,    // first, first + step, first + 2 step, ...
    doubling,  // first, 2 first, 4 first, ...
  };

  Growth growth = Growth::doubling;
  common::Clock::duration first = std::chrono::seconds(2);
  common::Clock::duration step = common::Clock::duration::zero();  // linear only
  common::Clock::duration max_delay = std::chrono::seconds(32);
  // Reconnects in a row before giving up.
  int max_attempts = 5;
  // A connection that holds this long restores the full budget.
  common::Clock::duration stable_after = std::chrono::seconds(60);
  // Longest single wait of a pause (zero: one wait); a pause is still ended at once by its stop.
  common::Clock::duration wait_slice = common::Clock::duration::zero();

  // The pause before the `attempt`-th reconnect in a row (1-based).
  constexpr common::Clock::duration delay(int attempt) const {
    const int n = std::max(attempt, 1) - 1;
    common::Clock::duration d = first;
    if (growth == Growth::linear) {
      d = first + step * n;
    } else {
      for (int i = 0; i < n && d < max_delay; ++i) d *= 2;
    }
    return std::clamp(d, common::Clock::duration::zero(), max_delay);
  }

  // Whether the `attempt`-th reconnect in a row may still be made.
  constexpr bool allows(int attempt) const { return attempt <= max_attempts; }

  // Whether a connection that lasted `lasted` restores the budget.
  constexpr bool is_stable(common::Clock::duration lasted) const { return lasted > stable_after; }

  // Waits out delay(attempt) on `clock`. False when `stop` ended the pause early.
  bool pause_before(int attempt, const common::Clock& clock, const common::StopSignal& stop) const;
};

}  // namespace tarnwick::net
