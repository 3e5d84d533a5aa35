/*
 * Tests TPMSRequestThreads: Run hands a job to a worker thread other than the caller's and returns
 * once the job has ended, with the job's exception thrown again in the caller. The worker's nice
 * value is the caller's plus the pool's niceness, and the caller's own is left alone. Threads are
 * kept after their jobs: a free one takes the next job, jobs that overlap each get a thread, and
 * Count stays at the largest number that ever ran together.
 */
#include "gateway/session/pms_request_threads.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace eqir {
namespace {

// On Linux, PRIO_PROCESS with a thread id reads that single thread's nice value, so a worker's
// raised value is seen here without the caller's changing.
int NiceOfThisThread() { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); }

TEST(PMSRequestThreadsTest, JobsRunOnLowerPriorityThreadsAndTheirFailuresComeBack) {
    TPMSRequestThreads threads;
    const int callerNice = NiceOfThisThread();
    pid_t ranOn = 0;
    int ranAt = 0;
    threads.Run([&] {
        ranOn = ::gettid();
        ranAt = NiceOfThisThread();
    });
    EXPECT_NE(ranOn, ::gettid());
    // Nice values stop at 19, hence the min: a caller at 12 with a niceness of 10 would come to 22
    // and is expected at 19.
    EXPECT_EQ(ranAt, std::min(callerNice + TPMSRequestThreads::DefaultNiceness, 19));
    EXPECT_EQ(NiceOfThisThread(), callerNice); // the caller keeps its own

    try {
        threads.Run([] { throw std::runtime_error("no database"); });
        ADD_FAILURE() << "the job's failure was lost";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no database");
    }
    // A free thread takes the next job: one thread so far.
    pid_t again = 0;
    threads.Run([&] { again = ::gettid(); });
    // The same thread id shows that the job which threw did not cost the pool its thread.
    EXPECT_EQ(again, ranOn);
    EXPECT_EQ(threads.Count(), 1u);
}

TEST(PMSRequestThreadsTest, NoJobWaitsForAnotherAndThreadsAreKept) {
    constexpr int jobs = 8;
    TPMSRequestThreads threads;
    // Every job waits until all of them run: only a thread per job lets them finish.
    std::latch allRunning(jobs);
    std::atomic<int> done{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < jobs; ++i)
        callers.emplace_back([&] {
            threads.Run([&] {
                allRunning.count_down();
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                // Each job polls with a deadline instead of waiting on the latch, so a pool that
                // ran jobs one at a time ends after 20 s with done below jobs instead of hanging.
                while (!allRunning.try_wait() && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                if (allRunning.try_wait())
                    ++done;
            });
        });
    for (std::thread& t : callers)
        t.join();
    EXPECT_EQ(done.load(), jobs);
    EXPECT_EQ(threads.Count(), static_cast<std::size_t>(jobs));

    // Later jobs, one after another, reuse those threads.
    std::set<pid_t> used;
    for (int i = 0; i < 20; ++i)
        threads.Run([&] { used.insert(::gettid()); });
    EXPECT_EQ(threads.Count(), static_cast<std::size_t>(jobs));
    // At most, not equal: jobs run one after another may all land on the same free thread.
    EXPECT_LE(used.size(), static_cast<std::size_t>(jobs));
}

TEST(PMSRequestThreadsTest, ZeroNicenessKeepsTheCallersPriority) {
    TPMSRequestThreads threads(0);
    const int callerNice = NiceOfThisThread();
    // -100 is below any nice value, so a job that never ran fails the check.
    int ranAt = -100;
    threads.Run([&] { ranAt = NiceOfThisThread(); });
    EXPECT_EQ(ranAt, callerNice);
}

} // namespace
} // namespace eqir
