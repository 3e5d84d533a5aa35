/*
 * These tests cover the administration's edit lock, which is the lock row with uid 10 in eusers.
 * The first administration to take it keeps an open transaction and can edit. Any later one opens
 * read-only, gets no transaction, and shows a warning that names the holder from the holder's
 * note. AdminSessionTest seeds two groups and one person, and gives two sessions of the same
 * administrator different names and IP addresses so the two holders can be told apart. The tests
 * follow the lock through Save All, Revert All, closing, a session that ends, a refused commit,
 * and holders in another process or another program.
 */
#include "admin/admin_fixture.h"
#include "admin/principals/summary_data_list.h"
#include "platform/exception.h"
#include "support/child_process.h"
#include "support/database/firebird_server.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace eqir::test {
namespace {

// Uids of the rows SetUp seeds: the two groups and the one person.
constexpr std::int32_t AdminSales = 61101, AdminStaff = 61102, AdminAnn = 61001;
// The caption output that follows the warning each time an administration is found read-only.
const std::string ReadOnlyCaption = "FormAdmin.Caption=corvane\xC2\xAE User Administration (Read Only Mode)";

class AdminSessionTest : public AdminTest {
protected:
    // Gives the two sessions distinct names and addresses, so HolderText of one can never match
    // the other.
    void SetUp() override {
        AdminTest::SetUp();
        Row(AdminSales, "Sales", KindGroup);
        Row(AdminStaff, "Staff", KindGroup);
        Row(AdminAnn, "ann", KindPerson, "Ann", "Lee", "1");
        user->FullName = "first admin";
        user->IPAddress = "10.0.0.1";
        // This second session belongs to the same administrator, so the lock is held per session
        // and not per user.
        second = OtherSession(AdministratorUserId, "second admin");
        second->IPAddress = "10.0.0.2";
    }
    void TearDown() override {
        // Ends the second session before the base fixture tears down.
        second.reset();
        AdminTest::TearDown();
    }
    /// What another administration shows as the holder: the session's information without
    /// its first line.
    static std::string HolderText(TUser& session) {
        // The holder's text is everything after the first CRLF. If there is no CRLF, npos + 2
        // wraps to 1, and only the first character is dropped.
        std::string info = session.GetUserInfo();
        return info.substr(info.find("\r\n") + 2);
    }
    static std::string Warning(const std::string& holder) {
        // Exact warning line. The holder is empty when the row is held but has no note, as in the
        // uncommitted-row and isql cases.
        return "Client._ShowMessage=Warning<|>Another user is changing data now: " + holder +
               ". The User Management will be opened in read only mode.<|><|>OK<|>";
    }
    /// A groups list of the administration, as the groups frame makes it.
    std::unique_ptr<TBaseUserDataList> GroupsOf(TAdmin& a) { return GroupsOfAdmin(a); }
    /// Takes the lock, makes the groups list and writes a description of a group (pending).
    static void Describe(TAdmin& a, std::int32_t uid, const std::string& text) {
        // Takes the lock before building the list, so the list belongs to a writable
        // administration. The list is made only once, so a second Describe reuses a.Groups.
        a.StartTransactionAndLock();
        if (!a.Groups)
            a.Groups = GroupsOfAdmin(a);
        a.Groups->MoveToRow(RowOf(*a.Groups, uid));
        // Leaves the edit pending: it is posted only by moving to another row, by PostEdit, or by
        // SaveAll.
        a.Groups->SetDescription(text);
    }
    static std::unique_ptr<TBaseUserDataList> GroupsOfAdmin(TAdmin& a) {
        auto list = std::make_unique<TBaseUserDataList>(a, KindGroup, "sgdGroups");
        // Registers the list under "GroupsDataList", so tests that free or remove it by name find
        // this one.
        a.Session().AddDGDataListServer("GroupsDataList", *list);
        list->OnInitGrid();
        // Discards the grid's setup output, so each test sees only the output of its own steps.
        TakeOutput(a.Session());
        return list;
    }
    std::string CommittedDescription(std::int32_t uid) {
        // Reads the committed value. An untouched description comes back as "<null>".
        return Committed("SELECT udescription FROM eusers WHERE uid = :u", {{"u", Variant(uid)}});
    }

