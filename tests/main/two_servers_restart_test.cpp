// The database restarted while server A sends, or every connection of A alone was ended: A
// lives and finishes its send. Server B never takes A's send for an interrupted one while A
// lives, and the office sees one transaction.

#include "main/two_servers.h"

namespace eqir::test {
namespace {

bool Told(const std::vector<std::string>& boxes) {
    return std::any_of(boxes.begin(), boxes.end(), [](const std::string& box) {
        return box.find("interrupted") != std::string::npos;
    });
}

// The office holds its answer to A's first receipt request while Firebird is shut down and
// brought back. B's Send meanwhile is refused naming A; A's receipt lands in the record through
// a new connection; B's next Send stores it, and A's Send finds the application filed.
TEST(TwoServersRestart, ADatabaseRestartDuringASendLeavesOneFiling) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TTwoServers two(server, TZazeType::Receipt);
    ASSERT_TRUE(two.Started());
    ASSERT_TRUE(two.SendOnAUntilHeld()) << "A's send never reached the receipt";
    ASSERT_EQ(two.Record(), "transmitting");
    // The texts name A by its host and path, without the identity the record keeps after them.
    const std::string recorded = two.road.Value("SELECT SENDER FROM SENDRECORD WHERE FORMID = 1");
    const std::string sender = recorded.substr(0, recorded.rfind('|'));
    EXPECT_EQ(sender.substr(sender.find(':') + 1), two.dirA.File("root/data/"));

    ASSERT_EQ(two.Gfix(server, {"-shut", "full", "-force", "0"}), 0);
    ASSERT_EQ(two.Gfix(server, {"-online", "normal"}), 0);

    TSendingUser userB(two.portB, two.dirB.File("client"));
    ASSERT_TRUE(userB.Open());
    const std::vector<std::string> whileSending = userB.Send();
    EXPECT_FALSE(Told(whileSending)) << whileSending.front();
    EXPECT_TRUE(RefusedByLease(whileSending, sender));
    EXPECT_EQ(Begins(two.office), 1);
    EXPECT_EQ(two.Record(), "transmitting");

    two.office.Release();
    two.JoinUserA();
    EXPECT_EQ(two.Record(), "received") << "A's receipt is in the record";

    const std::vector<std::string> after = userB.Send();
    EXPECT_FALSE(Told(after));
    ExpectNoReceiptDenied(after);
    TSendingUser userA(two.PortA(), two.dirA.File("client2"));
    ASSERT_TRUE(userA.Open());
    EXPECT_TRUE(two.SendRefusedAsNotReady(userA));

    two.ExpectFiledOnce();
    EXPECT_EQ(two.office.Sessions().size(), 1u) << "one transaction with the office";
    EXPECT_EQ(userB.Problems(), std::vector<std::string>{});
}

// Right after A renewed its lease, while the office holds its answer to A's receipt request,
// every attachment of A's process is ended (an administrator ending a host's connections, a
// network reset of A alone). B's Send is refused naming A, before and after A renews its lease
// on a new connection; A's receipt lands in the record through a new connection, B's next Send
// stores it, and the office files once.
TEST(TwoServersRestart, EndedConnectionsOfARunningServerDoNotLetAnotherFile) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TTwoServers two(server, TZazeType::Receipt);
    ASSERT_TRUE(two.Started());
    ASSERT_TRUE(two.SendOnAUntilHeld()) << "A's send never reached the receipt";
    ASSERT_EQ(two.Record(), "transmitting");
    const std::string recorded = two.road.Value("SELECT SENDER FROM SENDRECORD WHERE FORMID = 1");
    const std::string sender = recorded.substr(0, recorded.rfind('|'));
    const std::string leaseOfA = "FROM SERVERLEASE WHERE LEASEID = (SELECT SENDERLEASE FROM "
                                 "SENDRECORD WHERE FORMID = 1)";
    const std::string renewed = "SELECT DATEDIFF(MILLISECOND FROM TIMESTAMP '2000-01-01 00:00:00' "
                                "TO RENEWED) " + leaseOfA;
    const std::string before = two.road.Value(renewed);
    ASSERT_TRUE(WaitUntil([&] { return two.road.Value(renewed) != before; }))
        << "A does not renew its lease";
    ASSERT_TRUE(two.EndConnectionsOfA());
    const std::string gone = "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = "
                             "(SELECT SENDERCONN FROM SENDRECORD WHERE FORMID = 1)";
    ASSERT_TRUE(WaitUntil([&] { return two.road.Value(gone) == "0"; }))
        << "A's connections outlived their end";

    TSendingUser userB(two.portB, two.dirB.File("client"));
    ASSERT_TRUE(userB.Open());
    EXPECT_TRUE(RefusedByLease(userB.Send(), sender)) << "A's connections ended";
    EXPECT_TRUE(WaitUntil([&] {
        return two.road.Value("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = "
                              "(SELECT LEASECONN " + leaseOfA + ")") == "1";
    })) << "A renews its lease on a new connection";
    EXPECT_TRUE(RefusedByLease(userB.Send(), sender)) << "A's lease renewed anew";
    EXPECT_EQ(Begins(two.office), 1);
    EXPECT_EQ(two.Record(), "transmitting");

    two.office.Release();
    two.JoinUserA();
    EXPECT_EQ(two.Record(), "received") << "A's receipt is in the record";
    const std::vector<std::string> after = userB.Send();
    EXPECT_FALSE(Told(after));
    ExpectNoReceiptDenied(after);
    two.ExpectFiledOnce();
    EXPECT_EQ(two.office.Sessions().size(), 1u) << "one transaction with the office";
    EXPECT_EQ(userB.Problems(), std::vector<std::string>{});
}

} // namespace
} // namespace eqir::test
