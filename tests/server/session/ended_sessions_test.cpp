/*
 * Tests the note of ended sessions and the words that say why a session ended. Each note runs on a
 * TSimulatedClock, so its life bound is crossed with Advance and without waiting. Ids come from
 * Id, which prints a number as the 32 hexadecimal digits the note accepts. The tests cover which
 * ids are noted, the bound on entries and the order in which they are forgotten, and the round
 * trip through Save and Load, after which the file is gone.
 */
#include "server/session/ended_sessions.h"
#include "server/session/session_end.h"
#include "support/simulated_clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/stat.h>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

/// A session id as the server makes them, numbered.
std::string Id(unsigned n) {
    // 33 chars hold the 32 digits and the terminating null; "%032X" zero-pads in upper case, so
    // Id(10) is 31 zeros followed by A.
    char text[33];
    std::snprintf(text, sizeof text, "%032X", n);
    return text;
}

// The third field of each TSessionEnd picks the wording: false adds "without a login", and true on
// a login-screen reason adds "after a log-off". The spent time is printed by DurationText.
TEST(SessionEndTest, EachReasonSaysWhyInWordsAPersonReads) {
    using R = TSessionEndReason;
    const struct {
        TSessionEnd end;
        const char* why;
    } cases[] = {
        {{R::LoginScreenIdle, std::chrono::minutes(30), false},
         "without a login, after 30 min at the login screen without a request"},
        {{R::LoginScreenIdle, std::chrono::seconds(131), true},
         "after 2 min 11 s at the login screen without a request, after a log-off"},
        {{R::LoginScreenTime, std::chrono::hours(4), false},
         "without a login, after 4 h at the login screen"},
        {{R::LoginScreenTime, std::chrono::minutes(245), true},
         "after 4 h 5 min at the login screen, after a log-off"},
        {{R::Idle, std::chrono::minutes(720), true}, "after 12 h without a request"},
        {{R::Displaced, {}, false}, "without a login, to make room for a new session"},
        {{R::Terminated, {}, true}, "at an administrator's request"},
        {{R::ServerStop, {}, false}, "because the server stopped"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SessionEndWhy(c.end), c.why);
    // DurationText keeps at most two units, the largest first: 3659 s is 1 h 0 min 59 s, but after
    // the hours only minutes count and zero minutes are dropped, so it prints "1 h". A negative
    // time prints as "0 s".
    const struct {
        long long seconds;
        const char* text;
    } durations[] = {{0, "0 s"},       {59, "59 s"},         {60, "1 min"},  {61, "1 min 1 s"},
                     {3599, "59 min 59 s"}, {3600, "1 h"}, {3659, "1 h"}, {3660, "1 h 1 min"},
                     {-5, "0 s"}};
    for (const auto& d : durations)
        EXPECT_EQ(DurationText(std::chrono::seconds(d.seconds)), d.text) << d.seconds;
}

// Only ids of exactly 32 hexadecimal digits are noted. Find ignores the case of the digits. An end
// is told until exactly Life has passed since it was noted.
TEST(EndedSessionsTest, AnEndIsToldForItsLifeAndOnlyForAnIdTheServerMakes) {
    TSimulatedClock clock;
    TEndedSessions ended(clock);
    const TSessionEnd idle{TSessionEndReason::Idle, std::chrono::minutes(720), true};
    ended.Note(Id(1), idle);
    // Each of these three malformed ids is dropped without effect, so Count stays at 1 after the
    // four Note calls.
    ended.Note("not an id", idle);
    ended.Note(Id(2).substr(1), idle); // 31 digits
    ended.Note(Id(3) + "0", idle);     // 33 digits
    EXPECT_EQ(ended.Count(), 1u);
    const auto found = ended.Find(Id(1));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->Reason, TSessionEndReason::Idle);
    EXPECT_EQ(found->Spent, std::chrono::minutes(720));
    EXPECT_TRUE(found->HadLogin);
    // Hexadecimal digits in either case name the same session.
    std::string lower = Id(0xABCDEF);
    ended.Note(lower, {TSessionEndReason::ServerStop, {}, false});
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_TRUE(ended.Find(lower));
    EXPECT_FALSE(ended.Find(Id(2)));
    EXPECT_FALSE(ended.Find(""));
    // At Life minus one second the end is still found; one more second reaches Life and it is
    // gone, so the bound excludes its own end.
    clock.Advance(TEndedSessions::Life - std::chrono::seconds(1));
    EXPECT_TRUE(ended.Find(Id(1)));
    clock.Advance(std::chrono::seconds(1));
    EXPECT_FALSE(ended.Find(Id(1)));
}

