// What decides a queued send's outcome: once the office's receipt passed its check, the
// application is filed, whatever fails after it in the transmission, and a receipt in hand is
// never lost nor filed again; the database's record of the transmission, which every server of
// the database reads, stops the queue beside another live sender and says how a send ended.

#include "gateway/sending/send_fixture.h"
#include "support/text_count.h"

#include "filing/transmission/ledger/kept_receipts.h"
#include "filing/transmission/ledger/send_mark.h"
#include "filing/transmission/ledger/send_record.h"
#include "foundation/sha1.h"
#include "platform/paths.h"
#include "support/database/test_database.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

namespace eqir {
namespace {

namespace fs = std::filesystem;

class SendOutcomeTest : public test::SendFixture {
protected:
    std::size_t Begins() const {
        std::size_t begins = 0;
        for (const auto& request : office->Requests())
            begins += request.Type == "pbeg";
        return begins;
    }
    /// A column of the application's record of its transmission.
    std::string Record(const std::string& column, int formId) {
        return Column("SELECT " + column + " FROM SENDRECORD WHERE FORMID = :F", formId);
    }
    std::string Retry(int formId) { return Column("SELECT COALESCE(RETRY, 0) FROM FORMS WHERE FORMID = :F", formId); }
    /// From now on the database refuses every file stored with one of `forms`, as a full disk
    /// would.
    void RefuseStoredFiles(const std::set<int>& forms) {
        ASSERT_TRUE(db->ExecSQL("CREATE TABLE REFUSING (FORMID INTEGER)"));
        ASSERT_TRUE(db->ExecSQL("CREATE EXCEPTION E_DISK_FULL 'The disk is full'"));
        ASSERT_TRUE(db->ExecSQL("CREATE TRIGGER REFUSE_FILES FOR DIRECTORY ACTIVE BEFORE INSERT AS BEGIN IF "
                                "(EXISTS (SELECT 1 FROM REFUSING WHERE FORMID = NEW.FORMID)) THEN EXCEPTION "
                                "E_DISK_FULL; END"));
        for (int form : forms)
            ASSERT_TRUE(db->ExecSQL("INSERT INTO REFUSING (FORMID) VALUES (:F)", {{"F", Variant(form)}}));
    }
    /// From now on the send record refuses the office's receipt of each of `forms`.
    void RefuseRecordReceipts(const std::set<int>& forms) {
        ASSERT_TRUE(db->ExecSQL("CREATE TABLE REFUSING_RECORD (FORMID INTEGER)"));
        ASSERT_TRUE(db->ExecSQL("CREATE EXCEPTION E_NO_RECEIPT 'The record refuses the receipt'"));
        ASSERT_TRUE(db->ExecSQL(
            "CREATE TRIGGER REFUSE_RECORD_RECEIPTS FOR SENDRECEIPT ACTIVE BEFORE INSERT AS "
            "BEGIN IF (EXISTS (SELECT 1 FROM REFUSING_RECORD WHERE FORMID = NEW.FORMID)) THEN "
            "EXCEPTION E_NO_RECEIPT; END"));
        for (int form : forms)
            ASSERT_TRUE(db->ExecSQL("INSERT INTO REFUSING_RECORD (FORMID) VALUES (:F)",
                                    {{"F", Variant(form)}}));
    }
    /// Nothing can be kept in the folder of the database's kept receipts: a file stands there.
    void BlockKeptReceipts() {
        const std::string folder = ExtractFileDir(KeptReceiptFolder(demoPath, 0));
        fs::remove_all(folder);
        ForceDirectories(ExtractFileDir(folder));
        std::ofstream(folder) << "in the way";
    }
    /// The digest of the package the queue sends for the application, as the send stored it.
    std::string PackageDigest(int formId) {
        StoredBytes(formId, "package.zg1");
        return SHA256FileHex(root.File("out/" + std::to_string(formId) + "-package.zg1"));
    }
};

// The office holds its answer to the goodbye, the receipt accepted; meanwhile the debug file of
// the transmission starts failing its writes, as on a full disk.
TEST_F(SendOutcomeTest, ADebugFileFailingAfterTheReceiptNeitherCountsATryNorLosesTheReceipt) {
    office->Hold(TZazeType::End);
    AddApplication(461, 'R', 1, "");
    StartQueue();
    ASSERT_EQ(Code(SendRequest(461)), "-1");
    const bool held = test::WaitUntil([&] { return office->Holding() > 0; });
    const auto records = queue->Records();
    if (held && records.size() == 1) {
        const std::string debugFile = queue->WorkFolderOf(records.front()) + "package.tmp";
        EXPECT_TRUE(fs::exists(debugFile));
        fs::remove(debugFile);
        fs::create_symlink("/dev/full", debugFile);
    }
    office->Release();
    ASSERT_TRUE(held) << "the send never reached its goodbye";
    ASSERT_EQ(records.size(), 1u);
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));

