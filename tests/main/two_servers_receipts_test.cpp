// Two servers on one database against an office that issues one receipt a filing: whatever
// stalls or dies, no receipt the office served is ever stored over another or deleted, and a
// receipt in the database lands without anybody pressing Send.

#include "main/two_servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

/// The names of the receipt files stored with application 1 that a further filing's store gave.
int FurtherReceiptFiles(const TTwoServers& two) {
    const std::vector<std::string> files = two.road.StoredFiles();
    return static_cast<int>(std::count_if(files.begin(), files.end(), [](const std::string& f) {
        return f.rfind("filing2-", 0) == 0 && f.size() > 5 &&
               f.compare(f.size() - 5, 5, ":1006") == 0;
    }));
}

/// Ends the attachment `conn` from outside, as an administrator ends a server's that looks
/// hung; true once the database no longer lists it.
bool EndAttachment(const TTwoServers& two, const std::string& conn) {
    {
        auto db = two.road.Connect();
        EXPECT_TRUE(db->ExecSQL("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + conn));
        db->Commit();
    }
    return WaitUntil([&] {
        return two.road.Value("SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " +
                              conn) == "0";
    });
}

// A stalls (SIGSTOP) while the office holds its receipt; its claiming attachment is ended and
// its lease goes. B's user is told once, sends again and files with the office's second
// receipt. A then resumes and gets the first filing's receipt: it is stored beside B's, never
// over it, and B's application number stays.
TEST(TwoServersReceipts, ALateReceiptAfterATakeoverIsStoredBesideTheLaterFilingsReceipt) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TTwoServersOptions options;
    options.DistinctReceipts = true;
    TTwoServers two(server, TZazeType::Receipt, options);
    ASSERT_TRUE(two.Started());
    ASSERT_TRUE(two.SendOnAUntilHeld()) << "A's send never reached the receipt";
    ASSERT_EQ(two.Record(), "transmitting");
    const std::string conn = two.road.Value("SELECT SENDERCONN FROM SENDRECORD WHERE FORMID = 1");

    two.SignalA(SIGSTOP);
    {
        auto db = two.road.Connect();
        ASSERT_TRUE(db->ExecSQL("DELETE FROM SERVERLEASE WHERE LEASEID = (SELECT SENDERLEASE FROM "
                                "SENDRECORD WHERE FORMID = 1)"));
        db->Commit();
    }
    ASSERT_TRUE(EndAttachment(two, conn)) << "A's claiming attachment outlived its end";

    TSendingUser userB(two.portB, two.dirB.File("client"));
    ASSERT_TRUE(userB.Open());
    const std::vector<std::string> told = userB.Send();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("was interrupted and may have reached the office"), std::string::npos)
        << told[0];
    userB.Send();
    ASSERT_EQ(Begins(two.office), 2) << "B filed again";
    ASSERT_EQ(two.Status(), "C");
    ASSERT_EQ(two.road.Value("SELECT ApplRecNo FROM Forms WHERE FormID = 1"), "EP78");
    ASSERT_EQ(two.ReceiptFilesStored(), 3);

    two.SignalA(SIGCONT);
    two.office.Release();
    two.JoinUserA();
    EXPECT_EQ(two.ReceiptFilesStored(), 6) << "A's receipt stored beside B's";
    EXPECT_EQ(FurtherReceiptFiles(two), 3);
    EXPECT_EQ(two.road.Value("SELECT ApplRecNo FROM Forms WHERE FormID = 1"), "EP78")
        << "the application keeps the number of the filing it holds";
    EXPECT_EQ(two.road.Value("SELECT Receipt FROM Forms WHERE FormID = 1"), "R");
    EXPECT_EQ(two.Status(), "C");
    EXPECT_EQ(two.Record(), "filed");
    EXPECT_EQ(Begins(two.office), 2);
}

