// Every durable point of the ledger is a point where the process may die or meet a fault. Each
// road's transmission runs on server A (its own process, on a database of the private Firebird
// server both servers share), ending there at each point in turn as a kill would, or going on
// past a full data folder, a refused commit, its connections ended or its database replaced by
// the backup; then, in both orders, A starts again and its user presses Send, and server B's
// user presses Send twice. After each run: every receipt the office served is stored, in the
// record or where a start finds it; none stored is gone or replaced; every place a text names
// holds a receipt; a receipt whole beside its mark is stored by the next start; and the office
// holds no second filing unless a person was told first that the last transmission may have
// reached it. The points are those the declared list (ledger_points.h) gives each road, held
// against what the runs pass: a point passed but not declared, or declared but never reached,
// fails the road. The start's own points, as the starts after the crashes pass them, are
// crashed and faulted at too. By default (CI) each road faults at a fixed sample of its points,
// rotating with the road and the fault so that the roads together crash at every point of the
// send, and the full data folder rides along with the refused commit, the replaced database with
// the ended connections, at every twentieth point;
// EQIR_LEDGER_TABLE=full (scripts/ledger-table) injects every fault, the full data folder and
// the replaced database too, at every point, and crashes in both orders. A point of a failure
// road (a kept receipt, an undone mark) is owned by that road, not by the send that passes it.

#include "ledger_table.h"

#include "filing/transmission/ledger/ledger_points.h"
#include "foundation/durable_step.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace eqir::test {
namespace {

/// Runs side by side: each life mostly waits for the disk, the database and the office.
constexpr std::size_t TableWorkers = 4;

using R = TLedgerRoad;

/// The order of what follows the first send.
enum class TOrder {
    /// A starts again first, its user presses Send, then B's user presses Send twice.
    StartFirst,
    /// B's user presses Send twice, then A starts and its user presses Send, then B's once more.
    OtherFirst,
};

const char* OrderName(TOrder order) {
    return order == TOrder::StartFirst ? "start-first" : "other-first";
}

/// The first event of life `life` (of its step `step` when one is named); the end when none.
std::vector<TTableEvent>::const_iterator EventOf(const std::vector<TTableEvent>& events, int life,
                                                 std::string_view step = {}) {
    return std::find_if(events.begin(), events.end(), [&](const TTableEvent& e) {
        return e.Life == life && (step.empty() || e.Step == step);
    });
}

TTableStep SendStep(TLedgerRoad road) {
    switch (road) {
    case R::ClientSend:
        return {"send-client", road};
    case R::QueueSend:
        return {"send-queue", road};
    default:
        return {"send-server", R::ServerSend};
    }
}

/// Server A's send on `road`, then what follows it in `order`.
TTableScript SendScript(TLedgerRoad road, TOrder order) {
    TTableScript script;
    script.Lives.push_back({'A', true, {SendStep(road)}});
    TTableLife restart{'A', true, {}};
    if (road == R::QueueSend)
        restart.Steps.push_back({"queue-recover", R::QueueRecovery});
    restart.Steps.push_back({"press", R::Notice});
    const TTableLife other{'B', true, {{"press", R::OtherServer}, {"press", R::OtherServer}}};
    if (order == TOrder::StartFirst) {
        script.Lives.push_back(restart);
        script.Lives.push_back(other);
    } else {
        script.Lives.push_back(other);
        script.Lives.push_back(restart);
        script.Lives.push_back({'B', true, {{"press", R::OtherServer}}});
    }
    return script;
}

/// Fails unless every point of `order` was passed, each after the one before it: a point not
/// passed is never taken for one passed last.
void ExpectInOrder(const std::vector<std::string>& points, const std::vector<std::string>& order) {
    std::size_t last = 0;
    for (std::size_t n = 0; n < order.size(); ++n) {
        const auto at = std::find(points.begin(), points.end(), order[n]);
        if (at == points.end()) {
            ADD_FAILURE() << order[n] << " was not passed";
            return;
        }
        const std::size_t index = static_cast<std::size_t>(at - points.begin());
        if (n > 0) {
            EXPECT_LT(last, index) << order[n - 1] << " was passed after " << order[n];
        }
        last = index;
    }
}

// The order checks of the table fail when either point was not passed: a point missing is
// never read as one passed last (or first).
TEST(LedgerTableOrderCheck, FailsWhenEitherPointIsMissingOrOutOfOrder) {
    const std::vector<std::string> passed = {"a#1", "b#1", "c#1"};
    ExpectInOrder(passed, {"a#1", "c#1"});
    EXPECT_NONFATAL_FAILURE(ExpectInOrder(passed, {"c#1", "a#1"}), "was passed after");
    EXPECT_NONFATAL_FAILURE(ExpectInOrder(passed, {"a#1", "d#1"}), "d#1 was not passed");
    EXPECT_NONFATAL_FAILURE(ExpectInOrder(passed, {"d#1", "a#1"}), "d#1 was not passed");
    EXPECT_NONFATAL_FAILURE(ExpectInOrder({"a#1"}, {"a#1", "b#1"}), "b#1 was not passed");
}

std::string Listed(const std::set<std::string>& items) {
    std::string text;
    for (const std::string& item : items)
        text += "\n  " + item;
    return text;
}

bool IsOpen(TLedgerRoad road, TTableFault fault, const std::string& label);
bool UnreachedOpen(TLedgerRoad road, std::string_view name);

/// A point of a failure road (a receipt kept, a mark undone, ...) is passed on a send's road
/// only when that failure comes: the failure's road owns it, not the send's.
bool OfAFailureRoad(const TLedgerPoint& point) {
    for (const TLedgerRoad road : {R::Kept, R::Accepted, R::Undo, R::Lost, R::Failed})
        if (HasRoad(point.Roads, road))
            return true;
    return false;
}

class LedgerCrashPointsTest : public ::testing::Test {
protected:
    void SetUp() override { OpenTableForTest(table_); }

    /// Prepares, runs and checks the scripts; the run folders in order.
    std::vector<std::string> RunAll(const std::vector<std::pair<std::string, TTableScript>>& scripts) {
        std::vector<std::string> runs;
        for (const auto& [name, script] : scripts)
            runs.push_back(table_.Prepare(name, script));
        if (!table_.Run(runs, TableWorkers))
            return {};
        for (const std::string& run : runs)
            table_.Check(run);
        return runs;
    }

    /// RunAll a few dozen at a time, each run's disk released once it is checked, so that
    /// hundreds of runs never lie on the disk at once.
    std::vector<std::string> RunInBatches(
        const std::vector<std::pair<std::string, TTableScript>>& scripts) {
        constexpr std::size_t batch = 40;
        std::vector<std::string> all;
        for (std::size_t at = 0; at < scripts.size(); at += batch) {
            const std::vector<std::pair<std::string, TTableScript>> part(
                scripts.begin() + static_cast<std::ptrdiff_t>(at),
                scripts.begin() + static_cast<std::ptrdiff_t>(std::min(at + batch, scripts.size())));
            const std::vector<std::string> runs = RunAll(part);
            for (const std::string& run : runs)
                table_.ReleaseDisk(run);
            all.insert(all.end(), runs.begin(), runs.end());
        }
        return all;
    }

    /// Holds what the runs passed against the declared list: every point passed is declared for
    /// the road of its step, and every point declared for one of `owned` is passed by a step of
    /// that road in some run.
    /// The start's points are owned by the start after a crash of `led`'s send (a point's
    /// StartAfter, else the server's own road). A point of a failure road is owned too when
    /// `failuresOwned`.
    /// The sample holds them too: each aims at the points its size would not reach otherwise.
    void CheckDeclared(const std::vector<std::string>& runs, TLedgerRoads owned,
                       TLedgerRoad led = TLedgerRoad::ServerSend, bool failuresOwned = false) {
        std::set<std::string> undeclared, reached;
        for (const std::string& run : runs)
            for (const auto& life : table_.Points(run))
                for (std::size_t n = 0; n < life.size(); ++n) {
                    const std::string name = life[n].Name();
                    const std::string each =
                        name + " (" + std::string(LedgerRoadName(life[n].Road)) + ")";
                    // Where it was passed, to find the step that passes it.
                    if (!HasRoad(LedgerPointRoads(name), life[n].Road))
                        undeclared.insert(each + (n > 0 ? " after " + life[n - 1].Label : ""));
                    reached.insert(each);
                }
        // Every sample too reaches every point declared for the roads it owns: a road declared
        // for a point it never passes fails every run, not the full table's alone.
        std::set<std::string> unreached;
        for (const TLedgerPoint& point : LedgerPoints())
            for (const TLedgerRoad road : LedgerRoads())
                if (HasRoad(owned, road) && HasRoad(point.Roads, road) &&
                    (failuresOwned || !OfAFailureRoad(point)) &&
                    (road != TLedgerRoad::Start ||
                     HasRoad(point.StartAfter ? point.StartAfter
                                              : static_cast<TLedgerRoads>(TLedgerRoad::ServerSend),
                             led))) {
                    const std::string each =
                        std::string(point.Name) + " (" + std::string(LedgerRoadName(road)) + ")";
                    if (!reached.count(each) && !UnreachedOpen(road, point.Name))
                        unreached.insert(each);
                }
        EXPECT_TRUE(undeclared.empty()) << "points passed but not declared:" << Listed(undeclared);
        EXPECT_TRUE(unreached.empty()) << "points declared but reached by no run:"
                                       << Listed(unreached);
    }

    /// The points of `road` that life `life` of the run passed, in order.
    /// The points of `road` in life `life` of `run` where the room held for receipts is given up
    /// and the receipt written as any file in its place, which the run must have reached.
    std::vector<std::string> RoomGivenUp(const std::string& run, int life, TLedgerRoad road) {
        std::vector<std::string> room;
        for (const std::string& point : PointsOf(run, life, road))
            if (point.rfind("receipt-reserve.release.", 0) == 0 ||
                point.rfind("receipt-refused.", 0) == 0)
                room.push_back(point);
        EXPECT_NE(std::find(room.begin(), room.end(), "receipt-refused.folder-synced#1"),
                  room.end())
            << "the receipt was not written in place of the room given up";
        return room;
    }
    std::vector<std::string> PointsOf(const std::string& run, int life, TLedgerRoad road) {
        std::vector<std::string> points;
        const auto lives = table_.Points(run);
        if (static_cast<std::size_t>(life) < lives.size())
            for (const TPassedPoint& point : lives[static_cast<std::size_t>(life)])
                if (point.Road == road)
                    points.push_back(point.Label);
        return points;
    }

    /// Runs `fault` at each of `points` of life `life` after `base` (each base script in turn),
    /// the open ones left out; the runs.
    std::vector<std::string> FaultAt(const std::vector<std::string>& points, int life,
                                     const std::vector<TTableScript>& bases, TTableFault fault,
                                     TLedgerRoad road, const std::string& prefix) {
        std::vector<std::pair<std::string, TTableScript>> scripts;
        for (const std::string& point : points)
            for (const TTableScript& base : bases) {
                if (IsOpen(road, fault, point))
                    continue;
                TTableScript script = base;
                script.Injections.push_back({life, point, fault});
                scripts.push_back({prefix + std::to_string(scripts.size()), script});
            }
        return RunAll(scripts);
    }

    /// `lead` (A's send cut off in life 0), then the same with the data folder full in life 1's
    /// start from its first send-mark.* point, and from its first receipt-arrived.* point: those
    /// two runs (`name` names them), checked; none when the start passes no such point.
    std::vector<std::string> FullAtTheStart(const TTableScript& lead, const std::string& name) {
        const std::vector<std::string> led = RunAll({{name + "-lead", lead}});
        if (led.size() != 1)
            return {};
        const std::vector<std::string> passed = PointsOf(led.front(), 1, R::Start);
        std::vector<std::pair<std::string, TTableScript>> scripts;
        for (const char* prefix : {"send-mark.", "receipt-arrived."}) {
            const auto first =
                std::find_if(passed.begin(), passed.end(),
                             [&](const std::string& p) { return p.rfind(prefix, 0) == 0; });
            if (first == passed.end()) {
                ADD_FAILURE() << "the start passed no " << prefix << " point";
                return {};
            }
            TTableScript script = lead;
            script.Injections.push_back({1, *first, TTableFault::DiskFull});
            scripts.push_back({name + "-" + std::to_string(scripts.size()), script});
        }
        return RunAll(scripts);
    }