    std::unique_ptr<TUser> second;
};

TEST_F(AdminSessionTest, ShowAdministrationOpensTheTranslatedWindowModally) {
    TAdmin a(*user);
    a.ShowAdministration("FMFrmMain_mniAdministration2_OnClick");
    EXPECT_EQ(TakeOutput(*user),
              (std::vector<std::string>{"Client._CreateFormModal=FrmAdmin<|>FormAdmin",
                                        "FormAdmin.Caption=User Administration",
                                        "FormAdmin._ShowModal=FMFrmMain_mniAdministration2_OnClick"}));
}

TEST_F(AdminSessionTest, SecondAdministrationIsReadOnlyAndNamesTheHolder) {
    TAdmin first(*user);
    // Sets a value other than -1 so the test can see that taking the lock resets it.
    user->RightsUserID = 10001;
    first.StartTransactionAndLock();
    EXPECT_FALSE(first.ReadOnly);
    EXPECT_TRUE(first.Database().InTransaction());
    // Taking the lock makes the rights be read again.
    EXPECT_EQ(user->RightsUserID, -1);
    // The holder gets neither warning nor caption.
    EXPECT_TRUE(TakeOutput(*user).empty());

    TAdmin other(*second);
    other.StartTransactionAndLock();
    EXPECT_TRUE(other.ReadOnly);
    // A read-only administration keeps no transaction open.
    EXPECT_FALSE(other.Database().InTransaction());
    EXPECT_EQ(TakeOutput(*second),
              (std::vector<std::string>{Warning(HolderText(*user)), ReadOnlyCaption}));

    // A change that still reaches a read-only list shows the warning again and changes nothing.
    auto list = GroupsOf(other);
    list->MoveToRow(RowOf(*list, AdminSales));
    // The refusal surfaces as EAbort, and no edit is left open.
    EXPECT_THROW(list->SetDescription("read-only"), EAbort);
    EXPECT_FALSE(list->Editing());
    EXPECT_EQ(TakeOutput(*second),
              (std::vector<std::string>{Warning(HolderText(*user)), ReadOnlyCaption}));
    EXPECT_THROW(list->AppendRow(), EAbort);
    EXPECT_THROW(list->DeleteRow(0), EAbort);
    // Three rows are left unchanged: the administrators group, Sales and Staff.
    EXPECT_EQ(list->RowCount(), 3);
    // Unregisters the list before it is destroyed at the end of the test.
    second->RemoveDataList("GroupsDataList");
}

TEST_F(AdminSessionTest, TheNextHolderWritesItsOwnNote) {
    // Kept in a unique_ptr only for its lifetime. FinishTransaction frees the lock while the first
    // session stays connected.
    auto first = std::make_unique<TAdmin>(*user);
    first->StartTransactionAndLock();
    // Closed but its session lives on, connected.
    first->FinishTransaction();
    TAdmin next(*second);
    next.StartTransactionAndLock();
    EXPECT_FALSE(next.ReadOnly);
    auto third = OtherSession(AdministratorUserId, "third admin");
    TAdmin late(*third);
    late.StartTransactionAndLock();
    EXPECT_TRUE(late.ReadOnly);
    // The third session sees the second's note, not the first's, so each new holder writes its own
    // note.
    EXPECT_EQ(FirstOutput(*third), Warning(HolderText(*second)));
}

TEST_F(AdminSessionTest, ReadOnlyAttemptsHoldNothing) {
    auto first = std::make_unique<TAdmin>(*user);
    first->StartTransactionAndLock();
    TAdmin other(*second);
    other.StartTransactionAndLock();
    ASSERT_TRUE(other.ReadOnly);
    // Ends and destroys the holder, so the row is free for the retry below.
    first->FinishTransaction();
    first.reset();
    TakeOutput(*second);
    // The row is free now: the attempt succeeds, holds nothing and says nothing.
    other.StartTransactionAndLock();
    EXPECT_TRUE(other.ReadOnly);
    EXPECT_FALSE(other.Database().InTransaction());
    EXPECT_TRUE(TakeOutput(*second).empty());
    // A fresh session taking the lock writable shows that the read-only retry held nothing.
    auto third = OtherSession();
    TAdmin next(*third);
    next.StartTransactionAndLock();
    EXPECT_FALSE(next.ReadOnly);
}

TEST_F(AdminSessionTest, AMissingLockRowIsMadeAgainAndHeld) {
    // Removes the lock row. Taking the lock must recreate it and commit it, so a second connection
    // can see it.
    Exec("DELETE FROM eusers WHERE uid = 10");
    TAdmin first(*user);
    first.StartTransactionAndLock();
    EXPECT_FALSE(first.ReadOnly);
    EXPECT_EQ(Committed("SELECT uid FROM eusers WHERE uid = 10"), "10");
    TAdmin other(*second);
    other.StartTransactionAndLock();
    // The recreated row is held like the original, so the next administration is read-only.
    EXPECT_TRUE(other.ReadOnly);
}

TEST_F(AdminSessionTest, SaveAllCommitsAndTheWindowLocksAgain) {
    TAdmin a(*user);
    Describe(a, AdminSales, "saved");
    // The description is pending and uncommitted, so the committed value is still "<null>".
    EXPECT_TRUE(a.HasChanges());
    EXPECT_EQ(CommittedDescription(AdminSales), "<null>");
    TakeOutput(*user);
    user->RightsUserID = 10001;
    a.SaveAll(); // the pending edit is posted first
    EXPECT_EQ(CommittedDescription(AdminSales), "saved");
    EXPECT_EQ(user->RightsUserID, -1);
    const auto callbacks = TakeValues(*user, "Client._Callback");
    // Checked first so that callbacks.end() - 5 stays inside the vector.
    ASSERT_GE(callbacks.size(), 5u);
    // Only the last five callbacks are compared: one reload per frame, in this order.
    EXPECT_EQ(std::vector<std::string>(callbacks.end() - 5, callbacks.end()),
              (std::vector<std::string>{"FrameProfiles_ReloadData", "FrameGroups_ReloadData",
                                        "FrameUsers_ReloadData", "FrameMapping_ReloadData",
                                        "FrameFolders_ReloadData"}));
    // The window takes the lock again in the same event: the next administration is read-only.
    a.StartTransactionAndLock();
    TAdmin other(*second);
    other.StartTransactionAndLock();
    EXPECT_TRUE(other.ReadOnly);
    EXPECT_EQ(FirstOutput(*second), Warning(HolderText(*user)));
    a.CloseAdministration();
}

// The lock row's note names its holder for as long as the row is held: a Save All whose
// commit the engine refuses keeps both, and the next administration still learns who edits.
TEST_F(AdminSessionTest, ASaveAllWhoseCommitFailsKeepsTheLockAndNamesItsHolder) {
    // Made before the administration connects: a connection loads the database's triggers
    // when it attaches.
    Exec("CREATE EXCEPTION commit_refused 'commit refused'");
    // Fires at each commit and raises while any row carries the marker text. The post succeeds,
    // but the commit fails.
    Exec("CREATE TRIGGER refuse_commit ON TRANSACTION COMMIT AS BEGIN IF (EXISTS (SELECT 1 "
         "FROM eusers WHERE udescription = 'refused at commit')) THEN EXCEPTION "
         "commit_refused; END");
    TAdmin a(*user);
    Describe(a, AdminSales, "refused at commit");
    EXPECT_ANY_THROW(a.SaveAll());
    // The refused commit leaves the transaction open, so the lock and its note stay with this
    // session.
    EXPECT_TRUE(a.Database().InTransaction());
    EXPECT_EQ(CommittedDescription(AdminSales), "<null>");
    {
        TAdmin other(*second);
        other.StartTransactionAndLock();
        EXPECT_TRUE(other.ReadOnly);
        EXPECT_EQ(FirstOutput(*second), Warning(HolderText(*user)));
    }
    // A commit that goes through takes the note with the lock.
    a.Groups->MoveToRow(RowOf(*a.Groups, AdminSales));
    a.Groups->SetDescription("saved");
    a.SaveAll();
    EXPECT_EQ(CommittedDescription(AdminSales), "saved");
    std::string note;
    // Reads the lock note. An empty note after the commit shows that the note went with the lock.
    user->Database->GetLockInfo(0, "EUSERS", true, note);
    EXPECT_EQ(note, "");
    a.CloseAdministration();
}

// Another transaction that made the lock row and has not committed it: the update finds no
// row it may change, so nothing is held and the administration opens read-only.
TEST_F(AdminSessionTest, ALockRowNotYetCommittedByAnotherIsNotTaken) {
    Exec("DELETE FROM eusers WHERE uid = 10");
    auto maker = ConnectTestDatabase(databasePath);
    maker->StartTransaction();
    ASSERT_TRUE(maker->ExecSQL("INSERT INTO eusers (uid, uname, utype, uidparent) VALUES (10, "
                               "'Administration lock', 0, 0)"));
    {
        TAdmin a(*user);
        a.StartTransactionAndLock();
        EXPECT_TRUE(a.ReadOnly);
        EXPECT_FALSE(a.Database().InTransaction());
        // Nothing can be read from an uncommitted row, so the warning names no holder.
        EXPECT_EQ(FirstOutput(*user), Warning(""));
    }
    maker->Commit();
    TAdmin b(*user);
    b.StartTransactionAndLock();
    // Once the row is committed, the update finds it and the lock is held.
    EXPECT_FALSE(b.ReadOnly);
}

TEST_F(AdminSessionTest, SaveAllWithARefusedPostCommitsNothing) {
    TAdmin a(*user);
    Describe(a, AdminSales, "posted");
    // Posts the Sales edit, so the failure below must also undo a change that was already posted.
    a.Groups->PostEdit();
    a.Groups->MoveToRow(RowOf(*a.Groups, AdminStaff));
    // Renaming Staff to an existing name is refused when it is posted.
    a.Groups->SetName("Sales"); // a duplicate: the post is refused
    EXPECT_THROW(a.SaveAll(), EAbort);
    EXPECT_TRUE(a.Database().InTransaction());
    // Save All is all or nothing: the earlier posted Sales description is not committed either.
    EXPECT_EQ(CommittedDescription(AdminSales), "<null>");
    a.CloseAdministration();
}

TEST_F(AdminSessionTest, RevertAllRestoresADeletion) {
    TAdmin a(*user);
    a.StartTransactionAndLock();
    a.Groups = GroupsOf(a);
    // Deletes Staff. Two rows remain: the administrators group and Sales.
    EXPECT_TRUE(a.Groups->DeleteRow(RowOf(*a.Groups, AdminStaff)));
    EXPECT_EQ(a.Groups->RowCount(), 2);
    a.Groups->MoveToRow(RowOf(*a.Groups, AdminSales));
    a.Groups->SetDescription("pending");
    user->RightsUserID = 10001;
    a.RevertAll();
    EXPECT_EQ(user->RightsUserID, -1);
    // RevertAll rolls back and leaves no transaction, so the lock must be taken again.
    EXPECT_FALSE(a.Database().InTransaction());
    a.StartTransactionAndLock();
    a.Groups->ClearChanges();
    a.Groups->Reload();
    // The deleted row is back in both the list and the database, and the pending description never
    // reached the database.
    EXPECT_EQ(Uids(*a.Groups),
              (std::vector<std::int32_t>{AdministratorsGroupId, AdminSales, AdminStaff}));
    EXPECT_EQ(Committed("SELECT uid FROM eusers WHERE uid = 61102"), "61102");
    EXPECT_EQ(CommittedDescription(AdminSales), "<null>");
    a.CloseAdministration();
}

TEST_F(AdminSessionTest, ClosingCommitsPostedChangesButNotAPendingEdit) {
    {
        TAdmin a(*user);
        Describe(a, AdminSales, "posted by moving on");
        // Moving to another row posts the Sales edit. The Staff edit that follows stays pending.
        a.Groups->MoveToRow(RowOf(*a.Groups, AdminStaff)); // posts
        a.Groups->SetDescription("still pending");
        // Finishing commits what was posted but drops the pending edit, so Staff stays "<null>".
        a.FinishTransaction();
        a.CloseAdministration();
    }
    EXPECT_EQ(CommittedDescription(AdminSales), "posted by moving on");
    EXPECT_EQ(CommittedDescription(AdminStaff), "<null>");
    // The note went with the lock.
    std::string note;
    user->Database->GetLockInfo(0, "EUSERS", true, note);
    EXPECT_EQ(note, "");
}

TEST_F(AdminSessionTest, ASessionEndingWithTheWindowOpenCommitsNothing) {
    auto a = std::make_unique<TAdmin>(*user);
    Describe(*a, AdminSales, "posted");
    a->Groups->PostEdit();
    // Destroying the window without finishing rolls back even the posted edit and frees the lock.
    a.reset();
    EXPECT_EQ(CommittedDescription(AdminSales), "<null>");
    std::string note;
    user->Database->GetLockInfo(0, "EUSERS", true, note);
    EXPECT_EQ(note, "");
    TAdmin next(*second);
    next.StartTransactionAndLock();
    EXPECT_FALSE(next.ReadOnly);
}

TEST_F(AdminSessionTest, TheSessionsOwnWritesSurviveRevertAll) {
    TAdmin a(*user);
    Describe(a, AdminSales, "reverted");
    a.Groups->PostEdit();
    // A journal row the session writes while the window is open (a login elsewhere, an
    // engine message) is the session's, not the administration's.
    ASSERT_TRUE(user->Database->ExecSQL(
        "INSERT INTO journal (uid, jndescription, jntype) VALUES (10001, 'during', 1)"));
    // Rolls back the administration's posted edit but not the session's journal row.
    a.RevertAll();
    EXPECT_EQ(Committed("SELECT jndescription FROM journal WHERE jndescription = 'during'"),
              "during");
    EXPECT_EQ(CommittedDescription(AdminSales), "<null>");
    a.CloseAdministration();
}

TEST_F(AdminSessionTest, DialogOffersCommittedEnabledRowsOfItsMode) {
    TAdmin a(*user);
    a.StartTransactionAndLock();
    a.Groups = GroupsOf(a);
    // Appended and posted but never committed, so no dialog mode offers it.
    a.Groups->AppendRow();
    a.Groups->SetName("Uncommitted");
    a.Groups->PostEdit();
    // Seeded with the trailing "1", like Ann. Neither is offered, so only enabled rows appear:
    // persons give only the administrator.
    Row(61103, "Disabled group", KindGroup, "", "", "1");
    TFormAddObjectDialogParams& params = *a.DialogParams;
    const struct {
        std::uint8_t mode;
        std::int32_t excluded;
        std::vector<std::int32_t> uids;
    } cases[] = {
        {TFormAddObjectDialogParams::ModePersons, 0, {AdministratorUserId}},
        {TFormAddObjectDialogParams::ModeGroupsOfPerson,
         0,
         {AdministratorsGroupId, AdminSales, AdminStaff}},
        {TFormAddObjectDialogParams::ModeGroupsOfGroup,
         AdminSales,
         {AdministratorsGroupId, AdminStaff}},
        // Any other mode asks for kind 0: the settings row is disabled, the lock row is not.
        {7, 0, {AdminLockRow}},
    };
    for (const auto& c : cases) {
        // ExcludedUid is set before SetMode. In the groups-of-group case, Sales is excluded from
        // its own candidates.
        params.ExcludedUid = c.excluded;
        params.SetMode(c.mode);
        std::vector<std::int32_t> uids;
        for (TLocalQuery& q = params.Candidates(); !q.Eof(); q.Next())
            uids.push_back(q.FieldByName("uid").AsInteger());
        // Streams the mode, so a failure names its case.
        EXPECT_EQ(uids, c.uids) << int(c.mode);
    }
    a.CloseAdministration();
}

TEST_F(AdminSessionTest, StatusAndSaveButtonsFollowTheList) {
    TAdmin a(*user);
    a.StartTransactionAndLock();
    a.Groups = GroupsOf(a);
    a.Groups->MoveToRow(RowOf(*a.Groups, AdminSales));
    TakeOutput(*user);
    // With no change on the current row, the revert indicators are hidden and the menu item is
    // disabled.
    a.UpdateListStatus(*a.Groups);
    EXPECT_EQ(TakeOutput(*user),
              (std::vector<std::string>{"GroupsDataList._RefreshData=1<|>1",
                                        "Client._Callback=FormAdmin_UpdateStatus",
                                        "imRevertChanges.Visible=0",
                                        "lblRevertChanges.Visible=0",
                                        "mniRevertChanges.Enabled=0"}));
    a.Groups->SetDescription("x");
    // After an edit, the same call shows them. Only the last three lines are compared.
    a.UpdateListStatus(*a.Groups);
    const auto out = TakeOutput(*user);
    EXPECT_EQ(std::vector<std::string>(out.end() - 3, out.end()),
              (std::vector<std::string>{"imRevertChanges.Visible=1",
                                        "lblRevertChanges.Visible=1",
                                        "mniRevertChanges.Enabled=1"}));
    // Enables save and revert on both the buttons and the menu.
    a.EnableSaveRevert(true);
    EXPECT_EQ(TakeOutput(*user),
              (std::vector<std::string>{"btnSaveAll.Enabled=1", "mniSaveAll.Enabled=1",
                                        "btnRevertAll.Enabled=1", "mniRevertAll.Enabled=1"}));
    a.CloseAdministration();
}

TEST_F(AdminSessionTest, CloseAdministrationFreesFramesListsAndWindowInOrder) {
    TAdmin a(*user);
    a.StartTransactionAndLock();
    a.Users = NewList(a, KindPerson, "UsersDataList", "sgdUsers");
    // Together with Users and GroupSummary, these are the lists CloseAdministration frees by name
    // after the frames.
    a.Groups = NewList(a, KindGroup, "GroupsDataList", "sgdGroups");
    a.GroupSummary = std::make_unique<TSummaryDataList>(a, "sgdGroupsSummary");
    user->AddDGDataListServer("SummaryForGroupDataList", *a.GroupSummary);
    TakeOutput(*user);
    a.CloseAdministration();
    // Frees frames first, then lists, then the window, so nothing is freed before what uses it.
    EXPECT_EQ(TakeOutput(*user),
              (std::vector<std::string>{"FrameUsers._Free=", "FrameGroups._Free=",
                                        "FrameProfiles._Free=", "FrameMapping._Free=",
                                        "FrameFolders._Free=", "UsersDataList._Free=",
                                        "GroupsDataList._Free=", "SummaryForGroupDataList._Free=",
                                        "FormAdmin._Free="}));
    EXPECT_EQ(a.Users, nullptr);
    // Each list is unregistered from the session as well as freed.
    EXPECT_EQ(user->FindDataList("GroupsDataList"), nullptr);
}

// Two processes on one Firebird server: another process holding the lock row makes this
// administration read-only with that process's note; once it is killed, the next one edits.
class ServerAdminSessionTest : public AdminSessionTest {};

TEST_F(ServerAdminSessionTest, LockHeldByAnotherProcessUntilItDies) {
    // Needs a running Firebird server.
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    LockHolderProcess other(LockHolderProcess::AdminLock{}, server->Name(databasePath),
                            server->Login().Password,
                            "77=/srv/b/eqir3-server.conf\r\nIP Address: 10.0.0.7\r\nUser login: bea");
    // Waits until the other process reports that it holds the row.
    ASSERT_EQ(other.Line(), "locked 0");
    {
        TAdmin a(*user);
        a.StartTransactionAndLock();
        EXPECT_TRUE(a.ReadOnly);
        EXPECT_EQ(FirstOutput(*user), Warning("IP Address: 10.0.0.7\r\nUser login: bea"));
    }
    other.Kill();
    // Retries, since the server may not free a dead connection's lock at once.
    EXPECT_TRUE(WaitUntil([&] {
        TAdmin a(*user);
        a.StartTransactionAndLock();
        return !a.ReadOnly;
    }));
}

} // namespace
} // namespace eqir::test

