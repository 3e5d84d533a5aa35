/*
 * Tests the main file-manager window: a table of named events split into six groups, the handlers
 * a screen registers for them, and the output each event sends back to a scripted client.
 * MainFormTest builds an example application over fake session services whose administration and
 * executor record their calls. Open logs a session in and primes its client, OpenFromStartUp
 * follows the engine's start-up path instead, and Send opens each event as a step before
 * dispatching it, flattening the answer to "Name=Value" strings. MainFormFoldersTest seeds a test
 * database and runs three sessions of one user id to check that a deleted folder reaches each
 * session once. Answers are compared as exact ordered lists, so any change in the order or wording
 * of output items fails here.
 */
#include "app/main_window/main_form.h"

#include "app/grid/folder_tree.h"
#include "app/panes/notes_pane.h"
#include "app/panes/validation_pane.h"
#include "app/session/example_application.h"
#include "app/session/user.h"
#include "app/settings/options_item.h"
#include "app/settings/shared_settings.h"
#include "data/local_data_set.h"
#include "platform/sysutils.h"
#include "server/host/gui_server.h"
#include "server/session/application_fixture.h"
#include "support/database/test_database.h"
#include "support/fake_session_services.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

// Names are collected upper-cased, so two rows differing only in case count as a duplicate. The
// group counts 23+42+47+27+27+34 add up to 200, so when the test passes every row sits in one of
// these six groups.
TEST(MainEventTableTest, TwoHundredDistinctNamesInTheirGroups) {
    std::set<std::string> names;
    std::map<TMainEventGroup, int> perGroup;
    for (const TMainEventRow& row : MainEventTable) {
        // insert reports false in .second when the upper-cased name is already in the set.
        EXPECT_TRUE(names.insert(UpperCase(row.Name)).second) << "twice: " << row.Name;
        ++perGroup[row.Group];
    }
    EXPECT_EQ(names.size(), 200u);
    EXPECT_EQ(perGroup[TMainEventGroup::Window], 23);
    EXPECT_EQ(perGroup[TMainEventGroup::Selection], 42);
    EXPECT_EQ(perGroup[TMainEventGroup::Commands], 47);
    EXPECT_EQ(perGroup[TMainEventGroup::Signing], 27);
    EXPECT_EQ(perGroup[TMainEventGroup::ImportExport], 27);
    EXPECT_EQ(perGroup[TMainEventGroup::FoldersTools], 34);
    // the grid's column widths are a handler of each session, not of the screen
    EXPECT_EQ(FindMainEvent("sgdFileList_OnChangeColSize"), nullptr);
}

// Lookup ignores case, as "fmfrmmain_oncloseQUERY2" shows; names one step past the table's end,
// such as status item 5 or the fourth send step, and the empty name are not found.
TEST(MainEventTableTest, NamesAreFoundInAnyCaseWithTheirGroup) {
    struct Case {
        const char* name;
        bool found;
        TMainEventGroup group;
    };
    const Case cases[] = {
        {"FMFrmMain_OnCreate", true, TMainEventGroup::Window},
        {"fmfrmmain_oncloseQUERY2", true, TMainEventGroup::Window},
        {"FMFrmMain_mniStatus4_OnClick", true, TMainEventGroup::Selection},
        {"FMFrmMain_mniStatus5_OnClick", false, {}},
        {"FMFrmMain_mniCol9_OnClick", true, TMainEventGroup::Selection},
        {"FMFrmMain_pmiAppConvert2_OnClick", true, TMainEventGroup::Commands},
        {"ClientFormPDFView_OnShow", true, TMainEventGroup::Signing},
        {"FMFrmMain_ExecMain_SendFormToCDR_3", true, TMainEventGroup::Signing},
        {"FMFrmMain_ExecMain_SendFormToCDR_4", false, {}},
        {"FMFrmMain_mniCDRImport5_2_OnClick", true, TMainEventGroup::ImportExport},
        {"FMFrmMain_mniFeeManage_OnClick1", true, TMainEventGroup::FoldersTools},
        {"FMFrmMain_mniDeleteFolder1_OnClick", true, TMainEventGroup::FoldersTools},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        const TMainEventRow* row = FindMainEvent(c.name);
        EXPECT_EQ(row != nullptr, c.found) << c.name;
        // The group is compared only for rows both found and expected, so the default group of the
        // not-found cases is never checked and a failed lookup is never dereferenced.
        if (row && c.found) {
            EXPECT_EQ(row->Group, c.group) << c.name;
        }
    }
}

/// The rows whose handlers are built; the others wait for the grid, the tree and the commands.
TEST(MainEventTableTest, TheScreenRegistersEveryNameWithItsHandler) {
    // Each row needs a handler and a registration under its own name; matching Count against
    // MainEventCount also catches names the screen registers beyond the table.
    TFormMain screen;
    for (const TMainEventRow& row : MainEventTable) {
        EXPECT_NE(row.Handler, nullptr) << row.Name;
        EXPECT_TRUE(screen.Handlers.Contains(row.Name)) << row.Name;
    }
    EXPECT_EQ(screen.Handlers.Count(), static_cast<int>(MainEventCount));
}

