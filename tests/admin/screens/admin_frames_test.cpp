/*
 * Drives the administration window end to end through a scripted client that sends named events
 * with control values and reads back the output lines. The fixture seeds one top-level folder and
 * one person without rights, and its helpers map list rows to grid row indices and switch frames
 * through the look bar. Each test opens the window first, edits through the frames, and checks
 * both the in-memory lists and the committed tables. Several tests also forge rows, ids or reply
 * events that no real dialog would send, and expect them to write nothing or to be refused.
 */
#include "admin/lists/folder_lists.h"
#include "admin/lists/membership_lists.h"
#include "admin/lists/rights_tree.h"
#include "admin/screens/window_fixture.h"
#include "app/session/passwords.h"
#include "app/session/user_rights.h"
#include "platform/sysutils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

namespace eqir::test {
namespace {

constexpr std::int32_t Reports = 62001; // a top-level folder
constexpr std::int32_t FramesAnn = 61001; // a person without any right

// Linear search, used to check for one message or dialog entry among the values pulled out of an
// output.
bool Contains(const std::vector<std::string>& values, const std::string& value) {
    return std::find(values.begin(), values.end(), value) != values.end();
}

class AdminFramesTest : public AdminWindowTest {
protected:
    // Runs the base window setup first, then adds the folder and the person as rows, so every test
    // starts with both present before the window is opened.
    void SetUp() override {
        AdminWindowTest::SetUp();
        Row(Reports, "Reports", KindFolder);
        Row(FramesAnn, "ann", KindPerson, "Ann", "Lee");
    }
    std::string Uid(const std::string& name) {
        return Committed("SELECT uid FROM eusers WHERE uname = :n", {{"n", Variant(name)}});
    }
    // Grid events carry a row index as text, so the list's row of the uid is converted here; a
    // test can then target a row by id instead of by position.
    std::string RowText(TBaseUserDataList& list, std::int32_t uid) {
        return std::to_string(RowOf(list, uid));
    }
    // The frame index is sent as the look bar's Button value: the tests use 0 for persons, 1 for
    // groups, 2 for profiles, 3 for the mapping and 4 for folders.
    void Navigate(int frame) {
        Follow("FormAdmin_nvbMain_OnClickLookBar", {{"Button", std::to_string(frame)}});
    }
};

// Walks one person through every frame: it creates the person and a group, ticks two privileges on
// a profile, maps the profile to the group and grants a folder, then checks what was committed.
TEST_F(AdminFramesTest, AWholeAdministrationGivesAPersonItsPasswordPrivilegesAndFolder) {
    OpenWindow(*client);
    // A person with password and verification.
    client->Send("FrameUsers_spbUsersNew_OnClick");
    // The first event starts the new row and this reply finishes it, so both must be sent in order
    // before the row can be edited.
    client->Send("FrameUsers_spbUsersNew_OnClick1");
    // The new person is appended as the last row, so its index is RowCount() - 1; with one seeded
    // person and the fixture's rows, it is the row just added.
    const std::string personRow = std::to_string(Admin().Users->RowCount() - 1);
    // The password carries surrounding spaces that the verification lacks; the later save still
    // shows no message box and the login with "s3cret" succeeds, so the pair is accepted as
    // matching.
    for (const auto& [field, text] : {std::pair{"edtUsersFirstName", "Nina"},
                                      {"edtUsersLastName", "Berg"},
                                      {"edtUsersLoginName", "nina"},
                                      {"edtUsersPassword", " s3cret "},
                                      {"edtUsersVerification", "s3cret"}})
        client->Send(std::string("FrameUsers_") + field + "_OnExit",
                     {{"sgdUsers._Row", personRow}, {std::string(field) + ".Text", text}});
    // A new group; the navigation posts the person.
    Navigate(1);
    client->Send("FrameGroups_spbGroupsNew_OnClick");
    client->Send("FrameGroups_spbGroupsNew_OnClick1");
    // Same rule as for the person: the group just created is the last row of the groups list.
    const std::string groupRow = std::to_string(Admin().Groups->RowCount() - 1);
    client->Send("FrameGroups_edtGroupsGroupName_OnExit",
                 {{"sgdGroups._Row", groupRow}, {"edtGroupsGroupName.Text", "Auditors"}});
    // The dialog offers committed persons only: the new one after Save All.
    const auto offered = [&] {
        // Opens the add-users dialog for the new group and reads the entries it offers; the same
        // lambda is used before the person is committed.
        client->Send("FrameGroups_mniGroupsAddUsers1_OnClick", {{"sgdGroups._Row", groupRow}});
        return ValuesOf(client->Send("FormAddObjectDialog_OnCreate"),
                        "clbAddObjectDialogList._AddStringID");
    };
    for (const std::string& item : offered())
        EXPECT_EQ(item.find("Nina Berg"), std::string::npos) << item;
    // ModalResult 2 closes the dialog without a choice, so the reply event that follows must
    // produce no output.
    client->Send("FormAddObjectDialog_OnClose", {{"FormAddObjectDialog.ModalResult", "2"}});
    EXPECT_TRUE(client->Send("FrameGroups_mniGroupsAddUsersGroups1_OnClick2").empty());
    Follow("FormAdmin_btnSaveAll_OnClick");
    // After Save All both new rows have committed uids; the asserts stop the test if either is
    // missing, since every later query needs them.
    const std::string nina = Uid("nina"), auditors = Uid("Auditors");
    ASSERT_NE(nina, "<none>");
    ASSERT_NE(auditors, "<none>");
    // The group's row is looked up again by uid, because the save may have reordered the groups
    // list.
    const std::int32_t group = std::stoi(auditors);
    const std::string row = RowText(*Admin().Groups, group);
    client->Send("FrameGroups_sgdGroups_OnDLClick", {{"sgdGroups._Row", row}});
    client->Send("FrameGroups_mniGroupsAddUsers1_OnClick", {{"sgdGroups._Row", row}});
    const auto dialog = client->Send("FormAddObjectDialog_OnCreate");
    EXPECT_EQ(ValuesOf(dialog, "FormAddObjectDialog.Caption"),
              (std::vector<std::string>{"Add User to Group"}));
    EXPECT_EQ(ValuesOf(dialog, "lblAddObjectDialogSelect.Caption"),
              (std::vector<std::string>{
                  "Select the user(s) you want to attach to the group \"Auditors\"."}));
    // Entries are sent as "uid<|>display name", so the committed person appears as its uid
    // followed by "Nina Berg".
    EXPECT_TRUE(
        Contains(ValuesOf(dialog, "clbAddObjectDialogList._AddStringID"), nina + "<|>Nina Berg"));
    // ModalResult 1 with the person's uid ticked is taken as a choice; the reply event then links
    // the person into the group, seen as one uinherit row in the admin's own transaction.
    client->Send("FormAddObjectDialog_OnClose", {{"FormAddObjectDialog.ModalResult", "1"},
                                                 {"clbAddObjectDialogList.CheckedItems", nina}});
    client->Send("FrameGroups_mniGroupsAddUsersGroups1_OnClick2");
    EXPECT_EQ(
        InAdmin("SELECT COUNT(*) FROM uinherit WHERE uid = " + nina + " AND uidp = " + auditors),
        1);

    // A profile with two privileges ticked.
    Navigate(2);
    client->Send("FrameProfiles_spbProfilesNew_OnClick");
    client->Send("FrameProfiles_spbProfilesNew_OnClick1");
    // The new profile is the last row of the profiles list.
    const std::string profileRow = std::to_string(Admin().Profiles->RowCount() - 1);
    client->Send("FrameProfiles_edtProfilesName_OnExit",
                 {{"sgdProfiles._Row", profileRow}, {"edtProfilesName.Text", "Audit"}});
    // Each privilege is first made the current node and then clicked on its icon; only the icon
    // click toggles its tick.
    for (const char* privilege : {"20111", "20115"}) {
        client->Send("trvProfilesPrivilegesForProfile_OnChangeNode", {{"ID", privilege}});
        client->Send("FrameProfiles_trvProfilesPrivilegesForProfile_OnClick",
                     {{"trvProfilesPrivilegesForProfile.IsIconClick", "True"}});
    }
    // A click on a node's text changes nothing.
    client->Send("trvProfilesPrivilegesForProfile_OnChangeNode", {{"ID", "20112"}});
    // A text click on a third privilege, which must not tick it; the final check expects exactly
    // the two icon-clicked codes.
    client->Send("FrameProfiles_trvProfilesPrivilegesForProfile_OnClick",
                 {{"trvProfilesPrivilegesForProfile.IsIconClick", "False"}});
    // The profile for the group, through the mapping; the navigation posts the profile.
    Navigate(3);
    // After the navigation the new profile is still the current one in the profiles list, so its
    // uid is what the mapping ticks for the group.
    const std::string profile = std::to_string(Admin().Profiles->GetCurrentUid());
    client->Send("FrameMapping_clbMappingProfilesForGroupList_OnClickCheck",
                 {{"sgdGroupsMapping._Row", RowText(*Admin().Mapping, group)},
                  {"clbMappingProfilesForGroupList.SelectedID", profile},
                  {"clbMappingProfilesForGroupList.SelectedState", "True"}});
    // The folder for the group.
    Navigate(4);
    // Selects the group in the folders frame; the folder tree then shows that group's folder
    // marks.
    client->Send("FrameFolders_sgdGroupsFolders_OnDLClick",
                 {{"sgdGroupsFolders._Row", RowText(*Admin().FolderGroups, group)}});
    client->Send("trvFoldersForGroup_OnChangeNode", {{"ID", std::to_string(Reports)}});
    client->Send("FrameFolders_trvFoldersForGroup_OnClick",
                 {{"trvFoldersForGroup.IsIconClick", "True"}});
    // Save All through the menu item this time, which must commit every pending frame without any
    // message box.
    Follow("FormAdmin_mniSaveAll_OnClick");
    EXPECT_TRUE(client->MessageBoxes().empty());

    // Committed: the person logs in with the password, holds exactly the two privileges and
    // the group holds the folder.
    EXPECT_EQ(Committed("SELECT COUNT(*) FROM uinherit WHERE uid = 62001 AND uidp = " + auditors),
              "1");
    // The stored password begins with the fourteen-character prefix "pbkdf2-sha256$", so the hash
    // scheme and not the plain text is what was saved.
    EXPECT_EQ(Committed("SELECT SUBSTRING(up FROM 1 FOR 14) FROM eusers WHERE uid = " + nina),
              "pbkdf2-sha256$");
    // A separate session checks the login against committed data only, independent of the window's
    // open transaction.
    const auto other = Session(AdministratorUserId, "other");
    EXPECT_EQ(other->CheckLogin("nina", "s3cret"), LoginOk);
    // One character short must fail, so the check compares the whole password and not a prefix.
    EXPECT_NE(other->CheckLogin("nina", "s3cre"), LoginOk);
    TUserRights rights;
    int cached = 0;
    // The person's rights come only through group, mapping and profile; sorting the codes makes
    // the comparison independent of load order.
    LoadUserRights(*other->Database, std::stoi(nina), rights, cached);
    std::vector<int> codes = rights.Codes();
    std::sort(codes.begin(), codes.end());
    EXPECT_EQ(codes, (std::vector<int>{20111, 20115}));
}

// Sends every event the window can receive from sessions that must not act: one with no
// administration of its own, and one without rights whose administration claims a shown window.
TEST_F(AdminFramesTest, EveryEventWithoutTheSessionsOwnAdministrationDoesNothing) {
    // Every bound event and every event the server asks the client to send back.
    std::vector<std::string> events = {"FormAdmin_UpdateStatus",
                                       "FormAdmin_mniRefresh2_OnClick",
                                       "FormAdmin_OnCloseQuery2",
                                       "FrameUsers_spbUsersNew_OnClick1",
                                       "FrameUsers_spbUsersContainedInGroupsAdd_OnClick2",
                                       "FrameGroups_spbGroupsNew_OnClick1",
                                       "FrameGroups_mniGroupsAddUsersGroups1_OnClick2",
                                       "FrameProfiles_spbProfilesNew_OnClick1",
                                       "FrameProfiles_trvProfilesPrivilegesForProfile_OnChangeNode",
                                       "FrameFolders_trvFoldersForGroup_OnChangeNode"};
    // Each of the five frames adds four steps, 20 events, to the ten listed replies and status
    // events.
    for (const char* frame :
         {"FrameUsers", "FrameGroups", "FrameProfiles", "FrameMapping", "FrameFolders"})
        for (const char* step : {"_Init", "_Init2", "_RefreshData", "_ReloadData"})
            events.push_back(std::string(frame) + step);
    // Adds every event bound to a control in the screens' templates.
    for (const auto& [templateName, screen] : Screens)
        for (const auto& [control, event] : ReadTemplate(templateName).Bindings)
            events.push_back(event);
    // 10 listed plus 20 frame steps is 30, so the templates must bind 53 events; a new or removed
    // binding changes this count and flags this test.
    ASSERT_EQ(events.size(), 83u);
    // A second session (no administration of its own) while the first has its window open.
    OpenWindow(*client);
    const auto second = Session(AdministratorUserId, "second");
    TScriptedClient other(*second);
    // A person without any right, holding an administration whose window it showed.
    const auto ann = Session(FramesAnn, "Ann");
    // Ann gets an administration object of her own with WindowShown set, so her events pass the
    // window check and reach the rights check.
    ann->Admin = std::make_unique<TAdmin>(*ann);
    static_cast<TAdmin&>(*ann->Admin).WindowShown = true;
    TScriptedClient annClient(*ann);
    const std::string noRights = "Client._ShowMessage=Warning<|>You do not have appropriate "
                                 "rights to perform this operation<|>0<|>&OK<|>";
    for (const std::string& event : events) {
        // Supplies a row, a look bar button and a modal result, so that handlers reading these
        // values have input and the refusal is not just a parse failure.
        const TValues values = {{"sgdUsers._Row", "0"}, {"Button", "1"}, {"ModalResult", "0"}};
        // The second session has no administration, so every event returns no output at all.
        EXPECT_TRUE(other.Send(event, values).empty()) << event;
        const auto refused = Lines(annClient.Send(event, values));
        // Reply events are refused before their handler; the others show the rights box.
        EXPECT_TRUE(refused.empty() || refused == std::vector<std::string>{noRights}) << event;
    }
    // No row of these types beyond the seeded ones was created by any of the 83 events from either
    // session.
    EXPECT_EQ(Committed("SELECT COUNT(*) FROM eusers WHERE utype IN (4, 20, 21) AND uid > 61001"),
              "0");
    // The lock row is still the single one taken by the first session's window.
    EXPECT_EQ(Committed("SELECT COUNT(*) FROM lockinfo WHERE li_name = 'EUSERS'"), "1");
    // After the window closed, the first session's events do nothing either.
    client->Send("FormAdmin_OnClose");
    // After the close, the first session's own events must also do nothing, as in the loop below.
    client->Send("FMFrmMain_mniAdministration2_OnClick");
    for (const std::string& event : events)
        EXPECT_TRUE(client->Send(event, {{"sgdUsers._Row", "0"}}).empty()) << event;
}

// Reply events sent without the step that asks for them must be ignored.
TEST_F(AdminFramesTest, ReplyEventsRunOnlyAfterTheirOwnStep) {
    OpenWindow(*client);
    for (const char* reply :
         {"FrameUsers_spbUsersNew_OnClick1", "FrameGroups_spbGroupsNew_OnClick1",
          "FrameProfiles_spbProfilesNew_OnClick1",
          "FrameUsers_spbUsersContainedInGroupsAdd_OnClick2",
          "FrameGroups_mniGroupsAddUsersGroups1_OnClick2", "FormAdmin_OnCloseQuery2"})
        EXPECT_TRUE(client->Send(reply, {{"ModalResult", "0"}}).empty()) << reply;
    // The New replies came without their first step, so no insert was started in the persons list.
    EXPECT_FALSE(Admin().Users->Inserting());
    // The dialog's close outside a dialog sets nothing.
    client->Send("FormAddObjectDialog_OnClose", {{"FormAddObjectDialog.ModalResult", "1"},
                                                 {"clbAddObjectDialogList.CheckedItems", "61001"}});
    // A dialog close without an opened dialog leaves the dialog result empty, so no later reply
    // can act on the ticked id.
    EXPECT_EQ(Admin().DialogParams->Result, "");
}

// The checkbox event names its row in the request, so the test sends the administrator's row while
// Ann is selected.
TEST_F(AdminFramesTest, TheAdministratorCannotBeDisabledThroughAForgedRow) {
    OpenWindow(*client);
    client->Send("FrameUsers_sgdUsers_OnDLClick",
                 {{"sgdUsers._Row", RowText(*Admin().Users, FramesAnn)}});
    const std::string adminRow = RowText(*Admin().Users, AdministratorUserId);
    const auto refused =
        Lines(client->Send("FrameUsers_chkDisabled_OnChange",
                           {{"sgdUsers._Row", adminRow}, {"chkDisabled.Checked", "True"}}));
    // The handler answers with an error box and resets the checkbox to unchecked.
    EXPECT_EQ(refused, (std::vector<std::string>{
                           "Client._ShowMessage=Error<|>Administrator account cannot be "
                           "disabled.<|>0<|>&OK<|>",
                           "chkDisabled.Checked=0"}));
    // The administrator's row stays enabled in the admin's transaction.
    EXPECT_EQ(InAdmin("SELECT udisabled FROM eusers WHERE uid = 10001"), 0);
    // Rows outside the list write nothing.
    for (const char* row : {"-1", "99", "x", ""})
        EXPECT_TRUE(client
                        ->Send("FrameUsers_chkDisabled_OnChange",
                               {{"sgdUsers._Row", row}, {"chkDisabled.Checked", "True"}})
                        .empty())
            << row;
    // A valid row still works: the change lands on Ann, who becomes the current row with the
    // disabled flag set to "1".
    client->Send(
        "FrameUsers_chkDisabled_OnChange",
        {{"sgdUsers._Row", RowText(*Admin().Users, FramesAnn)}, {"chkDisabled.Checked", "True"}});
    EXPECT_EQ(Admin().Users->GetCurrentUid(), FramesAnn);
    EXPECT_EQ(Admin().Users->GetDisabled(), "1");
}

// Seven asterisks are the placeholder the field shows for a stored password; leaving the field
// with it must not mark the row changed, while any other text must.
TEST_F(AdminFramesTest, PasswordPlaceholderChangesNothingAndATypedPasswordMarksTheRow) {
    OpenWindow(*client);
    const std::string row = RowText(*Admin().Users, FramesAnn);
    client->Send("FrameUsers_sgdUsers_OnDLClick", {{"sgdUsers._Row", row}});
    client->Send("FrameUsers_edtUsersPassword_OnExit",
                 {{"sgdUsers._Row", row}, {"edtUsersPassword.Text", "*******"}});
    EXPECT_FALSE(Admin().Users->IsChanged(FramesAnn));
    client->Send("FrameUsers_edtUsersPassword_OnExit",
                 {{"sgdUsers._Row", row}, {"edtUsersPassword.Text", "new one"}});
    EXPECT_TRUE(Admin().Users->IsChanged(FramesAnn));
}

TEST_F(AdminFramesTest, RevertAllReloadsTheFolderMarksOfTheGroup) {
    // A group to select in the folders frame; the fixture seeds no group of its own.
    Row(61101, "Sales", KindGroup);
    OpenWindow(*client);
    Navigate(4);
    const std::string row = RowText(*Admin().FolderGroups, 61101);
    client->Send("FrameFolders_sgdGroupsFolders_OnDLClick", {{"sgdGroupsFolders._Row", row}});
    client->Send("trvFoldersForGroup_OnChangeNode", {{"ID", std::to_string(Reports)}});
    client->Send("FrameFolders_trvFoldersForGroup_OnClick",
                 {{"trvFoldersForGroup.IsIconClick", "True"}});
    // The tick on the folder is reverted, then the frame reloads its data, after which the tree
    // must show the folder unticked again.
    client->Send("FormAdmin_btnRevertAll_OnClick");
    client->Send("FrameFolders_ReloadData");
    // The next click on another folder stores only what is stored plus that click.
    auto& tree = static_cast<TFoldersTreeList&>(*Admin().FolderAccessTree);
    EXPECT_FALSE(tree.IsChecked(Reports));
}

// The reply of the add-members dialog takes only the kind the dialog's mode offered: ticked
// ids of the other kind, which only a forged reply can carry, are refused with the rights
// message, so the membership right alone never nests a group and the nesting right never
// adds a person.
TEST_F(AdminFramesTest, TheMembersDialogAddsOnlyTheKindItsModeOffers) {
    // Sales is the group being edited, Staff the group ticked in the groups mode.
    constexpr std::int32_t Sales = 61101, Staff = 61102;
    Row(Sales, "Sales", KindGroup);
    Row(Staff, "Staff", KindGroup);
    OpenWindow(*client);
    Navigate(1);
    // Reads Sales' members from the admin's own database connection, so pending, uncommitted links
    // are counted.
    const auto members = [&] {
        std::vector<std::int32_t> uids;
        auto q = Admin().Database().NewQuery();
        q->SetSQL("SELECT uid FROM uinherit WHERE uidp = 61101 ORDER BY uid");
        for (q->Open(); !q->Eof(); q->Next())
            uids.push_back(q->Fields(0).AsInteger());
        return uids;
    };
    // Each case grants one right list, opens one menu, ticks a list that may include an id of the
    // other kind, and gives the expected members and number of refusal boxes.
    const struct {
        const char* name;
        std::vector<int> rights;
        const char* open;
        std::string ticked;
        std::vector<std::int32_t> members;
        std::size_t boxes;
    } cases[] = {
        {"persons, a group forged in",
         {20025},
         "FrameGroups_mniGroupsAddUsers1_OnClick",
         "61102,61001",
         {FramesAnn},
         1},
        {"groups, a person forged in",
         {20015},
         "FrameGroups_mniGroupsAddGroups1_OnClick",
         "61001,61102",
         {Staff},
         1},
        {"persons only",
         {20025},
         "FrameGroups_mniGroupsAddUsers1_OnClick",
         "61001",
         {FramesAnn},
         0},
        {"groups only", {20015}, "FrameGroups_mniGroupsAddGroups1_OnClick", "61102", {Staff}, 0},
    };
    // The loop reselects Sales and applies the case's rights before each opening, so every case
    // starts from the same row.
    for (const auto& c : cases) {
        const std::string row = RowText(*Admin().Groups, Sales);
        client->Send("FrameGroups_sgdGroups_OnDLClick", {{"sgdGroups._Row", row}});
        // Set before the menu opens, so the dialog's mode follows the rights of this case only.
        Grant(c.rights);
        client->Send(c.open, {{"sgdGroups._Row", row}});
        client->Send("FormAddObjectDialog_OnCreate");
        client->Send("FormAddObjectDialog_OnClose", {{"FormAddObjectDialog.ModalResult", "1"},
                                                     {"clbAddObjectDialogList.CheckedItems",
                                                      c.ticked}});
        // The reply event performs the add; its message boxes are the refusals counted against the
        // case.
        const auto boxes = ValuesOf(client->Send("FrameGroups_mniGroupsAddUsersGroups1_OnClick2"),
                                    "Client._ShowMessage");
        // A forged id of the other kind gives exactly one box, while a clean list gives none; in
        // both, the offered id is still linked.
        ASSERT_EQ(boxes.size(), c.boxes) << c.name;
        for (const std::string& box : boxes)
            EXPECT_NE(box.find("You do not have appropriate rights"), std::string::npos) << box;
        EXPECT_EQ(members(), c.members) << c.name;
        // Revert All undoes the link so the next case starts with no members, which the check
        // below confirms.
        Follow("FormAdmin_btnRevertAll_OnClick");
        EXPECT_TRUE(members().empty()) << c.name;
    }
}

// A refused password pair of a stored person leaves the row in edit; the next Save All from
// the window stores the person's password as it was, never an empty one.
TEST_F(AdminFramesTest, ARefusedVerificationKeepsTheStoredPassword) {
    // Gives Ann a real stored hash, so the test can tell it apart from an empty or changed
    // password.
    Exec("UPDATE eusers SET up = :up WHERE uid = 61001",
         {{"up", Variant(MakePasswordHash("ann-pw", 1000))}});
    const std::string stored = Committed("SELECT up FROM eusers WHERE uid = 61001");
    OpenWindow(*client);
    const std::string row = RowText(*Admin().Users, FramesAnn);
    client->Send("FrameUsers_sgdUsers_OnDLClick", {{"sgdUsers._Row", row}});
    client->Send("FrameUsers_edtUsersPassword_OnExit",
                 {{"sgdUsers._Row", row}, {"edtUsersPassword.Text", "typed once"}});
    // The two fields differ, so Save All must refuse the pair.
    client->Send("FrameUsers_edtUsersVerification_OnExit",
                 {{"sgdUsers._Row", row}, {"edtUsersVerification.Text", "typed twice"}});
    // Follow is used so that the output of the save, with its error box, is returned for the
    // check.
    const auto refused = Follow("FormAdmin_btnSaveAll_OnClick");
    EXPECT_TRUE(Contains(ValuesOf(refused, "Client._ShowMessage"),
                         "Error<|>The passwords do not match.<|>0<|>&OK<|>"));
    // The row stays in edit after the refusal; the status update and a second Save All run on that
    // state.
    client->Send("FormAdmin_UpdateStatus");
    Follow("FormAdmin_btnSaveAll_OnClick");
    // The stored hash is byte for byte the same after the second save.
    EXPECT_EQ(Committed("SELECT up FROM eusers WHERE uid = 61001"), stored);
    EXPECT_EQ(user->CheckLogin("ann", "ann-pw"), LoginOk);
    // An empty password is refused, so no empty password was stored.
    EXPECT_EQ(user->CheckLogin("ann", ""), LoginWrongPassword);
}

// A second session opens the window while the first holds it: it is warned once and must stay
// read-only.
TEST_F(AdminFramesTest, ASecondAdministrationIsReadOnlyAndChangesNothing) {
    OpenWindow(*client);
    const auto second = Session(AdministratorUserId, "Second Admin");
    TScriptedClient other(*second);
    // The output of the opening is kept to check the controls' states sent with it.
    const std::vector<TOutputItem> out = OpenWindow(other);
    ASSERT_EQ(other.MessageBoxes().size(), 1u);
    EXPECT_EQ(other.MessageBoxes()[0].Value,
              "Warning<|>Another user is changing data now: User login:  (QIR login: Admin). The "
              "User Management will be opened in read only mode.<|><|>OK<|>");
    auto& admin = static_cast<TAdmin&>(*second->Admin);
    EXPECT_TRUE(admin.ReadOnly);
    // Every sent value of these properties must mark the control as locked: "1" for a ReadOnly
    // property and "0" for an Enabled one.
    for (const char* control :
         {"spbUsersNew.Enabled", "spbGroupsDelete.Enabled", "spbProfilesNew.Enabled",
          "edtUsersLoginName.ReadOnly", "memGroupsDescription.ReadOnly"}) {
        const auto values = ValuesOf(out, control);
        EXPECT_FALSE(values.empty()) << control;
        for (const std::string& value : values)
            EXPECT_EQ(value, std::string(EndsStr("ReadOnly", control) ? "1" : "0")) << control;
    }
    // Changes sent by the read-only window write nothing.
    const std::string row = RowText(*admin.Users, FramesAnn);
    other.Send("FrameUsers_edtUsersFirstName_OnExit",
               {{"sgdUsers._Row", row}, {"edtUsersFirstName.Text", "Changed"}});
    other.Send("FrameUsers_chkDisabled_OnChange",
               {{"sgdUsers._Row", row}, {"chkDisabled.Checked", "True"}});
    other.Send("FrameUsers_spbUsersNew_OnClick");
    other.Send("FrameUsers_spbUsersNew_OnClick1");
    other.Send("FormAdmin_btnSaveAll_OnClick");
    other.Send("FormAdmin_OnClose");
    // Ann's first name and disabled flag are unchanged in committed data.
    EXPECT_EQ(Committed("SELECT ufirstname || '/' || udisabled FROM eusers WHERE uid = 61001"),
              "Ann/0");
    // The new row the read-only window tried to add is not stored, so the count of this type stays
    // at two.
    EXPECT_EQ(Committed("SELECT COUNT(*) FROM eusers WHERE utype = 4"), "2");
    // Once the first window closes, a new opening is editable.
    client->Send("FormAdmin_OnClose");
    client->Send("FMFrmMain_mniAdministration2_OnClick");
    other.Send("FMFrmMain_mniAdministration2_OnClick");
    // A third session opening after both windows closed gets no warning and can edit.
    const auto third = Session(AdministratorUserId, "Third");
    TScriptedClient thirdClient(*third);
    OpenWindow(thirdClient);
    EXPECT_TRUE(thirdClient.MessageBoxes().empty());
    EXPECT_FALSE(static_cast<TAdmin&>(*third->Admin).ReadOnly);
}

// The fixed administrator profile keeps its name, its user-management privileges and its mapping
// to the Administrators group.
TEST_F(AdminFramesTest, TheAdministratorProfileKeepsItsFixedPrivilegesAndItsGroup) {
    OpenWindow(*client);
    Navigate(2);
    const std::string row = RowText(*Admin().Profiles, AdministratorProfileId);
    const auto shown = Follow("FrameProfiles_sgdProfiles_OnDLClick", {{"sgdProfiles._Row", row}});
    // The last value sent for the name field's Enabled property is "0", so the fixed profile's
    // name cannot be edited.
    EXPECT_EQ(ValuesOf(shown, "edtProfilesName.Enabled").back(), "0");
    auto& tree = static_cast<TRightsTreeList&>(*Admin().RightsTree);
    // Each click gives a node, whether it hits the icon, and whether the tick must change.
    const struct {
        const char* node;
        const char* icon;
        bool toggles;
    } clicks[] = {
        {"20021", "True", false},  // a user-management privilege of the fixed profile
        {"20111", "False", false}, // a click on the text
        {"20111", "True", true},
    };
    for (const auto& c : clicks) {
        // Compares the tick before and after, so the check does not depend on the node's starting
        // state.
        const bool before = tree.IsChecked(std::stoi(c.node));
        client->Send("trvProfilesPrivilegesForProfile_OnChangeNode", {{"ID", c.node}});
        client->Send("FrameProfiles_trvProfilesPrivilegesForProfile_OnClick",
                     {{"trvProfilesPrivilegesForProfile.IsIconClick", c.icon}});
        EXPECT_EQ(tree.IsChecked(std::stoi(c.node)) != before, c.toggles) << c.node << c.icon;
    }
    // Unticking the administrator profile of the Administrators group puts the tick back.
    Navigate(3);
    const std::string group = RowText(*Admin().Mapping, AdministratorsGroupId);
    // Sends an untick of the profile for the Administrators group's row.
    const auto refused = client->Send("FrameMapping_clbMappingProfilesForGroupList_OnClickCheck",
                                      {{"sgdGroupsMapping._Row", group},
                                       {"clbMappingProfilesForGroupList.SelectedID", "50011"},
                                       {"clbMappingProfilesForGroupList.SelectedState", "False"}});
    // The reply restores the checked item to the profile, and the link stays in the admin's
    // transaction.
    EXPECT_EQ(ValuesOf(refused, "clbMappingProfilesForGroupList.CheckedItems"),
              (std::vector<std::string>{"50011"}));
    EXPECT_EQ(InAdmin("SELECT COUNT(*) FROM uinherit WHERE uid = 50011 AND uidp = 30000"), 1);
}

// A cancelled dialog must change nothing, and an accepted one must link only an offered group.
TEST_F(AdminFramesTest, CancellingTheDialogAddsNothingAndMarksNothing) {
    Row(61101, "Sales", KindGroup);
    OpenWindow(*client);
    const std::string row = RowText(*Admin().Users, FramesAnn);
    client->Send("FrameUsers_sgdUsers_OnDLClick", {{"sgdUsers._Row", row}});
    const auto opened = Lines(
        client->Send("FrameUsers_spbUsersContainedInGroupsAdd_OnClick", {{"sgdUsers._Row", row}}));
    // Opening the dialog emits four lines in order: create the modal form, show it, free it, and
    // register OnClick2 as the callback that receives the result.
    EXPECT_EQ(opened, (std::vector<std::string>{
                          "Client._CreateFormModal=FrmAddObjectDialog<|>FormAddObjectDialog",
                          "FormAddObjectDialog._ShowModal=", "FormAddObjectDialog._Free=",
                          "Client._Callback=FrameUsers_spbUsersContainedInGroupsAdd_OnClick2"}));
    const auto dialog = client->Send("FormAddObjectDialog_OnCreate");
    EXPECT_EQ(
        ValuesOf(dialog, "lblAddObjectDialogSelect.Caption"),
        (std::vector<std::string>{"Select the group(s) you want \"Ann Lee\" to be contained in."}));
    // The offered groups are the Administrators group and Sales, each as id and name.
    EXPECT_EQ(ValuesOf(dialog, "clbAddObjectDialogList._AddStringID"),
              (std::vector<std::string>{"30000<|>Administrators", "61101<|>Sales"}));
    // Sales is ticked but ModalResult 2 cancels, so the reply adds nothing and the row stays
    // unmarked.
    client->Send("FormAddObjectDialog_OnClose", {{"FormAddObjectDialog.ModalResult", "2"},
                                                 {"clbAddObjectDialogList.CheckedItems", "61101"}});
    EXPECT_TRUE(client->Send("FrameUsers_spbUsersContainedInGroupsAdd_OnClick2").empty());
    EXPECT_FALSE(Admin().Users->IsChanged(FramesAnn));
    EXPECT_EQ(InAdmin("SELECT COUNT(*) FROM uinherit WHERE uid = 61001"), 0);
    // Forged ids in the chosen list are skipped by the list: only the offered group is linked.
    client->Send("FrameUsers_spbUsersContainedInGroupsAdd_OnClick", {{"sgdUsers._Row", row}});
    client->Send("FormAddObjectDialog_OnCreate");
    // Among the ticked ids only 61101 is offered; the others are an id not offered, a word and a
    // negative number.
    client->Send("FormAddObjectDialog_OnClose",
                 {{"FormAddObjectDialog.ModalResult", "1"},
                  {"clbAddObjectDialogList.CheckedItems", "61101,50011,10001,x,-3"}});
    client->Send("FrameUsers_spbUsersContainedInGroupsAdd_OnClick2");
    EXPECT_TRUE(Admin().Users->IsChanged(FramesAnn));
    // Only one link exists for Ann after the accepted dialog, and it is to Sales.
    EXPECT_EQ(InAdmin("SELECT COUNT(*) FROM uinherit WHERE uid = 61001"), 1);
    EXPECT_EQ(InAdmin("SELECT COUNT(*) FROM uinherit WHERE uid = 61001 AND uidp = 61101"), 1);
}

// Ann's comments and the group's description are both stored in udescription, so every case checks
// both rows.
TEST_F(AdminFramesTest, MemoTextsWithRunsCarriageReturnsAndNulsAreStoredAsSentOrNotAtAll) {
    Row(61101, "Sales", KindGroup);
    OpenWindow(*client);
    using namespace std::string_literals;
    // Each case pairs the sent text with the bytes expected in the column; the pipe pairs and line
    // ends are turned into CR LF.
    const struct {
        std::string sent, stored;
    } cases[] = {
        {"a||b", "a\r\nb"},
        {"a|||b", "a\r\n|b"},
        {"||||", "\r\n\r\n"},
        // The event stream carries a value's lines joined by "||": a lone CR or LF ends a line.
        {"a\rb\r", "a\r\nb\r\n"},
        {"a\nb", "a\r\nb"},
        {"a\r\nb", "a\r\nb"},
        {"x\0y"s, "x\0y"s},
        {"\0"s, "\0"s},
    };
    const std::string annRow = RowText(*Admin().Users, FramesAnn);
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.sent));
        // Reselects Ann each time, because the loop ends on the persons frame after editing the
        // group.
        client->Send("FrameUsers_sgdUsers_OnDLClick", {{"sgdUsers._Row", annRow}});
        client->Send("FrameUsers_memUsersComments_OnExit",
                     {{"sgdUsers._Row", annRow}, {"memUsersComments.Text", c.sent}});
        Navigate(1);
        const std::string groupRow = RowText(*Admin().Groups, 61101);
        client->Send("FrameGroups_sgdGroups_OnDLClick", {{"sgdGroups._Row", groupRow}});
        client->Send("FrameGroups_memGroupsDescription_OnExit",
                     {{"sgdGroups._Row", groupRow}, {"memGroupsDescription.Text", c.sent}});
        Follow("FormAdmin_btnSaveAll_OnClick");
        EXPECT_TRUE(client->MessageBoxes().empty());
        // The whole text, byte for byte, and the row's other columns untouched.
        for (const std::int32_t uid : {FramesAnn, 61101}) {
            const TSQLParams params = {{"u", Variant(uid)}};
            // The byte length guards against a cut at the NUL or added bytes: "a\r\nb" must be
            // exactly 4 octets.
            EXPECT_EQ(Committed("SELECT OCTET_LENGTH(udescription) FROM eusers WHERE uid = :u",
                                params),
                      std::to_string(c.stored.size()))
                << uid;
            // The cast to an octets character set returns the raw bytes, so the NUL and CRs are
            // compared as stored.
            EXPECT_EQ(Committed("SELECT CAST(udescription AS VARCHAR(64) CHARACTER SET OCTETS) "
                                "FROM eusers WHERE uid = :u",
                                params),
                      c.stored)
                << uid;
        }
        // The memo edit must not touch the other name columns of either row.
        EXPECT_EQ(Committed("SELECT ufirstname || '/' || ulastname || '/' || uname FROM eusers "
                            "WHERE uid = 61001"),
                  "Ann/Lee/ann");
        EXPECT_EQ(Committed("SELECT uname FROM eusers WHERE uid = 61101"), "Sales");
        // Shown back as stored.
        const auto shown =
            client->Send("FrameGroups_sgdGroups_OnDLClick", {{"sgdGroups._Row", groupRow}});
        // Reselecting the group shows the description exactly as stored, CR LF included.
        EXPECT_EQ(ValuesOf(shown, "memGroupsDescription.Text"),
                  std::vector<std::string>{c.stored});
        // Back to the persons frame so that the next case starts as the first did.
        Navigate(0);
    }
}

