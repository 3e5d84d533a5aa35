#include "foundation/instance_lock.h"

#include "support/simulated_clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace eqir {
namespace {

using namespace std::chrono_literals;

TEST(InstanceLockTest, AHeldLockIsRetriedOnTheClockUntilTheWaitIsOver) {
    test::TempDir dir;
    const std::string file = dir.File("app Mutex.lock");
    TInstanceLock first(file, 0);
    ASSERT_TRUE(first.Held());
    EXPECT_EQ(InstanceLockHolder(file), ::getpid());
    struct Case {
        int WaitMs;
        std::chrono::milliseconds Waited; // simulated time spent before giving up
    };
    const Case cases[] = {
        {0, 0ms},
        {1, TInstanceLock::RetryDelay},
        {500, 500ms},
        {501, 500ms + TInstanceLock::RetryDelay},
    };
    for (const Case& c : cases) {
        test::TSimulatedClock clock;
        const auto start = clock.MonotonicNow();
        TInstanceLock second(file, c.WaitMs, clock);
        EXPECT_FALSE(second.Held()) << c.WaitMs;
        EXPECT_EQ(clock.MonotonicNow() - start, c.Waited) << c.WaitMs;
    }
}

TEST(InstanceLockTest, AFreedLockIsTakenAtOnce) {
    test::TempDir dir;
    const std::string file = dir.File("app Mutex.lock");
    { TInstanceLock first(file, 0); }
    test::TSimulatedClock clock;
    const auto start = clock.MonotonicNow();
    TInstanceLock second(file, 500, clock);
    EXPECT_TRUE(second.Held());
    EXPECT_EQ(clock.MonotonicNow(), start);
}

} // namespace
} // namespace eqir
