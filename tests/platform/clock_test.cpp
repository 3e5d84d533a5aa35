/*
 * Checks the clock interface through two implementations. `SystemClock()` runs timer callbacks off
 * the test thread, so those tests poll with `WaitUntil`. `TSimulatedClock` runs them only inside
 * `Advance`, so those tests can check exact times. Each test creates timers with `CreateTimer`,
 * arms them with a delay measured from `MonotonicNow`, and checks whether and when the callbacks
 * run. The system tests also check that cancelling, destroying or throwing from a timer leaves
 * later timers running.
 */
#include "platform/clock.h"
#include "platform/boundary.h"

#include "support/simulated_clock.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string_view>
#include <string>
#include <vector>

namespace eqir {
namespace {

using namespace std::chrono_literals;

TEST(SystemClockTest, TimerRunsOnceAfterItsDelayAndNotWhenCancelled) {
    IClock& clock = SystemClock();
    std::atomic<int> fired{0};
    std::atomic<int> cancelledFired{0};
    const auto start = clock.MonotonicNow();
    // Plain value written by the callback before the atomic increment, so once `WaitUntil` sees
    // `fired == 1` the stored time is visible here.
    IClock::MonotonicTime firedAt{};
    auto timer = clock.CreateTimer([&] {
        firedAt = clock.MonotonicNow();
        ++fired;
    });
    auto cancelled = clock.CreateTimer([&] { ++cancelledFired; });
    // The cancelled timer is due first, at 30 ms, so cancelling it must not hold back the 40 ms
    // timer behind it.
    cancelled->Arm(30ms);
    timer->Arm(40ms);
    EXPECT_TRUE(timer->Armed());
    cancelled->Cancel();
    EXPECT_FALSE(cancelled->Armed());
    ASSERT_TRUE(test::WaitUntil([&] { return fired == 1; }));
    // Timers may run late but never early: at least the full 40 ms delay has passed.
    EXPECT_GE(firedAt - start, 40ms);
    // A timer fires once and is then disarmed until armed again.
    EXPECT_FALSE(timer->Armed());
    // A later timer still runs after the cancelled one would have: the queue holds no stale entry.
    std::atomic<bool> later{false};
    auto third = clock.CreateTimer([&] { later = true; });
    third->Arm(1ms);
    ASSERT_TRUE(test::WaitUntil([&] { return later.load(); }));
    // The third timer ran after the first, so well over 30 ms have passed and a cancelled timer
    // that still ran would have been counted.
    EXPECT_EQ(fired, 1);
    EXPECT_EQ(cancelledFired, 0);
}

TEST(SystemClockTest, TimerMayDestroyItselfInItsCallback) {
    std::unique_ptr<ITimer> timer;
    std::atomic<bool> done{false};
    timer = SystemClock().CreateTimer([&] {
        // The timer is destroyed from inside its own callback; `done` is set afterwards, so the
        // wait below ends only once the destruction has returned.
        timer.reset();
        done = true;
    });
    timer->Arm(0ms);
    ASSERT_TRUE(test::WaitUntil([&] { return done.load(); }));
    EXPECT_EQ(timer, nullptr);
}

TEST(SystemClockTest, CancellingTheTimerTheThreadWaitsForLeavesTheThreadWorking) {
    IClock& clock = SystemClock();
    auto far = clock.CreateTimer([] {});
    far->Arm(1h);
    // Once a short timer has run, the thread waits for the far one's deadline.
    std::atomic<int> fired{0};
    auto near = clock.CreateTimer([&] { ++fired; });
    near->Arm(1ms);
    ASSERT_TRUE(test::WaitUntil([&] { return fired == 1; }));
    // Destroys the timer whose deadline the waiting thread sleeps towards; the re-armed near timer
    // must still be run.
    far.reset();
    near->Arm(1ms);
    ASSERT_TRUE(test::WaitUntil([&] { return fired == 2; }));
}

// A callback that throws (no memory, or a class no handler knows) ends alone: the failure is
// told, and the clock's thread runs the next timers of the process.
/// A failure of a class no handler knows (not derived from std::exception).
struct TimerOwnFailure {};

TEST(SystemClockTest, ACallbackThatThrowsEndsAloneAndLaterTimersRun) {
    // `Fail` throws the failure under test; `Told` is the one line the sink must receive for it.
    struct Case {
        const char* Name;
        std::function<void()> Fail;
        const char* Told;
    };
    const Case cases[] = {
        {"no memory", [] { throw std::bad_alloc(); }, "A timer's callback: std::bad_alloc"},
        {"a class of its own", [] { throw TimerOwnFailure(); },
         "A timer's callback: eqir::(anonymous namespace)::TimerOwnFailure"},
        {"an error", [] { throw std::runtime_error("disk gone"); },
         "A timer's callback: disk gone"},
    };
    std::mutex mutex;
    std::vector<std::string> told;
    // The sink is called while timers run off the test thread, so the lines are gathered under the
    // mutex.
    SetUncaughtSink([&](std::string_view line) {
        std::lock_guard<std::mutex> lock(mutex);
        told.emplace_back(line);
    });
    IClock& clock = SystemClock();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Cleared for each case so each case checks only its own line.
            told.clear();
        }
        std::atomic<bool> failed{false}, after{false};
        auto failing = clock.CreateTimer([&] {
            failed = true;
            c.Fail();
        });
        auto next = clock.CreateTimer([&] { after = true; });
        failing->Arm(1ms);
        // Armed later than the failing timer, so its run shows the thread survived the throw.
        next->Arm(5ms);
        EXPECT_TRUE(test::WaitUntil([&] { return after.load(); })) << "the clock's thread ended";
        EXPECT_TRUE(failed);
        std::lock_guard<std::mutex> lock(mutex);
        // One line per failure: the prefix, then `what()` for a `std::exception`, else the thrown
        // type's name.
        EXPECT_EQ(told, std::vector<std::string>{c.Told});
    }
    // The sink captures locals of this test, so it is removed before they go.
    SetUncaughtSink(nullptr);
}

