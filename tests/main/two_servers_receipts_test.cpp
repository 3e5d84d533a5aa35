// Two servers on one database against an office that issues one receipt a filing: whatever
// stalls or dies, no receipt the office served is ever stored over another or deleted, and a
// receipt in the database lands without anybody pressing Send.

#include "main/two_servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <thread>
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

/// A stalls (SIGSTOP) while the office holds its receipt: its lease and the attachment that
/// claimed the record are ended, as when an administrator ends a server that looks hung.
void StallAAndEndItsClaim(TTwoServers& two) {
    const std::string conn = two.road.Value("SELECT SENDERCONN FROM SENDRECORD WHERE FORMID = 1");
    two.SignalA(SIGSTOP);
    {
        auto db = two.road.Connect();
        ASSERT_TRUE(db->ExecSQL("DELETE FROM SERVERLEASE WHERE LEASEID = (SELECT SENDERLEASE FROM "
                                "SENDRECORD WHERE FORMID = 1)"));
        db->Commit();
    }
    ASSERT_TRUE(EndAttachment(two, conn)) << "A's claiming attachment outlived its end";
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
    ASSERT_NO_FATAL_FAILURE(StallAAndEndItsClaim(two));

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

/// Whether a box tells that the office holds two filings of the application.
bool ToldOfTwoFilings(const std::vector<std::string>& boxes) {
    return std::any_of(boxes.begin(), boxes.end(), [](const std::string& box) {
        return box.rfind("Information|The office holds two filings of this application: ", 0) ==
                   0 &&
               box.find(" stored beside it as filing2-") != std::string::npos;
    });
}

/// A user's sign and send in a thread of its own whose boxes are read once it was joined; the
/// thread is joined when this goes, after the servers it talks to are gone.
class TBoxesOfASend {
public:
    TBoxesOfASend(int port, std::string clientDisk)
        : thread_([this, port, clientDisk = std::move(clientDisk)] {
              try {
                  TSOAPClient client(static_cast<std::uint16_t>(port));
                  TSoapGuiEngine engine(client, clientDisk);
                  OpenMainWindow(engine);
                  TMainWindowRoad::SignAndSend(engine);
                  boxes_ = engine.Boxes;
              } catch (const std::exception&) {
                  // The program died under the send.
              }
          }) {}
    ~TBoxesOfASend() { Join(); }
    TBoxesOfASend(const TBoxesOfASend&) = delete;
    TBoxesOfASend& operator=(const TBoxesOfASend&) = delete;
    const std::vector<std::string>& Join() {
        if (thread_.joinable())
            thread_.join();
        return boxes_;
    }

private:
    std::vector<std::string> boxes_;
    std::thread thread_;
};

// As above, and every person is told of the two filings: A's user, whose session lost its
// connection with the ended attachment, still sees the box; of the people after, the first who
// acts on the application is told once, whether it sends or opens it, and the next is not.
TEST(TwoServersReceipts, EveryDoubleFilingIsToldToAPerson) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    const bool sendsFirst[] = {true, false};
    for (const bool sends : sendsFirst) {
        SCOPED_TRACE(sends ? "the next person sends" : "the next person opens");
        std::unique_ptr<TBoxesOfASend> userA;
        TTwoServersOptions options;
        options.DistinctReceipts = true;
        TTwoServers two(server, TZazeType::Receipt, options);
        ASSERT_TRUE(two.Started());
        userA = std::make_unique<TBoxesOfASend>(two.PortA(), two.dirA.File("client"));
        ASSERT_TRUE(WaitUntil([&] { return two.office.Holding() > 0; }))
            << "A's send never reached the receipt";
        ASSERT_NO_FATAL_FAILURE(StallAAndEndItsClaim(two));
        TSendingUser userB(two.portB, two.dirB.File("client"));
        ASSERT_TRUE(userB.Open());
        ASSERT_EQ(userB.Send().size(), 1u) << "told of the interrupted transmission";
        userB.Send();
        ASSERT_EQ(Begins(two.office), 2) << "B filed again";

        two.SignalA(SIGCONT);
        two.office.Release();
        const std::vector<std::string> boxesA = userA->Join();
        ASSERT_EQ(FurtherReceiptFiles(two), 3) << "A's receipt stored beside B's";
        EXPECT_TRUE(ToldOfTwoFilings(boxesA)) << ::testing::PrintToString(boxesA);

        TSendingUser first(two.portB, two.dirB.File("client"));
        ASSERT_TRUE(first.Open());
        const std::vector<std::string> told = sends ? first.Send() : first.OpenApplication();
        EXPECT_TRUE(ToldOfTwoFilings(told)) << ::testing::PrintToString(told);
        TSendingUser next(two.PortA(), two.dirA.File("client"));
        ASSERT_TRUE(next.Open());
        EXPECT_FALSE(ToldOfTwoFilings(next.OpenApplication()));
        EXPECT_FALSE(ToldOfTwoFilings(next.Send()));
        EXPECT_EQ(Begins(two.office), 2);
        EXPECT_EQ(two.Status(), "C");
    }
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
    two.SendOnA();
    ASSERT_TRUE(two.KillAInItsReceiptCommit()) << "A's connection outlived A";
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
