// What a log entry holds of outside values, and the sessions' old log files that go.

#include "foundation/logger.h"
#include "platform/datetime.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

TEST(LogBounds, AValueIsWholeUpToItsBoundElseCutWithANoteOfWhatWasLeftOut) {
    const std::string euro = "\xE2\x82\xAC"; // three bytes
    const struct {
        std::string value;
        std::size_t bound;
        std::string logged;
    } cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd [... 1 bytes not logged]"},
        // A cut inside a character leaves the whole character out.
        {"ab" + euro, 4, "ab [... 3 bytes not logged]"},
        {"a" + euro, 4, "a" + euro},
        {std::string(1 << 20, 'x'), MaxLogValueBytes,
         std::string(MaxLogValueBytes, 'x') + " [... " +
             std::to_string((1 << 20) - MaxLogValueBytes) + " bytes not logged]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BoundedLogValue(c.value, c.bound), c.logged) << c.value.size();
    EXPECT_EQ(BoundedLogValue(std::string(MaxLogValueBytes, 'y')).size(), MaxLogValueBytes);
}

TEST(LogBounds, ADumpBoundsEachLineAndTheWholeAndKeepsItsLineBreaks) {
    const struct {
        const char* name;
        std::string text;
        std::size_t whole; ///< lines are bounded at 8 bytes
        std::string logged;
    } cases[] = {
        {"short lines", "{\r\n;\r\nA\r\nbc\r\n;\r\n}", 100, "{\r\n;\r\nA\r\nbc\r\n;\r\n}"},
        {"a long line", "{\r\nNAME\r\n0123456789\r\n}\n", 100,
         "{\r\nNAME\r\n01234567 [... 2 bytes not logged]\r\n}\n"},
        {"a last line without a break", "ab\n0123456789", 100,
         "ab\n01234567 [... 2 bytes not logged]"},
        {"past the whole bound", "0123\r\n4567\r\n89ab\r\ncdef\r\n", 16,
         "0123\r\n4567\r\n89ab\r\n\r\n[... 6 bytes not logged]"},
        {"up to the whole bound", "0123\r\n4567\r\n89\r\n", 16, "0123\r\n4567\r\n89\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(BoundedLogText(c.text, 8, c.whole), c.logged) << c.name;
    // A megabyte of lines of a hundred bytes: the whole bound and a note.
    std::string many;
    while (many.size() < (1u << 20))
        many += std::string(98, 'v') + "\r\n";
    const std::string logged = BoundedLogText(many);
    EXPECT_LT(logged.size(), MaxLogDumpBytes + 200);
    EXPECT_TRUE(logged.ends_with(" bytes not logged]"));
}

TEST(LogBounds, OnlyTheSessionsOwnLogFilesOlderThanTheBoundGo) {
    TempDir dir;
    const auto now = std::chrono::system_clock::now();
    const auto age = [&](const std::string& name, std::chrono::hours old) {
        const std::string file = dir.Write("log/" + name, "x");
        fs::last_write_time(file, std::chrono::file_clock::from_sys(now - old));
    };
    const auto old = std::chrono::hours(24 * 31), recent = std::chrono::hours(24 * 29);
    age("eqir3-server_1.log", old);
    age("eqir3-server_22.log", old);
    age("eqir3-server_3.log", recent);
    age("eqir3-server.log", old);           // the server's own log
    age("eqir3-server_ext.log", old);       // the default log
    age("eqir3-server_4.log.1", old);       // a copy logrotate made
    age("eqir3-server_8.log.2.gz", old);    // ... and compressed
    age("eqir3-server_9.log.1", recent);
    age("eqir3-server_10.log.x", old);      // no copy's name
    age("eqir3-server_11.log1", old);
    age("eqir3-server_.log", old);          // no number
    age("other_5.log", old);                // another program's
    fs::create_directory(dir.File("log/eqir3-server_6.log")); // a folder
    fs::create_symlink(dir.File("log/other_5.log"), dir.File("log/eqir3-server_7.log"));
    EXPECT_EQ(RemoveOldNumberedLogs(dir.File("log"), "eqir3-server_", now - std::chrono::hours(24 * 30)),
              4u);
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.File("log")))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"eqir3-server.log", "eqir3-server_.log",
                                              "eqir3-server_10.log.x", "eqir3-server_11.log1",
                                              "eqir3-server_3.log", "eqir3-server_6.log",
                                              "eqir3-server_7.log", "eqir3-server_9.log.1",
                                              "eqir3-server_ext.log", "other_5.log"}));
    EXPECT_EQ(RemoveOldNumberedLogs(dir.File("missing"), "eqir3-server_", now), 0u);
}

