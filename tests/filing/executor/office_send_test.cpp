// The main window's send of a signed application by the server itself, against the fake office
// over TLS with the soft client certificate of the configuration: the command, the pre-send
// warning, the info message, the office's session, the receipt stored and the form free again.

#include "office_send_fixture.h"

namespace eqir::test {
namespace {

TEST_F(OfficeSendTest, TheServerFilesTheApplicationAndStoresItsReceipt) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    SendFromTheMainWindow();

    const std::vector<std::string> out = AllOutput();
    EXPECT_TRUE(Has(out, "Client._CreateFormModal=FMWarn<|>FMFrmWarn"));
    EXPECT_TRUE(Has(out, "Client._ShowInfoMessage=Warning<|>Sending is now in progress, this may "
                         "take a few minutes. Please wait."));
    EXPECT_TRUE(Has(out, "Client._HideInfoMessage="));
    EXPECT_TRUE(client->MessageBoxes().empty()) << client->MessageBoxes().front().Value;
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Value("SELECT ApplRecNo FROM Forms WHERE FormID = :F", FormId), "EP90");
    const std::vector<std::string> stored = StoredFiles(FormId);
    for (const char* file : {"pkg.rpt:1006", "xmit-receipt.xml:1006", "receipt.pdf:1006"})
        EXPECT_TRUE(Has(stored, file)) << file;
    const auto sessions = office.Sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions.begin()->second.Blob, ReadFileBytes(JoinPath(user->Options->DatabaseFolder,
                                                                    "pkg.zg1")));
    EXPECT_EQ(office.LastClientSubject(), "/CN=Filer Client");
    EXPECT_FALSE(ReadSendMark(user->Database->DatabasePath, FormId)) << "a settled send is unmarked";
    // The form is free for every session again.
    LockByOther(FormId);
}

TEST_F(OfficeSendTest, AReceiptFromAForeignSignerLeavesTheApplicationReadyAndSaysWhy) {
    const TCertificateFiles foreign = tlsPki.Issue("foreign", "Someone Else", {});
    TFakeOffice office(Office(&foreign));
    AddSignedForm(office.URL());
    Configure();
    SendFromTheMainWindow();

    EXPECT_EQ(Status(), "R");
    EXPECT_EQ(Value("SELECT Retry FROM Forms WHERE FormID = :F", FormId), "4");
    EXPECT_TRUE(Value("SELECT COUNT(*) FROM Directory WHERE FormID = :F AND FileType = 1006",
                      FormId) == "0");
    EXPECT_TRUE(Has(StoredFiles(FormId), "pkg.tmp:1007")) << "the debug log is kept";
    ASSERT_EQ(client->MessageBoxes().size(), 1u);
    const std::vector<std::string> box = SplitArray(client->MessageBoxes().front().Value);
    EXPECT_EQ(box[0], "Warning");
    EXPECT_EQ(box[1].rfind("Send operation failed: ", 0), 0u) << box[1];
    EXPECT_NE(box[1].find("PKCS7_VerifyData_CA error during checking receipt"), std::string::npos)
        << box[1];
    // The office was told the receipt was refused.
    int endCode = -1;
    for (const TOfficeRequest& request : office.Requests())
        if (request.Type == "pend")
            endCode = request.ApplicationRC;
    EXPECT_EQ(endCode, 0x8ABF);
    EXPECT_EQ(office.Sessions().size(), 1u);
    EXPECT_FALSE(ReadSendMark(user->Database->DatabasePath, FormId))
        << "a failure counted and shown is settled";
    LockByOther(FormId);
}

TEST_F(OfficeSendTest, ASendCutOffByACrashIsToldToTheUserAndNotFiledAgain) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    ASSERT_NO_FATAL_FAILURE(WriteMark());
    SendFromTheMainWindow();

    EXPECT_EQ(office.Requests().size(), 0u);
    EXPECT_EQ(Status(), "R");
    ASSERT_EQ(client->MessageBoxes().size(), 1u);
    const std::vector<std::string> box = SplitArray(client->MessageBoxes().front().Value);
    EXPECT_EQ(box[0], "Warning");
    EXPECT_NE(box[1].find("(started 2026-12-14 14:00:00) was interrupted and may have reached "
                          "the office"),
              std::string::npos)
        << box[1];
    // The user was told: the mark says so, and the form is free again.
    ASSERT_TRUE(ReadSendMark(user->Database->DatabasePath, FormId));
    EXPECT_EQ(ReadSendMark(user->Database->DatabasePath, FormId)->State, TSendMarkState::Told);
    LockByOther(FormId);
}

/// The road of the send: the server's own (true) or the client's component (false).
class UndecidedMarkTest : public OfficeSendTest, public ::testing::WithParamInterface<bool> {};