class MainFormTest : public ApplicationFixture {
protected:
    // An empty config/.keep is written under the test root before the application is built; the
    // application gets the fake services, a predicate that always answers true, and the fixture's
    // clock.
    MainFormTest() {
        root.Write("config/.keep", "");
        app = std::make_unique<TExampleApplication>(
            fakes, [] { return true; }, clock);
    }
    ~MainFormTest() override {
        // The client is made from *user, so it is released before the user leaves the application;
        // tests that remove the user themselves reset `user`, and this removal is then skipped.
        client.reset();
        if (user)
            app->RemoveUser(*user);
    }
    /// A logged-in session of the file manager and a client driving it.
    void Open() {
        // AddUser hands back a base pointer; a failed cast fails the test, though ASSERT only
        // returns from Open, not from the calling test.
        user = std::dynamic_pointer_cast<TUser>(app->AddUser());
        ASSERT_NE(user, nullptr);
        user->IsLoggedIn = true;
        client = std::make_unique<TScriptedClient>(*user);
        // The first event of a session also sets the client's language; keep it out of the
        // answers the tests compare.
        client->Send("FMFrmMain_mniLegalInfo_OnClick");
    }
    /// A session as the engine starts it on this machine: the start-up makes the screens and
    /// the main window is set up while nobody is logged in; then the login.
    void OpenFromStartUp() {
        user = std::dynamic_pointer_cast<TUser>(app->AddUser());
        ASSERT_NE(user, nullptr);
        client = std::make_unique<TScriptedClient>(*user);
        // Start-up begins with the client's init event carrying this machine's IPv4 address and a
        // client version, then the answer to the init dialog with an empty ModalResult.
        client->Send("Client.OnClientInit",
                     {{"IPAddress", LocalIPv4Address()}, {"ClientVersion", "99.0.0.0"}});
        client->Send("OnClientInit_1", {{"ModalResult", ""}});
        // Creating the main window must produce output; logging in only afterwards matches the
        // order the engine uses, and the output is cleared so none of it leaks into the next
        // answer.
        ASSERT_FALSE(client->Send("FMFrmMain_OnCreate").empty());
        user->IsLoggedIn = true;
        user->Output.Clear();
    }
    /// The window's folder tree, its set-up output left out of the next answer.
    void OpenTree() {
        // The tree is made under the name trvFolders, the prefix its events and delete commands
        // carry.
        user->FolderTree = Te3_TreeViewServer::Create<TDBEditFolderTree>(*user, "trvFolders");
        user->Output.Clear();
    }
    /// Follow-up events are sent as the answers to the dialogs the session opened; the rule
    /// that refuses them otherwise is shown in main_steps_test.cpp.
    std::vector<std::string> Send(const std::string& event, const TValues& values = {}) {
        // Every event is opened as a step, not only dialog answers, so the tests here never meet
        // the refusal of unexpected answers.
        user->OpenStep(event);
        std::vector<std::string> items;
        // Output order is kept, and an item with an empty value ends in "=", e.g.
        // "FMFrmMain._Close=".
        for (const TOutputItem& item : client->Send(event, values))
            items.push_back(item.Name + "=" + item.Value);
        return items;
    }

    // Kept in the fixture as well as in the services, so its Calls stay readable after a test
    // drops fakes->Administration.
    std::shared_ptr<TRecordingAdministration> administration =
        std::make_shared<TRecordingAdministration>();
    // Built by an immediately invoked lambda; each CreateExecMain call makes a new recording
    // executor that appends to execCalls through this.
    std::shared_ptr<TSessionServices> fakes = [this] {
        auto services = std::make_shared<TSessionServices>();
        services->Administration = administration;
        services->CreateExecMain = [this](TServerUser&, TExecMainState&) {
            return std::make_unique<TRecordingExecMain>(execCalls);
        };
        return services;
    }();
    TCallLog execCalls;
    std::shared_ptr<TUser> user;
    std::unique_ptr<TScriptedClient> client;
};

// Message boxes carry "<|>"-separated fields; the last one names the event the client sends back
// with the answer, and both boxes answer to FMFrmMain_OnCloseQuery2 and differ only in their
// question.
const std::string LogOffBox =
    "Client._ShowMessage=Warning<|>Are you sure you want to log off corvane® File Manager "
    "?<|>0<|>&Yes,&No<|>FMFrmMain_OnCloseQuery2";
const std::string ExitBox =
    "Client._ShowMessage=Warning<|>Confirma que deseja sair do e-Kornadas/Muravelo "
    "Editor?<|>0<|>&Yes,&No<|>FMFrmMain_OnCloseQuery2";

