#include "platform/thread_slice.h"

#include "support/refused_slices.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <thread>

namespace eqir {
namespace {

using std::chrono::microseconds;

int CurrentNice() {
    return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
}

// Runs `body` on a thread of its own, so that each case starts from the process's default.
template <typename F>
void OnFreshThread(F body) {
    std::thread(body).join();
}

TEST(ThreadSliceTest, TheKernelAppliesTheAskedSliceAndKeepsPolicyAndNice) {
    if (!test::KernelTakesThreadSlices())
        GTEST_SKIP() << "this kernel has no per-thread slices";
    const struct {
        int Policy;
        long AskedMicros;
        long AppliedMicros;
    } cases[] = {
        {SCHED_OTHER, 100, 100},       {SCHED_OTHER, 2'000, 2'000},   {SCHED_OTHER, 20'000, 20'000},
        {SCHED_OTHER, 20, 100},        {SCHED_OTHER, 500'000, 100'000}, {SCHED_BATCH, 300, 300},
        {SCHED_BATCH, 1, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("policy " + std::to_string(c.Policy) + ", asked " + std::to_string(c.AskedMicros) + " us");
        OnFreshThread([&] {
            sched_param none{};
            ASSERT_EQ(::sched_setscheduler(0, c.Policy, &none), 0);
            ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 3), 0);
            const auto before = ThreadSlice();
            ASSERT_TRUE(before.has_value());
            EXPECT_TRUE(SetThreadSlice(microseconds(c.AskedMicros)));
            EXPECT_EQ(ThreadSlice(), microseconds(c.AppliedMicros));
            EXPECT_EQ(::sched_getscheduler(0), c.Policy);
            EXPECT_EQ(CurrentNice(), 3);
            // Asked again: the same; zero: back to the machine's default.
            EXPECT_TRUE(SetThreadSlice(microseconds(c.AskedMicros)));
            EXPECT_EQ(ThreadSlice(), microseconds(c.AppliedMicros));
            EXPECT_TRUE(SetThreadSlice(microseconds(0)));
            EXPECT_EQ(ThreadSlice(), before);
            EXPECT_EQ(CurrentNice(), 3);
        });
    }
}

// A thread switching between jobs of different slices gets each job's slice, not the first.
TEST(ThreadSliceTest, EachRequestAfterAChangeReachesTheKernel) {
    if (!test::KernelTakesThreadSlices())
        GTEST_SKIP() << "this kernel has no per-thread slices";
    OnFreshThread([] {
        for (const long micros : {100L, 20'000L, 100L, 100L, 20'000L, 300L}) {
            EXPECT_TRUE(SetThreadSlice(microseconds(micros)));
            EXPECT_EQ(ThreadSlice(), microseconds(micros)) << micros;
        }
    });
}

// A refused request leaves the thread as it was and running: the idle policy is not a fair
// one to set a slice in, and a filtered call fails outright.
TEST(ThreadSliceTest, ARefusedRequestLeavesTheThreadAsItWas) {
    OnFreshThread([] {
        sched_param none{};
        ASSERT_EQ(::sched_setscheduler(0, SCHED_IDLE, &none), 0);
        EXPECT_FALSE(SetThreadSlice(microseconds(100)));
        EXPECT_FALSE(SetThreadSlice(microseconds(100)));
        EXPECT_EQ(::sched_getscheduler(0), SCHED_IDLE);
        EXPECT_EQ(ThreadSlice(), std::nullopt);
    });
    OnFreshThread([] {
        const auto before = ThreadSlice();
        ASSERT_TRUE(before.has_value());
        ASSERT_TRUE(test::RefuseSchedulingAttributesOnThisThread());
        EXPECT_FALSE(SetThreadSlice(microseconds(100)));
        EXPECT_FALSE(SetThreadSlice(microseconds(20'000)));
        EXPECT_EQ(ThreadSlice(), before);
        EXPECT_EQ(::sched_getscheduler(0), SCHED_OTHER);
        // The thread goes on with its work, and so do the threads it starts.
        long sum = 0;
        std::thread([&] {
            EXPECT_FALSE(SetThreadSlice(microseconds(100)));
            for (long i = 1; i <= 1000; ++i)
                sum += i;
        }).join();
        EXPECT_EQ(sum, 500'500);
    });
}

} // namespace
} // namespace eqir
