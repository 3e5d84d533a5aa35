// The send action over SOAP and the process's queue sending through the fake office over TLS:
// refusals, the record on disk before the answer, transmissions in order, counted failures,
// form locks, and what a start does with the records a stop left.

#include "gateway/sending/send_fixture.h"

#include "filing/transmission/ledger/send_record_receipt.h"
#include "crypto/crypto_errors.h"
#include "crypto/pkcs11_module.h"
#include "filing/sign/pin_guard.h"
#include "filing/transmission/ledger/send_mark.h"
#include "filing/transmission/ledger/send_record.h"
#include "foundation/logger.h"
#include "support/crypto/softhsm_tokens.h"
#include "support/database/test_database.h"

#include "gateway/documents/pms_errors.h"
#include "gateway/sending/pms_prepare.h"
#include "gateway/sending/pms_send.h"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

namespace eqir {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Adds to the send fixture a count of database connections, used to see whether the queue still
// holds one after it runs empty.
class SendTest : public test::SendFixture {
protected:
    /// Connections to the test database as the program makes them, the counting one included.
    int Attachments() {
        // Opens a fresh connection with the fixture's login and path and counts the non-system
        // rows of MON$ATTACHMENTS. A baseline taken by this same method includes its own
        // connection too, so before and after compare like with like.
        TLocalDataSet counting(db->Login());
        counting.DatabasePath = db->DatabasePath;
        EXPECT_TRUE(counting.Connect());
        auto q = counting.NewQuery();
        q->SetSQL("SELECT MON$ATTACHMENT_ID FROM MON$ATTACHMENTS WHERE MON$SYSTEM_FLAG = 0");
        q->Open();
        int count = 0;
        for (; !q->Eof(); q->Next())
            ++count;
        q->Close();
        return count;
    }
};

// Every refusal answers with its own code, and none leaves a record, a queue file, an office
// connection, a status change or a temp file behind.
TEST_F(SendTest, RefusalsLeaveNothingQueued) {
    AddApplication(401, 'S');
    AddApplication(402, 'R', 1, "", PMSTrashFolderId);
    AddApplication(403, 'R', 1, "");
    // The lock text holds a host and a name separated by CRLF, the form in which the holder is
    // later reported.
    ASSERT_TRUE(db->LockForm(403, 1, {}, "ws1.example\r\nBea Editor"));
    struct Case {
        const char* Name;
        int FormId;
        std::string Code;
    };
    const Case cases[] = {
        {"ready to sign", 401, "22"},
        {"in the trash", 402, "17"},
        {"no such application", 499, "17"},
        {"negative id", -1, "17"},
        {"held by a file-manager session", 403, "37"},
    };
    StartQueue();
    for (const Case& c : cases) {
        const auto reply = SendRequest(c.FormId);
        EXPECT_EQ(Code(reply), c.Code) << c.Name << "\n" << reply.Response;
    }
    ASSERT_TRUE(db->UnlockForm(403));
    EXPECT_EQ(queue->Count(), 0u);
    EXPECT_TRUE(QueueFiles().empty());
    EXPECT_EQ(office->Connections(), 0);
    EXPECT_EQ(Status(401), "S");
    EXPECT_EQ(LeftInTemp(), 0u);
}

TEST_F(SendTest, TheRecordIsOnDiskBeforeTheAnswer) {
    AddApplication(411, 'R', 1, "");
    // No transmitter yet: what the answer leaves behind is the record alone.
    const auto reply = SendRequest(411);
    // The success answer is error_ID -1 with this exact text, given even though no queue is
    // running yet.
    ASSERT_NE(reply.Response.find("error_ID=\"-1\">Sending has been initialized successfully<"), std::string::npos)
        << reply.Response;
    const auto files = QueueFiles();
    ASSERT_EQ(files.size(), 1u);
    const std::string record = root.Read("data/gateway/sendqueue/" + files[0]);
    // The record opens with a fixed 29-byte line: "mark=queued" padded with spaces, ten dashes,
    // then a newline.
    EXPECT_EQ(record.substr(0, 29), "mark=queued       ----------\n") << record;
    // The record's fields follow the mark line in this order: formid, database, language, retry.
    EXPECT_NE(record.find("\nformid=411\ndatabase=" + demoPath + "\nlanguage=en\nretry=0\n"), std::string::npos)
        << record;
    // Signed for the transmission and stored before the answer.
    EXPECT_EQ(Stored(411), (std::vector<std::string>{"1001 package.zip", "1005 package.sg1", "1005 package.zg1"}));
    EXPECT_EQ(Status(411), "R");
    EXPECT_EQ(office->Connections(), 0);
    // A second send of the same application adds no record.
    EXPECT_EQ(Code(SendRequest(411)), "-1");
    EXPECT_EQ(QueueFiles().size(), 1u);

    StartQueue();
    ASSERT_TRUE(WaitSent({411}));
    // The record goes once the transmission is over.
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    EXPECT_TRUE(QueueFiles().empty());
    EXPECT_EQ(Sessions().size(), 1u);
}

TEST_F(SendTest, TwoSendsAreAnsweredAtOnceAndSentOnceEachInOrder) {
    AddApplication(421, 'R', 1, "");
    AddApplication(422, 'R', 1, "");
    StartQueue();
    EXPECT_EQ(Code(SendRequest(421)), "-1");
    EXPECT_EQ(Code(SendRequest(422)), "-1");
    ASSERT_TRUE(WaitSent({421, 422}));
    for (int form : {421, 422}) {
        // After a full send, each application also holds the receipt files (kind 1006) and
        // package.tmp (kind 1007).
        EXPECT_EQ(Stored(form), (std::vector<std::string>{"1001 package.zip", "1005 package.sg1", "1005 package.zg1",
                                                          "1006 package.rpt", "1006 xmit-receipt.xml",
                                                          "1006 receipt.pdf", "1007 package.tmp"}))
            << form;
        // The receipt's document number from the fake office, EP123, is written into APPLRECNO.
        EXPECT_EQ(Column("SELECT APPLRECNO FROM FORMS WHERE FORMID = :F", form), "EP123");
    }
    // One transaction each at the office, the first application's first.
    const auto order = TransactionOrder();
    ASSERT_EQ(order.size(), 2u);
    const auto sessions = Sessions();
    EXPECT_EQ(sessions.at(order[0]).Blob, StoredBytes(421, "package.zg1"));
    EXPECT_EQ(sessions.at(order[1]).Blob, StoredBytes(422, "package.zg1"));
    // The P12 password must appear nowhere in the server log.
    EXPECT_EQ(ServerLogText().find(P12Password), std::string::npos);
    EXPECT_EQ(LeftInTemp(), 0u);
}

TEST_F(SendTest, TheQueueLetsGoOfTheDatabaseOnceItRunsEmpty) {
    for (int form : {431, 432, 433})
        AddApplication(form, 'R', 1, "");
    for (int form : {431, 432, 433})
        EXPECT_EQ(Code(SendRequest(form)), "-1");
    // The baseline is taken after the three records are queued but before the queue starts, so it
    // holds no queue connection.
    const int before = Attachments();
    // Started with three records waiting: they go in one run, then the queue runs empty.
    StartQueue();
    ASSERT_TRUE(WaitSent({431, 432, 433}));
    // WaitUntil polls until the count falls back to the baseline; a queue still attached would
    // keep it higher and time out.
    EXPECT_TRUE(test::WaitUntil([&] { return Attachments() <= before; }))
        << Attachments() << " against " << before;
    // A send after that attaches again and lets go again.
    AddApplication(434, 'R', 1, "");
    EXPECT_EQ(Code(SendRequest(434)), "-1");
    ASSERT_TRUE(WaitSent({434}));
    EXPECT_TRUE(test::WaitUntil([&] { return Attachments() <= before; }))
        << Attachments() << " against " << before;
    // Three transmissions from the first run and one from the second.
    EXPECT_EQ(TransactionOrder().size(), 4u);
}

// Eight threads each send three applications while the queue drains. Form ids are 700 + client*10
// + i, so client 2's third form is 722.
TEST_F(SendTest, EightClientsSendingWhileTheQueueDrainsHaveEachApplicationSentOnce) {
    constexpr int Clients = 8, Each = 3;
    std::set<int> forms;
    for (int c = 0; c < Clients; ++c)
        for (int i = 0; i < Each; ++i) {
            const int form = 700 + c * 10 + i;
            AddApplication(form, 'R', 1, "");
            // Signatures are stored up front with text unique to each form, so distinct blobs at
            // the office prove that no application was sent twice.
            Store(form, "package.sg1", "header signature " + std::to_string(form), 1005);
            Store(form, "package.zg1", "package signature " + std::to_string(form), 1005);
            forms.insert(form);
        }
    StartQueue();
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int c = 0; c < Clients; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < Each; ++i)
                if (Code(SendRequest(700 + c * 10 + i)) == "-1")
                    ++answered;
        });
    for (auto& client : clients)
        client.join();
    // Every one of the 24 requests must be answered -1, even those arriving while earlier records
    // are being transmitted.
    EXPECT_EQ(answered.load(), Clients * Each);
    ASSERT_TRUE(WaitSent(forms));
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    // One transaction per application, each carrying its own signature.
    const auto sessions = Sessions();
    EXPECT_EQ(sessions.size(), forms.size());
    std::set<std::string> blobs;
    for (const auto& [id, session] : sessions)
        blobs.insert(session.Blob);
    // As many distinct blobs as forms, with as many sessions, means each application went exactly
    // once.
    EXPECT_EQ(blobs.size(), forms.size());
    EXPECT_TRUE(QueueFiles().empty());
}

