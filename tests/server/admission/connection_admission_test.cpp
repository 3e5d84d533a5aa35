#include "server/admission/connection_admission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace eqir {
namespace {

using TKind = TRoomChoice::TKind;

constexpr TPlace Place(std::string_view address, TPlaceUse use, std::int64_t since) {
    return {address, use, since};
}
constexpr auto kAwaiting = TPlaceUse::Awaiting;
constexpr auto kIdle = TPlaceUse::Idle;
constexpr auto kBusy = TPlaceUse::Busy;
constexpr auto kKept = TPlaceUse::Kept;

// At the bound in all a newcomer takes a place held for nothing (awaiting or idle between
// requests), first of the address holding the most, else the one held longest once it has been
// held long enough; never a place whose request runs nor an engine's; its own address's bound and
// share refuse it; any other waits.
TEST(ConnectionAdmissionTest, ANewcomerTakesThePlaceTheRuleChooses) {
    TAdmissionBounds bounds;
    bounds.InAll = 4;
    bounds.PerAddress = 3;
    bounds.MakeRoomAfter = 10;
    bounds.CrowdMakesRoomAfter = 1;
    constexpr std::int64_t now = 100;
    struct Case {
        const char* Name;
        std::vector<TPlace> Open;
        std::string Newcomer;
        TKind Kind;
        std::size_t Taken = 0;
    };
    const Case cases[] = {
        {"below the bound in all",
         {Place("a", kBusy, 0), Place("b", kIdle, 0), Place("c", kAwaiting, 0)},
         "d",
         TKind::Admit},
        {"below the bound, its address at its bound",
         {Place("a", kIdle, 0), Place("a", kIdle, 0), Place("a", kIdle, 0)},
         "a",
         TKind::Refuse},
        {"below the bound, its address one below its bound",
         {Place("a", kIdle, 0), Place("a", kIdle, 0), Place("b", kIdle, 0)},
         "a",
         TKind::Admit},
        {"a crowd kept alive between requests",
         {Place("a", kIdle, 60), Place("a", kIdle, 50), Place("b", kIdle, 70),
          Place("b", kIdle, 80)},
         "p",
         TKind::Take,
         1},
        {"a crowd awaiting before a single one held longer",
         {Place("p", kIdle, 0), Place("a", kAwaiting, 99), Place("a", kAwaiting, 98),
          Place("a", kAwaiting, 97)},
         "q",
         TKind::Take,
         3},
        {"no crowd: the one held longest once that is long enough",
         {Place("a", kIdle, 95), Place("b", kAwaiting, 80), Place("c", kBusy, 0),
          Place("d", kBusy, 0)},
         "e",
         TKind::Take,
         1},
        {"no crowd, one awaiting before one idle longer",
         {Place("a", kIdle, 70), Place("b", kAwaiting, 80), Place("c", kBusy, 0),
          Place("d", kBusy, 0)},
         "e",
         TKind::Take,
         1},
        {"no crowd, none awaiting long enough: the one idle longest",
         {Place("a", kIdle, 70), Place("b", kAwaiting, 95), Place("c", kIdle, 60),
          Place("d", kBusy, 0)},
         "e",
         TKind::Take,
         2},
        {"no crowd, none held long enough",
         {Place("a", kIdle, 95), Place("b", kAwaiting, 91), Place("c", kBusy, 0),
          Place("d", kBusy, 0)},
         "e",
         TKind::Wait},
        {"its address holds its share awaiting",
         {Place("e", kAwaiting, 99), Place("e", kAwaiting, 99), Place("a", kBusy, 0),
          Place("b", kBusy, 0)},
         "e",
         TKind::Refuse},
        {"requests running are never taken",
         {Place("a", kBusy, 0), Place("a", kBusy, 0), Place("a", kBusy, 0), Place("b", kBusy, 0)},
         "c",
         TKind::Wait},
        {"an engine's connections are never taken",
         {Place("a", kKept, 0), Place("a", kKept, 0), Place("a", kKept, 0), Place("b", kKept, 0)},
         "c",
         TKind::Wait},
        {"at the bound in all, its address at its bound",
         {Place("a", kIdle, 0), Place("a", kIdle, 0), Place("a", kIdle, 0), Place("b", kIdle, 0)},
         "a",
         TKind::Refuse},
        {"a crowd no larger than the newcomer's own and one",
         {Place("a", kIdle, 99), Place("a", kIdle, 99), Place("n", kIdle, 99),
          Place("b", kBusy, 0)},
         "n",
         TKind::Wait},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const TRoomChoice choice = ChooseRoom(c.Open, c.Newcomer, now, bounds);
        EXPECT_EQ(choice.Kind, c.Kind);
        if (c.Kind == TKind::Take) {
            EXPECT_EQ(choice.Taken, c.Taken);
        }
    }
}

// A body's head decides what of it is read before a login: a length over the listener's limit
// and a length past the bound for anybody on a path no login enlarges are refused at the head;
// past that bound on a path a login may enlarge, and any chunked body, are read up to the bound
// and then asked about; what a connection of no login holds stays within the bound.
TEST(ConnectionAdmissionTest, TheHeadDecidesWhatOfABodyIsReadBeforeALogin) {
    constexpr std::size_t kMax = 1000, kAnonymous = 100;
    struct Case {
        const char* Name;
        std::optional<std::uint64_t> Length;
        bool Chunked, Login;
        std::size_t MaxAnonymous;
        TBodyVerdict Verdict;
        std::size_t Held;
    };
    const Case cases[] = {
        {"small", 50, false, false, kAnonymous, TBodyVerdict::Read, 50},
        {"at the bound for anybody", 100, false, false, kAnonymous, TBodyVerdict::Read, 100},
        {"one past it, no login enlarges", 101, false, false, kAnonymous,
         TBodyVerdict::RefuseAtHead, 0},
        {"one past it, a login may enlarge", 101, false, true, kAnonymous, TBodyVerdict::AskAtBound,
         100},
        {"at the limit", 1000, false, true, kAnonymous, TBodyVerdict::AskAtBound, 100},
        {"past the limit", 1001, false, true, kAnonymous, TBodyVerdict::RefuseAtHead, 0},
        {"a lying 250 MB head", 250'000'000, false, true, kAnonymous, TBodyVerdict::RefuseAtHead,
         0},
        {"chunked, a login may enlarge", std::nullopt, true, true, kAnonymous,
         TBodyVerdict::AskAtBound, 100},
        {"chunked, no login enlarges", std::nullopt, true, false, kAnonymous,
         TBodyVerdict::AskAtBound, 100},
        {"no bound for anybody", 1000, false, false, 0, TBodyVerdict::Read, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TBodyHead head;
        head.ContentLength = c.Length;
        head.Chunked = c.Chunked;
        head.LoginMayEnlarge = c.Login;
        head.MaxBody = kMax;
        head.MaxAnonymous = c.MaxAnonymous;
        EXPECT_EQ(JudgeBodyAtHead(head), c.Verdict);
        EXPECT_EQ(AnonymousBodyBytes(head), c.Held);
    }
}

// Of the places awaiting a whole request, an address keeps its share of the threads (divided
// among such addresses and a newcomer's, at least two), its oldest beyond it go.
TEST(ConnectionAdmissionTest, BeyondItsShareOfTheThreadsAnAddressesOldestHalfMessagesGo) {
    TAdmissionBounds bounds;
    const std::vector<TPlace> places = {
        Place("a", kAwaiting, 5), Place("a", kAwaiting, 1), Place("a", kAwaiting, 3),
        Place("a", kAwaiting, 4), Place("a", kIdle, 0),     Place("b", kAwaiting, 2),
        Place("b", kAwaiting, 6), Place("c", kKept, 0),
    };
    // 6 threads among a, b and a newcomer: 2 each; a's two oldest of four go.
    EXPECT_EQ(BeyondThreadShare(places, 6, bounds), (std::vector<std::size_t>{1, 2}));
    EXPECT_TRUE(BeyondThreadShare(places, 12, bounds).empty());
    EXPECT_TRUE(BeyondThreadShare(places, 0, bounds).empty());
}

// ---------------------------------------------------------------------------------------------
// The rule over the flood shapes met at the connections, with a clock of its own: the bounds
// each listener has under 1,024 descriptors, a flood of each shape reopening whatever is closed
// at once, and a person whose client connects 10 s in, sends its request whole at once and tries
// again 5 s after a refusal. Each shape must let the person in within 90 s and keep what
// connections without a login hold in memory within the bound in all times the head and body
// bounds. A change of the rule that helps one shape and breaks another fails here.

constexpr std::int64_t kSimStepMs = 100;
constexpr std::int64_t kSimPersonArrivesMs = 10'000;
constexpr std::int64_t kSimPersonWithinMs = 90'000;
constexpr std::int64_t kSimRetryMs = 5'000;
constexpr std::size_t kSimHeadBytes = 64 * 1024;
constexpr std::size_t kSimAnonymousBytes = 64 * 1024;
constexpr std::size_t kSimMaxBody = 256u * 1024 * 1024;

enum class TFloodSends {
    KeepAlive,   ///< a request at once, then one a minute; idle between
    HalfMessage, ///< announces a large message, sends its start and a byte now and then
    Body,        ///< a head announcing a body (or chunked), then the body's start
};

struct TFloodShape {
    const char* Name;
    TListenerKind Listener;
    std::size_t InAll, PerAddress, Threads; ///< the listener's bounds; threads for CORBA
    std::int64_t AwaitingMs;                ///< how long a request may take to be whole
    std::size_t Addresses, Connections;     ///< per address
    TFloodSends Sends;
    std::optional<std::uint64_t> Announced; ///< the body's length; none: chunked
    std::size_t Sent;                       ///< body bytes sent before it stalls
    bool LoginMayEnlarge;
};

struct TSimConnection {
    std::string Address;
    TPlaceUse Use = TPlaceUse::Awaiting;
    std::int64_t Since = 0;
    std::int64_t NextRequest = 0;
    std::size_t Held = 0; ///< body bytes in memory
    bool Person = false;
};

struct TSimOutcome {
    std::optional<std::int64_t> PersonInAfterMs;
    std::size_t PeakAnonymousBytes = 0;
};

class TFloodSimulation {
public:
    explicit TFloodSimulation(const TFloodShape& shape)
        : shape_(shape),
          bounds_(AdmissionBounds(shape.InAll, shape.PerAddress, std::chrono::milliseconds(1))) {}

    TSimOutcome Run() {
        TSimOutcome outcome;
        std::int64_t personTry = kSimPersonArrivesMs;
        for (now_ = 0; now_ <= kSimPersonArrivesMs + kSimPersonWithinMs; now_ += kSimStepMs) {
            EndLate();
            Flood();
            if (shape_.Threads != 0)
                SweepThreadShares();
            if (now_ >= personTry && !personOpen_ && !personPending_) {
                personTry = now_ + kSimRetryMs; // unless let in meanwhile
                if (shape_.Threads != 0) {
                    pending_.push_back(PersonConnection());
                    personPending_ = true;
                } else if (Accept(PersonConnection()) == TKind::Wait) {
                    personTry = now_; // it waits in the backlog: looked at again next step
                }
            }
            if (shape_.Threads != 0)
                TakeUp();
            if (personOpen_) {
                outcome.PersonInAfterMs = now_ - kSimPersonArrivesMs;
                break;
            }
            outcome.PeakAnonymousBytes = std::max(outcome.PeakAnonymousBytes, AnonymousBytes());
        }
        return outcome;
    }

private:
    // What a connection without a login holds: its head and the body bytes it may keep.
    std::size_t AnonymousBytes() const {
        std::size_t bytes = 0;
        for (const TSimConnection& c : open_)
            bytes += c.Person ? 0 : (c.Use == TPlaceUse::Awaiting ? kSimHeadBytes : 0) + c.Held;
        return bytes;
    }

    TSimConnection PersonConnection() const {
        TSimConnection c;
        c.Address = "person";
        c.Person = true;
        c.Use = TPlaceUse::Busy; // a request in one write, whole at once
        c.Since = now_;
        return c;
    }

    TSimConnection FloodConnection(const std::string& address) const {
        TSimConnection c;
        c.Address = address;
        c.Since = now_;
        switch (shape_.Sends) {
        case TFloodSends::KeepAlive:
            c.Use = TPlaceUse::Busy; // its first request, answered within the step
            c.NextRequest = now_ + 60'000;
            break;
        case TFloodSends::HalfMessage:
            c.Use = TPlaceUse::Awaiting;
            break;
        case TFloodSends::Body: {
            c.Use = TPlaceUse::Awaiting;
            TBodyHead head;
            head.ContentLength = shape_.Announced;
            head.Chunked = !shape_.Announced;
            head.LoginMayEnlarge = shape_.LoginMayEnlarge;
            head.MaxBody = kSimMaxBody;
            head.MaxAnonymous = kSimAnonymousBytes;
            c.Held = std::min(shape_.Sent, AnonymousBodyBytes(head));
            break;
        }
        }
        return c;
    }

    TKind Accept(TSimConnection c) {
        std::vector<TPlace> places;
        places.reserve(open_.size());
        for (const TSimConnection& o : open_)
            places.push_back({o.Address, o.Use, o.Since});
        const TRoomChoice choice = ChooseRoom(places, c.Address, now_, bounds_);
        if (choice.Kind == TKind::Take)
            Close(choice.Taken);
        if (choice.Kind == TKind::Admit || choice.Kind == TKind::Take) {
            personOpen_ = personOpen_ || c.Person;
            open_.push_back(std::move(c));
        }
        return choice.Kind;
    }

    void Close(std::size_t i) {
        personOpen_ = personOpen_ && !open_[i].Person;
        open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
    }

    // Every flood address reopens what it lost, until a try of it is not let in. Where threads
    // read requests, a connection is judged only once a thread takes it up: it waits in order.
    void Flood() {
        for (std::size_t a = 0; a < shape_.Addresses; ++a) {
            const std::string address = "flood" + std::to_string(a);
            std::size_t have = 0;
            for (const TSimConnection& c : open_)
                have += c.Address == address ? 1 : 0;
            for (const TSimConnection& c : pending_)
                have += c.Address == address ? 1 : 0;
            for (; have < shape_.Connections && shape_.Threads != 0; ++have)
                pending_.push_back(FloodConnection(address));
            for (; have < shape_.Connections; ++have) {
                const TKind kind = Accept(FloodConnection(address));
                if (kind != TKind::Admit && kind != TKind::Take)
                    break;
            }
        }
        // Kept-alive requests: one a minute each, answered within the step.
        for (TSimConnection& c : open_) {
            if (c.Person || shape_.Sends != TFloodSends::KeepAlive)
                continue;
            if (c.Use == TPlaceUse::Busy) {
                c.Use = TPlaceUse::Idle;
                c.Since = now_;
            } else if (now_ >= c.NextRequest) {
                c.Use = TPlaceUse::Busy;
                c.NextRequest = now_ + 60'000;
            }
        }
    }

    // A request not whole within its time is closed; a body past what may be held before a
    // login is answered 413 and closed.
    void EndLate() {
        for (std::size_t i = open_.size(); i-- > 0;) {
            const TSimConnection& c = open_[i];
            const bool late =
                c.Use == TPlaceUse::Awaiting && !c.Person && now_ - c.Since >= shape_.AwaitingMs;
            const bool refused = shape_.Sends == TFloodSends::Body && !c.Person &&
                                 c.Held >= kSimAnonymousBytes && c.Held < shape_.Sent;
            if (late || refused)
                Close(i);
        }
    }

    void SweepThreadShares() {
        std::vector<TPlace> places;
        for (const TSimConnection& o : open_)
            places.push_back({o.Address, o.Use, o.Since});
        const std::vector<std::size_t> beyond = BeyondThreadShare(places, shape_.Threads, bounds_);
        for (auto i = beyond.rbegin(); i != beyond.rend(); ++i)
            Close(*i);
    }

    // Where threads read requests whole, each connection with half a message holds one; the
    // free ones take up waiting connections in order, and the rule judges each then.
    void TakeUp() {
        std::size_t held = 0;
        for (const TSimConnection& c : open_)
            held += c.Use == TPlaceUse::Awaiting ? 1 : 0;
        for (std::size_t free = shape_.Threads - std::min(held, shape_.Threads);
             free > 0 && !pending_.empty();) {
            TSimConnection c = std::move(pending_.front());
            pending_.pop_front();
            const bool person = c.Person;
            c.Since = now_;
            const TKind kind = Accept(std::move(c));
            personPending_ = personPending_ && !person;
            if (!person && (kind == TKind::Admit || kind == TKind::Take))
                --free;
        }
    }

    const TFloodShape& shape_;
    const TAdmissionBounds bounds_;
    std::int64_t now_ = 0;
    std::deque<TSimConnection> open_;
    std::deque<TSimConnection> pending_; // accepted, not yet taken up by a thread
    bool personOpen_ = false;
    bool personPending_ = false;
};

TEST(ConnectionAdmissionTest, APersonIsInUnderEveryFloodShapeAndAnonymousMemoryStaysBounded) {
    // The bounds under 1,024 descriptors: the SOAP listener half of them, the web documents a
    // quarter, CORBA an eighth with 64 threads; 256 connections of an address.
    const TFloodShape shapes[] = {
        {"2 x 256 kept-alive connections, the GUI SOAP listener", TListenerKind::GuiSoap, 512, 256,
         0, 20'000, 2, 256, TFloodSends::KeepAlive, std::nullopt, 0, true},
        {"1 x 256 kept-alive connections, the web documents", TListenerKind::WebDocuments, 256, 256,
         0, 20'000, 1, 256, TFloodSends::KeepAlive, std::nullopt, 0, false},
        {"4 x 64 held half GIOP messages, CORBA", TListenerKind::Corba, 128, 256, 64, 120'000, 4,
         64, TFloodSends::HalfMessage, std::nullopt, 0, false},
        {"16 x 16 lying 250 MB heads with 70 KB sent, the gateway's SOAP path",
         TListenerKind::GatewaySoap, 512, 256, 0, 20'000, 16, 16, TFloodSends::Body, 250'000'000,
         70'000, true},
        {"2 x 12 chunked 200 MB bodies, the gateway's MTOM path", TListenerKind::GatewayMtom, 512,
         256, 0, 20'000, 2, 12, TFloodSends::Body, std::nullopt, 200'000'000, true},
        {"2 x 256 slow 60 KB bodies, the GUI SOAP listener", TListenerKind::GuiSoap, 512, 256, 0,
         20'000, 2, 256, TFloodSends::Body, 60'000, 30'000, true},
    };
    for (const TFloodShape& shape : shapes) {
        SCOPED_TRACE(shape.Name);
        const TSimOutcome outcome = TFloodSimulation(shape).Run();
        ASSERT_TRUE(outcome.PersonInAfterMs.has_value()) << "the person was not in within 90 s";
        EXPECT_LE(*outcome.PersonInAfterMs, kSimPersonWithinMs);
        EXPECT_LE(outcome.PeakAnonymousBytes, shape.InAll * (kSimHeadBytes + kSimAnonymousBytes));
    }
    // Every listener meets at least one shape.
    for (const TListenerKind kind : kAllListenerKinds)
        EXPECT_TRUE(std::any_of(std::begin(shapes), std::end(shapes), [kind](const TFloodShape& s) {
            return s.Listener == kind;
        })) << ListenerKindName(kind);
}

} // namespace
} // namespace eqir
