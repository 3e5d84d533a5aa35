// Two installations under one host name and one path (cloned machines, containers), on one
// database of a Firebird server: each is a sender of its own, so neither takes the other's
// running send for a dead one, and the office files the application once.

#include "main/two_servers.h"

#include <unistd.h>

namespace eqir::test {
namespace {

/// The host and data folder a SENDER names, with the installation's identity after them.
struct TSenderParts {
    std::string Place, Identity;
};

TSenderParts PartsOf(const std::string& sender) {
    const std::size_t mark = sender.rfind('|');
    if (mark == std::string::npos)
        return {sender, {}};
    return {sender.substr(0, mark), sender.substr(mark + 1)};
}

bool IsHexIdentity(const std::string& text) {
    return text.size() == 32 &&
           text.find_first_not_of("0123456789ABCDEF") == std::string::npos;
}

// A's send is held at the office's receipt and Firebird restarts under both. A renewed its
// lease just before B did, as happens every few seconds: B's Send is still refused naming A by
// its host and path, and A's receipt files the application once.
TEST(TwoInstallations, OneHostNameAndPathFileOnce) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TTwoServers two(server, TZazeType::Receipt, TServersLayout::OnePath);
    ASSERT_TRUE(two.Started());
    ASSERT_TRUE(two.SendOnAUntilHeld()) << "A's send never reached the receipt";
    ASSERT_EQ(two.Record(), "transmitting");

    ASSERT_EQ(two.Gfix(server, {"-shut", "full", "-force", "0"}), 0);
    ASSERT_EQ(two.Gfix(server, {"-online", "normal"}), 0);
    const std::string liveLeases = "SELECT COUNT(*) FROM SERVERLEASE WHERE LEASECONN IN (SELECT "
                                   "MON$ATTACHMENT_ID FROM MON$ATTACHMENTS)";
    ASSERT_TRUE(WaitUntil([&] { return two.road.Value(liveLeases) == "2"; }))
        << "both servers renew their leases after the restart";

    // One host and one path, two identities.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string place = std::string(host) + ":" + two.dirP.Path() + "/root/data/";
    const std::string senderA = two.road.Value("SELECT SENDER FROM SENDRECORD WHERE FORMID = 1");
    const std::string senderB =
        two.road.Value("SELECT SENDER FROM SERVERLEASE WHERE LEASEID <> (SELECT SENDERLEASE "
                       "FROM SENDRECORD WHERE FORMID = 1)");
    EXPECT_EQ(PartsOf(senderA).Place, place);
    EXPECT_EQ(PartsOf(senderB).Place, place);
    EXPECT_TRUE(IsHexIdentity(PartsOf(senderA).Identity)) << senderA;
    EXPECT_TRUE(IsHexIdentity(PartsOf(senderB).Identity)) << senderB;
    EXPECT_NE(senderA, senderB);
    EXPECT_EQ(two.dirA.Read("root/data/installation.id"), PartsOf(senderA).Identity + "\n");

    TSendingUser userB(two.portB, two.dirB.File("client"));
    ASSERT_TRUE(userB.Open());
    // B renewed last: A's lease one second before B's.
    auto db = two.road.Connect();
    ASSERT_TRUE(db->ExecSQL(
        "UPDATE SERVERLEASE SET RENEWED = DATEADD(-1 SECOND TO (SELECT MAX(n.RENEWED) FROM "
        "SERVERLEASE n WHERE n.LEASEID <> SERVERLEASE.LEASEID)) WHERE LEASEID = (SELECT "
        "SENDERLEASE FROM SENDRECORD WHERE FORMID = 1)"));
    db->Commit();
    db.reset();
    EXPECT_TRUE(RefusedByLease(userB.Send(), place));
    EXPECT_EQ(userB.Send().size(), 1u) << "refused again while A sends";
    EXPECT_EQ(Begins(two.office), 1);
    EXPECT_EQ(two.Record(), "transmitting");

    two.office.Release();
    two.JoinUserA();
    for (const std::string& box : userB.Send())
        EXPECT_EQ(box.find("interrupted"), std::string::npos) << box;
    two.ExpectFiledOnce();
    EXPECT_EQ(userB.Problems(), std::vector<std::string>{});
}

// B's root is a copy of A's made after A's first start (a cloned machine or container image):
// one host name, one path and A's installation.id. B's start finds the copy and takes a new
// identity, logged. A's send held at the office's receipt survives a Firebird restart: B's
// Send is refused naming A while A runs, and the office files the application once.
TEST(TwoInstallations, ACopiedInstallationTakesANewIdentityAndFilesOnce) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TTwoServersOptions options;
    options.CopyIdentityOfA = true;
    TTwoServers two(server, TZazeType::Receipt, TServersLayout::OnePath, options);
    ASSERT_TRUE(two.Started());
    const std::string identityA = two.dirA.Read("root/data/installation.id");
    const std::string identityB = two.dirB.Read("root/data/installation.id");
    ASSERT_TRUE(IsHexIdentity(identityA.substr(0, 32))) << identityA;
    EXPECT_NE(identityB, identityA) << "the copy keeps the identity it was copied with";
    EXPECT_TRUE(IsHexIdentity(identityB.substr(0, 32))) << identityB;
    const std::string logB = two.dirB.Read("root/log/eqir3-server_ext.log");
    EXPECT_NE(logB.find("The installation's identity " + identityA.substr(0, 32)), std::string::npos)
        << logB;
    EXPECT_NE(logB.find("this data folder is a copy of another installation's. It is named by a "
                        "new identity now: " +
                        identityB.substr(0, 32)),
              std::string::npos)
        << logB;
    EXPECT_EQ(two.dirA.Read("root/log/eqir3-server_ext.log").find("was made at another place"),
              std::string::npos);

    ASSERT_TRUE(two.SendOnAUntilHeld()) << "A's send never reached the receipt";
    ASSERT_EQ(two.Gfix(server, {"-shut", "full", "-force", "0"}), 0);
    ASSERT_EQ(two.Gfix(server, {"-online", "normal"}), 0);
    const std::string senders = "SELECT COUNT(DISTINCT SENDER) FROM SERVERLEASE WHERE LEASECONN "
                                "IN (SELECT MON$ATTACHMENT_ID FROM MON$ATTACHMENTS)";
    ASSERT_TRUE(WaitUntil([&] { return two.road.Value(senders) == "2"; }))
        << "both servers renew their leases after the restart, as two senders";

    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    const std::string place = std::string(host) + ":" + two.dirP.Path() + "/root/data/";
    TSendingUser userB(two.portB, two.dirB.File("client"));
    ASSERT_TRUE(userB.Open());
    EXPECT_TRUE(RefusedByLease(userB.Send(), place));
    EXPECT_EQ(Begins(two.office), 1);

    two.office.Release();
    two.JoinUserA();
    for (const std::string& box : userB.Send())
        EXPECT_EQ(box.find("interrupted"), std::string::npos) << box;
    two.ExpectFiledOnce();
    EXPECT_EQ(userB.Problems(), std::vector<std::string>{});
}

} // namespace
} // namespace eqir::test