TEST_F(SendTest, PreparePackageMarksTheHeaderOnceAndKeepsItsArchiveInSent) {
    Te3SOAPParser message;
    TPMSSOAPServerUser session(*gateway, message);
    // The session is built directly, without a queue, so PreparePackage runs on its own in the
    // work folder.
    session.Request.Load("<r user_name=\"anna\" language=\"en\"><send><application_id>1</application_id></send></r>");
    const std::string work = session.GetWorkDir();
    root.Write("prep/package.zip", Zip("prep-package", {{"pkgheader.xml", test::TestPackageHeader},
                                                        {"internal.xml", test::TestInternalXml},
                                                        {"a.pdf", "%PDF-1.4 a"}}));
    fs::copy_file(root.File("prep/package.zip"), work + "package.zip");
    root.Write("prep/pkgheader.xml", test::TestPackageHeader);
    fs::copy_file(root.File("prep/pkgheader.xml"), work + "pkgheader.xml");
    auto countOf = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            ++n;
        return n;
    };
    // Two rounds show that preparing again neither stacks a second mark nor keeps a stale digest.
    for (int round = 0; round < 2; ++round) {
        PreparePackage(session, false);
        std::string digest;
        // The command prints a line ending in "= " and the colon-separated SHA-1 hex of
        // package.zip. The text after "= " is trimmed and upper-cased to match the header's
        // wad-message-digest.
        ASSERT_EQ(test::RunOpenSslOutput({"dgst", "-sha1", "-c", work + "package.zip"}, digest), 0);
        digest = UpperCase(Trim(digest.substr(digest.find("= ") + 2)));
        const std::string header = test::ReadFileBytes(work + "pkgheader.xml");
        EXPECT_NE(header.find("<wad-message-digest>" + digest + "</wad-message-digest>"), std::string::npos)
            << round << "\n" << header;
        // Exactly one "PMS" in the header after each round shows that the second round did not
        // mark it again.
        EXPECT_EQ(countOf(header, "PMS"), 1) << round << "\n" << header;
        // The header archive lies in "Sent" under the header's own name, and is what ".sg1" signs.
        const std::string archive = test::ReadFileBytes(work + "Sent/pkgheader.xml");
        EXPECT_EQ(ZipEntryNames(archive), (std::vector<std::string>{"pkgheader.xml"})) << round;
        // package.sg1 must verify to the bytes of the header archive in Sent, and package.zg1 to
        // the bytes of package.zip.
        EXPECT_EQ(VerifiedContent(test::ReadFileBytes(work + "package.sg1"), "prep-sg1-" + std::to_string(round)),
                  archive)
            << round;
        EXPECT_EQ(VerifiedContent(test::ReadFileBytes(work + "package.zg1"), "prep-zg1-" + std::to_string(round)),
                  test::ReadFileBytes(work + "package.zip"))
            << round;
    }
    // After preparation, internal.xml is no longer among the package's entries.
    EXPECT_EQ(ZipEntryNames(test::ReadFileBytes(work + "package.zip")),
              (std::vector<std::string>{"a.pdf", "pkgheader.xml"}));
}

