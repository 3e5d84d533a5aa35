/*
 * The list drives a TBaseEUsersQuery for one kind of user row and turns its state into grid output
 * sent through the session. The constructor binds the query's after-post, after-cancel, after-edit
 * and after-insert events and its list hooks to the On* handlers. Writes go through BeginWrite,
 * the query's edit hooks and OnAfterEdit, which adds the row to the changed set. A typed password
 * is kept aside and hashed into "up" only in the before-post hook, after the name checks.
 * currentRow_ and currentUid_ track the grid position: Reload reopens and recounts, then
 * LocateCurrent finds the uid again. Deletes run under a savepoint that the before-delete hook
 * sets and DeleteCurrent releases or rolls back.
 */
#include "admin/principals/base_user_data_list.h"

#include "admin/principals/admin.h"
#include "admin/principals/admin_rows.h"
#include "app/session/passwords.h"
#include "app/session/user.h"
#include "data/local_query.h"
#include "platform/exception.h"
#include "platform/sysutils.h"
#include "server/session/client_commands.h"

#include <algorithm>

namespace eqir {

namespace {

// Runs the statement on the administration's database, the connection the query is attached to, so
// savepoint statements act on the same transaction as the query's delete.
void ExecInAdmin(TAdmin& admin, const char* sql) {
    TLocalQuery q(&admin.Database());
    q.SetSQL(sql);
    q.ExecSQL();
}

// Null and empty values give the empty text instead of being converted.
std::string Text(const Variant& value) {
    return value.IsEmptyOrNull() ? std::string() : value.AsString();
}

// An unknown kind gives the empty text, so column 0 draws no image.
const char* KindImage(std::int32_t kind) {
    switch (kind) {
    case KindPerson:
        return "Person";
    case KindGroup:
        return "Persons";
    case KindProfile:
        return "Folder";
    default:
        return "";
    }
}

} // namespace

// Names are compared as SameText compares them. A 129-byte uname or a 65-byte ufirstname is over
// its limit; any unlisted column gives 0, which WriteAllowed reads as no limit.
std::size_t MaxColumnBytes(std::string_view column) {
    if (SameText(column, "uname"))
        return 128;
    if (SameText(column, "ufirstname") || SameText(column, "ulastname"))
        return 64;
    if (SameText(column, "udescription"))
        return 1024;
    return 0;
}

TBaseUserDataList::TBaseUserDataList(TAdmin& admin, std::int32_t utype, std::string gridName)
    : TDGDataListServer(admin.Session()), admin_(admin), gridName_(std::move(gridName)),
      query_(std::make_unique<TBaseEUsersQuery>(admin, utype)) {
    // The handlers capture `this`; the destructor unbinds the post and cancel handlers before the
    // members go.
    query_->AfterPost = [this](TCustomLocalQuery&) { OnAfterPost(); };
    query_->AfterCancel = [this](TCustomLocalQuery&) { OnAfterCancel(); };
    query_->AfterEdit = [this](TCustomLocalQuery&) { OnAfterEdit(); };
    // Insert shares the edit handler, so a new row also joins the changed set under the uid its
    // field holds.
    query_->AfterInsert = [this](TCustomLocalQuery&) { OnAfterEdit(); };
    query_->ListBeforeDelete = [this](TCustomLocalQuery&) {
        // Set once the lock is held: the list's statements and the row's own delete are
        // undone together when any of them fails.
        ExecInAdmin(admin_, "SAVEPOINT ADMIN_DELETE");
        // This flag tells DeleteCurrent that a savepoint exists. If the query's own part of
        // before-delete refuses first, this hook never runs, the flag stays false, and the error
        // passes on unchanged.
        deleteSavepoint_ = true;
        OnBeforeDelete();
    };
    query_->ListBeforePost = [this](TCustomLocalQuery&) {
        // The name checks run first: RefuseName throws, so a refused name leaves "up" untouched
        // and keeps typedPassword_ for the next post.
        OnBeforePost();
        ApplyTypedPassword();
    };
}

TBaseUserDataList::~TBaseUserDataList() {
    // The list's handlers must not run while its members go.
    query_->AfterCancel = nullptr;
    query_->AfterPost = nullptr;
}

TUser& TBaseUserDataList::Session() {
    return admin_.Session();
}

// Table holds the grid's own name once the grid names itself; until then the name given at
// construction is used.
std::string TBaseUserDataList::GridName() const {
    return Table.empty() ? gridName_ : Table;
}

// The property is appended to the grid name; for example "sgdUsers" and ".ColCount" give
// "sgdUsers.ColCount".
void TBaseUserDataList::SendGrid(const std::string& property, Variant value) {
    Session().AddOutput(GridName() + property, std::move(value));
}

// Insert counts as editing, so callers test one condition for any pending row.
bool TBaseUserDataList::Editing() const {
    return query_->State() == TDataSetState::dsEdit || Inserting();
}

bool TBaseUserDataList::Inserting() const {
    return query_->State() == TDataSetState::dsInsert;
}

// ---------------------------------------------------------------------------------- grid

void TBaseUserDataList::OnInitGrid() {
    // Reload closes this query again and reopens it to take the row count.
    query_->Open();
    SendGrid(".DrawLines", Variant(false));
    SendGrid(".RowSelect", Variant(false));
    SendGrid(".ColCount", Variant(3));
    SendGrid(".Columns[0].Width", Variant(30));
    SendGrid(".Columns[1].Width", Variant(107));
    SendGrid(".Columns[2].Width", Variant(30));
    SendGrid(".Columns[0].Title.TitleType", Variant(2));
    SendGrid(".Columns[0].ColumnType", Variant("csImage"));
    SendGrid(".Columns[2].ColumnType", Variant("csImage"));
    for (const char* column : {".Columns[0]", ".Columns[1]", ".Columns[2]"})
        SendGrid(std::string(column) + ".Title.Caption", Variant(std::string()));
    Reload();
}

void TBaseUserDataList::GetCell(std::int32_t column, std::int32_t row, std::int32_t&,
                                std::int32_t&, std::int32_t&, std::string& text) {
    // The grid may ask for rows past the count, or ask while the query is closed; such cells keep
    // the text passed in.
    if (!query_->Active() || row < 0 || row >= RowCount())
        return;
    switch (column) {
    case 0:
        text = KindImage(UType());
        break;
    case 1:
        text = GetDisplayName(row);
        break;
    case 2: {
        // The uid of the drawn row, not of the current row, decides whether the revert image
        // shows.
        const Variant uid = query_->RowValue(row, query_->FieldByName("uid").Index());
        if (!uid.IsEmptyOrNull() && IsChanged(uid.AsInteger()))
            text = "RevertChanges";
        break;
    }
    default:
        break;
    }
}

std::string TBaseUserDataList::GetDisplayName(std::int32_t row) {
    return Text(query_->RowValue(row, query_->FieldByName("uname").Index()));
}

// ---------------------------------------------------------------------------- current row

std::int32_t TBaseUserDataList::GetCurrentUid() {
    // A closed query, an empty result and a null uid all give -1, which never matches a stored
    // uid.
    if (!query_->Active() || query_->IsEmpty())
        return -1;
    const TField& uid = query_->FieldByName("uid");
    return uid.IsNull() ? -1 : uid.AsInteger();
}

namespace {
// Reads the current row's field; a closed query or a null value gives the empty text.
std::string FieldText(TCustomLocalQuery& q, const char* column) {
    if (!q.Active())
        return {};
    const TField& field = q.FieldByName(column);
    return field.IsNull() ? std::string() : field.AsString();
}
} // namespace

std::string TBaseUserDataList::GetName() { return FieldText(*query_, "uname"); }
std::string TBaseUserDataList::GetFirstName() { return FieldText(*query_, "ufirstname"); }
std::string TBaseUserDataList::GetLastName() { return FieldText(*query_, "ulastname"); }
std::string TBaseUserDataList::GetDescription() { return FieldText(*query_, "udescription"); }
std::string TBaseUserDataList::GetPassword() { return FieldText(*query_, "up"); }
std::string TBaseUserDataList::GetDisabled() { return FieldText(*query_, "udisabled"); }

void TBaseUserDataList::RefreshFrame() {
    // A kind without a refresh event sends nothing to the client.
    const std::string_view event = KindRights(UType()).RefreshEvent;
    if (!event.empty())
        Session().AddOutput("Client._Callback", Variant(std::string(event)));
}

bool TBaseUserDataList::WriteAllowed(const std::string& column, const std::string& value) {
    const std::int32_t uid = GetCurrentUid();
    // The administrator's names and the fixed group's and profile's names are shown read-only
    // on the screens; a write that arrives anyway is dropped.
    const bool name = SameText(column, "uname");
    if ((uid == AdministratorUserId &&
         (name || SameText(column, "ufirstname") || SameText(column, "ulastname"))) ||
        (name && (uid == AdministratorsGroupId || uid == AdministratorProfileId))) {
        RefreshFrame();
        return false;
    }
    // Only the value "1" is refused, so the administrator can still be enabled; unlike the name
    // case, the frame is not refreshed here.
    if (uid == AdministratorUserId && SameText(column, "udisabled") && value == "1") {
        Session().ShowMessage("TUserDataList.CheckDeletePermit.CannotDisableAdministrator", "Error",
                              TranslateTitle | eqir::TranslateText, "", "&OK", "0",
                              "Administrator account cannot be disabled.");
        return false;
    }
    // The size is counted in bytes of the value, so a 65-byte first name fails against 64. A
    // column with limit 0 skips the test.
    const std::size_t limit = MaxColumnBytes(column);
    if (limit != 0 && value.size() > limit) {
        Session().ShowMessage("TBaseUserDataList.SetFieldValue.TooLong", "Error",
                              TranslateTitle | eqir::TranslateText, "", "&OK", "0",
                              "The text is too long.");
        RefreshFrame();
        return false;
    }
    return true;
}

bool TBaseUserDataList::BeginWrite() {
    const bool entered = !Editing();
    if (entered)
        query_->Edit(); // the before-edit hook checks the edit right and takes the lock
    // Both BypassRights, which SetName sets around its write, and a kind whose edit right is 0 let
    // the write through without asking.
    const TKindRights rights = KindRights(UType());
    // Entering edit already told the user; an edit or insert that was pending asks now.
    if (query_->BypassRights || rights.Edit == 0 || Session().CheckRight(rights.Edit, !entered))
        return true;
    // SetFieldValue and SetPassword turn this false into EAbort.
    RefreshFrame();
    return false;
}

void TBaseUserDataList::SetFieldValue(const std::string& column, const std::string& value) {
    if (!query_->Active())
        return;
    TField& field = query_->FieldByName(column);
    // An empty text is no value, as the edit controls store it.
    if (field.IsNull() ? value.empty() : field.AsString() == value)
        return;
    // The protection and size checks run before entering edit, so a dropped write leaves the row
    // out of edit and out of the changed set.
    if (!WriteAllowed(column, value))
        return;
    if (!BeginWrite())
        throw EAbort();
    // Clearing stores null, so writing "" again later compares equal above and returns early.
    if (value.empty())
        field.Clear();
    else
        field.SetAsString(value);
    // After each column write, the grid row is redrawn and the administration's status is updated.
    RefreshCurrentRow();
    admin_.UpdateListStatus(*this);
}

void TBaseUserDataList::SetName(const std::string& text) {
    // The rename right is asked only when the name really changes on an open query. A rename right
    // of 0 needs no check.
    const std::int32_t rename = KindRights(UType()).Rename;
    if (rename != 0 && query_->Active() && GetName() != text &&
        !Session().CheckRight(rename, true)) {
        RefreshFrame();
        return;
    }
    // BypassRights lets BeginWrite skip the edit right for this one write. It is reset on both the
    // normal and the throwing path, so later writes are checked again.
    query_->BypassRights = true;
    try {
        SetFieldValue("uname", text);
    } catch (...) {
        query_->BypassRights = false;
        throw;
    }
    query_->BypassRights = false;
}

void TBaseUserDataList::SetPassword(const std::string& text) {
    if (!query_->Active())
        return;
    if (!BeginWrite())
        throw EAbort();
    // Trimming makes "  pw  " into "pw"; an all-blank text becomes empty, which clears the stored
    // password at the post.
    typedPassword_ = Trim(text);
    RefreshCurrentRow();
    admin_.UpdateListStatus(*this);
}

void TBaseUserDataList::ApplyTypedPassword() {
    // No value means no password was typed in this edit, so "up" keeps its stored value. A typed
    // empty text clears it.
    if (!typedPassword_)
        return;
    TField& up = query_->FieldByName("up");
    if (typedPassword_->empty())
        up.Clear();
    else
        up.SetAsString(MakePasswordHash(*typedPassword_));
}

// ------------------------------------------------------------------------------ hooks

void TBaseUserDataList::RefuseName(const std::string& key, const std::string& text) {
    // The grid is sent back to the row that was current, and EAbort unwinds the post that called
    // OnBeforePost.
    Session().ShowMessage(key, "Error", TranslateTitle, "", "&OK", "0", text);
    SendGrid("._Row", Variant(currentRow_));
    throw EAbort();
}

void TBaseUserDataList::OnBeforePost() {
    const TAdminTexts& texts = admin_.Texts;
    const TField& name = query_->FieldByName("uname");
    const std::int32_t kind = UType();
    auto pick = [kind](const std::string& person, const std::string& group,
                       const std::string& profile) {
        // The person kind takes the first text, the group kind the second, and any other kind the
        // profile text.
        return kind == KindPerson ? person : kind == KindGroup ? group : profile;
    };
    if (name.IsNull() || name.AsString().empty())
        RefuseName("TBaseUserDataList.OnBeforePost.Const1.Ok",
                   pick(texts.LoginNotNull, texts.GroupNameNotNull, texts.ProfileNameNotNull));
    // The row itself is excluded by uid and disabled rows are ignored, so a disabled row may share
    // the name being saved.
    TLocalQuery same(&admin_.Database());
    same.SetSQL("SELECT * FROM eusers WHERE uname = :uname AND utype = :utype AND uid <> :uid  "
                "AND (udisabled IS NULL OR udisabled <> '1')");
    same.ParamByName("uname").SetAsString(name.AsString());
    same.ParamByName("utype").SetAsInteger(kind);
    same.ParamByName("uid").SetAsInteger(query_->FieldByName("uid").AsInteger());
    same.Open();
    if (!same.Eof())
        RefuseName("TBaseUserDataList.OnBeforePost.Const2.Ok",
                   pick(texts.LoginNotUnique, texts.GroupNameNotUnique, texts.ProfileNameNotUnique));
}

void TBaseUserDataList::OnAfterPost() {
    // The uid stays in changed_, so the row keeps its revert image until ClearChanges. Only the
    // edit markers and the typed password are dropped.
    editedUid_.clear();
    typedPassword_.reset();
    Reload();
    admin_.UpdateListStatus(*this);
}

void TBaseUserDataList::OnBeforeDelete() {
    // A missing row (-1) is not recorded.
    const std::int32_t uid = GetCurrentUid();
    if (uid >= 0)
        changed_.insert(uid);
}

void TBaseUserDataList::OnAfterEdit() {
    const std::int32_t uid = query_->FieldByName("uid").AsInteger();
    // editedWasChanged_ records whether the row was changed before this edit, so OnAfterCancel
    // removes only a mark this edit added. An inserted row counts as not changed before.
    editedWasChanged_ = !Inserting() && IsChanged(uid);
    changed_.insert(uid);
    editedUid_ = std::to_string(uid);
    admin_.UpdateListStatus(*this);
}

void TBaseUserDataList::OnAfterCancel() {
    // editedUid_ holds the text from to_string, so stoi reads the same uid back.
    if (!editedWasChanged_ && !editedUid_.empty())
        changed_.erase(std::stoi(editedUid_));
    editedUid_.clear();
    typedPassword_.reset();
    Reload();
    admin_.UpdateListStatus(*this);
}

// ------------------------------------------------------------------------------- rows

std::int32_t TBaseUserDataList::RowCount() const {
    // For example, 10 loaded rows with one being appended give 11; the appended row is grid row
    // 10.
    return recordCount_ + (Inserting() ? 1 : 0);
}

std::int32_t TBaseUserDataList::MoveToRow(std::int32_t row) {
    if (!query_->Active()) {
        recordCount_ = query_->OpenAndCount();
    }
    if (row < 0 || row >= RowCount())
        return currentUid_;
    // Without a pending edit and from a known row, the cursor moves relatively: from row 3 to row
    // 7 it moves by 4. Otherwise the post reloads through OnAfterPost, or no position is known
    // (currentRow_ below 0), so the move starts again from the first row.
    if (row != currentRow_) {
        if (!Editing() && currentRow_ >= 0) {
            query_->MoveBy(row - currentRow_);
        } else {
            // This flag makes the reload's LocateCurrent return early, so the post does not place
            // the cursor or send a row while the move chooses one. It is cleared on both the
            // normal and the throwing path.
            postInMove_ = true;
            try {
                PostEdit();
            } catch (...) {
                postInMove_ = false;
                throw;
            }
            postInMove_ = false;
            query_->First();
            query_->MoveBy(row);
        }
        currentRow_ = row;
    }
    currentUid_ = GetCurrentUid();
    return currentUid_;
}

void TBaseUserDataList::LocateCurrent() {
    if (postInMove_)
        return;
    if (!query_->Active())
        query_->Open();
    // No current row yet: nothing to find, and a search would read every row.
    if (!Editing() && currentUid_ >= 0)
        query_->Locate("uid", Variant(currentUid_));
    // RecNo counts from 1 and grid rows count from 0, so record 5 is row 4; a RecNo below 1 gives
    // row 0.
    currentRow_ = std::max(query_->RecNo() - 1, 0);
    SendGrid("._Row", Variant(currentRow_));
}

void TBaseUserDataList::Reload() {
    // A pending edit is cancelled; the cancel's handler reloads.
    if (Editing() && query_->AfterCancel) {
        // Without an after-cancel handler, as after the destructor clears it, the query is closed
        // below instead.
        query_->Cancel();
        return;
    }
    query_->Close();
    recordCount_ = query_->OpenAndCount();
    SendGrid("._RowCount", Variant(RowCount()));
    SetEmptyGrid(RowCount() == 0);
    RefreshData(0, -1);
    // -1 marks no known position, so if LocateCurrent returns early, the next MoveToRow starts
    // from the first row.
    currentRow_ = -1;
    LocateCurrent();
}

void TBaseUserDataList::RefreshCurrentRow() {
    // The row being inserted is the extra last grid row. The count is sent again and that row
    // becomes current: with 10 stored rows, row 10.
    if (Inserting()) {
        SendGrid("._RowCount", Variant(RowCount()));
        SetEmptyGrid(RowCount() == 0);
        currentRow_ = RowCount() - 1;
        RefreshData(currentRow_, 1);
    } else if (currentRow_ >= 0 && currentRow_ < RowCount()) {
        RefreshData(currentRow_, 1);
    }
    query_->FetchRow(currentRow_);
}

void TBaseUserDataList::AppendRow() {
    query_->Append();
    RefreshCurrentRow();
    SendGrid("._Row", Variant(RowCount() - 1));
}

bool TBaseUserDataList::DeleteRow(std::int32_t row) {
    // A pending insert is only cancelled; nothing is deleted from the table.
    if (Inserting()) {
        query_->Cancel();
    } else if (RowCount() > 0 && row >= 0 && row < recordCount_) {
        MoveToRow(row);
        if (!CheckDeletePermit())
            return false;
        if (!DeleteCurrent())
            return false;
    }
    Reload();
    // The selection keeps its index or falls back to the new last row: deleting row 9 of 10
    // selects row 8. An empty list selects nothing.
    if (row >= RowCount())
        row = RowCount() - 1;
    if (row >= 0)
        SendGrid("._Row", Variant(row));
    return true;
}

bool TBaseUserDataList::DeleteCurrent() {
    const std::int32_t uid = GetCurrentUid();
    // This remembers whether the row was changed before OnBeforeDelete marked it, so a failed
    // delete removes only the new mark.
    const bool wasChanged = IsChanged(uid);
    try {
        query_->Delete();
    } catch (const std::exception& e) {
        // Without a savepoint, the failure came before the list's hook ran, and it passes on
        // unchanged.
        if (!deleteSavepoint_)
            throw;
        deleteSavepoint_ = false;
        // The rollback undoes the list's statements and the row's delete together. The release
        // then drops the savepoint, so the next delete can set it again.
        ExecInAdmin(admin_, "ROLLBACK TO SAVEPOINT ADMIN_DELETE");
        ExecInAdmin(admin_, "RELEASE SAVEPOINT ADMIN_DELETE ONLY");
        if (!wasChanged)
            changed_.erase(uid);
        // An abort is rethrown after this cleanup. Any other error is shown, and the list reloads
        // to show the rows as they are.
        if (dynamic_cast<const EAbort*>(&e))
            throw;
        Session().ShowMessage("TBaseUserDataList.DeleteRow.Failed", "Database error",
                              TranslateTitle, "", "&OK", "0", e.what());
        Reload();
        return false;
    }
    // On success the savepoint is only released; the delete's work stays in the administration's
    // transaction.
    if (deleteSavepoint_) {
        deleteSavepoint_ = false;
        ExecInAdmin(admin_, "RELEASE SAVEPOINT ADMIN_DELETE ONLY");
    }
    return true;
}

void TBaseUserDataList::PostEdit() {
    if (Editing())
        query_->Post();
}

void TBaseUserDataList::CancelEdit() {
    if (Editing())
        query_->Cancel();
}

// Setting the search text closes the query; Reload reopens it with the new filter and recounts.
void TBaseUserDataList::SetSearchText(const std::string& text) {
    query_->SetSearchText(text);
    Reload();
}

} // namespace eqir
