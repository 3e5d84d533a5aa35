// The lease and the claims between two server processes running at once on one database of the
// private Firebird server. Server A meets a fault (its process ends as a kill would, its next
// commit is refused, or every connection of it is ended) at each point of its lease (renewed,
// old ones deleted, dropped at its stop) and of its claims (the claim, "told", the claim over
// "told", the settle of a received record, the next person told of two filings), and a full
// data folder from there on or its database replaced by the backup at its claims, its receipt
// committed into the record and its settle; it holds there alive while server B presses Send
// on the same application: while A's lease lives, once it has lapsed, and after A's start.
// Then A starts and its user opens the application.
// Besides the table's invariants: while a server's lease lives, the office never begins a
// second transmission and nobody is told the last one "may have reached the office"; and
// every double filing stored is told to a person. By default (CI) a fixed sample of the points
// runs; EQIR_LEDGER_TABLE=full (scripts/ledger-table) runs every point with every fault.

#include "ledger_table.h"

#include "filing/transmission/ledger/ledger_points.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace eqir::test {
namespace {

using R = TLedgerRoad;

constexpr std::size_t ConcurrentWorkers = 4;

/// The faults injected at each point of the lease and the claims.
constexpr TTableFault ConcurrentFaults[] = {TTableFault::Crash, TTableFault::CommitRefused,
                                            TTableFault::ConnectionsEnded};

/// The faults injected where they matter to the other server: at the claims, A's receipt
/// committed into the record and the settle of a received record. The sample runs one of them
/// a case, rotating with the case; the whole table every one.
constexpr TTableFault ConcurrentAddedFaults[] = {TTableFault::DiskFull,
                                                 TTableFault::DatabaseReplaced};

bool WhereAddedFaultsMatter(const std::string& label) {
    const std::string name = label.substr(0, label.rfind('#'));
    return name == "claim.commit" || name == "receipt-record.commit" || name == "settle.commit";
}

/// What no server can mend: the database replaced by its backup right after the faulted server
/// took the office's receipt into it (into the send record, or with the application by a
/// settle), while the other server acts beside it. The faulted server is still in that step
/// against the file replaced under it, its disk holds the receipt's only copy, and it hears of
/// the replacement only at its next send or start: the other server's Send, which comes first,
/// finds nothing in the restored database and files again; the next person is told of both
/// filings afterwards. Its runs are left out, and listed in the output with why.
constexpr const char* ReplacedUnderARunningStep =
    "the database is replaced while the faulted server is still in the step that took the "
    "receipt into it, and the other server sends beside it before that server can learn of the "
    "replacement: the other's send files again, and both filings are told of only afterwards "
    "(README: stop every server before a restore)";

bool ConcurrentOpen(TTableFault fault, const std::string& label, bool besideAfter) {
    const std::string name = label.substr(0, label.rfind('#'));
    if (fault != TTableFault::DatabaseReplaced || !besideAfter ||
        (name != "receipt-record.commit" && name != "settle.commit"))
        return false;
    std::cout << "[ concurrent ] left out, open: " << FaultName(fault) << " at " << label << ": "
              << ReplacedUnderARunningStep << "\n";
    return true;
}

/// When the other server acts, beside the one faulted.
enum class TBeside {
    /// While the faulted server holds (or, crashed, while its lease still lives).
    Alive,
    /// Once the faulted server's lease has lapsed, as a minute without a renewal leaves it.
    Lapsed,
    /// While the faulted server, started again, runs.
    AfterStart,
};

const char* BesideName(TBeside beside) {
    switch (beside) {
    case TBeside::Alive:
        return "alive";
    case TBeside::Lapsed:
        return "lapsed";
    case TBeside::AfterStart:
        return "after-start";
    }
    return "?";
}

/// The lease's and the claims' commits: the points faulted at.
bool OfLeaseOrClaim(const std::string& label) {
    const std::string name = label.substr(0, label.rfind('#'));
    // A renewal after the first comes with the keeper's period, not at a step.
    if (name == "lease-renew.commit")
        return label == "lease-renew.commit#1";
    return name == "database-self.commit" || name == "lease-old.commit" ||
           name == "lease-drop.commit" || name == "claim.commit" || name == "tell.commit" ||
           name == "tell-person.commit" || name == "settle.commit" || name == "further-told.commit";
}

TTableStep PressOn(char server) {
    return {"press", server == 'A' ? R::Notice : R::OtherServer};
}

TTableStep OpenOn(char server) {
    return {"open", server == 'A' ? R::Notice : R::OtherServer};
}

/// A's first send, faulted in life 0, with B beside it as `beside` says; then A starts and its
/// user opens the application.
TTableScript FirstSendScript(TBeside beside) {
    TTableScript script;
    script.Lives.push_back({'A', true, {{"send-server", R::ServerSend}}});
    TTableLife other{'B', true, {}, true};
    if (beside == TBeside::Lapsed)
        other.Steps.push_back({"lapse", R::OtherServer});
    other.Steps.push_back(PressOn('B'));
    other.Steps.push_back(PressOn('B'));
    if (beside == TBeside::AfterStart)
        script.Lives.push_back({'A', true, {PressOn('A')}});
    script.Lives.push_back(other);
    script.Lives.push_back({'A', true, {OpenOn('A')}});
    return script;
}

/// A's send cut off at `cut` (the record left "transmitting", or "received"), the lease lapsed;
/// then `acting` presses Send twice (faulted in life 1) while the other server presses Send
/// twice beside it; then A starts and its user opens the application.
TTableScript SecondStepsScript(const std::string& cut, char acting) {
    const char other = acting == 'A' ? 'B' : 'A';
    TTableScript script;
    script.Lives.push_back({'A', true, {{"send-server", R::ServerSend}}});
    script.Injections.push_back({0, cut, TTableFault::Crash});
    script.Lives.push_back(
        {acting, true, {{"lapse", PressOn(acting).Road}, PressOn(acting), PressOn(acting)}});
    script.Lives.push_back({other, true, {PressOn(other), PressOn(other)}, true});
    script.Lives.push_back({'A', true, {OpenOn('A')}});
    return script;
}

/// Where A's send is cut off before the second server's steps: before the office heard of it,
/// with the office's receipt on A's disk only, and with the receipt in the record unstored.
const char* const Cuts[] = {"send-mark.folder-synced#1", "receipt-ahead.receipt.synced#1",
                            "receipt-record.commit#1"};

/// The fault and point a test's sample runs in CI.
struct TAimed {
    TTableFault Fault = TTableFault::Crash;
    std::string Point;
};

/// The fault each sampled case of the second server's steps runs in CI.
struct TSecondStepsAim {
    const char* Cut;
    char Acting;
    TTableFault Fault;
    const char* Point;
};
constexpr TSecondStepsAim SecondStepsSample[] = {
    // "told" by a person's Send on the server whose send was cut off, its commit refused.
    {"send-mark.folder-synced#1", 'A', TTableFault::CommitRefused, "tell.commit#1"},
    // The other server's claim over "told": killed right after it.
    {"send-mark.folder-synced#1", 'B', TTableFault::Crash, "claim.commit#2"},
    // The other server's settle of a received record, its connections ended.
    {"receipt-record.commit#1", 'B', TTableFault::ConnectionsEnded, "settle.commit#1"},
    {"receipt-record.commit#1", 'A', TTableFault::Crash, "settle.commit#1"},
};

std::string ConcurrentRunName(std::string text) {
    std::replace_if(text.begin(), text.end(), [](char c) { return c == '.' || c == '#'; }, '_');
    return text;
}

class LedgerConcurrentTest : public ::testing::Test {
protected:
    void SetUp() override { OpenTableForTest(table_); }

