// The places of sessions without a login under floods, on a simulated clock: which newcomer
// takes which place, a person at the login screen against addresses reconnecting at full
// speed, and the lines a flood leaves in the server log.

#include "application_fixture.h"
#include "login_screen_application.h"

#include "platform/exception.h"
#include "server/session/recent_connects.h"

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

using namespace std::chrono_literals;

/// Fills the table with addresses of 10.0.0.0/8 asking once at `at`, up to MaxAddresses.
void FillRecentConnects(TRecentConnects& recent, IClock::MonotonicTime at) {
    for (std::size_t i = recent.Addresses(); i < TRecentConnects::MaxAddresses; ++i)
        recent.Add("10." + std::to_string(i >> 16 & 255) + "." + std::to_string(i >> 8 & 255) +
                       "." + std::to_string(i & 255),
                   at);
}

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

// An address turned away is remembered for TurnedAwayLife or until it is served, by its /64
// for IPv6, and through the pruning of a full table, which drops the counts that faded.
TEST(RecentConnectsTest, ATurnedAwayAddressIsRememberedForItsLifeOrUntilServed) {
    TRecentConnects recent;
    const IClock::MonotonicTime t0{};
    recent.Add("192.0.2.1", t0);
    EXPECT_FALSE(recent.TurnedAway("192.0.2.1", t0));
    recent.NoteTurnedAway("192.0.2.1", t0);
    recent.NoteTurnedAway("2001:db8:1:2::5", t0);
    EXPECT_TRUE(recent.TurnedAway("192.0.2.1", t0 + TRecentConnects::TurnedAwayLife - 1s));
    EXPECT_FALSE(recent.TurnedAway("192.0.2.1", t0 + TRecentConnects::TurnedAwayLife));
    EXPECT_TRUE(recent.TurnedAway("2001:db8:1:2::77", t0));
    EXPECT_FALSE(recent.TurnedAway("2001:db8:1:3::5", t0));
    recent.ClearTurnedAway("2001:db8:1:2::5");
    EXPECT_FALSE(recent.TurnedAway("2001:db8:1:2::5", t0));
    // It waits since it was first turned away, until it is served.
    recent.NoteTurnedAway("192.0.2.1", t0 + 30s);
    const auto waiting = recent.Waiting("192.0.2.1", t0 + 31s);
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->Since, t0);
    EXPECT_EQ(waiting->Last, t0 + 30s);
    EXPECT_TRUE(recent.Waiting("192.0.2.1", t0 + 30s + TRecentConnects::TurnedAwayLife - 1s));
    recent.ClearTurnedAway("192.0.2.1");
    EXPECT_FALSE(recent.Waiting("192.0.2.1", t0 + 31s));
    recent.NoteTurnedAway("192.0.2.1", t0 + 40s);
    EXPECT_EQ(recent.Waiting("192.0.2.1", t0 + 41s)->Since, t0 + 40s);
    EXPECT_FALSE(recent.Waiting("192.0.2.99", t0));
    // A count fades as the counts do.
    EXPECT_DOUBLE_EQ(TRecentConnects::Faded(8, TRecentConnects::HalfLife), 4);
    // A full table: of addresses that asked once, only the one turned away stays.
    TRecentConnects full;
    full.Add("192.0.2.9", t0);
    full.NoteTurnedAway("192.0.2.9", t0);
    FillRecentConnects(full, t0);
    ASSERT_EQ(full.Addresses(), TRecentConnects::MaxAddresses);
    full.Add("192.0.2.10", t0 + 5min);
    EXPECT_EQ(full.Addresses(), 2u);
    EXPECT_TRUE(full.TurnedAway("192.0.2.9", t0 + 5min));
}

