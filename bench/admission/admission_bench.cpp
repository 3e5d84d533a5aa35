// The admission rule's cost per accept: below the bound in all (only the newcomer's address is
// counted) and at it, over the places of a crowd kept alive between requests as large as the
// SOAP listener's bound under 1,024 descriptors. Each figure is the best of a few runs of many
// calls: other load on a shared machine disturbs it least.
//
//   bench_admission

#include "server/admission/connection_admission.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace eqir;

/// Microseconds per call of ChooseRoom over `places`, the best of five runs of `calls` calls.
double MicrosecondsPerChoice(const std::vector<TPlace>& places, const TAdmissionBounds& bounds,
                             int calls) {
    double best = 1e300;
    std::size_t sink = 0;
    for (int run = 0; run < 5; ++run) {
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < calls; ++i)
            sink += ChooseRoom(places, "10.0.9.9", 1'000'000'000'000, bounds).Taken;
        const std::chrono::duration<double, std::micro> took =
            std::chrono::steady_clock::now() - start;
        best = std::min(best, took.count() / calls);
    }
    if (sink == 1)
        std::puts("");
    return best;
}

} // namespace

int main() {
    constexpr std::size_t kBound = 512;
    const std::vector<std::string> addresses = {"10.0.0.1", "10.0.0.2"};
    std::vector<TPlace> crowd;
    for (std::size_t i = 0; i < kBound; ++i)
        crowd.push_back({addresses[i % 2], TPlaceUse::Idle, static_cast<std::int64_t>(i)});
    const TAdmissionBounds bounds = AdmissionBounds(kBound, 256, std::chrono::nanoseconds(1));
    const std::vector<TPlace> below(crowd.begin(), crowd.begin() + 100);
    std::printf("below the bound (100 open): %.3f us per accept\n",
                MicrosecondsPerChoice(below, bounds, 20000));
    std::printf("at the bound (512 kept alive): %.3f us per accept\n",
                MicrosecondsPerChoice(crowd, bounds, 2000));
    return 0;
}
