// A PMS send of an application whose send record holds the office's receipt: the receipt is
// stored by that first send, which files nothing and answers that the application was filed and
// not sent again (naming the changes that were not sent when the receipt is of another package),
// whatever a send from the main window left beside its mark.

#include "gateway/sending/send_fixture.h"

#include "filing/transmission/ledger/send_record_receipt.h"
#include "filing/transmission/ledger/send_mark.h"
#include "filing/transmission/ledger/send_record.h"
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
};

TEST_F(SendSettleTest, TheFirstPmsSendStoresTheReceiptOfTheRecordAndSaysWhatWasFiled) {
    struct Case {
        int Form;
        bool SamePackage;
        const char* Answer;
    };
    const Case cases[] = {
        {551, true,
         "The office has this filing: the receipt of its transmission started at 2026-12-14 "
         "14:00:00 is stored with the application now. It was not sent again."},
        {552, false,
         "The office has the package of this application sent at 2026-12-14 14:00:00: its "
         "receipt is stored with the application now, which is filed. The changes signed since "
         "were not sent."},
    };
    for (const Case& c : cases) {
        AddApplication(c.Form, 'R', 1, "");
        const std::string package = "package signed for " + std::to_string(c.Form);
        Store(c.Form, "package.sg1", "header signature", 1005);
        Store(c.Form, "package.zg1", package, 1005);
        const std::string signedNow =
            SHA256FileHex(root.Write("signed-" + std::to_string(c.Form) + ".zg1", package));
        ASSERT_NO_FATAL_FAILURE(LeaveReceivedRecord(
            c.Form,
            c.SamePackage ? signedNow : SHA256FileHex(root.Write("earlier.zg1", "earlier"))));
    }
    StartQueue();
    for (const Case& c : cases) {
        const auto reply = SendRequest(c.Form);
        EXPECT_EQ(Code(reply), "-1") << c.Form << "\n" << reply.Response;
        EXPECT_NE(reply.Response.find(std::string(">") + c.Answer + "<"), std::string::npos)
            << c.Form << "\n"
            << reply.Response;
    }
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    for (const Case& c : cases) {
        EXPECT_EQ(Status(c.Form), "C") << c.Form;
        EXPECT_EQ(Column("SELECT APPLRECNO FROM FORMS WHERE FORMID = :F", c.Form), "EP123")
            << c.Form;
        EXPECT_EQ(
            Column("SELECT COUNT(*) FROM DIRECTORY WHERE FORMID = :F AND FILETYPE = 1006", c.Form),
            "3")
            << c.Form;
        EXPECT_EQ(Column("SELECT STATE FROM SENDRECORD WHERE FORMID = :F", c.Form), "filed")
            << c.Form;
        EXPECT_EQ(Column("SELECT COALESCE(RETRY, 0) FROM FORMS WHERE FORMID = :F", c.Form), "0")
            << c.Form << ": no failed try";
    }
    EXPECT_EQ(office->Connections(), 0) << "nothing filed again";
    EXPECT_TRUE(QueueFiles().empty());
    EXPECT_EQ(ServerLogText().find("neither in the database nor on this server's disk"),
              std::string::npos)
        << ServerLogText();
}

} // namespace
} // namespace eqir

namespace eqir {
namespace {

// A PMS send queued before the office's receipt of another transmission reached the record (a
// main window's send got it meanwhile): the queue stores that receipt instead of sending, and
// the PMS reads in the transmission log of its information what the send action would have
// answered, the try not counted.
TEST_F(SendSettleTest, AQueuedSendSettledByTheRecordTellsThePmsInItsTransmissionLog) {
    struct Case {
        int Form;
        bool SamePackage;
        const char* Log;
    };
    const Case cases[] = {
        {553, true,
         "The office has this filing: the receipt of its transmission started at 2026-12-14 "
         "14:00:00 is stored with the application now. It was not sent again.\r\n"},
        {554, false,
         "The office has the package of this application sent at 2026-12-14 14:00:00: its "
         "receipt is stored with the application now, which is filed. The changes signed since "
         "were not sent.\r\n"},
    };
    const int port = server->Port();
    for (const Case& c : cases) {
        AddApplication(c.Form, 'R', 1, "");
        const std::string package = "package signed for " + std::to_string(c.Form);
        Store(c.Form, "package.sg1", "header signature", 1005);
        Store(c.Form, "package.zg1", package, 1005);
        // The transmitter is not running yet: the send waits in the queue.
        const auto reply = SendByZeep(port, c.Form);
        EXPECT_EQ(Code(reply), "-1") << c.Form << "\n" << reply.Response;
        const std::string signedNow =
            SHA256FileHex(root.Write("signed-" + std::to_string(c.Form) + ".zg1", package));
        ASSERT_NO_FATAL_FAILURE(LeaveReceivedRecord(
            c.Form,
            c.SamePackage ? signedNow : SHA256FileHex(root.Write("earlier.zg1", "earlier"))));
    }
    ASSERT_EQ(queue->Count(), 2u);
    StartQueue();
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    for (const Case& c : cases) {
        std::string log;
        const std::string information = InformationByZeep(port, c.Form, log).Response;
        EXPECT_NE(information.find("state=\"sent\""), std::string::npos) << information;
        EXPECT_EQ(log, c.Log) << c.Form;
        EXPECT_EQ(Column("SELECT COALESCE(RETRY, 0) FROM FORMS WHERE FORMID = :F", c.Form), "0")
            << c.Form << ": no failed try";
        EXPECT_EQ(Status(c.Form), "C") << c.Form;
        EXPECT_EQ(Column("SELECT APPLRECNO FROM FORMS WHERE FORMID = :F", c.Form), "EP123")
            << c.Form;
        EXPECT_EQ(
            Column("SELECT COUNT(*) FROM DIRECTORY WHERE FORMID = :F AND FILETYPE = 1006", c.Form),
            "3")
            << c.Form;
        EXPECT_EQ(Column("SELECT STATE FROM SENDRECORD WHERE FORMID = :F", c.Form), "filed")
            << c.Form;
    }
    EXPECT_EQ(office->Connections(), 0) << "nothing filed again";
    EXPECT_TRUE(QueueFiles().empty());
}

} // namespace
} // namespace eqir