// A is killed with the office's receipt written ahead beside its mark and its commit never
// done. B's user is told once, then files again with the office's second receipt. A's start
// stores the receipt it holds beside B's instead of dropping it: the office issued two, and
// the database holds two.
TEST(TwoServersReceipts, AWrittenAheadReceiptSurvivesItsServersStartAfterAnotherFiling) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TTwoServersOptions options;
    options.DistinctReceipts = true;
    TTwoServers two(server, TZazeType::End, options);
    ASSERT_TRUE(two.Started());
    two.HoldReceiptCommits();
    const auto release = [&] { two.ReleaseReceiptCommits(); };
    two.SendOnA();
    if (!two.AReceiptCommitIsHeld()) {
        release();
        FAIL() << "A's send never reached the receipt's commit";
    }
    ASSERT_TRUE(two.KillA(release)) << "A's connection outlived A";
    ASSERT_EQ(two.MarksOnA(), 1);
    // A minute passes: A's lease lapses.
    LapseRecordsLease(two.road);
    // B's goodbye is answered.
    two.office.Release();

    TSendingUser userB(two.portB, two.dirB.File("client"));
    ASSERT_TRUE(userB.Open());
    const std::vector<std::string> told = userB.Send();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("was interrupted"), std::string::npos) << told[0];
    userB.Send();
    ASSERT_EQ(Begins(two.office), 2) << "B filed again";
    ASSERT_TRUE(WaitUntil([&] {
        return two.road.Value("SELECT ApplRecNo FROM Forms WHERE FormID = 1") == "EP78" &&
               two.ReceiptFilesStored() == 3;
    })) << two.road.Value("SELECT ApplRecNo FROM Forms WHERE FormID = 1") << " "
        << two.ReceiptFilesStored() << " " << two.Status() << " " << two.Record();

    ASSERT_TRUE(two.RestartA());
    EXPECT_EQ(two.ReceiptFilesStored(), 6) << "A's start stored the receipt it held";
    EXPECT_EQ(FurtherReceiptFiles(two), 3);
    EXPECT_EQ(two.road.Value("SELECT ApplRecNo FROM Forms WHERE FormID = 1"), "EP78");
    EXPECT_EQ(two.Status(), "C");
    EXPECT_EQ(two.MarksOnA(), 0) << "gone once that very receipt is stored";
    EXPECT_EQ(Begins(two.office), 2);
}

// The database refuses A's store of the receipt (a trigger), which stays in the send record.
// Once the database takes it, the background retry of the servers stores it within its period:
// the application is filed and nobody pressed Send.
TEST(TwoServersReceipts, ARecordsReceiptIsStoredByTheBackgroundRetryWithoutASend) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TTwoServersOptions options;
    options.SettleRetrySeconds = 1;
    TTwoServers two(server, TZazeType::End, options);
    ASSERT_TRUE(two.Started());
    {
        auto db = two.road.Connect();
        ASSERT_TRUE(db->ExecSQL("CREATE TABLE REFUSE_RECEIPT (ID INTEGER)"));
        ASSERT_TRUE(db->ExecSQL("CREATE EXCEPTION E_RECEIPT_REFUSED 'the receipt is refused'"));
        db->Commit();
        ASSERT_TRUE(db->ExecSQL("INSERT INTO REFUSE_RECEIPT (ID) VALUES (1)"));
        ASSERT_TRUE(
            db->ExecSQL("CREATE TRIGGER REFUSE_RECEIPT_FILE FOR DIRECTORY ACTIVE BEFORE INSERT AS "
                        "BEGIN IF (NEW.FILETYPE = 1006 AND EXISTS (SELECT 1 FROM "
                        "REFUSE_RECEIPT)) THEN EXCEPTION E_RECEIPT_REFUSED; END"));
        db->Commit();
    }
    two.office.Release();
    two.SendOnA();
    two.JoinUserA();
    ASSERT_EQ(Begins(two.office), 1);
    ASSERT_EQ(two.Record(), "received") << "the receipt waits in the record";
    ASSERT_EQ(two.Status(), "R");

    {
        auto db = two.road.Connect();
        ASSERT_TRUE(db->ExecSQL("DELETE FROM REFUSE_RECEIPT"));
        db->Commit();
    }
    EXPECT_TRUE(WaitUntil([&] { return two.Record() == "filed"; }, std::chrono::seconds(10)))
        << "settled by no Send";
    two.ExpectFiledOnce();
    EXPECT_EQ(two.road.Value("SELECT ApplRecNo FROM Forms WHERE FormID = 1"), "EP77");
}

} // namespace
} // namespace eqir::test
