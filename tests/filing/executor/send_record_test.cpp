// The database's record of a transmission, which every server of the database reads: committed
// before the office hears anything, it stops a send beside a live sender's transmission, and
// after a sender died unheard of it lets a send go only once the user was told.

#include "office_send_fixture.h"

#include "filing/transmission/ledger/send_record_outcome.h"
#include "filing/transmission/ledger/send_record_receipt.h"
#include "filing/transmission/ledger/send_mark.h"
#include "filing/transmission/ledger/send_record.h"
#include "foundation/durable_step.h"
#include "foundation/sha1.h"
#include "support/database/test_database.h"
#include "support/wait_until.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

class SendRecordTest : public OfficeSendTest {
protected:
    /// Another server's connection recording a transmission of the form it runs now.
    std::unique_ptr<TLocalDataSet> AnotherSenderTransmitting() {
        auto other = ConnectTestDatabase(databasePath);
        EXPECT_TRUE(other->ExecSQL(
            "INSERT INTO SendRecord (FormID, PkgDigest, Sender, SenderUser, SenderConn, Started, "
            "State) VALUES (:F, 'd1', 'other-host:/srv/other/', 'B (7)', CURRENT_CONNECTION, "
            "CAST('2026-12-14 14:00:00' AS TIMESTAMP), 'transmitting')",
            {{"F", Variant(FormId)}}));
        other->Commit();
        return other;
    }
    /// The client's component set up to transmit the form to `office`, its record claimed.
    void StartClientsTransmission(TFakeOffice& office) {
        AddSignedForm(office.URL());
        Configure();
        ClientsRoad();
        SendFromTheMainWindow();
        ASSERT_EQ(Named("ZAZEProtocol._Execute"), "0");
    }
    /// The send just made told the user of an interrupted transmission and filed nothing; the
    /// send after it files.
    void ExpectToldThenFiledByTheNextSend(TFakeOffice& office) {
        EXPECT_EQ(Begins(office), 0) << "not before the user was told";
        EXPECT_EQ(Status(), "R");
        EXPECT_NE(LastBox().find("was interrupted and may have reached the office"),
                  std::string::npos)
            << LastBox();
        EXPECT_EQ(Record("State"), "told");

        SendAgain();
        EXPECT_EQ(Begins(office), 1);
        EXPECT_EQ(Status(), "C");
        EXPECT_EQ(Record("State"), "filed");
    }
    /// The rows of the receipt the record holds.
    std::string ReceiptRows() {
        return Value("SELECT COUNT(*) FROM SendReceipt WHERE FormID = :F", FormId);
    }
    /// The receipt's files stored with the application ("name:kind", by name).
    std::string StoredReceipt() {
        std::string names;
        auto q = user->Database->NewQuery();
        q->SetSQL("SELECT FileName FROM Directory WHERE FormID = :F AND FileType = 1006 ORDER BY "
                  "FileName");
        q->ParamByName("F").SetAsInteger(FormId);
        q->Open();
        for (; !q->Eof(); q->Next())
            names += (names.empty() ? "" : " ") + Trim(q->Fields(0).AsString());
        q->Close();
        user->Database->Commit();
        return names;
    }
    /// The office took the send, then the database refused to store the receipt with the
    /// application: only the send record holds it, nothing is kept on the disk.
    void SendWhoseReceiptOnlyTheRecordHolds(TFakeOffice& office) {
        Executor().BeforeReceiptStore = [&] {
            throw Exception("The database refuses the receipt");
        };
        SendFromTheMainWindow();
        Executor().BeforeReceiptStore = {};
        ASSERT_EQ(Begins(office), 1);
        EXPECT_EQ(Status(), "R");
        EXPECT_EQ(Record("State"), "received");
        EXPECT_EQ(ReceiptRows(), "3");
        EXPECT_EQ(StoredReceipt(), "");
        EXPECT_FALSE(fs::exists(KeptReceiptFolder(user->Database->DatabasePath, FormId)));
        EXPECT_NE(LastBox().find("The receipt is in the database and is stored with the "
                                 "application at the next attempt"),
                  std::string::npos)
            << LastBox();
        EXPECT_EQ(LastBox().find("no receipt"), std::string::npos) << LastBox();
    }
};

