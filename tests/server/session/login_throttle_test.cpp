#include "server/session/login_throttle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

namespace eqir::test {
namespace {

using namespace std::chrono_literals;
using TReservation = TLoginThrottle::TReservation;

const IClock::MonotonicTime T0{std::chrono::hours(1)};

TEST(LoginThrottle, ChecksArrivingTogetherGetNoMorePlacesThanTheFailuresLeft) {
    TLoginThrottle throttle;
    constexpr int Guessers = 50;
    std::vector<TReservation> held(Guessers);
    std::latch ready(Guessers);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < Guessers; ++i)
            threads.emplace_back([&, i] {
                ready.arrive_and_wait();
                // Names differing in case are one name.
                held[static_cast<std::size_t>(i)] = throttle.Reserve(i % 2 ? "anna" : "ANNA", T0);
            });
    }
    int granted = 0;
    for (const TReservation& r : held)
        granted += r ? 1 : 0;
    EXPECT_EQ(granted, TLoginThrottle::FailuresBeforePause);
    for (TReservation& r : held)
        if (r)
            r.Failed(T0);
    EXPECT_TRUE(throttle.Paused("anna", T0 + 59s));
    EXPECT_FALSE(throttle.Reserve("anna", T0 + 59s));
    // After the pause one check at a time; its failure pauses the name again.
    TReservation after = throttle.Reserve("Anna", T0 + 60s);
    EXPECT_TRUE(after);
    EXPECT_FALSE(throttle.Reserve("anna", T0 + 60s));
    after.Failed(T0 + 61s);
    EXPECT_TRUE(throttle.Paused("anna", T0 + 120s));
    EXPECT_FALSE(throttle.Paused("anna", T0 + 121s));
    // Another name is not touched.
    EXPECT_TRUE(throttle.Reserve("bob", T0 + 60s));
}

TEST(LoginThrottle, EachEndOfAReservationCountsAsItsOutcome) {
    struct Case {
        const char* name;
        int failedBefore;        ///< failures settled first
        bool succeed;            ///< then one check succeeds (else it ends unsettled)
        int placesAfter;         ///< checks that may run together afterwards
    };
    const Case cases[] = {
        {"a check that raised gives its place back", 0, false, 3},
        {"two failures leave one place", 2, false, 1},
        {"a success starts the count again", 2, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TLoginThrottle throttle;
        for (int i = 0; i < c.failedBefore; ++i)
            throttle.Reserve("anna", T0).Failed(T0);
        {
            TReservation last = throttle.Reserve("anna", T0);
            ASSERT_TRUE(last);
            if (c.succeed)
                last.Succeeded();
        }
        std::vector<TReservation> together;
        for (TReservation r = throttle.Reserve("anna", T0); r; r = throttle.Reserve("anna", T0))
            together.push_back(std::move(r));
        EXPECT_EQ(static_cast<int>(together.size()), c.placesAfter);
        EXPECT_FALSE(throttle.Paused("anna", T0));
    }
}

TEST(LoginThrottle, ASuccessWhileOtherChecksRunKeepsTheirPlaces) {
    TLoginThrottle throttle;
    TReservation first = throttle.Reserve("anna", T0);
    TReservation second = throttle.Reserve("anna", T0);
    first.Succeeded();
    // The count starts again but the running check still holds one of the three places.
    TReservation a = throttle.Reserve("anna", T0);
    TReservation b = throttle.Reserve("anna", T0);
    EXPECT_TRUE(a && b);
    EXPECT_FALSE(throttle.Reserve("anna", T0));
    second.Failed(T0);
    a.Failed(T0);
    b.Failed(T0);
    EXPECT_TRUE(throttle.Paused("anna", T0));
}

TEST(LoginThrottle, AFullTableNeverForgetsANameWhoseCheckRuns) {
    TLoginThrottle throttle;
    // Names that failed earlier fill the table.
    for (std::size_t i = 0; i < TLoginThrottle::MaxNames; ++i)
        throttle.Failed("filler" + std::to_string(i), T0);
    // A guesser adds a new name while each check on the target runs: the target's entry, never
    // failed yet, is the oldest one, but its running check keeps it.
    const auto at = T0 + 1s;
    for (int guess = 0; guess < TLoginThrottle::FailuresBeforePause; ++guess) {
        TReservation check = throttle.Reserve("anna", at);
        ASSERT_TRUE(check) << guess;
        throttle.Failed("new" + std::to_string(guess), at);
        check.Failed(at);
    }
    EXPECT_TRUE(throttle.Paused("anna", at));
    EXPECT_FALSE(throttle.Reserve("anna", at));
}

} // namespace
} // namespace eqir::test
