// The client's component brings a receipt whose signature, chain and contents check out: the
// office has the filing, whatever the server cannot do with the receipt after that.

#include "office_send_fixture.h"

#include "filing/transmission/ledger/send_record.h"

namespace eqir::test {
namespace {

class ClientsReceiptTest : public OfficeSendTest {
protected:
    std::string Record(const std::string& column) {
        return Value("SELECT " + column + " FROM SendRecord WHERE FormID = :F", FormId);
    }
    /// From now on the database refuses every stored receipt file, as a full disk would; with
    /// `record`, the send record's receipt files too.
    void RefuseStoredReceipts(bool record) {
        Exec("CREATE EXCEPTION E_DISK_FULL 'The disk is full'");
        Exec("CREATE TRIGGER REFUSE_RECEIPTS FOR DIRECTORY ACTIVE BEFORE INSERT AS BEGIN IF "
             "(NEW.FILETYPE = 1006) THEN EXCEPTION E_DISK_FULL; END");
        if (record)
            Exec("CREATE TRIGGER REFUSE_RECORD_RECEIPTS FOR SENDRECEIPT ACTIVE BEFORE INSERT AS "
                 "BEGIN EXCEPTION E_DISK_FULL; END");
        admin->Commit();
    }
    /// Nothing can be kept in the folder of the database's kept receipts: a file stands there.
    void BlockKeptReceipts() {
        const std::string folder =
            ExtractFileDir(KeptReceiptFolder(user->Database->DatabasePath, FormId));
        fs::remove_all(folder);
        fs::create_directories(fs::path(folder).parent_path());
        std::ofstream(folder) << "in the way";
    }
    /// The "pend" request's code, or -1 without one.
    static int EndCode(const TFakeOffice& office) {
        int endCode = -1;
        for (const TOfficeRequest& request : office.Requests())
            if (request.Type == "pend")
                endCode = request.ApplicationRC;
        return endCode;
    }
    /// The text of the last box the user was shown, after checking it is a warning that the
    /// application was sent with its receipt not stored, never one to send it again.
    std::string SentNotStoredBox(std::size_t boxesBefore) {
        if (client->MessageBoxes().size() != boxesBefore + 1) {
            ADD_FAILURE() << client->MessageBoxes().size() << " boxes, not " << boxesBefore + 1;
            return {};
        }
        const std::vector<std::string> box = SplitArray(client->MessageBoxes().back().Value);
        if (box.size() < 2) {
            ADD_FAILURE() << client->MessageBoxes().back().Value;
            return {};
        }
        EXPECT_EQ(box[0], "Warning");
        EXPECT_EQ(box[1].rfind("Sent, but the receipt could not be stored: ", 0), 0u) << box[1];
        EXPECT_NE(box[1].find("The disk is full"), std::string::npos) << box[1];
        EXPECT_EQ(box[1].find("resubmit"), std::string::npos) << box[1];
        return box[1];
    }
};

// The database refuses to store the receipt with the application but took it into the send
// record first: the user hears it is in the database, and the next send stores it without
// filing again.
TEST_F(ClientsReceiptTest, ACheckedReceiptTheDatabaseDoesNotStoreIsStoredByTheNextSend) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    ClientsRoad();
    SendFromTheMainWindow();
    RefuseStoredReceipts(false);
    const std::size_t boxesBefore = client->MessageBoxes().size();
    EXPECT_EQ(RunClientsComponent(), 0);

    EXPECT_EQ(EndCode(office), 0) << "the office is not told the receipt was refused";
    EXPECT_EQ(Status(), "R");
    const std::string box = SentNotStoredBox(boxesBefore);
    EXPECT_NE(box.find("The office has this filing; its receipt is in the database and is stored "
                       "with the application at the next send"),
              std::string::npos)
        << box;
    EXPECT_EQ(Record("State"), "received");
    EXPECT_EQ(Value("SELECT COUNT(*) FROM SendReceipt WHERE FormID = :F", FormId), "3");

    Exec("DROP TRIGGER REFUSE_RECEIPTS");
    admin->Commit();
    client->Send(MassCommandEvent); // the last run's end
    State().FirstPass = true;
    SendFromTheMainWindow();
    EXPECT_EQ(Begins(office), 1) << "the office counts one filing";
    // Told that the office has the filing and that it was not sent again.
    EXPECT_NE(client->MessageBoxes().back().Value.find(
                  "is stored with the application now. It was not sent again."),
              std::string::npos)
        << client->MessageBoxes().back().Value;
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Value("SELECT ApplRecNo FROM Forms WHERE FormID = :F", FormId), "EP90");
    EXPECT_EQ(Value("SELECT COUNT(*) FROM Directory WHERE FormID = :F AND FileType = 1006", FormId),
              "3");
    EXPECT_EQ(Record("State"), "filed");
}

