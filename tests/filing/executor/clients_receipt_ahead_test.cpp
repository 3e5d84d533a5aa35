// The client's component brings a receipt that passes its check: it is on this server's disk,
// beside a mark where the server's start looks, before the database hears of it.

#include "office_send_fixture.h"

#include "filing/transmission/ledger/send_mark.h"
#include "foundation/logger.h"

namespace eqir::test {
namespace {

class ClientsReceiptAheadTest : public OfficeSendTest {};

// The database takes the receipt neither into the send record nor with the application: the
// receipt lies beside a mark of this server, and its start stores it once the database takes
// it, with nothing filed again.
TEST_F(ClientsReceiptAheadTest, AReceiptTheDatabaseRefusedIsStoredByTheServersStart) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    ClientsRoad();
    SendFromTheMainWindow();
    RefuseReceiptRecords();
    Exec("CREATE EXCEPTION E_DISK_FULL 'The disk is full'");
    Exec("CREATE TRIGGER REFUSE_STORED FOR DIRECTORY ACTIVE BEFORE INSERT AS BEGIN IF "
         "(NEW.FILETYPE = 1006) THEN EXCEPTION E_DISK_FULL; END");
    admin->Commit();
    EXPECT_EQ(RunClientsComponent(), 0);
    ASSERT_EQ(Begins(office), 1);
    EXPECT_EQ(Status(), "R");
    const std::string database = user->Database->DatabasePath;
    const auto mark = ReadSendMark(database, FormId);
    ASSERT_TRUE(mark) << "the receipt was kept where the start does not look";
    EXPECT_TRUE(ReceiptInHandFor(*mark));

    Exec("DROP TRIGGER REFUSE_STORED");
    Exec("DROP TRIGGER REFUSE_RECEIPTS");
    admin->Commit();
    root.Write("config/eqir3-server.conf", "[Location]\nCADir=" + root.File("receipt-ca") +
                                               "\nDataBaseProduction=" + database + "\n");
    TApplicationLogger log;
    log.SetFileName(root.File("start.log"));
    RecoverInterruptedSends(&log);
    EXPECT_EQ(Status(), "C") << ReadFileBytes(root.File("start.log"));
    EXPECT_EQ(Value("SELECT COUNT(*) FROM Directory WHERE FormID = :F AND FileType = 1006", FormId),
              "3");
    EXPECT_EQ(Value("SELECT ApplRecNo FROM Forms WHERE FormID = :F", FormId), "EP90");
    EXPECT_FALSE(ReadSendMark(database, FormId));
    EXPECT_EQ(Begins(office), 1);
}

} // namespace
} // namespace eqir::test