// While the office holds its answer to the first request, the record of the transmission is in
// the database, committed: the package's digest, this server, this session's connection; once
// the receipt is stored it says filed.
TEST_F(SendRecordTest, TheRecordIsCommittedBeforeTheOfficeHearsAnything) {
    TFakeOffice office(Office());
    office.Hold(TZazeType::Begin);
    AddSignedForm(office.URL());
    Configure();
    std::thread sending([&] { SendFromTheMainWindow(); });
    TReleaseAndJoin join{office, sending};
    ASSERT_TRUE(WaitUntil([&] { return office.Holding() == 1; }));
    ASSERT_EQ(office.Requests().size(), 1u);

    EXPECT_EQ(Record("State"), "transmitting");
    EXPECT_EQ(Record("PkgDigest"),
              SHA256FileHex(JoinPath(user->Options->DatabaseFolder, "pkg.zg1")));
    EXPECT_EQ(Record("Sender"), ThisSender());
    EXPECT_EQ(Record("SenderConn"), std::to_string(user->Database->Attachment()->AttachmentId()));

    office.Release();
    sending.join();
    EXPECT_EQ(Begins(office), 1);
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Record("State"), "filed");
}

// Another server's session transmits the application (its record says so and its connection
// lives): this server's send files nothing and leaves that record alone. Once that connection
// is gone, the first send tells the user and files nothing; only the next one files.
TEST_F(SendRecordTest, ASendBesideAnotherConnectionsTransmissionWaitsForItsEndAndTheNotice) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    std::unique_ptr<TLocalDataSet> other = AnotherSenderTransmitting();

    SendFromTheMainWindow();
    EXPECT_EQ(Begins(office), 0);
    EXPECT_EQ(Status(), "R");
    EXPECT_NE(LastBox().find("This application is being sent now from another window or server"),
              std::string::npos)
        << LastBox();
    EXPECT_EQ(Record("State"), "transmitting");
    EXPECT_EQ(Record("Sender"), "other-host:/srv/other/");
    EXPECT_FALSE(ReadSendMark(user->Database->DatabasePath, FormId)) << "no mark is left";

    // The other server died: the database ended its connection.
    other->Disconnect();
    other.reset();
    SendAgain();
    EXPECT_EQ(Begins(office), 0) << "not before the user was told";
    EXPECT_EQ(Status(), "R");
    EXPECT_EQ(LastBox(), "Warning: The last transmission of this application (started 2026-12-14 "
                         "14:00:00) was interrupted and may have reached the office. If the "
                         "office's receipt reached the server at other-host:/srv/other/, it is on "
                         "that server's disk (in its system temp folder when its data folder was "
                         "full, which a restart of that machine may clear) and is stored at that "
                         "server's next start that finds room in its data folder. Please check "
                         "with the office whether it has this filing before "
                         "you send it again. It was not sent now.");
    EXPECT_EQ(Record("State"), "told");

    SendAgain();
    EXPECT_EQ(Begins(office), 1);
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Record("State"), "filed");
    EXPECT_EQ(Record("Sender"), ThisSender());
}

// The office took a transmission of the application and its receipt waits on a server's disk
// (its database refused it): no Send files it again, from another server or from this one,
// whose own kept receipt of this package would have been stored instead.
TEST_F(SendRecordTest, AReceiptKeptOnAnyServersDiskStopsEverySendAgain) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    for (const std::string& keeper : {std::string("other-host:/srv/other/"), ThisSender()}) {
        SCOPED_TRACE(keeper);
        ASSERT_TRUE(user->Database->ExecSQL(
            "UPDATE OR INSERT INTO SendRecord (FormID, PkgDigest, Sender, SenderUser, SenderConn, "
            "Started, State) VALUES (:F, 'd1', :S, 'B (7)', NULL, CURRENT_TIMESTAMP, "
            "'receipt kept') MATCHING (FormID)",
            {{"F", Variant(FormId)}, {"S", Variant(keeper)}}));
        user->Database->Commit();
        SendAgain();
        EXPECT_EQ(Begins(office), 0);
        EXPECT_EQ(Status(), "R");
        EXPECT_EQ(LastBox(), "Warning: The office has this filing: the receipt of its last "
                             "transmission is kept by the server at " +
                                 SenderPlace(keeper) +
                                 ", which stores it at its next attempt. It was not sent again.");
        EXPECT_EQ(Record("State"), "receipt kept");
    }
}

