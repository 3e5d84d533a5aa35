// The office's receipt is on the sending server's disk before the database hears of it: a server
// killed while the receipt's commit runs finds it at its next start and stores it, and no server
// files the application a second time.

#include "two_servers.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

/// A's send is killed while the receipt's commit into the send record is held open (a trigger
/// that waits while a row stands, as a slow database would); true once A and its connection are
/// gone, the commit never ended.
bool KillADuringTheReceiptsCommit(TTwoServers& two) {
    two.HoldReceiptCommits();
    const auto release = [&] { two.ReleaseReceiptCommits(); };
    two.SendOnA();
    if (!two.AReceiptCommitIsHeld()) {
        ADD_FAILURE() << "A's send never reached the receipt's commit";
        release();
        return false;
    }
    EXPECT_EQ(Begins(two.office), 1);
    EXPECT_EQ(two.Record(), "transmitting");
    if (!two.KillA(release)) {
        ADD_FAILURE() << "A's connection outlived A";
        return false;
    }
    EXPECT_EQ(two.Record(), "transmitting") << "the commit A held never ended";
    EXPECT_EQ(two.road.Value("SELECT COUNT(*) FROM SENDRECEIPT WHERE FORMID = 1"), "0");
    return true;
}

// The receipt's commit into the send record is held open (a trigger that waits while a row
// stands, as a slow database would) when A is killed. B's Send tells its user and files
// nothing; A's start stores the receipt it was served, and B's next Send finds the application
// filed: the office saw one transaction.
TEST(ReceiptWriteAhead, AServerKilledDuringTheReceiptsCommitStoresItAtItsStart) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TTwoServers two(server, TZazeType::End);
    ASSERT_TRUE(two.Started());
    ASSERT_TRUE(KillADuringTheReceiptsCommit(two));
    // A minute passes: A's lease lapses.
    LapseRecordsLease(two.road);

    TSendingUser userB(two.portB, two.dirB.File("client"));
    ASSERT_TRUE(userB.Open());
    const std::vector<std::string> told = userB.Send();
    EXPECT_EQ(Begins(two.office), 1) << "sent while A's receipt waits on A's disk";
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("was interrupted and may have reached the office"), std::string::npos)
        << told[0];
    EXPECT_EQ(two.Status(), "R");

    ASSERT_TRUE(two.RestartA());
    EXPECT_EQ(two.Status(), "C") << "A's start stored the receipt it was served";
    EXPECT_EQ(two.ReceiptFilesStored(), 3);
    EXPECT_EQ(two.road.Value("SELECT ApplRecNo FROM Forms WHERE FormID = 1"), "EP77");
    EXPECT_EQ(two.road.Value("SELECT Receipt FROM Forms WHERE FormID = 1"), "R");
    EXPECT_EQ(two.Record(), "filed");
    EXPECT_EQ(two.MarksOnA(), 0);

    EXPECT_TRUE(two.SendRefusedAsNotReady(userB));
    EXPECT_EQ(two.office.Sessions().size(), 1u) << "one transaction with the office";
    EXPECT_EQ(userB.Problems(), std::vector<std::string>{});
}

// The same kill, and A starts again at once, well within the minute its killed run's lease
// would live: the start ends that lease, stores the receipt and closes the record, so that no
// server is told of a transmission still running.
TEST(ReceiptWriteAhead, AServerRestartedAtOnceStoresItsReceiptAndClosesItsRecord) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TTwoServers two(server, TZazeType::End);
    ASSERT_TRUE(two.Started());
    ASSERT_TRUE(KillADuringTheReceiptsCommit(two));
    ASSERT_TRUE(two.RestartA());
    EXPECT_EQ(two.Status(), "C") << "A's start stored the receipt it was served";
    EXPECT_EQ(two.ReceiptFilesStored(), 3);
    EXPECT_EQ(two.Record(), "filed");
    EXPECT_EQ(two.MarksOnA(), 0);

    TSendingUser userB(two.portB, two.dirB.File("client"));
    ASSERT_TRUE(userB.Open());
    EXPECT_TRUE(two.SendRefusedAsNotReady(userB));
    EXPECT_EQ(userB.Problems(), std::vector<std::string>{});
}

// The same kill, and A starts again with its database named "localhost" instead of
// "127.0.0.1": the mark holding the only receipt is its database's, and the start stores it.
TEST(ReceiptWriteAhead, AServerStartedWithItsDatabaseSpelledAnotherWaySettlesItsMark) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TTwoServers two(server, TZazeType::End);
    ASSERT_TRUE(two.Started());
    ASSERT_TRUE(KillADuringTheReceiptsCommit(two));
    EXPECT_EQ(two.MarksOnA(), 1);

    const std::string conf = two.dirA.File("root/config/eqir3-server.conf");
    std::string text = ReadFileBytes(conf);
    const std::string spelled = "DataBaseProduction=127.0.0.1/";
    const std::size_t at = text.find(spelled);
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, spelled.size(), "DataBaseProduction=localhost/");
    std::ofstream(conf, std::ios::binary | std::ios::trunc) << text;

    // A minute passes: the lease of A's killed run lapses, and the store closes its record.
    LapseRecordsLease(two.road);
    ASSERT_TRUE(two.RestartA());
    EXPECT_EQ(two.Status(), "C");
    EXPECT_EQ(two.ReceiptFilesStored(), 3);
    EXPECT_EQ(two.Record(), "filed");
    EXPECT_EQ(two.MarksOnA(), 0);
    EXPECT_EQ(Begins(two.office), 1);
}

} // namespace
} // namespace eqir::test
