// Figures of the privilege checks against an embedded database: loading the privileges of a
// user in 5 groups with 3 ancestor levels each, 20 profiles and every privilege; the cached
// test of one code on one core; one check of a salted password.

#include "app/session/passwords.h"
#include "app/session/privileges.h"
#include "app/session/user_rights.h"
#include "data/bench_database.h"
#include "data/local_data_set.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>

using namespace eqir;
using Clock = std::chrono::steady_clock;

namespace {

// User 70000, groups from 71000 in steps of 10 with their ancestors in the ids just after,
// profiles from 72000. The ranges stay apart while 10*(Groups-1)+Levels is below 1000.
constexpr int User = 70000;
constexpr int Groups = 5;
constexpr int Levels = 3; // ancestors above each group
constexpr int Profiles = 20;

// Wall seconds elapsed since `since`.
double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// ok stays true only if every insert succeeded, since each ExecSQL result is and-ed into it.
bool Fill(TLocalDataSet& db) {
    bool ok = true;
    auto row = [&](int uid, int type) {
        ok &= db.ExecSQL("INSERT INTO EUSERS (UID, UNAME, UTYPE) VALUES (:UID, :UNAME, :UTYPE)",
                         {{"UID", Variant(uid)},
                          {"UNAME", Variant("row " + std::to_string(uid))},
                          {"UTYPE", Variant(type)}});
    };
    auto link = [&](int child, int parent) {
        ok &= db.ExecSQL("INSERT INTO UINHERIT (UID, UIDP) VALUES (:UID, :UIDP)",
                         {{"UID", Variant(child)}, {"UIDP", Variant(parent)}});
    };
    // All inserts go into one transaction, committed at the end.
    db.StartTransaction();
    row(User, 4);
    // Group g (71000 + 10 g) with its ancestors 71000 + 10 g + 1 .. + Levels.
    std::vector<int> allGroups;
    for (int g = 0; g < Groups; ++g) {
        // Example: g=2 gives group 71020 with ancestors 71021, 71022 and 71023, linked in a chain
        // 71020→71021→71022→71023. The user is linked to 71020 only, so the ancestors are reached
        // through inheritance.
        const int base = 71000 + 10 * g;
        // l=0 is the group itself, so each g adds Levels+1 rows: 20 group rows in all.
        for (int l = 0; l <= Levels; ++l) {
            row(base + l, 20);
            allGroups.push_back(base + l);
            if (l > 0)
                link(base + l - 1, base + l);
        }
        link(User, base);
    }
    // Profiles spread over the groups and ancestors; privileges spread over the profiles.
    for (int p = 0; p < Profiles; ++p) {
        row(72000 + p, 21);
        // Profile p hangs under allGroups[p % 20]. With 20 profiles and 20 group rows, each group
        // or ancestor gets exactly one profile.
        link(72000 + p, allGroups[static_cast<std::size_t>(p) % allGroups.size()]);
    }
    int i = 0;
    // Privileges are dealt round-robin, the i-th under profile 72000 + i % 20. Every privilege is
    // therefore reachable from the user through group, ancestors and profile.
    for (const auto& privilege : Privileges())
        link(privilege.Code, 72000 + (i++ % Profiles));
    db.Commit();
    return ok;
}

} // namespace

int main() {
    const std::string dir = std::filesystem::temp_directory_path().string() +
                            "/eqir-rights-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    int rc = 0;
    {
        // A null database or a failed Fill removes the folder and exits with 1.
        const auto opened = bench::OpenBenchDatabase(dir + "/bench.fdb");
        if (!opened || !Fill(*opened)) {
            std::fprintf(stderr, "cannot prepare the database\n");
            std::filesystem::remove_all(dir);
            return 1;
        }
        TLocalDataSet& db = *opened;

        TUserRights rights;
        // The same cache variable goes to every LoadUserRights and HasAllRights call, so the timed
        // calls share whatever the first call leaves in it.
        int cache = -1;
        LoadUserRights(db, User, rights, cache); // warm the statement cache
        // The load must reach every privilege through the links, so the count has to equal the
        // whole privilege list.
        if (rights.Count() != Privileges().size()) {
            std::fprintf(stderr, "loaded %zu privileges, expected %zu\n", rights.Count(),
                         Privileges().size());
            rc = 1;
        }
        constexpr int loads = 200;
        auto start = Clock::now();
        // The 200 timed loads reuse one rights object; per-load time is the total divided by 200.
        for (int i = 0; i < loads; ++i)
            LoadUserRights(db, User, rights, cache);
        std::printf("LoadUserRights (5 groups x 3 ancestor levels, 20 profiles, %zu privileges): "
                    "%.3f ms per load\n",
                    rights.Count(), 1000.0 * Seconds(start) / loads);

        constexpr int checks = 20000000;
        int held = 0;
        start = Clock::now();
        for (int i = 0; i < checks; ++i)
            held += HasAllRights(db, User, (i & 1) ? "20312" : "20115", cache, rights) ? 1 : 0;
        std::printf("cached HasAllRights of one code: %.0f checks per second (%d held)\n",
                    checks / Seconds(start), held);
        if (held != checks)
            rc = 1;
    }
    std::filesystem::remove_all(dir);

    // This part runs after the database folder is removed and uses no database.
    const std::string stored = MakePasswordHash("correct horse battery staple");
    constexpr int rounds = 10;
    int matched = 0;
    const auto start = Clock::now();
    for (int i = 0; i < rounds; ++i)
        matched += PasswordMatches(false, stored, "correct horse battery staple") ? 1 : 0;
    std::printf("salted password check (%d iterations): %.1f ms per check\n",
                PasswordHashIterations, 1000.0 * Seconds(start) / rounds);
    if (matched != rounds)
        rc = 1;
    return rc;
}