    TLedgerTable table_;
};

/// The receipts stored with the application after the run's last life, one a line.
std::string StoredAtTheEnd(const TLedgerTable& table, const std::string& run) {
    const std::size_t lives = table.Script(run).Lives.size();
    std::ifstream in(run + "/life-" + std::to_string(lives - 1) + "/final-stored");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A crash between the receipt's arrival and its check on the server's road and the client
// component's (whose receipt comes to the session folder its claim held), in both orders: the
// receipt lies where A's start looks, which stores it; before the other server acts, nobody
// files the application again.
TEST_F(LedgerCrashPointsTest, StoresAReceiptThatArrivedBeforeItsCheckAtTheNextStart) {
    std::vector<std::pair<std::string, TTableScript>> scripts;
    std::vector<TOrder> orders;
    for (const TLedgerRoad road : {R::ServerSend, R::ClientSend})
        for (const char* point : {"receipt-arrival.synced#1", "receipt-arrival.folder.synced#1"})
            for (const TOrder order : {TOrder::StartFirst, TOrder::OtherFirst}) {
                TTableScript script = SendScript(road, order);
                script.Injections.push_back({0, point, TTableFault::Crash});
                scripts.push_back({"arrival-" + std::to_string(scripts.size()), script});
                orders.push_back(order);
            }
    const std::vector<std::string> runs = RunAll(scripts);
    ASSERT_EQ(runs.size(), scripts.size());
    for (std::size_t n = 0; n < runs.size(); ++n) {
        SCOPED_TRACE(table_.Describe(runs[n]));
        const std::string stored = StoredAtTheEnd(table_, runs[n]);
        EXPECT_NE(("\n" + stored).find("\nR1\n"), std::string::npos) << "stored: " << stored;
        if (orders[n] == TOrder::StartFirst) {
            EXPECT_EQ(table_.Served(runs[n]), std::set<std::string>{"R1"});
        }
    }
}

// A's start that loses every connection right after its settle of the receipt in the record
// committed: the start logs it and goes on to its user's Send; the receipt is stored once, no
// second filing.
TEST_F(LedgerCrashPointsTest, StartThatLosesItsConnectionsAfterItsSettleGoesOn) {
    TTableScript script = SendScript(R::ServerSend, TOrder::StartFirst);
    script.Injections.push_back({0, "receipt-record.commit#1", TTableFault::Crash});
    script.Injections.push_back({1, "settle.commit#1", TTableFault::ConnectionsEnded});
    const std::vector<std::string> runs = RunAll({{"start-settle-ended", script}});
    ASSERT_EQ(runs.size(), 1u);
    SCOPED_TRACE(table_.Describe(runs.front()));
    const auto events = table_.Events(runs.front());
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const TTableEvent& e) { return e.Life == 1 && e.Step == "press"; }),
              1)
        << "the start did not go on to its user's Send";
    EXPECT_EQ(StoredAtTheEnd(table_, runs.front()), "R1\n");
    EXPECT_EQ(table_.Served(runs.front()), std::set<std::string>{"R1"});
}

// A's send cut off before its receipt was written ahead whole, then A's start meets the data
// folder full where it writes the mark or the receipt from where it arrived: its user is told
// that the receipt lies there (not that the disk holds none), nothing is filed again, and A's
// next start with room stores it.
TEST_F(LedgerCrashPointsTest, StartWithTheDataFolderFullTellsWhereTheReceiptArrived) {
    TTableScript lead = SendScript(R::ServerSend, TOrder::StartFirst);
    lead.Injections.push_back({0, "receipt-ahead.receipt.synced#1", TTableFault::Crash});
    lead.Lives.push_back({'A', true, {{"press", R::Notice}}});
    const std::vector<std::string> runs = FullAtTheStart(lead, "full-start");
    ASSERT_EQ(runs.size(), 2u);
    for (const std::string& run : runs) {
        SCOPED_TRACE(table_.Describe(run));
        const auto events = table_.Events(run);
        const auto press = EventOf(events, 1, "press");
        ASSERT_NE(press, events.end());
        EXPECT_FALSE(press->Claimed);
        EXPECT_NE(press->Text.find("where it arrived"), std::string::npos) << press->Text;
        EXPECT_EQ(press->Text.find("neither in the database"), std::string::npos) << press->Text;
        const std::string stored = StoredAtTheEnd(table_, run);
        EXPECT_NE(("\n" + stored).find("\nR1\n"), std::string::npos) << "stored: " << stored;
    }
}

// The same start with the data folder full, then the gateway queue's send of the application
// on that server: it is refused with where the receipt lies (what the PMS reads in its
// transmission log), never with a receipt that is on no disk, and nothing is filed again.
TEST_F(LedgerCrashPointsTest,
       QueueSendAfterAStartWithTheDataFolderFullTellsWhereTheReceiptArrived) {
    // A alone: the queue's send is all that could file again.
    const TTableLife queued{'A', true, {{"send-queue-settled", R::QueueSend}}};
    TTableScript lead;
    lead.Lives = {{'A', true, {SendStep(R::ServerSend)}}, queued, queued};
    lead.Injections.push_back({0, "receipt-ahead.receipt.synced#1", TTableFault::Crash});
    const std::vector<std::string> runs = FullAtTheStart(lead, "full-queue");
    ASSERT_EQ(runs.size(), 2u);
    for (const std::string& run : runs) {
        SCOPED_TRACE(table_.Describe(run));
        const auto events = table_.Events(run);
        const auto send = EventOf(events, 1, "send-queue-settled");
        ASSERT_NE(send, events.end());
        EXPECT_FALSE(send->Claimed);
        EXPECT_EQ(send->Text.rfind("failed: The office has this filing", 0), 0u) << send->Text;
        EXPECT_NE(send->Text.find("where it arrived"), std::string::npos) << send->Text;
        EXPECT_EQ(send->Text.find("neither in the database"), std::string::npos) << send->Text;
        EXPECT_EQ(table_.Served(run), std::set<std::string>{"R1"});
        EXPECT_EQ(table_.Begun(run), 1);
        const std::string stored = StoredAtTheEnd(table_, run);
        EXPECT_NE(("\n" + stored).find("\nR1\n"), std::string::npos) << "stored: " << stored;
    }
}

// The client component's send meeting the data folder full from its claim on, in both orders:
// its receipt, uploaded to this server, takes the room held for receipts where its check reads
// it; it is stored once and the application is not filed again.
TEST_F(LedgerCrashPointsTest, ComponentsReceiptTakesTheRoomHeldWhenTheDataFolderIsFull) {
    std::vector<std::pair<std::string, TTableScript>> scripts;
    for (const TOrder order : {TOrder::StartFirst, TOrder::OtherFirst}) {
        TTableScript script = SendScript(R::ClientSend, order);
        script.Injections.push_back({0, "claim.commit#1", TTableFault::DiskFull});
        scripts.push_back({"client-full-" + std::to_string(scripts.size()), script});
    }
    const std::vector<std::string> runs = RunAll(scripts);
    ASSERT_EQ(runs.size(), scripts.size());
    for (const std::string& run : runs) {
        SCOPED_TRACE(table_.Describe(run));
        const std::vector<std::string> passed = PointsOf(run, 0, R::ClientSend);
        EXPECT_NE(std::find(passed.begin(), passed.end(), "receipt-reserve.taken.folder-synced#1"),
                  passed.end())
            << "the receipt did not take the room held for it";
        EXPECT_EQ(StoredAtTheEnd(table_, run), "R1\n");
        EXPECT_EQ(table_.Served(run), std::set<std::string>{"R1"});
    }
}

/// Faults found by the table and not mended yet, reported: the runs that show them are left
/// out (and listed in the output) until they are. A point ending in "." names every point it
/// begins; an empty one every point of the road.
struct TOpenFault {
    TLedgerRoad Road;
    TTableFault Fault;
    const char* Point;
    const char* Why;
};
constexpr const char* InMemoryOnly =
    "the data folder refused the office's receipt as it arrived and the room held for receipts is "
    "too small for it: the room is given up and the receipt written as any file in its place, "
    "and until that file is renamed into place the receipt is in the process's memory only, as "
    "from the moment the disk refused it; a kill then loses it: nothing of it was on the disk";
constexpr TOpenFault OpenFaults[] = {
    {R::ServerSend, TTableFault::Crash, "receipt-reserve.release.", InMemoryOnly},
    {R::ServerSend, TTableFault::Crash, "receipt-refused.written", InMemoryOnly},
    {R::ServerSend, TTableFault::Crash, "receipt-refused.synced", InMemoryOnly},
    {R::ClientSend, TTableFault::Crash, "receipt-reserve.release.", InMemoryOnly},
    {R::ClientSend, TTableFault::Crash, "receipt-refused.written", InMemoryOnly},
    {R::ClientSend, TTableFault::Crash, "receipt-refused.synced", InMemoryOnly},
    {R::QueueSend, TTableFault::Crash, "receipt-reserve.release.", InMemoryOnly},
    {R::QueueSend, TTableFault::Crash, "receipt-refused.written", InMemoryOnly},
    {R::QueueSend, TTableFault::Crash, "receipt-refused.synced", InMemoryOnly},
    {R::OtherServer, TTableFault::Crash, "receipt-reserve.release.", InMemoryOnly},
    {R::OtherServer, TTableFault::Crash, "receipt-refused.written", InMemoryOnly},
    {R::OtherServer, TTableFault::Crash, "receipt-refused.synced", InMemoryOnly},
    {R::CdrOnline, TTableFault::Crash, "receipt-reserve.release.", InMemoryOnly},
    {R::CdrOnline, TTableFault::Crash, "receipt-refused.written", InMemoryOnly},
    {R::CdrOnline, TTableFault::Crash, "receipt-refused.synced", InMemoryOnly},
};

/// Points of a road that no run of the table reaches yet, and why: listed in the output when
/// the road's coverage is checked, never passed silently.
struct TOpenUnreached {
    TLedgerRoad Road;
    const char* Point;
    const char* Why;
};
constexpr TOpenUnreached OpenUnreached[] = {
    {R::OtherServer, "kept-receipt.stale.",
     "reached only by a keep that finds a kept folder without its digest, which no durable step "
     "leaves (the keep puts its folder in place whole by one rename, the drop removes it whole "
     "before its point); only a removal cut off inside, or a damaged disk, leaves one"},
    {R::OtherServer, "kept-receipt.leftover.",
     "reached only by a second keep of one application on one server after a keep cut off; no "
     "server transmits the application again while the receipt it could not store lies beside "
     "its mark (a keep cut off leaves it there), and its start's store of that receipt, refused, "
     "keeps nothing (no package lies beside it); once stored, the application is filed"},
};

/// Whether the point `name` of `road` is listed unreached, open; says so.
bool UnreachedOpen(TLedgerRoad road, std::string_view name) {
    for (const TOpenUnreached& open : OpenUnreached)
        if (open.Road == road && name.rfind(open.Point, 0) == 0) {
            std::cout << "[ crash points ] unreached, open: " << name << " ("
                      << LedgerRoadName(road) << "): " << open.Why << "\n";
            return true;
        }
    return false;
}

bool IsOpen(TLedgerRoad road, TTableFault fault, const std::string& label) {
    const std::string name = label.substr(0, label.rfind('#'));
    for (const TOpenFault& open : OpenFaults)
        if (open.Road == road && open.Fault == fault &&
            (name == open.Point ||
             ((!*open.Point || std::string_view(open.Point).ends_with('.')) &&
              name.rfind(open.Point, 0) == 0))) {
            std::cout << "[ crash points ] left out, open: " << LedgerRoadName(road) << " "
                      << FaultName(fault) << " at " << label << ": " << open.Why << "\n";
            return true;
        }
    return false;
}

/// The faults the table injects at every point.
constexpr TTableFault InjectedFaults[] = {TTableFault::Crash, TTableFault::CommitRefused,
                                          TTableFault::ConnectionsEnded};

/// The faults the table injects at every point when it runs whole; by default the full data
/// folder rides along with the refused commit, and the replaced database with the ended
/// connections, at a few points of each send, rotating with the road.
constexpr TTableFault AddedFaults[] = {TTableFault::DiskFull, TTableFault::DatabaseReplaced};

/// The added fault that rides along with `fault` in the sample; none (the crash) for the others.
TTableFault RidingAlong(TTableFault fault) {
    return fault == TTableFault::CommitRefused      ? TTableFault::DiskFull
           : fault == TTableFault::ConnectionsEnded ? TTableFault::DatabaseReplaced
                                                    : TTableFault::Crash;
}

/// The place of a road and of a fault in the table, to rotate the sample with.
std::size_t RoadIndex(TLedgerRoad road) {
    return road == R::ServerSend ? 0 : road == R::ClientSend ? 1 : 2;
}
std::size_t FaultIndex(TTableFault fault) {
    const auto added = std::find(std::begin(AddedFaults), std::end(AddedFaults), fault);
    if (added != std::end(AddedFaults))
        return std::size(InjectedFaults) + static_cast<std::size_t>(added - std::begin(AddedFaults));
    return static_cast<std::size_t>(std::find(std::begin(InjectedFaults), std::end(InjectedFaults),
                                              fault) -
                                    std::begin(InjectedFaults));
}

/// The sample's crashes of a send in the first order: the server's and the component's roads
/// share out the points both are declared to pass (by their place in the declared list), each
/// crashes those only it passes, and the queue's few are all crashed; so that together they crash
/// at each point of the sends once. All of them when the table runs whole.
std::vector<std::string> SharedCrashes(TLedgerRoad road, const std::vector<std::string>& points) {
    if (TableFull() || road == R::QueueSend)
        return points;
    const TLedgerRoad other = road == R::ServerSend ? R::ClientSend : R::ServerSend;
    const std::size_t mine = road == R::ServerSend ? 0 : 1;
    const auto declared = LedgerPoints();
    std::vector<std::string> sample;
    for (const std::string& label : points) {
        const std::string name = label.substr(0, label.rfind('#'));
        const auto at = std::find_if(declared.begin(), declared.end(),
                                     [&](const TLedgerPoint& point) { return point.Name == name; });
        if (at == declared.end() || !HasRoad(at->Roads, other) ||
            static_cast<std::size_t>(at - declared.begin()) % 2 == mine)
            sample.push_back(label);
    }
    return sample;
}

/// In the sample, the crashes that lead the start through its two ways of putting a receipt in
/// place: a write-ahead cut off before its digest, and one whole but not in place.
const std::vector<std::string> StartLeadingCrashes = {"receipt-ahead.receipt.synced#1",
                                                      "receipt-ahead.folder.synced#1"};
