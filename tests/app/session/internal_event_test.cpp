/*
 * Checks how TInternalEvent picks its next run time from a start time and a simulated local clock,
 * and how TInternalEventThread starts, stops and keeps its events. Each test builds its own
 * TSimulatedClock and moves it with SetLocalNow, so the expected times are exact local datetimes
 * rather than real time. The event tests compare NextTime against At() values. The thread tests
 * call Resume, Terminate and WaitFor in that order.
 */
#include "app/session/internal_event.h"

#include "support/simulated_clock.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

namespace eqir::test {
namespace {

/// Moves the simulated wall clock so that its local time is `local`.
void SetLocalNow(TSimulatedClock& clock, TDateTime local) {
    // TDateTime counts days, so the local gap is converted to milliseconds: one hour ahead is 1/24
    // day, or 3600000 ms. llround keeps a value like 3599999.9996 from losing a millisecond to
    // truncation.
    const double days = local - LocalDateTime(clock.SystemNow());
    const auto ms = std::chrono::milliseconds(std::llround(days * 86400000.0));
    clock.SetSystemTime(clock.SystemNow() + ms);
}

// Adds a time of day to a whole day, so At(today, 10) is today plus 10/24.
TDateTime At(TDateTime day, int hour, int minute = 0) {
    return day + EncodeTime(hour, minute, 0, 0);
}

TEST(InternalEventTest, ComputeNextFollowsTheStartTimesTimeOfDay) {
    const TDateTime today = EncodeDate(2024, 3, 1);
    const TDateTime yesterday = today - 1;
    const TDateTime tomorrow = today + 1;
    struct Case {
        const char* name;
        TDateTime start;
        TDateTime now;
        bool dueNow;
        bool force;
        TDateTime expected;
    };
    // When the start is after the current time or equal to it, NextTime stays 0. Otherwise the
    // start's time of day is used today if it has not yet passed, and tomorrow if it has, so at
    // 11:00 a 10:00 rule gives tomorrow 10:00. Due now without force takes the current time
    // instead.
    const Case cases[] = {
        {"start in the future leaves it unset", At(tomorrow, 10), At(today, 9), false, true, 0},
        {"start in the future, due now, leaves it unset", At(today, 9, 1), At(today, 9), true,
         false, 0},
        {"clock at the start itself leaves it unset", At(today, 9), At(today, 9), true, false, 0},
        {"before the time of day: today", At(yesterday, 10), At(today, 9), false, true,
         At(today, 10)},
        {"at the time of day: still today", At(yesterday, 10), At(today, 10), false, true,
         At(today, 10)},
        {"after the time of day: tomorrow", At(yesterday, 10), At(today, 11), false, true,
         At(tomorrow, 10)},
        {"one minute after: tomorrow", At(yesterday, 10), At(today, 10, 1), false, false,
         At(tomorrow, 10)},
        {"due now without force: the current time", At(yesterday, 10), At(today, 11), true, false,
         At(today, 11)},
        {"due now with force: the rule", At(yesterday, 10), At(today, 11), true, true,
         At(tomorrow, 10)},
    };
    for (const Case& c : cases) {
        // Each case gets a fresh clock, so SetLocalNow measures its offset from an untouched
        // clock.
        TSimulatedClock clock;
        SetLocalNow(clock, c.now);
        TInternalEvent event(clock, false, false, c.dueNow, c.start);
        EXPECT_EQ(event.NextTime, 0) << c.name;
        event.ComputeNext(c.force);
        // 1e-8 day is about 0.86 ms, which is wide enough for floating-point rounding in the
        // datetime sums.
        EXPECT_NEAR(event.NextTime, c.expected, 1e-8) << c.name;
    }
}

TEST(InternalEventTest, ScheduleAtCreationComputesWithoutForce) {
    TSimulatedClock clock;
    const TDateTime today = EncodeDate(2024, 3, 1);
    SetLocalNow(clock, At(today, 11));
    // With the first flag set, the constructor already holds the result that ComputeNext(false)
    // gives in the table above: the current time when due now, and the daily rule otherwise.
    TInternalEvent due(clock, true, true, true, At(today - 1, 10));
    EXPECT_NEAR(due.NextTime, At(today, 11), 1e-8);
    EXPECT_TRUE(due.Flag2);
    TInternalEvent daily(clock, true, false, false, At(today - 1, 10));
    EXPECT_NEAR(daily.NextTime, At(today + 1, 10), 1e-8);
    // With the first flag clear, nothing is computed until ComputeNext is called.
    TInternalEvent later(clock, false, false, false, At(today - 1, 10));
    EXPECT_EQ(later.NextTime, 0);
}

TEST(InternalEventThreadTest, StopRightAfterStartDoesNotHangAndKeepsTheEvents) {
    TSimulatedClock clock;
    TInternalEventThread thread(clock);
    TInternalEvent& event = thread.AddEvent(false, true, LocalDateTime(clock.SystemNow()), true);
    EXPECT_FALSE(event.ScheduleAtCreation);
    EXPECT_TRUE(event.DueNow);
    EXPECT_TRUE(event.Flag2);
    // Terminate comes straight after Resume to check that the worker sees the stop request even
    // before it starts looping, and that WaitFor then returns.
    thread.Resume();
    thread.Terminate();
    thread.WaitFor();
    EXPECT_TRUE(thread.Finished());
    ASSERT_EQ(thread.Events().size(), 1u);
    // The stored pointer is the same object as the returned reference, so stopping neither frees
    // nor rebuilds the events.
    EXPECT_EQ(thread.Events()[0].get(), &event);
}

TEST(InternalEventThreadTest, RunEndsOnItsOwnAndANeverStartedThreadIsFreed) {
    TSimulatedClock clock;
    {
        // This thread is never resumed, so leaving the scope must destroy it without waiting on a
        // worker that never ran.
        TInternalEventThread idle(clock);
        idle.AddEvent(true, false, 0, false);
        EXPECT_FALSE(idle.Finished());
    }
    TInternalEventThread thread(clock);
    thread.Resume();
    EXPECT_TRUE(WaitUntil([&] { return thread.Finished(); }));
    // With no events the run ends by itself, so no stop request was ever recorded.
    EXPECT_FALSE(thread.Terminated());
}

} // namespace
} // namespace eqir::test