// The start could not open the database of a send cut off after the office's receipt had come
// in: the user's next send stores that receipt and says the application was filed, and nothing
// goes to the office again.
TEST_P(UndecidedMarkTest, AReceiptInHandIsStoredAndToldAsAFilingWithoutFilingAgain) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    if (!GetParam())
        ClientsRoad();
    const std::string database = user->Database->DatabasePath;
    ASSERT_NO_FATAL_FAILURE(WriteMark(TSendMarkState::Transmitting));
    std::string error;
    ASSERT_TRUE(KeepMarkedReceipt(database, FormId, root.Write("in-hand.rpt", Receipt()), error))
        << error;
    SendFromTheMainWindow();

    EXPECT_EQ(office.Requests().size(), 0u) << "the office is not sent the application again";
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Value("SELECT ApplRecNo FROM Forms WHERE FormID = :F", FormId), "EP90");
    for (const char* file : {"xmit-receipt.xml:1006", "receipt.pdf:1006"})
        EXPECT_TRUE(Has(StoredFiles(FormId), file)) << file;
    ASSERT_EQ(client->MessageBoxes().size(), 1u);
    const std::vector<std::string> box = SplitArray(client->MessageBoxes().front().Value);
    ASSERT_GE(box.size(), 2u);
    EXPECT_EQ(box[0], "Information");
    EXPECT_EQ(box[1], "The office has this filing: the receipt of its transmission started at "
                      "2026-12-14 14:00:00 is stored with the application now. It was not sent "
                      "again.");
    EXPECT_FALSE(user->Options->TransmissionActive);
    // The user was told; the receipt in hand went with the store.
    const auto after = ReadSendMark(database, FormId);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->State, TSendMarkState::Told);
    EXPECT_FALSE(fs::exists(SendMarkReceiptFolder(database, FormId)));
    LockByOther(FormId);
}

INSTANTIATE_TEST_SUITE_P(Roads, UndecidedMarkTest, ::testing::Values(true, false),
                         [](const auto& road) { return road.param ? "Server" : "Client"; });

TEST_F(OfficeSendTest, TheClientsComponentSendsWithTheHandedFilesAndItsEventsCloseTheSend) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    ClientsRoad();
    SendFromTheMainWindow();

    EXPECT_EQ(Named("ZAZEProtocol.ServerURL"), office.URL());
    EXPECT_TRUE(user->Options->TransmissionActive);
    const int error = RunClientsComponent();
    EXPECT_EQ(error, 0);
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Value("SELECT Receipt FROM Forms WHERE FormID = :F", FormId), "R");
    EXPECT_EQ(Value("SELECT ApplRecNo FROM Forms WHERE FormID = :F", FormId), "EP90");
    const std::vector<std::string> stored = StoredFiles(FormId);
    for (const char* file : {"pkg.rpt:1006", "xmit-receipt.xml:1006", "receipt.pdf:1006"})
        EXPECT_TRUE(Has(stored, file)) << file;
    int endCode = -1;
    for (const TOfficeRequest& request : office.Requests())
        if (request.Type == "pend")
            endCode = request.ApplicationRC;
    EXPECT_EQ(endCode, 0) << "the office heard the receipt was taken";
    ASSERT_FALSE(client->MessageBoxes().empty());
    EXPECT_NE(client->MessageBoxes().back().Value.find("Your Application filing has been "
                                                       "completed."),
              std::string::npos);
    EXPECT_FALSE(user->Options->TransmissionActive);
    LockByOther(FormId);
}

/// The "pend" request's code, or -1 without one.
int EndCode(const TFakeOffice& office) {
    int endCode = -1;
    for (const TOfficeRequest& request : office.Requests())
        if (request.Type == "pend")
            endCode = request.ApplicationRC;
    return endCode;
}

/// A failing goodbye after the receipt was taken, by the kind of the office's fault on "pend".
class ClientsGoodbyeTest : public OfficeSendTest,
                           public ::testing::WithParamInterface<TOfficeFaultKind> {};

TEST_P(ClientsGoodbyeTest, AnAcceptedReceiptIsAFilingWhateverTheGoodbyeBrings) {
    TOfficeFault fault;
    fault.Step = TZazeType::End;
    fault.Count = 100;
    fault.Kind = GetParam();
    fault.Code = 0x8001;
    fault.Message = "closing failed";
    TFakeOffice office(Office());
    office.AddFault(fault);
    AddSignedForm(office.URL());
    Configure();
    ClientsRoad();
    SendFromTheMainWindow();
    const std::size_t boxesBefore = client->MessageBoxes().size();
    EXPECT_NE(RunClientsComponent(), 0) << "the component saw the failed goodbye";

    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Value("SELECT Receipt FROM Forms WHERE FormID = :F", FormId), "R");
    EXPECT_EQ(Value("SELECT ApplRecNo FROM Forms WHERE FormID = :F", FormId), "EP90");
    EXPECT_EQ(EndCode(office), 0) << "the office heard the receipt was taken";
    ASSERT_EQ(client->MessageBoxes().size(), boxesBefore + 1);
    const std::string box = client->MessageBoxes().back().Value;
    EXPECT_NE(box.find("Your Application filing has been completed."), std::string::npos) << box;
    EXPECT_FALSE(user->Options->TransmissionActive);
    EXPECT_EQ(Begins(office), 1);
    LockByOther(FormId);
}

