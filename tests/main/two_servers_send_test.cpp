// Two servers, each with its own root, on one database of a Firebird server: an application
// one of them is sending is never filed a second time by the other, neither while the send runs
// nor after its server was killed in the middle of it. The office's own count of "pbeg" is the
// witness.

#include "main/two_servers.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

namespace eqir::test {
namespace {

// Server A's user signs and sends; the office holds its answer to the first request for the
// receipt. Server B's user sends the same application meanwhile: nothing goes and the user is
// told. A is killed outright: until A's lease lapses B's Send is refused naming A; then B's
// next send tells its user of the cut-off transmission and files nothing; only the send after
// that one files it.
TEST(TwoServersSending, AnApplicationIsFiledOnceWhateverTheOtherServerDoes) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TempDir dirA, dirB;
    TMainWindowRoad road(dirA);
    TFakeOffice office(road.Office());
    TMainWindowRoad::HoldFirstReceipt(office);
    const std::string exeA = road.Install(office.URL(), server);
    const std::string exeB = road.InstallBeside(dirB);
    const pid_t pidA = StartServer(exeA, {"/A", "/Q"});
    const pid_t pidB = StartServer(exeB, {"/A", "/Q"});
    ASSERT_GT(pidA, 0);
    ASSERT_GT(pidB, 0);
    const int portA = WaitSoapPort(dirA);
    const int portB = WaitSoapPort(dirB);
    bool killedA = false;
    std::thread userA;
    // Whatever fails below: A ends, the held answer goes, A's user is joined, B ends.
    struct TEnd {
        pid_t A, B;
        bool& KilledA;
        TFakeOffice& Office;
        std::thread& UserA;
        ~TEnd() {
            if (!KilledA) {
                SignalChild(A, SIGKILL);
                WaitServer(A);
            }
            Office.Release();
            if (UserA.joinable())
                UserA.join();
            SignalChild(B, SIGTERM);
            WaitServer(B);
        }
    } end{pidA, pidB, killedA, office, userA};
    ASSERT_NE(portA, 0);
    ASSERT_NE(portB, 0);

    userA = road.SignAndSendAside(portA);
    ASSERT_TRUE(WaitUntil([&] { return office.Holding() > 0; }))
        << "A's send never reached the receipt";
    ASSERT_EQ(Begins(office), 1);
    const std::string record = "SELECT STATE FROM SENDRECORD WHERE FORMID = 1";
    EXPECT_EQ(road.Value(record), "transmitting");

    TSendingUser userB(portB, dirB.File("client"));
    ASSERT_TRUE(userB.Open());
    const std::vector<std::string> beside = userB.Send();
    EXPECT_EQ(Begins(office), 1) << "sent beside A's running send";
    EXPECT_EQ(road.Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1001"), "R");
    // Told by the form's lock, which A's session holds while it sends.
    ASSERT_EQ(beside.size(), 1u) << "B's user is told";
    EXPECT_EQ(beside[0].rfind("Warning|The requested document/form is locked by another user ", 0),
              0u)
        << beside[0];
    EXPECT_NE(beside[0].find("(QIR login: Administrator). Please, try opening it later."),
              std::string::npos)
        << beside[0];
    EXPECT_EQ(road.Value(record), "transmitting");

    // A dies mid-send; the database ends its connection, the record's sender is gone.
    ASSERT_TRUE(SignalChild(pidA, SIGKILL));
    EXPECT_EQ(WaitServer(pidA), -1);
    killedA = true;
    office.Release();
    EXPECT_TRUE(WaitUntil([&] {
        return road.Value("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = "
                          "(SELECT SENDERCONN FROM SENDRECORD WHERE FORMID = 1)") == "0";
    })) << "A's connection outlived A";

    // A's lease lives on until it was not renewed for a minute: B's user is refused naming A.
    const std::vector<std::string> whileLeased = userB.Send();
    ASSERT_EQ(whileLeased.size(), 1u);
    EXPECT_NE(whileLeased[0].find("being sent or settled by the server at "), std::string::npos)
        << whileLeased[0];
    EXPECT_EQ(Begins(office), 1);
    EXPECT_EQ(road.Value(record), "transmitting");
    LapseRecordsLease(road);

    const std::vector<std::string> told = userB.Send();
    EXPECT_EQ(Begins(office), 1) << "sent before B's user was told";
    EXPECT_EQ(road.Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1001"), "R");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("was interrupted and may have reached the office"), std::string::npos)
        << told[0];
    EXPECT_EQ(road.Value(record), "told");

    EXPECT_EQ(userB.Send(), std::vector<std::string>{});
    EXPECT_EQ(Begins(office), 2);
    EXPECT_EQ(road.Value("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1001"), "C");
    EXPECT_EQ(road.Value(record), "filed");
    EXPECT_EQ(userB.Problems(), std::vector<std::string>{});
}

// A's send has the office's receipt, checked, when A is killed while the office holds its
// answer to the goodbye: the receipt is in the database with the record already, so B's next
// Send stores it and files nothing, and A's restart leaves nothing of its send behind.
TEST(TwoServersSending, AKillAfterTheReceiptsCheckLeavesOneFilingAndItsReceipt) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TTwoServers two(server, TZazeType::End);
    ASSERT_TRUE(two.Started());
    ASSERT_TRUE(two.SendOnAUntilHeld()) << "A's send never reached the goodbye";
    EXPECT_EQ(two.Record(), "received");
    EXPECT_EQ(two.road.Value("SELECT COUNT(*) FROM SENDRECEIPT WHERE FORMID = 1"), "3");
    ASSERT_TRUE(two.KillA()) << "A's connection outlived A";
    two.office.Release();

    TSendingUser userB(two.portB, two.dirB.File("client"));
    ASSERT_TRUE(userB.Open());
    const std::vector<std::string> boxes = userB.Send();
    ExpectNoReceiptDenied(boxes);
    EXPECT_EQ(Begins(two.office), 1);
    EXPECT_EQ(two.office.Sessions().size(), 1u) << "one transaction with the office";
    EXPECT_EQ(two.Status(), "C");
    EXPECT_EQ(two.Record(), "filed");
    EXPECT_EQ(two.ReceiptFilesStored(), 3);
    EXPECT_EQ(two.road.Value("SELECT ApplRecNo FROM Forms WHERE FormID = 1"), "EP77");
    EXPECT_EQ(two.road.Value("SELECT COUNT(*) FROM SENDRECEIPT WHERE FORMID = 1"), "0");
    EXPECT_EQ(userB.Problems(), std::vector<std::string>{});

    ASSERT_TRUE(two.RestartA());
    EXPECT_EQ(two.MarksOnA(), 0) << "A's start settled its mark";
    EXPECT_EQ(two.ReceiptFilesStored(), 3) << "stored once";
    EXPECT_TRUE(two.SendRefusedAsNotReady(userB));
}

// The same kill, and A starts again before anyone sends: its start stores the receipt the
// record holds before its sessions can send, and B's user finds the application filed.
TEST(TwoServersSending, AServerKilledAfterTheReceiptsCheckStoresItAtItsStart) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TTwoServers two(server, TZazeType::End);
    ASSERT_TRUE(two.Started());
    ASSERT_TRUE(two.SendOnAUntilHeld()) << "A's send never reached the goodbye";
    ASSERT_TRUE(two.KillA()) << "A's connection outlived A";
    two.office.Release();
    EXPECT_EQ(two.Record(), "received");
    EXPECT_EQ(two.MarksOnA(), 1);

