// Figures of the administration's principals on one core, embedded: the persons list's grid
// set-up with its first page at 1,000, 10,000 and 100,000 persons, a search without hit, a
// person's summary (cold and warm), a mapping summary of 2,000 members and one round of the
// administration lock. The same statements run by isql-fb 100 times in one script (its
// connect-only run subtracted) anchor the list's figure.

#include "admin/principals/admin_rows.h"
#include "admin/principals/base_user_data_list.h"
#include "admin/principals/summary_data_list.h"
#include "admin_bench_session.h"
#include "best_seconds.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace eqir;

namespace {

constexpr int FirstPerson = 100000;
// Each group whose index is not a multiple of 5 is joined with the one before it, so the chains
// start at 300000, 300005, and so on.
constexpr int FirstGroup = 300000;   // 1,000 groups in chains of 5
// Profile p is joined with group 300000 + 5p, the head of a chain, and with each of the six fixed
// ids.
constexpr int FirstProfile = 310000; // 200 profiles
constexpr int FirstFolder = 320000;  // 5,000 folders
// 99000 lies below FirstPerson but is seeded as a person. This is why the printed counts add 1,
// for example 1000 + 1.
constexpr int SummaryPerson = 99000; // in 20 groups with 3 ancestors each
constexpr int SummaryGroups = 330000;
// Joined with the first profile and with persons 100000 to 101999.
constexpr int MappingGroup = 340000; // 2,000 members
constexpr int PageRows = 40;

// The range is half-open: (1000, 10000) adds persons 101000 to 109999.
void SeedPersons(TLocalDataSet& db, int from, int to) {
    db.StartTransaction();
    {
        bench::TRowSeeder s(db);
        for (int i = from; i < to; ++i)
            s.Add(FirstPerson + i, KindPerson);
    }
    db.Commit();
}

void SeedRest(TLocalDataSet& db) {
    db.StartTransaction();
    {
        bench::TRowSeeder s(db);
        for (int g = 0; g < 1000; ++g) {
            s.Add(FirstGroup + g, KindGroup);
            if (g % 5 != 0)
                s.Join(FirstGroup + g, FirstGroup + g - 1);
        }
        for (int p = 0; p < 200; ++p) {
            s.Add(FirstProfile + p, KindProfile);
            s.Join(FirstProfile + p, FirstGroup + p * 5);
            for (int r : {20011, 20021, 20116, 20201, 20311, 20344})
                s.Join(r, FirstProfile + p);
        }
        for (int f = 0; f < 5000; ++f)
            s.Add(FirstFolder + f, KindFolder, f < 100 ? 0 : FirstFolder + f % 100);
        // 20 groups, each under 3 ancestors, and a profile on the top one.
        s.Add(SummaryPerson, KindPerson);
        for (int g = 0; g < 20; ++g) {
            // Summary group g uses ids base to base+3, with base = 330000 + 10g. Each level is
            // joined with the next, the person with base, and profile g with base+3.
            const int base = SummaryGroups + 10 * g;
            for (int l = 0; l < 4; ++l) {
                s.Add(base + l, KindGroup);
                if (l > 0)
                    s.Join(base + l - 1, base + l);
            }
            s.Join(SummaryPerson, base);
            s.Join(FirstProfile + g, base + 3);
        }
        s.Add(MappingGroup, KindGroup);
        s.Join(FirstProfile, MappingGroup);
        for (int i = 0; i < 2000; ++i)
            s.Join(FirstPerson + i, MappingGroup);
    }
    db.Commit();
}

/// The list's count and first page, 100 times, less a run that only connects; per run.
double IsqlListSeconds(const std::string& dir, const std::string& db) {
    const std::string head = bench::IsqlConnect(db);
    std::ofstream(dir + "/connect.sql") << head;
    std::ofstream run(dir + "/list.sql");
    // OUTPUT /dev/null discards the rows isql would print, so printing them does not count.
    run << head << "OUTPUT /dev/null;\n";
    for (int i = 0; i < 100; ++i)
        run << "SELECT COUNT(*) FROM eusers WHERE utype = 4;\n"
            << "SELECT FIRST " << PageRows
            << " * FROM eusers WHERE utype = 4 ORDER BY ufirstname, ulastname;\n";
    run.close();
    const double connect = bench::IsqlSeconds(dir + "/connect.sql");
    const double list = bench::IsqlSeconds(dir + "/list.sql");
    // The connect-only time is subtracted once from the whole script, then the result is spread
    // over its 100 runs.
    return (list - connect) / 100;
}

} // namespace