// The office accepted the receipt, the database refused it and it could not be kept beside the
// mark either: it is still on this server's disk, kept for the package's next send, and the
// record says so, which stops every other server's send.
TEST_F(SendRecordTest, AnAcceptedReceiptTheDatabaseRefusesIsRecordedKeptWhereverItLies) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    RefuseReceiptRecords();
    // A folder where the receipt beside the mark would go.
    fs::create_directories(
        JoinPath(SendMarkReceiptFolder(user->Database->DatabasePath, FormId), "receipt.rpt"));
    Executor().BeforeReceiptStore = [] { throw Exception("The database refuses the receipt"); };
    SendFromTheMainWindow();
    ASSERT_EQ(Begins(office), 1);
    EXPECT_EQ(Status(), "R");
    EXPECT_EQ(Record("State"), "receipt kept");
}

// A store refused with a message that ends in its own full stop (the database's network error)
// reads with one full stop before where the receipt is.
TEST_F(SendRecordTest, AStoreRefusalEndingInAFullStopReadsWithOneFullStop) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    RefuseReceiptRecords();
    Executor().BeforeReceiptStore = [] {
        throw Exception("Error writing data to the connection.\n");
    };
    SendFromTheMainWindow();
    Executor().BeforeReceiptStore = {};
    ASSERT_EQ(Begins(office), 1);
    const std::string box = LastBox();
    EXPECT_NE(box.find("Sent, but the receipt could not be stored: Error writing data to the "
                       "connection. The receipt is kept in " +
                       SendMarkReceiptFolder(user->Database->DatabasePath, FormId)),
              std::string::npos)
        << box;
    EXPECT_EQ(box.find(".."), std::string::npos) << box;
}

// The database could take neither the receipt at its check nor its store: the receipt stays
// beside this server's mark and the record names this server. Once the database takes writes
// again, this server's next attempt stores that receipt before anything is sent, and the record
// no longer points to a keep.
TEST_F(SendRecordTest, AReceiptKeptOnThisServersDiskIsStoredFirstAndClearsTheRecord) {
    TFakeOffice office(Office());
    SendRefusingTheReceipt(office);
    EXPECT_EQ(Status(), "R");
    EXPECT_EQ(Record("State"), "receipt kept");
    EXPECT_NE(LastBox().find("The receipt is kept in " +
                             SendMarkReceiptFolder(user->Database->DatabasePath, FormId)),
              std::string::npos)
        << LastBox();
    const auto mark = ReadSendMark(user->Database->DatabasePath, FormId);
    ASSERT_TRUE(mark);
    EXPECT_TRUE(ReceiptInHandFor(*mark));

    SendAgain();
    EXPECT_EQ(Begins(office), 1);
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Record("State"), "filed");
    // Stored from the copy beside the mark, named as the package's receipt.
    EXPECT_EQ(StoredReceipt(), "pkg.rpt receipt.pdf xmit-receipt.xml");
    EXPECT_EQ(LastBox().rfind("Information: The office has this filing: the receipt of its "
                              "transmission started at ",
                              0),
              0u)
        << LastBox();
    const auto after = ReadSendMark(user->Database->DatabasePath, FormId);
    EXPECT_TRUE(!after || (after->State == TSendMarkState::Told && !ReceiptInHandFor(*after)));
    EXPECT_FALSE(fs::exists(KeptReceiptFolder(user->Database->DatabasePath, FormId)));
    auto other = ConnectTestDatabase(databasePath);
    EXPECT_EQ(ClaimSendRecord(*other, FormId, "d", "B (7)").Claim, TSendRecordClaim::Refused)
        << "sent, and nobody's keep stands in the way";
}

// The client's component sends: the record is committed before the client is told to start,
// and the transmission's end sets it filed.
TEST_F(SendRecordTest, TheClientsComponentsTransmissionIsRecordedBeforeItStarts) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    ClientsRoad();
    SendFromTheMainWindow();
    ASSERT_EQ(Named("ZAZEProtocol._Execute"), "0");
    EXPECT_EQ(Record("State"), "transmitting");
    EXPECT_EQ(Record("SenderConn"), std::to_string(user->Database->Attachment()->AttachmentId()));
    EXPECT_EQ(Record("PkgDigest"),
              SHA256FileHex(JoinPath(user->Options->DatabaseFolder, "pkg.zg1")));

    EXPECT_EQ(RunClientsComponent(), 0);
    EXPECT_EQ(Begins(office), 1);
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Record("State"), "filed");
}

