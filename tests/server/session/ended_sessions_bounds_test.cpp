// The note of ended sessions under floods and hostile files: a flood's ends go first, and no
// file at its name holds up the start.

#include "foundation/logger.h"
#include "server/session/ended_sessions.h"
#include "support/simulated_clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

std::string BoundsId(unsigned n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032X", n);
    return text;
}

// A flood ends thirty thousand sessions after a person's and a quiet address's: the note
// still tells both, and forgets the flood's oldest ends.
TEST(EndedSessionsBoundsTest, AFloodsEndsAreForgottenBeforeAPersonsEnd) {
    TSimulatedClock clock;
    TEndedSessions ended(clock);
    using R = TSessionEndReason;
    ended.Note(BoundsId(1), {R::Idle, std::chrono::minutes(720), true});
    ended.Note(BoundsId(2), {R::Displaced, {}, false, false}); // an address not flooding
    ended.Note(BoundsId(3), {R::LoginScreenIdle, std::chrono::minutes(30), false, false});
    const unsigned flood = 30000;
    for (unsigned n = 0; n < flood; ++n)
        ended.Note(BoundsId(100 + n), {R::Displaced, {}, false, true});
    EXPECT_EQ(ended.Count(), TEndedSessions::MaxEntries);
    for (unsigned n = 1; n <= 3; ++n)
        EXPECT_TRUE(ended.Find(BoundsId(n))) << n;
    EXPECT_EQ(ended.Find(BoundsId(1))->Reason, R::Idle);
    EXPECT_FALSE(ended.Find(BoundsId(100)));
    EXPECT_TRUE(ended.Find(BoundsId(100 + flood - 1)));
    // The order goes over a restart: the flood's ends are again the first forgotten.
    TempDir dir;
    ended.Save(dir.File("ended-sessions"));
    TEndedSessions after(clock);
    after.Load(dir.File("ended-sessions"));
    EXPECT_EQ(after.Count(), TEndedSessions::MaxEntries);
    for (unsigned n = 0; n < 5; ++n)
        after.Note(BoundsId(200000 + n), {R::ServerStop, {}, false});
    for (unsigned n = 1; n <= 3; ++n)
        EXPECT_TRUE(after.Find(BoundsId(n))) << n;
    // Noted again as an end of another kind, an end changes its line.
    after.Note(BoundsId(100 + flood - 1), {R::Terminated, {}, false});
    for (unsigned n = 0; n < TEndedSessions::MaxEntries; ++n)
        after.Note(BoundsId(300000 + n), {R::Displaced, {}, false, true});
    EXPECT_TRUE(after.Find(BoundsId(100 + flood - 1)));
    EXPECT_TRUE(after.Find(BoundsId(1)));
}

/// Ends noted before thirty thousand sessions from ever new addresses, each asking once, end
/// without a login to make room, the last `neverShown` of them never shown to a person.
struct TKeptEndsCase {
    const char* Name;
    std::vector<TSessionEnd> Before; ///< noted first, as the ids 1, 2, 3...
    std::vector<bool> Kept;          ///< which of them the note still tells
    unsigned NeverShown;
    TSessionEnd AfterRestart; ///< one more end noted after a restart
};

// Ends noted first, then thirty thousand ends without a login from ever new addresses: the ends
// kept are still told, with their reasons, also after a restart; of the flood's the never shown
// go first, then the oldest of the others; one more end after the restart takes the oldest of
// the flood's lines, not a kept one.
TEST(EndedSessionsBoundsTest, EndsWithoutALoginFromEverNewAddressesGoBeforeAPersonsEnds) {
    using R = TSessionEndReason;
    const TKeptEndsCase cases[] = {
        // A logged-in session ended by its idle time and one by the server's stop are kept; the
        // end of an address that reconnects goes first.
        {"logged-in ends",
         {{R::Idle, std::chrono::minutes(720), true},
          {R::ServerStop, {}, true},
          {R::Displaced, {}, false, true}},
         {true, true, false},
         0,
         {R::LoginScreenIdle, std::chrono::minutes(30), false, false}},
        // A person walked away from the login screen and the server ended the session by its
        // time (idle, and at its longest): kept before the ends to make room, also those of
        // sessions that passed the start-up.
        {"a bystander's ends by time",
         {{R::LoginScreenIdle, std::chrono::minutes(30), false},
          {R::LoginScreenTime, std::chrono::hours(4), false}},
         {true, true},
         5000,
         {R::Displaced, {}, false}},
    };
    constexpr unsigned Flood = 30000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TSimulatedClock clock;
        TEndedSessions ended(clock);
        for (unsigned n = 0; n < c.Before.size(); ++n)
            ended.Note(BoundsId(1 + n), c.Before[n]);
        const unsigned shown = Flood - c.NeverShown;
        for (unsigned n = 0; n < Flood; ++n)
            ended.Note(BoundsId(100 + n), {R::Displaced, {}, false, false, n >= shown});
        EXPECT_EQ(ended.Count(), TEndedSessions::MaxEntries);
        const auto kept = static_cast<unsigned>(std::count(c.Kept.begin(), c.Kept.end(), true));
        const auto expectKept = [&](const TEndedSessions& note) {
            for (unsigned n = 0; n < c.Before.size(); ++n) {
                SCOPED_TRACE(n + 1);
                const std::optional<TSessionEnd> found = note.Find(BoundsId(1 + n));
                ASSERT_EQ(found.has_value(), c.Kept[n]);
                if (found) {
                    EXPECT_EQ(found->Reason, c.Before[n].Reason);
                }
            }
        };
        expectKept(ended);
        const unsigned firstKept = 100 + shown - (TEndedSessions::MaxEntries - kept);
        EXPECT_FALSE(ended.Find(BoundsId(firstKept - 1)));
        EXPECT_TRUE(ended.Find(BoundsId(firstKept)));
        EXPECT_TRUE(ended.Find(BoundsId(100 + shown - 1)));
        if (c.NeverShown > 0) {
            EXPECT_FALSE(ended.Find(BoundsId(100 + shown)));
            EXPECT_FALSE(ended.Find(BoundsId(100 + Flood - 1)));
        }
        // After a restart the lines are the same.
        TempDir dir;
        ended.Save(dir.File("ended-sessions"));
        TEndedSessions after(clock);
        after.Load(dir.File("ended-sessions"));
        EXPECT_EQ(after.Count(), TEndedSessions::MaxEntries);
        after.Note(BoundsId(200000), c.AfterRestart);
        expectKept(after);
        EXPECT_FALSE(after.Find(BoundsId(firstKept)));
        EXPECT_TRUE(after.Find(BoundsId(firstKept + 1)));
        EXPECT_TRUE(after.Find(BoundsId(200000)));
    }
}

