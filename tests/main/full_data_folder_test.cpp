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

// A's data folder fills while the office prepares its receipt, and the receipt's commit into
// the database is slow (a trigger holds it, as a slow database would); A is killed then. The
// room A holds for receipts takes the receipt: it lies beside A's mark, where A's start looks.
// Once A's lease lapsed, B's user is told that it may be on A's disk, which it is; once A's data
// folder has room again,
// A's start stores it, and nobody files the application a second time.
TEST(FullDataFolder, AReceiptTheFullDiskRefusedOutlivesAKillWhereTheStartStoresIt) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TTwoServers two(server, TZazeType::Receipt, TServersLayout::SmallDataOfA);
    ASSERT_TRUE(two.Started());
    two.HoldReceiptCommits();
    ASSERT_TRUE(two.SendOnAUntilHeld()) << "A's send never reached the receipt";
    ASSERT_TRUE(two.FillDataOfA()) << "A's data folder never filled";
    two.office.Release();
    ASSERT_TRUE(two.KillAInItsReceiptCommit()) << "A's connection outlived A";
    EXPECT_TRUE(two.ReceiptInHandOnA()) << "the receipt lies where no start of A looks";
    EXPECT_EQ(two.MarksOnA(), 1);
    // A minute passes: A's lease lapses.
    LapseRecordsLease(two.road);

    TSendingUser userB(two.portB, two.dirB.File("client"));
    ASSERT_TRUE(userB.Open());
    const std::vector<std::string> told = userB.Send();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find(", it is on that server's disk and is stored when that server starts"),
              std::string::npos)
        << told[0];
    EXPECT_EQ(Begins(two.office), 1);

    ASSERT_TRUE(two.EmptyDataOfA());
    ASSERT_TRUE(two.RestartA());
    two.ExpectFiledOnce();
    EXPECT_EQ(two.MarksOnA(), 0);
    EXPECT_FALSE(two.ReceiptInHandOnA());
    EXPECT_EQ(userB.Send(), std::vector<std::string>{
                                "Warning|The application is not in \"Ready to send\" status"});
    EXPECT_EQ(Begins(two.office), 1) << "filed again";
    EXPECT_EQ(userB.Problems(), std::vector<std::string>{});
}

} // namespace
} // namespace eqir::test