TEST(LogBounds, EachRunWritesSessionFilesOfItsOwnNamedByItsStart) {
    const std::string mark = RunLogMark();
    ASSERT_EQ(mark.size(), 17u) << mark;
    EXPECT_EQ(mark.find_first_not_of("0123456789"), std::string::npos) << mark;
    // UTC "yyyymmddhhnnsszzz", no later than now and this year or the one before.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char today[16];
    std::strftime(today, sizeof today, "%Y%m%d%H%M%S", &utc);
    EXPECT_LE(mark.substr(0, 14), std::string(today));
    EXPECT_GE(std::stoi(mark.substr(0, 4)), utc.tm_year + 1900 - 1);
    EXPECT_EQ(RunLogMark(), mark) << "one mark for the whole run";
    EXPECT_EQ(RunLogFileName("/srv/log/", "eqir3-server_", "12"),
              "/srv/log/eqir3-server_" + mark + "_12.log");
}

/// One log entry dated `daysAgo` days before `now`, in the logger's form, with `text`.
std::string EntryOf(std::chrono::system_clock::time_point now, int daysAgo, const std::string& text) {
    return FormatDateTime("dd-mm-yyyy hh:nn:ss.zzz",
                          LocalDateTime(now - std::chrono::hours(24 * daysAgo))) +
           " L1 " + text + " \n";
}

// Files of earlier versions took every run's session of one number: their last write bounds
// nothing, so their entries older than the bound go by their dates, the lines that continue an
// entry with it. A run's own file holds one session and goes whole by its last write.
TEST(LogBounds, AFileOfEarlierRunsLosesTheEntriesOlderThanTheBound) {
    TempDir dir;
    const auto now = std::chrono::system_clock::now();
    const auto bound = now - std::chrono::hours(24 * 30);
    const auto lastWrite = now - std::chrono::hours(24 * 2);
    const std::string oldRuns = EntryOf(now, 58, "UID = 1 Logged in \nUser Information: \nanna") +
                                EntryOf(now, 31, "UID = 1 Logged out");
    const std::string recent = EntryOf(now, 29, "UID = 1 Logged in \nUser Information: \nbert") +
                               EntryOf(now, 2, "UID = 1 Logged out");
    const std::string undated = "a line an editor left\n";
    const std::string runFile = "eqir3-server_" + RunLogMark() + "_1.log";
    const struct Case {
        std::string name, text;
        bool compressed;
        std::string left; ///< "-" when the file goes
    } cases[] = {
        {"eqir3-server_1.log", oldRuns + recent, false, recent},
        {"eqir3-server_2.log", oldRuns, false, "-"},
        {"eqir3-server_3.log", recent, false, recent},
        {"eqir3-server_4.log", undated + oldRuns + recent, false, undated + recent},
        {"eqir3-server_5.log.1", oldRuns + recent, false, recent},
        {"eqir3-server_6.log.2.gz", oldRuns + recent, true, recent},
        {"eqir3-server_7.log.3.gz", oldRuns, true, "-"},
        {runFile, oldRuns + recent, false, oldRuns + recent},
        {"eqir3-server_ext.log", oldRuns, false, oldRuns},
    };
    for (const Case& c : cases) {
        const std::string file = dir.Write("log/" + c.name, c.text);
        if (c.compressed) {
            fs::rename(file, file.substr(0, file.size() - 3));
            ASSERT_EQ(RunProgram({"gzip", "-n", file.substr(0, file.size() - 3)}), 0);
        }
        fs::last_write_time(file, std::chrono::file_clock::from_sys(lastWrite));
    }
    // A cut that a stop cut short leaves nothing behind either.
    dir.Write("log/eqir3-server_1.log.cut", oldRuns);
    EXPECT_EQ(RemoveOldNumberedLogs(dir.File("log"), "eqir3-server_", bound), 2u);
    for (const Case& c : cases) {
        const std::string file = dir.File("log/" + c.name);
        if (c.left == "-") {
            EXPECT_FALSE(fs::exists(file)) << c.name;
            continue;
        }
        EXPECT_EQ(c.compressed ? ProgramOutput({"gzip", "-dc", file}) : dir.Read("log/" + c.name),
                  c.left)
            << c.name;
        // The cut keeps the last write: it still bounds the file.
        EXPECT_EQ(fs::last_write_time(file), std::chrono::file_clock::from_sys(lastWrite)) << c.name;
    }
    EXPECT_FALSE(fs::exists(dir.File("log/eqir3-server_1.log.cut")));
    // Again: nothing more to cut.
    EXPECT_EQ(RemoveOldNumberedLogs(dir.File("log"), "eqir3-server_", bound), 0u);
    EXPECT_EQ(dir.Read("log/eqir3-server_1.log"), recent);
}

} // namespace
} // namespace eqir::test
