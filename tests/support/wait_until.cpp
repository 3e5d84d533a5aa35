#include "support/wait_until.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace eqir::test {

// EQIR_WAIT_SCALE (a whole number, default 1) stretches every bound: sanitizer builds run
// programs several times slower.
int WaitScale() {
    const char* text = std::getenv("EQIR_WAIT_SCALE");
    const int scale = text ? std::atoi(text) : 1;
    return scale >= 1 ? scale : 1;
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound) {
    static const int scale = WaitScale();
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + bound * scale;
    while (!condition()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return condition();
        // A tenth of the time waited so far, between 5 and 50 ms: a condition that reads a
        // growing log for seconds took a core from the programs it waited for, and a late
        // answer is seen at most a tenth later.
        const auto pause =
            std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(now - start) / 10,
                       std::chrono::milliseconds(5), std::chrono::milliseconds(50));
        std::this_thread::sleep_for(pause);
    }
    return true;
}

} // namespace eqir::test