TEST_F(SendTest, StoredSignaturesAreSentAsTheyAre) {
    AddApplication(431, 'R', 1, "");
    Store(431, "package.sg1", "stored header signature", 1005);
    Store(431, "package.zg1", "stored package signature", 1005);
    StartQueue();
    EXPECT_EQ(Code(SendRequest(431)), "-1");
    ASSERT_TRUE(WaitSent({431}));
    const auto sessions = Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    // Pre-stored signatures reach the office byte for byte instead of being made anew.
    EXPECT_EQ(sessions.begin()->second.Header, "stored header signature");
    EXPECT_EQ(sessions.begin()->second.Blob, "stored package signature");
}

TEST_F(SendTest, ALostStoredPackageIsACountedFailureAndTheNextOneIsSent) {
    AddApplication(441, 'R', 1, "");
    AddApplication(442, 'R', 1, "");
    EXPECT_EQ(Code(SendRequest(441)), "-1");
    EXPECT_EQ(Code(SendRequest(442)), "-1");
    // The package goes between the answer and the transmission.
    ASSERT_TRUE(db->ExecSQL("DELETE FROM FAT WHERE FORMID = 441"));
    ASSERT_TRUE(db->ExecSQL("DELETE FROM DIRECTORY WHERE FORMID = 441"));
    StartQueue();
    ASSERT_TRUE(WaitSent({442}));
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    // The failure is counted: status stays R, RETRY rises to 1, and the message for error 24 is
    // logged. Application 442 is still sent in its turn.
    EXPECT_EQ(Status(441), "R");
    EXPECT_EQ(Column("SELECT RETRY FROM FORMS WHERE FORMID = :F", 441), "1");
    EXPECT_EQ(Sessions().size(), 1u);
    EXPECT_NE(ServerLogText().find(std::string(PMSErrorMessage(24))), std::string::npos) << ServerLogText();
}

TEST_F(SendTest, AFormLockedWhenItsTurnComesIsACountedFailure) {
    AddApplication(451, 'R', 1, "");
    EXPECT_EQ(Code(SendRequest(451)), "-1");
    // The form is locked after the answer, so the queue finds it held when its turn comes.
    ASSERT_TRUE(db->LockForm(451, 1, {}, "ws1.example\r\nBea Editor"));
    StartQueue();
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    ASSERT_TRUE(db->UnlockForm(451));
    EXPECT_EQ(Status(451), "R");
    EXPECT_EQ(Column("SELECT RETRY FROM FORMS WHERE FORMID = :F", 451), "1");
    EXPECT_EQ(office->Connections(), 0);
    // The holder's name from the second line of the lock text appears in the log, and the office
    // is never contacted.
    EXPECT_NE(ServerLogText().find("Form is locked by user Bea Editor"), std::string::npos) << ServerLogText();
}

TEST_F(SendTest, ARecordThatCannotBeMarkedIsNeitherLockedNorSentButCounted) {
    AddApplication(455, 'R', 1, "");
    AddApplication(456, 'R', 1, "");
    EXPECT_EQ(Code(SendRequest(455)), "-1");
    EXPECT_EQ(Code(SendRequest(456)), "-1");
    // The first record, as an older server wrote it (its mark is a new file renamed into
    // place), cannot be marked: a folder (not empty, so a start does not clear it away) stands
    // where its temporary file would go. (The queue's own tests fail the in-place mark.)
    const auto records = queue->Records();
    ASSERT_EQ(records.size(), 2u);
    // WriteRecord rewrites the first record as queued with retry 0.
    WriteRecord(records[0].Id, 455, SendRecordQueued, 0);
    const std::string blocked = root.File("data/gateway/sendqueue/" + records[0].Id + ".rec.tmp");
    // A file inside the .rec.tmp folder keeps the folder non-empty.
    root.Write("data/gateway/sendqueue/" + records[0].Id + ".rec.tmp/x", "in the way");
    StartQueue();
    ASSERT_TRUE(WaitSent({456}));
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    fs::remove_all(blocked);
    EXPECT_EQ(Status(455), "R");
    EXPECT_EQ(Column("SELECT RETRY FROM FORMS WHERE FORMID = :F", 455), "1");
    std::string holder;
    // CheckFormLock returning true shows the form was left free.
    EXPECT_TRUE(db->CheckFormLock(455, holder)) << holder;
    // Only the second application reached the office.
    EXPECT_EQ(Sessions().size(), 1u);
    // The failure is logged with this text, and the unmarked record still leaves the queue folder.
    EXPECT_NE(ServerLogText().find("the record could not be marked"), std::string::npos) << ServerLogText();
    EXPECT_TRUE(QueueFiles().empty());
}

