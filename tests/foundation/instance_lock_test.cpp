/*
 * Tests a file-based instance lock and StopInstance, using a simulated clock so that waits take no
 * real time. A second lock on a held file retries until its wait in milliseconds runs out. A freed
 * file is taken at once. A symbolic link at the lock's name is refused with ELOOP. StopInstance
 * reports whether the holder was absent, was this process, ignored its stop or ended. Holders
 * other than this process are children from TInstanceLockChild, whose second argument makes them
 * ignore SIGTERM.
 */
#include "foundation/instance_lock.h"

#include "support/instance_lock_child.h"
#include "support/simulated_clock.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace eqir {
namespace {

using namespace std::chrono_literals;

TEST(InstanceLockTest, AHeldLockIsRetriedOnTheClockUntilTheWaitIsOver) {
    test::TempDir dir;
    const std::string file = dir.File("app Mutex.lock");
    TInstanceLock first(file, 0);
    ASSERT_TRUE(first.Held());
    // InstanceLockHolder reads the pid recorded by the holder, which here is this very process.
    EXPECT_EQ(InstanceLockHolder(file), ::getpid());
    struct Case {
        int WaitMs;
        std::chrono::milliseconds Waited; // simulated time spent before giving up
    };
    // Retries happen in steps of RetryDelay, so the simulated time waited is the wait rounded up
    // to whole steps. A wait of 0 gives up at once, 1 ms costs one full step, 500 ms costs exactly
    // 500 ms, and 501 ms costs one step more.
    const Case cases[] = {
        {0, 0ms},
        {1, TInstanceLock::RetryDelay},
        {500, 500ms},
        {501, 500ms + TInstanceLock::RetryDelay},
    };
    for (const Case& c : cases) {
        // A fresh clock per case means each case measures only its own retries.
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
    // The first lock was released when its block ended, so this one is held without a single retry
    // and the clock never moves.
    TInstanceLock second(file, 500, clock);
    EXPECT_TRUE(second.Held());
    EXPECT_EQ(clock.MonotonicNow(), start);
}

// The data folder may be another user's: a link at the lock's name leads nowhere, and is said.
TEST(InstanceLockTest, ALinkAtTheLocksNameIsNeitherFollowedNorTakenForAHolder) {
    using TOutcome = TStopResult::TOutcome;
    test::TempDir dir;
    const std::string victim = dir.Write("victim", "someone's own\n");
    const std::string file = dir.File("app Mutex.lock");
    // Both a link to an existing file and a dangling link are refused alike.
    for (const std::string& target : {victim, dir.File("missing")}) {
        std::filesystem::remove(file);
        std::filesystem::create_symlink(target, file);
        TInstanceLock lock(file, 0);
        EXPECT_FALSE(lock.Held()) << target;
        EXPECT_EQ(lock.OpenError(), ELOOP) << target;
        // Neither target was written, and the dangling one was not created.
        EXPECT_EQ(dir.Read("victim"), "someone's own\n");
        EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
        // Reading the lock file through the link fails the same way, so the link's target is never
        // taken for a holder's pid.
        const TStopResult r = StopInstance(file, true, 30s);
        EXPECT_EQ(r.Outcome, TOutcome::Failed) << target;
        EXPECT_EQ(r.Error, "cannot read " + file + ": " + std::strerror(ELOOP)) << target;
    }
}

using THolder = test::TInstanceLockChild;

TEST(InstanceLockTest, StopInstanceSaysWhatBecameOfTheHolder) {
    using TOutcome = TStopResult::TOutcome;
    test::TempDir dir;
    const std::string file = dir.File("app Mutex.lock");

    // With no lock file, nobody is running and the pid is 0.
    TStopResult r = StopInstance(file, true, 30s);
    EXPECT_EQ(r.Outcome, TOutcome::NotRunning);
    EXPECT_EQ(r.Pid, 0);

    {
        // This very process holds it: never signalled.
        TInstanceLock own(file, 0);
        // A holder that is this process is refused rather than signalled.
        r = StopInstance(file, true, 30s);
        EXPECT_EQ(r.Outcome, TOutcome::Failed);
        EXPECT_EQ(r.Error, "the holder of " + file + " (pid " + std::to_string(::getpid()) +
                               ") is not an instance of this program");
    }

    {
        THolder stubborn(file, true);
        EXPECT_TRUE(RunsThisProgram(stubborn.Pid));
        test::TSimulatedClock clock;
        // The simulated clock lets the 30 s wait pass at once.
        r = StopInstance(file, true, 30s, clock);
        EXPECT_EQ(r.Outcome, TOutcome::DidNotEnd);
        EXPECT_EQ(r.Pid, stubborn.Pid);
        EXPECT_EQ(r.Error, "process " + std::to_string(stubborn.Pid) +
                               " did not end within 30 s of its stop");
        // The child exited normally because it ignored SIGTERM.
        const int status = stubborn.End();
        EXPECT_TRUE(WIFEXITED(status));
    }

    // This holder does not ignore SIGTERM, so it is killed by it, and afterwards the lock has no
    // holder.
    THolder holder(file, false);
    r = StopInstance(file, true, 30s);
    EXPECT_EQ(r.Outcome, TOutcome::Stopped);
    EXPECT_EQ(r.Pid, holder.Pid);
    const int status = holder.End();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(InstanceLockHolder(file), std::nullopt);
}

} // namespace
} // namespace eqir