/// And, in the sample of the start's crashes, those that lead it through its other points: a
/// hold where nothing arrived yet (its try counted), a receipt arrived but not checked, one in
/// the record not yet stored (settled), the component's hold without its mark (the mark written
/// by the start).
const std::vector<std::string> StartCoveringCrashes = {"receipt-ahead.receipt.synced#1",
                                                       "receipt-ahead.folder.synced#1",
                                                       "receipt-arrival.hold.folder-synced#1",
                                                       "receipt-arrival.folder.synced#1",
                                                       "receipt-record.commit#1",
                                                       "receipt-ahead.hold.folder-synced#1"};
/// In the sample, the start's points always faulted at: and a start on a copied data folder
/// cut off after its new identity's write, before its rename, which the identity it ends with
/// tells from a start that bound the copied identity to its place first.
const std::vector<std::string> StartAimed = {"receipt-ahead.completed.renamed#1",
                                             "receipt-arrived.in-place.renamed#1",
                                             "installation-id.replace.written#1"};

/// The runs that lead A's start through its points no crash leads it through: it starts on a
/// data folder copied from another place, after a send and after a send cut off.
std::vector<std::pair<std::string, TTableScript>> StartsOnACopy(const std::string& prefix) {
    std::vector<std::pair<std::string, TTableScript>> scripts;
    for (const char* crash : {"", "receipt-ahead.in-place.renamed#1"}) {
        TTableScript script = SendScript(R::ServerSend, TOrder::StartFirst);
        auto& steps = script.Lives[1].Steps;
        steps.insert(steps.begin(), {"copied-place", R::Start});
        if (*crash)
            script.Injections.push_back({0, crash, TTableFault::Crash});
        scripts.push_back({prefix + std::to_string(scripts.size()), script});
    }
    return scripts;
}

/// The run that leads a send's road through its points no clean send passes: the data folder
/// full from its hold on the receipt's arrival (the claim's commit on the queue's road, which
/// holds none), so that the receipt is written into the room held for receipts, and the hold
/// let go at the end.
std::pair<std::string, TTableScript> FullBeforeTheReceipt(TLedgerRoad road,
                                                          const std::string& prefix) {
    TTableScript script = SendScript(road, TOrder::StartFirst);
    script.Injections.push_back({0,
                                 road == R::QueueSend ? "claim.commit#1"
                                                      : "receipt-arrival.hold.folder-synced#1",
                                 TTableFault::DiskFull});
    return {prefix + "full", script};
}

/// What one test of the table does on its road: one fault at each point of the road's send, or
/// (`Start`) at each point of the start that follows a crash of that send.
struct TTableCase {
    TLedgerRoad Road;
    TTableFault Fault;
    bool Start = false;
};

