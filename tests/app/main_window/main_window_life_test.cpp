/*
 * Tests the main window's life in a scripted GUI session: its creation, its show, the menu
 * switches for hidden panels, column widths from the client, closing, destruction and repeated
 * cycles after a log-off. The fixture builds an application, adds one user and drives it through a
 * scripted client. Its Send turns each answer into ordered "Name=Value" strings, so tests compare
 * whole answers as lists. Open must come before any window event: it starts the client, sends the
 * creation event while nobody is logged in, then sets the administrator's login fields on the test
 * database. Close tears this down, and table-driven tests call it after each case so the next Open
 * starts a new application.
 */
#include "app/main_window/main_window_life.h"

#include "app/session/example_application.h"
#include "app/grid/folder_tree.h"
#include "app/grid/form_list.h"
#include "app/grid/grid_col.h"
#include "app/panes/notes_pane.h"
#include "app/settings/options_item.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "app/panes/validation_pane.h"
#include "platform/sysutils.h"
#include "server/host/gui_server.h"
#include "server/session/application_fixture.h"
#include "support/database/test_database.h"
#include "support/fake_session_services.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

// Smallest configuration the start-up gets; tests that need more settings either append lines to
// it or pass a configuration of their own.
constexpr const char* DefaultConf = "[General]\nDebugMode=4\n";

class MainWindowLifeTest : public ApplicationFixture {
protected:
    // Runs once per test, so every Open and Close cycle inside a table-driven test reuses the same
    // database file and whatever earlier cycles stored in it.
    MainWindowLifeTest() {
        root.Write("config/.keep", "");
        databasePath = MakeTestDatabase(root, "life.fdb");
    }
    // Close can run again here after a test already called it: the user pointer is null by then,
    // so RemoveUser is skipped and resetting the empty pointers does nothing.
    ~MainWindowLifeTest() override { Close(); }

    /// A session of the file manager as a GUI engine starts it on this machine, with
    /// configuration `conf` and the client ini's section `clientIni`: the start-up makes the
    /// screens and the engine sets the main window up while nobody is logged in; then the
    /// administrator's login on the test database.
    void Open(const std::string& conf = DefaultConf, const std::string& clientIni = "") {
        StartClient(conf, clientIni);
        // ASSERT in a void helper only returns from Open, so an empty creation answer skips LogIn
        // and the calling test goes on with a logged-out user.
        ASSERT_FALSE(Send("FMFrmMain_OnCreate").empty());
        LogIn();
    }
    /// The client's start-up up to its screens, made and not yet set up, before any login.
    void StartClient(const std::string& conf = DefaultConf, const std::string& clientIni = "") {
        // Written before the application and client exist, so the start-up events below read these
        // settings.
        WriteConf(conf);
        // The services object is built from fakes.Services at this point, so a test that changes
        // fakes.Services has to do it before StartClient or Open, as the executor test does.
        app = std::make_unique<TExampleApplication>(
            std::make_shared<TSessionServices>(fakes.Services), [] { return true; }, clock);
        // dynamic_pointer_cast gives null when the added user is not a TUser; the assertion then
        // ends the start-up before the client is built on it.
        user = std::dynamic_pointer_cast<TUser>(app->AddUser());
        ASSERT_NE(user, nullptr);
        client = std::make_unique<TScriptedClient>(*user);
        // The client start-up comes in two steps: first the client's address, version and an empty
        // command line, then the modal answer carrying the client ini's section text, which is how
        // SwitchedPanels reaches the session in the panel tests.
        client->Send("Client.OnClientInit", {{"IPAddress", LocalIPv4Address()},
                                             {"ClientVersion", "99.0.0.0"},
                                             {"CommandLine", ""}});
        client->Send("OnClientInit_1", {{"ModalResult", clientIni}});
        // The start-up must leave nobody logged in; its queued output is then discarded.
        ASSERT_FALSE(user->IsLoggedIn.load());
        user->Output.Clear();
    }
    /// What the administrator's login leaves in the session.
    void LogIn() {
        // Stands in for the login screen by setting the session fields directly: a new connection
        // to the test database, user id 10001 and the name, with the logged-in flag last.
        user->Database = ConnectTestDatabase(databasePath);
        // Qualifying with TVROUser selects that base class's UserID member.
        user->TVROUser::UserID = 10001;
        user->UserName = "Administrator";
        user->IsLoggedIn = true;
    }
    /// The user logs off: the screens are made again for the login screen, the engine sets the
    /// main window up before the next login, which follows.
    void LogOffAndInAgain() {
        // With the log-off flag set, the access-form event logs the user off, which the next
        // assertion checks; creation and login then follow as in Open.
        user->ExecState.LogOffRequested = true;
        Send("ShowAccesForm");
        ASSERT_FALSE(user->IsLoggedIn.load());
        ASSERT_FALSE(Send("FMFrmMain_OnCreate").empty());
        LogIn();
    }
    void Close() {
        // The client was built on *user, so it is released before the user is removed from the
        // application and freed.
        client.reset();
        if (user)
            app->RemoveUser(*user);
        user.reset();
        app.reset();
    }
    // Keeps the client's output order; an empty result means the event answered nothing.
    std::vector<std::string> Send(const std::string& event, const TValues& values = {}) {
        std::vector<std::string> items;
        for (const TOutputItem& item : client->Send(event, values))
            items.push_back(item.Name + "=" + item.Value);
        return items;
    }