// Trace: log-off closes the window and sets LogOffRequested; the close query then refuses with
// CanClose=0 and the log-off box; answering 1 clears the flag without confirming, so the next
// close query falls back to the exit question.
TEST_F(MainFormTest, LogOffAnsweredNoThenQuitAsksTheExitQuestion) {
    Open();
    EXPECT_EQ(Send("FMFrmMain_mniLogOff_OnClick"), std::vector<std::string>{"FMFrmMain._Close="});
    EXPECT_TRUE(user->ExecState.LogOffRequested);
    EXPECT_EQ(Send("FMFrmMain_OnCloseQuery"), (std::vector<std::string>{"CanClose=0", LogOffBox}));
    EXPECT_TRUE(Send("FMFrmMain_OnCloseQuery2", {{"ModalResult", "1"}}).empty());
    EXPECT_FALSE(user->ExecState.LogOffRequested);
    EXPECT_FALSE(user->ExecState.CloseConfirmed);
    // the window stays; closing it now asks the exit question
    EXPECT_EQ(Send("FMFrmMain_OnCloseQuery"), (std::vector<std::string>{"CanClose=0", ExitBox}));
}

// Only answer "0" confirms; for a log-off it also keeps LogOffRequested and stops running plug-ins
// before closing. Any other answer, a missing one or a non-numeric one, sends nothing and clears
// both flags.
TEST_F(MainFormTest, TheAnswerToTheCloseQuestion) {
    struct Case {
        const char* name;
        bool logOff;
        const char* answer; // null: no value sent
        std::vector<std::string> output;
        bool confirmed;
        bool logOffAfter;
    };
    const Case cases[] = {
        {"quit, yes", false, "0", {"FMFrmMain._Close="}, true, false},
        {"log off, yes: running plug-ins stop first",
         true,
         "0",
         {"Client._StopRunningPlugins=", "FMFrmMain._Close="},
         true,
         true},
        {"log off, no", true, "1", {}, false, false},
        {"log off, cancel", true, "2", {}, false, false},
        {"log off, no answer at all", true, nullptr, {}, false, false},
        {"log off, garbled answer", true, "yes", {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case opens a fresh session so flags from the previous case cannot carry over.
        Open();
        Send(c.logOff ? "FMFrmMain_mniLogOff_OnClick" : "FMFrmMain_mniQuit_OnClick");
        TValues values;
        // A null answer leaves values empty, so no ModalResult reaches the handler at all.
        if (c.answer)
            values.push_back({"ModalResult", c.answer});
        EXPECT_EQ(Send("FMFrmMain_OnCloseQuery2", values), c.output);
        EXPECT_EQ(user->ExecState.CloseConfirmed, c.confirmed);
        EXPECT_EQ(user->ExecState.LogOffRequested, c.logOffAfter);
        // Torn down in the same order as the fixture destructor; resetting user keeps that
        // destructor from removing it a second time.
        client.reset();
        app->RemoveUser(*user);
        user.reset();
    }
}

TEST_F(MainFormTest, LayoutSwitchesFlipThePartAndKeepTheHiddenLetters) {
    struct Case {
        const char* item;
        const char* panel;
        const char* checkedBefore;
        const char* switchedBefore;
        const char* shownAfter;
        const char* switchedAfter;
    };
    const Case cases[] = {
        {"mniLocationIndicator", "pnlIndicationBar", "1", "", "0", "L"},
        {"mniLocationIndicator", "pnlIndicationBar", "0", "L", "1", ""},
        {"mniToolbar", "pnlToolBar", "0", "IT", "1", "I"},
        {"mniToolbar", "pnlToolBar", "True", "I", "0", "IT"},
        // hidden again: the letter moves to the end rather than appearing twice
        {"mniStatusBar", "pnlStatusBar", "1", "SI", "0", "IS"},
        // an unreadable state counts as hidden, so the part is shown
        {"mniStatusBar", "pnlStatusBar", "maybe", "S", "1", ""},
    };
    Open();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.item) + " " + c.checkedBefore);
        // Set before every click so each case starts from its own letters, whatever the previous
        // case left.
        user->Options->ClientIni.SetValue("SwitchedPanels", c.switchedBefore);
        const std::string item(c.item);
        // The answer is the panel's visibility, the item's new check, then the client ini write to
        // section Common with the new letters, in that order.
        EXPECT_EQ(
            Send("FMFrmMain_" + item + "_OnClick", {{item + ".Checked", c.checkedBefore}}),
            (std::vector<std::string>{std::string(c.panel) + ".Visible=" + c.shownAfter,
                                      item + ".Checked=" + c.shownAfter,
                                      "Client._SetIniFile=" + user->Options->ClientIniName +
                                          "<|>Common<|>SwitchedPanels<|>" + c.switchedAfter}));
        // The server-side copy of the setting must agree with what was sent to the client.
        EXPECT_EQ(user->Options->GetClientValue("SwitchedPanels"), c.switchedAfter);
    }
}

