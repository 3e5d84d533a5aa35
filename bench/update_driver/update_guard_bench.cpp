// What checking an update package's statements costs: the program's reading of the largest
// texts a code table may hold (target under 10 ms); the update user's guard through a Firebird
// server on loopback (a private one started by scripts/firebird-private), 160 guards two at a
// time as two servers on one database check their packages, each guard connecting and
// preparing one statement; the first statement of a guard embedded, which the child kept from
// the guard before answers; and the start of such a child on a copy of the schema database.

#include "best_seconds.h"
#include "data/bench_database.h"
#include "data/local_data_set.h"
#include "data/package_text_check.h"
#include "data/statement_check.h"
#include "data/update_tables.h"
#include "private_firebird.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace eqir;

namespace {

constexpr int Guards = 160;
constexpr int AtOnce = 2;
const std::string Statement =
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE) VALUES (:ID, 101, :C)";

/// A select of the most tokens a text may hold, filled up to the most bytes by a comment.
std::string LargestText() {
    std::string text = "SELECT TICODE FROM TABLEITEM WHERE ID_TABLEITEM IN (";
    for (std::size_t i = 0; i < (MaxPackageTextTokens - 8) / 2; ++i)
        text += (i ? "," : "") + std::to_string(i % 10);
    text += ")";
    const std::string tail = " /**/";
    return text + " /*" + std::string(MaxPackageTextBytes - text.size() - tail.size(), 'x') + "*/";
}

double TextCheckMilliseconds(int& rc) {
    const std::string text = LargestText();
    const TTableStatements texts{text, "", "", ""};
    const TTableStatements four{text, "UPDATE TABLEITEM SET TINAME = 'x' WHERE 1 = 0", "", ""};
    if (text.size() != MaxPackageTextBytes || PackageTextsRefusal(texts) ||
        PackageTextsRefusal(four)) {
        std::fprintf(stderr, "the largest text is refused: %s\n",
                     PackageTextsRefusal(texts).value_or("").c_str());
        rc = 1;
    }
    return bench::BestSeconds([&] { (void)PackageTextsRefusal(texts); }, 50) * 1000;
}

/// Two servers (each its own login) checking their packages on one database at once.
double GuardsThroughServer(const std::string& serverDir, const std::string& path, int& rc) {
    const TDatabaseLogin sysdba{"SYSDBA", bench::PrivateFirebirdLine(serverDir + "/password")};
    const std::string name =
        "127.0.0.1/" + bench::PrivateFirebirdLine(serverDir + "/port") + ":" + path;
    std::vector<std::unique_ptr<TLocalDataSet>> connections;
    for (int s = 0; s < AtOnce; ++s) {
        connections.push_back(std::make_unique<TLocalDataSet>(sysdba));
        connections.back()->DatabasePath = name;
        if (!connections.back()->Connect()) {
            std::fprintf(stderr, "cannot connect: %s\n",
                         connections.back()->LastConnectError().c_str());
            rc = 1;
            return 0;
        }
    }
    std::latch start(AtOnce + 1);
    std::vector<int> refused(AtOnce, 0);
    std::vector<std::thread> servers;
    for (int s = 0; s < AtOnce; ++s)
        servers.emplace_back([&, s] {
            const std::string login = "EQIR_UPD_" + std::string(19, '0') + std::to_string(s + 1);
            // Each server's first guard maps its login: before the clock starts.
            TUpdateStatementGuard(*connections[static_cast<std::size_t>(s)], login)
                .RefusalOf(Statement);
            start.arrive_and_wait();
            for (int g = 0; g < Guards / AtOnce; ++g) {
                TUpdateStatementGuard guard(*connections[static_cast<std::size_t>(s)], login);
                if (guard.RefusalOf(Statement))
                    ++refused[static_cast<std::size_t>(s)];
            }
        });
    start.arrive_and_wait();
    const auto began = std::chrono::steady_clock::now();
    for (std::thread& server : servers)
        server.join();
    const double seconds = bench::Seconds(began);
    for (int r : refused)
        if (r) {
            std::fprintf(stderr, "%d good statements refused\n", r);
            rc = 1;
        }
    return seconds;
}

/// A new guard's first statement embedded: the child kept from the guard before it answers.
double EmbeddedFirstStatementMilliseconds(const std::string& path, int& rc) {
    auto db = bench::OpenBenchDatabase(path);
    if (!db) {
        rc = 1;
        return 0;
    }
    // The schema database the children copy is made at the first guard: before the clock.
    TUpdateStatementGuard(*db).RefusalOf(Statement);
    return bench::BestSeconds(
               [&] {
                   if (TUpdateStatementGuard(*db).RefusalOf(Statement))
                       rc = 1;
               },
               5) *
           1000;
}

/// A child's start on a copy and its first answer: what the first guard of a server pays.
double EmbeddedChildStartMilliseconds(const std::string& path, int& rc) {
    auto db = bench::OpenBenchDatabase(path);
    if (!db) {
        rc = 1;
        return 0;
    }
    return bench::BestSeconds(
               [&] {
                   if (TStatementCheckChild::Start(db->Login(), 1)->Check(Statement).Refusal)
                       rc = 1;
               },
               3) *
           1000;
}

} // namespace

int main() {
    const std::string dir = std::filesystem::temp_directory_path().string() +
                            "/eqir-update-guard-bench-" + std::to_string(::getpid());
    std::filesystem::create_directories(dir);
    int rc = 0;
    const double checkMs = TextCheckMilliseconds(rc);
    std::printf("text check of the largest text a package may hold (%zu bytes, %zu tokens): "
                "%.3f ms (target < 10 ms)\n",
                MaxPackageTextBytes, MaxPackageTextTokens, checkMs);
    const double embeddedMs = EmbeddedFirstStatementMilliseconds(dir + "/embedded.fdb", rc);
    std::printf("embedded guard, first statement (the kept child's answer): %.1f ms\n", embeddedMs);
    const double startMs = EmbeddedChildStartMilliseconds(dir + "/embedded.fdb", rc);
    std::printf("embedded child's start on a copy and its first answer (a server's first "
                "guard): %.1f ms\n",
                startMs);
    const std::string serverDir = dir + "/server";
    if (bench::PrivateFirebird("start", serverDir) != 0) {
        std::fprintf(stderr, "the private Firebird server did not start (%s/server.log)\n",
                     serverDir.c_str());
        rc = 1;
    } else {
        // The same schema for the server: a copy of the embedded file, closed by now.
        std::filesystem::copy_file(dir + "/embedded.fdb", dir + "/served.fdb");
        const double seconds = GuardsThroughServer(serverDir, dir + "/served.fdb", rc);
        std::printf("guards through a Firebird server: %d guards, %d at a time: %.2f s "
                    "(%.1f ms a guard)\n",
                    Guards, AtOnce, seconds, seconds * 1000 / Guards);
        bench::PrivateFirebird("stop", serverDir);
    }
    std::filesystem::remove_all(dir);
    return rc;
}