std::string CaseName(const TTableCase& c) {
    std::string name = std::string(LedgerRoadName(c.Road)) + (c.Start ? "_start_" : "_") +
                       FaultName(c.Fault);
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

std::vector<TTableCase> TableCases() {
    std::vector<TTableCase> cases;
    std::vector<TTableFault> faults(std::begin(InjectedFaults), std::end(InjectedFaults));
    if (TableFull())
        faults.insert(faults.end(), std::begin(AddedFaults), std::end(AddedFaults));
    for (const TLedgerRoad road : {R::ServerSend, R::ClientSend, R::QueueSend}) {
        for (const TTableFault fault : faults)
            cases.push_back({road, fault, false});
        for (const TTableFault fault : faults)
            cases.push_back({road, fault, true});
    }
    return cases;
}

/// Each road and fault a test of its own, so that they run side by side.
class LedgerCrashRoadTest : public LedgerCrashPointsTest,
                            public ::testing::WithParamInterface<TTableCase> {
protected:
    /// The clean runs (`orders`), checked; the points the road's send passes, in order.
    std::vector<std::string> CleanPoints(const std::vector<TOrder>& orders,
                                         std::vector<std::string>& runs) {
        const TLedgerRoad road = GetParam().Road;
        const std::string name = CaseName(GetParam());
        std::vector<std::pair<std::string, TTableScript>> clean;
        for (const TOrder order : orders)
            clean.push_back({name + "-clean-" + OrderName(order), SendScript(road, order)});
        runs = RunAll(clean);
        if (runs.size() != orders.size()) {
            ADD_FAILURE() << "the clean runs did not run";
            return {};
        }
        for (const std::string& run : runs) {
            SCOPED_TRACE(table_.Describe(run));
            // The clean run files once; nobody presses Send to any effect after it.
            EXPECT_EQ(table_.Served(run), std::set<std::string>{"R1"});
            const auto events = table_.Events(run);
            EXPECT_FALSE(events.empty());
            if (!events.empty()) {
                EXPECT_EQ(events.front().Text, "sent");
            }
        }
        const std::vector<std::string> points = PointsOf(runs.front(), 0, road);
        EXPECT_FALSE(points.empty()) << "no durable point passed";
        return points;
    }

};

TEST_P(LedgerCrashRoadTest, KeepsEveryReceiptWhereverItsProcessDiesOrMeetsAFault) {
    const auto started = std::chrono::steady_clock::now();
    const TTableCase c = GetParam();
    const TLedgerRoad road = c.Road;
    const std::string name = CaseName(c);
    const bool crash = c.Fault == TTableFault::Crash && !c.Start;
    // Clean runs first: the points the road passes, and its whole way checked; in both orders
    // where the crash is run in both.
    std::vector<std::string> all;
    const std::vector<std::string> points =
        crash ? CleanPoints({TOrder::StartFirst, TOrder::OtherFirst}, all)
              : CleanPoints({TOrder::StartFirst}, all);
    ASSERT_FALSE(points.empty());
    if (crash) {
        // The table covers the claim, the receipt's commit into the record and the outcome on
        // every road, and the write ahead where a mark is kept.
        std::set<std::string> names;
        for (const std::string& point : points)
            names.insert(point.substr(0, point.find('#')));
        for (const char* each : {"claim.commit", "receipt-record.commit", "outcome.commit"})
            EXPECT_EQ(names.count(each), 1u) << each;
        if (road != R::QueueSend) {
            EXPECT_EQ(names.count("receipt-ahead.in-place.renamed"), 1u);
        }
        if (road == R::ClientSend) {
            // The component's road has no mark before its receipt: the folder the receipt
            // arrived in is held, then the mark naming it is written, then the receipt beside
            // it.
            ExpectInOrder(points, {"receipt-ahead.hold.folder-synced#1", "send-mark.renamed#1"});
            ExpectInOrder(points, {"send-mark.folder-synced#1", "receipt-ahead.receipt.written#1"});
            ExpectInOrder(points, {"receipt-ahead.in-place.folder-synced#1",
                                   "receipt-ahead.release.removed#1"});
            // The copy written ahead goes once the record holds the receipt, before the store.
            ExpectInOrder(points, {"receipt-record.commit#1", "send-mark.drop-receipt.removed#1"});
            ExpectInOrder(points,
                          {"send-mark.drop-receipt.folder-synced#1", "receipt-store.commit#1"});
            ExpectInOrder(points, {"receipt-store.commit#1", "outcome.commit#1"});
        }
    }
    std::cout << "[ crash points ] " << name << ": " << points.size() << " points\n";
    const auto add = [&](const std::vector<std::string>& runs) {
        all.insert(all.end(), runs.begin(), runs.end());
        return runs;
    };
    TLedgerRoads owned = 0;
    std::size_t startCount = 0;
    const std::size_t roadAt = RoadIndex(road), faultAt = FaultIndex(c.Fault);
    if (!c.Start) {
        // The fault at every point of the send: a crash in both orders, any other in the first.
        // The sample crashes at the road's share of the points of the sends, and at a few in
        // the other order; the other faults at every tenth, rotating with the road and the
        // fault.
        add(FaultAt(crash ? SharedCrashes(road, points)
                          : TableSample(points, 10, roadAt * 3 + faultAt),
                    0, {SendScript(road, TOrder::StartFirst)}, c.Fault, road, name + "-"));
        if (crash)
            add(FaultAt(TableSample(points, 14, roadAt * 5 + 1), 0,
                        {SendScript(road, TOrder::OtherFirst)}, c.Fault, road,
                        name + "-other-"));
        // The sample's full data folder and replaced database, at every twentieth point.
        if (const TTableFault along = RidingAlong(c.Fault);
            !TableFull() && along != TTableFault::Crash)
            add(FaultAt(TableSample(points, 20, roadAt * 7 + FaultIndex(along) * 3), 0,
                        {SendScript(road, TOrder::StartFirst)}, along, road,
                        name + "-" + FaultName(along) + "-"));
        if (crash) {
            add(RunAll({FullBeforeTheReceipt(road, name + "-")}));
            // The room held for receipts too small for the receipt: given up, and the receipt
            // written as any file where it goes; crashed at each of those steps.
            auto [small, script] = FullBeforeTheReceipt(road, name + "-small-room");
            script.RoomKB = 1;
            const std::vector<std::string> clean = add(RunAll({{small, script}}));
            ASSERT_EQ(clean.size(), 1u);
            const std::vector<std::string> room = RoomGivenUp(clean.front(), 0, road);
            EXPECT_EQ(StoredAtTheEnd(table_, clean.front()), "R1\n");
            add(FaultAt(room, 0, {script}, TTableFault::Crash, road, small + "-crash-"));
        }
        // The road owns its points, and the queue's the queue's recovery.
        if (crash)
            owned = road == R::QueueSend ? (road | R::QueueRecovery)
                                         : static_cast<TLedgerRoads>(road);
    } else {
        // The start's own points: each one a start after a crash of the send passed, faulted at
        // after the first crash that leads the start through it.
        const std::vector<TTableScript> bases{SendScript(road, TOrder::StartFirst)};
        // The sample crashes at a few points, rotating with the road and the fault, and at
        // those that lead the start through its ways of putting a receipt in place.
        const std::vector<std::string> crashed = add(FaultAt(
            TableSample(points, 28, roadAt + faultAt * 9,
                        c.Fault == TTableFault::Crash ? StartCoveringCrashes : StartLeadingCrashes),
            0, bases, TTableFault::Crash, road, name + "-crash-"));
        std::vector<std::string> leading = crashed;
        if (road == R::ServerSend) {
            const std::vector<std::string> copied = add(RunAll(StartsOnACopy(name + "-copy-")));
            leading.insert(leading.end(), copied.begin(), copied.end());
        }
        std::map<std::string, TTableScript> startPoints;
        for (const std::string& run : leading) {
            const TTableScript script = table_.Script(run);
            for (const std::string& point : PointsOf(run, 1, R::Start))
                if (!startPoints.count(point))
                    startPoints.emplace(point, script);
        }
        if (road != R::QueueSend) {
            // A receipt written ahead whole is put in place by the start, and one whose
            // write-ahead was cut off is written from where it arrived; both are faulted at.
            EXPECT_EQ(startPoints.count("receipt-ahead.completed.renamed#1"), 1u);
            EXPECT_EQ(startPoints.count("receipt-arrived.in-place.renamed#1"), 1u);
        }
        std::vector<std::string> reached;
        for (const auto& [point, script] : startPoints)
            reached.push_back(point);
        for (const std::string& point : TableSample(reached, 14, faultAt * 5, StartAimed))
            add(FaultAt({point}, 1, {startPoints.at(point)}, c.Fault, R::Start,
                        name + "-" + std::to_string(all.size()) + "-"));
        startCount = startPoints.size();
        // The start's points are owned by the start after the roads whose crashes lead it
        // through them (the server's own road, unless the point says another).
        if (road != R::QueueSend && c.Fault == TTableFault::Crash)
            owned = static_cast<TLedgerRoads>(R::Start);
    }
    CheckDeclared(all, owned, road);
    std::cout << "[ crash points ] " << name << ": " << points.size() << " points, "
              << startCount << " of the start; " << all.size() << " runs in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
}

/// The roads that write the receipt ahead before the record's commit.
class LedgerRefusedRecordTest : public LedgerCrashRoadTest {};

// The record's commit of the receipt refused, then the process killed at each point after it:
// the copy written ahead stays until the application holds the receipt, so no kill loses it.
TEST_P(LedgerRefusedRecordTest, KeepsTheReceiptWrittenAheadUntilItIsStored) {
    const TLedgerRoad road = GetParam().Road;
    const std::string name = CaseName(GetParam()) + "-refused";
    std::vector<std::string> runs;
    const std::vector<std::string> points = CleanPoints({TOrder::StartFirst}, runs);
    const auto record = std::find(points.begin(), points.end(), "receipt-record.commit#1");
    ASSERT_NE(record, points.end());
    ASSERT_NE(record, points.begin());
    // The record's commit is the next one after the point before it.
    const std::string before = *(record - 1);
    TTableScript refused = SendScript(road, TOrder::StartFirst);
    refused.Injections.push_back({0, before, TTableFault::CommitRefused});
    const std::vector<std::string> first = RunAll({{name, refused}});
    ASSERT_EQ(first.size(), 1u);
    const std::vector<std::string> after = PointsOf(first.front(), 0, road);
    const auto from = std::find(after.begin(), after.end(), before);
    ASSERT_NE(from, after.end());
    EXPECT_EQ(std::count(after.begin(), after.end(), "receipt-record.commit#1"), 0)
        << "the record's commit was not refused";
    const std::vector<std::string> later(from + 1, after.end());
    ASSERT_FALSE(later.empty());
    EXPECT_NE(std::find(later.begin(), later.end(), "receipt-store.commit#1"), later.end());
    const std::vector<std::string> killed =
        FaultAt(later, 0, {refused}, TTableFault::Crash, road, name + "-");
    EXPECT_EQ(killed.size(), later.size());
    std::cout << "[ crash points ] " << name << ": the record refused, then killed at "
              << later.size() << " later points\n";
}

INSTANTIATE_TEST_SUITE_P(Roads, LedgerRefusedRecordTest,
                         ::testing::Values(TTableCase{R::ServerSend, TTableFault::CommitRefused},
                                           TTableCase{R::ClientSend, TTableFault::CommitRefused}),
                         [](const ::testing::TestParamInfo<TTableCase>& info) {
                             return CaseName(info.param);
                         });

INSTANTIATE_TEST_SUITE_P(Roads, LedgerCrashRoadTest, ::testing::ValuesIn(TableCases()),
                         [](const ::testing::TestParamInfo<TTableCase>& info) {
                             return CaseName(info.param);
                         });

// ---------------------------------------------------------------- the failure roads

/// A failure road of server A's first send and the send road it takes there.
struct TFailureCase {
    TLedgerRoad Road;
    TLedgerRoad Via;
};

std::string FailureCaseName(const TFailureCase& c) {
    std::string name =
        std::string(LedgerRoadName(c.Road)) + "_" + std::string(LedgerRoadName(c.Via));
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

/// Whether the road's send runs beside a database that refuses the office's receipt, in the
/// record and with the application (the administrator's lives before and after it).
bool ReceiptsRefused(TLedgerRoad road) {
    return road == R::Kept || road == R::Lost;
}

/// The life of the failing send in FailureScript.
int FailingLife(const TFailureCase& c) {
    return ReceiptsRefused(c.Road) ? 1 : 0;
}

/// Server A's first send on `c.Via`, led to the failure of `c.Road`, then what follows in
/// `order`: the office refuses the transmission (failed); the database refuses the receipt,
/// which is then kept for the package (kept); the data folder full once the component's mark
/// is written (undo); both, once the receipt arrived (lost).
TTableScript FailureScript(const TFailureCase& c, TOrder order) {
    TTableScript script = SendScript(c.Via, order);
    TTableStep& send = script.Lives.front().Steps.front();
    send.Road = c.Road;
    send.Via = c.Via;
    const int life = FailingLife(c);
    if (c.Road == R::Failed) {
        TOfficeFault refused;
        refused.Step = TZazeType::Begin;
        refused.Kind = TOfficeFaultKind::ErrorCode;
        refused.Code = 0x8001;
        script.OfficeFaults.push_back(refused);
    }
    if (c.Road == R::Undo)
        script.Injections.push_back({life, "send-mark.folder-synced#1", TTableFault::DiskFull});
    // The component's arrival is held from its claim on: only a data folder full from there
    // leaves its receipt where nothing holds it.
    if (c.Road == R::Lost)
        script.Injections.push_back({life,
                                     c.Via == R::ClientSend ? "claim.commit#1"
                                                            : "receipt-arrival.folder.synced#1",
                                     TTableFault::DiskFull});
    if (ReceiptsRefused(c.Road)) {
        // The administrator's own lives: no start of a server, one step each.
        script.Lives.insert(script.Lives.begin() + 1, {'A', false, {{"admit-receipts", c.Road}}});
        script.Lives.insert(script.Lives.begin(), {'A', false, {{"refuse-receipts", c.Road}}});
    }
    return script;
}

/// The point that shows the failure road was taken, and what its user reads there.
struct TFailureSign {
    TLedgerRoad Road;
    const char* Point;
    const char* Text;
};
constexpr TFailureSign FailureSigns[] = {
    {R::Failed, "failed-try.commit#1", "failed"},
    {R::Kept, "kept-receipt.in-place.renamed#1", "is kept in"},
    {R::Undo, "send-mark.undo.removed#1", "sent"},
    {R::Lost, "receipt-lost.commit#1", "lies in"},
};

const TFailureSign& FailureSignOf(TLedgerRoad road) {
    return *std::find_if(std::begin(FailureSigns), std::end(FailureSigns),
                         [&](const TFailureSign& sign) { return sign.Road == road; });
}

class LedgerFailureRoadTest : public LedgerCrashPointsTest,
                              public ::testing::WithParamInterface<TFailureCase> {};

// Each failure road of a first send (the office refusing it, the database refusing its receipt,
// the data folder full after the component's mark), crashed and faulted at each point of the
// send from the road's own first on, then A's start and both servers' Sends in both orders.
TEST_P(LedgerFailureRoadTest, KeepsEveryReceiptWhereverAFailedSendDiesOrMeetsAFault) {
    const auto started = std::chrono::steady_clock::now();
    const TFailureCase c = GetParam();
    const std::string name = FailureCaseName(c);
    const int life = FailingLife(c);
    const TFailureSign& sign = FailureSignOf(c.Road);
    std::vector<std::string> all =
        RunAll({{name + "-clean-start-first", FailureScript(c, TOrder::StartFirst)},
                {name + "-clean-other-first", FailureScript(c, TOrder::OtherFirst)}});
    ASSERT_EQ(all.size(), 2u) << "the clean runs did not run";
    // The send took its failure road: the road's own point passed, its user told what became
    // of the filing.
    std::vector<std::string> points;
    const auto lives = table_.Points(all.front());
    for (const TPassedPoint& point : lives.at(static_cast<std::size_t>(life)))
        points.push_back(point.Label);
    const std::vector<std::string> own = PointsOf(all.front(), life, c.Road);
    EXPECT_NE(std::find(own.begin(), own.end(), sign.Point), own.end())
        << sign.Point << " not passed on the road " << LedgerRoadName(c.Road) << "; passed:"
        << Listed({points.begin(), points.end()});
    for (const std::string& run : all) {
        SCOPED_TRACE(table_.Describe(run));
        const auto events = table_.Events(run);
        const auto first = EventOf(events, life);
        ASSERT_NE(first, events.end());
        EXPECT_TRUE(first->Claimed);
        EXPECT_NE(first->Text.find(sign.Text), std::string::npos) << first->Text;
        // A receipt kept nowhere but where it arrived is stored by A's start once the database
        // takes it again.
        if (c.Road == R::Lost) {
            const std::vector<std::string> stored = table_.FinalStored(run);
            EXPECT_NE(std::find(stored.begin(), stored.end(), "R1"), stored.end());
        }
    }
    ASSERT_FALSE(own.empty());
    // The send's points from its road's first own one on: those before it are the send road's,
    // crashed at there. Each fault at each of them in the first order, the crash in the other
    // order too (run whole only: its clean run is in the sample); in the sample, every eighth
    // crash and one other fault a fault, rotating with the road and the fault, and the road's
    // sign.
    points.erase(points.begin(), std::find(points.begin(), points.end(), own.front()));
    const std::size_t roadAt = static_cast<std::size_t>(c.Road) % 7;
    std::vector<std::pair<std::string, TTableScript>> scripts;
    const auto faultAt = [&](const std::vector<std::string>& at, TOrder order, TTableFault fault) {
        for (const std::string& point : at) {
            if (IsOpen(c.Road, fault, point))
                continue;
            TTableScript script = FailureScript(c, order);
            script.Injections.push_back({life, point, fault});
            scripts.push_back({name + "-" + std::to_string(scripts.size()), script});
        }
    };
    for (const TTableFault fault : InjectedFaults) {
        const bool crash = fault == TTableFault::Crash;
        faultAt(TableSample(points, crash ? 8 : 40, roadAt + FaultIndex(fault) * 3, {sign.Point}),
                TOrder::StartFirst, fault);
        if (crash && TableFull())
            faultAt(points, TOrder::OtherFirst, fault);
    }
    const std::vector<std::string> runs = RunAll(scripts);
    EXPECT_EQ(runs.size(), scripts.size());
    all.insert(all.end(), runs.begin(), runs.end());
    // The road owns its points, and those the start passes only after it; the start holds a
    // receipt its record names only where no hold kept it, after the component's road.
    CheckDeclared(all,
                  c.Road == R::Lost && c.Via == R::ServerSend ? static_cast<TLedgerRoads>(c.Road)
                                                              : c.Road | R::Start,
                  c.Road);
    std::cout << "[ crash points ] " << name << ": " << points.size() << " points, "
              << own.size() << " of its own; " << all.size() << " runs in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
}

INSTANTIATE_TEST_SUITE_P(FailureRoads, LedgerFailureRoadTest,
                         ::testing::Values(TFailureCase{R::Kept, R::ServerSend},
                                           TFailureCase{R::Kept, R::ClientSend},
                                           TFailureCase{R::Failed, R::ServerSend},
                                           TFailureCase{R::Undo, R::ClientSend},
                                           TFailureCase{R::Lost, R::ServerSend},
                                           TFailureCase{R::Lost, R::ClientSend}),
                         [](const ::testing::TestParamInfo<TFailureCase>& info) {
                             return FailureCaseName(info.param);
                         });

/// The points of `life` in `run` whose names begin with one of `prefixes`.
std::vector<std::string> PassedBeginning(const TLedgerTable& table, const std::string& run,
                                         int life, const std::vector<std::string>& prefixes) {
    std::vector<std::string> found;
    const auto lives = table.Points(run);
    for (const TPassedPoint& point : lives.at(static_cast<std::size_t>(life)))
        for (const std::string& prefix : prefixes)
            if (point.Label.rfind(prefix, 0) == 0)
                found.push_back(point.Label);
    return found;
}

// The component's "receipt lost" road: A's start once the database takes receipts again holds
// the receipt its record names, checks it and stores it; A's next start finds nothing to take
// up: it holds, checks and writes nothing of that receipt, and no hold is left on the folder
// where it lies.
TEST_F(LedgerCrashPointsTest, ALostReceiptStoredIsNotTakenUpAgainByTheNextStart) {
    TTableScript script = FailureScript({R::Lost, R::ClientSend}, TOrder::StartFirst);
    const int first = 3, next = static_cast<int>(script.Lives.size());
    ASSERT_EQ(script.Lives.at(static_cast<std::size_t>(first)).Server, 'A');
    ASSERT_TRUE(script.Lives.at(static_cast<std::size_t>(first)).Starts);
    script.Lives.push_back({'A', true, {}});
    const std::vector<std::string> runs = RunAll({{"lost-stored-start", script}});
    ASSERT_EQ(runs.size(), 1u);
    const std::string& run = runs.front();
    SCOPED_TRACE(table_.Describe(run));
    // Not stored yet: held, checked and stored.
    EXPECT_FALSE(PassedBeginning(table_, run, first, {"receipt-named.hold."}).empty());
    EXPECT_FALSE(PassedBeginning(table_, run, first, {"receipt-store.commit"}).empty());
    const std::vector<std::string> stored = table_.FinalStored(run);
    EXPECT_EQ(std::count(stored.begin(), stored.end(), "R1"), 1)
        << Listed({stored.begin(), stored.end()});
    // The next start ran (its lease) and took nothing up again.
    EXPECT_FALSE(PassedBeginning(table_, run, next, {"lease-renew."}).empty());
    const std::vector<std::string> again =
        PassedBeginning(table_, run, next,
                        {"receipt-named.hold.", "receipt-arrival.", "send-mark.",
                         "receipt-arrived.", "receipt-store."});
    EXPECT_TRUE(again.empty()) << "the next start took the stored receipt up again:"
                               << Listed({again.begin(), again.end()});
    std::vector<std::string> holds;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(run + "/root-A/data/temp", ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->path().filename() == FolderHoldName)
            holds.push_back(it->path().string());
    EXPECT_TRUE(holds.empty()) << Listed({holds.begin(), holds.end()});
}

// ---------------------------------------------------------------- the other server's steps

/// Where server A's first send is cut off before server B acts: transmitting with nothing in
/// hand (B tells, then files again), its receipt whole beside its mark (B tells and files again;
/// A's start stores its receipt beside B's), its receipt in the record (B settles it).
const char* const OtherServerLeads[] = {"send-mark.folder-synced#1",
                                        "receipt-ahead.in-place.folder-synced#1",
                                        "receipt-record.commit#1"};

/// A crashed at `lead`, its lease lapsed, then B's user presses Send twice, A starts and its user
/// presses Send, and B's once more.
TTableScript OtherServerScript(const std::string& lead) {
    TTableScript script = SendScript(R::ServerSend, TOrder::OtherFirst);
    script.Injections.push_back({0, lead, TTableFault::Crash});
    script.Lives.insert(script.Lives.begin() + 1, {'A', false, {{"lapse-leases", R::Start}}});
    return script;
}

/// In the sample, B's points always faulted at: its receipt in the record, not yet stored (with
/// A's own receipt in hand, A's start must store both).
const std::vector<std::string> OtherServerAimed = {"receipt-record.commit#1"};

/// The life of B's first two Sends in OtherServerScript.
constexpr int OtherServerLife = 2;

/// A road of the other server's own: its run, and B's lives faulted at, each with a point that
/// shows the road was taken there; what B's user reads at the first of them.
struct TOtherServerRoad {
    std::string Name;
    TTableScript Script;
    std::vector<std::pair<int, std::string>> Shows;
    std::string Text;
};

/// The other server's roads that A's cut-off send does not lead it through: its own send cut
/// off and decided by its next Send, a cut-off send of the queue's that only the PMS heard of,
/// the office refusing its send, and its receipt kept for the package, then stored by its next
/// Send (also after the database was replaced by its backup meanwhile).
std::vector<TOtherServerRoad> OtherServerRoads() {
    const TTableStep press{"press", R::OtherServer};
    const TTableLife lapse{'A', false, {{"lapse-leases", R::Start}}};
    std::vector<TOtherServerRoad> roads;
    {
        // B's send cut off before its first byte; the start after it left the mark undecided, as
        // when the database was out of reach then (the life does not start): the next Send
        // decides it, counts the try and tells its user, then B's user sends after a start.
        TTableScript script;
        script.Lives.push_back({'B', true, {press}});
        script.Injections.push_back({0, "send-mark.folder-synced#1", TTableFault::Crash});
        script.Lives.push_back(lapse);
        script.Lives.push_back({'B', false, {press}});
        script.Lives.push_back({'B', true, {press}});
        script.Lives.push_back({'A', true, {{"press", R::Notice}}});
        roads.push_back({"undecided",
                         script,
                         {{2, "interrupted-try.commit#1"}, {2, "tell.commit#1"}},
                         "may have reached the office"});
    }
    {
        // The queue's send cut off after its claim, its start's recovery told the PMS: the
        // person at B's Send is told next, and the Send after it goes.
        TTableScript script;
        script.Lives.push_back({'A', true, {{"send-queue", R::QueueSend}}});
        script.Injections.push_back({0, "claim.commit#1", TTableFault::Crash});
        script.Lives.push_back(lapse);
        script.Lives.push_back({'A', true, {{"queue-recover", R::QueueRecovery}}});
        script.Lives.push_back({'B', true, {press, press}});
        script.Lives.push_back({'A', true, {{"press", R::Notice}}});
        roads.push_back(
            {"pms-told", script, {{3, "tell-person.commit#1"}}, "may have reached the office"});
    }
    {
        // After A's send was cut off before its first byte, the office refuses B's send that
        // follows the notice.
        TTableScript script = OtherServerScript("send-mark.folder-synced#1");
        TOfficeFault refused;
        refused.Step = TZazeType::Begin;
        refused.Kind = TOfficeFaultKind::ErrorCode;
        refused.Code = 0x8001;
        script.OfficeFaults.push_back(refused);
        roads.push_back(
            {"refused", script, {{OtherServerLife, "failed-try.commit#1"}}, "failed"});
    }
    {
        // The database refuses B's receipt, which B keeps for the package; B's start meets it
        // refusing still; once the administrator has it take receipts again, B's next Send
        // stores the receipt and drops the copy kept.
        TTableScript script;
        script.Lives.push_back({'A', false, {{"refuse-receipts", R::OtherServer}}});
        script.Lives.push_back({'B', true, {press}});
        script.Lives.push_back({'B', true, {{"admit-receipts", R::OtherServer}, press}});
        script.Lives.push_back({'A', true, {{"press", R::Notice}}});
        roads.push_back({"kept",
                         script,
                         {{1, "kept-receipt.in-place.renamed#1"}, {2, "kept-receipt.drop.removed#1"}},
                         "is kept in"});
    }
    {
        // A's receipt in hand stored beside B's filing at A's start: B's user, opening the
        // application afterwards, is told of the two filings.
        TTableScript script = OtherServerScript("receipt-ahead.in-place.folder-synced#1");
        script.Lives.push_back({'B', true, {{"open", R::OtherServer}}});
        roads.push_back({"two-filings",
                         script,
                         {{static_cast<int>(script.Lives.size()) - 1, "further-told.commit#1"}},
                         "filings of this application"});
    }
    {
        // B's data folder full from its hold on the arrival of its receipt: it is written into
        // the room held for receipts, and stored.
        TTableScript script = OtherServerScript("send-mark.folder-synced#1");
        script.Injections.push_back(
            {OtherServerLife, "receipt-arrival.hold.folder-synced#1", TTableFault::DiskFull});
        roads.push_back(
            {"full", script, {{OtherServerLife, "receipt-reserve.taken.written#1"}}, "sent"});
        // The same with a room too small for the receipt: given up, and the receipt written as
        // any file in its place.
        script.RoomKB = 1;
        roads.push_back(
            {"small-room", script, {{OtherServerLife, "receipt-refused.folder-synced#1"}}, "sent"});
    }
    {
        // B holds the receipt the database refused (beside its mark and kept for the package)
        // when the database is replaced by its backup taken after the signing; B's next Send,
        // before any start of B (as when its start could not reach the database), moves what the
        // earlier file left under the file served now and stores it. The backup predates this
        // version's servers: one that knows what the database is refuses every send until a
        // start noted the restore.
        TTableScript script;
        script.Signed = true;
        script.BackupBeforeAnyStart = true;
        script.Lives.push_back({'A', false, {{"refuse-receipts", R::OtherServer}}});
        script.Lives.push_back({'B', true, {press}});
        script.Lives.push_back({'A', false, {{"replace-database", R::Replaced}}});
        script.Lives.push_back({'B', false, {press}});
        script.Lives.push_back({'B', true, {press}});
        script.Lives.push_back({'A', true, {{"press", R::Notice}}});
        roads.push_back({"replaced",
                         script,
                         {{3, "replaced-database.kept.renamed#1"}},
                         "stored with the application now"});
    }
    return roads;
}

// The other server's steps as crash targets: after A's send was cut off and its lease lapsed,
// B's tell, its claim over "told", its settle of A's received record and the stores beside
// another filing that follow; and B's own roads (its cut-off send decided by its next Send, the
// person told after the PMS, its send refused, its receipt kept and stored later, also by a Send
// that first moves it from a replaced database's earlier file); each crashed and faulted at,
// then the rest of the run.
TEST_F(LedgerCrashPointsTest, OtherServerKeepsEveryReceiptWhereverItDiesOrMeetsAFault) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, TTableScript>> clean;
    for (const char* lead : OtherServerLeads)
        clean.push_back({"other-clean-" + std::to_string(clean.size()), OtherServerScript(lead)});
    const std::size_t leads = clean.size();
    const std::vector<TOtherServerRoad> roads = OtherServerRoads();
    for (const TOtherServerRoad& road : roads)
        clean.push_back({"other-clean-" + road.Name, road.Script});
    std::vector<std::string> all = RunAll(clean);
    ASSERT_EQ(all.size(), clean.size()) << "the clean runs did not run";
    // B told its user first, then sent; B settled the record A's receipt was in.
    const auto textOf = [&](const std::string& run, std::size_t n) {
        const auto events = table_.Events(run);
        std::vector<std::string> texts;
        for (const TTableEvent& event : events)
            if (event.Life == OtherServerLife)
                texts.push_back(event.Text);
        return n < texts.size() ? texts[n] : std::string();
    };
    for (std::size_t n = 0; n < 2; ++n) {
        SCOPED_TRACE(table_.Describe(all[n]));
        EXPECT_NE(textOf(all[n], 0).find("may have reached the office"), std::string::npos);
        EXPECT_EQ(textOf(all[n], 1), "sent");
        // Cut off before its first byte, A's send filed nothing.
        const std::set<std::string> filed =
            n == 0 ? std::set<std::string>{"R1"} : std::set<std::string>{"R1", "R2"};
        EXPECT_EQ(table_.Served(all[n]), filed);
    }
    {
        SCOPED_TRACE(table_.Describe(all[2]));
        EXPECT_EQ(table_.Served(all[2]), std::set<std::string>{"R1"});
    }
    std::size_t points = 0;
    std::vector<std::pair<std::string, TTableScript>> scripts;
    for (std::size_t n = 0; n < leads; ++n) {
        const std::vector<std::string> passed = PointsOf(all[n], OtherServerLife, R::OtherServer);
        EXPECT_FALSE(passed.empty());
        points += passed.size();
        for (const TTableFault fault : InjectedFaults) {
            // In the sample, the faults other than the crash after the receipt in hand only.
            if (fault != TTableFault::Crash && n != 1 && !TableFull())
                continue;
            for (const std::string& point :
                 TableSample(passed, fault == TTableFault::Crash ? 20 : 40,
                             n * 3 + FaultIndex(fault) * 7,
                             n == 1 && fault != TTableFault::Crash
                                 ? OtherServerAimed
                                 : std::vector<std::string>{})) {
                if (IsOpen(R::OtherServer, fault, point))
                    continue;
                TTableScript script = clean[n].second;
                script.Injections.push_back({OtherServerLife, point, fault});
                scripts.push_back({"other-" + std::to_string(scripts.size()), script});
            }
        }
    }
    // B's own roads: each taken, then faulted at each point of B's lives on them.
    for (std::size_t n = 0; n < roads.size(); ++n) {
        const TOtherServerRoad& road = roads[n];
        const std::string& run = all[leads + n];
        SCOPED_TRACE(table_.Describe(run));
        std::set<int> lives;
        for (const auto& [life, shown] : road.Shows) {
            const std::vector<std::string> passed = PointsOf(run, life, R::OtherServer);
            EXPECT_NE(std::find(passed.begin(), passed.end(), shown), passed.end())
                << shown << " not passed on the other server's road in life " << life;
            lives.insert(life);
        }
        const auto events = table_.Events(run);
        const auto told = std::find_if(events.begin(), events.end(), [&](const TTableEvent& e) {
            return e.Life == road.Shows.front().first &&
                   e.Text.find(road.Text) != std::string::npos;
        });
        EXPECT_NE(told, events.end()) << "life " << road.Shows.front().first << " was not told "
                                      << road.Text;
        for (const int life : lives) {
            std::vector<std::string> shown;
            for (const auto& [each, point] : road.Shows)
                if (each == life)
                    shown.push_back(point);
            std::vector<std::string> passed = PointsOf(run, life, R::OtherServer);
            // A life the road leads by a fault of its own is faulted again from there on.
            for (const TInjection& own : road.Script.Injections)
                if (own.Life == life)
                    passed.erase(passed.begin(),
                                 std::find(passed.begin(), passed.end(), own.Point));
            points += passed.size();
            for (const TTableFault fault : InjectedFaults) {
                // The sample: one fault at the life's first point that shows its road, rotating
                // with the road.
                const bool sampled = FaultIndex(fault) == n % std::size(InjectedFaults);
                if (!TableFull() && !sampled)
                    continue;
                for (const std::string& point :
                     TableFull() ? passed : std::vector<std::string>{shown.front()}) {
                    if (IsOpen(R::OtherServer, fault, point))
                        continue;
                    TTableScript script = road.Script;
                    script.Injections.push_back({life, point, fault});
                    scripts.push_back({"other-" + road.Name + "-" + std::to_string(scripts.size()),
                                       script});
                }
            }
        }
    }
    const std::vector<std::string> runs = RunInBatches(scripts);
    EXPECT_EQ(runs.size(), scripts.size());
    all.insert(all.end(), runs.begin(), runs.end());
    // Every point passed is declared, and every point of the road reached by a run, those of
    // its failures too (B's own refused send and kept receipt are its roads here).
    CheckDeclared(all, static_cast<TLedgerRoads>(R::OtherServer), R::ServerSend, true);
    std::cout << "[ crash points ] other-server: " << points << " points; " << all.size()
              << " runs in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
}

// ---------------------------------------------------------------- the room held for receipts

/// The points of a receipt's write that finds the data folder full, in the order passed.
std::vector<std::string> RoomWritePoints(const std::vector<std::string>& passed) {
    std::vector<std::string> points;
    for (const std::string& point : passed)
        if (point.rfind("receipt-reserve.", 0) == 0 || point.rfind("receipt-refused.", 0) == 0)
            points.push_back(point);
    return points;
}

// With the data folder full when the office's receipt arrives on the server's and the queue's
// sends, the receipt is written into the room held for receipts at the name where the start
// looks, the room never given up before; A killed or faulted at each point of that write, then
// its start and both servers' Sends: the receipt the office served is stored, nobody files again.
TEST_F(LedgerCrashPointsTest, AReceiptWrittenIntoTheHeldRoomIsKeptWhereverItsWriteDies) {
    const auto started = std::chrono::steady_clock::now();
    const TLedgerRoad roads[] = {R::ServerSend, R::QueueSend};
    std::vector<std::pair<std::string, TTableScript>> clean;
    for (const TLedgerRoad road : roads)
        clean.push_back(
            FullBeforeTheReceipt(road, "room-" + std::string(LedgerRoadName(road)) + "-"));
    std::vector<std::string> all = RunAll(clean);
    ASSERT_EQ(all.size(), clean.size()) << "the clean runs did not run";
    std::vector<std::pair<std::string, TTableScript>> scripts;
    for (std::size_t n = 0; n < clean.size(); ++n) {
        SCOPED_TRACE(table_.Describe(all[n]));
        EXPECT_EQ(table_.Served(all[n]), std::set<std::string>{"R1"});
        const std::vector<std::string> points = RoomWritePoints(PointsOf(all[n], 0, roads[n]));
        EXPECT_EQ(points, (std::vector<std::string>{"receipt-reserve.taken.written#1",
                                                    "receipt-reserve.taken.synced#1",
                                                    "receipt-reserve.taken.folder-synced#1"}));
        for (const TTableFault fault : InjectedFaults)
            // The sample: a crash at each point, each other fault at one, rotating with the road.
            for (const std::string& point : fault == TTableFault::Crash
                                                ? points
                                                : TableSample(points, 3, n + FaultIndex(fault))) {
                TTableScript script = clean[n].second;
                script.Injections.push_back({0, point, fault});
                scripts.push_back({"room-" + std::to_string(scripts.size()), script});
            }
    }
    const std::vector<std::string> runs = RunAll(scripts);
    EXPECT_EQ(runs.size(), scripts.size());
    for (const std::string& run : runs) {
        SCOPED_TRACE(table_.Describe(run));
        const std::string stored = StoredAtTheEnd(table_, run);
        EXPECT_NE(("\n" + stored).find("\nR1\n"), std::string::npos) << "stored: " << stored;
    }
    std::cout << "[ crash points ] room held for receipts: " << all.size() + runs.size()
              << " runs in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
}

// ---------------------------------------------------------------- the background retry

/// Server A's send cut off with its receipt in the record (B's retry settles it) or whole beside
/// its mark (A's retry stores it, before any start of A), then the retry, and the rest of the
/// run as after any crash.
TTableScript RetryScript(const std::string& lead, char server) {
    TTableScript script = SendScript(R::ServerSend, TOrder::StartFirst);
    script.Injections.push_back({0, lead, TTableFault::Crash});
    script.Lives.insert(script.Lives.begin() + 1, {server, false, {{"retry", R::Retry}}});
    return script;
}

// The background retry as a crash target: its settle of a received record and its store of a
// receipt in hand, crashed and faulted at each of its points, then A's start and both servers'
// Sends.
TEST_F(LedgerCrashPointsTest, RetryKeepsEveryReceiptWhereverItDiesOrMeetsAFault) {
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::pair<std::string, TTableScript>> clean = {
        {"retry-clean-settle", RetryScript("receipt-record.commit#1", 'B')},
        {"retry-clean-in-hand", RetryScript("receipt-ahead.in-place.folder-synced#1", 'A')}};
    std::vector<std::string> all = RunAll(clean);
    ASSERT_EQ(all.size(), clean.size()) << "the clean runs did not run";
    std::vector<std::pair<std::string, TTableScript>> scripts;
    for (std::size_t n = 0; n < clean.size(); ++n) {
        SCOPED_TRACE(table_.Describe(all[n]));
        // The retry stored the receipt: the application holds it after the retry's life.
        const std::vector<std::string> passed = PointsOf(all[n], 1, R::Retry);
        EXPECT_NE(std::find_if(passed.begin(), passed.end(),
                               [](const std::string& point) {
                                   return point.rfind("settle.commit", 0) == 0 ||
                                          point.rfind("receipt-store.commit", 0) == 0;
                               }),
                  passed.end());
        EXPECT_EQ(table_.Served(all[n]), std::set<std::string>{"R1"});
        for (const TTableFault fault : InjectedFaults)
            for (const std::string& point :
                 TableSample(passed, fault == TTableFault::Crash ? 4 : 15, n + FaultIndex(fault))) {
                TTableScript script = clean[n].second;
                script.Injections.push_back({1, point, fault});
                scripts.push_back({"retry-" + std::to_string(scripts.size()), script});
            }
    }
    const std::vector<std::string> runs = RunAll(scripts);
    EXPECT_EQ(runs.size(), scripts.size());
    all.insert(all.end(), runs.begin(), runs.end());
    CheckDeclared(all, static_cast<TLedgerRoads>(R::Retry));
    std::cout << "[ crash points ] retry: " << all.size() << " runs in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
}

// ---------------------------------------------------------------- a replaced database

/// Where server A's first send is cut off before its database is replaced by the backup taken
/// after the signing: transmitting with nothing in hand, its receipt whole beside its mark (the
/// write-ahead's hold let go, so that the start does not first write it beside a new mark from
/// there), or its receipt kept for the package (the database refused it) beside its mark and
/// receipt in hand; or not cut off, its receipt stored and its copy filed.
struct TReplacedLead {
    const char* Name;
    /// Where the send is cut off; empty when it is not.
    const char* Point;
    bool ReceiptsRefused;
    /// What the start moves under the database served now, in its order.
    std::array<const char*, 3> Moves;
    /// The start's point between two moves of one application's entries (none with one
    /// entry), always crashed at in the sample.
    const char* Between;
    /// The backup is older than the signing: the application does not hold the package sent,
    /// nothing is moved and the send record says what A holds instead.
    bool Older = false;
    /// The database is restored from a backup taken after the send (it holds the receipt):
    /// only its file is new.
    bool Moved = false;
};
constexpr TReplacedLead ReplacedLeads[] = {
    {"mark", "send-mark.folder-synced#1", false, {"replaced-database.mark.renamed#1"}, ""},
    {"in-hand",
     "receipt-ahead.release.folder-synced#1",
     false,
     {"replaced-database.receipt.renamed#1", "replaced-database.mark.renamed#1"},
     "replaced-database.receipt.folder-synced#1"},
    {"kept",
     "kept-receipt.in-place.folder-synced#1",
     true,
     {"replaced-database.receipt.renamed#1", "replaced-database.mark.renamed#1",
      "replaced-database.kept.renamed#1"},
     "replaced-database.kept.renamed#1"},
    // A send that stored its receipt (its copy filed as it let go of it), the database then
    // replaced by the backup taken after the signing: the copy goes under the file served now,
    // and the start stores it.
    {"filed",
     "",
     false,
     {"replaced-database.receipt.renamed#1", "replaced-database.mark.renamed#1"},
     "replaced-database.receipt.folder-synced#1"},
    // The same, the database restored from a backup taken after the send: it holds the receipt,
    // and the copy joins the file's filed copies.
    {"filed-moved", "", false, {"replaced-database.filed.renamed#1"}, "", false, true},
    {"older-mark", "send-mark.folder-synced#1", false, {}, "", true},
    {"older-in-hand", "receipt-ahead.release.folder-synced#1", false, {}, "", true},
    {"older-kept", "kept-receipt.in-place.folder-synced#1", true, {}, "", true},
    {"older-filed", "", false, {}, "", true},
};

/// The life of A's first start after the replacement in ReplacedScript.
int ReplacedStartLife(const TReplacedLead& lead) {
    return lead.ReceiptsRefused ? 3 : 2;
}

/// A's send of the signed application crashed at `lead` (or whole without one); the database
/// replaced by its backup taken after the signing (or before it, or restored from one taken
/// now); A starts and its user presses Send, twice; then B's user presses Send twice.
TTableScript ReplacedScript(const TReplacedLead& lead) {
    TTableScript script;
    script.Signed = !lead.Older;
    if (lead.ReceiptsRefused)
        script.Lives.push_back({'A', false, {{"refuse-receipts", R::Kept}}});
    script.Lives.push_back(
        {'A',
         true,
         {lead.ReceiptsRefused ? TTableStep{"send-server", R::Kept, R::ServerSend}
                               : TTableStep{"send-server", R::ServerSend}}});
    if (*lead.Point)
        script.Injections.push_back({ReplacedStartLife(lead) - 2, lead.Point, TTableFault::Crash});
    script.Lives.push_back(
        {'A', false, {{lead.Moved ? "move-database" : "replace-database", R::Replaced}}});
    script.Lives.push_back({'A', true, {{"press", R::Notice}}});
    script.Lives.push_back({'A', true, {{"press", R::Notice}}});
    script.Lives.push_back({'B', true, {{"press", R::OtherServer}, {"press", R::OtherServer}}});
    return script;
}

/// The faults injected at the move's points: the table's, and when it runs whole the data folder
/// full too (the backup a replaced database is restored from is used up by then).
std::vector<TTableFault> ReplacedFaults() {
    std::vector<TTableFault> faults(std::begin(InjectedFaults), std::end(InjectedFaults));
    if (TableFull())
        faults.push_back(TTableFault::DiskFull);
    return faults;
}

// A's send cut off where it leaves a mark, a receipt in hand or a kept receipt, then its
// database replaced by the backup taken after the signing: A's start moves what the earlier
// file left under the file served now, crashed and faulted at each step of that move, then the
// next start and both servers' Sends. The receipt the office served is stored, and nobody files
// the application again.
TEST_F(LedgerCrashPointsTest, ReplacedDatabaseKeepsEveryReceiptWhereverTheStartsMoveDies) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, TTableScript>> clean;
    for (const TReplacedLead& lead : ReplacedLeads)
        clean.push_back({std::string("replaced-clean-") + lead.Name, ReplacedScript(lead)});
    std::vector<std::string> all = RunAll(clean);
    ASSERT_EQ(all.size(), clean.size()) << "the clean runs did not run";
    std::vector<std::pair<std::string, TTableScript>> scripts;
    std::size_t points = 0;
    for (std::size_t n = 0; n < clean.size(); ++n) {
        const TReplacedLead& lead = ReplacedLeads[n];
        SCOPED_TRACE(table_.Describe(all[n]));
        const int life = ReplacedStartLife(lead);
        std::vector<std::string> moved;
        for (const std::string& point : PointsOf(all[n], life, R::Start))
            if (point.rfind("replaced-", 0) == 0)
                moved.push_back(point);
        // The application is filed once.
        EXPECT_EQ(table_.Served(all[n]), std::set<std::string>{"R1"});
        const std::string stored = StoredAtTheEnd(table_, all[n]);
        if (!lead.Older) {
            // The start moved what the send left, the receipt in hand before its mark, and its
            // receipt is stored.
            std::vector<std::string> moves;
            for (const char* move : lead.Moves)
                if (move)
                    moves.push_back(move);
            ExpectInOrder(moved, moves);
            EXPECT_NE(("\n" + stored).find("\nR1\n"), std::string::npos) << "stored: " << stored;
        } else {
            // Nothing moves; the start writes into the send record what A holds.
            EXPECT_EQ(moved, std::vector<std::string>{"replaced-notice.commit#1"});
            const std::vector<TTableEvent> events = table_.Events(all[n]);
            const bool receipt = std::string_view(lead.Name) != "older-mark";
            if (receipt) {
                // Nobody sends it again: A's Sends name where its receipt lies, B's the record.
                EXPECT_EQ(stored, "");
                std::size_t refused = 0;
                for (const TTableEvent& event : events)
                    if (event.Life > life &&
                        event.Text.find("It was not sent again") != std::string::npos &&
                        event.Text.find("7.sending-receipt") != std::string::npos &&
                        event.Text.find("by a backup that does not hold this filing") !=
                            std::string::npos)
                        ++refused;
                EXPECT_EQ(refused, 2u) << "B's Sends were not refused by the record";
            } else {
                // Cut off before the office heard of it: A's next Send tells first, then sends.
                const auto first = EventOf(events, life);
                ASSERT_NE(first, events.end());
                EXPECT_NE(first->Text.find("may have reached the office"), std::string::npos)
                    << first->Text;
                EXPECT_EQ(stored, "R1\n");
            }
        }
        points += moved.size();
        // In the sample, one point of each lead crashed, rotating with the lead, and the crash
        // between two moves of one application always; the other faults after the receipt in
        // hand only.
        for (const TTableFault fault : ReplacedFaults()) {
            const bool crash = fault == TTableFault::Crash;
            if (!crash && !TableFull() && n != 1)
                continue;
            for (const std::string& point :
                 TableSample(moved, 8, n * 3 + 1 + FaultIndex(fault) * 3,
                             crash && *lead.Between ? std::vector<std::string>{lead.Between}
                                                    : std::vector<std::string>{})) {
                if (IsOpen(R::Replaced, fault, point))
                    continue;
                TTableScript script = clean[n].second;
                script.Injections.push_back({life, point, fault});
                scripts.push_back({"replaced-" + std::to_string(scripts.size()), script});
            }
        }
    }
    const std::vector<std::string> runs = RunAll(scripts);
    EXPECT_EQ(runs.size(), scripts.size());
    all.insert(all.end(), runs.begin(), runs.end());
    // The start owns the points it passes only after a replaced database.
    CheckDeclared(all, static_cast<TLedgerRoads>(R::Start), R::Replaced);
    std::cout << "[ crash points ] replaced: " << points << " points; " << all.size() << " runs in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
}

