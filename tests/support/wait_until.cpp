#include "support/wait_until.h"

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
    const auto deadline = std::chrono::steady_clock::now() + bound * scale;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return condition();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace eqir::test
