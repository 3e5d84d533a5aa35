/*
 * Event handlers of the Users and Groups frames and of the add-members dialog they share,
 * registered by event name in the three constructors at the end. Every handler goes through
 * WithAdmin, and the frame handlers also go through WithUsers or WithGroups, so nothing runs
 * unless the session passes the gate and the frame's _Init event has made its lists. The _Init
 * handler makes and binds the lists, then asks for _Init2, which selects the first row and sends
 * the fields. Adding members is a round trip: the click opens the dialog, DialogCreate fills it,
 * DialogClose stores the checked ids, and the reply event appends them. All state lives in
 * TAdmin's lists and DialogParams.
 */
#include "admin/screens/user_frames.h"

#include "admin/lists/membership_lists.h"
#include "admin/lists/users_lists.h"
#include "admin/principals/admin.h"
#include "admin/principals/admin_rows.h"
#include "admin/principals/summary_data_list.h"
#include "admin/screens/frame_support.h"
#include "app/session/user.h"
#include "data/local_query.h"
#include "platform/sysutils.h"
#include "server/session/client_commands.h"

namespace eqir {

namespace {

// These are right ids passed to CheckRight. For New, the same id guards both the click and its
// follow-up step.
constexpr std::int32_t GroupCreateRight = 20011, GroupDeleteRight = 20013;
constexpr std::int32_t GroupNestRight = 20015;
constexpr std::int32_t PersonCreateRight = 20021, PersonDeleteRight = 20023;
constexpr std::int32_t MembershipRight = 20025;

// ------------------------------------------------------------------------------ users

TUserDataList* Users(TAdmin& admin) {
    // The static cast relies on UsersInit having stored a TUserDataList in admin.Users.
    return static_cast<TUserDataList*>(admin.Users.get());
}

TGroupsForUserDataList& GroupsOfUser(TAdmin& admin) {
    return static_cast<TGroupsForUserDataList&>(*admin.GroupsForUser);
}

// The body runs only when all three lists of the Users frame exist, so events that arrive before
// FrameUsers_Init are ignored.
template <class Body> void WithUsers(TServerUser& session, Body body) {
    WithAdmin(session, [&](TUser& user, TAdmin& admin) {
        if (admin.Users && admin.GroupsForUser && admin.UserSummary)
            body(user, admin, *Users(admin));
    });
}

void UsersSummary(TAdmin& admin) {
    // The summary is built from the current user's group ids, so it must be refilled whenever that
    // member list changes or follows another user.
    admin.UserSummary->Fill(GroupsOfUser(admin).GetGroupIds(), false);
}

void UsersInit(TServerUser& session) {
    WithAdmin(session, [](TUser& user, TAdmin& admin) {
        // Each list is made and then registered under the list name that its grid is bound to. The
        // same pairs appear in AdminGrids.
        admin.GroupsForUser = std::make_unique<TGroupsForUserDataList>(admin);
        BindList(user, "GroupsForUserDataList", *admin.GroupsForUser, "sdgUsersContainedInGroups");
        admin.Users = std::make_unique<TUserDataList>(admin);
        BindList(user, "UsersDataList", *admin.Users, "sgdUsers");
        admin.UserSummary = std::make_unique<TSummaryDataList>(admin, "sgdUsersSummary");
        BindList(user, "SummaryForUserDataList", *admin.UserSummary, "sgdUsersSummary");
        for (const auto& [button, glyph] : {std::pair{"spbUsersNew", "Add"},
                                            {"spbUsersDelete", "Delete"},
                                            {"spbUsersContainedInGroupsAdd", "Add"},
                                            {"spbUsersContainedInGroupsDelete", "Delete"}})
            Out(user, std::string(button) + ".Glyph", Variant(glyph));
        // The first row is selected only in the follow-up event, after the client has set up the
        // grids bound here.
        Callback(user, "FrameUsers_Init2");
    });
}

void UsersRefresh(TServerUser& session) {
    WithUsers(session, [](TUser& user, TAdmin& admin, TUserDataList& users) {
        Out(user, "edtUsersFirstName.Text", Variant(users.GetFirstName()));
        Out(user, "edtUsersLastName.Text", Variant(users.GetLastName()));
        Out(user, "edtUsersLoginName.Text", Variant(users.GetName()));
        Out(user, "memUsersComments.Text", Variant(users.GetDescription()));
        // On the built-in administrator's row, the first, last and login name fields are disabled.
        const bool editable = users.GetCurrentUid() != AdministratorUserId;
        for (const char* field : {"edtUsersFirstName", "edtUsersLastName", "edtUsersLoginName"})
            Out(user, std::string(field) + ".Enabled", Variant(editable));
        Out(user, "chkDisabled.Checked", Variant(users.GetDisabled()));
        // The password fields show the placeholder instead of any stored value. The exit handlers
        // ignore the placeholder, so leaving these fields untouched writes nothing.
        Out(user, "edtUsersPassword.Text", Variant(PasswordPlaceholder));
        Out(user, "edtUsersVerification.Text", Variant(PasswordPlaceholder));
        // The member list must follow the current user before the summary is refilled from it.
        GroupsOfUser(admin).SetUser(users.GetCurrentUid());
        UsersSummary(admin);
        admin.UpdateListStatus(users);
        ShowReadOnly(user, admin,
                     {"spbUsersNew", "spbUsersDelete", "spbUsersContainedInGroupsAdd",
                      "spbUsersContainedInGroupsDelete"},
                     {"edtUsersFirstName", "edtUsersLastName", "edtUsersLoginName",
                      "edtUsersPassword", "edtUsersVerification", "memUsersComments"});
    });
}

void UsersInit2(TServerUser& session) {
    WithUsers(session, [&](TUser&, TAdmin&, TUserDataList& users) {
        // MoveToRow(0) runs only when there are rows. The refresh runs either way.
        if (users.RowCount() > 0)
            users.MoveToRow(0);
        UsersRefresh(session);
    });
}

void UsersReload(TServerUser& session) {
    WithUsers(session, [](TUser&, TAdmin&, TUserDataList& users) {
        // Pending changes are discarded before the reload.
        users.ClearChanges();
        users.Reload();
    });
}

void UsersRowClick(TServerUser& session) {
    WithUsers(session, [&](TUser& user, TAdmin&, TUserDataList& users) {
        // A row index outside the list refreshes nothing.
        if (RowClick(user, users, "sgdUsers"))
            UsersRefresh(session);
    });
}

/// A field exit of the Users frame: the row of the grid, then `write` with the field's text.
template <class Write> void UsersExit(TServerUser& session, const char* field, Write write) {
    WithUsers(session, [&](TUser& user, TAdmin&, TUserDataList& users) {
        // The text is read first, then the list moves to the event's grid row. The write happens
        // only when that row lies in the list, so the text lands on the row named by the event.
        const std::string text = user.GetInputStr(std::string(field) + ".Text");
        if (MoveForExit(user, users, "sgdUsers"))
            write(users, text);
    });
}

void UsersDisabled(TServerUser& session) {
    WithUsers(session, [](TUser& user, TAdmin&, TUserDataList& users) {
        // The row of the event first: the check must hold for the row that is written.
        if (!MoveForExit(user, users, "sgdUsers"))
            return;
        const bool checked = user.GetInputBool("chkDisabled.Checked");
        // Only checking the box for the administrator is refused; unchecking it is written. The
        // box is reset on the client so that it shows what is stored.
        if (users.GetCurrentUid() == AdministratorUserId && checked) {
            user.ShowMessage("TUserDataList.CheckDeletePermit.CannotDisableAdministrator", "Error",
                             TranslateTitle, "", "&OK", "0",
                             user.DictionaryWord("FrmUser.Const.5",
                                                 "Administrator account cannot be disabled."));
            Out(user, "chkDisabled.Checked", Variant(false));
            return;
        }
        // The flag is stored as the text "1" or "0".
        users.SetDisabled(checked ? "1" : "0");
    });
}

void UsersAddGroups(TServerUser& session) {
    WithUsers(session, [](TUser& user, TAdmin& admin, TUserDataList& users) {
        // The right is checked before OpenAddDialog, so a refused click moves no row.
        if (!user.CheckRight(MembershipRight, true))
            return;
        OpenAddDialog(user, admin, users, "sgdUsers",
                      TFormAddObjectDialogParams::ModeGroupsOfPerson, "",
                      "FrameUsers_spbUsersContainedInGroupsAdd_OnClick2");
        // OpenAddDialog leaves DialogOpen false when the grid row was invalid. Only an opened
        // dialog gets the row's display name, which replaces the empty name passed above.
        if (admin.DialogOpen)
            admin.DialogParams->ObjectName = users.GetDisplayName(users.CurrentGridRow());
    });
}

/// The dialog's chosen ids for a reply of `mode`, taken once; empty when there are none.
std::string TakeResult(TAdmin& admin, std::uint8_t mode) {
    // Nothing is returned while the dialog is still open, or when the reply's mode differs from
    // the mode the dialog was opened with. The exchange empties Result, so a repeated reply finds
    // no ids.
    TFormAddObjectDialogParams& params = *admin.DialogParams;
    if (admin.DialogOpen || params.Mode != mode)
        return {};
    return std::exchange(params.Result, std::string());
}

void UsersGroupsAdded(TServerUser& session) {
    WithUsers(session, [](TUser& user, TAdmin& admin, TUserDataList& users) {
        if (!user.CheckRight(MembershipRight, true))
            return;
        const std::string ids = TakeResult(admin, TFormAddObjectDialogParams::ModeGroupsOfPerson);
        if (ids.empty())
            return;
        // The user row is marked changed before its group list is edited. The summary and the list
        // status are then recomputed from the new membership.
        users.MarkChanged(users.GetCurrentUid());
        GroupsOfUser(admin).Append(ids);
        GroupsOfUser(admin).Reload();
        UsersSummary(admin);
        admin.UpdateListStatus(users);
    });
}

void UsersGroupRemoved(TServerUser& session) {
    WithUsers(session, [](TUser& user, TAdmin& admin, TUserDataList& users) {
        if (!user.CheckRight(MembershipRight, true))
            return;
        TGroupsForUserDataList& groups = GroupsOfUser(admin);
        // The row bounds come from the member list, not from the users grid.
        const auto row = InputRow(user, "sdgUsersContainedInGroups._Row", groups.Count());
        if (!row)
            return;
        users.MarkChanged(users.GetCurrentUid());
        groups.Delete(*row);
        groups.Reload();
        UsersSummary(admin);
        admin.UpdateListStatus(users);
    });
}

// ----------------------------------------------------------------------------- groups

TGroupsUsersForGroupDataList& Members(TAdmin& admin) {
    // The static cast relies on GroupsInit having stored this type in admin.UsersForGroup.
    return static_cast<TGroupsUsersForGroupDataList&>(*admin.UsersForGroup);
}

// This works like WithUsers: nothing runs until FrameGroups_Init has made all three Groups lists.
template <class Body> void WithGroups(TServerUser& session, Body body) {
    WithAdmin(session, [&](TUser& user, TAdmin& admin) {
        if (admin.Groups && admin.UsersForGroup && admin.GroupSummary)
            body(user, admin, *admin.Groups);
    });
}

// The caption embeds the current group's name. The name-exit handler calls this again so the
// caption follows an edit.
void MembersCaption(TUser& user, TBaseUserDataList& groups) {
    Out(user, "lblGroupsObjectsContainedInGroup.Caption",
        Variant(WithName(
            user.DictionaryWord("FrmGroups.Const.2", "Users/Groups Contained in the Group \"%s\":"),
            groups.GetName())));
}

void GroupsInit(TServerUser& session) {
    WithAdmin(session, [](TUser& user, TAdmin& admin) {
        admin.UsersForGroup = std::make_unique<TGroupsUsersForGroupDataList>(admin);
        BindList(user, "GroupsUsersForGroupDataList", *admin.UsersForGroup,
                 "sdgGroupsUsersContainedInGroup");
        admin.Groups = std::make_unique<TGroupsDataList>(admin);
        BindList(user, "GroupsDataList", *admin.Groups, "sgdGroups");
        // The Add button of the member grid opens a drop-down menu instead of acting directly.
        Out(user, "spbGroupsUsersContainedInGroupsAdd.DropDownMenu",
            Variant("pmiGroupsUsersContainedInGroup"));
        admin.GroupSummary = std::make_unique<TSummaryDataList>(admin, "sgdGroupsSummary");
        BindList(user, "SummaryForGroupDataList", *admin.GroupSummary, "sgdGroupsSummary");
        for (const auto& [button, glyph] : {std::pair{"spbGroupsNew", "Add"},
                                            {"spbGroupsDelete", "Delete"},
                                            {"spbGroupsUsersContainedInGroupsAdd", "Add"},
                                            {"spbGroupsUsersContainedInGroupsDelete", "Delete"}})
            Out(user, std::string(button) + ".Glyph", Variant(glyph));
        Callback(user, "FrameGroups_Init2");
    });
}

void GroupsRefresh(TServerUser& session) {
    WithGroups(session, [](TUser& user, TAdmin& admin, TBaseUserDataList& groups) {
        MembersCaption(user, groups);
        Out(user, "edtGroupsGroupName.Text", Variant(groups.GetName()));
        // The Administrators group's name cannot be edited.
        Out(user, "edtGroupsGroupName.Enabled",
            Variant(groups.GetCurrentUid() != AdministratorsGroupId));
        Out(user, "memGroupsDescription.Text", Variant(groups.GetDescription()));
        Members(admin).SetGroup(groups.GetCurrentUid());
        // The summary is filled from the current group's id alone, as text: uid 7 gives "7".
        admin.GroupSummary->Fill(std::to_string(groups.GetCurrentUid()), false);
        admin.UpdateListStatus(groups);
        ShowReadOnly(user, admin,
                     {"spbGroupsNew", "spbGroupsDelete", "spbGroupsUsersContainedInGroupsAdd",
                      "spbGroupsUsersContainedInGroupsDelete"},
                     {"edtGroupsGroupName", "memGroupsDescription"});
    });
}

void GroupsInit2(TServerUser& session) {
    WithGroups(session, [&](TUser&, TAdmin&, TBaseUserDataList& groups) {
        if (groups.RowCount() > 0)
            groups.MoveToRow(0);
        GroupsRefresh(session);
    });
}

void GroupsReload(TServerUser& session) {
    WithGroups(session, [&](TUser&, TAdmin&, TBaseUserDataList& groups) {
        // Unlike a row click, a reload discards pending changes and then re-sends every field for
        // the current row.
        groups.ClearChanges();
        groups.Reload();
        GroupsRefresh(session);
    });
}

void GroupsRowClick(TServerUser& session) {
    WithGroups(session, [&](TUser& user, TAdmin&, TBaseUserDataList& groups) {
        if (RowClick(user, groups, "sgdGroups"))
            GroupsRefresh(session);
    });
}

template <class Write> void GroupsExit(TServerUser& session, const char* field, Write write) {
    WithGroups(session, [&](TUser& user, TAdmin&, TBaseUserDataList& groups) {
        const std::string text = user.GetInputStr(std::string(field) + ".Text");
        if (MoveForExit(user, groups, "sgdGroups"))
            write(user, groups, text);
    });
}

void GroupsAddMembers(TServerUser& session, std::int32_t right, std::uint8_t mode) {
    WithGroups(session, [&](TUser& user, TAdmin& admin, TBaseUserDataList& groups) {
        if (!user.CheckRight(right, true))
            return;
        // Both menu items share one reply event. The mode stored in DialogParams tells
        // GroupsMembersAdded which right and which member kind apply.
        OpenAddDialog(user, admin, groups, "sgdGroups", mode, "",
                      "FrameGroups_mniGroupsAddUsersGroups1_OnClick2");
        if (admin.DialogOpen)
            admin.DialogParams->ObjectName = groups.GetName();
    });
}

void GroupsMembersAdded(TServerUser& session) {
    WithGroups(session, [](TUser& user, TAdmin& admin, TBaseUserDataList& groups) {
        // The right of the menu item that opened the dialog.
        const std::uint8_t mode = admin.DialogParams->Mode;
        // A dialog opened from the Users frame has this mode. Its reply belongs to
        // UsersGroupsAdded, so this handler leaves the result untouched.
        if (mode == TFormAddObjectDialogParams::ModeGroupsOfPerson)
            return;
        // ModePersons needs MembershipRight and any other mode needs GroupNestRight, the same
        // rights the two menu items checked when they opened the dialog.
        if (!user.CheckRight(mode == TFormAddObjectDialogParams::ModePersons ? MembershipRight
                                                                             : GroupNestRight,
                             true))
            return;
        const std::string ids = TakeResult(admin, mode);
        if (ids.empty())
            return;
        groups.MarkChanged(groups.GetCurrentUid());
        // The kind derived from the mode is passed along with the ids, so Append knows whether the
        // ids are persons or groups.
        Members(admin).Append(ids, TFormAddObjectDialogParams::KindOf(mode));
        Members(admin).Reload();
        admin.UpdateListStatus(groups);
    });
}

void GroupsMemberRemoved(TServerUser& session) {
    WithGroups(session, [](TUser& user, TAdmin& admin, TBaseUserDataList& groups) {
        TGroupsUsersForGroupDataList& members = Members(admin);
        const auto row = InputRow(user, "sdgGroupsUsersContainedInGroup._Row", members.Count());
        if (!row)
            return;
        // The row is validated before the right is checked, so an invalid row shows no rights
        // message. Removing a nested group needs GroupNestRight; removing a person needs
        // MembershipRight.
        if (!user.CheckRight(members.IsGroupAt(*row) ? GroupNestRight : MembershipRight, true))
            return;
        groups.MarkChanged(groups.GetCurrentUid());
        members.Delete(*row);
        members.Reload();
        admin.UpdateListStatus(groups);
    });
}

// ----------------------------------------------------------------------------- dialog

void DialogCreate(TServerUser& session) {
    WithAdmin(session, [](TUser& user, TAdmin& admin) {
        // Create events are ignored unless OpenAddDialog opened the dialog.
        if (!admin.DialogOpen)
            return;
        TFormAddObjectDialogParams& params = *admin.DialogParams;
        Out(user, "clbAddObjectDialogList.ImageWidth", Variant(13));
        Out(user, "clbAddObjectDialogList.ItemHeight", Variant(13));
        const std::string addUser =
            user.DictionaryWord("FrmAddObjectDialog.Const.1", "Add User to Group");
        struct TModeTexts {
            std::string Caption, Label;
            const char* Image;
        };
        // This table is indexed by params.Mode, so its order must follow the values of the mode
        // constants, with the last entry for ModeGroupsOfGroup.
        const TModeTexts texts[] = {
            {addUser,
             user.DictionaryWord("FrmAddObjectDialog.Const.5",
                                 "Select the user(s) you want to attach to the group \"%s\"."),
             "Person"},
            {addUser,
             user.DictionaryWord("FrmAddObjectDialog.Const.3",
                                 "Select the group(s) you want \"%s\" to be contained in."),
             "Persons"},
            {user.DictionaryWord("FrmAddObjectDialog.Const.2", "Add Group(s) to Group"),
             user.DictionaryWord("FrmAddObjectDialog.Const.4",
                                 "Select the group(s) you want to attach to the group \"%s\"."),
             "Persons"},
        };
        // A mode past ModeGroupsOfGroup would index beyond the table, so it ends the event after
        // only the list sizes were sent.
        if (params.Mode > TFormAddObjectDialogParams::ModeGroupsOfGroup)
            return;
        const TModeTexts& t = texts[params.Mode];
        Out(user, "FormAddObjectDialog.Caption", Variant(t.Caption));
        Out(user, "lblAddObjectDialogSelect.Caption",
            Variant(WithName(t.Label, params.ObjectName)));
        Out(user, "clbAddObjectDialogList.Image", Variant(t.Image));
        // The candidates are queried again each time the dialog is created.
        params.Requery();
        TLocalQuery& q = params.Candidates();
        auto text = [&q](const char* column) {
            const TField& f = q.FieldByName(column);
            // A null column becomes empty text, so first name "Ann" with a null last name gives
            // "Ann ".
            return f.IsNull() ? std::string() : f.AsString();
        };
        for (; !q.Eof(); q.Next()) {
            const std::string name = params.Mode == TFormAddObjectDialogParams::ModePersons
                                         ? text("ufirstname") + " " + text("ulastname")
                                         : text("uname");
            // Each item is sent as id and text joined by "<|>", for example "12<|>Sales".
            // DialogClose later reads CheckedItems from this list.
            Out(user, "clbAddObjectDialogList._AddStringID", Variant(text("uid") + "<|>" + name));
        }
    });
}

void DialogClose(TServerUser& session) {
    WithAdmin(session, [](TUser& user, TAdmin& admin) {
        if (!admin.DialogOpen)
            return;
        // The dialog is marked closed first, so that TakeResult in the reply event can hand out
        // Result.
        admin.DialogOpen = false;
        TFormAddObjectDialogParams& params = *admin.DialogParams;
        // Only a ModalResult of "1" (after trimming) keeps the checked items. Any other close
        // clears Result, so the reply appends nothing.
        if (Trim(user.GetInputStr("FormAddObjectDialog.ModalResult")) == "1")
            params.Result = user.GetInputStr("clbAddObjectDialogList.CheckedItems");
        else
            params.Result.clear();
    });
}

} // namespace

TFrameUsers::TFrameUsers() {
    // Each handler is registered under the event name the client sends.
    RegisterHandler("FrameUsers_Init", UsersInit);
    RegisterHandler("FrameUsers_Init2", UsersInit2);
    RegisterHandler("FrameUsers_RefreshData", UsersRefresh);
    RegisterHandler("FrameUsers_ReloadData", UsersReload);
    RegisterHandler("FrameUsers_sgdUsers_OnDLClick", UsersRowClick);
    RegisterHandler("FrameUsers_edtUsersFirstName_OnExit", [](TServerUser& s) {
        UsersExit(s, "edtUsersFirstName",
                  [](TUserDataList& u, const std::string& t) { u.SetFirstName(t); });
    });
    RegisterHandler("FrameUsers_edtUsersLastName_OnExit", [](TServerUser& s) {
        UsersExit(s, "edtUsersLastName",
                  [](TUserDataList& u, const std::string& t) { u.SetLastName(t); });
    });
    RegisterHandler("FrameUsers_edtUsersLoginName_OnExit", [](TServerUser& s) {
        UsersExit(s, "edtUsersLoginName",
                  [](TUserDataList& u, const std::string& t) { u.SetName(t); });
    });
    RegisterHandler("FrameUsers_edtUsersPassword_OnExit", [](TServerUser& s) {
        UsersExit(s, "edtUsersPassword", [](TUserDataList& u, const std::string& t) {
            // The placeholder sent by UsersRefresh means the field was left unchanged, so no
            // password is written.
            if (t != PasswordPlaceholder)
                u.SetPassword(t);
        });
    });
    RegisterHandler("FrameUsers_edtUsersVerification_OnExit", [](TServerUser& s) {
        UsersExit(s, "edtUsersVerification", [](TUserDataList& u, const std::string& t) {
            if (t != PasswordPlaceholder)
                u.SetVerification(t);
        });
    });
    RegisterHandler("FrameUsers_memUsersComments_OnExit", [](TServerUser& s) {
        UsersExit(s, "memUsersComments",
                  [](TUserDataList& u, const std::string& t) { u.SetDescription(MemoText(t)); });
    });
    RegisterHandler("FrameUsers_chkDisabled_OnChange", UsersDisabled);
    RegisterHandler("FrameUsers_spbUsersNew_OnClick", [](TServerUser& s) {
        WithUsers(s, [](TUser& user, TAdmin&, TUserDataList& users) {
            NewRow(user, users, PersonCreateRight, "FrameUsers_spbUsersNew_OnClick1");
        });
    });
    // The new row is appended only in the follow-up step that NewRow asked the client for. The
    // step is registered with the same create right.
    RegisterStep("FrameUsers_spbUsersNew_OnClick1", PersonCreateRight, [](TServerUser& s) {
        WithUsers(s, [](TUser&, TAdmin&, TUserDataList& users) { users.AppendRow(); });
    });
    RegisterHandler("FrameUsers_spbUsersDelete_OnClick", [](TServerUser& s) {
        WithUsers(s, [](TUser& user, TAdmin&, TUserDataList& users) {
            DeleteInputRow(user, users, PersonDeleteRight, "sgdUsers");
        });
    });
    RegisterHandler("FrameUsers_spbUsersContainedInGroupsAdd_OnClick", UsersAddGroups);
    // The reply step is registered with 0 and checks MembershipRight inside UsersGroupsAdded.
    RegisterStep("FrameUsers_spbUsersContainedInGroupsAdd_OnClick2", 0, UsersGroupsAdded);
    RegisterHandler("FrameUsers_spbUsersContainedInGroupsDelete_OnClick", UsersGroupRemoved);
}

TFrameGroups::TFrameGroups() {
    RegisterHandler("FrameGroups_Init", GroupsInit);
    RegisterHandler("FrameGroups_Init2", GroupsInit2);
    RegisterHandler("FrameGroups_RefreshData", GroupsRefresh);
    RegisterHandler("FrameGroups_ReloadData", GroupsReload);
    RegisterHandler("FrameGroups_sgdGroups_OnDLClick", GroupsRowClick);
    RegisterHandler("FrameGroups_edtGroupsGroupName_OnExit", [](TServerUser& s) {
        GroupsExit(s, "edtGroupsGroupName",
                   [](TUser& user, TBaseUserDataList& g, const std::string& t) {
                       g.SetName(t);
                       MembersCaption(user, g);
                   });
    });
    RegisterHandler("FrameGroups_memGroupsDescription_OnExit", [](TServerUser& s) {
        GroupsExit(s, "memGroupsDescription",
                   [](TUser&, TBaseUserDataList& g, const std::string& t) {
                       g.SetDescription(MemoText(t));
                   });
    });
    RegisterHandler("FrameGroups_spbGroupsNew_OnClick", [](TServerUser& s) {
        WithGroups(s, [](TUser& user, TAdmin&, TBaseUserDataList& groups) {
            NewRow(user, groups, GroupCreateRight, "FrameGroups_spbGroupsNew_OnClick1");
        });
    });
    RegisterStep("FrameGroups_spbGroupsNew_OnClick1", GroupCreateRight, [](TServerUser& s) {
        WithGroups(s, [](TUser&, TAdmin&, TBaseUserDataList& groups) { groups.AppendRow(); });
    });
    RegisterHandler("FrameGroups_spbGroupsDelete_OnClick", [](TServerUser& s) {
        WithGroups(s, [](TUser& user, TAdmin&, TBaseUserDataList& groups) {
            DeleteInputRow(user, groups, GroupDeleteRight, "sgdGroups");
        });
    });
    RegisterHandler("FrameGroups_mniGroupsAddUsers1_OnClick", [](TServerUser& s) {
        // Each menu item opens the dialog in its own mode under its own right. Both replies then
        // arrive at the shared step below.
        GroupsAddMembers(s, MembershipRight, TFormAddObjectDialogParams::ModePersons);
    });
    RegisterHandler("FrameGroups_mniGroupsAddGroups1_OnClick", [](TServerUser& s) {
        GroupsAddMembers(s, GroupNestRight, TFormAddObjectDialogParams::ModeGroupsOfGroup);
    });
    RegisterStep("FrameGroups_mniGroupsAddUsersGroups1_OnClick2", 0, GroupsMembersAdded);
    RegisterHandler("FrameGroups_spbGroupsUsersContainedInGroupsDelete_OnClick",
                    GroupsMemberRemoved);
}

TFormAddObjectDialog::TFormAddObjectDialog() {
    RegisterHandler("FormAddObjectDialog_OnCreate", DialogCreate);
    RegisterHandler("FormAddObjectDialog_OnClose", DialogClose);
}

} // namespace eqir