    // Fake services whose copy goes into each new application; tests read their call log, such as
    // ExecCalls.
    TFakeSessionServices fakes;
    std::string databasePath;
    // Shared because AddUser hands out a shared pointer; null between Close and the next
    // StartClient.
    std::shared_ptr<TUser> user;
    std::unique_ptr<TScriptedClient> client;
};

/// What creation sends before the transmission component, with and without software
/// security.
std::vector<std::string> CreationHead(bool softwareSecurity) {
    // Expected creation answer up to and including the signing component. The list has 14 items;
    // software security adds the key file line and every case adds CertType, so true gives 16
    // items and false gives 15.
    std::vector<std::string> items = {
        "FMFrmMain._KeyFilter=Enter\r\nCtrl+Q\r\nF5\r\nF2\r\nDelete",
        "Client.FontSubstitution=",
        "Client.LangCharSet=1",
        "trvFolders.PopupMenu=pmiFolder",
        "sgdFileList.PopupMenu=pmiApp",
        "pnlApp.PopupMenu=pmiApp",
        "lblIndicationLeft.Scale=1",
        "lblIndicationLeft.DeleteAlign=2",
        "FMFrmMain.ResizeDock=1",
        "Client._Create=Te3_Sign<|>FMFrmMain<|>Sign",
        "Sign.OnCertificateList=FMFrmMain_Sign_OnCertificateList",
        "Sign.OnSign=FMFrmMain_Sign_OnSign",
        "Sign.OnCheckPin=FMFrmMain_Sign_OnCheckPin",
        std::string("Sign.SoftwareSecurity=") + (softwareSecurity ? "1" : "0"),
    };
    // The key file line sits between SoftwareSecurity and CertType and appears only with software
    // security; its path is the one the creation test writes under [Location].
    if (softwareSecurity)
        items.push_back("Sign.SoftwareKeyFileName=keys/own.p12");
    items.push_back("Sign.CertType=64");
    return items;
}

// Items of the transmission component, which the creation test expects only when the client
// transmits. Three fixed items, the optional key file and the 14 loop items give 18 items with
// software security and 17 without. BlockSize 4096 and the values 7, 8 and 9 are the ones the test
// writes into the configuration, so these lines check that those settings reach the client.
std::vector<std::string> TransmissionComponent(bool softwareSecurity) {
    std::vector<std::string> items = {
        "Client._Create=Te3_ZAZEProtocol<|>FMFrmMain<|>ZAZEProtocol",
        std::string("ZAZEProtocol.SoftwareSecurity=") + (softwareSecurity ? "1" : "0"),
        "ZAZEProtocol.SSL=1",
    };
    if (softwareSecurity)
        items.push_back("ZAZEProtocol.SoftwareKeyFileName=keys/own.p12");
    for (const char* item : {
             "ZAZEProtocol.BlockSize=4096",
             "ZAZEProtocol.OnZAZEError=FMFrmMain_ZAZEProtocol_OnError",
             "ZAZEProtocol.OnZAZEDebug=FMFrmMain_ZAZEProtocol_OnDebug",
             "ZAZEProtocol.OnZAZEExit=FMFrmMain_ZAZEProtocol_OnExit",
             "ZAZEProtocol.OnZAZEWaitRequest=FMFrmMain_ZAZEProtocol_OnWaitRequest",
             "ZAZEProtocol.OnZAZEWaitCommand=FMFrmMain_ZAZEProtocol_OnWaitCommand",
             "ZAZEProtocol.OnZAZEReceipt=FMFrmMain_ZAZEProtocol_OnReceipt",
             "ZAZEProtocol.AcceptLanguage=en",
             "ZAZEProtocol.CertType=128",
             "ZAZEProtocol.SecurityPasswordLevel=1",
             "ZAZEProtocol.SecurityPinLevel=1",
             "ZAZEProtocol.RecursiveCount=7",
             "ZAZEProtocol.RecursiveTimeOut=8",
             "ZAZEProtocol.GetStatusTimeOut=9",
         })
        items.push_back(item);
    return items;
}

/// Pictures, the grid's client side and the five status buttons.
const std::vector<std::string> CreationTail = {
    "btnNewDraft.Glyph=NewDraft",
    "btnDelete.Glyph=Delete",
    "btnBackward.Glyph=Back",
    "btnForward.Glyph=Continue",
    "btnValidation.Glyph=Validation",
    "btnLegalInfo.Glyph=3_search",
    "btnIntNotes.Glyph=InternalNote",
    "btnAddressBook.Glyph=AddressBook",
    "btnPreferences.Glyph=Preferences",
    "btnHelp.Glyph=Help",
    "btnSearch.Glyph=search_small",
    "imgLogo.Picture=logo_PreviewArea",
    "imgGreenValid.Picture=infoSmall",
    "imgYellowValid.Picture=warningSmall",
    "imgRedValid.Picture=errorSmall",
    "imgNotes.Picture=disclosure_open",
    "Client._Create=TDGDataListClient<|>nil<|>FormGridList",
    "FormGridList.OnInitGrid=DLS_FormGridList_OnInitGrid",
    "FormGridList.OnCloseGrid=DLS_FormGridList_OnCloseGrid",
    "FormGridList.OnGetData=DLS_FormGridList_OnGetData",
    "FormGridList.OnSort=DLS_FormGridList_OnSort",
    "FormGridList.OnDLDblClick=DLS_FormGridList_OnDLDblClick",
    "FormGridList.OnSaveParams=DLS_FormGridList_OnSaveParams",
    "nvbMain._AddButton=All<|>1",
    "nvbMain._AddButton=Draft<|>1",
    "nvbMain._AddButton=Ready to Sign<|>1",
    "nvbMain._AddButton=Ready to Send<|>1",
    "nvbMain._AddButton=Sent<|>1",
};

