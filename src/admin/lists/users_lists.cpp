/*
 * Implements the persons and groups lists of the administration on top of TBaseUserDataList. The
 * persons list keeps the verification password typed in the current edit beside the password the
 * base list holds, checks the pair in OnBeforePost and clears the verification after each edit,
 * post and cancel. Before a row goes, CheckDeletePermit refuses the protected rows and
 * OnBeforeDelete runs its extra statements through ExecForUid on the administration's connection,
 * so they share the transaction of the row's own deletion.
 */
#include "admin/lists/users_lists.h"

#include "admin/principals/admin.h"
#include "admin/principals/admin_rows.h"
#include "app/session/passwords.h"
#include "app/session/user.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "platform/exception.h"
#include "platform/sysutils.h"
#include "server/session/client_commands.h"

namespace eqir {

namespace {

/// Runs one statement with the row's uid in the administration's edit transaction.
void ExecForUid(TAdmin& admin, const char* sql, std::int32_t uid) {
    // Bound to TAdmin::Database(), so the statement is committed by Save All or undone by Revert
    // All along with the list's own edits.
    TLocalQuery q(&admin.Database());
    q.SetSQL(sql);
    q.ParamByName("uid").SetAsInteger(uid);
    q.ExecSQL();
}

/// The links of a row go with it, in both directions: no reader has to skip dead ones.
void DeleteLinks(TAdmin& admin, std::int32_t uid) {
    ExecForUid(admin, "DELETE FROM uinherit WHERE uid = :uid OR uidp = :uid", uid);
}

void ShowError(TUser& session, const std::string& key, const std::string& text) {
    session.ShowMessage(key, "Error", TranslateTitle, "", "&OK", "0", text);
}

} // namespace

// Each text is looked up under its dictionary key, with the English text passed as the default;
// the %s markers stay in the strings and are filled by the caller, as CheckDeletePermit does with
// the person's name.
TUsersListTexts TranslateUsersListTexts(TUser& session) {
    TUsersListTexts t;
    t.PasswordsDiffer = session.DictionaryWord("FrmUser.Const.1", "The passwords do not match.");
    t.AdministratorNotDeleted =
        session.DictionaryWord("FrmUser.Const.2", "Administrator cannot be deleted.");
    t.UserNotDeleted =
        session.DictionaryWord("FrmUser.Const.UserCannotBeDelete", "%s cannot be deleted.");
    t.AdministratorStaysInGroup = session.DictionaryWord(
        "FrmUser.Const.3", "Administrator cannot be deleted from the \"Administrators\" group.");
    t.AdministratorsNotDeleted = session.DictionaryWord(
        "FrmGroups.Const.1", "The \"Administrators\" group cannot be deleted.");
    t.AdministratorNotExcluded =
        session.DictionaryWord("FrmGroups.cExcludeAdministratorFromGroupError",
                               "The \"Administrator\" can not be excluded from group "
                               "\"Administrators\".");
    t.AttemptToCycle = session.DictionaryWord(
        "FrmGroups.cAttemptToCycle", "You have made the attempt to cycle group hierarchy: %s");
    return t;
}

// ---------------------------------------------------------------------------- persons

TUserDataList::TUserDataList(TAdmin& admin)
    : TBaseUserDataList(admin, KindPerson, "sgdUsers"),
      Texts(TranslateUsersListTexts(admin.Session())) {}

// Does nothing when the list's query is closed or when the trimmed text equals the one already
// held; a first empty text still counts as typed, since an unset verification never equals a
// string. Otherwise BeginWrite must succeed, or the change is aborted, before the text is kept and
// the window's status refreshed.
void TUserDataList::SetVerification(const std::string& text) {
    if (!Query().Active())
        return;
    const std::string typed = Trim(text);
    if (verification_ == typed)
        return;
    if (!BeginWrite())
        throw EAbort();
    verification_ = typed;
    Admin().UpdateListStatus(*this);
}

void TUserDataList::OnBeforePost() {
    TBaseUserDataList::OnBeforePost();
    const std::optional<std::string>& password = TypedPassword();
    const TField& up = Query().FieldByName("up");
    const bool storedNull = up.IsNull();
    const std::string stored = storedNull ? std::string() : up.AsString();
    // Example: stored S = "abc" and only the verification "abc" typed: one side is set, so
    // PasswordMatches compares it with S and the save passes; P = "abc" and V = "abd" both typed
    // fail without S being read.
    bool passes = false;
    if (!password && !verification_)
        passes = true;
    else if (password && verification_)
        passes = *password == *verification_;
    else
        passes = PasswordMatches(storedNull, stored, password ? *password : *verification_);
    if (passes)
        return;
    // Before aborting, the grid is sent back to the refused row and the focus to the password box,
    // so the pair is retyped where it failed.
    Session().AddOutput(GridName() + "._Row", Variant(CurrentGridRow()));
    Session().AddOutput("edtUsersPassword._SetFocus", Variant(std::string()));
    ShowError(Session(), "TUserDataList.OnBeforePost.Const1.Error", Texts.PasswordsDiffer);
    if (Inserting()) {
        // Both emptied: the new row stays in edit with an empty password and verification,
        // which match.
        SetPassword("");
        SetVerification("");
    } else {
        // Both forgotten: a refused pair never replaces the stored password.
        ForgetTypedPassword();
        verification_.reset();
    }
    Session().AddOutput("edtUsersVerification.Text", Variant(std::string()));
    Session().AddOutput("edtUsersPassword.Text", Variant(std::string()));
    Session().AddOutput("btnSaveAll.Enabled", Variant(false));
    Session().AddOutput("mniSaveAll.Enabled", Variant(false));
    // EAbort ends the post with the row still unsaved.
    throw EAbort();
}

void TUserDataList::OnBeforeDelete() {
    TBaseUserDataList::OnBeforeDelete();
    const std::int32_t uid = GetCurrentUid();
    // Rows referring to the person are moved to uid 10001 before the person's own row is deleted.
    ExecForUid(Admin(), "UPDATE forms SET uid = 10001 WHERE uid = :uid", uid);
    // The NOT EXISTS keeps the update from giving a uid a second row with uid_obj 209 owned by
    // 10001; the rows it skips are deleted by the next statement, so the two must run in this
    // order.
    ExecForUid(Admin(),
               "UPDATE uperm SET uid_owner = 10001 WHERE uid_owner = :uid AND uid_obj = 209 AND "
               "NOT EXISTS (SELECT 1 FROM uperm o WHERE o.uid = uperm.uid AND o.uid_obj = 209 AND "
               "o.uid_owner = 10001)",
               uid);
    ExecForUid(Admin(), "DELETE FROM uperm WHERE uid_owner = :uid AND uid_obj = 209", uid);
    DeleteLinks(Admin(), uid);
}

void TUserDataList::OnAfterEdit() {
    TBaseUserDataList::OnAfterEdit();
    // A verification typed in one edit never carries into the next.
    verification_.reset();
}

void TUserDataList::OnAfterPost() {
    verification_.reset();
    TBaseUserDataList::OnAfterPost();
}

void TUserDataList::OnAfterCancel() {
    verification_.reset();
    TBaseUserDataList::OnAfterCancel();
}

bool TUserDataList::CheckDeletePermit() {
    const std::int32_t uid = GetCurrentUid();
    if (uid == AdministratorUserId) {
        ShowError(Session(), "TUserDataList.CheckDeletePermit.CannotDeleteAdministrator",
                  Texts.AdministratorNotDeleted);
        return false;
    }
    // Compared with TVROUser::UserID, the id the session itself runs under.
    if (uid == Session().TVROUser::UserID) {
        ShowError(Session(), "TUserDataList.CheckDeletePermit.CannotDeleteCurrentUser",
                  StringReplace(Texts.UserNotDeleted, "%s", GetName(), false));
        return false;
    }
    return true;
}

// A null or empty column gives an empty part, e.g. first name "Ann" with a null last name gives
// "Ann " with a trailing blank.
std::string TUserDataList::GetDisplayName(std::int32_t row) {
    auto text = [&](const char* column) {
        const Variant v = Query().RowValue(row, Query().FieldByName(column).Index());
        return v.IsEmptyOrNull() ? std::string() : v.AsString();
    };
    return text("ufirstname") + " " + text("ulastname");
}

// ----------------------------------------------------------------------------- groups

TGroupsDataList::TGroupsDataList(TAdmin& admin)
    : TBaseUserDataList(admin, KindGroup, "sgdGroups"),
      Texts(TranslateUsersListTexts(admin.Session())) {}

void TGroupsDataList::OnBeforeDelete() {
    TBaseUserDataList::OnBeforeDelete();
    // Only the links go here; a group has no forms or owned rows to move as a person has.
    DeleteLinks(Admin(), GetCurrentUid());
}

bool TGroupsDataList::CheckDeletePermit() {
    // Only the Administrators group is protected; every other group may be deleted.
    if (GetCurrentUid() != AdministratorsGroupId)
        return true;
    ShowError(Session(), "TGroupsDataList.CheckDeletePermit.CannotDeleteAdministrators",
              Texts.AdministratorsNotDeleted);
    return false;
}

} // namespace eqir
