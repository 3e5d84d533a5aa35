/*
 * Drives the administration window through a scripted client and checks its behaviour. It checks
 * that each screen's template binds only events its screen handles and lists only its own controls
 * as inputs. It also checks what the opening sends, when switching between frames is refused or
 * followed, how the status line counts unsaved entries, and how refresh and close ask before
 * acting. Each test starts from OpenWindow, which replays the client's opening events, then sends
 * further events and checks the output items either as "name=value" lines or by name with
 * ValuesOf. Admin() reads the administration's state between sends.
 */
#include "admin/screens/window_fixture.h"

#include <gtest/gtest.h>

#include <set>

namespace eqir::test {
namespace {

// For each pair in Screens, the template is parsed and its screen is built from the registered
// factory. Every binding must name an event the screen handles and a control of the template. It
// must also have an input list whose entries are that template's controls too. A control is the
// part before the first dot, so "edtUsersPassword.Text" reduces to "edtUsersPassword".
TEST_F(AdminWindowTest, TemplatesBindOnlyHandledEventsAndSendTheirOwnControls) {
    for (const auto& [templateName, screenName] : Screens) {
        const TTemplate t = ReadTemplate(templateName);
        EXPECT_TRUE(t.Controls.count(screenName)) << templateName;
        const TScreenFactory* factory = services->FindScreen(screenName);
        ASSERT_NE(factory, nullptr) << screenName;
        const auto screen = (*factory)();
        EXPECT_FALSE(t.Bindings.empty()) << templateName;
        for (const auto& [controlEvent, event] : t.Bindings) {
            EXPECT_TRUE(screen->Handlers.Find(event)) << templateName << ": " << event;
            EXPECT_TRUE(t.Controls.count(controlEvent.substr(0, controlEvent.find('.'))))
                << templateName << ": " << controlEvent;
            // ASSERT rather than EXPECT, since at() on the next line would throw for an event
            // without an input list.
            ASSERT_TRUE(t.Inputs.count(event)) << templateName << ": " << event;
            for (const std::string& value : t.Inputs.at(event))
                EXPECT_TRUE(t.Controls.count(value.substr(0, value.find('.'))))
                    << templateName << ": " << value;
        }
    }
}

TEST_F(AdminWindowTest, OpeningShowsTheWindowItsFramesAndOnlyControlsOfItsTemplates) {
    const std::vector<TOutputItem> out = OpenWindow(*client);
    // The command opens the window instead of the "not available" box.
    EXPECT_TRUE(client->MessageBoxes().empty());
    // Only the first eight lines are compared in exact order; later items are picked out by name,
    // so only their values and their order within one name matter.
    const std::vector<std::string> lines = Lines(out);
    ASSERT_GE(lines.size(), 8u);
    EXPECT_EQ(
        std::vector<std::string>(lines.begin(), lines.begin() + 8),
        (std::vector<std::string>{
            "Client._CreateFormModal=FrmAdmin<|>FormAdmin", "FormAdmin.Caption=User Administration",
            "FormAdmin._ShowModal=FMFrmMain_mniAdministration2_OnClick",
            "imRevertChanges.Picture=RevertPanel", "FormAdmin._OverrideMenuEdit=1",
            "mniRevertChanges.Enabled=0", "btnPreferences.Visible=0", "FormAdmin.Position=2"}));
    EXPECT_EQ(ValuesOf(out, "nvbMain._AddButton"),
              (std::vector<std::string>{"Users<|>1", "Groups<|>1", "Profiles<|>1", "Mapping<|>1",
                                        "Folders<|>1"}));
    EXPECT_EQ(ValuesOf(out, "Client._CreateFrame"),
              (std::vector<std::string>{"FrmUser<|>FrameUsers", "FrmGroups<|>FrameGroups",
                                        "FrmProfiles<|>FrameProfiles", "FrmMapping<|>FrameMapping",
                                        "FrmFolders<|>FrameFolders"}));
    EXPECT_EQ(ValuesOf(out, "FrameMapping.Parent"), (std::vector<std::string>{"pnlMainMapping"}));
    EXPECT_EQ(ValuesOf(out, "nvbMain.Items[4].MainButton.Enabled"),
              (std::vector<std::string>{"1"}));
    EXPECT_EQ(ValuesOf(out, "pnlMainUsers.Visible"), (std::vector<std::string>{"True"}));
    EXPECT_EQ(ValuesOf(out, "pnlMainGroups.Visible"), (std::vector<std::string>{"False"}));
    EXPECT_EQ(ValuesOf(out, "sgdUsers.DataList"), (std::vector<std::string>{"UsersDataList"}));
    // The masked text is expected twice, so the opening sets the password edit twice.
    EXPECT_EQ(ValuesOf(out, "edtUsersPassword.Text"),
              (std::vector<std::string>{"*******", "*******"}));
    // The Administrator is first in the persons list: its names cannot be edited.
    EXPECT_EQ(ValuesOf(out, "edtUsersLoginName.Enabled").back(), "0");
    // The opening leaves the first frame current, matching pnlMainUsers being the visible panel.
    EXPECT_EQ(Admin().CurrentFrame, 0);
    EXPECT_FALSE(Admin().ReadOnly);

    // Every item of the opening must target a control named in one of the seven templates.
    // "Client" items and the data lists of AdminGrids are excluded because they are not template
    // controls. For example, "nvbMain.Items[4].MainButton.Enabled" is checked as "nvbMain".
    std::set<std::string> controls;
    for (const auto& [templateName, screen] : Screens)
        for (const std::string& c : ReadTemplate(templateName).Controls)
            controls.insert(c);
    std::set<std::string> lists;
    for (const auto& [list, grid] : AdminGrids)
        lists.insert(list);
    for (const TOutputItem& item : out) {
        const std::string control = item.Name.substr(0, item.Name.find('.'));
        if (control == "Client" || lists.count(control))
            continue;
        EXPECT_TRUE(controls.count(control)) << item.Name;
    }
}

// With folder management off, the fifth bar button is sent disabled (index 4 is Folders in the
// _AddButton order).
TEST_F(AdminWindowTest, FolderButtonFollowsFolderManagement) {
    user->Options->FolderManager = false;
    const std::vector<TOutputItem> out = OpenWindow(*client);
    EXPECT_EQ(ValuesOf(out, "nvbMain.Items[4].MainButton.Enabled"),
              (std::vector<std::string>{"0"}));
    // Nor is the folder summary loaded.
    EXPECT_TRUE(ValuesOf(out, "trvFoldersSummary._FullExpand").empty());
}

// A new user with an empty login is pending, so the switch to button 1 is refused with the error
// box and _ButtonClickN moves the bar back to 0. Once the insert is cancelled, the same click goes
// through and the Groups frame gets its RefreshData callback.
TEST_F(AdminWindowTest, NavigationRefusedByAnEmptyLoginStaysAndSkipsTheEcho) {
    OpenWindow(*client);
    // The new-user click takes two steps, the event and its second step, before Inserting() holds.
    client->Send("FrameUsers_spbUsersNew_OnClick");
    client->Send("FrameUsers_spbUsersNew_OnClick1");
    ASSERT_TRUE(Admin().Users->Inserting());
    const auto refused = Lines(client->Send("FormAdmin_nvbMain_OnClickLookBar", {{"Button", "1"}}));
    ASSERT_FALSE(refused.empty());
    EXPECT_EQ(refused.front(), "Client._ShowMessage=Error<|>Login can't be empty!<|>0<|>&OK<|>");
    EXPECT_EQ(refused.back(), "nvbMain._ButtonClickN=0");
    EXPECT_EQ(Admin().CurrentFrame, 0);
    // The bar's own event for going back is ignored, the next click is not.
    EXPECT_TRUE(client->Send("FormAdmin_nvbMain_OnClickLookBar", {{"Button", "0"}}).empty());
    Admin().Users->CancelEdit();
    const auto shown = Lines(client->Send("FormAdmin_nvbMain_OnClickLookBar", {{"Button", "1"}}));
    // History().back() is the last send, so the callback checked is the one from the accepted
    // switch.
    EXPECT_EQ(ValuesOf(client->History().back().Output, "Client._Callback").back(),
              "FrameGroups_RefreshData");
    EXPECT_EQ(Admin().CurrentFrame, 1);
    // A button outside the bar moves nothing.
    for (const char* button : {"5", "-1", "x", ""})
        EXPECT_TRUE(client->Send("FormAdmin_nvbMain_OnClickLookBar", {{"Button", button}}).empty())
            << button;
}

// Renaming the Administrators group at row 0 is refused, so only group 61101 counts, giving 1
// while Groups is shown. Back on Users the count is 0, yet Save All stays enabled. The count
// covers the shown frame, while saving covers every frame.
TEST_F(AdminWindowTest, StatusCountsTheFrameOnShowWhileSaveFollowsEveryFrame) {
    OpenWindow(*client);
    client->Send("FormAdmin_nvbMain_OnClickLookBar", {{"Button", "1"}});
    client->Send("FrameGroups_edtGroupsGroupName_OnExit",
                 {{"sgdGroups._Row", "0"}, {"edtGroupsGroupName.Text", "Renamed"}});
    // The Administrators group keeps its name; a group of our own takes one.
    Exec("INSERT INTO eusers (uid, uname, utype, uidparent, udisabled) VALUES (61101, 'Sales', 20, "
         "0, '0')");
    // The reload and the grid's set-up are needed for the inserted row to reach the grid; RowOf
    // then finds its row instead of assuming a position.
    client->Send("FrameGroups_ReloadData");
    client->Send("DLS_GroupsDataList_OnInitGrid", {{"Table", "sgdGroups"}});
    const std::int32_t row = RowOf(*Admin().Groups, 61101);
    client->Send(
        "FrameGroups_edtGroupsGroupName_OnExit",
        {{"sgdGroups._Row", std::to_string(row)}, {"edtGroupsGroupName.Text", "Sales EU"}});
    EXPECT_EQ(ValuesOf(client->Send("FormAdmin_UpdateStatus"), "lblStatusLbl.Caption"),
              (std::vector<std::string>{"Entries with unsaved changes: 1"}));
    client->Send("FormAdmin_nvbMain_OnClickLookBar", {{"Button", "0"}});
    const auto out = client->Send("FormAdmin_UpdateStatus");
    EXPECT_EQ(ValuesOf(out, "lblStatusLbl.Caption"),
              (std::vector<std::string>{"Entries with unsaved changes: 0"}));
    EXPECT_EQ(ValuesOf(out, "btnSaveAll.Enabled"), (std::vector<std::string>{"1"}));
}

// Refresh without changes sends one ReloadData callback per frame and asks nothing. After an edit,
// it asks Yes/No/Cancel and names FormAdmin_mniRefresh2_OnClick as the reply event.
TEST_F(AdminWindowTest, RefreshAsksOnlyWithChangesAndCancelKeepsThem) {
    OpenWindow(*client);
    const auto quiet = Lines(client->Send("FormAdmin_btnRefresh_OnClick"));
    EXPECT_EQ(quiet, (std::vector<std::string>{"Client._Callback=FrameProfiles_ReloadData",
                                               "Client._Callback=FrameGroups_ReloadData",
                                               "Client._Callback=FrameUsers_ReloadData",
                                               "Client._Callback=FrameMapping_ReloadData",
                                               "Client._Callback=FrameFolders_ReloadData"}));
    client->Send("FrameUsers_memUsersComments_OnExit",
                 {{"sgdUsers._Row", "0"}, {"memUsersComments.Text", "line 1||line 2"}});
    // The client's "||" arrives as a CR LF line break in the description.
    EXPECT_EQ(Admin().Users->GetDescription(), "line 1\r\nline 2");
    EXPECT_EQ(Lines(client->Send("FormAdmin_mniRefresh_OnClick")),
              (std::vector<std::string>{"Client._ShowMessage=Warning<|>Save changes before "
                                        "Refresh?<|>0<|>&Yes,&No,&Cancel<|>"
                                        "FormAdmin_mniRefresh2_OnClick"}));
    // Each round asks again first, since a reply without a pending question runs nothing. Replies
    // "2", "7" and "x" send nothing and keep the changes.
    for (const char* answer : {"2", "7", "x"}) {
        client->Send("FormAdmin_mniRefresh_OnClick");
        EXPECT_TRUE(
            client->Send("FormAdmin_mniRefresh2_OnClick", {{"ModalResult", answer}}).empty())
            << answer;
        EXPECT_TRUE(Admin().HasChanges()) << answer;
    }
    // No: Revert All, the window editable again.
    client->Send("FormAdmin_mniRefresh_OnClick");
    client->Send("FormAdmin_mniRefresh2_OnClick", {{"ModalResult", "1"}});
    EXPECT_FALSE(Admin().Users->Editing());
    // Nothing of the reverted edit reached the committed table.
    EXPECT_EQ(Committed("SELECT udescription FROM eusers WHERE uid = 10001"), "<null>");
    // The reply alone, without its question, runs nothing.
    EXPECT_TRUE(client->Send("FormAdmin_mniRefresh2_OnClick", {{"ModalResult", "0"}}).empty());
}

// OnCloseQuery answers CanClose=0 and asks. Only reply "0" closes through FormAdmin._Close; the
// replies "1", "2", "-1" and "yes" send nothing and leave CloseConfirmed false. Each of those
// rounds ends with a fresh query so the next reply has a question.
TEST_F(AdminWindowTest, CloseAsksOnceAndCommitsOnlyWhenConfirmed) {
    OpenWindow(*client);
    const auto asked = Lines(client->Send("FormAdmin_OnCloseQuery"));
    EXPECT_EQ(asked,
              (std::vector<std::string>{
                  "CanClose=0", "Client._ShowMessage=Warning<|>Are you sure you want to quit User "
                                "Administration?<|>0<|>&Yes,&No<|>FormAdmin_OnCloseQuery2"}));
    for (const char* answer : {"1", "2", "-1", "yes"}) {
        EXPECT_TRUE(client->Send("FormAdmin_OnCloseQuery2", {{"ModalResult", answer}}).empty());
        EXPECT_FALSE(Admin().CloseConfirmed) << answer;
        client->Send("FormAdmin_OnCloseQuery");
    }
    EXPECT_EQ(Lines(client->Send("FormAdmin_OnCloseQuery2", {{"ModalResult", "0"}})),
              (std::vector<std::string>{"FormAdmin._Close="}));
    // The close that follows is let through.
    EXPECT_TRUE(client->Send("FormAdmin_OnCloseQuery").empty());
    client->Send("FormAdmin_OnClose");
    // After OnClose, the administration command's second step frees the form and clears
    // user->Admin.
    const auto closed = Lines(client->Send("FMFrmMain_mniAdministration2_OnClick"));
    EXPECT_EQ(closed.back(), "FormAdmin._Free=");
    EXPECT_EQ(user->Admin, nullptr);
    // The window's events find no administration now.
    EXPECT_TRUE(client->Send("FormAdmin_btnSaveAll_OnClick").empty());
}

} // namespace
} // namespace eqir::test