// Those who tried again after a pause and were refused stand in line in the order they began
// to wait, while they try again within LineLife; the line is kept through the pruning of a
// full table.
TEST(RecentConnectsTest, TheLineHoldsThoseRefusedAfterAPauseInTheOrderTheyBeganToWait) {
    TRecentConnects recent;
    const IClock::MonotonicTime t0{};
    const char* addresses[] = {"192.0.2.1", "192.0.2.2", "2001:db8:1:2::5"};
    for (int i = 0; i < 3; ++i)
        recent.NoteTurnedAway(addresses[i], t0 + std::chrono::seconds(i));
    recent.JoinLine("192.0.2.9", t0 + 5s); // never turned away: not in line
    for (const char* address : addresses) {
        recent.NoteTurnedAway(address, t0 + 5s);
        recent.JoinLine(address, t0 + 5s);
    }
    const auto since = [&](int s) { return t0 + std::chrono::seconds(s); };
    const struct {
        const char* address;
        IClock::MonotonicTime since;
        std::size_t atMost;
        std::size_t ahead;
    } cases[] = {
        {"192.0.2.1", since(0), 10, 0},
        {"192.0.2.2", since(1), 10, 1},
        {"2001:db8:1:2::77", since(2), 10, 2}, // its /64 stands in line
        {"192.0.2.9", since(6), 10, 3},
        {"192.0.2.9", since(6), 2, 2},  // counted up to atMost
        {"192.0.2.1", since(6), 10, 2}, // not before itself
        {"192.0.2.9", since(1), 10, 1}, // only those who began before
    };
    for (const auto& c : cases)
        EXPECT_EQ(recent.AheadInLine(c.address, c.since, t0 + 6s, c.atMost), c.ahead) << c.address;
    // Served: it leaves the line.
    recent.ClearTurnedAway("192.0.2.2");
    EXPECT_EQ(recent.AheadInLine("192.0.2.9", since(6), t0 + 6s, 10), 2u);
    // One that tries no more within LineLife leaves it; refused again, it stands at its place.
    recent.NoteTurnedAway("192.0.2.1", t0 + 10s);
    EXPECT_EQ(recent.AheadInLine("192.0.2.9", since(6), t0 + 5s + TRecentConnects::LineLife, 10),
              1u);
    recent.NoteTurnedAway("2001:db8:1:2::5", t0 + 16s);
    recent.JoinLine("2001:db8:1:2::5", t0 + 16s);
    EXPECT_EQ(recent.AheadInLine("192.0.2.9", since(6), t0 + 17s, 10), 2u);
    EXPECT_EQ(recent.AheadInLine("192.0.2.9", since(1), t0 + 17s, 10), 1u);
    // A full table drops what it forgets from the line too.
    TRecentConnects full;
    full.NoteTurnedAway("192.0.2.1", t0);
    full.JoinLine("192.0.2.1", t0);
    FillRecentConnects(full, t0);
    const auto later = t0 + TRecentConnects::TurnedAwayLife + 2 * TRecentConnects::HalfLife;
    full.Add("192.0.2.10", later);
    EXPECT_EQ(full.Addresses(), 1u);
    EXPECT_EQ(full.AheadInLine("192.0.2.9", later, later, 10), 0u);
}