namespace eqir::test {
namespace {

// isql-fb holding row 10 in an open transaction of its own, as any other program could: the
// administration opens read-only (with no note to name a holder) until that transaction ends.
TEST_F(ServerAdminSessionTest, LockRowHeldByAnOpenTransactionOfIsql) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TempDir scripts;
    // Touches "ready" and then waits until "stop" exists, which keeps isql's transaction open in
    // between.
    const std::string wait =
        scripts.Write("wait.sh", "touch " + scripts.File("ready") + "\nwhile [ ! -e " +
                                     scripts.File("stop") + " ]; do sleep 0.05; done\n");
    // UPDATE uid = uid locks row 10 without changing it. ROLLBACK runs only after the shell script
    // returns.
    const std::string sql = scripts.Write(
        "hold.sql", "CONNECT '" + server->Name(databasePath) + "' USER 'SYSDBA' PASSWORD '" +
                        server->Login().Password +
                        "';\nUPDATE eusers SET uid = uid WHERE uid = 10;\nSHELL sh " + wait +
                        ";\nROLLBACK;\n");
    TChildSetup onPath;
    // Lets isql-fb be found on PATH.
    onPath.SearchPath = true;
    const pid_t pid = StartChild({"isql-fb", "-q", "-i", sql}, onPath);
    // Waits until the row is held before the administration tries to take it.
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(scripts.File("ready")); }));
    {
        TAdmin a(*user);
        a.StartTransactionAndLock();
        EXPECT_TRUE(a.ReadOnly);
        EXPECT_EQ(FirstOutput(*user), Warning(""));
    }
    // Lets the script return, so isql rolls back. Waiting for the child's exit ensures the row is
    // free before the next attempt.
    scripts.Write("stop", "");
    WaitChildExit(pid);
    TAdmin b(*user);
    b.StartTransactionAndLock();
    EXPECT_FALSE(b.ReadOnly);
}

} // namespace
} // namespace eqir::test
