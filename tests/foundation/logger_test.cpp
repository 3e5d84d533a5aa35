/*
 * Tests TApplicationLogger. A pinned clock fixes the exact line form "dd-mm-yyyy hh:nn:ss.zzz Ln
 * text \n". The tests also cover level filtering, line endings inside an entry, refusal to write
 * through links, writing when all descriptors are taken, and whole lines under threads. Unwritable
 * logs give failure reports on a simulated clock, with one stderr line a minute shared by every
 * logger that uses the same report. Further tests cover the default log file name and StopExecute.
 * Tests that call OverrideProgramPath reset it to "" at their end so that later tests see the real
 * program path.
 */
#include "foundation/config.h"
#include "foundation/instance_lock.h"
#include "foundation/logger.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "support/instance_lock_child.h"
#include "support/simulated_clock.h"
#include "support/slow_clients.h"
#include "support/temp_dir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <gtest/gtest.h>
#include <regex>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace eqir {
namespace {

// The clock stays set on the logger, so later Log calls in the same test print the same stamp even
// without Pinned. Returning the logger allows chaining.
TApplicationLogger& Pinned(TApplicationLogger& log) {
    log.SetClock([] { return EncodeDate(2026, 12, 11) + EncodeTime(1, 44, 7, 153); });
    return log;
}

TEST(Logger, WritesTheExactLineFormat) {
    test::TempDir dir;
    TApplicationLogger log;
    log.SetFileName(dir.File("a.log"));
    Pinned(log).Log(0, "Server start");
    log.Log(1, "second");
    // Each line ends with a space before its LF.
    EXPECT_EQ(dir.Read("a.log"), "11-12-2026 01:44:07.153 L0 Server start \n"
                                 "11-12-2026 01:44:07.153 L1 second \n");
}

// When a flood has taken every descriptor the process may open, a line still reaches its file
// (the log holds one back for it), again and again, and no descriptor is lost meanwhile.
TEST(Logger, ALineIsWrittenWhenEveryDescriptorIsTaken) {
    test::TempDir dir;
    TApplicationLogger log;
    log.SetFileName(dir.File("flood.log"));
    Pinned(log).Log(1, "before");
    // The limit is the descriptors already open plus 32, so the loop below soon runs out of
    // descriptors.
    const test::TSoftDescriptorLimit lower(test::OpenDescriptorCount() + 32);
    ASSERT_TRUE(lower.Set());
    std::vector<int> taken;
    // The million cap only guards against a limit that never bites.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0 && taken.size() < 1'000'000;)
        taken.push_back(fd);
    // Checks that the loop ended on EMFILE rather than on the cap.
    ASSERT_EQ(errno, EMFILE);
    log.Log(1, "all taken");
    log.Log(1, "still all taken");
    // After each write the logger holds its reserve again rather than leaving a descriptor free.
    EXPECT_LT(::open("/dev/null", O_RDONLY | O_CLOEXEC), 0) << "a descriptor was left free";
    // Descriptors are freed before Read, which needs one to open the file.
    for (const int fd : taken)
        ::close(fd);
    EXPECT_EQ(dir.Read("flood.log"), "11-12-2026 01:44:07.153 L1 before \n"
                                     "11-12-2026 01:44:07.153 L1 all taken \n"
                                     "11-12-2026 01:44:07.153 L1 still all taken \n");
}

/// A failure report on a simulated clock, its lines written to "stderr.txt" of the folder.
struct TReportToFile {
    explicit TReportToFile(const test::TempDir& dir)
        : Dir(dir), Out(std::fopen(dir.File("stderr.txt").c_str(), "w+")), Report(Clock, Out) {}
    ~TReportToFile() {
        if (Out)
            std::fclose(Out);
    }
    /// What was reported so far.
    std::string Said() {
        // Flushing makes the file hold every report written through Out before it is read back.
        std::fflush(Out);
        return Dir.Read("stderr.txt");
    }

