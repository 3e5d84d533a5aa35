// The places of sessions without a login under floods, on a simulated clock: which newcomer
// takes which place, a person at the login screen against addresses reconnecting at full
// speed, and the lines a flood leaves in the server log.

#include "application_fixture.h"

#include "platform/exception.h"
#include "server/session/recent_connects.h"

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

using namespace std::chrono_literals;

TEST(RecentConnectsTest, EachAskCountsOneAndHalvesEveryHalfLife) {
    TRecentConnects recent;
    const IClock::MonotonicTime t0{};
    for (int i = 0; i < 8; ++i)
        recent.Add("192.0.2.1", t0);
    EXPECT_DOUBLE_EQ(recent.Count("192.0.2.1", t0), 8);
    EXPECT_DOUBLE_EQ(recent.Count("192.0.2.1", t0 + TRecentConnects::HalfLife), 4);
    EXPECT_DOUBLE_EQ(recent.Add("192.0.2.1", t0 + 2 * TRecentConnects::HalfLife), 3);
    EXPECT_DOUBLE_EQ(recent.Count("192.0.2.2", t0), 0);
    // An IPv6 address counts by its /64 network; IPv4 addresses each alone.
    const struct {
        const char* address;
        const char* countedAs;
    } cases[] = {
        {"2001:db8:1:2:aaaa::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"fe80::1%eth0", "fe80::/64"},
        {"192.0.2.7", "192.0.2.7"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TRecentConnects::CountedAs(c.address), c.countedAs) << c.address;
    recent.Add("2001:db8:1:2::5", t0);
    recent.Add("2001:db8:1:2:9::9", t0);
    EXPECT_DOUBLE_EQ(recent.Count("2001:db8:1:2::77", t0), 2);
    EXPECT_DOUBLE_EQ(recent.Count("2001:db8:1:3::5", t0), 0);
}

TEST(RecentConnectsTest, MoreAddressesThanItHoldsCostNoMoreMemory) {
    TRecentConnects recent;
    const IClock::MonotonicTime t0{};
    const auto address = [](std::size_t i) {
        return "10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) + "." +
               std::to_string(i & 255);
    };
    for (std::size_t i = 0; i < TRecentConnects::MaxAddresses; ++i)
        recent.Add(address(i), t0);
    // Full: a new address counts as one asking now and then, and is not kept.
    EXPECT_DOUBLE_EQ(recent.Add("192.0.2.1", t0), 1);
    EXPECT_DOUBLE_EQ(recent.Add("192.0.2.1", t0), 1);
    EXPECT_EQ(recent.Addresses(), TRecentConnects::MaxAddresses);
    // Once the old counts have faded, they make room.
    recent.Add(address(0), t0 + 20min); // kept: it counts again
    EXPECT_DOUBLE_EQ(recent.Add("192.0.2.1", t0 + 21min), 1);
    EXPECT_DOUBLE_EQ(recent.Add("192.0.2.1", t0 + 21min), 2);
    EXPECT_EQ(recent.Addresses(), 2u);
}

/// The application on the simulated clock with a small share; every session ended by the
/// server is taken off the list, and its end noted by its label.
class PreLoginRankTest : public ApplicationFixture {
protected:
    PreLoginRankTest() {
        App().SetClock(clock);
        App().MaxPreLoginSessionsPerAddress = 0;
    }
    struct TEnd {
        std::string Label;
        TSessionEnd End;
    };
    /// A new session of the address labelled `label`; null when refused.
    std::shared_ptr<TServerUser> Add(const std::string& address, const std::string& label) {
        std::shared_ptr<TServerUser> user;
        try {
            user = App().AddUser(address);
        } catch (const ESessionLimit&) {
            return nullptr;
        }
        user->EndIdle = [this, label](TServerUser& u, const TSessionEnd& end) {
            ends.push_back({label, end});
            App().RemoveUser(u);
            held.erase(label);
        };
        held[label] = user;
        return user;
    }
    bool Listed(const std::shared_ptr<TServerUser>& user) {
        const auto users = App().Users();
        return std::find(users.begin(), users.end(), user) != users.end();
    }

    std::vector<TEnd> ends;
    std::map<std::string, std::shared_ptr<TServerUser>> held; // by label
};

/// One newcomer: `after` the step before, from `address`; the label of the session that made
/// room ("" none; nullptr: refused) and whether that one's address kept reconnecting.
struct TRankStep {
    std::chrono::seconds after;
    const char* address;
    const char* label;
    const char* ended;
    bool flood;
};

// Step by step: who takes whose place. Addresses that asked three times lately keep
// reconnecting here.
TEST_F(PreLoginRankTest, ANewcomerTakesFromTheAddressThatAskedMostAndNeverFromAPerson) {
    App().MaxPreLoginSessions = 3;
    App().PreLoginReconnects = 3;
    const TRankStep steps[] = {
        {0s, "10.0.1.1", "F1", "", false},
        {0s, "10.0.1.2", "F2", "", false},
        {0s, "10.0.1.3", "F3", "", false}, // the share is full
        // Each holds one and asked as often: the session open longest makes room.
        {0s, "10.0.1.4", "F4", "F1", false},
        {0s, "10.0.1.1", "F5", "F2", false},
        // Of those holding one, the address that asked more makes room first.
        {0s, "10.0.1.2", "F6", "F5", false},
        // An address holding one takes no second place; its asks count.
        {0s, "10.0.1.2", "-", nullptr, false},
        // 10.0.1.1 keeps reconnecting: no place of an address that asked less, nor one held
        // less than a minute.
        {0s, "10.0.1.1", "-", nullptr, false},
        // A person takes the place of the address that asked most...
        {0s, "10.9.9.9", "P", "F6", true},
        // ...which takes neither the person's place nor another of those that asked less,
        // however old.
        {0s, "10.0.1.2", "-", nullptr, false},
        {120s, "10.0.1.1", "-", nullptr, false},
        // A new address: the session open longest.
        {0s, "10.0.1.5", "F7", "F3", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.label) + " from " + step.address);
        clock.Advance(step.after);
        const std::size_t endsBefore = ends.size();
        const auto user = Add(step.address, step.label);
        EXPECT_EQ(user != nullptr, step.ended != nullptr);
        if (!step.ended || !*step.ended) {
            EXPECT_EQ(ends.size(), endsBefore);
            continue;
        }
        ASSERT_EQ(ends.size(), endsBefore + 1);
        EXPECT_EQ(ends.back().Label, step.ended);
        EXPECT_EQ(ends.back().End.Reason, TSessionEndReason::Displaced);
        EXPECT_EQ(ends.back().End.Flood, step.flood);
    }
    std::vector<std::string> left;
    for (const auto& [label, user] : held)
        left.push_back(label);
    EXPECT_EQ(left, (std::vector<std::string>{"F4", "F7", "P"}));
}

// A newcomer of an address that keeps reconnecting (here every address does) takes no place
// held less than PreLoginMinSeconds, even of an address holding more.
TEST_F(PreLoginRankTest, ANewcomerThatKeepsReconnectingTakesNoPlaceHeldLessThanItsTime) {
    App().MaxPreLoginSessions = 2;
    App().PreLoginReconnects = 1;
    App().PreLoginMinSeconds = 60;
    const TRankStep steps[] = {
        {0s, "10.0.2.1", "G1", "", false},
        {0s, "10.0.2.1", "G2", "", false},
        {0s, "10.0.2.2", "-", nullptr, false},
        {59s, "10.0.2.2", "-", nullptr, false},
        {1s, "10.0.2.2", "H1", "G1", true},
        {0s, "10.0.2.2", "-", nullptr, false}, // one each now
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.label) + " after " + std::to_string(step.after.count()));
        clock.Advance(step.after);
        const std::size_t endsBefore = ends.size();
        EXPECT_EQ(Add(step.address, step.label) != nullptr, step.ended != nullptr);
        ASSERT_EQ(ends.size(), endsBefore + (step.ended && *step.ended ? 1 : 0));
        if (step.ended && *step.ended) {
            EXPECT_EQ(ends.back().Label, step.ended);
            EXPECT_EQ(ends.back().End.Flood, step.flood);
        }
    }
    // Without the bound the place goes at once: the one of the address that asked more.
    App().PreLoginMinSeconds = 0;
    ASSERT_NE(Add("10.0.2.3", "I1"), nullptr);
    EXPECT_EQ(ends.back().Label, "H1");
}