    ASSERT_TRUE(two.RestartA());
    EXPECT_EQ(two.Status(), "C");
    EXPECT_EQ(two.Record(), "filed");
    EXPECT_EQ(two.ReceiptFilesStored(), 3);
    EXPECT_EQ(two.MarksOnA(), 0);

    TSendingUser userB(two.portB, two.dirB.File("client"));
    ASSERT_TRUE(userB.Open());
    EXPECT_TRUE(two.SendRefusedAsNotReady(userB));
}

// The database goes away while the office holds its answer to the goodbye: A cannot store the
// receipt nor write the outcome. Once the database is back, B's Send stores the receipt the
// record holds and files nothing.
TEST(TwoServersSending, TheDatabaseGoneAtTheOutcomeLeavesOneFilingAndItsReceipt) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TTwoServers two(server, TZazeType::End);
    ASSERT_TRUE(two.Started());
    ASSERT_TRUE(two.SendOnAUntilHeld()) << "A's send never reached the goodbye";
    EXPECT_EQ(two.Record(), "received");

    ASSERT_EQ(two.Gfix(server, {"-shut", "full", "-force", "0"}), 0);
    two.office.Release();
    two.JoinUserA();
    ASSERT_EQ(two.Gfix(server, {"-online", "normal"}), 0);
    EXPECT_EQ(two.Status(), "R") << "A stored nothing";
    EXPECT_EQ(two.Record(), "received");

    TSendingUser userB(two.portB, two.dirB.File("client"));
    ASSERT_TRUE(userB.Open());
    ExpectNoReceiptDenied(userB.Send());
    EXPECT_EQ(Begins(two.office), 1);
    EXPECT_EQ(two.Status(), "C");
    EXPECT_EQ(two.Record(), "filed");
    EXPECT_EQ(two.ReceiptFilesStored(), 3);
    EXPECT_EQ(userB.Problems(), std::vector<std::string>{});
}

// The database refuses to close the application (a trigger refusing status "C") and so to store
// the receipt with it: the receipt stays in the record, B's Send is told that the office has
// the filing and files nothing. Once the database takes it, B's next Send stores that receipt.
TEST(TwoServersSending, AReceiptTheDatabaseRefusedIsStoredByTheOtherServerLater) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TTwoServers two(server, TZazeType::End);
    ASSERT_TRUE(two.Started());
    {
        auto db = two.road.Connect();
        ASSERT_TRUE(db->ExecSQL("CREATE EXCEPTION E_NOT_SENT 'Status C is refused'"));
        ASSERT_TRUE(db->ExecSQL("CREATE TRIGGER REFUSE_SENT FOR PATAPPL ACTIVE BEFORE UPDATE AS "
                                "BEGIN IF (NEW.APPSTATUS = 'C') THEN EXCEPTION E_NOT_SENT; END"));
    }
    ASSERT_TRUE(two.SendOnAUntilHeld());
    two.office.Release();
    two.JoinUserA();
    EXPECT_EQ(two.Status(), "R");
    EXPECT_EQ(two.Record(), "received");
    EXPECT_EQ(two.ReceiptFilesStored(), 0);

    TSendingUser userB(two.portB, two.dirB.File("client"));
    ASSERT_TRUE(userB.Open());
    const std::vector<std::string> refused = userB.Send();
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_NE(refused[0].find("The office has this filing: its receipt is in the database but "
                              "could not be stored with the application"),
              std::string::npos)
        << refused[0];
    EXPECT_EQ(Begins(two.office), 1);

    {
        auto db = two.road.Connect();
        ASSERT_TRUE(db->ExecSQL("DROP TRIGGER REFUSE_SENT"));
    }
    ExpectNoReceiptDenied(userB.Send());
    EXPECT_EQ(Begins(two.office), 1);
    EXPECT_EQ(two.Status(), "C");
    EXPECT_EQ(two.Record(), "filed");
    EXPECT_EQ(two.ReceiptFilesStored(), 3);
}

} // namespace
} // namespace eqir::test
