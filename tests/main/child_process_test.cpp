// Tests start, signal and wait for their own processes only: a server that cannot be started
// ends its test there and no signal goes to any other process.

#include "server_process.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace eqir {
namespace {

// EXPECT_FATAL_FAILURE runs its statement apart from the test's own variables.
std::string unstartable;
bool signalReached = false;
pid_t refused = 0;
bool sent = false;

// What the tests of the program do: start it, then stop it. The test runner ends a test at the
// exception a failed start throws; so does this.
void StartAndStopTheServer() {
    try {
        const pid_t pid = test::StartServer(unstartable, {"/A", "/Q"});
        signalReached = true;
        test::SignalChild(pid, SIGTERM);
        test::WaitServer(pid);
    } catch (const test::TChildNotStarted&) {
    }
}

TEST(ChildProcess, AServerThatCannotBeExecutedFailsItsTestAndSignalsNothingElse) {
    test::TempDir dir;
    unstartable = test::InstallServer(dir, "[General]\nSOAPPort=0\nIPAddress=127.0.0.1\n");
    namespace fs = std::filesystem;
    fs::permissions(unstartable, fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    // A child of the test beside the failing start.
    test::TChildSetup setup;
    setup.KillAtExit = true;
    const pid_t sleeper = test::StartChild({"/bin/sleep", "600"}, setup);
    signalReached = false;
    EXPECT_FATAL_FAILURE(StartAndStopTheServer(),
                         "cannot start " + unstartable + ": " + std::strerror(EACCES));
    EXPECT_FALSE(signalReached);
    // The sleeper still runs, and ends by the one signal this test sends it.
    int status = 0;
    EXPECT_EQ(test::WaitChild(sleeper, &status, WNOHANG), 0);
    ASSERT_TRUE(test::SignalChild(sleeper, SIGKILL));
    ASSERT_EQ(test::WaitChild(sleeper, &status), sleeper);
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST(ChildProcess, OnlyAStartedChildNotWaitedForIsSignalledOrWaitedFor) {
    const pid_t ended = test::StartChild({"/bin/true"});
    EXPECT_EQ(test::WaitChildExit(ended), 0);
    struct Case {
        const char* name;
        pid_t pid;
    };
    const Case cases[] = {
        {"the -1 of a failed start: every process", -1},
        {"0: the test's process group", 0},
        {"the test itself", ::getpid()},
        {"the program that started the test", ::getppid()},
        {"a child already waited for, whose pid the system may give again", ended},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        refused = c.pid;
        sent = true;
        // Signal 0 sends nothing even where a refusal would be missing.
        EXPECT_FATAL_FAILURE(sent = test::SignalChild(refused, 0), "refused for pid");
        EXPECT_FALSE(sent);
        EXPECT_FATAL_FAILURE(test::WaitChild(refused, nullptr, WNOHANG), "refused for pid");
        EXPECT_FALSE(test::IsStartedChild(c.pid));
    }
}

} // namespace
} // namespace eqir
