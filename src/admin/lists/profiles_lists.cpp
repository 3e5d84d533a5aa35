/*
 * Implements the profile list and the group-to-profile mapping list over the uinherit link table,
 * where uidp is the owning row and uid the linked one. A profile's privileges are read back as a
 * comma list. When the profile is posted, they are replaced by the checked leaves of the rights
 * tree. Deleting a profile drops every link it takes part in. The mapping list links or unlinks
 * one enabled profile at a time for the current group and streams the enabled profiles to a client
 * check list. Every write path calls LockOrAbort before touching the table.
 */
#include "admin/lists/profiles_lists.h"

#include "admin/lists/link_replace.h"
#include "admin/lists/rights_tree.h"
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

// Runs one statement on a fresh query, binding each entry of params by name; no result is read.
void ProfilesExec(TAdmin& admin, const char* sql, const TSQLParams& params) {
    TLocalQuery q(&admin.Database());
    q.SetSQL(sql);
    for (const auto& [name, value] : params)
        q.ParamByName(name).Value = value;
    q.ExecSQL();
}

// Opens q and joins its first column with commas in row order; no rows give the empty text, rows 5
// and 7 give "5,7".
std::string JoinFirstColumn(TLocalQuery& q) {
    std::string ids;
    for (q.Open(); !q.Eof(); q.Next()) {
        if (!ids.empty())
            ids += ',';
        ids += q.Fields(0).AsString();
    }
    return ids;
}

// Starts the admin transaction and lock. If the admin is read-only afterwards, EAbort is thrown so
// no write follows.
void LockOrAbort(TAdmin& admin) {
    admin.StartTransactionAndLock();
    if (admin.ReadOnly)
        throw EAbort();
}

// Inclusive range test, passed to ReplaceLinks as the filter for the administrators' profile.
bool IsUserManagementRight(std::int32_t id) {
    return id >= FirstUserManagementRight && id <= LastUserManagementRight;
}

} // namespace

// ---------------------------------------------------------------------------- profiles

TProfilesDataList::TProfilesDataList(TAdmin& admin)
    : TBaseUserDataList(admin, KindProfile, "sgdProfiles"),
      CannotDeleteText(admin.Session().DictionaryWord("FrmUser.Const.4",
                                                      "Administrator profile cannot be deleted.")) {}

// Returns every uid linked under the current row, of whatever kind it is.
std::string TProfilesDataList::GetRightIds() {
    TLocalQuery q(&Admin().Database());
    q.SetSQL("SELECT uid FROM uinherit WHERE uidp = :uidp");
    q.ParamByName("uidp").SetAsInteger(GetCurrentUid());
    return JoinFirstColumn(q);
}

// With no edited uid nothing happens, and no lock is taken.
void TProfilesDataList::SaveRightLinks(const std::string& ids) {
    if (EditedUid().empty())
        return;
    LockOrAbort(Admin());
    // std::stoi throws when EditedUid does not start with a number; the lock is already held by
    // then.
    const std::int32_t profile = std::stoi(EditedUid());
    // The administrators' profile keeps its user-management privileges whatever is sent.
    if (profile == AdministratorProfileId)
        ReplaceLinks(Admin().Database(), profile,
                     "DELETE FROM uinherit WHERE uidp = :uidp AND (uid < 20000 OR uid > 20040)",
                     KindPrivilege, ids, IsUserManagementRight);
    else
        ReplaceLinks(Admin().Database(), profile, "DELETE FROM uinherit WHERE uidp = :uidp",
                     KindPrivilege, ids);
}

// The base checks run first, so if they throw the links stay untouched. When RightsTree is not a
// TRightsTreeList, the cast gives null and saving is skipped.
void TProfilesDataList::OnBeforePost() {
    TBaseUserDataList::OnBeforePost();
    if (auto* tree = dynamic_cast<TRightsTreeList*>(Admin().RightsTree.get()))
        SaveRightLinks(tree->GetCheckedLeafIds());
}

// The single :uid parameter serves both conditions, removing links where the profile is the child
// and where it is the parent.
void TProfilesDataList::OnBeforeDelete() {
    TBaseUserDataList::OnBeforeDelete();
    ProfilesExec(Admin(), "DELETE FROM uinherit WHERE uid = :uid OR uidp = :uid",
                 {{"uid", Variant(GetCurrentUid())}});
}

