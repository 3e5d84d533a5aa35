// Server A's data folder is a small file system of its own that fills while the office prepares
// its receipt: the receipt cannot be written there, but it passed its check and the database,
// on another disk, takes it. The office hears the filing completed, and no Send files the
// application again.

#include "main/two_servers.h"

namespace eqir::test {
namespace {

TEST(FullDataFolder, TheDatabaseTakesTheReceiptTheDiskRefuses) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TTwoServers two(server, TZazeType::Receipt, TServersLayout::SmallDataOfA);
    ASSERT_TRUE(two.Started());
    ASSERT_TRUE(two.SendOnAUntilHeld()) << "A's send never reached the receipt";
    ASSERT_TRUE(two.FillDataOfA()) << "A's data folder never filled";
    two.office.Release();
    two.JoinUserA();

    two.ExpectFiledOnce();
    const auto sessions = two.office.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_TRUE(sessions.begin()->second.Ended);
    EXPECT_EQ(sessions.begin()->second.EndCode, 0) << "the goodbye says the filing completed";

    TSendingUser userB(two.portB, two.dirB.File("client"));
    ASSERT_TRUE(userB.Open());
    userB.Send();
    EXPECT_EQ(Begins(two.office), 1) << "filed again";
    EXPECT_EQ(userB.Problems(), std::vector<std::string>{});
}

} // namespace
} // namespace eqir::test