INSTANTIATE_TEST_SUITE_P(PendFaults, ClientsGoodbyeTest,
                         ::testing::Values(TOfficeFaultKind::HttpStatus, TOfficeFaultKind::ErrorCode,
                                           TOfficeFaultKind::ShortHeader));

TEST_F(OfficeSendTest, OnTheClientsRoadAReceiptTheDatabaseRefusesIsKeptAndStoredByTheNextSend) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    ClientsRoad();
    SendFromTheMainWindow();
    // Another session holds the form's row while the receipt is stored: its flag cannot be set.
    auto holder = std::make_unique<TLocalDataSet>(TestLogin());
    holder->DatabasePath = databasePath;
    ASSERT_TRUE(holder->Connect());
    holder->StartTransaction();
    ASSERT_TRUE(holder->ExecSQL("UPDATE Forms SET Description = 'held' WHERE FormID = :F",
                                {{"F", Variant(FormId)}}));
    const std::size_t boxesBefore = client->MessageBoxes().size();
    EXPECT_EQ(RunClientsComponent([&] { holder->Rollback(); }), 0);

    EXPECT_EQ(EndCode(office), 0) << "the office is not told the receipt was refused";
    EXPECT_EQ(Status(), "R");
    ASSERT_EQ(client->MessageBoxes().size(), boxesBefore + 1);
    const std::string box = client->MessageBoxes().back().Value;
    EXPECT_NE(box.find("Sent, but the receipt could not be stored: "), std::string::npos) << box;
    EXPECT_EQ(box.find("resubmit"), std::string::npos) << box;
    EXPECT_EQ(box.find("has been completed"), std::string::npos) << box;
    // The database took the receipt into the send record before the store failed.
    EXPECT_EQ(Value("SELECT State FROM SendRecord WHERE FormID = :F", FormId), "received");
    const std::string kept = KeptReceiptFolder(user->Database->DatabasePath, FormId);

    // The next send of that package stores the receipt instead of filing it again.
    SendFromTheMainWindow();
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Value("SELECT ApplRecNo FROM Forms WHERE FormID = :F", FormId), "EP90");
    // Told that the office has the filing and that it was not sent again.
    EXPECT_NE(client->MessageBoxes().back().Value.find(
                  "is stored with the application now. It was not sent again."),
              std::string::npos)
        << client->MessageBoxes().back().Value;
    EXPECT_FALSE(fs::exists(kept));
    EXPECT_EQ(Begins(office), 1) << "the office counts one filing";
}

TEST_F(OfficeSendTest, OnTheClientsRoadAStatusThatCannotBeWrittenIsAnErrorAndTheNextSendClosesIt) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    ClientsRoad();
    SendFromTheMainWindow();
    auto holder = std::make_unique<TLocalDataSet>(TestLogin());
    holder->DatabasePath = databasePath;
    ASSERT_TRUE(holder->Connect());
    const std::size_t boxesBefore = client->MessageBoxes().size();
    EXPECT_EQ(RunClientsComponent([&] {
                  // The application's row is held by another session when the send closes it.
                  holder->StartTransaction();
                  ASSERT_TRUE(holder->ExecSQL(
                      "UPDATE PatAppl SET AppStatus = 'R' WHERE ApplSeqNo = :A",
                      {{"A", Variant(1000 + FormId)}}));
              }),
              0);
    holder->Rollback();
    EXPECT_EQ(Status(), "R");
    EXPECT_EQ(Value("SELECT Receipt FROM Forms WHERE FormID = :F", FormId), "R");
    ASSERT_EQ(client->MessageBoxes().size(), boxesBefore + 1);
    const std::string box = client->MessageBoxes().back().Value;
    EXPECT_NE(box.find("could not be marked as sent"), std::string::npos) << box;
    EXPECT_EQ(box.find("has been completed"), std::string::npos) << box;

    // Sending it again closes it: the receipt is stored, nothing is filed a second time.
    SendFromTheMainWindow();
    EXPECT_EQ(Status(), "C");
    EXPECT_NE(client->MessageBoxes().back().Value.find(
                  "The office has this filing: the receipt of its transmission"),
              std::string::npos)
        << client->MessageBoxes().back().Value;
    EXPECT_EQ(Begins(office), 1) << "the office counts one filing";
}

} // namespace
} // namespace eqir::test
