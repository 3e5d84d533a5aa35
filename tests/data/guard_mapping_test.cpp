// Guards reaching one database through a Firebird server, each server through a login of its
// own that is mapped to the update user: no good statement may be refused for a mapping that
// the Firebird server missed, whether two servers make theirs at the same moment or the
// server's cache of a database's mappings lacks one that is there.

#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "data/update_guard_login.h"
#include "data/update_tables.h"
#include "support/database/firebird_server.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace eqir {
namespace {

/// The guard logins of this test's two servers, apart from other tests' ones.
std::string LockstepLogin(int server) {
    return std::string(GuardLoginPrefix) + std::string(18, '0') + "B" +
           static_cast<char>('1' + server);
}

std::unique_ptr<TLocalDataSet> ConnectToShared(const test::PrivateFirebirdServer& server,
                                               const std::string& path) {
    auto db = std::make_unique<TLocalDataSet>(server.Login());
    db->DatabasePath = server.Name(path);
    EXPECT_TRUE(db->Connect()) << db->LastConnectError();
    return db;
}

TEST(ServerGuardMappingTest, TwoServersInLockstepOnOneDatabaseRefuseNoGoodStatement) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    constexpr int Servers = 2;
    constexpr int Rounds = 10;
    const std::string good =
        "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE) VALUES (:ID, 101, :C)";
    test::TempDir dir;
    const std::string path = test::MakeTestDatabase(dir, "shared.fdb");
    auto admin = ConnectToShared(*server, path);
    ASSERT_TRUE(admin->Connected());
    std::vector<std::unique_ptr<TLocalDataSet>> connections;
    for (int s = 0; s < Servers; ++s) {
        connections.push_back(ConnectToShared(*server, path));
        ASSERT_TRUE(connections.back()->Connected());
    }
    // Other clients come and go all the while, as sessions do.
    std::atomic<bool> stop{false};
    std::atomic<int> attached{0};
    std::thread others([&] {
        while (!stop) {
            TLocalDataSet other(server->Login());
            other.DatabasePath = server->Name(path);
            if (other.Connect())
                ++attached;
            other.Disconnect();
        }
    });
    // Each round starts as on the day both first check a package there: neither login mapped.
    std::barrier lockstep(Servers + 1);
    std::vector<std::vector<std::string>> refusals(Servers);
    std::vector<std::thread> servers;
    for (int s = 0; s < Servers; ++s)
        servers.emplace_back([&, s] {
            for (int round = 0; round < Rounds; ++round) {
                lockstep.arrive_and_wait();
                {
                    TUpdateStatementGuard guard(*connections[static_cast<std::size_t>(s)],
                                                LockstepLogin(s));
                    if (std::optional<std::string> refusal = guard.RefusalOf(good))
                        refusals[static_cast<std::size_t>(s)].push_back(*refusal);
                }
                lockstep.arrive_and_wait();
            }
        });
    for (int round = 0; round < Rounds; ++round) {
        for (int s = 0; s < Servers; ++s)
            if (!test::SortedRowTexts(*admin, "SELECT 1 FROM RDB$AUTH_MAPPING WHERE RDB$MAP_NAME "
                                              "= '" +
                                                  LockstepLogin(s) + "'")
                     .empty())
                admin->Attachment()->ExecuteImmediate("DROP MAPPING " + LockstepLogin(s));
        lockstep.arrive_and_wait();
        lockstep.arrive_and_wait();
    }
    for (std::thread& thread : servers)
        thread.join();
    stop = true;
    others.join();
    EXPECT_GT(attached.load(), 0);
    for (int s = 0; s < Servers; ++s) {
        SCOPED_TRACE(s);
        const std::vector<std::string>& seen = refusals[static_cast<std::size_t>(s)];
        EXPECT_TRUE(seen.empty()) << seen.size() << " of " << Rounds
                                  << " good statements refused, first: " << seen.front();
    }
    for (int s = 0; s < Servers; ++s)
        admin->Attachment()->ExecuteImmediate("DROP USER " + LockstepLogin(s));
}

// The Firebird server keeps the mappings of a database in a cache that a change of a mapping
// through it renews. A mapping the cache lacks (as one committed while another change was
// under way can be) was never made again: "it exists already", and every guard of that
// server was refused. Here the mapping is made by an engine the Firebird server does not hear
// from (embedded, on the file while the server has it closed), after the server read the
// database's mappings.
TEST(GuardMappingCacheTest, AMappingTheServersCacheLacksIsWrittenAgainAndTheGuardPasses) {
    if (test::ServerMode())
        GTEST_SKIP() << "the file is opened embedded too";
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    const std::string login = std::string(GuardLoginPrefix) + std::string(18, '0') + "C1";
    test::TempDir dir;
    const std::string path = test::MakeTestDatabase(dir, "missed.fdb");
    // The server reads the mappings at an attachment, and closes the file after it.
    ConnectToShared(*server, path)->Disconnect();
    {
        TFbConnectParams params;
        params.DatabaseName = path;
        params.UserName = test::TestLogin().UserName;
        params.Password = test::TestLogin().Password;
        auto embedded = TFbAttachment::Attach(params);
        embedded->ExecuteImmediate("CREATE MAPPING " + login + " USING ANY PLUGIN FROM USER " +
                                   login + " TO USER " + std::string(UpdateUserName));
        embedded->Detach();
    }
    auto db = ConnectToShared(*server, path);
    ASSERT_TRUE(db->Connected());
    {
        TUpdateStatementGuard guard(*db, login);
        EXPECT_EQ(guard.RefusalOf("SELECT TICODE FROM TABLEITEM"), std::nullopt);
        EXPECT_NE(guard.RefusalOf("SELECT UP FROM EUSERS").value_or("").find("no permission"),
                  std::string::npos);
    }
    EXPECT_EQ(test::SortedRowTexts(*db, "SELECT TRIM(RDB$MAP_NAME), TRIM(RDB$MAP_TO) FROM "
                                        "RDB$AUTH_MAPPING"),
              std::vector<std::string>{login + "|EQIR_UPDATE|"});
    db->Attachment()->ExecuteImmediate("DROP USER " + login);
}

} // namespace
} // namespace eqir