// Each case builds the expected answer as head, optional transmission component and tail, and
// compares the whole sequence, so a change in order fails as surely as a missing item.
TEST_F(MainWindowLifeTest, CreationSetsUpTheClientWindowInOrder) {
    struct Case {
        const char* name;
        bool serverSend;
        bool softwareSecurity;
    };
    // The first case shows that server sending drops the whole transmission component while the
    // signing part still follows the software security setting.
    const Case cases[] = {
        {"the server sends: no transmission component", true, true},
        {"the client transmits", false, true},
        {"the client transmits, no software security: no key file", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The settings the start-up reads; the window is set up before anyone logs in.
        StartClient(std::string(DefaultConf) + "ServerSend=" + (c.serverSend ? "1" : "0") +
                    "\nSoftwareSecurity=" + (c.softwareSecurity ? "1" : "0") +
                    "\nBlockSize=4096\nRecursiveCount=7\nRecursiveTimeOut=8\nGetStatusTimeOut=9\n"
                    "[Location]\nSoftwareKeyFileName=keys/own.p12\n");
        std::vector<std::string> expected = CreationHead(c.softwareSecurity);
        // Only a transmitting client gets the transmission component, spliced between the signing
        // items and the tail.
        if (!c.serverSend)
            for (const std::string& item : TransmissionComponent(c.softwareSecurity))
                expected.push_back(item);
        expected.insert(expected.end(), CreationTail.begin(), CreationTail.end());

        EXPECT_EQ(Send("FMFrmMain_OnCreate"), expected);
        // Creation registers the grid under FormGridListName and also makes it the file grid; the
        // list's initial view status and the folder caption are set at this point.
        ASSERT_NE(user->FormList, nullptr);
        EXPECT_EQ(user->FindDataList(FormGridListName), user->FormList.get());
        EXPECT_EQ(user->FileGrid, user->FormList.get());
        EXPECT_EQ(user->FormList->ViewStatus, 'A');
        EXPECT_EQ(user->FolderCaption, "Todas as petições");
        // Each case ends its session so the next StartClient makes a new application.
        Close();
    }
}

/// The items of a show answer with those of the folder tree's own set-up left out; the tree
/// fills itself between the status line and the data list of the grid.
std::vector<std::string> WithoutTreeSetUp(const std::vector<std::string>& output) {
    // Keeps the status caption, drops every item after it until the grid's DataList line, and
    // keeps that line and all later items. Example: [pnlStatus1.Caption=x, trvFolders.A,
    // trvFolders.B, sgdFileList.DataList=FormGridList] gives [pnlStatus1.Caption=x,
    // sgdFileList.DataList=FormGridList]. A non-tree item inside that range fails the expectation
    // but is still dropped; without a status caption item nothing is dropped.
    std::vector<std::string> items;
    bool inTree = false;
    for (const std::string& item : output) {
        if (item.starts_with("pnlStatus1.Caption=")) {
            items.push_back(item);
            inTree = true;
            continue;
        }
        // inTree is cleared before the check below, so the DataList line itself is kept.
        if (item.starts_with("sgdFileList.DataList="))
            inTree = false;
        if (inTree) {
            EXPECT_TRUE(item.starts_with("trvFolders.")) << item;
            continue;
        }
        items.push_back(item);
    }
    return items;
}

// Each case writes ServerSend and the database alias into the configuration, sets user management
// after Open, then compares the whole show answer with the tree's own items removed.
TEST_F(MainWindowLifeTest, ShowSetsUpTheWindowForTheSettingsDatabaseAndUser) {
    struct Case {
        const char* name;
        bool serverSend;
        bool demo;
        bool userManagement;
        // The default lets the five cases that give four values leave it false.
        bool aliasInUpperCase = false;
    };
    const Case cases[] = {
        {"production, server sends, no user management", true, false, false},
        {"demonstration database", true, true, false},
        {"demonstration alias written in another case", true, true, false, true},
        {"user management: the user's name, no administration right", true, false, true},
        {"the client transmits: its certificate folder", false, false, false},
        {"all at once", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The alias key decides the database kind: with DataBaseDemo naming this database the
        // grid's show string carries "DEMO". The upper-case case expects "DEMO" too, so the alias
        // has to match the path regardless of case.
        Open(std::string("[General]\nServerSend=") + (c.serverSend ? "1" : "0") + "\n[Location]\n" +
             (c.demo ? "DataBaseDemo=" : "DataBaseProduction=") +
             (c.aliasInUpperCase ? UpperCase(databasePath) : databasePath) + "\n");
        // ServerSend comes from the configuration; UserManagement is set on the options directly
        // after Open.
        ASSERT_EQ(user->Options->ServerSend, c.serverSend);
        user->Options->UserManagement = c.userManagement;
        if (c.userManagement) {
            // With user management this user gets password change enabled and administration
            // disabled, and the status caption names them.
            user->TVROUser::UserID = 10002; // holds no privilege
            user->UserName = "ann";
        }
        // States the show must reset: both flags end false and StatusView goes from 4 to 0 with
        // the caption "All".
        user->ExecState.LogOffRequested = true;
        user->ExecState.CloseConfirmed = true;
        user->StatusView = 4;

        std::vector<std::string> expected = {
            "lblStatusLbl.Visible=0",
            "lblStatusItems.Visible=0",
            "pnlStatus1.Alignment=0",
            "pnlStatus2.Alignment=0",
            std::string("pnlStatus1.Caption=") + (c.userManagement ? "  Logged in as ann" : ""),
            "sgdFileList.DataList=FormGridList",
            std::string("mniChangepassword.Enabled=") + (c.userManagement ? "1" : "0"),
            "mniFeeManage.Visible=0",
            "mniMnt.Visible=0",
            "btnLegalInfo.Enabled=0",
            "mniCategories.Enabled=0",
            "mniMinMax.Enabled=0",
            "mniTutorial.Enabled=0",
            "mniOpenRecent.Visible=0",
            std::string("mniAdministration.Enabled=") + (c.userManagement ? "0" : "1"),
            "FMFrmMain._OverrideMenuEdit=1",
            "trvFolders._SetFocus=",
            "trvFolders.RightClickSelect=1",
            "mniSortA.Visible=0",
            "mniSortD.Visible=0",
            "trvFolders._SelectNode=50002",
            std::string("sgdFileList._ShowString=1<|>") + (c.demo ? "DEMO" : "") + "<|>20",
            "pnlStatus2._SizeGrip=1",
            "sgdFileList.OnChangeColSize=sgdFileList_OnChangeColSize",
            "Client._EventFunction=sgdFileList_OnChangeColSize<|>sgdFileList._WidthData",
        };
        // The certificate folder is the client's temp folder plus "\Certs", for example
        // C:\Users\ann\Temp gives C:\Users\ann\Temp\Certs. It is sent only when the client
        // transmits; no CA files are configured here, so no file items follow.
        if (!c.serverSend)
            expected.push_back("Client.CADir=C:\\Users\\ann\\Temp\\Certs");
        // The answer ends by hiding the splash screen, letting the client process messages and
        // calling back into the second show stage.
        for (const char* item : {"FormSplash.Visible=0",
                                 "Client._ProcessMessages=", "Client._Callback=FMFrmMain_OnShow2"})
            expected.push_back(item);

        EXPECT_EQ(WithoutTreeSetUp(Send("FMFrmMain_OnShow",
                                        {{"Client.TempDirForServer", "C:\\Users\\ann\\Temp"}})),
                  expected);
        // The show keeps the client's temp folder, which later shows build the certificate folder
        // from.
        EXPECT_EQ(user->ExecState.ClientTempDir, "C:\\Users\\ann\\Temp");
        EXPECT_FALSE(user->ExecState.LogOffRequested);
        EXPECT_FALSE(user->ExecState.CloseConfirmed);
        EXPECT_EQ(user->StatusView, 0);
        EXPECT_EQ(user->StatusCaption, "All");
        ASSERT_NE(user->FolderTree, nullptr);
        // After the show the tree exists and holds node 50003.
        EXPECT_NE(user->FolderTree->FindNode(50003), nullptr);
        Close();
    }
}

// The client ini's SwitchedPanels letters decide which menu click callbacks follow the second show
// stage. The expected lists show the order comes from the show, not from the letters: "TL" yields
// the location indicator before the toolbar.
TEST_F(MainWindowLifeTest, HiddenPartsAreSwitchedOffByTheirMenuEventsAfterTheShow) {
    struct Case {
        const char* switched;
        std::vector<std::string> callbacks;
    };
    const Case cases[] = {
        {"", {"FMFrmMain_OnShow2"}},
        {"IS",
         {"FMFrmMain_OnShow2", "FMFrmMain_mniSummary_OnClick", "FMFrmMain_mniStatusBar_OnClick"}},
        {"TL",
         {"FMFrmMain_OnShow2", "FMFrmMain_mniLocationIndicator_OnClick",
          "FMFrmMain_mniToolbar_OnClick"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.switched);
        Open(DefaultConf, std::string("SwitchedPanels=") + c.switched);
        std::vector<std::string> callbacks;
        for (const std::string& item :
             Send("FMFrmMain_OnShow", {{"Client.TempDirForServer", "C:\\Temp"}}))
            if (item.starts_with("Client._Callback="))
                callbacks.push_back(item.substr(17));
        EXPECT_EQ(callbacks, c.callbacks);
        Close();
    }
}

TEST_F(MainWindowLifeTest, WithSummaryAndStatusBarSwitchedTheWindowOpensWithoutThem) {
    // Every callback the client runs is recorded in its history, so the parts' visibility items
    // are gathered per exchange rather than from the show's own answer.
    Open(DefaultConf, "SwitchedPanels=IS");
    // The client runs the callbacks with the menu items' states, both still checked.
    client->AnswerCallback("FMFrmMain_mniSummary_OnClick", {{"mniSummary.Checked", "1"}});
    // Both menu items still report checked, so each click hides its part, and the stored
    // SwitchedPanels text stays "IS" at the end.
    client->AnswerCallback("FMFrmMain_mniStatusBar_OnClick", {{"mniStatusBar.Checked", "1"}});
    Send("FMFrmMain_OnShow", {{"Client.TempDirForServer", "C:\\Temp"}});
    std::vector<std::string> shown;
    for (const auto& exchange : client->History())
        for (const TOutputItem& item : exchange.Output)
            if (item.Name == "pnlApp.Visible" || item.Name == "pnlStatusBar.Visible" ||
                item.Name == "sgdFileList.Align")
                shown.push_back(exchange.Event + ": " + item.Name + "=" + item.Value);
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "FMFrmMain_mniSummary_OnClick: sgdFileList.Align=5",
                         "FMFrmMain_mniSummary_OnClick: pnlApp.Visible=0",
                         "FMFrmMain_mniStatusBar_OnClick: pnlStatusBar.Visible=0",
                     }));
    EXPECT_EQ(user->Options->GetClientValue("SwitchedPanels"), "IS");
}

