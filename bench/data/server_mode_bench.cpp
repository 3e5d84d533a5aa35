// The data layer embedded and through a Firebird server on loopback (a private one started by
// scripts/firebird-private): key numbering, a keyed select of one row and a page of 50 rows
// after a key, with the ratio server / embedded. The remote protocol costs per round trip.

#include "bench_database.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "private_firebird.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using namespace eqir;
using Clock = std::chrono::steady_clock;

namespace {

// Rows filled into the embedded file; also the key range of the keyed selects and the bound of the
// AFTER values below.
constexpr int Applications = 20000;

struct Figures {
    double ids = 0;     // GetNextID per second
    double selects = 0; // keyed selects per second
    double pageMs = 0;  // one page of 50 after a key
};

// Runs the same three measurements on whichever connection db holds, so the embedded and server
// figures come from identical work; failed checks set rc.
Figures Measure(TLocalDataSet& db, int& rc) {
    Figures f;
    f.ids = bench::NextIDsPerSecond(db, 5000, rc);
    f.selects = bench::KeyedSelectsPerSecond(db, 5000, Applications, rc);

    TLocalQuery page(&db);
    page.SetSQL("SELECT FIRST 50 f.FormID, f.LastSaved, p.RefNo FROM Forms f JOIN PatAppl p "
                "ON p.ApplSeqNo = f.ApplSeqNo WHERE f.LastSaved > :AFTER ORDER BY f.LastSaved");
    constexpr int rounds = 200;
    const auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
        page.Close();
        // The key walks the rows in steps of 97 and is kept below Applications - 100 so that 50
        // rows can follow: round 199 gives 199 × 97 mod 19,900 = 19,303, so 45019.303.
        page.ParamByName("AFTER").SetAsDateTime(45000.0 + (r * 97 % (Applications - 100)) / 1000.0);
        page.Open();
        page.Last();
        if (page.RecordCount() != 50)
            rc = 1;
    }
    // Mean time per page in ms over the 200 rounds.
    f.pageMs = bench::Seconds(start) * 1000 / rounds;
    return f;
}

} // namespace

int main() {
    const std::string dir = std::filesystem::temp_directory_path().string() +
                            "/eqir-server-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    const std::string embeddedPath = dir + "/embedded.fdb";
    const std::string serverPath = dir + "/served.fdb";
    const std::string serverDir = dir + "/server";
    int rc = 0;
    // A nonzero result from the start action stops the run before any database is made; the
    // server's log is in its directory.
    if (bench::PrivateFirebird("start", serverDir) != 0) {
        std::fprintf(stderr, "the private Firebird server did not start (%s/server.log)\n",
                     serverDir.c_str());
        std::filesystem::remove_all(dir);
        return 1;
    }
    {
        Figures embedded, served;
        {
            auto db = bench::OpenBenchDatabase(embeddedPath);
            if (!db) {
                rc = 1;
            } else {
                bench::FillApplications(*db, Applications);
                // Disconnecting first leaves the filled file unattached while it is copied.
                db->Disconnect();
                // The same rows for the server: a copy of the filled file.
                std::filesystem::copy_file(embeddedPath, serverPath);
                db->ConnectedOnce = false;
                db->DatabasePath = embeddedPath;
                // The embedded figures are taken after reconnecting to the same file, so they
                // start from a new attachment, as the server's do.
                db->Connect();
                std::printf("embedded as %s\n", db->DatabaseName().c_str());
                embedded = Measure(*db, rc);
            }
        }
        if (rc == 0) {
            // SYSDBA, with the password the private server left in its directory.
            TLocalDataSet db({"SYSDBA", bench::PrivateFirebirdLine(serverDir + "/password")});
            db.DatabasePath =
                "127.0.0.1/" + bench::PrivateFirebirdLine(serverDir + "/port") + ":" + serverPath;
            if (!db.Connect()) {
                std::fprintf(stderr, "cannot connect: %s\n", db.LastConnectError().c_str());
                rc = 1;
            } else {
                std::printf("server as %s\n", db.DatabaseName().c_str());
                served = Measure(db, rc);
            }
        }
        if (rc == 0) {
            // Rates give embedded over server and the page time gives server over embedded, so
            // each ratio above 1 says how many times slower the server is: 200,000 against 20,000
            // IDs per second prints 10.0.
            std::printf("%-32s %12s %12s %8s\n", "", "embedded", "server", "ratio");
            std::printf("%-32s %12.0f %12.0f %8.1f\n", "GetNextID per second", embedded.ids,
                        served.ids, embedded.ids / served.ids);
            std::printf("%-32s %12.0f %12.0f %8.1f\n", "keyed select per second", embedded.selects,
                        served.selects, embedded.selects / served.selects);
            std::printf("%-32s %12.3f %12.3f %8.1f\n", "page of 50 after a key, ms",
                        embedded.pageMs, served.pageMs, served.pageMs / embedded.pageMs);
        }
    }
    // The server is stopped on every path after a successful start, failures included.
    bench::PrivateFirebird("stop", serverDir);
    std::filesystem::remove_all(dir);
    return rc;
}