/// True when the answer holds the no-rights box.
bool DeniedIn(const std::vector<std::string>& output) {
    // Any message box containing the no-rights text counts, wherever it sits in the answer.
    for (const std::string& item : output)
        if (item.starts_with("Client._ShowMessage=") &&
            item.find("You do not have appropriate rights") != std::string::npos)
            return true;
    return false;
}

TEST_F(MainFormTest, FolderToolAndAdministrationItemsCheckTheirRightsOnTheServer) {
    struct Case {
        const char* event;
        bool needsTree;
    };
    const Case cases[] = {
        {"FMFrmMain_mniNewFolder_OnClick", true},    {"FMFrmMain_pmiNewFolder_OnClick", true},
        {"FMFrmMain_mniNewSubFolder_OnClick", true}, {"FMFrmMain_pmiNewSubFolder_OnClick", true},
        {"FMFrmMain_mniRenameFolder_OnClick", true}, {"FMFrmMain_pmiRenameFolder_OnClick", true},
        {"FMFrmMain_mniDeleteFolder_OnClick", true}, {"FMFrmMain_pmiDeleteFolder_OnClick", true},
        {"FMFrmMain_btnPreferences_OnClick", false}, {"FMFrmMain_mniPreferences_OnClick", false},
        {"FMFrmMain_mniUserPref_OnClick", false},    {"FMFrmMain_mniAdministration_OnClick", false},
    };
    // Open leaves user management off; turning it on here makes each item check rights on the
    // server.
    Open();
    // With user management on and no privileges readable, every check fails.
    user->Options->UserManagement = true;
    OpenTree();
    // A denied item answers with the box and nothing else, so nothing is opened before the check.
    for (const Case& c : cases) {
        const std::vector<std::string> output = Send(c.event);
        EXPECT_TRUE(DeniedIn(output)) << c.event;
        EXPECT_EQ(output.size(), 1u) << c.event;
    }
    // The answer to the delete question is checked again.
    const std::vector<std::string> answer =
        Send("FMFrmMain_mniDeleteFolder1_OnClick", {{"ModalResult", "0"}});
    EXPECT_TRUE(DeniedIn(answer));
    // Denied checks never reach the administration service.
    EXPECT_EQ(administration->Calls, TCallLog{});
    // Without the window's tree the folder items do nothing, not even the box.
    user->FolderTree.reset();
    // Only the tree-dependent items are sent again; they now return before even checking rights.
    for (const Case& c : cases) {
        if (c.needsTree) {
            EXPECT_TRUE(Send(c.event).empty()) << c.event;
        }
    }
}

// With user management off, the preference items open their modal forms as create, show, free, and
// the delete item asks a question whose answer event is FMFrmMain_mniDeleteFolder1_OnClick.
TEST_F(MainFormTest, PreferencesAndTheDeleteQuestionWithTheRightsHeld) {
    Open();
    OpenTree();
    EXPECT_EQ(Send("FMFrmMain_mniPreferences_OnClick"),
              (std::vector<std::string>{"Client._CreateFormModal=FMOptions<|>FMFrmOptions",
                                        "FMFrmOptions._ShowModal=", "FMFrmOptions._Free="}));
    EXPECT_EQ(Send("FMFrmMain_mniUserPref_OnClick"),
              (std::vector<std::string>{"Client._CreateFormModal=FMUserPref<|>FMFrmUserPref",
                                        "FMFrmUserPref._ShowModal=", "FMFrmUserPref._Free="}));
    EXPECT_EQ(Send("FMFrmMain_pmiDeleteFolder_OnClick"),
              (std::vector<std::string>{
                  "Client._ShowMessage=Warning<|>Are you sure you want to delete this "
                  "folder?<|>0<|>&Yes,&No<|>FMFrmMain_mniDeleteFolder1_OnClick"}));
    // No and unreadable answers delete nothing and check nothing.
    for (const char* answer : {"1", "", "x"})
        EXPECT_TRUE(Send("FMFrmMain_mniDeleteFolder1_OnClick", {{"ModalResult", answer}}).empty())
            << answer;
}