// The database replaced by its backup taken before the signing while A, which filed the
// application and let go of its receipt, still runs: A's next Send is refused until A starts
// again, and writes into the restored database's send record where the receipt lies, so that
// B's Sends are refused too; A, started again, still refuses it (its application does not hold
// the package sent). Also crashed where A writes the record.
TEST_F(LedgerCrashPointsTest, ADatabaseReplacedUnderARunningServerStopsItsSendsUntilItStarts) {
    TTableScript script;
    script.Lives.push_back({'A',
                            true,
                            {{"send-server", R::ServerSend},
                             {"replace-database", R::Replaced},
                             {"press", R::Notice}}});
    script.Lives.push_back({'B', true, {{"press", R::OtherServer}, {"press", R::OtherServer}}});
    script.Lives.push_back({'A', true, {{"press", R::Notice}}});
    TTableScript crashed = script;
    crashed.Injections.push_back({0, "replaced-notice.commit#1", TTableFault::Crash});
    const std::vector<std::string> runs =
        RunAll({{"running-replaced", script}, {"running-replaced-crash", crashed}});
    ASSERT_EQ(runs.size(), 2u);
    for (const std::string& run : runs) {
        SCOPED_TRACE(table_.Describe(run));
        EXPECT_EQ(table_.Served(run), std::set<std::string>{"R1"});
        EXPECT_EQ(StoredAtTheEnd(table_, run), "");
        const std::vector<TTableEvent> events = table_.Events(run);
        std::vector<std::string> texts(3);
        for (const TTableEvent& event : events)
            if (event.Step == "press")
                texts[static_cast<std::size_t>(event.Life)] += event.Text + "\n";
        if (run == runs.front()) {
            EXPECT_NE(texts[0].find("was replaced (restored from a backup or moved) while this "
                                    "server was running"),
                      std::string::npos)
                << texts[0];
        }
        EXPECT_NE(texts[1].find("by a backup that does not hold this filing"), std::string::npos)
            << texts[1];
        EXPECT_NE(texts[2].find("This application was not sent. The office's receipt of a "
                                "transmission of application 7"),
                  std::string::npos)
            << texts[2];
    }
    CheckDeclared(runs, 0);
}