int main() {
    int rc = 0;
    double listAtMost = 0;
    // The seed starts with 1000 persons; the loop adds more later.
    bench::TAdminBenchDatabase database("eqir-admin-bench", [](TLocalDataSet& db) {
        SeedRest(db);
        SeedPersons(db, 0, 1000);
    });
    if (!database.Ready)
        return 1;
    const std::string& dir = database.Folder;
    const std::string& path = database.Path;
    {
        bench::TAdminBenchSession session(path);
        TUser& user = session.User;
        TAdmin& admin = *session.Admin;
        TBaseUserDataList persons(admin, KindPerson, "sgdUsers");
        user.AddDGDataListServer("UsersDataList", persons);

        // Each run sets up the grid and fetches rows 0 to 39 of column 3. The output is cleared so
        // it does not grow across runs.
        auto initAndPage = [&] {
            persons.OnInitGrid();
            persons.GetData(0, PageRows, 3);
            user.Output.Clear();
        };
        int seeded = 1000;
        // Counts are cumulative: only the persons between the previous count and this one are
        // seeded.
        for (int count : {1000, 10000, 100000}) {
            if (count > seeded) {
                // Seeded on the administration's own connection, committed before measuring.
                admin.FinishTransaction();
                SeedPersons(admin.Database(), seeded, count);
                seeded = count;
                admin.StartTransactionAndLock();
            }
            const double s = bench::BestSeconds(initAndPage, 5);
            listAtMost = s;
            std::printf("persons list OnInitGrid + first %d rows, %d persons: %.2f ms\n", PageRows,
                        count + 1, s * 1000);
            if (count == 10000) {
                const double search = bench::BestSeconds(
                    [&] {
                        persons.SetSearchText("no such name anywhere");
                        user.Output.Clear();
                    },
                    5);
                std::printf("search without hit, %d persons: %.2f ms\n", count + 1, search * 1000);
                // The empty search text is restored so that the 100,000 run lists every person.
                persons.SetSearchText("");
            }
        }

        TSummaryDataList summary(admin, "sgdUsersSummary");
        user.AddDGDataListServer("SummaryForUserDataList", summary);
        std::string groups;
        // The 20 chain bottoms (330000, 330010, and so on) go into one list with a trailing comma.
        for (int g = 0; g < 20; ++g)
            groups += std::to_string(SummaryGroups + 10 * g) + ",";
        // The single first run gives the cold figure; the best of the next five gives the warm
        // one.
        const double cold = bench::BestSeconds([&] { summary.Fill(groups, false); }, 1);
        const double warm = bench::BestSeconds([&] { summary.Fill(groups, false); }, 5);
        std::printf("summary of a person in 20 groups with 3 ancestor levels: cold %.2f ms, "
                    "warm %.2f ms (%zu rows)\n",
                    cold * 1000, warm * 1000, summary.Rows().size());
        const double mapping =
            bench::BestSeconds([&] { summary.Fill(std::to_string(MappingGroup), true); }, 5);
        std::printf("mapping summary with 2,000 members: %.2f ms (%zu rows)\n", mapping * 1000,
                    summary.Rows().size());
        // A mapping summary with fewer than 2000 rows makes the exit status 1.
        if (summary.Rows().size() < 2000)
            rc = 1;
        user.Output.Clear();

        constexpr int Rounds = 100;
        const double rounds = bench::BestSeconds(
            [&] {
                // One round finishes the transaction and reopens it with the lock. The best of
                // three runs is divided by 100 per round.
                for (int i = 0; i < Rounds; ++i) {
                    admin.FinishTransaction();
                    admin.StartTransactionAndLock();
                }
            },
            3);
        std::printf("lock, note and release round: %.2f ms\n", rounds * 1000 / Rounds);
        // If the administration turned read-only after the rounds, the exit status is 1.
        if (admin.ReadOnly)
            rc = 1;
        admin.FinishTransaction();
        // The lists are unregistered before the objects they name are destroyed at the end of the
        // block.
        user.RemoveDataList("UsersDataList");
        user.RemoveDataList("SummaryForUserDataList");
    }
    // isql-fb opens the file itself: every connection of ours has ended.
    const double isql = IsqlListSeconds(dir, path);
    std::printf("isql-fb, count and first page at 100,001 persons: %.2f ms per run\n", isql * 1000);
    std::printf("ours / isql-fb at 100,001 persons: %.2f\n", isql > 0 ? listAtMost / isql : 0.0);
    ShutdownDatabaseEngine();
    return rc;
}