// Opening administration sends nothing to the client; the service creates the admin and is given
// the event that closes it. Closing frees it and sets RightsUserID to -1, so the next rights check
// reads the rights again.
TEST_F(MainFormTest, ClosingAdministrationMakesTheNextCheckReadTheRightsAgain) {
    Open();
    user->RightsUserID = 10001;
    EXPECT_TRUE(Send("FMFrmMain_mniAdministration_OnClick").empty());
    EXPECT_NE(user->Admin, nullptr);
    EXPECT_EQ(administration->Calls,
              (TCallLog{"CreateAdmin", "ShowAdministration FMFrmMain_mniAdministration2_OnClick"}));
    EXPECT_TRUE(Send("FMFrmMain_mniAdministration2_OnClick").empty());
    EXPECT_EQ(user->Admin, nullptr);
    EXPECT_EQ(user->RightsUserID, -1);
    EXPECT_EQ(administration->Calls.back(), "CloseAdministration");
    // A second closing event finds nothing to close.
    user->RightsUserID = 10001;
    // With no admin open, Calls stays at three (no second CloseAdministration), yet RightsUserID
    // is still reset to -1.
    Send("FMFrmMain_mniAdministration2_OnClick");
    EXPECT_EQ(administration->Calls.size(), 3u);
    EXPECT_EQ(user->RightsUserID, -1);
    // Without the administration service the box says so and nothing is made.
    fakes->Administration.reset();
    const std::vector<std::string> output = Send("FMFrmMain_mniAdministration_OnClick");
    ASSERT_EQ(output.size(), 1u);
    EXPECT_NE(output[0].find("This function is not available on this server."), std::string::npos);
    EXPECT_EQ(user->Admin, nullptr);
}

// While one administration is open, a further open command changes nothing; after closing, a new
// open adds Create and Show, giving five calls in all.
TEST_F(MainFormTest, AdministrationCommandWhileOpenKeepsTheOpenOne) {
    Open();
    Send("FMFrmMain_mniAdministration_OnClick");
    const IAdmin* open = user->Admin.get();
    ASSERT_NE(open, nullptr);
    // A second command (a double click, or a forged event) neither frees nor shows anything.
    EXPECT_TRUE(Send("FMFrmMain_mniAdministration_OnClick").empty());
    EXPECT_EQ(user->Admin.get(), open);
    EXPECT_EQ(administration->Calls,
              (TCallLog{"CreateAdmin", "ShowAdministration FMFrmMain_mniAdministration2_OnClick"}));
    Send("FMFrmMain_mniAdministration2_OnClick");
    Send("FMFrmMain_mniAdministration_OnClick");
    EXPECT_EQ(administration->Calls.size(), 5u);
}

/// Three sessions of the administrator on one database, each with the window's folder tree.
class MainFormFoldersTest : public MainFormTest {
protected:
    // Two folder rows, 62001 and 62002, are given to user 10001, and a form is placed in 62002 so
    // that folder cannot be deleted. Each of the three sessions has its own connection, user id
    // 10001 and folder tree.
    MainFormFoldersTest() {
        databasePath = MakeTestDatabase(root, "folders.fdb");
        seed = ConnectTestDatabase(databasePath);
        for (int id : {62001, 62002}) {
            Exec("INSERT INTO EUsers (UID, UIDParent, UName, UDescription, UType) VALUES (" +
                 std::to_string(id) + ", 0, 'F" + std::to_string(id) + "', 'Folder', 6)");
            Exec("INSERT INTO UPerm (UID, UID_OBJ, UID_OWNER) VALUES (" + std::to_string(id) +
                 ", 209, 10001)");
        }
        Exec("INSERT INTO Forms (FormID, FolderID) VALUES (5, 62002)");
        for (int i = 0; i < 3; ++i) {
            auto session = std::dynamic_pointer_cast<TUser>(app->AddUser());
            session->IsLoggedIn = true;
            session->Database = ConnectTestDatabase(databasePath);
            session->TVROUser::UserID = 10001;
            session->FolderTree =
                Te3_TreeViewServer::Create<TDBEditFolderTree>(*session, "trvFolders");
            sessions.push_back(session);
        }
    }
    ~MainFormFoldersTest() override {
        for (auto& session : sessions)
            app->RemoveUser(*session);
    }
    // A failed statement fails the test, but ASSERT returns only from Exec, so the constructor
    // goes on.
    void Exec(const std::string& sql) { ASSERT_TRUE(seed->ExecSQL(sql)) << sql; }
    /// The first session deletes the folder `id` through the window's events, answering Yes.
    void DeleteFromFirst(int id) {
        // All outputs are cleared first so Drops counts only what this deletion sends.
        for (auto& session : sessions)
            session->Output.Clear();
        TUser& first = *sessions[0];
        // Selecting the node through the tree's change event makes `id` the folder the delete
        // answer acts on.
        first.SetInput("ID", Variant(std::to_string(id)));
        first.DispatchEvent("trvFolders_OnChangeNode");
        first.OpenStep("FMFrmMain_mniDeleteFolder1_OnClick"); // the question was asked
        // A temporary client sends the Yes answer; its reply is kept because the first session's
        // drop arrives in it, not in pending output.
        firstAnswer = TScriptedClient(first).Send("FMFrmMain_mniDeleteFolder1_OnClick",
                                                  {{"ModalResult", "0"}});
        for (std::size_t i = 1; i < sessions.size(); ++i) {
            // The other sessions deliver what the deletion queued for them while each holds its
            // own guard.
            auto guard = sessions[i]->Guard();
            sessions[i]->DeliverPendingMessages();
        }
    }
    /// How often a session's client was told to drop the node: the first one in the answer
    /// to its event, the others in their pending output.
    int Drops(std::size_t index, int id) const {
        int n = 0;
        if (index == 0) {
            for (const TOutputItem& item : firstAnswer)
                n += item.Name == "trvFolders._Delete" && item.Value == std::to_string(id);
            return n;
        }
        const TUser& session = *sessions[index];
        for (int i = 0; i < session.Output.Count(); ++i)
            n += session.Output.Names(i) == "trvFolders._Delete" &&
                 session.Output.Objects(i).Value.AsString() == std::to_string(id);
        return n;
    }

