// A PMS send of an application whose send record holds the office's receipt: the receipt is
// stored by that first send, which files nothing and answers that the application was filed and
// not sent again (naming the changes that were not sent when the receipt is of another package),
// whatever a send from the main window left beside its mark.

#include "gateway/sending/send_fixture.h"

#include "data/db_files.h"
#include "filing/transmission/ledger/send_mark.h"
#include "filing/transmission/ledger/send_record.h"
#include "filing/transmission/ledger/send_record_receipt.h"
#include "foundation/durable_step.h"
#include "foundation/sha1.h"
#include "support/database/test_database.h"

namespace eqir {
namespace {

class SendSettleTest : public test::SendFixture {
protected:
    /// What a main window's send leaves when its program died past the receipt's commit and
    /// started without its database: the record "received" with the receipt of a package with
    /// `digest`, and the mark undecided, no receipt beside it.
    void LeaveReceivedRecord(int formId, const std::string& digest) {
        TSendMark mark;
        mark.DatabasePath = demoPath;
        mark.FormID = formId;
        mark.PackageDigest = digest;
        mark.Started = "2026-12-14 14:00:00";
        mark.State = TSendMarkState::Transmitting;
        std::string error;
        ASSERT_TRUE(WriteSendMark(mark, error)) << error;
        auto killed = test::ConnectTestDatabase(demoPath);
        ASSERT_EQ(ClaimSendRecord(*killed, formId, digest, "Administrator (10001)").Claim,
                  TSendRecordClaim::Claimed);
        const std::string folder = "checked-" + std::to_string(formId) + "/";
        const TReceiptFiles files{
            root.Write(folder + "package.rpt", GoodReceipt()),
            root.Write(folder + "xmit-receipt.xml", "<doc-number> EP123 </doc-number>"),
            root.Write(folder + "receipt.pdf", "%PDF receipt"), std::nullopt};
        ASSERT_TRUE(CommitReceivedReceipt(*killed, formId, files, error)) << error;
        ASSERT_TRUE(killed->ExecSQL("UPDATE SENDRECORD SET STARTED = CAST('2026-12-14 14:00:00' "
                                    "AS TIMESTAMP) WHERE FORMID = :F",
                                    {{"F", Variant(formId)}}));
        killed->Commit();
        killed->Disconnect();
    }