/// Load of `file` in a child process, so that a read that never ends is cut off: the ids of
/// `ids` it found as "1"/"0", or "timeout" when it had not returned after `bound`.
std::string LoadInChild(const std::string& file, const std::string& log,
                        const std::vector<unsigned>& ids, std::chrono::seconds bound) {
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipeFds[0]);
        DefaultLogger().SetFileName(log);
        TEndedSessions note;
        note.Load(file);
        std::string found;
        for (unsigned id : ids)
            found += note.Find(BoundsId(id)) ? '1' : '0';
        [[maybe_unused]] const ssize_t n = ::write(pipeFds[1], found.data(), found.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    if (pid < 0) {
        ::close(pipeFds[0]);
        return "no child";
    }
    pollfd ready{pipeFds[0], POLLIN, 0};
    std::string found;
    if (::poll(&ready, 1, static_cast<int>(bound.count() * 1000)) > 0) {
        char buf[64];
        const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
        found.assign(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    } else {
        found = "timeout";
        ::kill(pid, SIGKILL);
    }
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return found;
}

// What lies at the note's name cannot hold up the start: the read returns within seconds
// with the valid lines, and what breaks the bounds is renamed aside and logged.
TEST(EndedSessionsBoundsTest, NoFileAtItsNameHoldsUpTheStart) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const auto line = [&](unsigned id) {
        return BoundsId(id) + " 3 0 0 " + std::to_string(now - 60) + "\n";
    };
    const struct {
        const char* name;
        std::function<void(const TempDir&, const std::string&)> make;
        std::string found; ///< of ids 1 and 2
        const char* why;   ///< in the log line; nullptr: read whole and removed, no line
    } cases[] = {
        {"good", [&](const TempDir& d, const std::string&) { d.Write("ended-sessions", line(1) + line(2)); }, "11",
         nullptr},
        {"link to /dev/zero", [](const TempDir&, const std::string& f) { fs::create_symlink("/dev/zero", f); },
         "00", "it is a symbolic link"},
        {"FIFO", [](const TempDir&, const std::string& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, "00",
         "it is not a regular file"},
        {"one line of a gigabyte",
         [](const TempDir& d, const std::string& f) {
             d.Write("ended-sessions", "0");
             fs::resize_file(f, 1ull << 30); // sparse: no disk spent
         },
         "00", "it is longer than 1048576 bytes"},
        {"valid lines beyond a megabyte",
         [&](const TempDir& d, const std::string&) {
             std::string text = line(1);
             while (text.size() <= TEndedSessions::MaxFileBytes)
                 text += line(7);
             d.Write("ended-sessions", text + line(2));
         },
         "10", "it is longer than 1048576 bytes"},
        {"over-long line",
         [&](const TempDir& d, const std::string&) {
             d.Write("ended-sessions", line(1) + std::string(200, '7') + "\n" + line(2));
         },
         "11", "it holds a line longer than 128 bytes"},
        {"a folder", [](const TempDir&, const std::string& f) { fs::create_directory(f); }, "00",
         "it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string file = dir.File("ended-sessions");
        c.make(dir, file);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(LoadInChild(file, dir.File("default.log"), {1, 2}, std::chrono::seconds(10)),
                  c.found);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        std::error_code ec;
        EXPECT_FALSE(fs::exists(fs::symlink_status(file, ec))) << "left at its name";
        std::vector<std::string> aside;
        for (const auto& entry : fs::directory_iterator(dir.Path()))
            if (entry.path().filename().string().starts_with("ended-sessions.set-aside-"))
                aside.push_back(entry.path().string());
        const std::string log = dir.Read("default.log");
        if (!c.why) {
            EXPECT_TRUE(aside.empty());
            EXPECT_EQ(log.find("ended sessions"), std::string::npos) << log;
            continue;
        }
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_NE(log.find("The note of ended sessions " + file + " was not read whole: " +
                           c.why + "; it was renamed to " + aside[0]),
                  std::string::npos)
            << log;
    }
}

} // namespace
} // namespace eqir::test