TEST_F(SendTest, AMainWindowSendACrashCutOffIsNotFiledAgainBeforeItsUserIsTold) {
    // Three applications were being sent from the main window when the program died: one
    // undecided, one decided as interrupted, one whose user was told and may send again.
    const struct {
        int Form;
        TSendMarkState State;
        bool Sent;
    } cases[] = {{471, TSendMarkState::Transmitting, false},
                 {472, TSendMarkState::Interrupted, false},
                 {473, TSendMarkState::Told, true}};
    for (const auto& c : cases) {
        AddApplication(c.Form, 'R', 1, "");
        EXPECT_EQ(Code(SendRequest(c.Form)), "-1");
        TSendMark mark;
        // The mark names the database of the record just queued for this form.
        mark.DatabasePath = queue->Records().back().DatabasePath;
        mark.FormID = c.Form;
        mark.Started = "2026-12-14 14:00:00";
        mark.State = c.State;
        std::string error;
        ASSERT_TRUE(WriteSendMark(mark, error)) << error;
    }
    const std::string database = queue->Records().front().DatabasePath;
    StartQueue();
    ASSERT_TRUE(WaitSent({473}));
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    // Only the Told case is sent on; the other two stay R with RETRY 1 and keep their mark's
    // state.
    EXPECT_EQ(Sessions().size(), 1u) << "only the told user's application reached the office";
    for (const auto& c : cases) {
        EXPECT_EQ(Status(c.Form), c.Sent ? "C" : "R") << c.Form;
        if (c.Sent)
            continue;
        EXPECT_EQ(Column("SELECT RETRY FROM FORMS WHERE FORMID = :F", c.Form), "1") << c.Form;
        std::string holder;
        // The form is left unlocked even though it was not sent.
        EXPECT_TRUE(db->CheckFormLock(c.Form, holder)) << c.Form << " " << holder;
        // The main window still tells its user at the next send there.
        const auto mark = ReadSendMark(database, c.Form);
        ASSERT_TRUE(mark) << c.Form;
        EXPECT_EQ(mark->State, c.State) << c.Form;
        // The log line names the form, the database and the text InterruptedSendText makes from
        // the mark.
        EXPECT_NE(ServerLogText().find("the send of application " + std::to_string(c.Form) + " in " +
                                       database + " failed: " + InterruptedSendText(*mark)),
                  std::string::npos)
            << ServerLogText();
    }
}

TEST_F(SendTest, TheQueueHoldsTheFormWhileItTransmits) {
    AddApplication(461, 'R', 1, "");
    // The fake office holds the transmission at its data step, so the form's lock can be observed
    // mid-send.
    office->Hold(TZazeType::Data);
    StartQueue();
    EXPECT_EQ(Code(SendRequest(461)), "-1");
    ASSERT_TRUE(test::WaitUntil([&] { return office->Holding() == 1; }));
    std::string holder;
    // CheckFormLock is false while the queue holds the form, and the holder text names the PMS
    // send queue.
    EXPECT_FALSE(db->CheckFormLock(461, holder));
    EXPECT_NE(holder.find("PMS send queue"), std::string::npos) << holder;
    // A second send meanwhile is refused: the form is in work.
    EXPECT_EQ(Code(SendRequest(461)), "37");
    office->Release();
    ASSERT_TRUE(WaitSent({461}));
    // Once released and sent, the form becomes free again.
    EXPECT_TRUE(test::WaitUntil([&] { return db->CheckFormLock(461, holder); }));
    EXPECT_EQ(Sessions().size(), 1u);
}

TEST_F(SendTest, ModeZeroFailsQueuedRecordsVisibly) {
    AddApplication(471, 'R', 1, "");
    EXPECT_EQ(Code(SendRequest(471)), "-1");
    // With mode 0 set after queuing, the record leaves the queue as a counted failure: status R,
    // RETRY 1, no office connection.
    ConfigureSend(0);
    StartQueue();
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    EXPECT_EQ(Status(471), "R");
    EXPECT_EQ(Column("SELECT RETRY FROM FORMS WHERE FORMID = :F", 471), "1");
    EXPECT_EQ(office->Connections(), 0);
}

