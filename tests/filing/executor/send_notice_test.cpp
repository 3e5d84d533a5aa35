// The main window's send after this server was cut off in a transmission: one crash gives the
// user one notice, and the Send after it files; and the send's follow-up files only for the
// session that pressed Send, whatever other lock its connection holds on the form.

#include "office_send_fixture.h"

#include "filing/transmission/ledger/send_record.h"

namespace eqir::test {
namespace {

class SendNoticeTest : public OfficeSendTest {
protected:
    std::string Record(const std::string& column) {
        return Value("SELECT " + column + " FROM SendRecord WHERE FormID = :F", FormId);
    }
    /// The boxes the user was shown whose text says a transmission was interrupted.
    int InterruptedNotices() {
        int notices = 0;
        for (const auto& box : client->MessageBoxes())
            notices += box.Value.find("was interrupted and may have reached the office") !=
                       std::string::npos;
        return notices;
    }
    /// The user's Send once more, as a new run after the last one ended.
    void SendAgain() {
        client->Send(MassCommandEvent);
        State().FirstPass = true;
        SendFromTheMainWindow();
    }
    /// What this server left of a transmission a crash cut off: its mark, and the database's
    /// record of it by a connection that is gone.
    void CutOffTransmission() {
        WriteMark();
        if (HasFatalFailure())
            return;
        auto gone = ConnectTestDatabase(databasePath);
        ASSERT_TRUE(gone->ExecSQL(
            "INSERT INTO SendRecord (FormID, PkgDigest, Sender, SenderUser, SenderConn, "
            "Started, State) VALUES (:F, 'd1', :S, 'A (1)', CURRENT_CONNECTION, "
            "CAST('2026-12-14 14:00:00' AS TIMESTAMP), 'transmitting')",
            {{"F", Variant(FormId)}, {"S", Variant(ThisSender())}}));
        gone->Commit();
        gone->Disconnect();
    }
};

// One crash, one notice: the first Send tells the user and files nothing; the second files.
TEST_F(SendNoticeTest, OneCutOffTransmissionGivesOneNoticeAndTheNextSendFiles) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    ASSERT_NO_FATAL_FAILURE(CutOffTransmission());

    SendFromTheMainWindow();
    EXPECT_EQ(Begins(office), 0);
    EXPECT_EQ(Status(), "R");
    EXPECT_EQ(InterruptedNotices(), 1);
    EXPECT_EQ(Record("State"), "told") << "the record heard of the notice too";

    SendAgain();
    EXPECT_EQ(InterruptedNotices(), 1) << "the same crash is not told twice";
    EXPECT_EQ(Begins(office), 1);
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Record("State"), "filed");
}

// The send's follow-up, the session holding the form's lock for sending, is the first to find
// the cut-off transmission: it files nothing and says so, and the user's next Send files
// without a second notice of the same crash.
TEST_F(SendNoticeTest, AFollowUpThatFindsTheCutOffTransmissionTellsItOnce) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    ASSERT_NO_FATAL_FAILURE(CutOffTransmission());
    ASSERT_TRUE(user->LockForm(FormId, ExecCode::Send));
    ASSERT_GT(DBExtractAllFiles(*user->Database, user->Options->DatabaseFolder, FormId), 0);
    user->Database->Commit();
    State().FormID = FormId;
    State().LockedFormID = FormId;

    const std::string error =
        Executor().PostponedSendParams(*user, user->Options->DatabaseFolder + "/",
                                       user->Options->CADir, 2, FormId, office.URL(), "");
    EXPECT_NE(error.find("was interrupted and may have reached the office"), std::string::npos)
        << error;
    EXPECT_EQ(office.Requests().size(), 0u);
    EXPECT_EQ(Record("State"), "told");

    SendFromTheMainWindow();
    EXPECT_EQ(InterruptedNotices(), 0) << "the same crash is not told again";
    EXPECT_EQ(Begins(office), 1);
    EXPECT_EQ(Status(), "C");
    EXPECT_EQ(Record("State"), "filed");
}

// The session holds the form's lock for another reason (it has the form open, its files in its
// folder) and never pressed Send: a follow-up of the send for that form files nothing and leaves
// its lock alone.
TEST_F(SendNoticeTest, ASessionHoldingTheFormsLockForAnotherReasonDoesNotFileIt) {
    TFakeOffice office(Office());
    AddSignedForm(office.URL());
    Configure();
    ASSERT_TRUE(user->LockForm(FormId, 1));
    // Its files, the signed package among them, lie in the session's folder.
    ASSERT_GT(DBExtractAllFiles(*user->Database, user->Options->DatabaseFolder, FormId), 0);
    user->Database->Commit();
    State().FormID = FormId;
    State().LockedFormID = -1;

    const std::string error =
        Executor().PostponedSendParams(*user, user->Options->DatabaseFolder + "/",
                                       user->Options->CADir, 2, FormId, office.URL(), "");
    EXPECT_EQ(error, "The application was not sent: it is not being sent from this window.");
    EXPECT_EQ(office.Requests().size(), 0u);
    EXPECT_EQ(Status(), "R");
    EXPECT_EQ(Record("State"), "<none>");
    std::string holder;
    EXPECT_FALSE(admin->CheckFormLock(FormId, holder)) << "the session keeps its own lock";
}

} // namespace
} // namespace eqir::test