TEST(SimulatedClockTest, TimersRunInDeadlineOrderOnlyWhenTimeReachesThem) {
    test::TSimulatedClock clock;
    std::vector<std::string> order;
    const auto start = clock.MonotonicNow();
    std::vector<IClock::MonotonicTime::duration> seen;
    auto a = clock.CreateTimer([&] {
        order.push_back("a");
        seen.push_back(clock.MonotonicNow() - start);
    });
    auto b = clock.CreateTimer([&] {
        order.push_back("b");
        seen.push_back(clock.MonotonicNow() - start);
    });
    a->Arm(10s);
    // `b` is created second but armed shorter, so it must run first.
    b->Arm(5s);
    EXPECT_EQ(clock.ArmedTimers(), 2u);
    clock.Advance(4999ms); // one tick before the first deadline
    EXPECT_TRUE(order.empty());
    clock.Advance(1ms); // exactly at it
    EXPECT_EQ(order, std::vector<std::string>({"b"}));
    a->Arm(10s); // re-arming moves the deadline to 15 s
    clock.Advance(9999ms);
    EXPECT_EQ(order.size(), 1u);
    clock.Advance(1ms);
    EXPECT_EQ(order, std::vector<std::string>({"b", "a"}));
    // Each callback saw time at its own deadline: `b` at 5 s, `a` at 5 s + 10 s = 15 s.
    EXPECT_EQ(seen, (std::vector<IClock::MonotonicTime::duration>{5s, 15s}));
    EXPECT_EQ(clock.ArmedTimers(), 0u);
}

TEST(SimulatedClockTest, SystemTimeMovesWithAdvanceAndJumpsAlone) {
    test::TSimulatedClock clock;
    const auto wall = clock.SystemNow();
    const auto mono = clock.MonotonicNow();
    // On the simulated clock, `SleepFor` moves wall and monotonic time together.
    clock.SleepFor(90s);
    EXPECT_EQ(clock.SystemNow() - wall, 90s);
    EXPECT_EQ(clock.MonotonicNow() - mono, 90s);
    clock.SetSystemTime(wall - 1h); // a clock set back does not move monotonic time
    EXPECT_EQ(clock.SystemNow(), wall - 1h);
    EXPECT_EQ(clock.MonotonicNow() - mono, 90s);
}

TEST(SimulatedClockTest, CancelledOrDestroyedTimerNeverRuns) {
    test::TSimulatedClock clock;
    int fired = 0;
    auto cancelled = clock.CreateTimer([&] { ++fired; });
    auto destroyed = clock.CreateTimer([&] { ++fired; });
    cancelled->Arm(1s);
    destroyed->Arm(1s);
    cancelled->Cancel();
    destroyed.reset();
    // One hour is far past both 1 s deadlines, so any stale queue entry would have run.
    clock.Advance(1h);
    EXPECT_EQ(fired, 0);
}

} // namespace
} // namespace eqir
