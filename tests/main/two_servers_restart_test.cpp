// The database restarted while server A sends: every connection of both servers ends, but A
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
    ASSERT_EQ(whileSending.size(), 1u);
    EXPECT_EQ(whileSending[0], "Warning|This application is being sent or settled by the server "
                               "at " +
                                   sender + ", which is running. It was not sent a second time.");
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
    EXPECT_EQ(userA.Send(), std::vector<std::string>{
                                "Warning|The application is not in \"Ready to send\" status"});

    two.ExpectFiledOnce();
    EXPECT_EQ(two.office.Sessions().size(), 1u) << "one transaction with the office";
    EXPECT_EQ(userB.Problems(), std::vector<std::string>{});
}

} // namespace
} // namespace eqir::test