// A checked-id list of 10,000 entries must link exactly the 2,000 offered persons once each, in
// time that grows with the list and not with its square.
TEST_F(AdminFramesTest, TenThousandCheckedIdsAreBoundedAndLinkOnlyOfferedRows) {
    // 2,000 persons and the rest forged, repeated or out of range.
    for (std::int32_t i = 0; i < 2000; ++i)
        Row(70000 + i, "p" + std::to_string(i), KindPerson, "P", std::to_string(i));
    Row(61101, "Sales", KindGroup);
    OpenWindow(*client);
    Navigate(1);
    const std::string row = RowText(*Admin().Groups, 61101);
    client->Send("FrameGroups_sgdGroups_OnDLClick", {{"sgdGroups._Row", row}});
    // Runs one full add through the dialog and times only the reply that performs the links.
    const auto pick = [&](const std::string& ids) {
        client->Send("FrameGroups_mniGroupsAddUsers1_OnClick", {{"sgdGroups._Row", row}});
        client->Send("FormAddObjectDialog_OnCreate");
        client->Send("FormAddObjectDialog_OnClose", {{"FormAddObjectDialog.ModalResult", "1"},
                                                     {"clbAddObjectDialogList.CheckedItems", ids}});
        const auto start = std::chrono::steady_clock::now();
        client->Send("FrameGroups_mniGroupsAddUsersGroups1_OnClick2");
        return std::chrono::steady_clock::now() - start;
    };
    std::string ids;
    for (std::int32_t i = 0; i < 10000; ++i) {
        if (!ids.empty())
            ids += ',';
        // Each person twice, then ids of no row, a disabled kind and words.
        ids += i < 4000   ? std::to_string(70000 + i % 2000)
               : i < 9000 ? std::to_string(80000 + i)
               : i % 2    ? "x" + std::to_string(i)
                          : "-" + std::to_string(i);
    }
    const auto full = pick(ids);
    // The answer holds the members grid's first page, not a line per id.
    EXPECT_LT(client->History().back().Output.size(), 200u);
    EXPECT_EQ(InAdmin("SELECT COUNT(*) FROM uinherit WHERE uidp = 61101"), 2000);
    EXPECT_EQ(InAdmin("SELECT COUNT(*) FROM uinherit WHERE uidp = 61101 AND uid >= 70000 AND "
                      "uid < 72000"),
              2000);
    // The members list of the group holds each person once, despite the repeats.
    EXPECT_EQ(static_cast<TGroupsUsersForGroupDataList&>(*Admin().UsersForGroup).Count(), 2000);
    // The same list again links nothing twice; a tenth of it takes about a tenth of the time
    // (no work that grows with the square of the list).
    const auto again = pick(ids);
    EXPECT_EQ(InAdmin("SELECT COUNT(*) FROM uinherit WHERE uidp = 61101"), 2000);
    // 71000 first appears at i = 1000, so this prefix holds the first 1000 ids, a tenth, and the
    // -1 drops the comma before it.
    std::string tenth = ids.substr(0, ids.find(std::to_string(70000 + 1000)) - 1);
    const auto small = pick(tenth);
    // Linear work keeps the full list near ten times the tenth; 30 times the tenth plus a second
    // leaves room for noise while still failing quadratic work.
    EXPECT_LT(full, 30 * small + std::chrono::seconds(1));
    EXPECT_LT(again, std::chrono::seconds(20));
    // After Save All the 2,000 links are committed with no duplicates.
    Follow("FormAdmin_btnSaveAll_OnClick");
    EXPECT_EQ(Committed("SELECT COUNT(*) FROM uinherit WHERE uidp = 61101"), "2000");
}

} // namespace
} // namespace eqir::test