// The session whose client's component transmits ends before the component reports (the
// server stopped): the next send of the application tells the user and files nothing; only the
// one after it files.
TEST_F(SendRecordTest, AClientsTransmissionCutOffWithItsSessionIsToldBeforeTheNextSend) {
    TFakeOffice office(Office());
    ASSERT_NO_FATAL_FAILURE(StartClientsTransmission(office));
    // The session's connection ends with the server; the next send comes over a new one.
    const std::int64_t ended = user->Database->Attachment()->AttachmentId();
    ASSERT_TRUE(user->Database->Reconnect());
    ASSERT_NE(user->Database->Attachment()->AttachmentId(), ended);
    user->Options->TransmissionActive = false;
    user->Options->ServerSend = true;

    SendAgain();
    ExpectToldThenFiledByTheNextSend(office);
}

// The session whose client's component transmits ends before the component reports (the
// browser closed) while the server runs on: the user's next session on this server is told once
// that the transmission may have reached the office and files nothing; the send after it files.
TEST_F(SendRecordTest, AClientsTransmissionWhoseSessionEndedIsToldOnceByThisServer) {
    TFakeOffice office(Office());
    ASSERT_NO_FATAL_FAILURE(StartClientsTransmission(office));
    ASSERT_EQ(Record("State"), "transmitting");

    // The user's new session is up before the old one ends, on a connection of its own.
    std::unique_ptr<TUser> next = SecondSession();
    user->EnsureLoggedOut();
    // Nothing is known of the transmission; no server's lease holds its record now.
    EXPECT_EQ(Record("State"), "transmitting");
    EXPECT_EQ(Record("SenderLease"), "<null>");
    client = std::make_unique<TScriptedClient>(*next);
    user = std::move(next);
    user->FormList = std::make_unique<TDBFormList>(*user, 'A');
    client->Send("FMFrmMain_mniLegalInfo_OnClick");

    SendFromTheMainWindow();
    ExpectToldThenFiledByTheNextSend(office);
}

// A client's component is not started beside another connection's live transmission.
TEST_F(SendRecordTest, TheClientsComponentIsNotStartedBesideAnotherConnectionsTransmission) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    ClientsRoad();
    std::unique_ptr<TLocalDataSet> other = AnotherSenderTransmitting();
    SendFromTheMainWindow();
    EXPECT_EQ(Named("ZAZEProtocol._Execute"), "");
    EXPECT_FALSE(user->Options->TransmissionActive);
    EXPECT_NE(LastBox().find("This application is being sent now from another window or server"),
              std::string::npos)
        << LastBox();
    EXPECT_EQ(Record("Sender"), "other-host:/srv/other/");
    std::string holder;
    EXPECT_TRUE(admin->CheckFormLock(FormId, holder)) << "the form is free again: " << holder;
}

// The office's receipt passed its check: it is in the database with the record, committed,
// while the office still holds its answer to the goodbye; the end of the run stores it with the
// application once, and the record's copy goes.
TEST_F(SendRecordTest, TheCheckedReceiptIsInTheRecordBeforeTheGoodbye) {
    TFakeOffice office(Office());
    office.Hold(TZazeType::End);
    AddSignedForm(office.URL());
    Configure();
    std::thread sending([&] { SendFromTheMainWindow(); });
    TReleaseAndJoin join{office, sending};
    ASSERT_TRUE(WaitUntil([&] { return office.Holding() == 1; }));

    EXPECT_EQ(Record("State"), "received");
    EXPECT_EQ(ReceiptRows(), "3");
    EXPECT_EQ(Value("SELECT Content FROM SendReceipt WHERE FormID = :F AND FileName = "
                    "'receipt.pdf'",
                    FormId),
              "%PDF receipt");
    EXPECT_EQ(Status(), "R");

    office.Release();
    sending.join();
    EXPECT_EQ(Begins(office), 1);
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Record("State"), "filed");
    EXPECT_EQ(ReceiptRows(), "0");
    EXPECT_EQ(StoredReceipt(), "pkg.rpt receipt.pdf xmit-receipt.xml");
}