    std::string databasePath;
    std::unique_ptr<TLocalDataSet> seed;
    std::vector<std::shared_ptr<TUser>> sessions;
    std::vector<TOutputItem> firstAnswer;
};

// Each session, the deleting one included, must get exactly one drop and lose the node from its
// tree.
TEST_F(MainFormFoldersTest, ADeletedFolderReachesEverySessionOnce) {
    for (auto& session : sessions)
        ASSERT_NE(session->FolderTree->FindNode(62001), nullptr);
    DeleteFromFirst(62001);
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        EXPECT_EQ(Drops(i, 62001), 1) << "session " << i;
        EXPECT_EQ(sessions[i]->FolderTree->FindNode(62001), nullptr) << "session " << i;
    }
}

TEST_F(MainFormFoldersTest, AFolderThatWasNotDeletedStaysEverywhere) {
    // Deletion fails for the folder holding form 5, so no session is told to drop it.
    DeleteFromFirst(62002); // it holds a form
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        EXPECT_EQ(Drops(i, 62002), 0) << "session " << i;
        EXPECT_NE(sessions[i]->FolderTree->FindNode(62002), nullptr) << "session " << i;
    }
}

/// The OUTPUT items of an answer whose names start with one of the prefixes.
std::vector<std::string> Only(const std::vector<std::string>& output,
                              std::initializer_list<const char*> prefixes) {
    // Matches keep the answer's order; an item matching two prefixes would be pushed twice, which
    // the prefixes used here avoid.
    std::vector<std::string> items;
    for (const std::string& item : output)
        for (const char* prefix : prefixes)
            if (item.starts_with(prefix))
                items.push_back(item);
    return items;
}

TEST_F(MainFormTest, PaneModesFromTheViewMenuAndTheToolbar) {
    OpenFromStartUp();
    // Builds the six expected check items, three modes for validation then three for notes, with
    // 'x' marking the checked mode; e.g. "..x" checks mode 2 only.
    const auto checks = [](const char* validation, const char* notes) {
        std::vector<std::string> items;
        for (int i = 0; i < 3; ++i)
            items.push_back("mniValidation" + std::to_string(i) +
                            ".Checked=" + (validation[i] == 'x' ? "1" : "0"));
        for (int i = 0; i < 3; ++i)
            items.push_back("mniIntNotes" + std::to_string(i) +
                            ".Checked=" + (notes[i] == 'x' ? "1" : "0"));
        return items;
    };
    const TValues floating = {{"FormValid.Floating", "1"}, {"FormIntNotes.Floating", "1"}};
    // Right after start-up both panes are hidden, so mode 0 is checked even though the client
    // reports them floating.
    EXPECT_EQ(Send("FMFrmMain_mniView_OnClick", floating), checks("x..", "x.."));

    struct Case {
        const char* event;
        const char* sender;
        std::vector<std::string> sent; // the dock and visibility commands among the answer
        bool validationVisible;
        bool notesVisible;
    };
    // Mode 0 hides a pane, 1 shows it docked into pnlValidation, 2 shows it floating; with a pane
    // shown, its toolbar button hides it. The mode digit comes from Sender, not from the event
    // name: the last case sends mniIntNotes7 with a mode-1 event and changes nothing.
    const Case cases[] = {
        {"FMFrmMain_mniValidation1_OnClick",
         "mniValidation1",
         {"FormValid.Visible=1", "FormValid._ManualDock=pnlValidation<|>4"},
         true,
         false},
        {"FMFrmMain_mniIntNotes2_OnClick",
         "mniIntNotes2",
         {"FormIntNotes.Visible=1", "FormIntNotes._ManualFloat="},
         true,
         true},
        {"FMFrmMain_btnIntNotes_OnClick", "btnIntNotes", {"FormIntNotes.Visible=0"}, true, false},
        {"FMFrmMain_btnValidation_OnClick", "btnValidation", {"FormValid.Visible=0"}, false, false},
        {"FMFrmMain_mniValidation2_OnClick",
         "mniValidation2",
         {"FormValid.Visible=1", "FormValid._ManualFloat="},
         true,
         false},
        {"FMFrmMain_mniValidation0_OnClick",
         "mniValidation0",
         {"FormValid.Visible=0"},
         false,
         false},
        // a mode digit no pane knows changes nothing
        {"FMFrmMain_mniIntNotes1_OnClick", "mniIntNotes7", {}, false, false},
    };
    for (const Case& c : cases) {
        const std::vector<std::string> output = Send(c.event, {{"Sender", c.sender}});
        EXPECT_EQ(Only(output, {"FormValid.Visible", "FormValid._Manual", "FormIntNotes.Visible",
                                "FormIntNotes._Manual"}),
                  c.sent)
            << c.event;
        // The server-side pane managers must agree with the commands sent.
        EXPECT_EQ(user->ValidManager()->Visible, c.validationVisible) << c.event;
        EXPECT_EQ(user->NotesManager->Visible, c.notesVisible) << c.event;
    }
    Send("FMFrmMain_mniValidation2_OnClick", {{"Sender", "mniValidation2"}});
    Send("FMFrmMain_mniIntNotes1_OnClick", {{"Sender", "mniIntNotes1"}});
    // With validation shown floating and notes docked, the View menu checks mode 2 for validation
    // and mode 1 for notes, in line with the Floating values the client reports.
    EXPECT_EQ(Send("FMFrmMain_mniView_OnClick",
                   {{"FormValid.Floating", "1"}, {"FormIntNotes.Floating", "0"}}),
              checks("..x", ".x."));
}

