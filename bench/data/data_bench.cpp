// Figures of the data layer against an embedded database holding 100,000 applications:
// key numbering, a keyed select of one row, and a page of 50 rows at several offsets.

#include "bench_database.h"
#include "data/database_setup.h"
#include "data/local_data_set.h"
#include "data/local_query.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace eqir;
using Clock = std::chrono::steady_clock;

namespace {

// Rows filled, and the key range for the keyed selects; the deepest page offset, 99950, sits 50
// rows below it.
constexpr int Applications = 100000;

} // namespace

int main() {
    // The process id keeps runs started at the same time from sharing one database file; the whole
    // directory is removed at the end.
    const std::string dir = std::filesystem::temp_directory_path().string() + "/eqir-data-bench-" +
                            std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string path = dir + "/bench.fdb";
    // Failed checks set rc, also inside the helpers that take it by reference; every figure is
    // still printed, and rc becomes the exit status.
    int rc = 0;
    {
        // The inner block ends the data set's lifetime before its directory is removed.
        const auto opened = bench::OpenBenchDatabase(path);
        if (!opened)
            return 1;
        TLocalDataSet& db = *opened;
        auto start = Clock::now();
        bench::FillApplications(db, Applications);
        std::printf("fill: %d applications with their forms in %.2f s\n", Applications,
                    bench::Seconds(start));

        std::printf("GetNextID: %.0f per second\n", bench::NextIDsPerSecond(db, 50000, rc));
        std::printf("keyed select of one row: %.0f per second\n",
                    bench::KeyedSelectsPerSecond(db, 20000, Applications, rc));

        TLocalQuery page(&db);
        page.SetSQL("SELECT FIRST 50 SKIP :OFFSET f.FormID, f.LastSaved, p.RefNo FROM Forms f "
                    "JOIN PatAppl p ON p.ApplSeqNo = f.ApplSeqNo ORDER BY f.LastSaved");
        // SKIP makes the engine pass over that many rows in LastSaved order, so deeper offsets
        // show what the skip costs.
        for (int offset : {0, 25000, 50000, 99950}) {
            constexpr int rounds = 5;
            start = Clock::now();
            for (int r = 0; r < rounds; ++r) {
                page.Close();
                page.ParamByName("OFFSET").SetAsInteger(offset);
                page.Open();
                // Moving to the last row fetches the whole page before RecordCount is compared
                // with 50.
                page.Last();
                if (page.RecordCount() != 50)
                    rc = 1;
            }
            // Mean per round: 0.5 s over the 5 rounds prints 100.00 ms.
            std::printf("page of 50 by LastSaved at offset %d: %.2f ms\n", offset,
                        bench::Seconds(start) * 1000 / rounds);
        }
        TLocalQuery keyset(&db);
        keyset.SetSQL(
            "SELECT FIRST 50 f.FormID, f.LastSaved, p.RefNo FROM Forms f JOIN PatAppl p "
            "ON p.ApplSeqNo = f.ApplSeqNo WHERE f.LastSaved > :AFTER ORDER BY f.LastSaved");
        for (int offset : {0, 50000, 99950}) {
            constexpr int rounds = 20;
            start = Clock::now();
            for (int r = 0; r < rounds; ++r) {
                keyset.Close();
                // The row position becomes a date-time of 45000 plus offset/1000, e.g. row 50000
                // gives 45050.0; these rounds have no count check.
                keyset.ParamByName("AFTER").SetAsDateTime(45000.0 + offset / 1000.0);
                keyset.Open();
                keyset.Last();
            }
            std::printf("page of 50 after a LastSaved key at row %d: %.2f ms\n", offset,
                        bench::Seconds(start) * 1000 / rounds);
        }
    }
    std::filesystem::remove_all(dir);
    return rc;
}
