/*
 * Server-side event handlers for the Profiles, Mapping and Folders frames, all working on the
 * shared TAdmin of the session. Each frame's Init builds its lists and trees on TAdmin, binds them
 * to client controls and asks for its Init2 callback; every later handler goes through a With*
 * helper that does nothing until those objects exist. Tree clicks toggle a node and then put the
 * current profile or group row in edit, so the new marks are posted with that row. Refresh
 * handlers re-send marks, captions and read-only states from the stored rows, and the ReloadData
 * events first drop unsaved changes.
 */
#include "admin/screens/access_frames.h"

#include "admin/lists/folder_lists.h"
#include "admin/lists/profiles_lists.h"
#include "admin/lists/rights_tree.h"
#include "admin/principals/admin.h"
#include "admin/principals/admin_rows.h"
#include "admin/principals/summary_data_list.h"
#include "admin/screens/frame_support.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "data/local_query.h"
#include "platform/sysutils.h"

namespace eqir {

namespace {

// Right ids passed to CheckRight before creating, editing or deleting a profile and before
// changing a group's profile links.
constexpr std::int32_t ProfileCreateRight = 20031, ProfileEditRight = 20033;
constexpr std::int32_t ProfileDeleteRight = 20034, MappingRight = 20040;
// The folder tree's clicks need the same right as the privileges'.
constexpr std::int32_t FolderLinkRight = ProfileEditRight;

/// Puts the list's current row in edit, if it is not, by writing its uid onto itself, so
/// that the links stored with its post count as a change of the row.
void TouchRow(TAdmin& admin, TBaseUserDataList& list) {
    // Only a row not yet in edit is touched, and the uid read before Edit is written back
    // unchanged.
    if (!list.Editing()) {
        const std::int32_t uid = list.GetCurrentUid();
        list.Query().Edit();
        list.Query().FieldByName("uid").SetAsInteger(uid);
    }
    // The status is updated in both cases, so it follows every accepted click.
    admin.UpdateListStatus(list);
}

// --------------------------------------------------------------------------- profiles

TProfilesDataList& Profiles(TAdmin& admin) {
    // Precondition: admin.Profiles was made as a TProfilesDataList, as ProfilesInit does;
    // WithProfiles checks only that it exists.
    return static_cast<TProfilesDataList&>(*admin.Profiles);
}
TRightsTreeList& RightsTree(TAdmin& admin) {
    return static_cast<TRightsTreeList&>(*admin.RightsTree);
}

// Runs body only once ProfilesInit has created both the profile list and the rights tree; events
// that arrive earlier are dropped without output.
template <class Body> void WithProfiles(TServerUser& session, Body body) {
    WithAdmin(session, [&](TUser& user, TAdmin& admin) {
        if (admin.Profiles && admin.RightsTree)
            body(user, admin, Profiles(admin));
    });
}

void TreeState(TUser& user, TProfilesDataList& profiles) {
    // The tree is usable only while there is a current profile with a non-empty name; otherwise it
    // is disabled and drawn in the button-face colour.
    const bool named = profiles.RowCount() > 0 && !profiles.GetName().empty();
    Out(user, "trvProfilesPrivilegesForProfile.Enabled", Variant(named));
    Out(user, "trvProfilesPrivilegesForProfile.Color",
        Variant(named ? WindowColor : ButtonFaceColor));
}

void PrivilegesCaption(TUser& user, TAdmin& admin, TProfilesDataList& profiles) {
    // With no profiles the caption is the plain word; otherwise the %s of the translated pattern
    // takes the current profile's name.
    const std::string caption =
        profiles.RowCount() == 0
            ? user.DictionaryWord("FrmProfiles.Const.3", "Privilege")
            : WithName(user.DictionaryWord("FrmProfiles.Const.2", "Privileges for \"%s\":"),
                       profiles.GetName());
    Out(user, "lblProfilesObjectsContainedInProfile.Caption", Variant(caption));
    admin.UpdateListStatus(profiles);
}

void PrivilegeDescription(TUser& user, TAdmin& admin) {
    Out(user, "lblProfilesPrivilegeDescription.Caption",
        Variant(user.DictionaryWord("FrmProfiles.Const.4", "Description Of Privilege") + ":"));
    // The memo shows the text of the node selected in the rights tree, so this must run after any
    // change of selection or of loaded checks.
    Out(user, "memProfilesPrivilegeDescription.Text", Variant(RightsTree(admin).SelectedText()));
}

// Re-sends every control of the profile frame from the current row; row clicks, reloads, appends
// and deletes all end here.
void ProfilesRefresh(TServerUser& session) {
    WithProfiles(session, [](TUser& user, TAdmin& admin, TProfilesDataList& profiles) {
        const bool rows = profiles.RowCount() > 0;
        Out(user, "edtProfilesName.Enabled", Variant(rows));
        Out(user, "memProfilesDescription.Enabled", Variant(rows));
        TreeState(user, profiles);
        Out(user, "edtProfilesName.Text", Variant(profiles.GetName()));
        // This second write of the name field's Enabled overrides the first: the administrator
        // profile's name cannot be edited, though its description stays enabled.
        Out(user, "edtProfilesName.Enabled",
            Variant(rows && profiles.GetCurrentUid() != AdministratorProfileId));
        Out(user, "memProfilesDescription.Text", Variant(profiles.GetDescription()));
        // The tree's marks are reloaded from the current profile's stored right ids, so switching
        // rows never carries marks over.
        RightsTree(admin).LoadChecks(profiles.GetRightIds(), profiles.GetCurrentUid());
        PrivilegeDescription(user, admin);
        PrivilegesCaption(user, admin, profiles);
        ShowReadOnly(user, admin, {"spbProfilesNew", "spbProfilesDelete"},
                     {"edtProfilesName", "memProfilesDescription"});
    });
}

// Registered both as a frame event and as the tree's own user handler; keeps the description memo
// in step with the node the tree moves to.
void ProfilesChangeNode(TServerUser& session) {
    WithProfiles(session, [](TUser& user, TAdmin& admin, TProfilesDataList&) {
        RightsTree(admin).OnChangeNode();
        PrivilegeDescription(user, admin);
    });
}

void ProfilesTreeClick(TServerUser& session) {
    WithProfiles(session, [](TUser& user, TAdmin& admin, TProfilesDataList& profiles) {
        TRightsTreeList& tree = RightsTree(admin);
        const Te3_TreeNodeServer* node = tree.Selected;
        // The administrator profile's user-management rights, ids from FirstUserManagementRight to
        // LastUserManagementRight inclusive, cannot be toggled.
        const bool fixed = profiles.GetCurrentUid() == AdministratorProfileId && node &&
                           node->Id >= FirstUserManagementRight &&
                           node->Id <= LastUserManagementRight;
        // All four are evaluated on every click, so the rights message shows on any click.
        const bool selected = node && node != &tree && !fixed;
        const bool icon = user.GetInputBool("trvProfilesPrivilegesForProfile.IsIconClick");
        const bool writable = !admin.ReadOnly;
        const bool right = user.CheckRight(ProfileEditRight, true);
        // Toggling needs a real node (not the tree itself), a click on the node's icon, a writable
        // session, the edit right and at least one profile row.
        if (!(selected && icon && writable && right) || profiles.RowCount() == 0)
            return;
        // The node is toggled first; TouchRow then marks the profile row as changed so the toggle
        // is saved with it.
        tree.ToggleNode(tree.Selected);
        TouchRow(admin, profiles);
    });
}

// First init step: builds the profile list and rights tree on the shared admin, then asks the
// client to call back FrameProfiles_Init2 for the first display.
void ProfilesInit(TServerUser& session) {
    WithAdmin(session, [](TUser& user, TAdmin& admin) {
        Out(user, "edtProfilesName.Enabled", Variant(false));
        Out(user, "memProfilesDescription.Enabled", Variant(false));
        // Called only for the lookup; the returned text is not used here.
        user.DictionaryWord("FrmUser.Const.4", "Administrator profile cannot be deleted.");
        admin.Profiles = std::make_unique<TProfilesDataList>(admin);
        BindList(user, "ProfilesDataList", *admin.Profiles, "sgdProfiles");
        Out(user, "spbProfilesNew.Glyph", Variant("Add"));
        Out(user, "spbProfilesDelete.Glyph", Variant("Delete"));
        admin.RightsTree = Te3_TreeViewServer::Create<TRightsTreeList>(
            user, "trvProfilesPrivilegesForProfile", admin);
        user.SetUserHandler("trvProfilesPrivilegesForProfile_OnChangeNode", ProfilesChangeNode);
        Callback(user, "FrameProfiles_Init2");
    });
}

void ProfilesInit2(TServerUser& session) {
    WithProfiles(session, [&](TUser&, TAdmin&, TProfilesDataList& profiles) {
        // With rows the first profile is made current before the refresh; with none the refresh
        // shows the empty state.
        if (profiles.RowCount() > 0)
            profiles.MoveToRow(0);
        ProfilesRefresh(session);
    });
}

// ---------------------------------------------------------------------------- mapping

TMappingDataList& Mapping(TAdmin& admin) {
    // Precondition: admin.Mapping holds a TMappingDataList, as MappingInit sets it.
    return static_cast<TMappingDataList&>(*admin.Mapping);
}

template <class Body> void WithMapping(TServerUser& session, Body body) {
    WithAdmin(session, [&](TUser& user, TAdmin& admin) {
        // Both the group list and its summary must exist, since showing a group refills the
        // summary.
        if (admin.Mapping && admin.MappingSummary)
            body(user, admin, Mapping(admin));
    });
}

void MappingShowGroup(TUser& user, TAdmin& admin, TMappingDataList& mapping) {
    Out(user, "lblMappingAssignedProfiles.Caption",
        Variant(WithName(
            user.DictionaryWord("FrmMapping.Const.1", "Assigned Profiles for Group \"%s\":"),
            mapping.GetName())));
    // The checks come from the group's stored profile links, replacing whatever the client shows.
    Out(user, "clbMappingProfilesForGroupList.CheckedItems", Variant(mapping.GetProfileIds()));
    // The summary is rebuilt for the current group alone, with its persons: group 60001 is filled
    // from the list "60001".
    admin.MappingSummary->Fill(std::to_string(mapping.GetCurrentUid()), true);
    admin.UpdateListStatus(mapping);
    // The profile list is enabled only while there is a group to link to.
    Out(user, "clbMappingProfilesForGroupList.Enabled", Variant(mapping.RowCount() > 0));
}

void MappingRefresh(TServerUser& session) {
    WithMapping(session, [](TUser& user, TAdmin& admin, TMappingDataList& mapping) {
        // Rows are reloaded and the profile list refilled before the current group is shown again.
        mapping.Reload();
        mapping.FillProfileList();
        MappingShowGroup(user, admin, mapping);
        if (admin.ReadOnly)
            Out(user, "clbMappingProfilesForGroupList.ReadOnly", Variant(true));
    });
}

void MappingClickCheck(TServerUser& session) {
    WithMapping(session, [](TUser& user, TAdmin& admin, TMappingDataList& mapping) {
        // The row comes from the event, not from the list's current position; when InputRow yields
        // none the click is ignored.
        const auto row = InputRow(user, "sgdGroupsMapping._Row", mapping.RowCount());
        if (!row)
            return;
        // The group of the event's row is the one checked and written.
        mapping.MoveToRow(*row);
        const auto profile =
            TryStrToInt(Trim(user.GetInputStr("clbMappingProfilesForGroupList.SelectedID")));
        const bool right = user.CheckRight(MappingRight, true);
        // The administrator profile stays linked to the administrators group: that one pair cannot
        // be changed.
        const bool fixed = profile && *profile == AdministratorProfileId &&
                           mapping.GetCurrentUid() == AdministratorsGroupId;
        // On refusal the stored links are sent back, undoing the tick the client already shows; a
        // SelectedID that is not a number is refused the same way.
        if (!right || fixed || !profile) {
            Out(user, "clbMappingProfilesForGroupList.CheckedItems",
                Variant(mapping.GetProfileIds()));
            return;
        }
        // SelectedState is the new check state of the clicked profile: true links it to the group,
        // false unlinks it.
        mapping.SetProfileLink(*profile,
                               user.GetInputBool("clbMappingProfilesForGroupList.SelectedState"));
        // The summary is refilled at once so the privileges it lists follow the new link.
        admin.MappingSummary->Fill(std::to_string(mapping.GetCurrentUid()), true);
        admin.UpdateListStatus(mapping);
    });
}

void MappingInit(TServerUser& session) {
    WithAdmin(session, [](TUser& user, TAdmin& admin) {
        auto mapping = std::make_unique<TMappingDataList>(admin);
        BindList(user, "MappingDataList", *mapping, "sgdGroupsMapping");
        // The mapping list gets its grid and profile-list control before it is stored on admin.
        mapping->SetProfileListControl("clbMappingProfilesForGroupList");
        admin.Mapping = std::move(mapping);
        // The summary grid is given its control name and then bound under its own list name.
        admin.MappingSummary = std::make_unique<TSummaryDataList>(admin, "sgdMappingSummary");
        BindList(user, "SummaryForMappingDataList", *admin.MappingSummary, "sgdMappingSummary");
        user.DictionaryWord("FrmMapping.Const.1", "Assigned Profiles for Group \"%s\":");
        Callback(user, "FrameMapping_Init2");
    });
}

// ---------------------------------------------------------------------------- folders

TFolderGroupsDataList& FolderGroups(TAdmin& admin) {
    return static_cast<TFolderGroupsDataList&>(*admin.FolderGroups);
}
TFoldersTreeList& FolderTree(TAdmin& admin) {
    return static_cast<TFoldersTreeList&>(*admin.FolderAccessTree);
}

// Folder handlers need the group list and both trees; the casts in FolderGroups, FolderTree and
// FoldersShowGroup rely on FoldersInit having made exactly these types.
template <class Body> void WithFolders(TServerUser& session, Body body) {
    WithAdmin(session, [&](TUser& user, TAdmin& admin) {
        if (admin.FolderGroups && admin.FolderAccessTree && admin.FolderSummaryTree)
            body(user, admin, FolderGroups(admin));
    });
}

void FoldersShowGroup(TUser& user, TAdmin& admin, TFolderGroupsDataList& groups) {
    Out(user, "lblAssignedFolders.Caption",
        Variant(WithName(
            user.DictionaryWord("FrmFolders.Const.1", "Assigned Folders for Group \"%s\":"),
            groups.GetName())));
    // The summary tree is loaded only when the session's options enable the folder manager;
    // otherwise it is left untouched.
    if (user.Options && user.Options->FolderManager)
        static_cast<TFoldersSummaryTree&>(*admin.FolderSummaryTree)
            .LoadForGroup(groups.GetCurrentUid());
    admin.UpdateListStatus(groups);
}

void FoldersRowClick(TServerUser& session) {
    WithFolders(session, [](TUser& user, TAdmin& admin, TFolderGroupsDataList& groups) {
        // A click that RowClick rejects leaves the caption, summary and marks as they were.
        if (!RowClick(user, groups, "sgdGroupsFolders"))
            return;
        FoldersShowGroup(user, admin, groups);
        // The tree's marks are loaded from the newly current group's stored folder ids.
        FolderTree(admin).LoadChecks(groups.GetFolderIds());
    });
}

void FoldersRefresh(TServerUser& session) {
    WithFolders(session, [](TUser& user, TAdmin& admin, TFolderGroupsDataList& groups) {
        groups.Reload();
        FoldersShowGroup(user, admin, groups);
        // The marks follow the stored links: stale marks would be stored again by the next
        // click's post, undoing a Revert All.
        FolderTree(admin).LoadChecks(groups.GetFolderIds());
        if (admin.ReadOnly)
            Out(user, "trvFoldersForGroup.ReadOnly", Variant(true));
    });
}

void FoldersChangeNode(TServerUser& session) {
    WithFolders(session, [](TUser&, TAdmin& admin, TFolderGroupsDataList&) {
        FolderTree(admin).OnChangeNode();
    });
}

void FoldersTreeClick(TServerUser& session) {
    WithFolders(session, [](TUser& user, TAdmin& admin, TFolderGroupsDataList& groups) {
        TFoldersTreeList& tree = FolderTree(admin);
        const Te3_TreeNodeServer* node = tree.Selected;
        // The templates folder and the tree itself cannot be toggled; unlike the profile tree, no
        // group is exempt.
        const bool selected = node && node != &tree && node->Id != TemplatesFolderId;
        const bool icon = user.GetInputBool("trvFoldersForGroup.IsIconClick");
        const bool writable = !admin.ReadOnly;
        const bool right = user.CheckRight(FolderLinkRight, true);
        // Same gate as the profile tree: icon click, writable session, FolderLinkRight and at
        // least one group row.
        if (!(selected && icon && writable && right) || groups.RowCount() == 0)
            return;
        tree.ToggleNode(tree.Selected);
        TouchRow(admin, groups);
    });
}

// Builds the group list, the summary tree and the checkable tree, then asks for Init2, which fires
// a row click so the first group is shown.
void FoldersInit(TServerUser& session) {
    WithAdmin(session, [](TUser& user, TAdmin& admin) {
        admin.FolderGroups = std::make_unique<TFolderGroupsDataList>(admin);
        BindList(user, "FolderGroupsDataList", *admin.FolderGroups, "sgdGroupsFolders");
        admin.FolderSummaryTree =
            Te3_TreeViewServer::Create<TFoldersSummaryTree>(user, "trvFoldersSummary");
        admin.FolderAccessTree =
            Te3_TreeViewServer::Create<TFoldersTreeList>(user, "trvFoldersForGroup");
        user.SetUserHandler("trvFoldersForGroup_OnChangeNode", FoldersChangeNode);
        // Called only for the lookup; the returned text is not used here.
        user.DictionaryWord("FrmFolders.Const.1", "Assigned Folders for Group \"%s\":");
        Callback(user, "FrameFolders_Init2");
    });
}

} // namespace

// Binds each FrameProfiles event name to its handler; these names are the ones the client sends.
TFrameProfiles::TFrameProfiles() {
    RegisterHandler("FrameProfiles_Init", ProfilesInit);
    RegisterHandler("FrameProfiles_Init2", ProfilesInit2);
    RegisterHandler("FrameProfiles_RefreshData", ProfilesRefresh);
    // Unlike RefreshData, which only re-sends the current state, ReloadData drops the list's
    // unsaved changes and reloads before refreshing.
    RegisterHandler("FrameProfiles_ReloadData", [](TServerUser& s) {
        WithProfiles(s, [&](TUser&, TAdmin&, TProfilesDataList& profiles) {
            profiles.ClearChanges();
            profiles.Reload();
            ProfilesRefresh(s);
        });
    });
    RegisterHandler("FrameProfiles_sgdProfiles_OnDLClick", [](TServerUser& s) {
        WithProfiles(s, [&](TUser& user, TAdmin&, TProfilesDataList& profiles) {
            if (RowClick(user, profiles, "sgdProfiles"))
                ProfilesRefresh(s);
        });
    });
    RegisterHandler("FrameProfiles_edtProfilesName_OnExit", [](TServerUser& s) {
        WithProfiles(s, [](TUser& user, TAdmin& admin, TProfilesDataList& profiles) {
            // The field's text is taken from the event before MoveForExit; nothing is written when
            // MoveForExit returns false.
            const std::string text = user.GetInputStr("edtProfilesName.Text");
            if (!MoveForExit(user, profiles, "sgdProfiles"))
                return;
            profiles.SetName(text);
            // After a rename the tree state and caption are redone, since both depend on the name.
            TreeState(user, profiles);
            PrivilegesCaption(user, admin, profiles);
        });
    });
    RegisterHandler("FrameProfiles_memProfilesDescription_OnExit", [](TServerUser& s) {
        WithProfiles(s, [](TUser& user, TAdmin&, TProfilesDataList& profiles) {
            const std::string text = user.GetInputStr("memProfilesDescription.Text");
            if (MoveForExit(user, profiles, "sgdProfiles"))
                profiles.SetDescription(MemoText(text));
        });
    });
    RegisterHandler("FrameProfiles_spbProfilesNew_OnClick", [](TServerUser& s) {
        WithProfiles(s, [](TUser& user, TAdmin&, TProfilesDataList& profiles) {
            // The second step, registered below with the same right, appends the row and refreshes
            // the frame.
            NewRow(user, profiles, ProfileCreateRight, "FrameProfiles_spbProfilesNew_OnClick1");
        });
    });
    RegisterStep("FrameProfiles_spbProfilesNew_OnClick1", ProfileCreateRight, [](TServerUser& s) {
        WithProfiles(s, [&](TUser&, TAdmin&, TProfilesDataList& profiles) {
            profiles.AppendRow();
            ProfilesRefresh(s);
        });
    });
    RegisterHandler("FrameProfiles_spbProfilesDelete_OnClick", [](TServerUser& s) {
        WithProfiles(s, [&](TUser& user, TAdmin&, TProfilesDataList& profiles) {
            // The frame is refreshed only after a delete that DeleteInputRow reports as done.
            if (DeleteInputRow(user, profiles, ProfileDeleteRight, "sgdProfiles"))
                ProfilesRefresh(s);
        });
    });
    RegisterHandler("FrameProfiles_trvProfilesPrivilegesForProfile_OnChangeNode",
                    ProfilesChangeNode);
    RegisterHandler("FrameProfiles_trvProfilesPrivilegesForProfile_OnClick", ProfilesTreeClick);
}

// Init2 shows the current group without reloading, since MappingInit has just built the list.
TFrameMapping::TFrameMapping() {
    RegisterHandler("FrameMapping_Init", MappingInit);
    RegisterHandler("FrameMapping_Init2", [](TServerUser& s) {
        WithMapping(s, [](TUser& user, TAdmin& admin, TMappingDataList& mapping) {
            MappingShowGroup(user, admin, mapping);
        });
    });
    RegisterHandler("FrameMapping_RefreshData", MappingRefresh);
    // Unsaved link changes are cleared first; MappingRefresh then reloads rows and the profile
    // list.
    RegisterHandler("FrameMapping_ReloadData", [](TServerUser& s) {
        WithMapping(s, [&](TUser&, TAdmin&, TMappingDataList& mapping) {
            mapping.ClearChanges();
            MappingRefresh(s);
        });
    });
    RegisterHandler("FrameMapping_sgdGroupsMapping_OnDLClick", [](TServerUser& s) {
        WithMapping(s, [](TUser& user, TAdmin& admin, TMappingDataList& mapping) {
            if (RowClick(user, mapping, "sgdGroupsMapping"))
                MappingShowGroup(user, admin, mapping);
        });
    });
    RegisterHandler("FrameMapping_clbMappingProfilesForGroupList_OnClickCheck", MappingClickCheck);
}

// Init2 calls back the row-click event, so the first display runs through FoldersRowClick like a
// user's click.
TFrameFolders::TFrameFolders() {
    RegisterHandler("FrameFolders_Init", FoldersInit);
    RegisterHandler("FrameFolders_Init2", [](TServerUser& s) {
        WithFolders(s, [](TUser& user, TAdmin&, TFolderGroupsDataList&) {
            Callback(user, "FrameFolders_sgdGroupsFolders_OnDLClick");
        });
    });
    RegisterHandler("FrameFolders_sgdGroupsFolders_OnDLClick", FoldersRowClick);
    RegisterHandler("FrameFolders_RefreshData", FoldersRefresh);
    // Drops unsaved folder link changes, then FoldersRefresh reloads rows and re-marks the tree.
    RegisterHandler("FrameFolders_ReloadData", [](TServerUser& s) {
        WithFolders(s, [&](TUser&, TAdmin&, TFolderGroupsDataList& groups) {
            groups.ClearChanges();
            FoldersRefresh(s);
        });
    });
    RegisterHandler("FrameFolders_trvFoldersForGroup_OnChangeNode", FoldersChangeNode);
    RegisterHandler("FrameFolders_trvFoldersForGroup_OnClick", FoldersTreeClick);
}

} // namespace eqir