TEST_F(MainFormTest, ConfirmedCloseSendsNothing) {
    Open();
    user->ExecState.CloseConfirmed = true;
    // Once the close is confirmed, the query neither refuses nor asks again.
    EXPECT_TRUE(Send("FMFrmMain_OnCloseQuery").empty());
}

TEST_F(MainFormTest, ToolsAndHelpItems) {
    // The enrol website from these settings becomes the URL the client is told to start.
    WriteConf("[General]\nEnrolWebsite=https://enrol.example/start\nIPAddress=10.0.0.5\n"
              "WebPort=8080\n[Help]\nen=Webhelp/en/index.html\n");
    struct Case {
        const char* event;
        TValues values;
        std::vector<std::string> output;
    };
    // The toolbar button and the menu item open the same address book form.
    const std::vector<std::string> addressBook = {
        "Client._CreateFormModal=FMAddressBook<|>FMFrmAddrBook",
        "FMFrmAddrBook._ShowModal=", "FMFrmAddrBook._Free="};
    const Case cases[] = {
        {"FMFrmMain_btnAddressBook_OnClick", {}, addressBook},
        {"FMFrmMain_mniAddressBook_OnClick", {}, addressBook},
        {"FMFrmMain_mniCadastramento_OnClick",
         {},
         {"Client._StartURL=https://enrol.example/start"}},
        {"FMFrmMain_mniGRU_OnClick", {}, {}},
        {"FMFrmMain_mniInfo_OnClick",
         {},
         {"Client._CreateFormModal=FrmAbout<|>FormAbout",
          "FormAbout._ShowModal=", "FormAbout._Free="}},
        {"FMFrmMain_mniLegalInfo_OnClick", {}, {}},
        {"FMFrmMain_mniLegalInfo0_OnClick", {}, {}},
        {"FMFrmMain_mniLegalInfo1_OnClick", {}, {}},
        {"FMFrmMain_mniLegalInfo2_OnClick", {}, {}},
        {"FMFrmMain_btnLegalInfo_OnClick", {}, {}},
        {"FMFrmMain_mniFeeManage_OnClick1", {}, {}},
        // the user management is off for this session
        {"FMFrmMain_mniChangepassword_OnClick", {}, {}},
    };
    Open();
    for (const Case& c : cases)
        EXPECT_EQ(Send(c.event, c.values), c.output) << c.event;
}

TEST_F(MainFormTest, HelpOpensTheWebHelpOfTheSettings) {
    Open();
    user->Options->HelpFile = "Webhelp/en/index.html";
    user->Options->IPAddress = "10.0.0.5";
    user->Options->WebPort = "8080";
    const std::vector<std::string> help = {
        "Client._StartURL=http://10.0.0.5:8080/Webhelp/en/index.html"};
    EXPECT_EQ(Send("FMFrmMain_mniProgHelp_OnClick"), help);
    EXPECT_EQ(Send("FMFrmMain_btnHelp_OnClick"), help);
}

TEST_F(MainFormTest, ChangingThePasswordNeedsUserManagement) {
    Open();
    user->Options->UserManagement = true;
    EXPECT_EQ(Send("FMFrmMain_mniChangepassword_OnClick"),
              (std::vector<std::string>{
                  "Client._CreateFormModal=FMChangePassword<|>FMFrmChangePassword",
                  "FMFrmChangePassword._ShowModal=", "FMFrmChangePassword._Free="}));
}