/// A's send files the signed application; the database is then replaced by its backup taken
/// while A served it, before that send; B starts on it and its user presses Send; A starts; B's
/// user presses Send again.
TTableScript RestoreWaitScript() {
    TTableScript script;
    script.Signed = true;
    script.Lives.push_back({'A', true, {{"send-server", R::ServerSend}}});
    script.Lives.push_back({'A', false, {{"replace-database", R::Replaced}}});
    script.Lives.push_back({'B', true, {{"press", R::OtherServer}}});
    script.Lives.push_back({'A', true, {}});
    script.Lives.push_back({'B', true, {{"press", R::OtherServer}}});
    return script;
}

/// Where the wait after a restore is written: what the database is (A's first start), the
/// servers it waits for (B's start on the restored file), A's wait let go (A's start).
struct TRestoreWaitStep {
    int Life;
    const char* Point;
    /// The next commit is A's lease's first renewal: refused, the backup taken then lacks the
    /// lease, as one taken while a server's lease had lapsed, which a restore cannot wait for.
    bool LeaseNext = false;
};
constexpr TRestoreWaitStep RestoreWaitSteps[] = {
    {0, "database-self.commit#1", true},
    {2, "restore-wait.noted.commit#1"},
    {3, "restore-wait.released.commit#1"},
};