    /// Prepares, runs and checks the scripts; the run folders in order.
    std::vector<std::string> RunAll(const std::vector<std::pair<std::string, TTableScript>>& scripts,
                                    bool leaseLives) {
        std::vector<std::string> runs;
        for (const auto& [name, script] : scripts)
            runs.push_back(table_.Prepare(name, script));
        if (!table_.Run(runs, ConcurrentWorkers))
            return {};
        for (const std::string& run : runs) {
            table_.Check(run);
            CheckBetweenServers(run, leaseLives);
        }
        return runs;
    }

    /// While the lease of the server that sent lives (`leaseLives`: nobody lapsed it), the
    /// office begins no second transmission and nobody is told the last one may have reached
    /// it. A send that stalled alive between its claim and its first byte while the other
    /// server acted sends nothing once that one took the record over: one transmission either
    /// way. Two filings stored are told to a person.
    void CheckBetweenServers(const std::string& run, bool leaseLives) {
        SCOPED_TRACE(table_.Describe(run));
        const std::vector<TTableEvent> events = table_.Events(run);
        const TTableScript script = table_.Script(run);
        const bool stalledBeforeFirstByte =
            script.Lives.size() > 1 && script.Lives[1].Beside &&
            std::any_of(script.Injections.begin(), script.Injections.end(),
                        [](const TInjection& injection) {
                            return injection.Life == 0 && injection.Point == "claim.commit#1" &&
                                   injection.Fault != TTableFault::Crash;
                        });
        if (stalledBeforeFirstByte) {
            EXPECT_LE(table_.Begun(run), 1)
                << "a send taken over while it stalled before its first byte still went";
        }
        // A server killed and started again on its root ends the lease of its killed run at
        // that start: what it was sending is told of at once.
        const bool endedByItsStart =
            script.Lives.size() > 1 && script.Lives[1].Server == script.Lives[0].Server &&
            script.Lives[1].Starts &&
            std::any_of(script.Injections.begin(), script.Injections.end(),
                        [](const TInjection& injection) {
                            return injection.Life == 0 && injection.Fault == TTableFault::Crash;
                        });
        if (leaseLives && !endedByItsStart) {
            EXPECT_LE(table_.Begun(run), 1) << "a second transmission while the lease lived";
            for (const TTableEvent& event : events)
                EXPECT_EQ(event.Text.find("may have reached the office"), std::string::npos)
                    << "told of an interrupted send while its server's lease lived: "
                    << event.Text;
        }
        const std::vector<std::string> stored = table_.FinalStored(run);
        if (std::count_if(stored.begin(), stored.end(),
                          [](const std::string& label) { return !label.empty(); }) >= 2) {
            EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const TTableEvent& event) {
                return event.Text.find("filings of this application") != std::string::npos;
            })) << "two filings stored, and nobody was told";
        }
    }

    /// The points of the lease and the claims that life `life` of the run passed, in order.
    std::vector<std::string> LeaseAndClaimPoints(const std::string& run, int life) {
        std::vector<std::string> points;
        const auto lives = table_.Points(run);
        if (static_cast<std::size_t>(life) < lives.size())
            for (const TPassedPoint& point : lives[static_cast<std::size_t>(life)])
                if (OfLeaseOrClaim(point.Label))
                    points.push_back(point.Label);
        return points;
    }

    /// The clean run of `base`, then `base` with each fault at each point of the lease and the
    /// claims that life `life` passed in it (the sample: `aimed` alone), and each added fault at
    /// each point where it matters (the sample: the `rotation`-th of them); the runs.
    std::vector<std::string> FaultEach(const std::string& name, const TTableScript& base, int life,
                                       bool leaseLives, const TAimed& aimed,
                                       std::vector<std::string>& faulted,
                                       std::size_t rotation) {
        const std::vector<std::string> clean = RunAll({{name + "-clean", base}}, leaseLives);
        if (clean.size() != 1) {
            ADD_FAILURE() << "the clean run did not run";
            return {};
        }
        const std::vector<std::string> points = LeaseAndClaimPoints(clean.front(), life);
        EXPECT_FALSE(points.empty()) << "no point of the lease or the claims passed";
        std::vector<std::pair<std::string, TTableScript>> scripts;
        std::cout << "[ concurrent ] " << table_.Describe(clean.front()) << "\n";
        if (!TableFull()) {
            EXPECT_NE(std::find(points.begin(), points.end(), aimed.Point), points.end())
                << aimed.Point << " was not passed";
        }
        for (const TTableFault fault : ConcurrentFaults)
            for (const std::string& point : points) {
                if (!TableFull() && (fault != aimed.Fault || point != aimed.Point))
                    continue;
                TTableScript script = base;
                script.Injections.push_back({life, point, fault});
                scripts.push_back({name + "-" + FaultName(fault) + "-" + ConcurrentRunName(point), script});
                faulted.push_back(std::string(FaultName(fault)) + " at " + point);
            }
        std::vector<std::pair<TTableFault, std::string>> added;
        const std::size_t next = static_cast<std::size_t>(life) + 1;
        const bool besideAfter = next < base.Lives.size() && base.Lives[next].Beside;
        const auto lives = table_.Points(clean.front());
        if (static_cast<std::size_t>(life) < lives.size())
            for (const TTableFault fault : ConcurrentAddedFaults)
                for (const TPassedPoint& point : lives[static_cast<std::size_t>(life)])
                    if (WhereAddedFaultsMatter(point.Label) &&
                        !ConcurrentOpen(fault, point.Label, besideAfter))
                        added.push_back({fault, point.Label});
        for (std::size_t n = 0; n < added.size(); ++n) {
            const auto& [fault, point] = added[n];
            if (!TableFull() && n != rotation % added.size())
                continue;
            TTableScript script = base;
            script.Injections.push_back({life, point, fault});
            scripts.push_back(
                {name + "-" + FaultName(fault) + "-" + ConcurrentRunName(point), script});
            faulted.push_back(std::string(FaultName(fault)) + " at " + point);
        }
        std::vector<std::string> runs = RunAll(scripts, leaseLives);
        // What each person was told, for the reader of the output.
        for (const std::string& run : runs)
            std::cout << "[ concurrent ] " << table_.Describe(run) << "\n";
        runs.insert(runs.begin(), clean.front());
        return runs;
    }

    void Report(const std::string& name, const std::vector<std::string>& faulted,
                std::size_t runs, std::chrono::steady_clock::time_point started) {
        std::cout << "[ concurrent ] " << name << ": " << runs << " runs in "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - started)
                         .count()
                  << " ms; faulted:";
        for (const std::string& each : faulted)
            std::cout << " [" << each << "]";
        std::cout << "\n";
    }

    TLedgerTable table_;
};

