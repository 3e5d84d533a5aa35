#pragma once
/// A child of the test program that holds an instance lock until the test lets it go: for the
/// tests of stopping an instance, which must signal a real other process.

#include "foundation/instance_lock.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace eqir::test {

/// Holds `file` in a forked child until it is signalled (or, ignoring SIGTERM, until End()).
struct TInstanceLockChild {
    pid_t Pid = -1;
    int Release = -1;

    TInstanceLockChild(const std::string& file, bool ignoreTerm) {
        int ready[2], release[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(release), 0);
        Pid = ::fork();
        if (Pid == 0) {
            if (ignoreTerm)
                ::signal(SIGTERM, SIG_IGN);
            ::close(ready[0]);
            ::close(release[1]);
            TInstanceLock lock(file, 0);
            const char held = lock.Held() ? 'y' : 'n';
            if (::write(ready[1], &held, 1) != 1)
                ::_exit(2);
            char ignored;
            while (::read(release[0], &ignored, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        Release = release[1];
        char held = 0;
        EXPECT_EQ(::read(ready[0], &held, 1), 1);
        EXPECT_EQ(held, 'y');
        ::close(ready[0]);
    }
    TInstanceLockChild(const TInstanceLockChild&) = delete;
    TInstanceLockChild& operator=(const TInstanceLockChild&) = delete;

    /// Lets the child go and returns how it ended.
    int End() {
        ::close(Release);
        int status = 0;
        EXPECT_EQ(::waitpid(Pid, &status, 0), Pid);
        return status;
    }
};

} // namespace eqir::test
