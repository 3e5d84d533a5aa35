// The client's component brings a receipt whose signature, chain and contents check out: the
// office has the filing, whatever the server cannot do with the receipt after that.

#include "office_send_fixture.h"

namespace eqir::test {
namespace {

class ClientsReceiptTest : public OfficeSendTest {
protected:
    std::string Record(const std::string& column) {
        return Value("SELECT " + column + " FROM SendRecord WHERE FormID = :F", FormId);
    }
    /// From now on the database refuses every stored receipt file, as a full disk would.
    void RefuseStoredReceipts() {
        Exec("CREATE EXCEPTION E_DISK_FULL 'The disk is full'");
        Exec("CREATE TRIGGER REFUSE_RECEIPTS FOR DIRECTORY ACTIVE BEFORE INSERT AS BEGIN IF "
             "(NEW.FILETYPE = 1006) THEN EXCEPTION E_DISK_FULL; END");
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
};

// Refused by the database and by the kept receipts' folder: reported as filed with its receipt
// not stored and where it lies, never as an invalid receipt to send again; the office hears the
// receipt was taken, and the record of the transmission does not say it failed.
TEST_F(ClientsReceiptTest, ACheckedReceiptRefusedByDatabaseAndDiskIsReportedFiled) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    ClientsRoad();
    SendFromTheMainWindow();
    RefuseStoredReceipts();
    BlockKeptReceipts();
    const std::size_t boxesBefore = client->MessageBoxes().size();
    EXPECT_EQ(RunClientsComponent(), 0);

    int endCode = -1;
    for (const TOfficeRequest& request : office.Requests())
        if (request.Type == "pend")
            endCode = request.ApplicationRC;
    EXPECT_EQ(endCode, 0) << "the office is not told the receipt was refused";
    EXPECT_EQ(Begins(office), 1);
    EXPECT_EQ(Status(), "R");
    ASSERT_EQ(client->MessageBoxes().size(), boxesBefore + 1);
    const std::vector<std::string> box = SplitArray(client->MessageBoxes().back().Value);
    ASSERT_GE(box.size(), 2u);
    EXPECT_EQ(box[0], "Warning");
    EXPECT_EQ(box[1].rfind("Sent, but the receipt could not be stored: ", 0), 0u) << box[1];
    EXPECT_NE(box[1].find("The disk is full"), std::string::npos) << box[1];
    const std::string rpt = JoinPath(user->Options->DatabaseFolder, "pkg.rpt");
    EXPECT_NE(box[1].find("The office has this filing; its receipt is in " + rpt),
              std::string::npos)
        << box[1];
    EXPECT_EQ(box[1].find("resubmit"), std::string::npos) << box[1];
    EXPECT_TRUE(fs::exists(rpt)) << "the receipt stays where the user was told it is";
    EXPECT_NE(Record("State"), "failed");
    EXPECT_FALSE(user->Options->TransmissionActive);
}

} // namespace
} // namespace eqir::test