// Only the record holds the receipt: the next claim of any server stores it with the
// application, the application is filed, and nothing goes to the office again, whatever
// package the claim would have sent.
TEST_F(SendRecordTest, AReceiptInTheRecordIsStoredByAnotherServersClaim) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    SendWhoseReceiptOnlyTheRecordHolds(office);

    auto other = ConnectTestDatabase(databasePath);
    const TSendRecordVerdict verdict = ClaimSendRecord(*other, FormId, "signed-again", "B (7)");
    EXPECT_EQ(verdict.Claim, TSendRecordClaim::Filed);
    // The claim's package is not the one the office has: the user hears that the changes
    // signed since were not sent.
    EXPECT_EQ(verdict.Text.rfind("The office has the package of this application sent at ", 0), 0u)
        << verdict.Text;
    EXPECT_NE(verdict.Text.find(": its receipt is stored with the application now, which is "
                                "filed. The changes signed since were not sent."),
              std::string::npos)
        << verdict.Text;
    EXPECT_EQ(Begins(office), 1);
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Record("State"), "filed");
    EXPECT_EQ(Record("Sender"), ThisSender()) << "the record still names the filing's sender";
    EXPECT_EQ(ReceiptRows(), "0");
    EXPECT_EQ(StoredReceipt(), "pkg.rpt receipt.pdf xmit-receipt.xml");
    EXPECT_EQ(Value("SELECT ApplRecNo FROM Forms WHERE FormID = :F", FormId), "EP90");
    EXPECT_EQ(Value("SELECT Receipt FROM Forms WHERE FormID = :F", FormId), "R");
}

// The same from this server's next Send: it stores the receipt instead of filing again, and
// says so.
TEST_F(SendRecordTest, AReceiptInTheRecordIsStoredByThisServersNextSend) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    SendWhoseReceiptOnlyTheRecordHolds(office);
    EXPECT_FALSE(ReadSendMark(user->Database->DatabasePath, FormId))
        << "the record, not the mark, holds what is left";
    const std::size_t boxes = client->MessageBoxes().size();

    SendAgain();
    EXPECT_EQ(Begins(office), 1);
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Record("State"), "filed");
    EXPECT_EQ(ReceiptRows(), "0");
    EXPECT_EQ(StoredReceipt(), "pkg.rpt receipt.pdf xmit-receipt.xml");
    // Never a silent settle: the user hears that the application was filed, not sent again.
    EXPECT_EQ(client->MessageBoxes().size(), boxes + 1) << LastBox();
    EXPECT_EQ(LastBox().rfind("Information: The office has this filing: the receipt of its "
                              "transmission started at ",
                              0),
              0u)
        << LastBox();
    EXPECT_TRUE(LastBox().ends_with(" is stored with the application now. It was not sent again."))
        << LastBox();
}

// The same when the next Send goes through the client's component: its start stores the
// receipt, the user hears the application was filed, and the component is never started.
TEST_F(SendRecordTest, AReceiptInTheRecordIsStoredBeforeTheClientsComponentStarts) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    SendWhoseReceiptOnlyTheRecordHolds(office);
    ClientsRoad();

    SendAgain();
    EXPECT_EQ(Named("ZAZEProtocol._Execute"), "");
    EXPECT_FALSE(user->Options->TransmissionActive);
    // Told what the office has: the package of the transmission that started then.
    const std::string box = LastBox();
    EXPECT_EQ(box.rfind("Information: The office has this filing: the receipt of its "
                        "transmission started at ",
                        0),
              0u)
        << box;
    EXPECT_TRUE(box.ends_with(" is stored with the application now. It was not sent again."))
        << box;
    EXPECT_EQ(Begins(office), 1);
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Record("State"), "filed");
    EXPECT_EQ(StoredReceipt(), "pkg.rpt receipt.pdf xmit-receipt.xml");
    std::string holder;
    EXPECT_TRUE(admin->CheckFormLock(FormId, holder)) << "the form is free again: " << holder;
}

// Several servers claim a record holding the receipt at the same moment: the receipt is stored
// once, and none of them sends.
TEST_F(SendRecordTest, ClaimsTogetherStoreTheRecordsReceiptOnce) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    SendWhoseReceiptOnlyTheRecordHolds(office);

    constexpr int Claims = 4;
    std::vector<std::unique_ptr<TLocalDataSet>> others;
    for (int i = 0; i < Claims; ++i)
        others.push_back(ConnectTestDatabase(databasePath));
    std::vector<TSendRecordClaim> claims(Claims);
    std::vector<std::thread> threads;
    for (int i = 0; i < Claims; ++i)
        threads.emplace_back([&, i] {
            claims[static_cast<std::size_t>(i)] =
                ClaimSendRecord(*others[static_cast<std::size_t>(i)], FormId, "d", "B").Claim;
        });
    for (std::thread& thread : threads)
        thread.join();
    for (const TSendRecordClaim claim : claims)
        EXPECT_NE(claim, TSendRecordClaim::Claimed);
    EXPECT_GE(std::count(claims.begin(), claims.end(), TSendRecordClaim::Filed), 1);
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Record("State"), "filed");
    EXPECT_EQ(StoredReceipt(), "pkg.rpt receipt.pdf xmit-receipt.xml");
}

