/*
 * Runs one user's administration window over a connection of its own to the session's database.
 * The first change of any list calls StartTransactionAndLock, which starts the edit transaction
 * and claims row AdminLockRow of eusers; the holder then writes a note in lockinfo naming itself,
 * and an administration that can't claim the row shows that note and turns read-only. SaveAll
 * commits and RevertAll rolls back, both then asking every frame to reload; FinishTransaction
 * commits when the window closes, and the destructor rolls back whatever was left open.
 * CloseAdministration frees the client frames and lists, after which the destructor skips removing
 * them again.
 */
#include "admin/principals/admin.h"

#include "admin/principals/admin_rows.h"
#include "admin/principals/base_user_data_list.h"
#include "admin/principals/summary_data_list.h"
#include "app/session/user.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "foundation/logger.h"
#include "platform/exception.h"
#include "server/session/client_commands.h"
#include "platform/sysutils.h"
#include "server/grid/tree_view_server.h"

namespace eqir {

namespace {

// Lock notes are kept under this name and id in "lockinfo".
constexpr int LockNoteId = 0;
// WriteHolderNote and DropHolderNote spell the same id and name out in their SQL; a change here
// must be made there as well.
constexpr const char* LockNoteName = "EUSERS";

// Drops every trailing line break, e.g. "holder\r\n" becomes "holder", so the name sits inside the
// warning's sentence.
std::string StripTrailingLineBreak(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

} // namespace

// Each text is looked up under its dictionary key, with the English text passed as the default.
TAdminTexts TranslateAdminTexts(TUser& session) {
    TAdminTexts t;
    t.Caption = session.DictionaryWord("LibAdmin.Const.1", "User Administration");
    t.LoginNotNull = session.DictionaryWord("LibBase.csLoginNotNull", "Login can't be empty!");
    t.GroupNameNotNull =
        session.DictionaryWord("LibBase.csGroupNameNotNull", "Group Name can't be empty!");
    t.ProfileNameNotNull =
        session.DictionaryWord("LibBase.csProfileNameNotNull", "Profile Name can't be empty!");
    t.LoginNotUnique =
        session.DictionaryWord("LibBase.csLoginNotUnique", "Such Login already exists!");
    t.GroupNameNotUnique =
        session.DictionaryWord("LibBase.csGroupNameNotUnique", "Such Group already exists!");
    t.ProfileNameNotUnique =
        session.DictionaryWord("LibBase.csProfileNameNotUnique", "Such Profile already exists!");
    t.SummaryUsers = session.DictionaryWord("LibBase.csSummaryUsers", "Contained Users:");
    t.SummaryPrivileges = session.DictionaryWord("LibBase.csSummaryPrivileges", "Privileges:");
    t.SummaryNoPrivileges =
        session.DictionaryWord("LibBase.csSummaryNoPrivileges", "No privileges assigned yet.");
    return t;
}

// ------------------------------------------------------------------ dialog parameters

TFormAddObjectDialogParams::TFormAddObjectDialogParams(TUser& session) : Session(session) {
    // Checked before the query is made, so a session without a database fails here with an
    // Exception.
    if (!session.Database)
        throw Exception("The session has no database");
    candidates_ = session.Database->NewQuery();
}

TFormAddObjectDialogParams::~TFormAddObjectDialogParams() = default;

std::int32_t TFormAddObjectDialogParams::KindOf(std::uint8_t mode) {
    if (mode == ModePersons)
        return KindPerson;
    return mode == ModeGroupsOfPerson || mode == ModeGroupsOfGroup ? KindGroup : 0;
}

// Each setter reopens the candidates at once, so setting the mode and then the excluded uid runs
// the query twice; the rows match the last pair set.
void TFormAddObjectDialogParams::SetMode(std::uint8_t mode) {
    Mode = mode;
    Requery();
}

void TFormAddObjectDialogParams::SetExcludedUid(std::int32_t uid) {
    ExcludedUid = uid;
    Requery();
}

void TFormAddObjectDialogParams::Requery() {
    // Closed before the statement is set, then reopened with the current Mode and ExcludedUid.
    candidates_->Close();
    // A null udisabled counts as enabled, like any value but '1'.
    candidates_->SetSQL("SELECT * FROM eusers WHERE utype = :kind AND (udisabled IS NULL OR "
                        "udisabled <> '1') AND uid <> :excluded ORDER BY uname");
    candidates_->ParamByName("kind").SetAsInteger(KindOf(Mode));
    candidates_->ParamByName("excluded").SetAsInteger(ExcludedUid);
    candidates_->Open();
}

// ------------------------------------------------------------------------- TAdmin

TAdmin::TAdmin(TUser& session) : session_(session) {
    if (!session.Database)
        throw Exception("The session has no database");
    Texts = TranslateAdminTexts(session);
    // The dialog's candidates read the session's connection, before any edit starts.
    DialogParams = std::make_unique<TFormAddObjectDialogParams>(session);
    // A connection of its own: the session's edit transaction carries the session's other
    // writes (journal, engine messages), which Revert All must not undo nor Save All commit.
    database_ = std::make_unique<TLocalDataSet>(session.Database->Login());
    database_->Label = "Administration";
    database_->DatabasePath = session.Database->DatabasePath;
    // A failed connect raises out of the constructor, so no TAdmin exists without a live
    // connection and its destructor never runs on one.
    if (!database_->Connect())
        throw Exception("The administration cannot connect to the database: " +
                        database_->LastConnectError());
}

TAdmin::~TAdmin() {
    // All of the teardown sits in one try block: an exception is logged instead of leaving the
    // destructor, and the steps after the failing one are skipped.
    try {
        // When CloseAdministration has not run, the lists are still registered with the session
        // under these names and are removed first.
        if (!closed_)
            for (const char* name :
                 {"UsersDataList", "GroupsDataList", "MappingDataList", "ProfilesDataList",
                  "FolderGroupsDataList", "GroupsForUserDataList", "GroupsUsersForGroupDataList",
                  "SummaryForUserDataList", "SummaryForGroupDataList", "SummaryForMappingDataList"})
                if (session_.FindDataList(name))
                    session_.RemoveDataList(name);
        // The lists go before the rollback and the disconnect, since their queries run on this
        // connection.
        ReleaseLists();
        // Only closing the window commits; a session that ends with it open keeps nothing.
        database_->Rollback();
        DropHolderNote();
        database_->Disconnect();
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, std::string("An error occured in TAdmin.Destroy. Message: ") +
                                   e.what());
    }
}

void TAdmin::ReleaseLists() {
    GroupsForUser.reset();
    UsersForGroup.reset();
    FolderAccessTree.reset();
    RightsTree.reset();
    Users.reset();
    Groups.reset();
    Mapping.reset();
    Profiles.reset();
    FolderGroups.reset();
    UserSummary.reset();
    GroupSummary.reset();
    MappingSummary.reset();
    FolderSummaryTree.reset();
}

void TAdmin::ShowAdministration(const std::string& replyEvent) {
    session_.AddOutput("Client._CreateFormModal",
                       Variant::Array({Variant("FrmAdmin"), Variant("FormAdmin")}));
    session_.AddOutput("FormAdmin.Caption", Variant(Texts.Caption));
    session_.AddOutput("FormAdmin._ShowModal", Variant(replyEvent));
    WindowShown = true;
}

void TAdmin::EnsureLockRow() {
    // Called before the edit transaction starts, so the lock row exists by the time the UPDATE in
    // StartTransactionAndLock looks for it.
    TLocalQuery q(database_.get());
    q.SetSQL("SELECT uid FROM eusers WHERE uid = :uid");
    q.ParamByName("uid").SetAsInteger(AdminLockRow);
    q.Open();
    if (!q.Eof())
        return;
    // Another administration may make it at the same moment; its row serves as well.
    database_->ExecSQL("INSERT INTO eusers (uid, uname, utype, uidparent) VALUES (:uid, "
                       "'Administration lock', 0, 0)",
                       {{"uid", Variant(AdminLockRow)}});
}

void TAdmin::StartTransactionAndLock() {
    // Once the edit transaction is active the lock is already held, so every later change passes
    // straight through.
    if (database_->InTransaction())
        return;
    EnsureLockRow();
    database_->StartTransaction();
    bool locked = false;
    try {
        TLocalQuery update(database_.get());
        // Setting uid to itself changes no data but writes the row inside this transaction; an
        // update that raises a database error leaves locked false, and so does one that changes no
        // row.
        update.SetSQL("UPDATE eusers SET uid = uid WHERE uid = :uid");
        update.ParamByName("uid").SetAsInteger(AdminLockRow);
        update.ExecSQL();
        // A statement that changed no row holds nothing.
        locked = update.RowsAffected() == 1;
    } catch (const EDatabaseError& e) {
        session_.Log(3, "Administration lock not taken: " + e.Message(), "");
    }
    if (locked && ReadOnly) {
        // Read-only stays until the window closes; holding the row would only block others.
        database_->Rollback();
        return;
    }
    if (locked) {
        // With the lock taken the transaction stays open until SaveAll, RevertAll or
        // FinishTransaction ends it; RightsUserID is set to -1 here as in SaveAll and RevertAll.
        session_.RightsUserID = -1;
        WriteHolderNote();
        return;
    }
    // Reached when the row could not be taken: ShowReadOnly also rolls back the transaction just
    // started.
    ShowReadOnly();
}

void TAdmin::WriteHolderNote() {
    // The note of an earlier holder whose connection lives on would be refused; the holder
    // of the row owns the note.
    database_->Attachment()->ExecuteImmediate(
        "DELETE FROM lockinfo WHERE id_lockinfo = 0 AND li_name = 'EUSERS'");
    // Stores the session's user info under id 0 and name EUSERS, where ShowReadOnly of another
    // administration reads it to name the holder.
    database_->SetLockInfo(LockNoteId, LockNoteName, "", session_.GetUserInfo());
}

void TAdmin::DropHolderNote() {
    // Connected is checked since the destructor calls this too; CURRENT_CONNECTION limits the
    // delete to the note this connection wrote, so a read-only administration never removes the
    // holder's note.
    if (database_->Connected())
        database_->Attachment()->ExecuteImmediate(
            "DELETE FROM lockinfo WHERE id_lockinfo = 0 AND li_name = 'EUSERS' AND "
            "li_attachment = CURRENT_CONNECTION");
}

void TAdmin::ShowReadOnly() {
    std::string holder;
    database_->GetLockInfo(LockNoteId, LockNoteName, false, holder);
    std::string text = session_.DictionaryWord(
        "FormAdmin.StartTransactionAndLock.Another_user_is_changing_data",
        "Another user is changing data now: %s. The User Management will be opened in read "
        "only mode.");
    text = StringReplace(text, "%s", StripTrailingLineBreak(holder), false);
    session_.ShowMessage("FormAdmin.StartTransactionAndLock.Const1", "Warning", TranslateTitle, "",
                         "OK", "", text);
    database_->Rollback();
    // Read-only is never cleared here: later changes still try the row through LockOrAbort, give
    // it back at once if they get it, and show this warning again each time they don't.
    ReadOnly = true;
    session_.AddOutput("FormAdmin.Caption",
                       Variant(session_.DictionaryWord(
                           "FormAdmin.Caption.ReadOnly",
                           "corvane\xC2\xAE User Administration (Read Only Mode)")));
}

void TAdmin::SaveAll() {
    // Posts folder groups, profiles, groups and persons in that order, skipping lists not made; a
    // post that raises, such as a refused password, stops before the commit and leaves the
    // transaction and the lock held.
    for (TBaseUserDataList* list : {FolderGroups.get(), Profiles.get(), Groups.get(), Users.get()})
        if (list)
            list->PostEdit();
    // The note names the holder for as long as the row is held: a failed commit keeps both.
    database_->CommitOrRaise();
    DropHolderNote();
    session_.RightsUserID = -1;
    // After the commit the transaction is over; the next change starts a new one through
    // StartTransactionAndLock.
    ReloadAllFrames();
}

void TAdmin::RevertAll() {
    for (TBaseUserDataList* list : {FolderGroups.get(), Profiles.get(), Groups.get(), Users.get()})
        if (list)
            list->CancelEdit();
    // Rolled back only when a transaction is open, so a revert in read-only mode, which holds
    // none, just cancels and reloads.
    RollbackIfActive();
    session_.RightsUserID = -1;
    ReloadAllFrames();
}

void TAdmin::RollbackIfActive() {
    if (!database_->InTransaction())
        return;
    DropHolderNote();
    database_->Rollback();
}

void TAdmin::ReloadAllFrames() {
    for (const char* event : {"FrameProfiles_ReloadData", "FrameGroups_ReloadData",
                              "FrameUsers_ReloadData", "FrameMapping_ReloadData",
                              "FrameFolders_ReloadData"})
        session_.AddOutput("Client._Callback", Variant(event));
}

void TAdmin::LocateAll() {
    for (TBaseUserDataList* list : {Users.get(), Groups.get(), Profiles.get(), FolderGroups.get()})
        if (list)
            list->LocateCurrent();
}

bool TAdmin::HasChanges() const {
    // True at the first list with a pending change; lists not yet made count as unchanged.
    for (const TBaseUserDataList* list :
         {Users.get(), Groups.get(), Profiles.get(), Mapping.get(), FolderGroups.get()})
        if (list && list->ChangeCount() > 0)
            return true;
    return false;
}

void TAdmin::EnableSaveRevert(bool flag) {
    for (const char* control : {"btnSaveAll", "mniSaveAll", "btnRevertAll", "mniRevertAll"})
        session_.AddOutput(std::string(control) + ".Enabled", Variant(flag));
}

void TAdmin::UpdateListStatus(TBaseUserDataList& list) {
    // The row is refreshed first so IsChanged reads its current state; the revert marks follow the
    // current row, the menu item whether the list is in an edit.
    list.RefreshCurrentRow();
    session_.AddOutput("Client._Callback", Variant("FormAdmin_UpdateStatus"));
    const bool changed = list.IsChanged(list.GetCurrentUid());
    session_.AddOutput("imRevertChanges.Visible", Variant(changed));
    session_.AddOutput("lblRevertChanges.Visible", Variant(changed));
    session_.AddOutput("mniRevertChanges.Enabled", Variant(list.Editing()));
}

void TAdmin::FinishTransaction() {
    // With no edit transaction, e.g. a read-only window or one just saved, there is nothing to
    // commit.
    if (!database_->InTransaction())
        return;
    // A pending edit is not posted; cancelled here, its list reloads before the commit.
    for (TBaseUserDataList* list :
         {Users.get(), Groups.get(), Profiles.get(), Mapping.get(), FolderGroups.get()})
        if (list)
            list->CancelEdit();
    // On a failed commit the transaction is rolled back and the note dropped before the error goes
    // on, so neither outlives the failure.
    try {
        database_->CommitOrRaise();
    } catch (...) {
        database_->Rollback();
        DropHolderNote();
        throw;
    }
    DropHolderNote();
}

void TAdmin::CloseAdministration() {
    // The client frames are freed first, then each list leaves the session's registry before it is
    // destroyed; the trees have no registry entry and are only reset.
    for (const char* frame :
         {"FrameUsers", "FrameGroups", "FrameProfiles", "FrameMapping", "FrameFolders"})
        session_.AddOutput(std::string(frame) + "._Free", Variant(std::string()));
    auto drop = [this](const char* name, auto& list) {
        if (!list)
            return;
        if (session_.FindDataList(name))
            session_.RemoveDGDataListServer(name);
        list.reset();
    };
    drop("UsersDataList", Users);
    drop("GroupsDataList", Groups);
    drop("MappingDataList", Mapping);
    drop("ProfilesDataList", Profiles);
    drop("FolderGroupsDataList", FolderGroups);
    drop("GroupsForUserDataList", GroupsForUser);
    drop("GroupsUsersForGroupDataList", UsersForGroup);
    RightsTree.reset();
    FolderAccessTree.reset();
    drop("SummaryForUserDataList", UserSummary);
    drop("SummaryForGroupDataList", GroupSummary);
    drop("SummaryForMappingDataList", MappingSummary);
    FolderSummaryTree.reset();
    session_.AddOutput("FormAdmin._Free", Variant(std::string()));
    // Tells the destructor the lists are already removed from the session.
    closed_ = true;
    WindowShown = false;
    DialogOpen = false;
}

// --------------------------------------------------------------------- the service

std::unique_ptr<IAdmin> TAdministrationService::CreateAdmin(TServerUser& session) {
    // A session of any other type gets no administration: nullptr is returned and nothing raised.
    auto* user = dynamic_cast<TUser*>(&session);
    if (!user)
        return nullptr;
    return std::make_unique<TAdmin>(*user);
}

} // namespace eqir