    EXPECT_EQ(Status(461), "C");
    EXPECT_EQ(Column("SELECT APPLRECNO FROM FORMS WHERE FORMID = :F", 461), "EP123");
    EXPECT_EQ(Column("SELECT RETRY FROM FORMS WHERE FORMID = :F", 461), "<null>") << "no failed try";
    const auto stored = Stored(461);
    for (const char* file : {"1006 package.rpt", "1006 xmit-receipt.xml", "1006 receipt.pdf"})
        EXPECT_NE(std::find(stored.begin(), stored.end(), file), stored.end()) << file;
    EXPECT_TRUE(QueueFiles().empty());

    // Sending it again is refused: the office counts one filing.
    const std::string again = Code(SendRequest(461));
    EXPECT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    EXPECT_EQ(again, "22");
    EXPECT_EQ(Begins(), 1u);
}

} // namespace
} // namespace eqir

namespace eqir {
namespace {

// Another server's connection records that it transmits the application: the queue files
// nothing and leaves that record alone. Once that connection is gone, the queue's next send
// reports the cut-off transmission (it may have reached the office) and files nothing; only the
// send after it files, recorded as this server's.
TEST_F(SendOutcomeTest, AnotherLiveConnectionsTransmissionStopsTheQueueUntilItsEndIsReported) {
    AddApplication(511, 'R', 1, "");
    auto other = test::ConnectTestDatabase(demoPath);
    ASSERT_TRUE(other->ExecSQL("INSERT INTO SENDRECORD (FORMID, PKGDIGEST, SENDER, SENDERUSER, SENDERCONN, STARTED, "
                               "STATE) VALUES (511, 'd1', 'other-host:/srv/other/', 'B (7)', CURRENT_CONNECTION, "
                               "CAST('2026-12-14 14:00:00' AS TIMESTAMP), 'transmitting')"));
    other->Commit();
    StartQueue();
    const auto sendOnce = [&] {
        EXPECT_EQ(Code(SendRequest(511)), "-1");
        EXPECT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    };

    sendOnce();
    EXPECT_EQ(Begins(), 0u);
    EXPECT_EQ(Status(511), "R");
    EXPECT_EQ(Record("STATE", 511), "transmitting");
    EXPECT_EQ(Record("SENDER", 511), "other-host:/srv/other/");
    // Refused in its turn as a form locked by another is: a failed try, its reason in the
    // transmission's stored log.
    EXPECT_EQ(Retry(511), "1");
    // Written once, by the transmission that met the refusal, not again as its try is counted.
    EXPECT_EQ(test::TimesIn(StoredBytes(511, "package.tmp"),
                            "This application is being sent now from another window or server"),
              1u);

    // The other server died: the database ended its connection.
    other->Disconnect();
    other.reset();
    sendOnce();
    EXPECT_EQ(Begins(), 0u) << "not before its cut-off transmission was reported";
    EXPECT_EQ(Status(511), "R");
    EXPECT_EQ(Record("STATE", 511), "told");
    EXPECT_EQ(Retry(511), "2");
    EXPECT_NE(StoredBytes(511, "package.tmp")
                  .find("The last transmission of this application (started 2026-12-14 14:00:00) was interrupted and "
                        "may have reached the office"),
              std::string::npos);

    sendOnce();
    EXPECT_EQ(Begins(), 1u);
    EXPECT_EQ(Status(511), "C");
    EXPECT_EQ(Record("STATE", 511), "filed");
    EXPECT_EQ(Record("SENDER", 511), ThisSender());
}

// The database refuses the record of the transmission: nothing goes to the office, and the try
// is counted with the reason in the transmission's stored log.
TEST_F(SendOutcomeTest, ATransmissionThatCannotBeRecordedSendsNothing) {
    AddApplication(515, 'R', 1, "");
    ASSERT_TRUE(db->ExecSQL("CREATE EXCEPTION E_NO_RECORD 'The record is refused'"));
    ASSERT_TRUE(db->ExecSQL("CREATE TRIGGER REFUSE_RECORDS FOR SENDRECORD ACTIVE BEFORE INSERT OR UPDATE AS BEGIN "
                            "EXCEPTION E_NO_RECORD; END"));
    StartQueue();
    ASSERT_EQ(Code(SendRequest(515)), "-1");
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    EXPECT_EQ(Begins(), 0u);
    EXPECT_EQ(Status(515), "R");
    EXPECT_EQ(Retry(515), "1");
    EXPECT_EQ(Record("STATE", 515), "<no row>");
    EXPECT_NE(StoredBytes(515, "package.tmp").find("The transmission could not be recorded as started"),
              std::string::npos);
}

// The record is the queue's, "transmitting", while the office holds its first answer; after the
// send it says how the send ended.
TEST_F(SendOutcomeTest, TheRecordOfAQueuedTransmissionSaysHowItEnded) {
    office->Hold(TZazeType::Begin);
    test::TOfficeFault refused;
    refused.Step = TZazeType::Begin;
    refused.At = 2;
    refused.Kind = test::TOfficeFaultKind::ErrorCode;
    refused.Message = "refused";
    office->AddFault(refused);
    struct Case {
        int Form;
        const char* State;
        const char* Status;
    };
    // In the office's order: filed; refused by the office; filed, but the database refuses to
    // store the receipt with the application, which the send record holds; filed, but neither
    // the application nor the record takes the receipt, which is kept on disk.
    const Case cases[] = {{521, "filed", "C"},
                          {522, "failed", "R"},
                          {523, "received", "R"},
                          {524, "receipt kept", "R"}};
    for (const Case& c : cases) {
        AddApplication(c.Form, 'R', 1, "");
        ASSERT_EQ(Code(SendRequest(c.Form)), "-1") << c.Form;
    }
    const std::string digest = PackageDigest(521);
    RefuseStoredFiles({523, 524});
    RefuseRecordReceipts({524});
    StartQueue();
    ASSERT_TRUE(test::WaitUntil([&] { return office->Holding() == 1; }));
    EXPECT_EQ(Record("STATE", 521), "transmitting");
    EXPECT_EQ(Record("PKGDIGEST", 521), digest);
    EXPECT_EQ(Record("SENDER", 521), ThisSender());
    office->Release();
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    for (const Case& c : cases) {
        EXPECT_EQ(Record("STATE", c.Form), c.State) << c.Form;
        EXPECT_EQ(Status(c.Form), c.Status) << c.Form;
    }
    EXPECT_EQ(Begins(), 4u);
    EXPECT_EQ(Column("SELECT COUNT(*) FROM SENDRECEIPT WHERE FORMID = :F", 523), "3");
    std::string report;
    StoredBytes(524, "package.zg1");
    EXPECT_EQ(FindKeptReceipt(demoPath, 524, root.File("out/524-package.zg1"), report),
              TKeptReceipt::Matching)
        << report;
}

// A send from the main window left the office's receipt in hand beside its mark, whose user
// was told: the queue stores that receipt instead of filing again, and when the database
// refuses it, says that the office has the filing. A receipt given for another package is not
// this mark's: that application is filed.
TEST_F(SendOutcomeTest, AReceiptInHandOfTheMainWindowsSendIsStoredNeverFiledAgain) {
    struct Case {
        int Form;
        bool OwnPackage;
        bool Refused;
        const char* Status;
    };
    const Case cases[] = {{531, true, false, "C"}, {532, false, false, "C"}, {533, true, true, "R"}};
    const std::string rpt = root.Write("in-hand.rpt", GoodReceipt());
    for (const Case& c : cases) {
        AddApplication(c.Form, 'R', 1, "");
        ASSERT_EQ(Code(SendRequest(c.Form)), "-1") << c.Form;
        TSendMark mark;
        mark.DatabasePath = demoPath;
        mark.FormID = c.Form;
        mark.PackageDigest = PackageDigest(c.Form);
        mark.Started = "2026-12-14 14:00:00";
        mark.State = TSendMarkState::Told;
        std::string error;
        ASSERT_TRUE(WriteSendMark(mark, error)) << error;
        ASSERT_TRUE(KeepMarkedReceipt(demoPath, c.Form, rpt, error,
                                      c.OwnPackage ? mark.PackageDigest : std::string("another package")))
            << error;
    }
    RefuseStoredFiles({533});
    StartQueue();
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    EXPECT_EQ(Begins(), 1u) << "only the application whose receipt in hand is another package's";
    for (const Case& c : cases) {
        EXPECT_EQ(Status(c.Form), c.Status) << c.Form;
        if (c.Status == std::string("C")) {
            EXPECT_EQ(Column("SELECT APPLRECNO FROM FORMS WHERE FORMID = :F", c.Form), "EP123") << c.Form;
        }
    }
    // The PMS reads the settle in the transmission log, as the send action would answer it.
    EXPECT_EQ(StoredBytes(531, "package.tmp"),
              "The office has this filing: the receipt of its transmission started at 2026-12-14 "
              "14:00:00 is stored with the application now. It was not sent again.\r\n");
    EXPECT_NE(ServerLogText().find("the send of application 533 in " + demoPath +
                                   " failed: The office has this filing: the receipt of its last transmission "
                                   "(started 2026-12-14 14:00:00) is in hand but could not be stored"),
              std::string::npos)
        << ServerLogText();
    const auto kept = ReadSendMark(demoPath, 533);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(ReceiptInHandFor(*kept)) << "the receipt stays for the next attempt";
}

// The office's receipt is accepted, but the database refuses it (with the application and in the
// send record) and nothing can be kept on disk: the queue's record and its folder with the
// receipt stay. The next send of the application files
// nothing and says that the office has it; the start after the database takes files again
// stores the receipt.
TEST_F(SendOutcomeTest, AReceiptNeitherStoredNorKeptStaysForTheNextSendAndTheStart) {
    AddApplication(541, 'R', 1, "");
    ASSERT_EQ(Code(SendRequest(541)), "-1");
    const auto records = queue->Records();
    ASSERT_EQ(records.size(), 1u);
    const std::string folder = queue->WorkFolderOf(records.front());
    RefuseStoredFiles({541});
    RefuseRecordReceipts({541});
    BlockKeptReceipts();
    StartQueue();
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    EXPECT_EQ(Begins(), 1u);
    EXPECT_EQ(Status(541), "R");
    EXPECT_EQ(Retry(541), "0") << "the office has it: no failed try";
    EXPECT_EQ(Record("STATE", 541), "transmitting") << "it points to no keep that did not happen";
    EXPECT_TRUE(fs::exists(folder + "package.rpt"));
    EXPECT_EQ(QueueFiles(), std::vector<std::string>{records.front().Id + ".rec"});
    EXPECT_EQ(queue->HeldRecords().size(), 1u);
    EXPECT_NE(ServerLogText().find("application 541 in " + demoPath +
                                   ": the office's receipt is neither stored nor kept: "),
              std::string::npos)
        << ServerLogText();
    EXPECT_NE(ServerLogText().find("; the office's receipt lies in " + folder +
                                   "; the record and its folder " + folder + " stay"),
              std::string::npos)
        << ServerLogText();

    // Sent again while the database still refuses it.
    ASSERT_EQ(Code(SendRequest(541)), "-1");
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    EXPECT_EQ(Begins(), 1u) << "never filed again";
    EXPECT_EQ(Status(541), "R");
    EXPECT_NE(ServerLogText().find("the send of application 541 in " + demoPath +
                                   " failed: The office has this filing: the receipt of its last transmission is "
                                   "in hand but could not be stored"),
              std::string::npos)
        << ServerLogText();
    EXPECT_TRUE(fs::exists(folder + "package.rpt"));

    // The server stops; the database takes files again by the next start.
    queue->Stop(std::chrono::seconds(10));
    ASSERT_TRUE(db->ExecSQL("DELETE FROM REFUSING"));
    ASSERT_TRUE(db->ExecSQL("DELETE FROM REFUSING_RECORD"));
    queue = std::make_unique<TPMSSendQueue>(root.File("data/gateway/sendqueue"), root.File("data/gateway/send"),
                                            &serverLog);
    SetGatewaySendQueue(queue.get());
    StartQueue();
    ASSERT_TRUE(WaitSent({541}));
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0 && QueueFiles().empty(); }));
    EXPECT_EQ(Column("SELECT APPLRECNO FROM FORMS WHERE FORMID = :F", 541), "EP123");
    EXPECT_TRUE(queue->HeldRecords().empty());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(Begins(), 1u);
    EXPECT_EQ(Record("STATE", 541), "filed");
}

} // namespace
} // namespace eqir