    /// The application ready to send with its package signed and stored.
    void AddSignedApplication(int formId) {
        AddApplication(formId, 'R', 1, "");
        Store(formId, "package.sg1", "header signature", 1005);
        Store(formId, "package.zg1", PackageOf(formId), 1005);
    }
    /// The record "received" with the receipt of that package, or of an earlier one.
    void LeaveCaseRecord(int formId, bool samePackage) {
        const std::string signedNow = SHA256FileHex(
            root.Write("signed-" + std::to_string(formId) + ".zg1", PackageOf(formId)));
        ASSERT_NO_FATAL_FAILURE(LeaveReceivedRecord(
            formId, samePackage ? signedNow : SHA256FileHex(root.Write("earlier.zg1", "earlier"))));
    }
    /// Filed by the record's receipt, stored now, no try counted.
    void ExpectFiledByItsRecord(int formId) {
        EXPECT_EQ(Status(formId), "C") << formId;
        EXPECT_EQ(Column("SELECT APPLRECNO FROM FORMS WHERE FORMID = :F", formId), "EP123")
            << formId;
        EXPECT_EQ(
            Column("SELECT COUNT(*) FROM DIRECTORY WHERE FORMID = :F AND FILETYPE = 1006", formId),
            "3")
            << formId;
        EXPECT_EQ(Column("SELECT STATE FROM SENDRECORD WHERE FORMID = :F", formId), "filed")
            << formId;
        EXPECT_EQ(Column("SELECT COALESCE(RETRY, 0) FROM FORMS WHERE FORMID = :F", formId), "0")
            << formId << ": no failed try";
    }

private:
    static std::string PackageOf(int formId) {
        return "package signed for " + std::to_string(formId);
    }
};

/// A settle by the receipt of the package signed now or of an earlier one, and what the PMS
/// is told.
struct SettleCase {
    int Form;
    bool SamePackage;
    const char* Text;
};
constexpr SettleCase SettleCases[] = {
    {551, true,
     "The office has this filing: the receipt of its transmission started at 2026-12-14 "
     "14:00:00 is stored with the application now. It was not sent again."},
    {552, false,
     "The office has the package of this application sent at 2026-12-14 14:00:00: its "
     "receipt is stored with the application now, which is filed. The changes signed since "
     "were not sent."},
};

TEST_F(SendSettleTest, TheFirstPmsSendStoresTheReceiptOfTheRecordAndSaysWhatWasFiled) {
    for (const SettleCase& c : SettleCases) {
        AddSignedApplication(c.Form);
        ASSERT_NO_FATAL_FAILURE(LeaveCaseRecord(c.Form, c.SamePackage));
    }
    StartQueue();
    for (const SettleCase& c : SettleCases) {
        const auto reply = SendRequest(c.Form);
        EXPECT_EQ(Code(reply), "-1") << c.Form << "\n" << reply.Response;
        EXPECT_NE(reply.Response.find(std::string(">") + c.Text + "<"), std::string::npos)
            << c.Form << "\n"
            << reply.Response;
    }
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    for (const SettleCase& c : SettleCases)
        ExpectFiledByItsRecord(c.Form);
    EXPECT_EQ(office->Connections(), 0) << "nothing filed again";
    EXPECT_TRUE(QueueFiles().empty());
    EXPECT_EQ(ServerLogText().find("neither in the database nor on this server's disk"),
              std::string::npos)
        << ServerLogText();
}

// A PMS send queued before the office's receipt of another transmission reached the record (a
// main window's send got it meanwhile): the queue stores that receipt instead of sending, and
// the PMS reads in the transmission log of its information what the send action would have
// answered, the try not counted.
TEST_F(SendSettleTest, AQueuedSendSettledByTheRecordTellsThePmsInItsTransmissionLog) {
    const int port = server->Port();
    for (const SettleCase& c : SettleCases) {
        AddSignedApplication(c.Form);
        // The transmitter is not running yet: the send waits in the queue.
        const auto reply = SendByZeep(port, c.Form);
        EXPECT_EQ(Code(reply), "-1") << c.Form << "\n" << reply.Response;
        ASSERT_NO_FATAL_FAILURE(LeaveCaseRecord(c.Form, c.SamePackage));
    }
    ASSERT_EQ(queue->Count(), std::size(SettleCases));
    StartQueue();
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    for (const SettleCase& c : SettleCases) {
        std::string log;
        const std::string information = InformationByZeep(port, c.Form, log).Response;
        EXPECT_NE(information.find("state=\"sent\""), std::string::npos) << information;
        EXPECT_EQ(log, std::string(c.Text) + "\r\n") << c.Form;
        ExpectFiledByItsRecord(c.Form);
    }
    EXPECT_EQ(office->Connections(), 0) << "nothing filed again";
    EXPECT_TRUE(QueueFiles().empty());
}

// The application holds the receipt of another filing already (another server filed it) when
// the record's receipt settles it: that receipt is stored beside the earlier one, and the PMS is
// told, in the send action's answer or in the queued send's stored transmission log, that the
// office holds two filings and where each receipt is, not that it was simply filed.
TEST_F(SendSettleTest, ASettleBesideAnotherFilingTellsThePmsOfBothFilings) {
    const int port = server->Port();
    const std::string twoFilings =
        "The office holds two filings of this application: the receipt of the earlier filing is "
        "stored with it as earlier.rpt; the receipt of this one is stored beside it as "
        "filing2-package.rpt, filing2-xmit-receipt.xml, filing2-receipt.pdf. It was not sent "
        "again.";
    const std::string earlierReceipt = "the receipt of another filing";
    constexpr int byAction = 561, byQueue = 562;
    // The queued send waits (the transmitter is not running yet) while another server's receipt
    // lands with the application and the record gets the receipt of this server's transmission.
    for (const int form : {byAction, byQueue})
        AddSignedApplication(form);
    const auto queued = SendByZeep(port, byQueue);
    EXPECT_EQ(Code(queued), "-1") << queued.Response;
    for (const int form : {byAction, byQueue}) {
        Store(form, "earlier.rpt", earlierReceipt, 1006);
        ASSERT_TRUE(db->ExecSQL(
            "UPDATE FORMS SET RECEIPT = 'R', APPLRECNO = 'EP99' WHERE FORMID = :F",
            {{"F", Variant(form)}}));
        db->Commit();
        ASSERT_NO_FATAL_FAILURE(LeaveCaseRecord(form, true));
    }
    StartQueue();
    const auto reply = SendRequest(byAction);
    EXPECT_EQ(Code(reply), "-1") << reply.Response;
    EXPECT_NE(reply.Response.find(">" + twoFilings + "<"), std::string::npos) << reply.Response;
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    // The queued send's transmission log, which the PMS reads, is stored with the application.
    std::filesystem::create_directories(root.File("read-back"));
    const std::string log = root.File("read-back/package.tmp");
    ASSERT_TRUE(DBExtractFile(*db, log, byQueue, DBFindFile(*db, byQueue, "package.tmp"), false));
    EXPECT_EQ(root.Read("read-back/package.tmp"), twoFilings + "\r\n");
    for (const int form : {byAction, byQueue}) {
        SCOPED_TRACE(form);
        auto q = db->NewQuery();
        q->SetSQL("SELECT FILENAME FROM DIRECTORY WHERE FORMID = :F AND FILETYPE = 1006 ORDER BY "
                  "FILEID");
        q->ParamByName("F").SetAsInteger(form);
        std::string names;
        for (q->Open(); !q->Eof(); q->Next())
            names += q->Fields(0).AsString() + "|";
        q->Close();
        EXPECT_EQ(names,
                  "earlier.rpt|filing2-package.rpt|filing2-xmit-receipt.xml|filing2-receipt.pdf|");
        const std::string readBack = root.File("read-back/" + std::to_string(form) + ".rpt");
        ASSERT_TRUE(DBExtractFile(*db, readBack, form, DBFindFile(*db, form, "earlier.rpt"), false));
        EXPECT_EQ(root.Read("read-back/" + std::to_string(form) + ".rpt"), earlierReceipt)
            << "the earlier filing's receipt is untouched";
        EXPECT_EQ(Column("SELECT APPLRECNO FROM FORMS WHERE FORMID = :F", form), "EP99");
        EXPECT_EQ(Column("SELECT STATE FROM SENDRECORD WHERE FORMID = :F", form), "filed");
    }
    EXPECT_EQ(office->Connections(), 0) << "nothing filed again";
}

// A queued send found transmitting at the start with the office's receipt in its folder, while
// the application holds an earlier filing's receipt: the receipt is stored beside that one and
// the PMS reads of both filings in the transmission log stored with the application.
TEST_F(SendSettleTest, AReceiptInHandStoredBesideAnotherFilingTellsThePmsOfBothFilings) {
    constexpr int form = 571;
    AddSignedApplication(form);
    Store(form, "earlier.rpt", "the receipt of another filing", 1006);
    ASSERT_TRUE(db->ExecSQL("UPDATE FORMS SET RECEIPT = 'R', APPLRECNO = 'EP99' WHERE FORMID = :F",
                            {{"F", Variant(form)}}));
    db->Commit();
    const std::string folder = root.File("interrupted/");
    root.Write("interrupted/package.zip", "the package zip");
    root.Write("interrupted/package.rpt", GoodReceipt());
    TPMSSendRecord record;
    record.Id = "0000000000000001";
    record.FormId = form;
    record.DatabasePath = demoPath;
    record.State = SendRecordTransmitting;
    RecoverSendRecord(record, folder);

    std::filesystem::create_directories(root.File("read-back"));
    const std::string log = root.File("read-back/package.tmp");
    ASSERT_TRUE(DBExtractFile(*db, log, form, DBFindFile(*db, form, "package.tmp"), false));
    EXPECT_EQ(root.Read("read-back/package.tmp"),
              "The office holds two filings of this application: the receipt of the earlier "
              "filing is stored with it as earlier.rpt; the receipt of this one is stored beside "
              "it as filing2-package.rpt, filing2-xmit-receipt.xml, filing2-receipt.pdf.\r\n");
    EXPECT_EQ(Column("SELECT APPLRECNO FROM FORMS WHERE FORMID = :F", form), "EP99");
    EXPECT_EQ(office->Connections(), 0) << "nothing filed again";
}

// A main window's send cut off whose checked receipt lies held where it arrived (the data folder
// had no room to write it beside its mark): a queued PMS send of the application is refused as
// a person's Send there is, whether or not that user was told of the cut-off already; the PMS
// reads where the receipt lies in the transmission log, the mark stays as it was and nothing is
// filed again.
TEST_F(SendSettleTest, AQueuedSendTellsThePmsWhereTheReceiptOfACutOffSendArrived) {
    const struct {
        int Form;
        TSendMarkState State;
    } cases[] = {{561, TSendMarkState::Transmitting}, {562, TSendMarkState::Told}};
    const int port = server->Port();
    std::map<int, std::string> arrivedIn;
    for (const auto& c : cases) {
        AddSignedApplication(c.Form);
        const auto reply = SendByZeep(port, c.Form);
        EXPECT_EQ(Code(reply), "-1") << reply.Response;
        TSendMark mark;
        mark.DatabasePath = demoPath;
        mark.FormID = c.Form;
        mark.Started = "2026-12-14 14:00:00";
        mark.State = c.State;
        std::string error;
        ASSERT_TRUE(WriteSendMark(mark, error)) << error;
        // As the receipt's check leaves it when the data folder refuses its write beside the
        // mark.
        const std::string session = "data/temp/000" + std::to_string(c.Form) + "-1/db";
        arrivedIn[c.Form] = root.File(session);
        std::filesystem::create_directories(arrivedIn[c.Form]);
        TSendMark held = mark;
        held.Arrived = root.Write(session + "/package.rpt", GoodReceipt());
        held.ReceiptDigest = SHA256FileHex(held.Arrived);
        ASSERT_TRUE(HoldFolderDurably("test-hold", arrivedIn[c.Form], error, held.Text())) << error;
    }

    StartQueue();
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    EXPECT_EQ(office->Connections(), 0) << "nothing filed again";
    for (const auto& c : cases) {
        std::string log;
        InformationByZeep(port, c.Form, log);
        EXPECT_EQ(log, "The office has this filing: the receipt of its last transmission (started "
                       "2026-12-14 14:00:00) lies in " +
                           arrivedIn[c.Form] +
                           " on this server's disk, where it arrived; the data folder had no room "
                           "for it. It was not sent again; the receipt is stored once the data "
                           "folder has room, at this server's next start.\r\n")
            << c.Form;
        EXPECT_EQ(Status(c.Form), "R") << c.Form;
        const auto after = ReadSendMark(demoPath, c.Form);
        ASSERT_TRUE(after) << c.Form;
        EXPECT_EQ(after->State, c.State) << c.Form;
        EXPECT_TRUE(FileExists(arrivedIn[c.Form] + "/package.rpt")) << c.Form;
    }
}

} // namespace
} // namespace eqir