// The statements that store the receipt with the application pass, but the database refuses
// their commit (a trigger on the commit, as a full disk at the commit would): the receipt is
// not reported stored. The user hears it is in the database, the application stays ready, and
// the next send stores it without filing again.
TEST_F(ClientsReceiptTest, ARefusedCommitOfTheStoreIsNotReportedStored) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    ClientsRoad();
    SendFromTheMainWindow();
    Exec("CREATE EXCEPTION E_DISK_FULL 'The disk is full'");
    Exec("CREATE TABLE REFUSE_COMMIT (ID INTEGER)");
    admin->Commit();
    Exec("INSERT INTO REFUSE_COMMIT (ID) VALUES (1)");
    Exec("CREATE TRIGGER REFUSE_RECEIPT_COMMIT ON TRANSACTION COMMIT AS BEGIN IF (EXISTS "
         "(SELECT 1 FROM REFUSE_COMMIT) AND EXISTS (SELECT 1 FROM DIRECTORY WHERE FILETYPE = "
         "1006)) THEN EXCEPTION E_DISK_FULL; END");
    admin->Commit();
    // A connection reads the database's triggers when it starts.
    ASSERT_TRUE(user->Database->Reconnect());
    const std::size_t boxesBefore = client->MessageBoxes().size();
    EXPECT_EQ(RunClientsComponent(), 0);

    EXPECT_EQ(EndCode(office), 0) << "the office is not told the receipt was refused";
    EXPECT_EQ(Status(), "R");
    EXPECT_EQ(Value("SELECT COUNT(*) FROM Directory WHERE FormID = :F AND FileType = 1006", FormId),
              "0");
    const std::string box = SentNotStoredBox(boxesBefore);
    EXPECT_NE(box.find("The office has this filing; its receipt is in the database and is stored "
                       "with the application at the next send"),
              std::string::npos)
        << box;
    EXPECT_EQ(Record("State"), "received");

    Exec("DELETE FROM REFUSE_COMMIT");
    admin->Commit();
    client->Send(MassCommandEvent); // the last run's end
    State().FirstPass = true;
    SendFromTheMainWindow();
    EXPECT_EQ(Begins(office), 1) << "the office counts one filing";
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Value("SELECT COUNT(*) FROM Directory WHERE FormID = :F AND FileType = 1006", FormId),
              "3");
    EXPECT_EQ(Record("State"), "filed");
}

// Refused by the database (application and send record) and by the kept receipts' folder:
// reported as filed with its receipt not stored and where it lies, never as an invalid receipt
// to send again; the office hears the receipt was taken, and the record of the transmission
// neither says it failed nor points to a keep that did not happen.
TEST_F(ClientsReceiptTest, ACheckedReceiptRefusedByDatabaseAndDiskIsReportedFiled) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    ClientsRoad();
    SendFromTheMainWindow();
    RefuseStoredReceipts(true);
    BlockKeptReceipts();
    const std::size_t boxesBefore = client->MessageBoxes().size();
    EXPECT_EQ(RunClientsComponent(), 0);

    EXPECT_EQ(EndCode(office), 0) << "the office is not told the receipt was refused";
    EXPECT_EQ(Begins(office), 1);
    EXPECT_EQ(Status(), "R");
    const std::string rpt = JoinPath(user->Options->DatabaseFolder, "pkg.rpt");
    const std::string box = SentNotStoredBox(boxesBefore);
    EXPECT_NE(box.find("The office has this filing; its receipt is in " + rpt), std::string::npos)
        << box;
    EXPECT_TRUE(fs::exists(rpt)) << "the receipt stays where the user was told it is";
    // Every server refuses to file it again, naming where the receipt lay: on this server, by
    // its host and path.
    EXPECT_EQ(Record("State"), "receipt lost");
    EXPECT_EQ(Record("LostIn"), rpt + " on the server at " + SenderPlace(ThisSender()));
    EXPECT_FALSE(user->Options->TransmissionActive);
}

} // namespace
} // namespace eqir::test
