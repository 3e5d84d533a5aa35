// The rule of the places without a login against every flood shape at once, on a simulated
// clock: for each shape a flood runs against the default table of 1,000 sessions (500 places
// without a login), and persons come at several moments of it; each needs 30 s at the login
// screen, tries again 5 s after a refusal (or after being told at the login that the session
// ended) and must be logged in within 90 s of the first try. One table, so that a change of
// the rule that lets one shape in and locks another out fails.
//
// CI runs the floods at a tenth of their size against a tenth of the places (the same pressure
// on each place, in seconds); EQIR_FULL_SCALE=1 runs them as stated.

#include "application_fixture.h"
#include "login_screen_application.h"

#include "platform/exception.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <queue>
#include <string>
#include <string_view>
#include <vector>

namespace eqir::test {
namespace {

using namespace std::chrono_literals;
using TSimTime = IClock::MonotonicTime;

/// One flood: addresses that each hold one session and ask again when it ends, and new
/// addresses arriving at a rate, each asking a few times until it holds a session.
struct TFloodShape {
    const char* Name;
    int Reconnecting;                   ///< addresses that reconnect...
    std::chrono::milliseconds RetryGap; ///< ...this long after a refusal or the end of theirs
    int NewPerSecond;                   ///< new addresses a second...
    int Asks;                           ///< ...each asking at most this often...
    std::chrono::milliseconds AskGap;   ///< ...this far apart, until it holds a session
    bool StartUp;                       ///< the flood's sessions pass the start-up
    int MaxSessions;                    ///< the table; half of it is the share without a login
};

/// A person at a client, as the rule must let in.
struct TSimPerson {
    std::string Address;
    std::chrono::seconds Lead; // after the flood began
    TSimTime FirstTry{};
    std::shared_ptr<TServerUser> Session;
    bool Ended = false; // the server ended the session held
    std::optional<std::chrono::nanoseconds> LoggedIn;
    int Tries = 0;
};

constexpr std::chrono::seconds SimTyping{30}, SimBetweenTries{5}, SimBound{90};

/// 1 when EQIR_FULL_SCALE=1 asks for the floods as stated, else 10 (a tenth of each).
int SimScaleDown() {
    const char* text = std::getenv("EQIR_FULL_SCALE");
    return text && std::string_view(text) == "1" ? 1 : 10;
}
/// When persons come, after the flood began: while it fills the share, just after, and once
/// its places were held past a minute.
constexpr std::chrono::seconds SimPersonLeads[] = {3s, 12s, 25s, 45s, 70s};

class PreLoginFloodSimulationTest : public ApplicationFixture {
protected:
    enum TKind { ReconnectAsk, NewArrival, NewAsk, PersonStep };
    struct TEvent {
        TSimTime At;
        std::uint64_t Seq;
        TKind Kind;
        std::size_t Index;
        bool operator>(const TEvent& other) const {
            return At != other.At ? At > other.At : Seq > other.Seq;
        }
    };
    struct TFloodAddress {
        std::string Address;
        std::shared_ptr<TServerUser> Session;
        int Asked = 0;
    };

    void Schedule(TSimTime at, TKind kind, std::size_t index) {
        events_.push({at, seq_++, kind, index});
    }
    TSimTime Now() const { return clock.MonotonicNow(); }

    /// A new session of the address whose end the server tells through `ended`; null when
    /// refused.
    std::shared_ptr<TServerUser> Ask(const std::string& address, bool startUp,
                                     std::function<void()> ended) {
        std::shared_ptr<TServerUser> user;
        try {
            user = App().AddUser(address);
        } catch (const ESessionLimit&) {
            ++refused_;
            return nullptr;
        }
        ++made_;
        user->EndIdle = [this, ended = std::move(ended)](TServerUser& u, const TSessionEnd&) {
            App().RemoveUser(u);
            ended();
        };
        if (startUp)
            TScriptedClient(*user).Send("Client.OnClientInit", {{"ClientVersion", "99.0.0.0"}});
        return user;
    }