/// The application on the simulated clock with a small share, its sessions left at the login
/// screen by their start-up; every session ended by the server is taken off the list, and its
/// end noted by its label.
class PreLoginRankTest : public ApplicationFixture {
protected:
    PreLoginRankTest() {
        app = std::make_unique<TLoginScreenApplication>();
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
    /// The client's start-up, which shows the login screen.
    void StartUp(const std::shared_ptr<TServerUser>& user) {
        TScriptedClient(*user).Send("Client.OnClientInit", {{"ClientVersion", "99.0.0.0"}});
        ASSERT_FALSE(user->IsLoggedIn);
    }

    bool Listed(const std::shared_ptr<TServerUser>& user) {
        const auto users = App().Users();
        return std::find(users.begin(), users.end(), user) != users.end();
    }
    /// A newcomer of `address` labelled `label`, `after` the step before, with its start-up
    /// when `startUp`: refused when `ended` is null, else made while the session labelled
    /// `ended` ("" none) made room for it. The end of that session, or null.
    const TSessionEnd* Step(std::chrono::seconds after, const std::string& address,
                            const std::string& label, bool startUp, const char* ended) {
        clock.Advance(after);
        const std::size_t endsBefore = ends.size();
        const auto user = Add(address, label);
        EXPECT_EQ(user != nullptr, ended != nullptr);
        if (user && startUp)
            StartUp(user);
        if (!ended || !*ended) {
            EXPECT_EQ(ends.size(), endsBefore);
            return nullptr;
        }
        if (ends.size() != endsBefore + 1) {
            ADD_FAILURE() << ends.size() - endsBefore << " sessions made room";
            return nullptr;
        }
        EXPECT_EQ(ends.back().Label, ended);
        EXPECT_EQ(ends.back().End.Reason, TSessionEndReason::Displaced);
        return &ends.back().End;
    }
    /// A share of one place, taken by "W" of `address` after the address was turned away
    /// ("F" of `other`, at the login screen, made room for it); W's start-up passed.
    std::shared_ptr<TServerUser> OnePlaceTakenAfterWaiting(const std::string& other,
                                                           const std::string& address) {
        App().MaxPreLoginSessions = 1;
        Step(0s, other, "F", true, "");
        Step(0s, address, "-", false, nullptr);
        Step(2s, address, "W", true, "F"); // after the pause of a person reading the refusal
        return held["W"];
    }
    /// The steps (TPlaceStep) of addresses that are no flood, whose sessions were all shown.
    template <class TSteps> void StepsOfPersons(const TSteps& steps) {
        for (const auto& step : steps) {
            SCOPED_TRACE(std::string(step.label) + " from " + step.address);
            if (const TSessionEnd* end =
                    Step(step.after, step.address, step.label, step.startUp, step.ended)) {
                EXPECT_FALSE(end->Flood);
                EXPECT_FALSE(end->NeverShown);
            }
        }
    }
    /// The labels of the sessions held, in order.
    std::vector<std::string> HeldLabels() const {
        std::vector<std::string> labels;
        for (const auto& [label, user] : held)
            labels.push_back(label);
        return labels;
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
        // less than a minute; asking again at once, it asked more than a person does.
        {0s, "10.0.1.1", "-", nullptr, false},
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
        if (const TSessionEnd* end =
                Step(step.after, step.address, step.label, false, step.ended)) {
            EXPECT_EQ(end->Flood, step.flood);
        }
    }
    EXPECT_EQ(HeldLabels(), (std::vector<std::string>{"F4", "F7", "P"}));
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
        if (const TSessionEnd* end =
                Step(step.after, step.address, step.label, false, step.ended)) {
            EXPECT_EQ(end->Flood, step.flood);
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

/// One newcomer of a road with start-ups: `after` the step before, from `address`, labelled
/// `label`; whether its start-up follows; the label of the session that made room ("" none;
/// nullptr: refused) and whether that one was never shown to a person.
struct TPlaceStep {
    std::chrono::seconds after;
    const char* address;
    const char* label;
    bool startUp;
    const char* ended;
    bool neverShown;
};

// Step by step, with sessions at the login screen (their start-up passed) and sessions whose
// start-up never came: which newcomer takes whose place, and which is refused.
TEST_F(PreLoginRankTest, APlaceAtTheLoginScreenIsHeldAMinuteAndATurnedAwayAddressGoesFirst) {
    App().MaxPreLoginSessions = 3;
    const TPlaceStep steps[] = {
        {0s, "10.0.3.1", "A", true, "", false},
        {0s, "10.0.3.2", "B", false, "", false},
        {0s, "10.0.3.3", "C", true, "", false}, // the share is full
        // A session whose start-up never came makes room first, though A is older; no person
        // saw a screen of it.
        {5s, "10.0.3.4", "D", true, "B", true},
        // The others show the login screen: none makes room before it was held a minute.
        {0s, "10.0.3.5", "-", false, nullptr, false},
        // Turned away, the address's next try after a pause goes first: the oldest at the
        // login screen.
        {2s, "10.0.3.5", "E", true, "A", false},
        {0s, "10.0.3.6", "-", false, nullptr, false},
        // A minute after it was made, C makes room for a newcomer.
        {53s, "10.0.3.7", "F", true, "C", false},
        // C's address, turned away, goes first: D, held 57 s, makes room.
        {2s, "10.0.3.3", "C2", true, "D", false},
        // E and C2 came after their addresses were turned away: no newcomer that was not takes
        // their places, however old; the oldest of the others makes room.
        {140s, "10.0.3.8", "G", true, "F", false},
        {0s, "10.0.3.9", "-", false, nullptr, false},
        // Turned away at the second 7, 10.0.3.6 takes the place of a session made just now.
        {0s, "10.0.3.6", "I", true, "G", false},
        // Every place is of an address that was turned away: a newcomer that was not gets
        // none; one that was takes the oldest held a minute, and none held less.
        {0s, "10.0.3.10", "-", false, nullptr, false},
        {2s, "10.0.3.10", "J", true, "E", false},
        {0s, "10.0.3.11", "-", false, nullptr, false},
        {2s, "10.0.3.11", "K", true, "C2", false},
        {0s, "10.0.3.12", "-", false, nullptr, false},
        {0s, "10.0.3.12", "-", false, nullptr, false},
        {60s, "10.0.3.12", "L", true, "I", false},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.label) + " from " + step.address);
        const TSessionEnd* end =
            Step(step.after, step.address, step.label, step.startUp, step.ended);
        if (end) {
            EXPECT_FALSE(end->Flood);
            EXPECT_EQ(end->NeverShown, step.neverShown);
        }
    }
    EXPECT_EQ(HeldLabels(), (std::vector<std::string>{"J", "K", "L"}));
}

// Who goes first among addresses turned away: one whose try comes after a person's pause,
// not one that comes back at once; of those, the one that began to wait first, which takes
// even a place another took after waiting meanwhile. Such tries do not count as asks.
TEST_F(PreLoginRankTest, AnAddressThatBeganToWaitFirstGoesFirstAfterAPause) {
    App().MaxPreLoginSessions = 1;
    const TPlaceStep steps[] = {
        {0s, "10.0.7.1", "A", true, "", false},
        {0s, "10.0.7.9", "-", false, nullptr, false}, // P's address begins to wait
        {1s, "10.0.7.8", "-", false, nullptr, false}, // Q's, a second later
        // Back at once, as a flood's address is: not first; A is held a minute.
        {1s, "10.0.7.8", "-", false, nullptr, false},
        // After a pause: first, taking A at once.
        {2s, "10.0.7.8", "Q", true, "A", false},
        // P began to wait before Q did: its try after a pause takes Q's place.
        {2s, "10.0.7.9", "P", true, "Q", false},
        // Q waits again since then, after P: P's place is held a minute against it...
        {3s, "10.0.7.8", "-", false, nullptr, false},
        // ...and then goes to it: its tries after a pause did not count, so it still waited.
        {60s, "10.0.7.8", "Q2", true, "P", false},
    };
    StepsOfPersons(steps);
    EXPECT_EQ(HeldLabels(), (std::vector<std::string>{"Q2"}));
}

// Of those who waited, the one that began to wait first goes first: one behind it is refused
// while it keeps trying, though a place is open to both, and a free place too is kept for it.
TEST_F(PreLoginRankTest, ThoseWhoWaitedAreServedInTheOrderTheyBeganToWait) {
    App().MaxPreLoginSessions = 1;
    App().PreLoginMinSeconds = 8;
    const TPlaceStep steps[] = {
        {0s, "10.0.8.1", "A", true, "", false},
        {0s, "10.0.8.2", "-", false, nullptr, false}, // P's address begins to wait
        {1s, "10.0.8.3", "-", false, nullptr, false}, // Q's, a second later
        {2s, "10.0.8.2", "P", true, "A", false},      // A's address waits since now
        // P's place goes to none before it was held 8 s: Q stands in line, and A's address
        // behind it.
        {1s, "10.0.8.3", "-", false, nullptr, false},
        {2s, "10.0.8.1", "-", false, nullptr, false},
        // Held 8 s, P's place is open to both: A's address comes first, but Q waits longer.
        {5s, "10.0.8.1", "-", false, nullptr, false},
        {1s, "10.0.8.3", "Q", true, "P", false},
    };
    StepsOfPersons(steps);
    // Q's client closes: the free place is kept for A's address in line, not for a newcomer.
    App().RemoveUser(*held["Q"]);
    held.erase("Q");
    Step(1s, "10.0.8.4", "-", false, nullptr);
    Step(1s, "10.0.8.1", "A2", true, "");
    EXPECT_EQ(HeldLabels(), (std::vector<std::string>{"A2"}));
}

// A person turned away twice: its third try still goes first, though its address has asked
// more often lately than the one whose place it takes.
TEST_F(PreLoginRankTest, ThePersonsTriesAfterItWasTurnedAwayDoNotCountAgainstIt) {
    const auto waited = OnePlaceTakenAfterWaiting("10.0.5.1", "10.0.5.2");
    ASSERT_NE(waited, nullptr);
    // The person finds only a place taken after waiting, twice.
    ASSERT_EQ(Add("10.0.5.9", "-"), nullptr);
    clock.Advance(1s);
    ASSERT_EQ(Add("10.0.5.9", "-"), nullptr);
    // W's client closes; a newcomer that asked once takes the place free now.
    App().RemoveUser(*waited);
    held.erase("W");
    const auto other = Add("10.0.5.3", "O");
    ASSERT_NE(other, nullptr);
    StartUp(other);
    // W's address, served after it waited, waits its turn again: its next client takes no
    // place held less than a minute. The person tries again after a pause.
    EXPECT_EQ(Add("10.0.5.2", "-"), nullptr);
    clock.Advance(5s);
    ASSERT_NE(Add("10.0.5.9", "P"), nullptr);
    EXPECT_EQ(ends.back().Label, "O");
}

// An address turned away that has asked more than a few times lately is no person waiting:
// its newcomer does not go first, and the place it took after waiting loses its hold once its
// address asks more.
TEST_F(PreLoginRankTest, AnAddressThatAskedMoreThanAFewTimesDoesNotGoFirst) {
    ASSERT_NE(OnePlaceTakenAfterWaiting("10.0.6.1", "10.0.6.2"), nullptr);
    // Turned away four times while W is held, and once.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(Add("10.0.6.7", "-"), nullptr) << i;
    ASSERT_EQ(Add("10.0.6.8", "-"), nullptr);
    clock.Advance(60s);
    // A minute on, W goes to the address that asked once, not to the one that asked often.
    EXPECT_EQ(Add("10.0.6.7", "-"), nullptr);
    const auto person = Add("10.0.6.8", "P");
    ASSERT_NE(person, nullptr);
    EXPECT_EQ(ends.back().Label, "W");
    StartUp(person);
    // P's address asks three times more (refused: it holds its one place): a minute on, P makes
    // room for a newcomer as any place at the login screen does.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Add("10.0.6.8", "-"), nullptr) << i;
    clock.Advance(60s);
    ASSERT_NE(Add("10.0.6.9", "Q"), nullptr);
    EXPECT_EQ(ends.back().Label, "P");
}

/// The `n`th address of 127.16.0.0/12.
std::string OneAskAddress(int n) {
    return "127." + std::to_string(16 + (n >> 16 & 15)) + "." + std::to_string(n >> 8 & 255) + "." +
           std::to_string(n & 255);
}

/// A person at a client: connects, passes the start-up, is at the login screen for 30 s and
/// logs in when the session still lives; after a failed try (refused at once, or told at the
/// login that the session ended) tries again `BetweenTries` later.
struct TTryingPerson {
    std::string Address;
    std::chrono::seconds BetweenTries;
    IClock::MonotonicTime NextTry{}, Typed{};
    std::shared_ptr<TServerUser> Session;
    std::optional<std::chrono::nanoseconds> LoggedIn;
    int Tries = 0;
};

/// A flood of Connects from ever new addresses, each asking once.
struct TOneAskCase {
    const char* Name;
    int Rate;                  ///< Connects a second
    bool StartUp;              ///< the flood's sessions pass the start-up to the login screen
    std::chrono::seconds Lead; ///< the flood's time before the persons come
};

// Addresses of 127.16.0.0/12 each ask once, at 20 and at 50 Connects a second, against the
// default share of 500 places; the flood has filled it, and places at the login screen have
// been held past PreLoginMinSeconds. Two persons need 30 s at the login screen; one tries
// again 5 s after a failed try, the other 60 s. Each is logged in within 90 s, and meanwhile
// every place the flood held when they came went to a newcomer of the flood.
TEST_F(PreLoginRankTest, PersonsLogInWithinNinetySecondsWhileEverNewAddressesAskOnceEach) {
    const TOneAskCase cases[] = {
        {"20/s, connects only", 20, false, 30s},
        {"50/s, connects only", 50, false, 30s},
        {"20/s, with start-ups", 20, true, 70s},
        {"50/s, with start-ups", 50, true, 70s},
    };
    constexpr std::chrono::seconds Typing{30}, Bound{90};
    // Tens of thousands of sessions: no line of each in the log.
    WriteConf("[General]\nDebugMode=1\n");
    int next = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        held.clear(); // sessions go before their application
        app = std::make_unique<TLoginScreenApplication>();
        App().SetClock(clock);
        App().MaxPreLoginSessionsPerAddress = 0;
        ASSERT_EQ(App().MaxPreLoginSessions, 500);
        const auto gap = std::chrono::microseconds(1'000'000 / c.Rate);
        long floodMade = 0;
        const auto floodOne = [&] {
            clock.Advance(gap);
            const std::string address = OneAskAddress(next++);
            const auto user = Add(address, address);
            floodMade += user ? 1 : 0;
            if (user && c.StartUp)
                StartUp(user);
        };
        for (int i = 0; i < c.Lead.count() * c.Rate; ++i)
            floodOne();
        floodMade = 0;
        const auto began = clock.MonotonicNow();
        TTryingPerson persons[] = {{"10.20.30.40", 5s, began, began, nullptr, std::nullopt, 0},
                                   {"10.20.30.50", 60s, began, began, nullptr, std::nullopt, 0}};
        const auto step = [&](TTryingPerson& person) {
            const auto now = clock.MonotonicNow();
            if (person.LoggedIn) {
                return;
            } else if (!person.Session && now >= person.NextTry) {
                person.Session =
                    Add(person.Address, person.Address + " " + std::to_string(++person.Tries));
                if (person.Session)
                    StartUp(person.Session);
                person.Typed = now + Typing;
                person.NextTry = now + person.BetweenTries;
            } else if (person.Session && now >= person.Typed) {
                if (Listed(person.Session)) {
                    person.Session->IsLoggedIn = true;
                    person.LoggedIn = now - began;
                } else {
                    person.Session.reset();
                    person.NextTry = now + person.BetweenTries;
                }
            }
        };
        // Until both are in and the flood has had its places back, within the bound.
        constexpr long FloodPlaces = 500 - 2;
        const auto allIn = [&] {
            return std::all_of(std::begin(persons), std::end(persons),
                               [](const TTryingPerson& p) { return p.LoggedIn.has_value(); });
        };
        while (clock.MonotonicNow() - began <= Bound && !(allIn() && floodMade >= FloodPlaces)) {
            for (auto& person : persons)
                step(person);
            floodOne();
        }
        for (const auto& person : persons) {
            SCOPED_TRACE(person.Address + " tries again after " +
                         std::to_string(person.BetweenTries.count()) + " s");
            EXPECT_TRUE(person.LoggedIn) << person.Tries << " tries";
        }
        EXPECT_GE(floodMade, FloodPlaces);
        held.clear();
    }
}