// Seventy addresses each hold one session without a login and connect again at once, 220
// Connects a second in all, against a share of fifty places. A person connects after twenty
// seconds, needs thirty at the login screen and logs in; meanwhile the flood's newcomers wait.
TEST_F(PreLoginRankTest, APersonTypingThirtySecondsLogsInWhileSeventyAddressesReconnect) {
    App().MaxPreLoginSessions = 50;
    std::vector<std::string> flood;
    for (int i = 0; i < 70; ++i)
        flood.push_back("127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250));
    std::size_t next = 0;
    int made = 0, refused = 0;
    // `seconds` of the flood at full speed: each Connect from the next address without a
    // session.
    const auto runFlood = [&](int seconds) {
        for (int i = 0; i < seconds * 220; ++i) {
            clock.Advance(std::chrono::microseconds(1'000'000 / 220));
            while (held.count(flood[next % flood.size()]))
                ++next;
            const std::string& address = flood[next++ % flood.size()];
            (Add(address, address) ? made : refused) += 1;
        }
    };
    runFlood(20);
    const std::size_t floodEnds = ends.size();
    auto person = Add("10.20.30.40", "person");
    ASSERT_NE(person, nullptr);
    ASSERT_EQ(ends.size(), floodEnds + 1); // a place of the flood
    EXPECT_TRUE(ends.back().Label.starts_with("127.1.")) << ends.back().Label;
    made = refused = 0;
    runFlood(30); // the person types
    EXPECT_TRUE(Listed(person));
    for (const auto& end : ends)
        EXPECT_NE(end.Label, "person");
    person->IsLoggedIn = true;
    // The flood's newcomers waited: no place younger than a minute was taken.
    EXPECT_EQ(made, 0);
    EXPECT_GT(refused, 30 * 200);
    // Later on its places turn over, each at most once a minute.
    made = 0;
    runFlood(120);
    EXPECT_LE(made, 2 * 50 + 50);
    EXPECT_TRUE(Listed(person));
}

/// The server log's entries that hold `text`.
std::vector<std::string> RankLogEntries(const std::vector<std::string>& log, const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : log)
        if (entry.find(text) != std::string::npos)
            found.push_back(entry);
    return found;
}