// However many sessions end, the note holds its bound and forgets the oldest first.
TEST(EndedSessionsTest, TheNoteHoldsItsBoundAndForgetsTheOldestFirst) {
    TSimulatedClock clock;
    TEndedSessions ended(clock);
    // Three more notes than MaxEntries, so exactly Id(1) to Id(3), the three oldest, must be the
    // ones forgotten.
    const unsigned total = TEndedSessions::MaxEntries + 3;
    for (unsigned n = 1; n <= total; ++n)
        ended.Note(Id(n), {TSessionEndReason::Displaced, {}, false});
    EXPECT_EQ(ended.Count(), TEndedSessions::MaxEntries);
    for (unsigned n = 1; n <= 3; ++n)
        EXPECT_FALSE(ended.Find(Id(n))) << n;
    EXPECT_TRUE(ended.Find(Id(4)));
    EXPECT_TRUE(ended.Find(Id(total)));
    // Noted again, an end keeps its place in line.
    ended.Note(Id(4), {TSessionEndReason::Terminated, {}, false});
    EXPECT_EQ(ended.Find(Id(4))->Reason, TSessionEndReason::Terminated);
    ended.Note(Id(total + 1), {TSessionEndReason::Displaced, {}, false});
    EXPECT_FALSE(ended.Find(Id(4)));
}

// The note goes over a restart in a file only its owner reads; what is too old, broken or
// unknown in the file is left out, and the file is gone once read.
TEST(EndedSessionsTest, TheNoteGoesOverARestartInAFileOnlyItsOwnerReads) {
    TempDir dir;
    const std::string file = dir.File("ended-sessions");
    TSimulatedClock clock;
    {
        TEndedSessions before(clock);
        before.Note(Id(1), {TSessionEndReason::LoginScreenIdle, std::chrono::seconds(1800), true});
        clock.Advance(std::chrono::hours(1));
        before.Note(Id(2), {TSessionEndReason::ServerStop, {}, false});
        before.Save(file);
    }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // Save must leave the file readable and writable by its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A file of another hand: broken lines, an unknown reason, one from the future.
    const std::string saved = dir.Read("ended-sessions");
    // Every appended line is malformed, has an unknown reason or lies in the future, and none may
    // be counted, so Count after Load is 1.
    dir.Write("ended-sessions", saved + "junk\n" + Id(5) + " 99 0 0 1\n" + Id(6) + " 1 0 2 1\n" +
                                    Id(7) + " 0 0 0 99999999999\n\n" + Id(8) + " 0 -4 0 1\n");
    clock.Advance(TEndedSessions::Life - std::chrono::minutes(30)); // Id(1) is too old now
    TEndedSessions after(clock);
    after.Load(file);
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(after.Count(), 1u);
    EXPECT_FALSE(after.Find(Id(1)));
    const auto stop = after.Find(Id(2));
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->Reason, TSessionEndReason::ServerStop);
    // A second Load on the removed file adds nothing and keeps what is already noted.
    after.Load(file); // gone: nothing more
    EXPECT_EQ(after.Count(), 1u);
}

} // namespace
} // namespace eqir::test