// The server's own ends by time of sessions without a login: those of an address that keeps
// reconnecting are a flood's, those whose start-up never came were never shown to a person;
// a session at the login screen of a quiet address is a person's.
TEST_F(PreLoginRankTest, TheServerMarksTheEndsByTimeOfAFloodsSessions) {
    App().PreLoginIdleMinutes = 1;
    App().PreLoginReconnects = 3;
    const struct {
        const char* address;
        const char* label;
        bool startUp;
        bool flood;
        bool neverShown;
    } cases[] = {
        {"10.0.4.1", "reconnecting 1", false, true, true},
        {"10.0.4.1", "reconnecting 2", true, true, false},
        {"10.0.4.1", "reconnecting 3", true, true, false},
        {"10.0.4.1", "reconnecting 4", true, true, false},
        {"10.0.4.2", "quiet, no start-up", false, false, true},
        {"10.0.4.3", "quiet, at the login screen", true, false, false},
    };
    for (const auto& c : cases) {
        const auto user = Add(c.address, c.label);
        ASSERT_NE(user, nullptr);
        if (c.startUp)
            StartUp(user);
    }
    clock.Advance(std::chrono::seconds(61));
    ASSERT_EQ(ends.size(), std::size(cases));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto end = std::find_if(ends.begin(), ends.end(),
                                      [&](const TEnd& e) { return e.Label == c.label; });
        ASSERT_NE(end, ends.end());
        EXPECT_EQ(end->End.Reason, TSessionEndReason::LoginScreenIdle);
        EXPECT_EQ(end->End.Flood, c.flood);
        EXPECT_EQ(end->End.NeverShown, c.neverShown);
    }
}

/// The server log's entries that hold `text`.
std::vector<std::string> RankLogEntries(const std::vector<std::string>& log,
                                        const std::string& text) {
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
                                        std::to_string(i >> 8 & 255) + "." +
                                        std::to_string(i & 255);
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