    const test::TempDir& Dir;
    test::TSimulatedClock Clock;
    std::FILE* Out;
    TLogFailureReport Report;
};

// Texts of several lines, such as a section read from an ini file, end their lines inside the
// entry with LF alone, as the entry ends; a CR elsewhere stays.
TEST(Logger, InnerLinesOfAnEntryEndWithLfAlone) {
    test::TempDir dir;
    TApplicationLogger log;
    log.SetFileName(dir.File("a.log"));
    // Any CRs just before an LF go, so "\r\r\n" becomes "\n". A CR not followed by an LF stays,
    // even at the end of the text.
    const std::pair<const char*, const char*> cases[] = {
        {"a=1\r\nb=2\r\n", "a=1\nb=2\n"},
        {"\r\n\r\nx", "\n\nx"},
        {"a\rb\r", "a\rb\r"},
        {"a\r\r\nb\n", "a\nb\n"},
    };
    for (const auto& [text, written] : cases) {
        // Removing the file lets each case read only its own line.
        std::filesystem::remove(dir.File("a.log"));
        Pinned(log).Log(0, text);
        EXPECT_EQ(dir.Read("a.log"), "11-12-2026 01:44:07.153 L0 " + std::string(written) + " \n")
            << text;
    }
}

// A link at the log's name, which whoever writes the log folder may put there, is not written
// through: the line is lost and said on stderr.
TEST(Logger, ALinkAtTheLogsNameIsNotWrittenThrough) {
    test::TempDir dir;
    TReportToFile report(dir);
    ASSERT_NE(report.Out, nullptr);
    const std::string victim = dir.Write("victim", "someone's own\n");
    for (const std::string& target : {victim, dir.File("missing")}) {
        std::filesystem::remove(dir.File("a.log"));
        std::filesystem::create_symlink(target, dir.File("a.log"));
        TApplicationLogger log;
        log.SetFailureReport(report.Report);
        log.SetFileName(dir.File("a.log"));
        log.Log(0, "the user's text");
        // Advancing by the report's interval lets the second logger's failure be reported too,
        // rather than held back.
        report.Clock.Advance(TLogFailureReport::Interval);
    }
    EXPECT_EQ(dir.Read("victim"), "someone's own\n");
    EXPECT_FALSE(std::filesystem::exists(dir.File("missing")));
    EXPECT_EQ(report.Said(), "cannot write the log file " + dir.File("a.log") + "\n" +
                                 "cannot write the log file " + dir.File("a.log") + "\n");
}

TEST(Logger, FiltersByLevel) {
    test::TempDir dir;
    TApplicationLogger log;
    log.SetFileName(dir.File("a.log"));
    // Levels up to 2 are written, including -1. Levels 3 and 5 are dropped, which leaves 4 lines.
    log.Level = 2;
    for (int level : {-1, 0, 1, 2, 3, 5})
        Pinned(log).Log(level, "m" + std::to_string(level));
    TStringList lines(dir.Read("a.log"));
    ASSERT_EQ(lines.Count(), 4);
    EXPECT_NE(lines[0].find(" L-1 m-1 "), std::string::npos);
    EXPECT_NE(lines[3].find(" L2 m2 "), std::string::npos);
}

TEST(Logger, MissingFolderOrNameLosesTheLineQuietly) {
    test::TempDir dir;
    TApplicationLogger log;
    // With no file name set, nothing is written.
    log.Log(0, "no file yet"); // owned logger without a name writes nothing
    // A missing folder is not created, so the line is lost.
    log.SetFileName(dir.File("missing/a.log"));
    log.Log(0, "lost");
    EXPECT_FALSE(FileExists(dir.File("missing/a.log")));
}

TEST(Logger, UnwritableLogsGiveOneStderrLinePerMinuteForAllLoggers) {
    test::TempDir dir;
    TReportToFile report(dir);
    ASSERT_NE(report.Out, nullptr);
    TApplicationLogger first;
    TApplicationLogger second;
    first.SetFileName(dir.File("full/a.log"));
    second.SetFileName(dir.File("full/b.log"));
    first.SetFailureReport(report.Report);
    second.SetFailureReport(report.Report);
    struct Step {
        std::chrono::milliseconds Advance;
        int Lines; // stderr lines after logging once with each logger
    };
    // Both loggers share one report, so the second failure at the same moment adds nothing. At 59
    // 999 ms no new line appears. At 60 000 ms a second line appears. At 90 s only 30 s have
    // passed since that line, so nothing is added. At 120 s the third line appears.
    const Step steps[] = {
        {std::chrono::milliseconds(0), 1},
        {std::chrono::milliseconds(59999), 1}, // one tick before the minute is up
        {std::chrono::milliseconds(1), 2},     // the minute is up
        {std::chrono::milliseconds(30000), 2},
        {std::chrono::milliseconds(30000), 3},
    };
    for (const Step& s : steps) {
        report.Clock.Advance(s.Advance);
        first.Log(0, "lost");
        second.Log(0, "lost too");
        TStringList lines(report.Said());
        EXPECT_EQ(lines.Count(), s.Lines) << s.Advance.count();
    }
    // The first line names the first logger's file, since that logger failed first.
    EXPECT_EQ(TStringList(report.Said())[0],
              "cannot write the log file " + dir.File("full/a.log"));
}

TEST(Logger, ThreadsNeverTearLines) {
    test::TempDir dir;
    TApplicationLogger log;
    log.SetFileName(dir.File("a.log"));
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&log, t] {
            const std::string text = "thread " + std::to_string(t) + " " + std::string(100, 'x');
            for (int i = 0; i < kLines; ++i)
                log.Log(0, text);
        });
    for (auto& th : threads)
        th.join();
    TStringList lines(dir.Read("a.log"));
    ASSERT_EQ(lines.Count(), kThreads * kLines);
    // The pattern must match a whole line, so any interleaving of two threads' text fails it.
    const std::regex line(R"(\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3} L0 thread \d x{100} )");
    for (const auto& item : lines)
        ASSERT_TRUE(std::regex_match(item.String, line)) << item.String;
}

