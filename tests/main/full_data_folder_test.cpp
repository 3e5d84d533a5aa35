// Server A's data folder is a small file system of its own that fills while the office prepares
// its receipt: the receipt cannot be written there, but it passed its check and the database,
// on another disk, takes it. The office hears the filing completed, and no Send files the
// application again.

#include "main/two_servers.h"

#include "filing/transmission/ledger/receipt_reserve.h"

#include <filesystem>
#include <string>
#include <utility>

namespace eqir::test {
namespace {

/// Removes a folder the servers of the test made outside the test's own folder.
class TRemovedAtEnd {
public:
    explicit TRemovedAtEnd(std::string folder) : folder_(std::move(folder)) {}
    ~TRemovedAtEnd() {
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }
    TRemovedAtEnd(const TRemovedAtEnd&) = delete;
    TRemovedAtEnd& operator=(const TRemovedAtEnd&) = delete;

private:
    std::string folder_;
};

/// Whether a ".rpt" lies in a folder below `folder`.
bool HoldsAReceipt(const std::string& folder) {
    std::error_code ec;
    for (std::filesystem::recursive_directory_iterator it(folder, ec), end; !ec && it != end;
         it.increment(ec))
        if (it->path().extension() == ".rpt")
            return true;
    return false;
}

// Whatever room A holds for receipts, its check asks the data folder for none: with room to
// spare, and with a room just the office's receipt's size (4 KB), which the receipt takes and
// which leaves nothing for the files a check on the disk would write.
TEST(FullDataFolder, TheDatabaseTakesTheReceiptTheDiskRefuses) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    struct TCase {
        const char* Name;
        int RoomKB;
    };
    for (const TCase& c :
         {TCase{"room to spare", SmallDataReserveKB}, TCase{"the receipt's own size", 4}}) {
        SCOPED_TRACE(c.Name);
        TTwoServersOptions options;
        options.RoomKBOfA = c.RoomKB;
        TTwoServers two(server, TZazeType::Receipt, TServersLayout::SmallDataOfA, options);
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
}

// No room held for receipts and A's data folder full: the office's receipt is checked in
// memory and lies, held with its mark, in A's folder of the system's temp; A is killed in the
// receipt's commit. B's user is told that it may lie there and is stored at A's next start with
// room; A, started again with its data folder still full, leaves it there; A's start once it
// has room stores it, and nobody files the application twice.
TEST(FullDataFolder, AReceiptNoRoomTookLiesInTheSystemTempWhereTheStartReadsIt) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TTwoServersOptions options;
    options.RoomKBOfA = 0;
    TTwoServers two(server, TZazeType::Receipt, TServersLayout::SmallDataOfA, options);
    ASSERT_TRUE(two.Started());
    two.HoldReceiptCommits();
    ASSERT_TRUE(two.SendOnAUntilHeld()) << "A's send never reached the receipt";
    ASSERT_TRUE(two.FillDataOfA()) << "A's data folder never filled";
    two.office.Release();
    ASSERT_TRUE(two.KillAInItsReceiptCommit()) << "A's connection outlived A";
    EXPECT_FALSE(two.ReceiptInHandOnA());
    LapseRecordsLease(two.road);

    TSendingUser userB(two.portB, two.dirB.File("client"));
    ASSERT_TRUE(userB.Open());
    std::vector<std::string> told = userB.Send();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("in its system temp folder when its data folder was full, which a "
                           "restart of that machine may clear) and is stored at that server's "
                           "next start that finds room in its data folder"),
              std::string::npos)
        << told[0];
    EXPECT_EQ(Begins(two.office), 1);
    // The system's temp folder of A is the test's own: it holds the receipt for A.
    const std::string temp = ReceiptScratchRootOf(two.dirA.File("root/data/"));
    const TRemovedAtEnd removed(temp);
    EXPECT_TRUE(HoldsAReceipt(temp)) << temp;

    // A starts again with its data folder still full: the receipt stays where it lies.
    ASSERT_TRUE(two.RestartA());
    EXPECT_TRUE(HoldsAReceipt(temp)) << temp;
    EXPECT_EQ(Begins(two.office), 1);

    two.StopAOnly();
    ASSERT_TRUE(two.EmptyDataOfA());
    ASSERT_TRUE(two.RestartA());
    two.ExpectFiledOnce();
    EXPECT_EQ(two.MarksOnA(), 0);
    // A's own user is told nothing false of where the receipt lies: it is filed.
    TSendingUser userA(two.PortA(), two.dirA.File("client2"));
    ASSERT_TRUE(userA.Open());
    for (TSendingUser* user : {&userA, &userB})
        EXPECT_TRUE(two.SendRefusedAsNotReady(*user)) << "filed again";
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
    EXPECT_NE(told[0].find(
                  "and is stored at that server's next start that finds room in its data folder"),
              std::string::npos)
        << told[0];
    EXPECT_EQ(Begins(two.office), 1);

    ASSERT_TRUE(two.EmptyDataOfA());
    ASSERT_TRUE(two.RestartA());
    two.ExpectFiledOnce();
    EXPECT_EQ(two.MarksOnA(), 0);
    EXPECT_FALSE(two.ReceiptInHandOnA());
    EXPECT_TRUE(two.SendRefusedAsNotReady(userB)) << "filed again";
    EXPECT_EQ(userB.Problems(), std::vector<std::string>{});
}

} // namespace
} // namespace eqir::test