/// A's first send faulted at its lease's and its claim's points, B beside it.
class LedgerConcurrentFirstSendTest : public LedgerConcurrentTest,
                                      public ::testing::WithParamInterface<TBeside> {};

TEST_P(LedgerConcurrentFirstSendTest, OtherServerNeverFilesAgainUntold) {
    const auto started = std::chrono::steady_clock::now();
    const TBeside beside = GetParam();
    const std::string name = std::string("first-") + BesideName(beside);
    std::vector<std::string> faulted;
    // The sample: A's connections ended right after its claim while B presses Send, with A's
    // lease live (a running server taken for gone once did that) and lapsed (A stalled before
    // its first byte, taken over); a crash there with A started again.
    const TAimed aimed{beside == TBeside::AfterStart ? TTableFault::Crash
                                                     : TTableFault::ConnectionsEnded,
                       "claim.commit#1"};
    const std::vector<std::string> runs =
        FaultEach(name, FirstSendScript(beside), 0, beside != TBeside::Lapsed, aimed, faulted,
                  static_cast<std::size_t>(beside));
    EXPECT_GE(runs.size(), 2u);
    Report(name, faulted, runs.size(), started);
}

INSTANTIATE_TEST_SUITE_P(Beside, LedgerConcurrentFirstSendTest,
                         ::testing::Values(TBeside::Alive, TBeside::Lapsed, TBeside::AfterStart),
                         [](const ::testing::TestParamInfo<TBeside>& info) {
                             std::string name = BesideName(info.param);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

/// A send cut off, then one server's told, claim over told and settle faulted while the other
/// server presses Send beside it.
class LedgerConcurrentSecondStepsTest
    : public LedgerConcurrentTest,
      public ::testing::WithParamInterface<std::pair<const char*, char>> {};

TEST_P(LedgerConcurrentSecondStepsTest, OtherServerNeverFilesAgainUntold) {
    const auto started = std::chrono::steady_clock::now();
    const auto [cut, acting] = GetParam();
    const std::string name = "steps-" + std::string(1, acting) + "-" + ConcurrentRunName(cut);
    std::vector<std::string> faulted;
    const auto sample = std::find_if(std::begin(SecondStepsSample), std::end(SecondStepsSample),
                                     [&](const TSecondStepsAim& aim) {
                                         return aim.Cut == std::string(cut) && aim.Acting == acting;
                                     });
    const TAimed aimed = sample == std::end(SecondStepsSample)
                             ? TAimed{}
                             : TAimed{sample->Fault, sample->Point};
    const std::vector<std::string> runs =
        FaultEach(name, SecondStepsScript(cut, acting), 1, false, aimed, faulted,
                  static_cast<std::size_t>(sample - std::begin(SecondStepsSample)));
    EXPECT_GE(runs.size(), 2u);
    Report(name, faulted, runs.size(), started);
}

std::vector<std::pair<const char*, char>> SecondStepsCases() {
    std::vector<std::pair<const char*, char>> cases;
    // The sample runs its aimed cases; the others run whole only (EQIR_LEDGER_TABLE=full).
    for (const char* cut : Cuts)
        for (const char acting : {'A', 'B'})
            if (TableFull() ||
                std::any_of(std::begin(SecondStepsSample), std::end(SecondStepsSample),
                            [&](const TSecondStepsAim& aim) {
                                return aim.Cut == std::string(cut) && aim.Acting == acting;
                            }))
                cases.push_back({cut, acting});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Cuts, LedgerConcurrentSecondStepsTest,
                         ::testing::ValuesIn(SecondStepsCases()),
                         [](const ::testing::TestParamInfo<std::pair<const char*, char>>& info) {
                             std::string name = std::string(1, info.param.second) + "_" +
                                                ConcurrentRunName(info.param.first);
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

} // namespace
} // namespace eqir::test