    void FloodAsk(TFloodAddress& flood, std::size_t index, bool reconnecting) {
        ++flood.Asked;
        flood.Session = Ask(flood.Address, shape_.StartUp, [this, index, reconnecting] {
            auto& it = reconnecting ? reconnecting_[index] : newcomers_[index];
            it.Session.reset(); // kept alive by the caller of the hook meanwhile
            if (reconnecting)
                Schedule(Now() + shape_.RetryGap, ReconnectAsk, index);
        });
        if (flood.Session)
            return;
        if (reconnecting)
            Schedule(Now() + shape_.RetryGap, ReconnectAsk, index);
        else if (flood.Asked < shape_.Asks)
            Schedule(Now() + shape_.AskGap, NewAsk, index);
    }

    void Step(TSimPerson& person, std::size_t index) {
        if (person.LoggedIn)
            return;
        if (person.Session) { // typed: logs in, or learns that the session ended
            if (!person.Ended) {
                person.Session->IsLoggedIn = true;
                person.LoggedIn = Now() - person.FirstTry;
                return;
            }
            person.Session.reset();
            Schedule(Now() + SimBetweenTries, PersonStep, index);
            return;
        }
        ++person.Tries;
        person.Ended = false;
        person.Session = Ask(person.Address, true, [&person] { person.Ended = true; });
        Schedule(Now() + (person.Session ? SimTyping : SimBetweenTries), PersonStep, index);
    }

    /// Runs the flood with the persons coming at SimPersonLeads, until every person is in or
    /// past the bound.
    void Run(TFloodShape shape) {
        const int down = SimScaleDown();
        shape.Reconnecting /= down;
        shape.NewPerSecond /= down;
        shape.MaxSessions /= down;
        shape_ = shape;
        WriteConf("[General]\nDebugMode=1\nMaxSessions=" + std::to_string(shape.MaxSessions) +
                  "\n");
        app = std::make_unique<TLoginScreenApplication>();
        App().SetClock(clock);
        const TSimTime began = Now();
        for (int i = 0; i < shape.Reconnecting; ++i) {
            reconnecting_.push_back(
                {"127.1." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250), nullptr,
                 0});
            // Spread over the first second.
            Schedule(began + std::chrono::microseconds(1'000'000LL * i / shape.Reconnecting),
                     ReconnectAsk, static_cast<std::size_t>(i));
        }
        if (shape.NewPerSecond > 0)
            Schedule(began, NewArrival, 0);
        for (const auto lead : SimPersonLeads) {
            persons_.push_back({"10.20.30." + std::to_string(persons_.size() + 1), lead,
                                began + lead, nullptr, false, std::nullopt, 0});
            Schedule(began + lead, PersonStep, persons_.size() - 1);
        }
        const TSimTime end = began + SimPersonLeads[std::size(SimPersonLeads) - 1] + SimBound + 1s;
        const auto allIn = [&] {
            return std::all_of(persons_.begin(), persons_.end(),
                               [](const TSimPerson& p) { return p.LoggedIn.has_value(); });
        };
        while (!events_.empty() && events_.top().At <= end && !allIn()) {
            const TEvent event = events_.top();
            events_.pop();
            if (event.At > Now())
                clock.Advance(event.At - Now());
            switch (event.Kind) {
            case ReconnectAsk:
                if (!reconnecting_[event.Index].Session)
                    FloodAsk(reconnecting_[event.Index], event.Index, true);
                break;
            case NewArrival: {
                const std::size_t n = newcomers_.size();
                newcomers_.push_back({"127." + std::to_string(16 + (n >> 16 & 15)) + "." +
                                          std::to_string(n >> 8 & 255) + "." +
                                          std::to_string(n & 255),
                                      nullptr, 0});
                FloodAsk(newcomers_.back(), n, false);
                Schedule(began +
                             std::chrono::microseconds(1'000'000LL * (n + 1) / shape.NewPerSecond),
                         NewArrival, 0);
                break;
            }
            case NewAsk:
                if (!newcomers_[event.Index].Session)
                    FloodAsk(newcomers_[event.Index], event.Index, false);
                break;
            case PersonStep:
                Step(persons_[event.Index], event.Index);
                break;
            }
        }
    }