// Unchecking the summary hides the pane and adds "I" to SwitchedPanels: "L" becomes "LI". Checking
// it shows the pane, restores the grid's alignment and height, calls back to reload the file list
// and removes "I": "ILS" becomes "LS". Only the showing case sets the list's ForcePaneRefresh.
TEST_F(MainWindowLifeTest, TheSummarySwitchHidesOrShowsThePaneAndReloadsItWhenShown) {
    struct Case {
        const char* checkedBefore;
        const char* switchedBefore;
        std::vector<std::string> output;
        bool paneRefresh;
    };
    // With ClientIniName cleared, the first field of the ini item is empty, which is why the
    // expected text starts with "<|>" right after the equals sign.
    const std::string ini = "Client._SetIniFile=<|>Common<|>SwitchedPanels<|>";
    const Case cases[] = {
        {"1",
         "L",
         {"sgdFileList.Align=5", "pnlSplitHor.SplitterStyle=0", "pnlApp.Visible=0",
          "mniSummary.Checked=0", ini + "LI"},
         false},
        {"0",
         "ILS",
         {"sgdFileList.Align=1", "sgdFileList.Height=120", "pnlSplitHor.SplitterStyle=2",
          "Client._Callback=FMFrmMain_GridUpdateFileList", "pnlApp.Visible=1",
          "mniSummary.Checked=1", ini + "LS"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.checkedBefore);
        Open(DefaultConf, std::string("SwitchedPanels=") + c.switchedBefore);
        // Cleared so the ini item compares against the fixed text above whatever the start-up
        // named.
        user->Options->ClientIniName.clear();
        EXPECT_EQ(Send("FMFrmMain_mniSummary_OnClick", {{"mniSummary.Checked", c.checkedBefore}}),
                  c.output);
        EXPECT_EQ(user->FormList->ForcePaneRefresh, c.paneRefresh);
        Close();
    }
    // Without the grid (the window destroyed) the switch still works.
    Open();
    // Destroying the window frees the grid; the summary switch must still answer, and its seven
    // items match the count of the showing case above, with no grid left to refresh.
    Send("FMFrmMain_OnDestroy");
    ASSERT_EQ(user->FormList, nullptr);
    user->Options->ClientIniName.clear();
    EXPECT_EQ(Send("FMFrmMain_mniSummary_OnClick", {{"mniSummary.Checked", "0"}}).size(), 7u);
}

/// A folder of CA certificates: two ".der" files (one named in upper case) and one other.
class CACertificatesTest : public MainWindowLifeTest {
protected:
    // Writing a placeholder and removing it leaves an empty folder behind for the empty-folder
    // case. The two certificate files differ in extension case, and readme.txt is not a
    // certificate.
    CACertificatesTest() {
        root.Write("ca/root.der", "root certificate");
        root.Write("ca/issuing.DER", "issuing certificate");
        root.Write("ca/readme.txt", "not a certificate");
        root.Write("empty/.keep", "");
        std::filesystem::remove(root.File("empty/.keep"));
    }
    /// The show's answer items about certificates.
    std::vector<std::string> ShowCertificates(bool serverSend, const std::string& caDir) {
        // Calls Open each time, so callers must Close between uses. ServerSend and CADir are set
        // on the options after Open, so no configuration file is needed, and only the certificate
        // folder and file transfer items of the show are returned.
        Open();
        user->Options->ServerSend = serverSend;
        user->Options->CADir = caDir;
        std::vector<std::string> items;
        for (const std::string& item :
             Send("FMFrmMain_OnShow", {{"Client.TempDirForServer", "C:\\Temp"}}))
            if (item.starts_with("Client.CADir=") || item.starts_with("Client._ReceiveFile="))
                items.push_back(item);
        return items;
    }
};

TEST_F(CACertificatesTest, TheDerFilesGoToTheClientOneAfterTheOther) {
    const std::string folder = root.File("ca");
    // The show sends the client folder and only the first file; the test expects issuing.DER
    // first. The client path joins the client folder and the file name with backslashes, and the
    // server path joins the folder and name with "/"; readme.txt is never sent.
    EXPECT_EQ(ShowCertificates(false, folder),
              (std::vector<std::string>{
                  "Client.CADir=C:\\Temp\\Certs",
                  "Client._ReceiveFile=C:\\Temp\\Certs\\issuing.DER<|>" + folder +
                      "/issuing.DER<|>ServerUser_OnSendFiles",
              }));
    // The client fetches each file by its server path: the session lets it.
    EXPECT_TRUE(user->CanAccessPath(folder + "/issuing.DER"));
    // Both files are reachable by their server paths before the client asks for them.
    EXPECT_TRUE(user->CanAccessPath(folder + "/root.der"));
    // Each answer with ModalResult 1 sends the next file, and after the last one the event answers
    // nothing.
    EXPECT_EQ(Send("ServerUser_OnSendFiles", {{"ModalResult", "1"}}),
              (std::vector<std::string>{"Client._ReceiveFile=C:\\Temp\\Certs\\root.der<|>" +
                                        folder + "/root.der<|>ServerUser_OnSendFiles"}));
    EXPECT_TRUE(Send("ServerUser_OnSendFiles", {{"ModalResult", "1"}}).empty());
}

TEST_F(CACertificatesTest, NoFilesWithoutCertificatesOrWhenTheServerSends) {
    struct Case {
        const char* name;
        bool serverSend;
        std::string caDir;
        std::vector<std::string> items;
    };
    // A sending server gets no certificate items even with files present; a transmitting client
    // always gets the folder line, and files only when the folder holds some.
    const Case cases[] = {
        {"the server sends", true, root.File("ca"), {}},
        {"an empty folder", false, root.File("empty"), {"Client.CADir=C:\\Temp\\Certs"}},
        {"no folder set", false, "", {"Client.CADir=C:\\Temp\\Certs"}},
        {"a folder that is not there", false, root.File("gone"), {"Client.CADir=C:\\Temp\\Certs"}},
    };
    // An unset folder must not list the working folder.
    root.Write("stray.der", "not to be sent");
    // Makes the root the working folder for the loop, where stray.der lies, so if an unset folder
    // listed the working folder the "no folder set" case would receive that file and fail.
    test::InWorkingFolder inRoot(root.Path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ShowCertificates(c.serverSend, c.caDir), c.items);
        Close();
    }
    // and no show failed
    for (const std::string& entry : DefaultLog())
        EXPECT_EQ(entry.find("FMFrmMain_OnShow"), std::string::npos) << entry;
}