bool TProfilesDataList::CheckDeletePermit() {
    if (GetCurrentUid() != AdministratorProfileId)
        return true;
    Session().ShowMessage("TProfilesDataList.CheckDeletePermit.CannotDeleteAdminProfile", "Error",
                          TranslateTitle, "", "&OK", "0", CannotDeleteText);
    return false;
}

// ----------------------------------------------------------------------------- mapping

TMappingDataList::TMappingDataList(TAdmin& admin)
    : TBaseUserDataList(admin, KindGroup, "sgdGroupsMapping") {}

// Only rows whose utype is 21 and whose udisabled is null or not '1' are listed.
std::string TMappingDataList::GetProfileIds() {
    TLocalQuery q(&Admin().Database());
    q.SetSQL("SELECT i.uid FROM uinherit i JOIN eusers u ON u.uid = i.uid WHERE u.utype = 21 AND "
             "(u.udisabled IS NULL OR u.udisabled <> '1') AND i.uidp = :uidp");
    q.ParamByName("uidp").SetAsInteger(GetCurrentUid());
    return JoinFirstColumn(q);
}

void TMappingDataList::SetProfileLink(std::int32_t profile, bool on) {
    // The lock is taken before the group test, so even a call with no usable group holds it.
    LockOrAbort(Admin());
    const std::int32_t group = GetCurrentUid();
    if (group < 0)
        return;
    TLocalQuery check(&Admin().Database());
    check.SetSQL("SELECT uid FROM eusers WHERE uid = :uid AND utype = 21 AND (udisabled IS NULL "
                 "OR udisabled <> '1')");
    check.ParamByName("uid").SetAsInteger(profile);
    check.Open();
    // An id that is not an enabled utype 21 row is logged at level 2 and changes nothing.
    if (check.Eof()) {
        Session().Log(2, "Mapping of group " + IntToStr(group) + ": " + IntToStr(profile) +
                             " is no enabled profile; ignored", "");
        return;
    }
    // Only unlinking this one pair is refused; linking it proceeds normally.
    if (!on && profile == AdministratorProfileId && group == AdministratorsGroupId)
        return;
    // The group is marked changed even when the link already matches `on` and no statement runs.
    MarkChanged(group);
    const TSQLParams link{{"uid", Variant(profile)}, {"uidp", Variant(group)}};
    TLocalQuery exists(&Admin().Database());
    exists.SetSQL("SELECT uid FROM uinherit WHERE uidp = :uidp AND uid = :uid");
    exists.ParamByName("uid").SetAsInteger(profile);
    exists.ParamByName("uidp").SetAsInteger(group);
    exists.Open();
    // Inserts only when missing and deletes only when present, so repeating a call leaves the
    // table as it is.
    if (on && exists.Eof())
        ProfilesExec(Admin(), "INSERT INTO uinherit (uid, uidp) VALUES (:uid, :uidp)", link);
    else if (!on && !exists.Eof())
        ProfilesExec(Admin(), "DELETE FROM uinherit WHERE uidp = :uidp AND uid = :uid", link);
    RefreshCurrentRow();
}

// An unchanged name sends nothing again.
void TMappingDataList::SetProfileListControl(const std::string& name) {
    if (name == control_)
        return;
    control_ = name;
    FillProfileList();
}

// Sends image settings, then _Clear, then one "uid<|>name" item per row in name order. A null name
// gives an empty text, e.g. "12<|>".
void TMappingDataList::FillProfileList() {
    if (control_.empty())
        return;
    TUser& session = Session();
    session.AddOutput(control_ + ".ImageWidth", Variant(20));
    session.AddOutput(control_ + ".ItemHeight", Variant(20));
    session.AddOutput(control_ + ".Image", Variant("Folder"));
    TLocalQuery q(&Admin().Database());
    q.SetSQL("SELECT * FROM eusers WHERE utype = 21 AND (udisabled IS NULL OR udisabled <> '1') "
             "ORDER BY uname ");
    q.Open();
    session.AddOutput(control_ + "._Clear", Variant(std::string()));
    for (; !q.Eof(); q.Next()) {
        const TField& name = q.FieldByName("uname");
        session.AddOutput(control_ + "._AddStringID",
                          Variant(q.FieldByName("uid").AsString() + "<|>" +
                                  (name.IsNull() ? std::string() : name.AsString())));
    }
}

} // namespace eqir