namespace eqir {
namespace {

// This server's mark of a transmission to a database it does not serve now, which may be the
// one served under another name: with the office's receipt beside it, a PMS send of the
// application is refused in its turn, nothing goes to the office, the try is counted and the
// PMS reads why in the transmission log; a mark without a receipt stops nothing.
TEST_F(SendOutcomeTest, AReceiptBesideAMarkOfAnUnservedDatabaseRefusesThePmsSend) {
    constexpr const char* Unserved = "db-host:/srv/firm/filings.fdb";
    struct Case {
        int Form;
        bool Receipt;
    };
    const Case cases[] = {{561, true}, {562, false}};
    const int port = server->Port();
    StartQueue();
    for (const Case& c : cases) {
        AddApplication(c.Form, 'R', 1, "");
        TSendMark mark;
        mark.DatabasePath = Unserved;
        mark.FormID = c.Form;
        mark.PackageDigest = "d1";
        mark.Started = "2026-12-14 14:00:00";
        mark.State = TSendMarkState::Transmitting;
        std::string error;
        ASSERT_TRUE(WriteSendMark(mark, error)) << error;
        if (c.Receipt) {
            ASSERT_TRUE(KeepMarkedReceipt(Unserved, c.Form,
                                          root.Write("in-hand.rpt", GoodReceipt()), error, "d1"))
                << error;
        }

        const std::size_t begins = Begins();
        EXPECT_EQ(Code(SendByZeep(port, c.Form)), "-1") << c.Form;
        ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; })) << c.Form;
        if (!c.Receipt) {
            EXPECT_EQ(Begins(), begins + 1) << c.Form;
            EXPECT_EQ(Status(c.Form), "C") << c.Form;
            EXPECT_EQ(Retry(c.Form), "0") << c.Form;
            continue;
        }
        EXPECT_EQ(Begins(), begins) << "nothing reached the office";
        EXPECT_EQ(Status(c.Form), "R");
        EXPECT_EQ(Retry(c.Form), "1") << "a failed try";
        std::string log;
        InformationByZeep(port, c.Form, log);
        EXPECT_EQ(log, "This application was not sent. The office's receipt of a transmission of "
                       "application " +
                           std::to_string(c.Form) + " to the database " + Unserved +
                           ", started 2026-12-14 14:00:00, lies in " +
                           SendMarkReceiptFolder(Unserved, c.Form) +
                           " on this server's disk and is not stored: this server does not serve "
                           "that database now. It may be this very database under another name, "
                           "and a send now could file the application twice. Please ask the "
                           "administrator to serve the database " +
                           Unserved + " again: this server's next start stores the receipt.\r\n");
        const auto kept = ReadSendMark(Unserved, c.Form);
        ASSERT_TRUE(kept);
        EXPECT_TRUE(ReceiptInHandFor(*kept)) << "the receipt stays for the start that serves it";
        std::string holder;
        EXPECT_TRUE(db->CheckFormLock(c.Form, holder)) << "the form goes free: " << holder;
    }
}

// An application taken back after its filing and made ready again, its earlier filing's receipt
// still stored: the queue files it anew and stores the new receipt beside the earlier one, and the
// PMS reads in the transmission log what a person's send tells its user, that the office holds
// both filings.
TEST_F(SendOutcomeTest, AFilingStoredBesideAnEarlierOneIsToldToThePms) {
    AddApplication(551, 'R', 1, "");
    Store(551, "package.rpt", "an earlier filing's receipt", 1006);
    ASSERT_EQ(Code(SendRequest(551)), "-1");
    StartQueue();
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    EXPECT_EQ(Begins(), 1u);
    EXPECT_EQ(Status(551), "C");
    EXPECT_EQ(StoredBytes(551, "package.rpt"), "an earlier filing's receipt");
    const std::string told =
        "The office holds two filings of this application: the receipt of the earlier filing is "
        "stored with it as package.rpt; the receipt of this one is stored beside it as "
        "filing2-package.rpt, filing2-xmit-receipt.xml, filing2-receipt.pdf.\r\n";
    const std::string log = StoredBytes(551, "package.tmp");
    EXPECT_TRUE(log.ends_with(told)) << log;
}

} // namespace
} // namespace eqir