// Each run uses a new office whose receipts a separate CA signs. The run's receipt check must use
// the CA folder as it is at that run's start, and every form must be released at the end.
TEST_F(SendTest, EachRunOfTheQueueChecksReceiptsAgainstTheCaFolderAsItIsThenAndReleasesEveryForm) {
    // Offices whose receipts a CA of their own signs; the CA folder trusts it only while its
    // certificate lies there.
    test::TTestPKI receiptCA(root.File("receipt-pki"), "Receipt CA");
    const auto signer = receiptCA.Issue("receipts", "Receipt Office", {});
    test::TOfficeOptions options;
    options.CertificatePem = officeFiles.Certificate;
    options.KeyPem = officeFiles.Key;
    options.ClientCAPem = pki.CA().Certificate;
    options.Receipt = receipts.Receipt(test::TReceiptBuilder::Documents(), signer);
    StartQueue();
    struct Case {
        int First;
        bool Trusted;
        const char* Status;
        const char* Retry;
    };
    // Each run two applications; the second held by the office at its start, so the run's
    // connection still lives while the first one's form is looked at.
    const Case cases[] = {{531, false, "R", "1"}, {533, true, "C", "0"}, {535, false, "R", "1"}};
    for (const Case& c : cases) {
        test::TFakeOffice other(options);
        // The office holds the second transaction at its begin step, so the first application is
        // already settled while the run's connection is still open.
        other.Hold(TZazeType::Begin, 2);
        // The office's URL goes into TABLEITEM row 1 as both name and value, pointing this run's
        // sends at it.
        ASSERT_TRUE(db->ExecSQL("UPDATE TABLEITEM SET TINAME = :P, TIVALUE1 = :P WHERE ID_TABLEITEM = 1",
                                {{"P", Variant(other.URL())}}));
        if (c.Trusted)
            receiptCA.ExportCADer(root.File("cadir"), "receipt-ca");
        else
            fs::remove(root.File("cadir/receipt-ca.der"));
        for (int form : {c.First, c.First + 1}) {
            AddApplication(form, 'R', 1, "");
            EXPECT_EQ(Code(SendRequest(form)), "-1");
        }
        ASSERT_TRUE(test::WaitUntil([&] { return other.Holding() == 1; })) << c.First;
        EXPECT_EQ(Status(c.First), c.Status) << c.First;
        EXPECT_EQ(Column("SELECT COALESCE(RETRY, 0) FROM FORMS WHERE FORMID = :F", c.First), c.Retry) << c.First;
        std::string holder;
        // The first form is already free again while the second is still locked by the held run.
        EXPECT_TRUE(db->CheckFormLock(c.First, holder)) << c.First << ": " << holder;
        EXPECT_FALSE(db->CheckFormLock(c.First + 1, holder)) << c.First + 1;
        other.Release();
        ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; })) << c.First;
        EXPECT_EQ(Status(c.First + 1), c.Status) << c.First + 1;
        // After the release, the second application ends with the same status, and both
        // transmissions reached this run's office.
        EXPECT_EQ(other.Sessions().size(), 2u) << c.First;
    }
    EXPECT_EQ(office->Connections(), 0);
}

TEST_F(SendTest, InterruptedRecordsAreDecidedAtStartAndNeverSentAgain) {
    // Records as a killed server leaves them: marked "transmitting" with the retry count of
    // their start, their folders as far as the transmission got.
    const std::string receipt = GoodReceipt();
    AddApplication(481, 'R', 1, "");
    AddApplication(482, 'R', 1, "");
    AddApplication(483, 'R', 1, "");
    AddApplication(484, 'R', 1, "");
    AddApplication(485, 'R', 1, "");
    ASSERT_TRUE(db->ExecSQL("UPDATE FORMS SET RETRY = 2 WHERE FORMID = 482"));
    ASSERT_TRUE(db->ExecSQL("UPDATE PATAPPL SET APPSTATUS = 'C' WHERE APPLSEQNO = 1483"));
    // Each record's folder under data/gateway/send is filled only as far as that try got. 481 has
    // a debug log, 484 has a good receipt, and 482 has no files but RETRY 2 in the database.
    WriteRecord("0000000000000001", 481, "transmitting", 0);
    root.Write("data/gateway/send/0000000000000001/package.zip", "zip");
    root.Write("data/gateway/send/0000000000000001/package.tmp", "debug of the first try\r\n");
    WriteRecord("0000000000000002", 482, "transmitting", 1);
    WriteRecord("0000000000000003", 483, "transmitting", 0);
    WriteRecord("0000000000000004", 484, "transmitting", 0);
    root.Write("data/gateway/send/0000000000000004/package.zip", "zip");
    root.Write("data/gateway/send/0000000000000004/package.rpt", receipt);
    WriteRecord("0000000000000005", 485, "queued", 0);
    Store(485, "package.sg1", "header signature", 1005);
    Store(485, "package.zg1", "package signature", 1005);
    // The killed server's send records: 481's claimed, 486's with the office's checked receipt
    // committed into it, its work folder holding no receipt.
    AddApplication(486, 'R', 1, "");
    WriteRecord("0000000000000006", 486, "transmitting", 0);
    root.Write("data/gateway/send/0000000000000006/package.zip", "zip");
    {
        // A separate connection plays the killed server: it claims 481 and 486, commits a checked
        // receipt into 486's send record and sets its start time, then commits and disconnects
        // before the queue starts.
        auto killed = test::ConnectTestDatabase(demoPath);
        for (int form : {481, 486})
            ASSERT_EQ(ClaimSendRecord(*killed, form, "d1", "PMS send queue").Claim,
                      TSendRecordClaim::Claimed);
        const TReceiptFiles files{
            root.Write("checked/package.rpt", receipt),
            root.Write("checked/xmit-receipt.xml", "<doc-number> EP123 </doc-number>"),
            root.Write("checked/receipt.pdf", "%PDF receipt"), std::nullopt};
        std::string error;
        ASSERT_TRUE(CommitReceivedReceipt(*killed, 486, files, error)) << error;
        ASSERT_TRUE(killed->ExecSQL("UPDATE SENDRECORD SET STARTED = CAST('2026-12-14 14:00:00' "
                                    "AS TIMESTAMP) WHERE FORMID = 486"));
        killed->Commit();
        killed->Disconnect();
    }

    StartQueue();
    ASSERT_TRUE(WaitSent({485}));
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    struct Row {
        int Form;
        std::string Status, Retry;
    };
    const Row rows[] = {
        {481, "R", "1"}, // interrupted: counted
        {482, "R", "2"}, // its failure was counted already
        {483, "C", "0"}, // sent
        {484, "C", "0"}, // its receipt checks out
        {485, "C", "0"}, // queued: sent now
        {486, "C", "0"}, // its send record's receipt is stored
    };
    for (const Row& row : rows) {
        EXPECT_EQ(Status(row.Form), row.Status) << row.Form;
        EXPECT_EQ(Column("SELECT COALESCE(RETRY, 0) FROM FORMS WHERE FORMID = :F", row.Form), row.Retry) << row.Form;
    }
    // The interrupted try's debug log is stored with SendInterruptedText and CRLF appended.
    EXPECT_EQ(StoredBytes(481, "package.tmp"),
              std::string("debug of the first try\r\n") + SendInterruptedText + "\r\n");
    EXPECT_EQ(Column("SELECT APPLRECNO FROM FORMS WHERE FORMID = :F", 484), "EP123");
    EXPECT_EQ(Column("SELECT APPLRECNO FROM FORMS WHERE FORMID = :F", 486), "EP123");
    // 486's three receipt files are stored under kind 1006 from its send record, although its work
    // folder holds no receipt.
    EXPECT_EQ(Column("SELECT COUNT(*) FROM DIRECTORY WHERE FORMID = :F AND FILETYPE = 1006", 486),
              "3");
    // The PMS reads the settle in the transmission log, as the send action would answer it.
    EXPECT_EQ(StoredBytes(486, "package.tmp"),
              "The office has this filing: the receipt of its transmission started at 2026-12-14 "
              "14:00:00 is stored with the application now. It was not sent again.\r\n");
    // The PMS read the interrupted try in 481's log: its next send files, not told again; a
    // person's send is told once, and the one after it goes ahead.
    EXPECT_EQ(Column("SELECT STATE FROM SENDRECORD WHERE FORMID = :F", 481), "told the PMS");
    // The first notice for 481 reports the interruption and moves its state from "told the PMS" to
    // "told"; a second call gives GoAhead.
    const TSendMarkNotice person = NoticeBeforeSending(*db, 481, "d1");
    EXPECT_EQ(person.Verdict, TSendMarkVerdict::Interrupted);
    EXPECT_EQ(person.Text.rfind("The last transmission of this application (started ", 0), 0u)
        << person.Text;
    EXPECT_NE(person.Text.find(") was interrupted and may have reached the office; its receipt is "
                               "neither in the database nor on this server's disk. Please check "
                               "with the office whether it has this filing before you send it "
                               "again. It was not sent now."),
              std::string::npos)
        << person.Text;
    EXPECT_EQ(Column("SELECT STATE FROM SENDRECORD WHERE FORMID = :F", 481), "told");
    EXPECT_EQ(NoticeBeforeSending(*db, 481, "d1").Verdict, TSendMarkVerdict::GoAhead);
    EXPECT_EQ(Column("SELECT STATE FROM SENDRECORD WHERE FORMID = :F", 486), "filed");
    // Only the queued one reached the office.
    EXPECT_EQ(Sessions().size(), 1u);
    EXPECT_TRUE(QueueFiles().empty());
    // Every work folder of the start is removed once the records are decided.
    EXPECT_TRUE(fs::is_empty(root.File("data/gateway/send")));
}