// The start-up requests run at most once over two second-stage events: only with XML mode, without
// silent and with a non-empty command line. The command line is cleared in every case and neither
// event answers anything.
TEST_F(MainWindowLifeTest, StartUpRequestsRunOnceAndOnlyInXmlModeWithoutSilent) {
    struct Case {
        const char* name;
        const char* commandLine;
        bool xmlMode;
        bool silent;
        bool runs;
    };
    const Case cases[] = {
        {"XML mode", "client.ini -xml new=1", true, false, true},
        {"XML mode, silent", "client.ini -xml -silent", true, true, false},
        {"no XML mode", "client.ini new=1", false, false, false},
        {"no command line", "", true, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        user->CommandLine = c.commandLine;
        user->XmlMode = c.xmlMode;
        user->Silent = c.silent;
        // Open's own calls are dropped, so only calls made by the two events below are counted.
        fakes.ExecCalls.clear();
        EXPECT_TRUE(Send("FMFrmMain_OnShow2").empty());
        EXPECT_TRUE(Send("FMFrmMain_OnShow2").empty());
        EXPECT_EQ(fakes.ExecCalls, c.runs ? TCallLog{"RunStartupCommands"} : TCallLog{});
        EXPECT_EQ(user->CommandLine, "");
        Close();
    }
}

TEST_F(MainWindowLifeTest, WithoutTheExecutorTheStartUpRequestsShowTheNotAvailableBox) {
    // Set before Open because the application takes its services at StartClient.
    fakes.Services.CreateExecMain = nullptr;
    Open();
    user->CommandLine = "client.ini -xml";
    user->XmlMode = true;
    // The single answer item carries the not-available message, and the command line is still
    // cleared so a later second stage would not try again.
    const std::vector<std::string> output = Send("FMFrmMain_OnShow2");
    ASSERT_EQ(output.size(), 1u);
    EXPECT_NE(output[0].find("This function is not available on this server."), std::string::npos);
    EXPECT_EQ(user->CommandLine, "");
}

// A valid list replaces the current set: form columns without template mode, template columns with
// it. The cases reject a non-number, eleven values, 10001 and an empty list, and accept 10000 and
// -10000 as the bounds. Every answer is empty, and a rejected list leaves both sets at their
// defaults "3,3,8,1,1,1,3,1,5" and "1,1,3,1".
TEST_F(MainWindowLifeTest, ColumnWidthsFromTheClientReplaceTheCurrentSetWhenValid) {
    struct Case {
        const char* name;
        bool templates;
        const char* widths;
        const char* formWidths;
        const char* templateWidths;
    };
    const Case cases[] = {
        {"applications", false, "4,4,9,1,1,1,-3,1,6", "4,4,9,1,1,1,-3,1,6", "1,1,3,1"},
        {"templates", true, "2,2,5,-2", "3,3,8,1,1,1,3,1,5", "2,2,5,-2"},
        {"a value that is no number", false, "4,x,9", "3,3,8,1,1,1,3,1,5", "1,1,3,1"},
        {"eleven values", false, "1,1,1,1,1,1,1,1,1,1,1", "3,3,8,1,1,1,3,1,5", "1,1,3,1"},
        {"too wide", false, "10001,1", "3,3,8,1,1,1,3,1,5", "1,1,3,1"},
        {"widest allowed", false, "10000,-10000", "10000,-10000", "1,1,3,1"},
        {"nothing", false, "", "3,3,8,1,1,1,3,1,5", "1,1,3,1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Open();
        // Before the show the session has no such handler: nothing changes.
        Send(ColumnWidthEvent, {{"sgdFileList._WidthData", "7,7"}});
        Send("FMFrmMain_OnShow", {{"Client.TempDirForServer", "C:\\Temp"}});
        // The event before the show changed nothing, so the form set still has its default widths.
        ASSERT_EQ(user->FormColumns->GetWidthText(), "3,3,8,1,1,1,3,1,5");
        // A second show registers the handler again, once.
        Send("FMFrmMain_OnShow", {{"Client.TempDirForServer", "C:\\Temp"}});
        // Chooses which column set the next widths go to.
        user->FormList->TemplateMode = c.templates;
        EXPECT_TRUE(Send(ColumnWidthEvent, {{"sgdFileList._WidthData", c.widths}}).empty());
        EXPECT_EQ(user->FormColumns->GetWidthText(), c.formWidths);
        EXPECT_EQ(user->TemplateColumns->GetWidthText(), c.templateWidths);
        Close();
    }
}

// Widths and sort states for both sets are stored at close outside the session: after Close and
// Open, with a new application, the next show brings them back even over a width set just before
// it.
TEST_F(MainWindowLifeTest, ClosingStoresTheGridSettingsHidesThePanesAndFreesTheTree) {
    Open();
    Send("FMFrmMain_OnShow", {{"Client.TempDirForServer", "C:\\Temp"}});
    Send(ColumnWidthEvent, {{"sgdFileList._WidthData", "4,4,9,1,1,1,-3,1,6"}});
    user->FormList->TemplateMode = true;
    Send(ColumnWidthEvent, {{"sgdFileList._WidthData", "2,2,5,-2"}});
    user->FormColumns->SortState = "2D";
    user->TemplateColumns->SortState = "0A";
    user->ValidManager()->SetVisible(true);
    user->NotesManager->SetVisible(true);
    // Output queued by this set-up is discarded before the close.
    user->Output.Clear();

    const std::vector<std::string> output = Send("FMFrmMain_OnClose");
    // Only the visible panes are hidden at close, and the tree is freed.
    EXPECT_EQ(output, (std::vector<std::string>{"FormValid.Visible=0", "FormIntNotes.Visible=0"}));
    EXPECT_EQ(user->FolderTree, nullptr);

    // The next show of the window, for the same user, comes back with them.
    Close();
    Open();
    user->FormColumns->SetWidthText("1,1");
    Send("FMFrmMain_OnShow", {{"Client.TempDirForServer", "C:\\Temp"}});
    EXPECT_EQ(user->FormColumns->GetWidthText(), "4,4,9,1,1,1,-3,1,6");
    EXPECT_EQ(user->TemplateColumns->GetWidthText(), "2,2,5,-2");
    EXPECT_EQ(user->FormColumns->SortState, "2D");
    EXPECT_EQ(user->TemplateColumns->SortState, "0A");
    // Closing again with the panes hidden sends nothing about them.
    EXPECT_TRUE(Send("FMFrmMain_OnClose").empty());
}

TEST_F(MainWindowLifeTest, DestroyUnregistersAndFreesTheGrid) {
    Open();
    Send("FMFrmMain_OnShow", {{"Client.TempDirForServer", "C:\\Temp"}});
    // Destruction answers only with freeing the grid and drops it from the user and the data list
    // register.
    EXPECT_EQ(Send("FMFrmMain_OnDestroy"), std::vector<std::string>{"FormGridList._Free="});
    EXPECT_EQ(user->FormList, nullptr);
    EXPECT_EQ(user->FileGrid, nullptr);
    EXPECT_EQ(user->FindDataList(FormGridListName), nullptr);
    // Late events of the freed grid and a second destruction change nothing.
    EXPECT_TRUE(Send("DLS_FormGridList_OnInitGrid").empty());
    // After the grid is freed, widths from the client are ignored, and a second destruction has
    // nothing left to free.
    EXPECT_TRUE(Send(ColumnWidthEvent, {{"sgdFileList._WidthData", "5,5"}}).empty());
    EXPECT_TRUE(Send("FMFrmMain_OnDestroy").empty());
    // A log-off makes the window again: its creation, before the next login, registers a new
    // grid.
    LogOffAndInAgain();
    // The new creation after the log-off registers a new grid under the same name.
    ASSERT_NE(user->FormList, nullptr);
    EXPECT_EQ(user->FindDataList(FormGridListName), user->FormList.get());
}

// The second cycle follows a log-off in the engine's order: the window closes, the screens
// are made again for the login screen, the old window is freed and the new one set up, all
// before the next login.
TEST_F(MainWindowLifeTest, TwoCyclesOfTheWindowInOneSession) {
    // Each cycle shows the window, lists the start folder, closes, logs off and sets the window up
    // again before logging in. The grid pointer is taken per cycle, so the second cycle checks the
    // grid made by the first cycle's new creation. After both cycles no log entry may mention
    // ExecuteProcedure.
    Open();
    for (int cycle = 1; cycle <= 2; ++cycle) {
        SCOPED_TRACE(cycle);
        TDBFormList* grid = user->FormList.get();
        ASSERT_NE(grid, nullptr);
        EXPECT_EQ(user->FindDataList(FormGridListName), grid);
        Send("FMFrmMain_OnShow", {{"Client.TempDirForServer", "C:\\Temp"}});
        const std::vector<std::string> listed =
            Send("trvFolders_OnChangeNode", {{"ID", std::to_string(StartFolderId)}});
        // Selecting the start folder sets the grid's folder; on the empty database the list has
        // one row.
        EXPECT_EQ(grid->FolderID, StartFolderId);
        // the empty database: one empty row with its text
        EXPECT_NE(std::find(listed.begin(), listed.end(), "sgdFileList._RowCount=1"), listed.end());
        Send("FMFrmMain_OnClose");
        // Closing frees the tree, so later node events reach nothing.
        EXPECT_EQ(user->FolderTree, nullptr);
        // a node event after the close reaches no tree
        EXPECT_TRUE(Send("trvFolders_OnChangeNode", {{"ID", "50001"}}).empty());
        // Logs off through the access form, as LogOffAndInAgain does, but with checks on the
        // events in between.
        user->ExecState.LogOffRequested = true;
        Send("ShowAccesForm");
        ASSERT_FALSE(user->IsLoggedIn.load());
        // Without a user the old window's destruction and its grid run nothing; the new
        // window's set-up replaces the grid.
        EXPECT_TRUE(Send("FMFrmMain_OnDestroy").empty());
        // A data request to the old grid while nobody is logged in answers nothing.
        EXPECT_TRUE(
            Send("DLS_FormGridList_OnGetData", {{"BeginRow", "0"}, {"Count", "1"}, {"Col", "1"}})
                .empty());
        // The new creation must answer before LogIn.
        ASSERT_FALSE(Send("FMFrmMain_OnCreate").empty());
        LogIn();
    }
    for (const std::string& entry : DefaultLog())
        EXPECT_EQ(entry.find("ExecuteProcedure"), std::string::npos) << entry;
}

TEST_F(MainWindowLifeTest, ASelectedFolderListsItsForms) {
    // A separate connection seeds the rows before Open: forms 1 and 2 in folder 50003, form 3 in
    // folder 50001, all of form type 1 and user 10001.
    auto seed = ConnectTestDatabase(databasePath);
    struct Row {
        int id;
        int folder;
    };
    for (const Row& r : {Row{1, 50003}, Row{2, 50003}, Row{3, 50001}}) {
        ASSERT_TRUE(
            seed->ExecSQL("INSERT INTO PatAppl (ApplSeqNo, RefNo, AppStatus, FormAppl) "
                          "VALUES (:A, :R, 'F', 1)",
                          {{"A", Variant(r.id)}, {"R", Variant("R" + std::to_string(r.id))}}));
        ASSERT_TRUE(seed->ExecSQL("INSERT INTO Forms (FormID, ApplSeqNo, UID, FolderID, FormTyp) "
                                  "VALUES (:F, :F, 10001, :D, 1)",
                                  {{"F", Variant(r.id)}, {"D", Variant(r.folder)}}));
    }
    Open();
    // An options item for form type 1, the type the seeded rows carry, is added before the show.
    auto item = std::make_unique<TOptionsItem>();
    item->Localize = 1;
    item->FormType = 1;
    user->Options->FormItems.push_back(std::move(item));
    Send("FMFrmMain_OnShow", {{"Client.TempDirForServer", "C:\\Temp"}});
    struct Case {
        int folder;
        int rows;
    };
    // The test expects one row for 50001 and two each for 50002 and 50003.
    for (const Case& c : {Case{50001, 1}, Case{50002, 2}, Case{50003, 2}}) {
        SCOPED_TRACE(c.folder);
        const std::vector<std::string> output =
            Send("trvFolders_OnChangeNode", {{"ID", std::to_string(c.folder)}});
        // Each selection sets the grid's folder and record count, clears the selection and sends a
        // row count equal to the record count.
        EXPECT_EQ(user->FormList->FolderID, c.folder);
        EXPECT_EQ(user->FormList->RecordCount, c.rows);
        // a full refresh: the selection is cleared and the grid filled again
        EXPECT_NE(std::find(output.begin(), output.end(), "sgdFileList._ClearSelect="),
                  output.end());
        EXPECT_NE(std::find(output.begin(), output.end(),
                            "sgdFileList._RowCount=" + std::to_string(c.rows)),
                  output.end());
    }
}

} // namespace
} // namespace eqir::test