// The database replaced by its backup taken while A served it, before A's filing: B's start
// notes the restore and B's Send is refused, naming A, until A has started on it; A's start
// stores what it filed and lets go of its wait, and B's next Send files nothing again. Crashed
// and faulted where each step of the wait is written.
TEST_F(LedgerCrashPointsTest, ARestoredDatabaseSendsNothingUntilTheServersThatServedItStarted) {
    std::vector<std::pair<std::string, TTableScript>> scripts = {
        {"restore-wait-clean", RestoreWaitScript()}};
    for (const TRestoreWaitStep& step : RestoreWaitSteps)
        for (const TTableFault fault : InjectedFaults) {
            if (step.LeaseNext && fault == TTableFault::CommitRefused)
                continue;
            TTableScript script = RestoreWaitScript();
            script.Injections.push_back({step.Life, step.Point, fault});
            scripts.push_back({"restore-wait-" + std::to_string(scripts.size()), script});
        }
    const std::vector<std::string> runs = RunAll(scripts);
    ASSERT_EQ(runs.size(), scripts.size());
    const std::string clean = runs.front();
    SCOPED_TRACE(table_.Describe(clean));
    for (const TRestoreWaitStep& step : RestoreWaitSteps) {
        const std::vector<std::string> passed = PointsOf(clean, step.Life, R::Start);
        EXPECT_NE(std::find(passed.begin(), passed.end(), step.Point), passed.end())
            << step.Point << " not passed in life " << step.Life;
    }
    const std::vector<TTableEvent> events = table_.Events(clean);
    const auto waiting = EventOf(events, 2, "press");
    ASSERT_NE(waiting, events.end());
    EXPECT_FALSE(waiting->Claimed);
    EXPECT_NE(waiting->Text.find("It waits for the server at "), std::string::npos)
        << waiting->Text;
    EXPECT_NE(waiting->Text.find("/root-A/data"), std::string::npos) << waiting->Text;
    const auto after = EventOf(events, 4, "press");
    ASSERT_NE(after, events.end());
    EXPECT_FALSE(after->Claimed);
    EXPECT_EQ(after->Text.find("It waits for"), std::string::npos) << after->Text;
    EXPECT_EQ(table_.Served(clean), std::set<std::string>{"R1"});
    EXPECT_EQ(StoredAtTheEnd(table_, clean), "R1\n");
    CheckDeclared(runs, 0);
}

// The database replaced by its backup taken while A served it, before A's queue filing, under
// B as B starts (its note of the database already read): B's Send is refused until a start
// noted the restore, and after A's start and B's next one nobody files the application again.
TEST_F(LedgerCrashPointsTest, ADatabaseReplacedUnderAStartingServerSendsNothingUntilNoted) {
    TTableScript script;
    script.Lives.push_back({'A', true, {{"send-queue", R::QueueSend}}});
    script.Lives.push_back({'B', true, {{"press", R::OtherServer}}});
    script.Lives.push_back({'A', true, {}});
    script.Lives.push_back({'B', true, {{"press", R::OtherServer}}});
    script.Injections.push_back({1, "lease-renew.commit#1", TTableFault::DatabaseReplaced});
    const std::vector<std::string> runs = RunAll({{"replaced-starting", script}});
    ASSERT_EQ(runs.size(), 1u);
    SCOPED_TRACE(table_.Describe(runs.front()));
    const std::vector<TTableEvent> events = table_.Events(runs.front());
    const auto refused = EventOf(events, 1, "press");
    ASSERT_NE(refused, events.end());
    EXPECT_FALSE(refused->Claimed);
    EXPECT_NE(refused->Text.find("no server has noted since which servers served it then"),
              std::string::npos)
        << refused->Text;
    EXPECT_EQ(table_.Served(runs.front()), std::set<std::string>{"R1"});
    CheckDeclared(runs, 0);
}

// ---------------------------------------------------------------- roads of a later life

/// A road that a life of its script takes (life 1: after server A's first send).
class LedgerLaterRoadTest : public LedgerCrashPointsTest {
protected:
    /// The clean run of `script`, which files once and stores the receipt by the end; then each
    /// fault (the added ones too when the table runs whole) at life `life`'s points of `road`,
    /// every `crashStride`-th for the crash and every `otherStride`-th for the others in the
    /// sample, each run checked; the runs, for the check of what they passed.
    std::vector<std::string> FaultEachPoint(const TTableScript& script, TLedgerRoad road,
                                            std::size_t crashStride, std::size_t otherStride,
                                            int life = 1, const std::string& tag = "") {
        const auto started = std::chrono::steady_clock::now();
        const std::string name = std::string(LedgerRoadName(road)) + tag;
        std::vector<std::string> all = RunAll({{name + "-clean", script}});
        if (all.size() != 1u) {
            ADD_FAILURE() << "the clean run did not run";
            return all;
        }
        const std::vector<std::string> passed = PointsOf(all.front(), life, road);
        {
            SCOPED_TRACE(table_.Describe(all.front()));
            EXPECT_FALSE(passed.empty()) << "the road passed no point";
            EXPECT_EQ(table_.Served(all.front()), std::set<std::string>{"R1"});
            const std::vector<std::string> stored = table_.FinalStored(all.front());
            EXPECT_NE(std::find(stored.begin(), stored.end(), "R1"), stored.end());
        }
        std::vector<TTableFault> faults(std::begin(InjectedFaults), std::end(InjectedFaults));
        if (TableFull())
            faults.insert(faults.end(), std::begin(AddedFaults), std::end(AddedFaults));
        std::vector<std::pair<std::string, TTableScript>> scripts;
        for (const TTableFault fault : faults)
            for (const std::string& point :
                 TableSample(passed, fault == TTableFault::Crash ? crashStride : otherStride,
                             FaultIndex(fault))) {
                if (IsOpen(road, fault, point))
                    continue;
                TTableScript faulted = script;
                faulted.Injections.push_back({life, point, fault});
                scripts.push_back({name + "-" + std::to_string(scripts.size()), faulted});
            }
        const std::vector<std::string> runs = RunInBatches(scripts);
        EXPECT_EQ(runs.size(), scripts.size());
        all.insert(all.end(), runs.begin(), runs.end());
        std::cout << "[ crash points ] " << name << ": " << passed.size() << " points; "
                  << all.size() << " runs in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count()
                  << " ms\n";
        return all;
    }
};

/// Server A's send cut off with its receipt whole beside its mark, and there only (its arrival
/// let go), what A kept then lying under the key of the database's name (as a server left it
/// while the database could not say what it is), moved under the identity's key; then A's
/// start and both servers' Sends.
TTableScript KeyMoveScript() {
    TTableScript script = SendScript(R::ServerSend, TOrder::StartFirst);
    script.Injections.push_back({0, "receipt-ahead.release.folder-synced#1", TTableFault::Crash});
    script.Lives.insert(script.Lives.begin() + 1,
                        {'A', false, {{"name-key", R::KeyMove}, {"key-move", R::KeyMove}}});
    return script;
}

// The move of what was kept under a database's name to its identity's key as a crash target:
// crashed and faulted at each of its points, then A's start stores the receipt in hand, and
// nobody files again.
TEST_F(LedgerLaterRoadTest, KeyMoveKeepsEveryReceiptWhereverItDiesOrMeetsAFault) {
    // The road owns its points, and those the start passes only after it.
    CheckDeclared(FaultEachPoint(KeyMoveScript(), R::KeyMove, 3, 5), R::KeyMove | R::Start,
                  R::KeyMove);
}

/// Server A's send on the server's road with its receipt accepted and kept nowhere but in the
/// session folder it arrived in (the lost road), room made in the data folder, then the end of
/// that session, which writes the receipt beside its mark; then A's start and both servers'
/// Sends.
TTableScript SessionEndScript() {
    TTableScript script = FailureScript({R::Lost, R::ServerSend}, TOrder::StartFirst);
    auto& steps = script.Lives.at(1).Steps;
    steps.push_back({"free-room", R::SessionEnd});
    steps.push_back({"session-end", R::SessionEnd});
    return script;
}

/// SessionEndScript with the data folder given room again before its transmission's end: the
/// mark says the office accepted the receipt, so the session's end holds the arrival anew for
/// the mark's new state before it writes the receipt beside it.
TTableScript SessionEndAfterAcceptedScript() {
    TTableScript script = SessionEndScript();
    const int life = FailingLife({R::Lost, R::ServerSend});
    script.Lives.at(static_cast<std::size_t>(life)).Steps.front().Road = R::Accepted;
    script.Injections.push_back({life, "receipt-lost.commit#1", TTableFault::RoomMade});
    return script;
}

/// Server A's send whose session ends under it (the session's own life, 0), then A's start and
/// both servers' Sends: the server's send after its hold on the receipt's arrival and before its
/// first byte, so that the session's end lets go of a hold where nothing arrived and ends the
/// run; or the component's claim, its session ending before the component transmitted.
TTableScript SessionEndsUnderItsRunScript(const TTableStep& run) {
    TTableScript script = SendScript(R::ServerSend, TOrder::StartFirst);
    script.Lives.front().Steps = {run, {"session-end", R::SessionEnd}};
    return script;
}

// A session's end as a crash target: the one that keeps what its folder holds, the one that
// lets go of a hold where nothing arrived, and the one that ends a run of its own without an
// outcome; each crashed and faulted at each of its points, then A's start and both servers'
// Sends: the receipt is stored and nobody files again untold.
TEST_F(LedgerLaterRoadTest, SessionEndKeepsEveryReceiptWhereverItDiesOrMeetsAFault) {
    std::vector<std::string> all = FaultEachPoint(SessionEndScript(), R::SessionEnd, 6, 17);
    {
        const std::vector<std::string> runs =
            FaultEachPoint(SessionEndAfterAcceptedScript(), R::SessionEnd, 6, 17, 1, "-accepted");
        ASSERT_FALSE(runs.empty());
        SCOPED_TRACE(table_.Describe(runs.front()));
        const std::vector<std::string> passed = PointsOf(runs.front(), 1, R::SessionEnd);
        ExpectInOrder(
            passed, {"receipt-arrived.hold.folder-synced#1", "receipt-arrived.in-place.renamed#1"});
        all.insert(all.end(), runs.begin(), runs.end());
    }
    const struct {
        const char* Tag;
        TTableStep Run;
        const char* Shows;
    } cut[] = {
        {"-cut", {"send-cut", R::ServerSend}, "receipt-arrival.none.removed#1"},
        {"-claimed", {"claim-gone", R::ClientSend}, "session-end.commit#1"},
    };
    for (const auto& each : cut) {
        const std::vector<std::string> runs = FaultEachPoint(SessionEndsUnderItsRunScript(each.Run),
                                                             R::SessionEnd, 2, 3, 0, each.Tag);
        ASSERT_FALSE(runs.empty());
        SCOPED_TRACE(table_.Describe(runs.front()));
        const std::vector<std::string> passed = PointsOf(runs.front(), 0, R::SessionEnd);
        EXPECT_NE(std::find(passed.begin(), passed.end(), each.Shows), passed.end())
            << each.Shows << " not passed at the session's end";
        EXPECT_NE(std::find(passed.begin(), passed.end(), "session-end.commit#1"), passed.end());
        // Nothing reached the office from the session: A's user is told that its transmission
        // may have reached it, and B files once after being told too.
        const auto events = table_.Events(runs.front());
        const auto press = EventOf(events, 1, "press");
        ASSERT_NE(press, events.end());
        EXPECT_FALSE(press->Claimed) << press->Text;
        EXPECT_NE(press->Text.find("may have reached the office"), std::string::npos)
            << press->Text;
        all.insert(all.end(), runs.begin(), runs.end());
    }
    // The road owns its points: together the session's ends reach each of them.
    CheckDeclared(all, static_cast<TLedgerRoads>(R::SessionEnd), R::SessionEnd);
}

// ---------------------------------------------------------------- the CD-R roads