/// The process's default log in the test's root while a test runs.
class DefaultLogHere {
public:
    // Points the default logger at the given file and keeps the previous name to restore in the
    // destructor. Copying is deleted so the restore happens exactly once.
    explicit DefaultLogHere(const std::string& file) : previous_(DefaultLogger().FileName()) {
        DefaultLogger().SetFileName(file);
    }
    ~DefaultLogHere() { DefaultLogger().SetFileName(previous_); }
    DefaultLogHere(const DefaultLogHere&) = delete;
    DefaultLogHere& operator=(const DefaultLogHere&) = delete;

private:
    std::string previous_;
};

TEST_F(SendTest, AnApplicationChangedAfterItWasQueuedIsNeitherSentNorCounted) {
    DefaultLogHere defaultLog(root.File("log/default.log"));
    AddApplication(491, 'R', 1, "");
    AddApplication(492, 'R', 1, "");
    EXPECT_EQ(Code(SendRequest(491)), "-1");
    EXPECT_EQ(Code(SendRequest(492)), "-1");
    // Meanwhile the first goes back to draft and is opened for editing; the second is sent by
    // another road.
    ASSERT_TRUE(db->ExecSQL("UPDATE PATAPPL SET APPSTATUS = 'S' WHERE APPLSEQNO = 1491"));
    ASSERT_TRUE(db->LockForm(491, 1, {}, "ws1.example\r\nBea Editor"));
    ASSERT_TRUE(db->ExecSQL("UPDATE PATAPPL SET APPSTATUS = 'C' WHERE APPLSEQNO = 1492"));
    StartQueue();
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    ASSERT_TRUE(db->UnlockForm(491));
    // Neither application reaches the office, and RETRY stays 0 for both.
    EXPECT_EQ(office->Connections(), 0);
    const struct {
        int Form;
        std::string Status;
    } rows[] = {{491, "S"}, {492, "C"}};
    const std::string log = root.Read("log/default.log");
    for (const auto& row : rows) {
        EXPECT_EQ(Status(row.Form), row.Status) << row.Form;
        EXPECT_EQ(Column("SELECT COALESCE(RETRY, 0) FROM FORMS WHERE FORMID = :F", row.Form), "0") << row.Form;
        // The default log records each skip with the status found then.
        EXPECT_NE(log.find("application " + std::to_string(row.Form) + " is no longer ready to send (status \"" +
                           row.Status + "\"); not sent"),
                  std::string::npos)
            << log;
    }
    // No "the send of application" failure line appears in the server log for either form.
    for (const char* form : {"491", "492"})
        EXPECT_EQ(ServerLogText().find(std::string("the send of application ") + form), std::string::npos)
            << ServerLogText();
}