// A connection's own record left "transmitting" (its run ended without an outcome) is never
// taken over silently: the claim tells first, as for a gone sender, and the one after goes.
TEST_F(SendRecordTest, AConnectionsOwnUnendedRecordIsToldBeforeItIsTakenOver) {
    AddForm(FormId, 'R');
    admin->Commit();
    TLocalDataSet& db = *user->Database;
    ASSERT_EQ(ClaimSendRecord(db, FormId, "d1", "A (1)").Claim, TSendRecordClaim::Claimed);
    const TSendRecordVerdict told = ClaimSendRecord(db, FormId, "d1", "A (1)");
    EXPECT_EQ(told.Claim, TSendRecordClaim::Interrupted);
    EXPECT_NE(told.Text.find("was interrupted and may have reached the office. If the office's "
                             "receipt reached the server at " +
                             SenderPlace(ThisSender()) + ", it is on"),
              std::string::npos)
        << told.Text;
    EXPECT_EQ(Record("State"), "told");
    EXPECT_EQ(ClaimSendRecord(db, FormId, "d1", "A (1)").Claim, TSendRecordClaim::Claimed);
    EXPECT_EQ(Record("State"), "transmitting");
}

// A claim whose caller read the application ready to send before another server's store closed
// it ("C", the record "filed") is undone: nothing is sent a second time.
TEST_F(SendRecordTest, AClaimAfterTheApplicationWasSentMeanwhileIsUndone) {
    AddForm(FormId, 'C');
    admin->Commit();
    for (const char* before : {"", "filed"}) {
        SCOPED_TRACE(before);
        if (*before) {
            ASSERT_TRUE(user->Database->ExecSQL(
                "INSERT INTO SendRecord (FormID, PkgDigest, Sender, SenderUser, SenderConn, "
                "Started, State) VALUES (:F, 'd1', 'other-host:/srv/other/', 'B (7)', NULL, "
                "CURRENT_TIMESTAMP, 'filed')",
                {{"F", Variant(FormId)}}));
        }
        user->Database->Commit();
        const TSendRecordVerdict verdict = ClaimSendRecord(*user->Database, FormId, "d2", "A (1)");
        EXPECT_EQ(verdict.Claim, TSendRecordClaim::Refused);
        EXPECT_EQ(verdict.Text, "This application was sent meanwhile from another window or "
                                "server. It was not sent again.");
        EXPECT_EQ(Value("SELECT COALESCE(MAX(State), '<none>') FROM SendRecord WHERE FormID = :F",
                        FormId),
                  *before ? before : "<none>");
    }
}

// The session folder where the client puts the office's receipt on this server is held from the
// claim on, before the client begins: nothing clears it between the receipt's arrival and its
// check. The hold is let go once the receipt is stored.
TEST_F(SendRecordTest, TheFolderTheClientsReceiptArrivesInIsHeldFromTheClaimOn) {
    TFakeOffice office(Office());
    ASSERT_NO_FATAL_FAILURE(StartClientsTransmission(office));
    const fs::path hold = fs::path(user->Options->DatabaseFolder) / FolderHoldName;
    ASSERT_TRUE(fs::exists(hold)) << "the folder is not held before the client begins";
    std::ifstream note(hold, std::ios::binary);
    const std::string named((std::istreambuf_iterator<char>(note)),
                            std::istreambuf_iterator<char>());
    EXPECT_NE(named.find(JoinPath(user->Options->DatabaseFolder, "pkg.rpt")), std::string::npos)
        << "the hold does not name where the receipt arrives: " << named;

    EXPECT_EQ(RunClientsComponent(), 0);
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Record("State"), "filed");
    EXPECT_FALSE(fs::exists(hold)) << "the hold outlived the stored receipt";
}

// "receipt kept" only for a receipt kept where a later attempt finds it; a receipt neither
// stored nor kept leaves the record as it stands.
TEST(SendRecordOutcomeTest, ReceiptKeptOnlyWhenKept) {
    struct Case {
        bool Filed, Accepted, Kept;
        const char* State;
    };
    const Case cases[] = {
        {true, true, false, "filed"},         {true, false, false, "filed"},
        {false, false, false, "failed"},      {false, true, true, "receipt kept"},
        {false, true, false, "transmitting"},
    };
    for (const Case& c : cases)
        EXPECT_STREQ(SendRecordOutcomeOf(c.Filed, c.Accepted, c.Kept), c.State)
            << c.Filed << c.Accepted << c.Kept;
}

} // namespace
} // namespace eqir::test
