#pragma once
// The time of the fastest of a few runs of the same work: the figure other load on the machine
// disturbs least.

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

namespace eqir::bench {

inline double BestSeconds(const std::function<void()>& run, int runs = 3) {
    double best = std::numeric_limits<double>::infinity();
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        run();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count());
    }
    return best;
}

} // namespace eqir::bench