TEST(Logger, DefaultLogFileFollowsLogDirAsAPrefix) {
    test::TempDir dir;
    OverrideProgramPath(dir.File("root/bin/app"));
    // With no config, the log folder is "log" beside the program's own folder, under its parent.
    EXPECT_EQ(DefaultLogFileName(), dir.File("root") + "/log/app_ext.log");
    dir.Write("root/config/app.conf", "[Location]\nLogDir=/var/logs\n");
    // LogDir is used as a bare prefix with no separator added, so "/var/logs" gives
    // "/var/logsapp_ext.log".
    EXPECT_EQ(DefaultLogFileName(), "/var/logsapp_ext.log");
    dir.Write("root/config/app.conf", "[Location]\nLogDir=\n");
    // An empty LogDir gives the program's own folder.
    EXPECT_EQ(DefaultLogFileName(), dir.File("root/bin/app_ext.log"));
    OverrideProgramPath("");
}

TEST(Logger, StopExecuteWithoutAnInstanceDoesNothing) {
    test::TempDir dir;
    OverrideProgramPath(dir.File("root/bin/app"));
    StopExecute("No Such Server", true);
    // With no instance running, not even the log folder is created.
    EXPECT_FALSE(DirectoryExists(dir.File("root/log")));
    OverrideProgramPath("");
}

TEST(Logger, StopExecuteWaitsThirtySecondsOfItsClockForAnInstanceThatDoesNotEnd) {
    test::TempDir dir;
    OverrideProgramPath(dir.File("root/bin/app"));
    // The data folder must exist so that the child can create its lock file there.
    std::filesystem::create_directories(GetDataDir());
    const std::string lockFile = InstanceLockFileName("Stubborn Server");
    // An instance of this very program that holds the lock and ignores SIGTERM.
    test::TInstanceLockChild child(lockFile, true);
    const pid_t holder = child.Pid;
    ASSERT_EQ(InstanceLockHolder(lockFile), holder);

    test::TSimulatedClock clock;
    const auto start = clock.MonotonicNow();
    // The simulated clock passes the whole wait without real time. The checks allow up to one
    // second past the 30 s wait.
    StopExecute("Stubborn Server", true, clock);
    const auto waited = clock.MonotonicNow() - start;
    EXPECT_GE(waited, StopExecuteWait);
    EXPECT_LT(waited, StopExecuteWait + std::chrono::seconds(1));
    EXPECT_EQ(StopExecuteWait, std::chrono::seconds(30));
    EXPECT_EQ(InstanceLockHolder(lockFile), holder); // still running, still holding

    const int status = child.End();
    // The child exits with 0 once it is ended, since it ignored SIGTERM.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    OverrideProgramPath("");
}

} // namespace
} // namespace eqir
