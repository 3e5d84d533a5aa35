// Beside the table, runs drawn at random from a seed: server A's first transmission on a random
// road, then lives of both servers in a random order (a start, a person's Send, the background
// retry, the queue's recovery), with one to three faults at random declared points of random
// lives (a crash, a refused commit, the server's connections ended, the data folder full from
// there on, the database replaced by its backup). The same invariants as the
// table's are checked after each run; a run that fails prints its seed, and the seed replays it:
// EQIR_LEDGER_SIMULATION_SEEDS="<seed> ..." runs those, EQIR_LEDGER_SIMULATION_RUNS=<n> (with
// EQIR_LEDGER_SIMULATION_FIRST=<seed>) that many from there; without either, a fixed sample
// (a few seeds in CI, the twelve with EQIR_LEDGER_TABLE=full).
// scripts/ledger-simulation runs as many as one asks.

#include "ledger_table.h"

#include "filing/transmission/ledger/ledger_points.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

using R = TLedgerRoad;

/// The sample CI runs; with the table whole (EQIR_LEDGER_TABLE=full), the list whole.
constexpr std::uint64_t SimulationSample[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
constexpr std::size_t SimulationSampleInCI = 4;
/// Runs side by side.
constexpr std::size_t SimulationWorkers = 4;
/// The faults drawn.
constexpr TTableFault SimulationFaults[] = {TTableFault::Crash, TTableFault::CommitRefused,
                                            TTableFault::ConnectionsEnded, TTableFault::DiskFull,
                                            TTableFault::DatabaseReplaced};

std::vector<std::uint64_t> SimulationSeeds() {
    std::vector<std::uint64_t> seeds;
    if (const char* listed = std::getenv("EQIR_LEDGER_SIMULATION_SEEDS"); listed && *listed) {
        std::istringstream in(listed);
        for (std::uint64_t seed; in >> seed;)
            seeds.push_back(seed);
        return seeds;
    }
    if (const char* runs = std::getenv("EQIR_LEDGER_SIMULATION_RUNS"); runs && *runs) {
        const char* first = std::getenv("EQIR_LEDGER_SIMULATION_FIRST");
        const std::uint64_t from = first && *first ? std::strtoull(first, nullptr, 10) : 1;
        const std::uint64_t count = std::strtoull(runs, nullptr, 10);
        for (std::uint64_t n = 0; n < count; ++n)
            seeds.push_back(from + n);
        return seeds;
    }
    return {std::begin(SimulationSample),
            TableFull() ? std::end(SimulationSample)
                        : std::begin(SimulationSample) + SimulationSampleInCI};
}

/// A random point declared for `road` (or the start's), passed the first or second time.
std::string DrawPoint(std::mt19937_64& random, TLedgerRoad road) {
    std::vector<std::string_view> names;
    for (const TLedgerPoint& point : LedgerPoints())
        if (HasRoad(point.Roads, road) || HasRoad(point.Roads, R::Start))
            names.push_back(point.Name);
    const std::string_view name = names[random() % names.size()];
    return std::string(name) + (random() % 4 == 0 ? "#2" : "#1");
}

/// The run the seed stands for.
TTableScript SimulationScript(std::uint64_t seed) {
    std::mt19937_64 random(seed);
    TTableScript script;
    script.MayMiss = true;
    const TLedgerRoad firstRoads[] = {R::ServerSend, R::ClientSend, R::QueueSend};
    const TLedgerRoad first = firstRoads[random() % 3];
    script.Lives.push_back({'A', true,
                            {{first == R::ClientSend  ? "send-client"
                              : first == R::QueueSend ? "send-queue"
                                                      : "send-server",
                              first}}});
    const std::size_t more = 2 + random() % 3;
    for (std::size_t n = 0; n < more; ++n) {
        const char server = random() % 2 ? 'B' : 'A';
        TTableLife life{server, true, {}};
        if (server == 'A' && first == R::QueueSend && n == 0)
            life.Steps.push_back({"queue-recover", R::QueueRecovery});
        const std::size_t steps = 1 + random() % 2;
        for (std::size_t s = 0; s < steps; ++s) {
            if (random() % 4 == 0)
                life.Steps.push_back({"retry", R::Retry});
            else
                life.Steps.push_back({"press", server == 'A' ? R::Notice : R::OtherServer});
        }
        script.Lives.push_back(life);
    }
    const std::size_t faults = 1 + random() % 3;
    for (std::size_t n = 0; n < faults; ++n) {
        const int life = static_cast<int>(random() % script.Lives.size());
        const TTableLife& chosen = script.Lives[static_cast<std::size_t>(life)];
        const TLedgerRoad road = chosen.Steps[random() % chosen.Steps.size()].Road;
        const TTableFault fault = SimulationFaults[random() % std::size(SimulationFaults)];
        script.Injections.push_back({life, DrawPoint(random, road), fault});
    }
    return script;
}

TEST(LedgerSimulationTest, KeepsEveryReceiptThroughRandomFaultsOfTwoServers) {
    TLedgerTable table;
    std::string why;
    if (!table.Open(why)) {
        if (why.find("did not start") == std::string::npos && !why.empty())
            FAIL() << why;
        GTEST_SKIP() << why;
    }
    const auto started = std::chrono::steady_clock::now();
    const std::vector<std::uint64_t> seeds = SimulationSeeds();
    std::vector<std::string> runs;
    for (const std::uint64_t seed : seeds)
        runs.push_back(table.Prepare("seed-" + std::to_string(seed), SimulationScript(seed)));
    ASSERT_TRUE(table.Run(runs, SimulationWorkers));
    const testing::TestResult& result =
        *testing::UnitTest::GetInstance()->current_test_info()->result();
    std::vector<std::uint64_t> failed;
    for (std::size_t n = 0; n < runs.size(); ++n) {
        SCOPED_TRACE("seed " + std::to_string(seeds[n]));
        const int parts = result.total_part_count();
        table.Check(runs[n]);
        for (int part = parts; part < result.total_part_count(); ++part)
            if (result.GetTestPartResult(part).failed()) {
                failed.push_back(seeds[n]);
                break;
            }
    }
    std::cout << "[ simulation ] " << seeds.size() << " runs in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - started)
                     .count()
              << " ms\n";
    if (!failed.empty()) {
        std::string listed;
        for (const std::uint64_t seed : failed)
            listed += (listed.empty() ? "" : " ") + std::to_string(seed);
        ADD_FAILURE() << "failing seeds (replay: EQIR_LEDGER_SIMULATION_SEEDS=\"" << listed
                      << "\")";
    }
}

} // namespace
} // namespace eqir::test