/// The sum of the numbers that begin the entries.
std::uint64_t RankLeadingSum(const std::vector<std::string>& entries) {
    std::uint64_t sum = 0;
    for (const auto& entry : entries)
        sum += std::stoull(entry.substr(entry.find(' ') + 1));
    return sum;
}

// Sessions from ever new addresses start without their parameters and make room for each
// other for four minutes. Below DebugMode 3 the log gets two summary lines a minute, whose
// counts add up, whatever the rate; from DebugMode 3 on every line is written.
TEST_F(PreLoginRankTest, AFloodOfSessionsWithoutALoginIsSummarisedBelowDebugModeThree) {
    // Four minutes of the flood each (its rate, not the count, sets the summaries).
    const struct {
        int debugMode;
        int sessions;
        bool detail;
    } cases[] = {{1, 2000, false}, {2, 300, false}, {3, 300, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debugMode);
        held.clear(); // sessions go before their application
        app.reset();
        root.Write("log/eqir3-server.log", "");
        WriteConf("[General]\nDebugMode=" + std::to_string(c.debugMode) + "\n");
        App().SetClock(clock);
        App().MaxPreLoginSessions = 20;
        App().MaxPreLoginSessionsPerAddress = 0;
        for (int i = 0; i < c.sessions; ++i) {
            const std::string address = "10." + std::to_string(i >> 16 & 255) + "." +
                                        std::to_string(i >> 8 & 255) + "." + std::to_string(i & 255);
            auto user = Add(address, address);
            ASSERT_NE(user, nullptr);
            user->IExecuteEvent("", "", "", "Client.OnClientInit", "{\r\n;\r\n}", address);
            clock.Advance(std::chrono::milliseconds(240'000 / c.sessions));
        }
        held.clear();
        app.reset(); // the stop writes what is counted
        const std::size_t displaced = static_cast<std::size_t>(c.sessions - 20);
        const auto log = ServerLog();
        const auto endLines = RankLogEntries(log, " ended without a login, to make room");
        const auto missingLines = RankLogEntries(log, "Could not found INPUT parameter \"");
        const auto endSums = RankLogEntries(log, "without a login ended to make room");
        const auto missingSums = RankLogEntries(log, "without a login lacked start-up parameters");
        if (c.detail) {
            EXPECT_EQ(endLines.size(), displaced);
            EXPECT_EQ(missingLines.size(), 3u * static_cast<std::size_t>(c.sessions));
            EXPECT_TRUE(endSums.empty());
            EXPECT_TRUE(missingSums.empty());
            continue;
        }
        EXPECT_TRUE(endLines.empty()) << endLines.front();
        EXPECT_TRUE(missingLines.empty()) << missingLines.front();
        EXPECT_EQ(RankLeadingSum(endSums), displaced);
        EXPECT_EQ(RankLeadingSum(missingSums), static_cast<std::uint64_t>(c.sessions));
        // One of each a minute: four minutes and the stop's part.
        EXPECT_LE(endSums.size(), 6u);
        const std::string bytes = root.Read("log/eqir3-server.log");
        EXPECT_LT(bytes.size(), 4'000u); // a handful of lines, the start's and stop's too
        if (c.debugMode == 1) {
            ASSERT_FALSE(endSums.empty());
            EXPECT_NE(endSums.front().find(" sessions without a login ended to make room for new "
                                           "sessions in the last minute (each is logged from "
                                           "DebugMode 3)"),
                      std::string::npos)
                << endSums.front();
        }
    }
}

} // namespace
} // namespace eqir::test