TEST_F(SendTest, AnInterruptedSendWhoseReceiptFailsItsCheckIsCountedNotStored) {
    DefaultLogHere defaultLog(root.File("log/default.log"));
    // Signed by the office, but without its PDF: the documents unpack, the check refuses it.
    const std::string incomplete = receipts.Receipt({{"xmit-receipt.xml", "<doc-number>EP9</doc-number>"}},
                                                    receiptSigner);
    AddApplication(495, 'R', 1, "");
    WriteRecord("0000000000000001", 495, "transmitting", 0);
    root.Write("data/gateway/send/0000000000000001/package.zip", "zip");
    root.Write("data/gateway/send/0000000000000001/package.zg1", "package signature");
    root.Write("data/gateway/send/0000000000000001/package.rpt", incomplete);
    StartQueue();
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    EXPECT_EQ(Status(495), "R");
    EXPECT_EQ(Column("SELECT COALESCE(RETRY, 0) FROM FORMS WHERE FORMID = :F", 495), "1");
    EXPECT_EQ(Column("SELECT COUNT(*) FROM DIRECTORY WHERE FORMID = :F AND FILETYPE = 1006", 495), "0");
    // The refused receipt stores no kind-1006 files and sets no APPLRECNO, and the try is counted
    // as a failure.
    EXPECT_EQ(Column("SELECT COALESCE(APPLRECNO, '') FROM FORMS WHERE FORMID = :F", 495), "");
    EXPECT_EQ(office->Connections(), 0);
    const std::string log = root.Read("log/default.log");
    const std::string name = "application 495 in " + demoPath;
    EXPECT_NE(log.find("interrupted send of " + name + ": its receipt is refused: Error:  Attachment file"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("interrupted send of " + name +
                       " ends without a receipt in hand: counted as a failed try, the application stays "
                       "ready to send"),
              std::string::npos)
        << log;
    // The start said what it found before deciding.
    EXPECT_NE(ServerLogText().find("TPMSSendQueue: " + name +
                                   ": its transmission was interrupted; decided from the database and its "
                                   "receipt, not sent again"),
              std::string::npos)
        << ServerLogText();
}

TEST_F(SendTest, EachRecordFoundAtStartIsLoggedWithWhatTheQueueDoesWithIt) {
    DefaultLogHere defaultLog(root.File("log/default.log"));
    AddApplication(497, 'R', 1, "");
    AddApplication(498, 'R', 1, "");
    AddApplication(499, 'R', 1, "");
    ASSERT_TRUE(db->ExecSQL("UPDATE PATAPPL SET APPSTATUS = 'C' WHERE APPLSEQNO = 1498"));
    WriteRecord("0000000000000001", 497, "transmitting", 0);
    WriteRecord("0000000000000002", 498, "transmitting", 0);
    WriteRecord("0000000000000003", 499, "queued", 0);
    Store(499, "package.sg1", "header signature", 1005);
    Store(499, "package.zg1", "package signature", 1005);
    StartQueue();
    ASSERT_TRUE(WaitSent({499}));
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
    // The server log holds what the start found for each record, and the default log holds how
    // each interrupted one ended.
    const std::string start = ServerLogText();
    const std::string in = " in " + demoPath + ": ";
    const std::string interrupted =
        "its transmission was interrupted; decided from the database and its receipt, not sent again";
    for (const std::string& line :
         {"application 497" + in + interrupted, "application 498" + in + interrupted,
          "application 499" + in + "queued, not transmitted yet; sent in its turn"})
        EXPECT_NE(start.find("TPMSSendQueue: " + line), std::string::npos) << line << "\n" << start;
    const std::string log = root.Read("log/default.log");
    for (const std::string& line :
         {"interrupted send of application 497 in " + demoPath +
              " ends without a receipt in hand: counted as a failed try",
          "interrupted send of application 498 in " + demoPath + " ends: status \"C\""})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

TEST_F(SendTest, DemonstrationAndProductionRecordsGoToTheirOwnDatabaseAndServer) {
    // The production database with the same person, form type and an application of its own;
    // its filing option names the office only for production.
    const std::string productionPath = test::MakeTestDatabase(root, "production.fdb");
    {
        // db is swapped to the production connection so the fixture helpers seed that database,
        // then swapped back.
        auto production = test::ConnectTestDatabase(productionPath);
        std::swap(db, production);
        test::SetManagement(*db, false);
        test::InsertGatewayPerson(*db, {.Uid = 70001, .Name = "anna", .Password = "secret", .Rights = {20330}});
        test::InsertProcedure(*db, 1, 1, 1, "EP1001");
        // The production database's filing option names the fake office for production and an
        // unreachable address for demonstration.
        InsertFilingServer(office->URL(), "https://nowhere.invalid:1/zaze");
        AddApplication(601, 'R', 1, "");
        std::swap(db, production);
    }
    // Production sends are only allowed with PMSAllowProd=1.
    ConfigureSend(2, "PMSAllowProd=1\n");
    AddApplication(501, 'R', 1, "");
    fs::remove(root.File("zips/p601.zip"));
    AddApplication(601, 'R', 1, "");
    EXPECT_EQ(Code(SendRequest(501)), "-1");
    // The send request for 601 is posted with mode="production" and the user anna's credentials.
    const auto reply = PostSoap(
        "send", Meta("anna", "secret", "<send><application_id>601</application_id></send>", " mode=\"production\""));
    EXPECT_EQ(Code(reply), "-1") << reply.Response;
    EXPECT_EQ(QueueFiles().size(), 2u);
    StartQueue();
    ASSERT_TRUE(WaitSent({501}));
    auto production = test::ConnectTestDatabase(productionPath);
    // Polls the production database until application 1601 reaches status C.
    ASSERT_TRUE(test::WaitUntil([&] {
        auto q = production->NewQuery();
        q->SetSQL("SELECT APPSTATUS FROM PATAPPL WHERE APPLSEQNO = 1601");
        q->Open();
        return !q->Eof() && Trim(q->Fields(0).AsString()) == "C";
    }));
    // The demonstration database's namesake was not touched.
    EXPECT_EQ(Status(601), "R");
    // One transaction for each database's application reached the office.
    EXPECT_EQ(Sessions().size(), 2u);
    ASSERT_TRUE(test::WaitUntil([&] { return queue->Count() == 0; }));
}

// Each refusal of the signing set-up queues nothing. While PmsMode is 0 the gateway is off: the
// request never reaches the set-up and gets the fault that names the key.
TEST_F(SendTest, SigningSetUpRefusalsQueueNothing) {
    AddApplication(511, 'R', 1, "");
    // Each refusal's fault and code are checked, and only package.zip stays stored: no signature
    // is made.
    for (const TSetUpRefusal& c : SetUpRefusals()) {
        Configure(c.Mode, {}, c.P12File, c.Password);
        const auto reply = SendRequest(511);
        EXPECT_EQ(reply.Fault, c.Fault) << c.Name;
        EXPECT_EQ(Code(reply), c.Code) << c.Name << "\n" << reply.Response;
        EXPECT_EQ(Stored(511), (std::vector<std::string>{"1001 package.zip"})) << c.Name;
    }
    EXPECT_TRUE(QueueFiles().empty());
    // Neither the wrong password tried nor the configured one appears in the log.
    EXPECT_EQ(ServerLogText().find("wrong-password"), std::string::npos);
    EXPECT_EQ(ServerLogText().find(P12Password), std::string::npos);
}

/// The server's smart card: a softhsm2 token with the signing certificate, which also
/// authenticates the transmission to the office.
class SmartCardSendTest : public SendTest {
protected:
    void SetUp() override {
        // Any loaded module is shut down first, so the test module name takes effect.
        ShutdownPkcs11();
        ASSERT_TRUE(SetPkcs11ModuleName(test::SoftHsmModule()));
        hsm.InitToken("card", Pin);
        const std::string der = signer.Certificate + ".der";
        // The PEM certificate is converted to DER before import.
        test::RunOpenSsl({"x509", "-in", signer.Certificate, "-outform", "DER", "-out", der});
        // The certificate and the key are imported under the same object id so they pair on the
        // card.
        hsm.ImportCertificate("card", Pin, der, "4b455931", "cert");
        hsm.ImportPrivateKey("card", Pin, signer.Key, "4b455931", "key");
        ConfigureSend(1, std::string("Pin=") + Pin + "\n");
    }
    void TearDown() override {
        // The queue is stopped before the module shuts down, and the pin guard and error state are
        // reset so later tests start clean.
        queue->Stop(std::chrono::seconds(10));
        ShutdownPkcs11();
        TPinGuard::Instance().Reset();
        Pkcs11Errors() = {};
        CryptoErrors() = {};
    }

    test::TSoftHsm hsm{root.File("hsm")};
};

TEST_F(SmartCardSendTest, TheCardSignsAndSendsAndItsPinStaysOutOfTheLogs) {
    AddApplication(521, 'R', 1, "");
    StartQueue();
    const auto reply = SendRequest(521);
    ASSERT_EQ(Code(reply), "-1") << reply.Response;
    // The request's worker has its own error modes back.
    EXPECT_TRUE(CryptoErrors().RaiseCryptoErrors);
    ASSERT_TRUE(WaitSent({521}));
    // The office's client certificate subject shows the card's certificate authenticated the
    // connection.
    EXPECT_NE(office->LastClientSubject().find("Gateway Signer"), std::string::npos) << office->LastClientSubject();
    // package.sg1 verifies to an archive holding only pkgheader.xml.
    EXPECT_EQ(ZipEntryNames(VerifiedContent(StoredBytes(521, "package.sg1"), "card-sg1")),
              (std::vector<std::string>{"pkgheader.xml"}));
    EXPECT_EQ(ServerLogText().find(Pin), std::string::npos);
    // The PIN appears neither in the server log nor in the stored transmission log.
    EXPECT_EQ(StoredBytes(521, "package.tmp").find(Pin), std::string::npos);
}

TEST_F(SmartCardSendTest, ACardWithoutItsCertificateSignsNothingAndQueuesNothing) {
    AddApplication(522, 'R', 1, "");
    // With the certificate object deleted, the send is answered 34. Nothing is signed, queued or
    // sent, and the PIN stays out of the log.
    hsm.DeleteObject("card", Pin, "cert", "4b455931");
    StartQueue();
    const auto reply = SendRequest(522);
    EXPECT_EQ(Code(reply), "34") << reply.Response;
    EXPECT_TRUE(QueueFiles().empty());
    EXPECT_EQ(Stored(522), (std::vector<std::string>{"1001 package.zip"}));
    EXPECT_EQ(office->Connections(), 0);
    EXPECT_EQ(ServerLogText().find(Pin), std::string::npos);
}

} // namespace
} // namespace eqir
