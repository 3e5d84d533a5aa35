/*
 * Backs the two membership grids of the administration, the members of a group and the groups of a
 * person, both stored as rows of uinherit. TMembershipDataList keeps one select bound to the owner
 * uid, runs a separate count query for the row count, and tracks a cursor row that it moves with
 * FetchRow and MoveBy. Reload closes the select, sends the count and refreshes the grid. Append
 * and Delete first take the admin transaction lock, change uinherit through statements prepared
 * once and reused, and then reload.
 */
#include "admin/lists/membership_lists.h"

#include "admin/principals/admin.h"
#include "admin/principals/admin_rows.h"
#include "admin/principals/uid_list.h"
#include "app/session/user.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "platform/exception.h"
#include "platform/sysutils.h"
#include "server/session/client_commands.h"

namespace eqir {

namespace {

// The count must filter exactly as the select does, because the count sets the grid's row count
// while the select fills the rows.
constexpr const char* MembersSelect =
    "SELECT u.*, i.uidp FROM eusers u JOIN uinherit i ON i.uid = u.uid  WHERE u.utype in (20, "
    "4) AND i.uidp = :uidp AND (u.udisabled IS NULL OR u.udisabled <> '1')  ORDER BY "
    "u.ufirstname, u.ulastname, u.uname";
constexpr const char* MembersCount =
    "SELECT COUNT(u.uid) as IDCount FROM eusers u  JOIN uinherit i ON i.uid = u.uid WHERE "
    "u.utype in (20, 4) AND i.uidp = :uidp  AND (u.udisabled IS NULL OR u.udisabled <> '1')";
// The join runs the other way here: i.uid is the person and u is the group in i.uidp.
constexpr const char* GroupsSelect =
    "SELECT u.uname, i.uidp, i.uid FROM eusers u JOIN uinherit i ON i.uidp = u.uid  WHERE "
    "u.utype in (20) AND i.uid = :uid AND (u.udisabled IS NULL OR u.udisabled <> '1')  ORDER "
    "BY u.uname";
// The count reads the rows the select shows: enabled groups only.
constexpr const char* GroupsCount =
    "SELECT COUNT(u.uid) as IDCount FROM eusers u  JOIN uinherit i ON i.uidp = u.uid WHERE "
    "u.utype in (20) AND i.uid = :uid AND (u.udisabled IS NULL OR u.udisabled <> '1')";

} // namespace

// The select is prepared once here; its owner parameter is bound only when EnsureOpen opens it.
TMembershipDataList::TMembershipDataList(TAdmin& admin, std::string gridName, std::string select,
                                         std::string count, std::string ownerParam)
    : TDGDataListServer(admin.Session()), Texts(TranslateUsersListTexts(admin.Session())),
      admin_(admin), query_(std::make_unique<TLocalQuery>(&admin.Database())),
      gridName_(std::move(gridName)), countSQL_(std::move(count)),
      ownerParam_(std::move(ownerParam)) {
    query_->SetSQL(select);
}

TMembershipDataList::~TMembershipDataList() = default;

// A table name set on the list takes precedence over the grid name given at construction.
std::string TMembershipDataList::GridName() const {
    return Table.empty() ? gridName_ : Table;
}

// Sets up a 30-wide image column and a 231-wide text column with empty titles; the row count is 0
// until Reload sends the real one.
void TMembershipDataList::OnInitGrid() {
    const std::string grid = GridName();
    User->AddOutput(grid + ".DrawLines", Variant(false));
    User->AddOutput(grid + ".RowSelect", Variant(false));
    User->AddOutput(grid + ".ColCount", Variant(2));
    User->AddOutput(grid + ".Columns[0].Width", Variant(30));
    User->AddOutput(grid + ".Columns[1].Width", Variant(231));
    User->AddOutput(grid + ".Columns[0].Title.TitleType", Variant(2));
    User->AddOutput(grid + ".Columns[0].ColumnType", Variant("csImage"));
    User->AddOutput(grid + ".Columns[0].Title.Caption", Variant(std::string()));
    User->AddOutput(grid + ".Columns[1].Title.Caption", Variant(std::string()));
    User->AddOutput(grid + "._RowCount", Variant(0));
    Reload();
}

// Reloading closes the select, so the next read binds the new owner.
void TMembershipDataList::SetOwner(std::int32_t uid) {
    owner_ = uid;
    Reload();
}

// Binding and opening happen only when the select is closed; currentRow_ then counts from row 0.
void TMembershipDataList::EnsureOpen() {
    if (query_->Active())
        return;
    query_->ParamByName(ownerParam_).SetAsInteger(owner_);
    query_->Open();
    currentRow_ = 0;
}

// Moves the cursor by the difference from the current row. Example: from row 2 to row 5,
// FetchRow(5) makes sure the row is loaded, then MoveBy(3). A negative row, or one past the end,
// leaves the cursor where it was.
void TMembershipDataList::MoveToRow(std::int32_t row) {
    if (row == currentRow_ && query_->Active())
        return;
    EnsureOpen();
    if (row < 0 || !query_->FetchRow(row))
        return;
    query_->MoveBy(row - currentRow_);
    currentRow_ = row;
}

// Runs as its own query on each call, apart from the select's cursor, so callers get a current
// count.
std::int32_t TMembershipDataList::Count() {
    TLocalQuery q(&admin_.Database());
    q.SetSQL(countSQL_);
    q.ParamByName(ownerParam_).SetAsInteger(owner_);
    q.Open();
    return q.FieldByName("idcount").AsInteger();
}

void TMembershipDataList::Reload() {
    query_->Close();
    // -2 names no row; the select is closed, so the next read reopens it and resets the row to 0.
    currentRow_ = -2;
    const std::int32_t count = Count();
    User->AddOutput(GridName() + "._RowCount", Variant(count));
    SetEmptyGrid(count == 0);
    RefreshData(0, -1);
}

// Every change starts here; a read-only administration gets EAbort before anything is written.
void TMembershipDataList::LockOrAbort() {
    admin_.StartTransactionAndLock();
    if (admin_.ReadOnly)
        throw EAbort();
}

// Reads by row number from the select, not at the cursor; empty or null values come back as an
// empty string.
std::string TMembershipDataList::Text(std::int32_t row, const char* column) {
    EnsureOpen();
    const Variant v = query_->RowValue(row, query_->FieldByName(column).Index());
    return v.IsEmptyOrNull() ? std::string() : v.AsString();
}

// Reads at the cursor, so MoveToRow must come first; null gives -1.
std::int32_t TMembershipDataList::Int(const char* column) {
    const TField& field = query_->FieldByName(column);
    return field.IsNull() ? -1 : field.AsInteger();
}

TLocalQuery& TMembershipDataList::Prepared(std::unique_ptr<TLocalQuery>& query, const char* sql) {
    // Kept prepared: adding hundreds of members runs each statement once per entry.
    if (!query) {
        query = std::make_unique<TLocalQuery>(&admin_.Database());
        query->SetSQL(sql);
    }
    // The query is built on first use and closed on every later call so that it can be rebound.
    query->Close();
    return *query;
}

std::int32_t TMembershipDataList::EnabledKind(std::int32_t uid) {
    TLocalQuery& q = Prepared(kindQuery_, "SELECT utype FROM eusers WHERE uid = :uid AND "
                                          "(udisabled IS NULL OR udisabled <> '1')");
    q.ParamByName("uid").SetAsInteger(uid);
    q.Open();
    // Gives 0 for a uid that is missing, disabled or has no type; no caller accepts 0 as a kind.
    const std::int32_t kind = q.Eof() || q.Fields(0).IsNull() ? 0 : q.Fields(0).AsInteger();
    q.Close();
    return kind;
}

void TMembershipDataList::LogSkipped(std::int32_t uid, const char* why) {
    // Only a forged reply names such rows: the dialog never offers them.
    User->Log(2, GridName() + " of " + IntToStr(owner_) + ": " + IntToStr(uid) + " is " + why +
                     "; skipped",
              "");
}

void TMembershipDataList::LinkOnce(std::int32_t uid, std::int32_t uidp) {
    // The existence check means a repeated id, or a link already stored, adds no second row.
    if (!LinkExists(uid, uidp))
        InsertLink(uid, uidp);
}

TLocalQuery& TMembershipDataList::LinkStatement(std::unique_ptr<TLocalQuery>& query,
                                               const char* sql, std::int32_t uid,
                                               std::int32_t uidp) {
    TLocalQuery& q = Prepared(query, sql);
    q.ParamByName("uid").SetAsInteger(uid);
    q.ParamByName("uidp").SetAsInteger(uidp);
    return q;
}

bool TMembershipDataList::LinkExists(std::int32_t uid, std::int32_t uidp) {
    TLocalQuery& q = LinkStatement(existsQuery_,
                                   "SELECT * FROM uinherit WHERE uid = :uid AND uidp = :uidp", uid,
                                   uidp);
    q.Open();
    const bool found = !q.Eof();
    q.Close();
    return found;
}

void TMembershipDataList::InsertLink(std::int32_t uid, std::int32_t uidp) {
    LinkStatement(insertQuery_, "INSERT INTO uinherit (uid, uidp) VALUES (:uid, :uidp)", uid, uidp)
        .ExecSQL();
}

void TMembershipDataList::DeleteLink(std::int32_t uid, std::int32_t uidp) {
    LinkStatement(deleteQuery_, "DELETE FROM uinherit WHERE uid = :uid and uidp = :uidp", uid,
                  uidp)
        .ExecSQL();
}

bool TMembershipDataList::DeleteAt(std::int32_t row, const char* memberColumn,
                                   const char* ownerColumn, const std::string& key,
                                   const std::string& text) {
    LockOrAbort();
    const std::int32_t count = Count();
    // The row is checked against a fresh count, so a row number out of range deletes nothing and
    // still returns true.
    if (count == 0 || row < 0 || row >= count)
        return true;
    MoveToRow(row);
    const std::int32_t member = Int(memberColumn);
    const std::int32_t group = Int(ownerColumn);
    // The administrator's link to the administrators group is never removed; the message shows the
    // given text and false tells the caller nothing changed.
    if (member == AdministratorUserId && group == AdministratorsGroupId) {
        User->ShowMessage(key, "Error", TranslateTitle, "", "&OK", "0", text);
        return false;
    }
    // Both ids come from the cursor row set by MoveToRow; the link is deleted, then the grid
    // reloads.
    DeleteLink(member, group);
    Reload();
    return true;
}

// ----------------------------------------------------------------- members of a group

TGroupsUsersForGroupDataList::TGroupsUsersForGroupDataList(TAdmin& admin)
    : TMembershipDataList(admin, "sdgGroupsUsersContainedInGroup", MembersSelect, MembersCount,
                          "uidp") {}

// Each uid must be an enabled person or group, and of onlyKind when that is nonzero. A group is
// refused when it is the group itself or when u_p_groups_parent(group) lists it as id_parent. The
// remaining uids are linked under the group.
void TGroupsUsersForGroupDataList::Append(const std::string& uids, std::int32_t onlyKind) {
    LockOrAbort();
    bool refusedKind = false;
    const std::int32_t group = Owner();
    TLocalQuery cycle(&admin_.Database());
    cycle.SetSQL("SELECT p.id_group, p.id_parent, u.uname  FROM u_p_groups_parent(:groupkey) p  "
                 "LEFT JOIN eusers u ON p.id_parent = u.uid  WHERE p.id_parent = :id_parent AND "
                 "(u.udisabled IS NULL OR u.udisabled <> '1')");
    for (const std::int32_t c : ParseUidList(uids)) {
        const std::int32_t kind = EnabledKind(c);
        if (kind != KindPerson && kind != KindGroup) {
            LogSkipped(c, "no enabled person or group");
            continue;
        }
        if (onlyKind != 0 && kind != onlyKind) {
            LogSkipped(c, "of the kind the dialog did not offer");
            refusedKind = true;
            continue;
        }
        if (kind == KindGroup) {
            std::string name;
            bool refused = c == group; // the walk leaves the group itself out
            if (refused) {
                // The walk does not return the group itself, so its name for the message is read
                // separately.
                TLocalQuery self(&admin_.Database());
                self.SetSQL("SELECT uname FROM eusers WHERE uid = :uid");
                self.ParamByName("uid").SetAsInteger(c);
                self.Open();
                name = self.Eof() || self.Fields(0).IsNull() ? "" : self.Fields(0).AsString();
            } else {
                cycle.Close();
                cycle.ParamByName("groupkey").SetAsInteger(group);
                cycle.ParamByName("id_parent").SetAsInteger(c);
                cycle.Open();
                // Any row refuses c, and its uname fills the message; a null name gives an empty
                // string.
                refused = !cycle.Eof();
                if (refused)
                    name = cycle.FieldByName("uname").IsNull()
                               ? ""
                               : cycle.FieldByName("uname").AsString();
            }
            if (refused) {
                // %s in the text is replaced by the refused group's name; the other ids of the
                // list are still processed.
                User->ShowMessage("TGroupsUsersForGroupDataList.Append.AttemptToCycle",
                                  "Attention", TranslateTitle, "", "&OK", "0",
                                  StringReplace(Texts.AttemptToCycle, "%s", name, false));
                continue;
            }
        }
        LinkOnce(c, group);
    }
    // The no-rights message is shown once after the loop, however many ids were refused for their
    // kind.
    if (refusedKind)
        admin_.Session().ShowNoRightsMessage();
    Reload();
}

bool TGroupsUsersForGroupDataList::Delete(std::int32_t row) {
    return DeleteAt(row, "uid", "uidp", "TGroupsUsersForGroupDataList.Delete.CannotDeleteAdministrators",
                    Texts.AdministratorNotExcluded);
}

bool TGroupsUsersForGroupDataList::IsGroupAt(std::int32_t row) {
    MoveToRow(row);
    // An inactive or empty select reads as no group.
    return query_->Active() && !query_->IsEmpty() && Int("utype") == KindGroup;
}

void TGroupsUsersForGroupDataList::GetCell(std::int32_t column, std::int32_t row, std::int32_t&,
                                           std::int32_t&, std::int32_t&, std::string& text) {
    EnsureOpen();
    if (row < 0 || !query_->FetchRow(row))
        return;
    // utype is compared as text with KindGroup written in decimal.
    const bool group = Text(row, "utype") == std::to_string(KindGroup);
    // Column 0 gives the image name, "Persons" for a group and "Person" for a person; column 1
    // gives the group name or the first and last name. A row past the end leaves text unchanged.
    if (column == 0)
        text = group ? "Persons" : "Person";
    else if (column == 1)
        text = group ? Text(row, "uname") : Text(row, "ufirstname") + " " + Text(row, "ulastname");
}

// ----------------------------------------------------------------- groups of a person

TGroupsForUserDataList::TGroupsForUserDataList(TAdmin& admin)
    : TMembershipDataList(admin, "sdgUsersContainedInGroups", GroupsSelect, GroupsCount, "uid") {}

void TGroupsForUserDataList::Append(const std::string& uids) {
    LockOrAbort();
    const std::int32_t person = Owner();
    // Only enabled groups are linked, with the person as uid and each group as uidp; a repeated id
    // links once.
    for (const std::int32_t g : ParseUidList(uids)) {
        if (EnabledKind(g) != KindGroup)
            LogSkipped(g, "no enabled group");
        else
            LinkOnce(person, g);
    }
    Reload();
}

bool TGroupsForUserDataList::Delete(std::int32_t row) {
    return DeleteAt(row, "uid", "uidp", "TGroupsForUserDataList.Delete.CannotDeleteAdministrators",
                    Texts.AdministratorStaysInGroup);
}

std::string TGroupsForUserDataList::GetGroupIds() {
    std::string ids;
    EnsureOpen();
    // Reads the select row by row until FetchRow fails and joins the group uids with commas; the
    // result is empty when there are no rows.
    for (std::int32_t row = 0; query_->FetchRow(row); ++row) {
        if (!ids.empty())
            ids += ',';
        ids += Text(row, "uidp");
    }
    return ids;
}

void TGroupsForUserDataList::GetCell(std::int32_t column, std::int32_t row, std::int32_t&,
                                     std::int32_t&, std::int32_t&, std::string& text) {
    EnsureOpen();
    if (row < 0 || !query_->FetchRow(row))
        return;
    // Every row of this grid is a group, so column 0 is always "Persons".
    if (column == 0)
        text = "Persons";
    else if (column == 1)
        text = Text(row, "uname");
}

} // namespace eqir