TEST_F(MainFormTest, MaintenanceTakesTheFormTypeFromTheSendersTitle) {
    struct Case {
        const char* sender;
        std::int32_t formType;
    };
    // The title is the sender's name after "mniMnt"; the last matching item wins, so Patents gives
    // 2, and a case mismatch, an unknown title or a short or empty sender gives 0 while the form
    // still opens.
    const Case cases[] = {
        {"mniMntPatents", 2},                       // the last form type of that title wins
        {"mniMntDesigns", 5}, {"mniMntdesigns", 0}, // titles compare exactly
        {"mniMntUnknown", 0}, {"mniMnt", 0},        {"mni", 0}, {"", 0},
    };
    Open();
    // Two items share the title Patents (1, then 2) and Designs has 5.
    for (auto [title, localize] :
         std::vector<std::pair<std::string, int>>{{"Patents", 1}, {"Designs", 5}, {"Patents", 2}}) {
        auto item = std::make_unique<TOptionsItem>();
        item->LocalizeTitle = title;
        item->Localize = localize;
        user->Options->FormItems.push_back(std::move(item));
    }
    for (const Case& c : cases) {
        // FormType is reset to -1 before each case, so a 0 result is written by the handler rather
        // than left over.
        if (user->MntConstants)
            user->MntConstants->FormType = -1;
        EXPECT_EQ(Send("FMFrmMain_mniMntC_OnClick", {{"Sender", c.sender}}),
                  (std::vector<std::string>{"Client._CreateFormModal=FMMnt<|>FMFrmMnt",
                                            "FMFrmMnt._ShowModal=", "FMFrmMnt._Free="}))
            << c.sender;
        ASSERT_NE(user->MntConstants, nullptr);
        EXPECT_EQ(user->MntConstants->FormType, c.formType) << c.sender;
    }
}

TEST_F(MainFormTest, LiveUpdateIsTheExecutors) {
    Open();
    // Calls recorded while opening the session are dropped so only this event's calls are
    // compared.
    execCalls.clear();
    EXPECT_TRUE(Send("FMFrmMain_mniLiveUpdate_OnClick").empty());
    EXPECT_EQ(execCalls, (TCallLog{"RunLiveUpdate"}));
}

// The script writes each argument on its own line to a .part file and renames it, so the wait sees
// the whole file at once. Two arguments are expected, and demo=1 only when the session's database
// path is the DataBaseDemo setting.
TEST_F(MainFormTest, ServerToolsStartWithoutAShellAndTheirArgumentsAsGiven) {
    const std::string record = root.File("data/tools-args.txt");
    // A program whose name holds a blank and a quote: given to a shell it would break.
    const std::string tools = root.Write(
        "bin/server tools'.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" + record +
                                    ".part\" && mv \"" + record + ".part\" \"" + record + "\"\n");
    // Gives the owner read, write and execute rights so the script can be run directly.
    std::filesystem::permissions(tools, std::filesystem::perms::owner_all);
    const std::string demoDatabase = root.File("data/demo.fdb");
    WriteConf("[Location]\nDataBaseDemo=" + demoDatabase + "\n");
    struct Case {
        bool demo;
        std::string expected;
    };
    const Case cases[] = {
        {false, "GUIEngine=GUIEngine\nuser=10042||demo=0\n"},
        {true, "GUIEngine=GUIEngine\nuser=10042||demo=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.demo);
        // Removed first so the wait cannot be satisfied by the previous case's file.
        std::filesystem::remove(record);
        Open();
        user->Options->ServerTools = tools;
        user->TVROUser::UserID = 10042;
        if (c.demo) {
            user->Database = std::make_unique<TLocalDataSet>(TDatabaseLogin{});
            user->Database->DatabasePath = demoDatabase;
        }
        EXPECT_TRUE(Send("FMFrmMain_mniServerAdmin_OnClick").empty());
        // The handler answers at once and the tool runs on its own, so the file is polled for.
        ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(record); }));
        EXPECT_EQ(root.Read("data/tools-args.txt"), c.expected);
        user->Database.reset();
        client.reset();
        app->RemoveUser(*user);
        user.reset();
    }
}

TEST_F(MainFormTest, ServerToolsWithoutTheSettingStartNothing) {
    Open();
    user->Options->ServerTools.clear();
    EXPECT_TRUE(Send("FMFrmMain_mniServerAdmin_OnClick").empty());
    // With no tools setting nothing is started, so the last log line, if any, must not report a
    // failed start.
    EXPECT_TRUE(DefaultLog().empty() ||
                DefaultLog().back().find("Cannot start") == std::string::npos);
}

} // namespace
} // namespace eqir::test
