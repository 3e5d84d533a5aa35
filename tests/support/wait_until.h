#pragma once
/// The one way tests wait for something another thread or process does: check a condition
/// until it holds or a bound passes. Never a bare sleep.

#include <chrono>
#include <functional>

namespace eqir::test {

/// Bound long enough for a loaded CI machine, short enough that a hang fails the test.
constexpr std::chrono::milliseconds kWaitBound{20000};

/// True as soon as `condition` holds; false when it still does not after `bound` of real time
/// (times EQIR_WAIT_SCALE when that is set, for slow sanitizer builds).
/// The condition is checked at once, then about every 5 ms, less often as the wait grows long
/// (a tenth of the time waited, at most 50 ms).
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds bound = kWaitBound);

/// EQIR_WAIT_SCALE as a whole number of at least 1: what a bound measured in another way
/// than `WaitUntil` is multiplied by.
int WaitScale();

} // namespace eqir::test
