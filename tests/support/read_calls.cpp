/*
 * Samples this process's read-call count from /proc/self/io and measures a step between two
 * samples.
 */
#include "support/read_calls.h"

#include <fstream>
#include <string>

namespace eqir::test {

long ReadCallsSoFar() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long value = 0;
    while (io >> key >> value)
        if (key == "syscr:")
            return value;
    return -1;
}

// Sampling itself reads; its own cost, counting, is measured first and subtracted.
long ReadCallsOf(const std::function<void()>& step) {
    long before = ReadCallsSoFar();
    const long counting = ReadCallsSoFar() - before;
    before = ReadCallsSoFar();
    step();
    return ReadCallsSoFar() - before - counting;
}

} // namespace eqir::test
