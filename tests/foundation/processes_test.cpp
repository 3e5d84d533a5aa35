/*
 * Tests the process helpers RunHiddenAndWait, StartProcess, RunAndWaitWithin and ShellExecuteFile.
 * The fixture points the default logger at a file in a temporary folder and restores the old file
 * name and level afterwards, so each test can read what the helpers logged. The tests check that
 * arguments reach the program without shell interpretation, that exit codes come back unchanged,
 * that failed starts return a sentinel and are logged, and that a time limit kills the child's
 * whole process group.
 */
#include "foundation/processes.h"

#include "foundation/logger.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>

namespace eqir {
namespace {

// True when stat succeeds, so folders count too, not just regular files.
bool ProcessFileExists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

class ProcessesTest : public ::testing::Test {
protected:
    // The old settings are read before the redirect, because TearDown puts them back.
    void SetUp() override {
        savedFile_ = DefaultLogger().FileName();
        savedLevel_ = DefaultLogger().Level;
        DefaultLogger().SetFileName(dir_.File("test.log"));
        DefaultLogger().Level = 2;
    }
    void TearDown() override {
        DefaultLogger().SetFileName(savedFile_);
        DefaultLogger().Level = savedLevel_;
    }
    test::TempDir dir_;
    std::string savedFile_;
    int savedLevel_ = 1;
};

TEST_F(ProcessesTest, ArgumentsArePassedLiterallyWithoutAShell) {
    // A shell would split this at the blanks and run touch injected. Passed as one argument, it
    // must become a single file name.
    const std::string tricky = "a b; touch injected $(id) `x`";
    int status = RunHiddenAndWait("/usr/bin/touch", {tricky}, dir_.Path());
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(ProcessFileExists(dir_.File(tricky))); // created in the working folder, name intact
    EXPECT_FALSE(ProcessFileExists(dir_.File("injected")));
    // A name without a slash is looked up in PATH, and the program's exit status 1 is returned
    // unchanged.
    EXPECT_EQ(RunHiddenAndWait("false", {}, ""), 1); // looked up in PATH, exit status kept
}

TEST_F(ProcessesTest, StartProcessReturnsAtOnceWithThePid) {
    const std::string marker = dir_.File("started");
    pid_t pid = StartProcess("/usr/bin/touch", {marker});
    ASSERT_GT(pid, 0);
    // The child ends by itself; wait for its file with a bound.
    EXPECT_TRUE(test::WaitUntil([&] { return ProcessFileExists(marker); }));
}

TEST_F(ProcessesTest, FailureToStartIsLogged) {
    // Failure to start gives 0 from StartProcess but -1 from RunHiddenAndWait. A missing working
    // folder fails the same way as a missing program.
    EXPECT_EQ(StartProcess("/no/such/program", {"-x", "y"}), 0);
    EXPECT_EQ(RunHiddenAndWait("no-such-program-anywhere", {}, ""), -1);
    EXPECT_EQ(RunHiddenAndWait("/usr/bin/true", {}, dir_.File("missing-folder")), -1);
    std::string log = dir_.Read("test.log");
    // The log line names the program followed by its arguments, joined by blanks.
    EXPECT_NE(log.find("Cannot start application /no/such/program -x y"), std::string::npos) << log;
    EXPECT_NE(log.find("Cannot start application no-such-program-anywhere"), std::string::npos);
    EXPECT_NE(log.find("Cannot start application /usr/bin/true"), std::string::npos);
}

// Whether a process still runs (a zombie has ended and counts as gone).
bool IsRunning(pid_t pid) {
    // /proc/<pid>/stat reads like "1234 (sleep) S ...". The name may itself hold ')' or blanks, so
    // the last ')' is used. Here it sits at index 11, and the state 'S' is two past it, at 13.
    // Text with no ')' counts as not running.
    std::string stat = test::ReadFileBytes("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

TEST_F(ProcessesTest, RunWithinEndsNormallyWithExitCodeOutputAndFolder) {
    TRunOptions options;
    options.WorkingFolder = dir_.Path();
    options.TimeLimit = std::chrono::seconds(60);
    options.OutputFile = dir_.File("out.txt");
    TRunOutcome outcome =
        RunAndWaitWithin("/bin/sh", {"-c", "pwd; echo warning >&2; exit 3"}, options);
    EXPECT_TRUE(outcome.Started);
    EXPECT_FALSE(outcome.TimedOut);
    EXPECT_EQ(outcome.ExitCode, 3);
    // Standard output and standard error both go to OutputFile. pwd shows that the child ran in
    // WorkingFolder.
    EXPECT_EQ(dir_.Read("out.txt"), dir_.Path() + "\nwarning\n");

    options.TimeLimit = std::chrono::milliseconds(0); // no limit: plain wait
    outcome = RunAndWaitWithin("true", {}, options);
    EXPECT_TRUE(outcome.Started);
    EXPECT_EQ(outcome.ExitCode, 0);

    // A tool that cannot start reports Started false and ExitCode -1.
    outcome = RunAndWaitWithin("/no/such/tool", {}, options);
    EXPECT_FALSE(outcome.Started);
    EXPECT_EQ(outcome.ExitCode, -1);
}

TEST_F(ProcessesTest, RunWithinKillsTheWholeGroupAtTheLimit) {
    TRunOptions options;
    options.WorkingFolder = dir_.Path();
    options.TimeLimit = std::chrono::milliseconds(300);
    // The child leaves a grandchild that would outlive it, as a script starting Java does.
    auto start = std::chrono::steady_clock::now();
    TRunOutcome outcome =
        RunAndWaitWithin("/bin/sh", {"-c", "sleep 600 & echo $! > grandchild; wait"}, options);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(outcome.Started);
    EXPECT_TRUE(outcome.TimedOut);
    // A child ended by SIGKILL reports 128 plus the signal number, as shells do.
    EXPECT_EQ(outcome.ExitCode, 128 + SIGKILL);
    // The bound is far below the 600 seconds of sleep, which shows the limit cut the wait short.
    EXPECT_LT(took, std::chrono::seconds(30));
    const pid_t grandchild = std::atoi(dir_.Read("grandchild").c_str());
    ASSERT_GT(grandchild, 0);
    // The grandchild was reparented, so it is polled rather than waited for. A zombie already
    // counts as ended.
    EXPECT_TRUE(test::WaitUntil([&] { return !IsRunning(grandchild); }));
    EXPECT_NE(dir_.Read("test.log").find("killed at its time limit of 300 ms"), std::string::npos)
        << dir_.Read("test.log");
}

TEST_F(ProcessesTest, ShellExecuteHasNoAssociationsOnAServer) {
    // The call returns 31 here and logs the file's name.
    EXPECT_EQ(ShellExecuteFile(dir_.File("a.pdf"), ""), 31);
    EXPECT_NE(dir_.Read("test.log").find("a.pdf"), std::string::npos);
    EXPECT_TRUE(IsWindowsVistaOrLater());
}

} // namespace
} // namespace eqir
