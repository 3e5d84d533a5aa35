// A mark this server left for a database it no longer serves, with the office's receipt beside
// it: that database may be the one served now under a name this server cannot match, so the
// application is not sent again from here; a mark without a receipt stops nothing.

#include "office_send_fixture.h"

namespace eqir::test {
namespace {

constexpr const char* Unserved = "db-host:/srv/firm/filings.fdb";

/// One case: whether a receipt lies beside the unserved database's mark, and the road of the
/// send.
struct UnservedCase {
    const char* Name;
    bool Receipt;
    bool ServerSends;
};

class UnservedMarkTest : public OfficeSendTest, public ::testing::WithParamInterface<UnservedCase> {
protected:
    /// This server's mark of a transmission of the test's form to the database it no longer
    /// serves, begun at a fixed time, with the office's receipt beside it when `receipt`.
    void LeaveUnservedMark(bool receipt) {
        ASSERT_NO_FATAL_FAILURE(WriteMark(TSendMarkState::Transmitting, [](TSendMark& mark) {
            mark.DatabasePath = Unserved;
            mark.PackageDigest = "d1";
        }));
        if (!receipt)
            return;
        std::string error;
        ASSERT_TRUE(
            KeepMarkedReceipt(Unserved, FormId, root.Write("in-hand.rpt", Receipt()), error, "d1"))
            << error;
    }
};

// The main window's Send, on the server's road and the client's: with a receipt beside the
// unserved database's mark, nothing goes to the office and the user hears which database, when,
// where the receipt lies and what the administrator does; without one, the application is filed.
TEST_P(UnservedMarkTest, AReceiptBesideAMarkOfAnUnservedDatabaseRefusesTheSend) {
    const UnservedCase& c = GetParam();
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    if (!c.ServerSends)
        ClientsRoad();
    ASSERT_NO_FATAL_FAILURE(LeaveUnservedMark(c.Receipt));

    SendFromTheMainWindow();
    if (!c.Receipt) {
        EXPECT_EQ(Begins(office), 1);
        EXPECT_EQ(Status(), "C");
        return;
    }
    EXPECT_EQ(Begins(office), 0);
    EXPECT_EQ(Status(), "R");
    EXPECT_EQ(LastBox(),
              "Warning: This application was not sent. The office's receipt of a transmission of "
              "application " +
                  std::to_string(FormId) + " to the database " + Unserved +
                  ", started 2026-12-14 14:00:00, lies in " +
                  SendMarkReceiptFolder(Unserved, FormId) +
                  " on this server's disk and is not stored: this server does not serve that "
                  "database now. It may be this very database under another name, and a send "
                  "now could file the application twice. Please ask the administrator to serve "
                  "the database " +
                  Unserved + " again: this server's next start stores the receipt.");
    const auto mark = ReadSendMark(Unserved, FormId);
    ASSERT_TRUE(mark);
    EXPECT_TRUE(ReceiptInHandFor(*mark)) << "the receipt stays for the start that serves it";
    std::string holder;
    EXPECT_TRUE(admin->CheckFormLock(FormId, holder)) << "the form goes free: " << holder;
}

INSTANTIATE_TEST_SUITE_P(Roads, UnservedMarkTest,
                         ::testing::Values(UnservedCase{"ReceiptServersRoad", true, true},
                                           UnservedCase{"ReceiptClientsRoad", true, false},
                                           UnservedCase{"NoReceipt", false, true}),
                         [](const ::testing::TestParamInfo<UnservedCase>& info) {
                             return std::string(info.param.Name);
                         });

} // namespace
} // namespace eqir::test