    void TearDown() override {
        // Sessions go before their application.
        persons_.clear();
        reconnecting_.clear();
        newcomers_.clear();
        app.reset();
    }

    TFloodShape shape_{};
    std::priority_queue<TEvent, std::vector<TEvent>, std::greater<>> events_;
    std::uint64_t seq_ = 0;
    std::vector<TFloodAddress> reconnecting_, newcomers_;
    std::vector<TSimPerson> persons_;
    long made_ = 0, refused_ = 0;
};

class PreLoginFloodShapeTest : public PreLoginFloodSimulationTest,
                               public ::testing::WithParamInterface<TFloodShape> {};

TEST_P(PreLoginFloodShapeTest, EveryPersonIsLoggedInWithinNinetySeconds) {
    const TFloodShape& shape = GetParam();
    Run(shape);
    for (const TSimPerson& person : persons_) {
        SCOPED_TRACE(person.Address + " came " + std::to_string(person.Lead.count()) +
                     " s into the flood");
        ASSERT_TRUE(person.LoggedIn) << person.Tries << " tries";
        EXPECT_LE(*person.LoggedIn, SimBound) << person.Tries << " tries";
    }
    // A flood indeed: it asked for more than twice the places without a login.
    EXPECT_GT(made_ + refused_, shape_.MaxSessions);
    std::printf("[ figures  ] %s (scaled down by %d): %ld sessions made, %ld refused; persons in "
                "after",
                shape.Name, SimScaleDown(), made_, refused_);
    for (const TSimPerson& person : persons_)
        std::printf(" %.0f s (%d tries)",
                    person.LoggedIn ? std::chrono::duration<double>(*person.LoggedIn).count()
                                    : -1.0,
                    person.Tries);
    std::printf("\n");
}

const TFloodShape kFloodShapes[] = {
    // Addresses holding one session each, reconnecting at full speed.
    {"700 addresses reconnecting at full speed", 700, 200ms, 0, 0, {}, false, 1000},
    {"700 addresses reconnecting at full speed with start-ups", 700, 200ms, 0, 0, {}, true, 1000},
    // ...and pausing as a person does after each refusal.
    {"700 addresses reconnecting 3 s after each refusal", 700, 3000ms, 0, 0, {}, false, 1000},
    {"700 addresses reconnecting 3 s after each refusal with start-ups",
     700,
     3000ms,
     0,
     0,
     {},
     true,
     1000},
    // Ever new addresses, each asking once.
    {"20 new addresses a second asking once", 0, {}, 20, 1, {}, false, 1000},
    {"20 new addresses a second asking once with start-ups", 0, {}, 20, 1, {}, true, 1000},
    {"50 new addresses a second asking once", 0, {}, 50, 1, {}, false, 1000},
    {"50 new addresses a second asking once with start-ups", 0, {}, 50, 1, {}, true, 1000},
    // Shaped like persons who wait: each new address asks three times 1 s apart.
    {"50 new addresses a second asking three times 1 s apart", 0, {}, 50, 3, 1000ms, true, 1000},
    {"50 new addresses a second asking three times 1 s apart, connects only",
     0,
     {},
     50,
     3,
     1000ms,
     false,
     1000},
    // ...and three times 3 s apart, pausing as a person does between tries.
    {"50 new addresses a second asking three times 3 s apart", 0, {}, 50, 3, 3000ms, true, 1000},
};

INSTANTIATE_TEST_SUITE_P(Shapes, PreLoginFloodShapeTest, ::testing::ValuesIn(kFloodShapes),
                         [](const ::testing::TestParamInfo<TFloodShape>& info) {
                             std::string name;
                             for (const char* c = info.param.Name; *c; ++c)
                                 if (std::isalnum(static_cast<unsigned char>(*c)))
                                     name += *c;
                             return name;
                         });

} // namespace
} // namespace eqir::test