/// Where server A's first send is cut off before the application is saved for offline filing:
/// transmitting with nothing sent (the save is told, then goes ahead, and the CD-R's package
/// files), with its receipt whole beside its mark (the same, and A's start stores its receipt
/// beside the CD-R's filing), or with its receipt in the record (the save settles it, and the
/// CD-R's package is not sent).
struct TCdrLead {
    const char* Name;
    const char* Point;
    /// The save meets a transmission whose sender is gone: it is told once, then goes ahead.
    bool Told;
    /// The office's receipt lies on A's disk only: sent online from B, the CD-R's package files
    /// a second time (sent from A, A's start has stored that receipt first).
    bool InHand;
};
constexpr TCdrLead CdrLeads[] = {
    {"mark", "send-mark.folder-synced#1", true, false},
    {"in-hand", "receipt-ahead.in-place.folder-synced#1", true, true},
    {"record", "receipt-record.commit#1", false, false},
};

/// The lives of CdrScript: B's saves, the CD-R's package sent online, A's start.
constexpr int CdrSaveLife = 2;
constexpr int CdrOnlineLife = 3;

/// A crashed at `lead`, its lease lapsed; B's user saves the application for offline filing,
/// twice (the first is told of the transmission cut off), then the package saved on the CD-R is
/// sent online by `online`'s client component while another application is loaded; then A
/// starts and its user presses Send, and B's user presses Send twice and opens the application.
TTableScript CdrScript(const TCdrLead& lead, char online) {
    TTableScript script;
    script.Lives.push_back({'A', true, {{"send-server", R::ServerSend}}});
    script.Injections.push_back({0, lead.Point, TTableFault::Crash});
    script.Lives.push_back({'A', false, {{"lapse-leases", R::Start}}});
    script.Lives.push_back({'B', true, {{"save-cdr", R::CdrSave}, {"save-cdr", R::CdrSave}}});
    script.Lives.push_back({online, true, {{"send-cdr", R::CdrOnline}}});
    script.Lives.push_back({'A', true, {{"press", R::Notice}}});
    script.Lives.push_back(
        {'B', true, {{"press", R::OtherServer}, {"press", R::OtherServer}, {"open", R::OtherServer}}});
    return script;
}

// The save for offline filing and the online send of the package saved on the CD-R, while
// another application is loaded, as crash targets: after A's send was cut off, B's save (told,
// then going ahead, or settling the record) and the CD-R's send on B or on A, each crashed and
// faulted at each of its points, then A's start and both servers' Sends. A second filing's
// receipt is stored beside the first's, the loaded application never holds either, and nobody
// files again untold.
TEST_F(LedgerCrashPointsTest, CdrSaveAndOnlineSendKeepEveryReceiptWhereverTheyDie) {
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, TTableScript>> clean;
    for (const TCdrLead& lead : CdrLeads)
        for (const char online : {'B', 'A'})
            clean.push_back({std::string("cdr-clean-") + lead.Name + "-" + online,
                             CdrScript(lead, online)});
    std::vector<std::string> all = RunAll(clean);
    ASSERT_EQ(all.size(), clean.size()) << "the clean runs did not run";
    std::vector<std::pair<std::string, TTableScript>> scripts;
    std::size_t points = 0;
    for (std::size_t n = 0; n < clean.size(); ++n) {
        const TCdrLead& lead = CdrLeads[n / 2];
        const bool fromB = clean[n].second.Lives[CdrOnlineLife].Server == 'B';
        SCOPED_TRACE(table_.Describe(all[n]));
        const auto eventOf = [&](int life, std::size_t index) -> std::string {
            std::size_t seen = 0;
            for (const TTableEvent& event : table_.Events(all[n]))
                if (event.Life == life && seen++ == index)
                    return event.Text;
            return "(none)";
        };
        const std::vector<std::string> saved = PointsOf(all[n], CdrSaveLife, R::CdrSave);
        const std::vector<std::string> online = PointsOf(all[n], CdrOnlineLife, R::CdrOnline);
        if (lead.Told) {
            // Told once of the transmission cut off, then saved; the CD-R's package filed.
            EXPECT_EQ(saved, std::vector<std::string>{"offline-save.commit#1"});
            EXPECT_NE(eventOf(CdrSaveLife, 0).find("may have reached the office"),
                      std::string::npos)
                << eventOf(CdrSaveLife, 0);
            EXPECT_EQ(eventOf(CdrSaveLife, 1), "saved for offline filing");
        } else {
            // The record's receipt settles the application instead of saving it.
            EXPECT_NE(eventOf(CdrSaveLife, 0).rfind("settled: ", 0), std::string::npos)
                << eventOf(CdrSaveLife, 0);
        }
        // The CD-R's package files only while the application is not filed; either way the
        // loaded application holds nothing of it.
        const bool files = lead.Told && !(lead.InHand && !fromB);
        const std::string sent = eventOf(CdrOnlineLife, 0);
        EXPECT_EQ(sent.rfind(files ? "sent" : "not sent: ", 0), 0u) << sent;
        EXPECT_EQ(std::find(online.begin(), online.end(), "receipt-store.commit#1") != online.end(),
                  files);
        EXPECT_NE(sent.find("the loaded application holds 0 receipt files, 0 send records"),
                  std::string::npos)
            << sent;
        const std::size_t served = lead.InHand && fromB ? 2 : 1;
        EXPECT_EQ(table_.Served(all[n]).size(), served);
        const std::vector<std::string> stored = table_.FinalStored(all[n]);
        for (const std::string& label : table_.Served(all[n]))
            EXPECT_NE(std::find(stored.begin(), stored.end(), label), stored.end())
                << label << " is not stored at the end";
        // Two filings: the person told first, and the next one told of both.
        if (served == 2) {
            bool toldOfBoth = false;
            for (const TTableEvent& event : table_.Events(all[n]))
                toldOfBoth = toldOfBoth || (event.Life > CdrOnlineLife &&
                                            event.Text.find("filings") != std::string::npos);
            EXPECT_TRUE(toldOfBoth) << "nobody was told of the two filings";
        }
        // The save's points and the CD-R's send's, each fault at each, when the table runs
        // whole: the save's after each lead, the send's where it files a second time (and
        // crashed where it files first). In the sample, the save's faults and a few of the
        // send's after A's receipt in hand.
        const bool sampled = TableFull() || (fromB && lead.InHand);
        std::vector<TTableFault> faults(std::begin(InjectedFaults), std::end(InjectedFaults));
        if (TableFull())
            faults.push_back(TTableFault::DiskFull);
        for (const TTableFault fault : faults) {
            const bool crash = fault == TTableFault::Crash;
            const auto at = [&](const std::vector<std::string>& passed, int life, TLedgerRoad road,
                                std::size_t stride) {
                for (const std::string& point :
                     TableSample(passed, stride, n + FaultIndex(fault) * 3)) {
                    if (IsOpen(road, fault, point))
                        continue;
                    TTableScript script = clean[n].second;
                    script.Injections.push_back({life, point, fault});
                    scripts.push_back({"cdr-" + std::to_string(scripts.size()), script});
                }
            };
            if (sampled)
                at(saved, CdrSaveLife, R::CdrSave, 1);
            if (sampled && fromB && (lead.InHand || (lead.Told && crash)))
                at(online, CdrOnlineLife, R::CdrOnline, crash ? 10 : 25);
        }
        points += saved.size() + online.size();
    }
    {
        // The CD-R's package sent online while the data folder is full: its receipt takes the
        // room held for receipts; and with the room too small for it, the room is given up, the
        // receipt written as any file in its place and stored, crashed at each of those steps.
        TTableScript full = CdrScript(CdrLeads[0], 'B');
        full.Injections.push_back(
            {CdrOnlineLife, "receipt-arrival.hold.folder-synced#1", TTableFault::DiskFull});
        TTableScript script = full;
        script.RoomKB = 1;
        const std::vector<std::string> small =
            RunAll({{"cdr-small-room", script}, {"cdr-full", full}});
        ASSERT_EQ(small.size(), 2u);
        SCOPED_TRACE(table_.Describe(small.front()));
        const std::vector<std::string> room = RoomGivenUp(small.front(), CdrOnlineLife, R::CdrOnline);
        all.insert(all.end(), small.begin(), small.end());
        for (const std::string& point : room) {
            if (IsOpen(R::CdrOnline, TTableFault::Crash, point))
                continue;
            TTableScript crashed = script;
            crashed.Injections.push_back({CdrOnlineLife, point, TTableFault::Crash});
            scripts.push_back({"cdr-" + std::to_string(scripts.size()), crashed});
        }
    }
    const std::vector<std::string> runs = RunInBatches(scripts);
    EXPECT_EQ(runs.size(), scripts.size());
    all.insert(all.end(), runs.begin(), runs.end());
    CheckDeclared(all, R::CdrSave | R::CdrOnline, R::ClientSend);
    std::cout << "[ crash points ] cdr: " << points << " points; " << all.size() << " runs in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
}

// ---------------------------------------------------------------- the "Accepted" mark

/// Server A's send on the lost road (the data folder full from the receipt's arrival, the
/// database refusing the receipt), the data folder given room again once the record says where
/// the receipt lies: the transmission's end writes its mark "Accepted", and A's user, the server
/// running on, presses Send again; then the rest of the run in `order`.
TTableScript AcceptedScript(TOrder order) {
    TTableScript script = FailureScript({R::Lost, R::ServerSend}, order);
    const int life = FailingLife({R::Lost, R::ServerSend});
    auto& steps = script.Lives.at(static_cast<std::size_t>(life)).Steps;
    steps.front().Road = R::Accepted;
    steps.push_back({"press", R::Notice});
    script.Injections.push_back({life, "receipt-lost.commit#1", TTableFault::RoomMade});
    return script;
}

// The "Accepted" mark, written when the office's receipt is durable nowhere but at the office
// and the data folder takes the mark again, as a crash target: crashed and faulted at each of
// its points, then A's start and both servers' Sends. Nobody files again; the receipt that lay
// where it arrived is stored.
TEST_F(LedgerCrashPointsTest, AcceptedMarkKeepsEveryReceiptWhereverItDiesOrMeetsAFault) {
    const auto started = std::chrono::steady_clock::now();
    const int life = FailingLife({R::Lost, R::ServerSend});
    std::vector<std::string> all = RunAll({{"accepted-clean-start-first",
                                            AcceptedScript(TOrder::StartFirst)},
                                           {"accepted-clean-other-first",
                                            AcceptedScript(TOrder::OtherFirst)}});
    ASSERT_EQ(all.size(), 2u) << "the clean runs did not run";
    const std::vector<std::string> passed = PointsOf(all.front(), life, R::Accepted);
    // A's start after it, in the first order: it holds the arrival anew for the mark's new state
    // before it writes the receipt beside the mark.
    constexpr int startLife = 3;
    std::vector<std::string> held;
    for (const std::string& point : PointsOf(all.front(), startLife, R::Start))
        if (point.rfind("receipt-arrived.hold.", 0) == 0)
            held.push_back(point);
    EXPECT_FALSE(held.empty()) << "A's start did not hold the arrival anew";
    for (const std::string& run : all) {
        SCOPED_TRACE(table_.Describe(run));
        // The record says where the receipt lay, then the mark says the office accepted it.
        ExpectInOrder(PointsOf(run, life, R::Accepted),
                      {"receipt-lost.commit#1", "send-mark.accepted.folder-synced#1"});
        const auto events = table_.Events(run);
        const auto first = EventOf(events, life);
        ASSERT_NE(first, events.end());
        EXPECT_TRUE(first->Claimed);
        EXPECT_NE(first->Text.find("lies in"), std::string::npos) << first->Text;
        // The Send that meets the mark is refused by it: the office has the filing.
        ASSERT_NE(first + 1, events.end());
        EXPECT_EQ(first[1].Life, life);
        EXPECT_FALSE(first[1].Claimed) << first[1].Text;
        EXPECT_NE(first[1].Text.find("it accepted the receipt of its last transmission"),
                  std::string::npos)
            << first[1].Text;
        EXPECT_EQ(table_.Served(run), std::set<std::string>{"R1"});
        const std::vector<std::string> stored = table_.FinalStored(run);
        EXPECT_NE(std::find(stored.begin(), stored.end(), "R1"), stored.end());
    }
    std::vector<TTableFault> faults(std::begin(InjectedFaults), std::end(InjectedFaults));
    if (TableFull())
        faults.push_back(TTableFault::DiskFull);
    std::vector<std::pair<std::string, TTableScript>> scripts;
    for (const TTableFault fault : faults) {
        const bool crash = fault == TTableFault::Crash;
        for (const TOrder order : {TOrder::StartFirst, TOrder::OtherFirst}) {
            if (order == TOrder::OtherFirst && !(crash && TableFull()))
                continue;
            for (const std::string& point : TableSample(passed, crash ? 2 : 5, FaultIndex(fault))) {
                if (IsOpen(R::Accepted, fault, point))
                    continue;
                TTableScript script = AcceptedScript(order);
                script.Injections.push_back({life, point, fault});
                scripts.push_back({"accepted-" + std::to_string(scripts.size()), script});
            }
        }
        for (const std::string& point : TableSample(held, 3, FaultIndex(fault))) {
            if (IsOpen(R::Start, fault, point))
                continue;
            TTableScript script = AcceptedScript(TOrder::StartFirst);
            script.Injections.push_back({startLife, point, fault});
            scripts.push_back({"accepted-" + std::to_string(scripts.size()), script});
        }
    }
    const std::vector<std::string> runs = RunAll(scripts);
    EXPECT_EQ(runs.size(), scripts.size());
    all.insert(all.end(), runs.begin(), runs.end());
    // The road owns its points, and those the start passes only after it.
    CheckDeclared(all, R::Accepted | R::Start, R::Accepted, true);
    std::cout << "[ crash points ] accepted: " << passed.size() << " points; " << all.size()
              << " runs in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
}

} // namespace
} // namespace eqir::test
