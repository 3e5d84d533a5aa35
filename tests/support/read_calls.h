#pragma once
/// Counts of the read system calls this process makes, for tests that show a step reads a
/// file in a few calls (or none, when it serves what it kept).

#include <functional>

namespace eqir::test {

/// Read system calls of this process so far ("syscr" of /proc/self/io); -1 when not counted.
long ReadCallsSoFar();

/// Read system calls `step` makes, less those of counting them.
long ReadCallsOf(const std::function<void()>& step);

} // namespace eqir::test
