/*
 * Drives the options screen through its client messages inside a SettingsFixture session, then
 * checks the output lines, the server configuration file, the form-type files and the production
 * database. The fixture's constructor prepares both databases, loads the states table and filing
 * rows into production only, and writes a configuration listing four form-type files. Open logs
 * in, grants the server-options right, sends create and show, and clears the output, so each test
 * sees only the answers to its own events. SaveValues builds the full field set a save sends, and
 * ConfValue and Countries read the results back. The tests cover the tree, panels, grids, port
 * check, secrets, rights, rollback after a failed save, restart answers and concurrent saves.
 */
#include "admin/settings/options_form.h"
#include "admin/settings/options_lists.h"
#include "admin/settings/settings_fixture.h"
#include "admin/settings/user_pref.h"
#include "app/filing_options_fixture.h"
#include "platform/ini_file.h"
#include "platform/sysutils.h"
#include "support/file_modes_held.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace eqir::test {
namespace {

// The exact line the port check sends when the typed PMS port is bound by some other socket; tests
// compare whole output vectors against it.
constexpr const char* BusyBox =
    "Client._ShowMessage=Warning<|>The PMS port is busy! Please specify another one.<|>0<|>OK<|>";
// Sent for port text that is not a usable port, which the cases below show: empty, "0", "65536",
// "-1", trailing letters, and leading or trailing spaces.
constexpr const char* ErrorBox = "Client._ShowMessage=Error<|>An error appeared during the "
                                 "connection to the PMS port.<|>0<|>OK<|>";

/// The code table "vroDesStates": code and name, in table order.
const char* const StateRows[] = {
    "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (302, "
    "'vroDesStates', '2000-01-01', '2100-01-01')",
    "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, DATEE) "
    "VALUES (302, 302, 'States', 'SELECT TICODE AS code, TINAME AS name FROM TABLEITEM WHERE "
    "ID_TABLENAME = 302 ORDER BY ID_TABLEITEM', '2000-01-01', '2100-01-01')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME) VALUES (21, 302, 'DE', "
    "'Germany')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME) VALUES (22, 302, 'BR', "
    "'Brazil')",
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME) VALUES (23, 302, 'FR', "
    "'France')",
};

/// A socket listening on a free loopback-any port; closed with the object.
class HeldPort {
public:
    // Binding port 0 lets the system pick a free port, and getsockname reads back the one it
    // chose; sin_port comes back in network byte order, hence the ntohs.
    HeldPort() {
        // A TCP socket, so a later bind to the same port by the code under test conflicts with it.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        // Bound on all interfaces, so the port is taken whichever local address the checked code
        // binds.
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        a.sin_port = 0;
        // EXPECT rather than ASSERT, because gtest's ASSERT macros cannot be used in a
        // constructor.
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Listening keeps the port actively held for as long as the object lives; the busy-port
        // cases rely on this.
        EXPECT_EQ(::listen(fd_, 1), 0);
        socklen_t size = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
        // The port as a host-order integer, e.g. 40123, which Text turns into "40123".
        port_ = ntohs(a.sin_port);
    }
    // Closing the descriptor frees the port; the free-port case uses a HeldPort in an inner scope
    // to obtain a port number that is no longer held.
    ~HeldPort() { ::close(fd_); }
    // Decimal text of the port, in the form the screen's edtPmsPort.Text carries.
    std::string Text() const { return std::to_string(port_); }

private:
    // Stays -1 until the constructor's socket call replaces it.
    int fd_ = -1;
    int port_ = 0;
};

// Fixture for the options screen: two databases (production and demo), the configuration file
// under root, and the form-type file paths in files.
class OptionsFormTest : public SettingsFixture {
protected:
    OptionsFormTest() {
        // User management is switched on in both databases; the save tests turn it off in
        // production and then check UDISABLED of UID 0.
        SetUserManagement(production, true);
        // Gives account 10001 the password hash for "admin-pw", the password the tests log in with
        // as Administrator.
        Exec(production, "UPDATE EUSERS SET UP = :UP WHERE UID = 10001",
             {{"UP", Variant(MakePasswordHash("admin-pw", FixturePasswordIterations))}});
        // The second login exists only in production, which is Open's default mode, so
        // WhatANonAdministratorMayChange can log in as anna with the defaults.
        AddLoginUser(production, 20001, "anna", "anna-pw");
        SetUserManagement(demo, true);
        // The demo database gets the same password, so sessions opened in demo mode log in with
        // the same credentials.
        Exec(demo, "UPDATE EUSERS SET UP = :UP WHERE UID = 10001",
             {{"UP", Variant(MakePasswordHash("admin-pw", FixturePasswordIterations))}});
        // The states table goes into production only; the demo database has none, so the demo show
        // lists no states.
        for (const char* sql : StateRows)
            Exec(production, sql);
        // The filing option rows are also loaded into production only.
        for (const char* sql : FilingOptionRows)
            Exec(production, sql);
        // Baseline configuration: form types only. Tests that need other sections write a new one
        // before calling Open.
        WriteConf(Conf(FormTypes()));
    }
    /// Four installed form types: two in "Patents", one in a blank group, one in "Marks".
    std::string FormTypes() {
        // Each entry names a form-type file and its [General] keys; the file is written with
        // Activated=1 ahead of those keys.
        const struct {
            const char* file;
            const char* general;
        } types[] = {
            {"ft1.ini",
             "Localize=1\nFormType=5\nLocalizeTitle=Patents\nTemplateName=Patent "
             "request\nMask Sender=24\nDefault Sender=3\nCDRDir=c:\\cdr1\nFormCode=QZ1001\n"},
            {"ft2.ini", "Localize=4\nFormType=1\nLocalizeTitle=  \nTemplateName=Blank one\n"},
            {"ft3.ini", "Localize=1\nFormType=6\nLocalizeTitle=Patents\nTemplateName=Patent "
                        "change\nMask Sender=8\nDefault Sender=3\n"},
            {"ft4.ini", "Localize=5\nFormType=2\nLocalizeTitle=Marks\nTemplateName=Mark "
                        "request\nMask Sender=16\nDefault Sender=4\nCDREnabled=0\n"},
        };
        // Starts the section that maps each form-type file name to its written path; the caller
        // appends this text to the configuration.
        std::string text = "\n[eQIR Applications]\n";
        for (const auto& type : types) {
            // root.Write returns the full path, which becomes the section's value and is also
            // recorded in files.
            const std::string path =
                root.Write(std::string("forms/") + type.file,
                           std::string("[General]\nActivated=1\n") + type.general);
            text += std::string(type.file) + "=" + path + "\n";
            // The first FormTypes call, made by the constructor, puts ft1.ini at files[0]; ft1 is
            // the type behind tree node 105, whose file the route test reads.
            files.push_back(path);
        }
        // With four entries the returned text has the header and four "name=path" lines.
        return text;
    }
    /// A session of `name` with the screen created and shown, its output cleared.
    TLoggedIn Open(const std::string& name = "Administrator",
                   const std::string& password = "admin-pw",
                   const std::string& mode = "production") {
        // The right is granted before create and show, because the screen's events are refused
        // without it.
        TLoggedIn s = LogIn(name, password, mode);
        Grant(*s.User, {RightServerOptions});
        s.Client->Send("FMFrmOptions_OnCreate");
        s.Client->Send("FMFrmOptions_OnShow");
        // Clears what create and show produced, so the caller's first Send returns only its own
        // event's lines.
        s.User->Output.Clear();
        return s;
    }
    std::string ConfValue(const std::string& section, const std::string& key) {
        return TIniFile(root.File("config/eqir3-server.conf")).ReadString(section, key, "<none>");
    }
    // The key names of the [Countries] section, in file order; the states test compares this
    // order, with BR first.
    std::vector<std::string> Countries() {
        TStringList keys;
        TIniFile(root.File("config/eqir3-server.conf")).ReadSection("Countries", keys);
        std::vector<std::string> codes;
        for (int i = 0; i < keys.Count(); ++i)
            codes.push_back(keys[i]);
        return codes;
    }
    /// The values the screen sends with its save, `changes` replacing or adding some.
    static TValues SaveValues(const TValues& changes = {}) {
        // The baseline save: user and folder management on, the PMS port empty (so the save skips
        // the port), smart-card mode with PIN 4321, the three agreement flags on, online update
        // off, Days 7, and states rows 1 and 3 (Germany and France) checked.
        TValues values = {{"chkUserManager.Checked", "True"},
                          {"chkFolderManager.Checked", "True"},
                          {"edtLiveServer.Text", "live.local"},
                          {"edtLivePort.Text", "8080"},
                          {"edtLiveUser.Text", "lu"},
                          {"edtLivePassword.Text", "live-secret"},
                          {"edtPmsPort.Text", ""},
                          {"edtPmsCertLoc.Text", R"(C:\certs\gw.p12)"},
                          {"edtPmsTerm.Text", "5"},
                          {"rbPMSNotEnable.Checked", "False"},
                          {"rbPMSSmart.Checked", "True"},
                          {"rbPMSSoft.Checked", "False"},
                          {"edtPmsPin.Text", "4321"},
                          {"chkAgree.Checked", "True"},
                          {"chkEnableProd.Checked", "True"},
                          {"chkSSLEnabled.Checked", "True"},
                          {"chkDemoAlpha.Checked", "True"},
                          {"chkDemoFax.Checked", "True"},
                          {"chkDemoSmart.Checked", "False"},
                          {"chkDemoSoft.Checked", "False"},
                          {"chkProdAlpha.Checked", "False"},
                          {"chkProdFax.Checked", "False"},
                          {"chkProdSmart.Checked", "False"},
                          {"chkProdSoft.Checked", "False"},
                          {"chkOnlineUpdate.Checked", "False"},
                          {"edtDays.Text", "7"},
                          {"csbStates.CheckedItems", "1\r\n0\r\n1"}};
        // WithChanges replaces matching keys and adds new ones, so a case only lists the fields it
        // changes.
        return WithChanges(values, changes);
    }
    // Form-type file paths in the order FormTypes wrote them.
    std::vector<std::string> files;
};

// ---- tree and grids ----

TEST_F(OptionsFormTest, TheTreeGroupsTheFormTypesAndSkipsBlankGroups) {
    // Logs in by hand instead of calling Open, because Open clears the output that OnShow produces
    // and this test needs it.
    TLoggedIn s = LogIn("Administrator", "admin-pw");
    Grant(*s.User, {RightServerOptions});
    s.Client->Send("FMFrmOptions_OnCreate");
    const auto shown = Send(s, "FMFrmOptions_OnShow");
    // From the tree's own filling on (the base first binds the control's events).
    std::vector<std::string> tree;
    // Keeps trvPref lines starting at the _Clear line; trvPref lines before it come from the base
    // binding the control's events and are skipped.
    for (const std::string& line : shown)
        if (line.rfind("FMFrmOptions.trvPref.", 0) == 0 &&
            (!tree.empty() || line == "FMFrmOptions.trvPref._Clear="))
            tree.push_back(line);
    // Node ids: 1 is the root, 2–4 are the fixed pages, and 5 and 6 are the groups in order of
    // appearance. A form type's id is Localize*100 + FormType, so ft1 (1, 5) is 105 and ft4 (5, 2)
    // is 502. ft2 (Localize 4) has a blank title and is absent.
    EXPECT_EQ(tree,
              (std::vector<std::string>{
                  "FMFrmOptions.trvPref._Clear=", "FMFrmOptions.trvPref._BoldRoots=1",
                  "FMFrmOptions.trvPref._ShowImages=", "FMFrmOptions.trvPref._CanCollapse=0",
                  "FMFrmOptions.trvPref.HideSelection=0", "FMFrmOptions.trvPref.ReadOnly=1",
                  "FMFrmOptions.trvPref._AddChild=0<|>1<|>Varizu Redadavu Zida Zizuroz<|>",
                  "FMFrmOptions.trvPref._SelectNode=1",
                  "FMFrmOptions.trvPref._AddChild=1<|>2<|>General<|>",
                  "FMFrmOptions.trvPref._AddChild=1<|>3<|>Signing<|>",
                  "FMFrmOptions.trvPref._AddChild=1<|>4<|>Live-Update<|>",
                  "FMFrmOptions.trvPref._AddChild=0<|>5<|>Patents-Filing<|>",
                  "FMFrmOptions.trvPref._AddChild=5<|>105<|>Patent request<|>",
                  "FMFrmOptions.trvPref._AddChild=5<|>106<|>Patent change<|>",
                  "FMFrmOptions.trvPref._AddChild=0<|>6<|>Marks-Filing<|>",
                  "FMFrmOptions.trvPref._AddChild=6<|>502<|>Mark request<|>",
                  "FMFrmOptions.trvPref._FullExpand=", "FMFrmOptions.trvPref._SelectNode=2"}));
}

TEST_F(OptionsFormTest, NodeChangesShowTheirPanelAndFillTheSendPanel) {
    // Reset builds the edit copy of the form types, and Edited_False leaves the session
    // unmodified, so the Send panel output ends with its Edited_False callback.
    TLoggedIn s = Open();
    Send(s, "FMFrmOptions_spbReset_OnClick");
    Send(s, "FMFrmOptions_Edited_False");
    const auto change = [&](const std::string& id) {
        return Send(s, "FMFrmOptions.trvPref_OnChangeNode", {{"ID", id}});
    };
    // Expected visibility lines: only the named panel is on, except that showing pnlSign also
    // turns on pnlSign1.
    const auto panels = [](const char* shown) {
        std::vector<std::string> lines;
        for (const char* panel : {"pnlGeneral", "pnlSign", "pnlSign1", "pnlSign2", "pnlLive",
                                  "pnlRuntime", "pnlPMS", "pnlSend"}) {
            const std::string name(panel);
            const bool on =
                name == shown || (std::string(shown) == "pnlSign" && name == "pnlSign1");
            lines.push_back(name + ".Visible=" + (on ? "1" : "0"));
        }
        return lines;
    };
    // The root shows no panel; it only redirects the selection to General.
    EXPECT_EQ(change("1"), (std::vector<std::string>{"FMFrmOptions.trvPref._SelectNode=2"}))
        << "the root selects General";
    EXPECT_EQ(change("2"), panels("pnlGeneral"));
    EXPECT_EQ(change("3"), panels("pnlSign"));
    EXPECT_EQ(change("4"), panels("pnlLive"));
    // A group shows nothing itself and selects its first form type, 105 for group 5.
    EXPECT_EQ(change("5"), (std::vector<std::string>{"FMFrmOptions.trvPref._SelectNode=105"}))
        << "a group selects its first form type";
    // Node 105 is ft1: mask 24 with CD-R enabled, so both route buttons are enabled; Default
    // Sender 3 leaves rbnCDR unchecked, and its CDRDir fills edtCDRDir.
    std::vector<std::string> send = panels("pnlSend");
    for (const char* line :
         {"edtVersionSend.Text=Exe: ", "edtInstalled.Text=", "rbnCorvane.Checked=1",
          "rbnCorvane.Enabled=1", "rbnCDR.Enabled=1", "rbnCDR.Checked=0",
          R"(edtCDRDir.Text=c:\cdr1)", "chkCDR.Checked=1", "pnlSend3.Visible=0",
          "edtURLAppletD.Visible=1", "edtURLAppletP.Visible=1", "pnlSend2.Height=500",
          "edtURLAppletD.Text=D1", "edtURLAppletP.Text=P1",
          "Client._Callback=FMFrmOptions_Edited_False"})
        send.push_back(line);
    EXPECT_EQ(change("105"), send);
    // Node 502 is ft4, whose CDREnabled=0 disables both route buttons; its Default Sender 4 checks
    // rbnCDR.
    const auto marks = change("502");
    EXPECT_NE(std::find(marks.begin(), marks.end(), "rbnCDR.Enabled=0"), marks.end())
        << "CD-R off disables both routes";
    EXPECT_NE(std::find(marks.begin(), marks.end(), "rbnCDR.Checked=1"), marks.end());
    // Modified: the node change leaves the flag as it is.
    Send(s, "FMFrmOptions_edtDays_OnChange");
    EXPECT_EQ(change("106").back(), "edtURLAppletP.Text=");
    // A form type the edit copy lacks shows the panel without filling it.
    s.User->EditOptions->FormItems.pop_back();
    EXPECT_EQ(change("502"), panels("pnlSend"));
    EXPECT_TRUE(change("999").empty()) << "an unknown id shows nothing";
    EXPECT_TRUE(change("x").empty()) << "a garbled id selects the root, which shows nothing";
}

// Both grid lists are built over the logged-in user and read cell by cell through GetCell.
TEST_F(OptionsFormTest, TheGridsLabelsAndRuntimeCells) {
    TLoggedIn s = Open();
    TSignDataList sign(*s.User);
    TRuntimeDataList runtime(*s.User);
    const auto cell = [](TDGDataListServer& list, int column, int row) {
        // The three attributes start unset; the test checks only the text.
        std::int32_t a1 = GridAttrUnset, a2 = GridAttrUnset, a3 = GridAttrUnset;
        std::string text;
        list.GetCell(column, row, a1, a2, a3, text);
        return text;
    };
    const char* labels[] = {"Alphabetical", "Facsimile", "Smart Card", "Soft Certificate"};
    // The sign grid shows the same label in both columns, indented by eight spaces; rows past the
    // fourth and far-out rows give empty text.
    for (int row = 0; row < 4; ++row)
        for (int column = 0; column < 2; ++column)
            EXPECT_EQ(cell(sign, column, row), std::string(8, ' ') + labels[row]);
    EXPECT_EQ(cell(sign, 0, 4), "");
    EXPECT_EQ(cell(sign, 1, 100), "");
    // The value column shows True only for "1"; "0", an empty value and "yes" all show False, and
    // row 4 past the end is empty in both columns.
    runtime.Variables.SetText("One=1\r\nZero=0\r\nEmpty=\r\nOther=yes\r\n");
    const struct {
        int row;
        const char* name;
        const char* value;
    } rows[] = {{0, "One", "True"},
                {1, "Zero", "False"},
                {2, "Empty", "False"},
                {3, "Other", "False"},
                {4, "", ""}};
    for (const auto& r : rows) {
        EXPECT_EQ(cell(runtime, 0, r.row), r.name);
        EXPECT_EQ(cell(runtime, 1, r.row), r.value);
    }
    // The grid name that OnInitGrid writes into its output lines.
    runtime.Table = "sgdRuntime";
    // OnInitGrid reads the session's RuntimeVariables, not the Variables list set above, so
    // clearing them makes the grid empty.
    s.User->Options->RuntimeVariables.Clear();
    s.User->Output.Clear();
    runtime.OnInitGrid();
    const auto out = Lines(ParseAnswer(s.User->StoreOutputList()->Lines.Text()));
    // An empty list still reports one row, which carries the empty text checked below.
    EXPECT_NE(std::find(out.begin(), out.end(), "sgdRuntime._RowCount=1"), out.end());
    EXPECT_TRUE(runtime.IsEmpty);
    EXPECT_EQ(runtime.EmptyText, "There are no items to show in this view");
    // A single variable is enough for the next OnInitGrid to leave the empty state.
    s.User->Options->RuntimeVariables.Add("Test=1");
    runtime.OnInitGrid();
    EXPECT_FALSE(runtime.IsEmpty);
}

TEST_F(OptionsFormTest, TheListsAreRegisteredFromCreateToDestroy) {
    TLoggedIn s = Open();
    EXPECT_NE(s.User->FindDataList(SignDataListName), nullptr);
    EXPECT_NE(s.User->FindDataList(RuntimeDataListName), nullptr);
    // A second creation replaces the lists without losing their registration.
    const auto again = Send(s, "FMFrmOptions_OnCreate");
    ASSERT_GE(again.size(), 3u);
    EXPECT_EQ(again[0], "SignDataList._Free=") << "the earlier lists go first";
    EXPECT_EQ(again[1], "RuntimeDataList._Free=");
    EXPECT_EQ(again.back(), "sgdRuntime.DataList=RuntimeDataList");
    EXPECT_NE(s.User->FindDataList(SignDataListName), nullptr);
    EXPECT_NE(s.User->FindDataList(RuntimeDataListName), nullptr);
    // Destroy unregisters both lists, and after that the screen's events produce no output.
    Send(s, "FMFrmOptions_OnDestroy");
    EXPECT_EQ(s.User->FindDataList(SignDataListName), nullptr);
    EXPECT_EQ(s.User->FindDataList(RuntimeDataListName), nullptr);
    EXPECT_TRUE(Send(s, "FMFrmOptions_spbReset_OnClick").empty()) << "closed with its lists";
}

TEST_F(OptionsFormTest, RuntimeEditingStaysInsideTheList) {
    // Two runtime variables, in file order: row 0 is Test=1 and row 1 is Demo=0.
    WriteConf(Conf(FormTypes() + "[Runtime Variables]\nTest=1\nDemo=0\n"));
    TLoggedIn s = Open();
    Send(s, "FMFrmOptions_spbReset_OnClick");
    Send(s, "FMFrmOptions_Edited_False");
    // Opening the value cell of row 0 (Test=1) offers False and True with index 1, True, selected.
    EXPECT_EQ(Send(s, "FMFrmOptions_sgdRuntime_OnBeginEditorClick", {{"Row", "0"}, {"Col", "1"}}),
              (std::vector<std::string>{"sgdRuntime.Columns[1].Editor.ItemsString=False\r\nTrue",
                                        "sgdRuntime.Columns[1].Editor.ItemIndex=1"}));
    // The name column, Col 0, gets no editor.
    EXPECT_TRUE(Send(s, "FMFrmOptions_sgdRuntime_OnBeginEditorClick", {{"Row", "0"}, {"Col", "0"}})
                    .empty());
    // Row 2 is one past the last row; negative, non-numeric and empty rows are ignored the same
    // way.
    for (const char* row : {"2", "-1", "x", ""})
        EXPECT_TRUE(Send(s, "FMFrmOptions_sgdRuntime_OnEndEditorClick",
                         {{"Row", row}, {"Col", "1"}, {"Text", "True"}})
                        .empty())
            << row;
    // One past the last row in another column: no row, so nothing is refreshed or marked.
    for (const char* col : {"0", "2"}) {
        EXPECT_TRUE(Send(s, "FMFrmOptions_sgdRuntime_OnEndEditorClick",
                         {{"Row", "2"}, {"Col", col}, {"Text", "True"}})
                        .empty())
            << col;
        EXPECT_FALSE(s.User->Options->Modified) << col;
    }
    // Setting row 1 (Demo) to True refreshes the list and enables Reset and Save, because the
    // options are now modified.
    EXPECT_EQ(Send(s, "FMFrmOptions_sgdRuntime_OnEndEditorClick",
                   {{"Row", "1"}, {"Col", "1"}, {"Text", "True"}}),
              (std::vector<std::string>{"RuntimeDataList._RefreshData=0<|>-1", "spbReset.Enabled=1",
                                        "spbSave.Enabled=1"}));
    // The save writes the edited value: Demo becomes 1 while Test stays 1.
    Step(s, "FMFrmOptions_SaveChanges", SaveValues());
    EXPECT_EQ(ConfValue("Runtime Variables", "Demo"), "1");
    EXPECT_EQ(ConfValue("Runtime Variables", "Test"), "1");
}

// ---- the port ----

TEST_F(OptionsFormTest, ThePortCheckAndItsBoxes) {
    // held is some other program's socket, so its port must be reported busy.
    HeldPort held;
    HeldPort web; // plays this program's web listener
    // The third argument says whether this program's listener is up; the Listener cases below vary
    // it.
    App().SetAddress("10.0.0.5", web.Text(), true);
    struct Case {
        std::string port;
        std::vector<std::string> output;
    };
    // A usable port makes the button continue with spbSave0 instead of showing a box.
    const std::vector<std::string> passes = {"Client._Callback=FMFrmOptions_spbSave0_OnClick"};
    // Each port text is checked on its own: a parse failure gives the error box, the held port
    // gives the busy box, and the program's own web port passes.
    const Case cases[] = {
        {"", {ErrorBox}},       {"0", {ErrorBox}},        {"65536", {ErrorBox}},
        {"-1", {ErrorBox}},     {"80x", {ErrorBox}},      {" 21000", {ErrorBox}},
        {"21000 ", {ErrorBox}}, {held.Text(), {BusyBox}}, {web.Text(), passes},
    };
    TLoggedIn s = Open();
    for (const Case& c : cases)
        EXPECT_EQ(Send(s, "FMFrmOptions_spbSave_OnClick", {{"edtPmsPort.Text", c.port}}), c.output)
            << "'" << c.port << "'";
    // The configured web port passes only while our own listener holds it.
    struct Listener {
        std::string webPort;
        bool listening;
        std::vector<std::string> output;
    };
    // Each case breaks one condition, so the own web port is reported busy: the listener is down,
    // no web port is configured, or the configured web port is a different one.
    const Listener listeners[] = {
        {web.Text(), false, {BusyBox}},
        {"", true, {BusyBox}},
        {held.Text(), true, {BusyBox}},
    };
    for (const Listener& l : listeners) {
        App().SetAddress("10.0.0.5", l.webPort, l.listening);
        EXPECT_EQ(Send(s, "FMFrmOptions_spbSave_OnClick", {{"edtPmsPort.Text", web.Text()}}),
                  l.output)
            << "'" << l.webPort << "' " << l.listening;
    }
    // Puts back the working address for the remaining checks.
    App().SetAddress("10.0.0.5", web.Text(), true);
    std::string freePort;
    {
        // The port is released when the scope ends, so freePort names a port that nothing holds.
        HeldPort released;
        freePort = released.Text();
    }
    EXPECT_EQ(Send(s, "FMFrmOptions_spbSave_OnClick", {{"edtPmsPort.Text", freePort}}), passes);
    // Inside the save an unusable port is skipped and the rest is saved.
    const std::string stored = "80"; // the session's value: the default, never saved yet
    // With the held port the save skips WebPort, which keeps its default "80", and still writes
    // the rest, such as Days 7.
    Step(s, "FMFrmOptions_SaveChanges", SaveValues({{"edtPmsPort.Text", held.Text()}}));
    EXPECT_EQ(ConfValue("General", "WebPort"), stored);
    EXPECT_EQ(ConfValue("Live Update", "Days"), "7");
    // A free port passes the check inside the save and is written as WebPort.
    Step(s, "FMFrmOptions_SaveChanges", SaveValues({{"edtPmsPort.Text", freePort}}));
    EXPECT_EQ(ConfValue("General", "WebPort"), freePort);
}

// ---- the save ----

TEST_F(OptionsFormTest, GatewayModesKeepOnlyTheSecretOfTheirMode) {
    struct Case {
        const char* what;
        TValues changes;
        const char *mode, *pin, *password;
    };
    // In each case the PIN edit text goes to Pin in mode 1 and to PmsSoftPwd in mode 2, and the
    // other secret is cleared. No case keeps the stored "old-pwd".
    const Case cases[] = {
        {"none clears both",
         {{"rbPMSNotEnable.Checked", "True"}, {"rbPMSSmart.Checked", "False"}},
         "0",
         "",
         ""},
        {"smart card keeps the PIN", {}, "1", "4321", ""},
        {"software certificate stores the text as password",
         {{"rbPMSSmart.Checked", "False"}, {"rbPMSSoft.Checked", "True"}},
         "2",
         "",
         "4321"},
        {"a later radio button wins",
         {{"rbPMSNotEnable.Checked", "True"}, {"rbPMSSoft.Checked", "True"}},
         "2",
         "",
         "4321"},
        {"the placeholder keeps the stored PIN",
         {{"edtPmsPin.Text", "*******"}},
         "1",
         "old-pin",
         ""},
        {"user management off on production clears them",
         {{"chkUserManager.Checked", "False"}},
         "0",
         "",
         ""},
    };
    for (const Case& c : cases) {
        // Rewritten per case, so each save starts from mode 1 with both stored secrets.
        WriteConf(Conf(FormTypes() + "[PMS]\nPmsMode=1\nPin=old-pin\nPmsSoftPwd=old-pwd\n"));
        TLoggedIn s = Open();
        // A fresh session per case, so one case's save cannot feed the next.
        Step(s, "FMFrmOptions_SaveChanges", SaveValues(c.changes));
        EXPECT_EQ(ConfValue("PMS", "PmsMode"), c.mode) << c.what;
        EXPECT_EQ(ConfValue("PMS", "Pin"), c.pin) << c.what;
        EXPECT_EQ(ConfValue("PMS", "PmsSoftPwd"), c.password) << c.what;
    }
}

TEST_F(OptionsFormTest, TheSignTypeFixUpInDemoAndProduction) {
    struct Case {
        const char* what;
        const char* signing;
        int before;
        int demo, production;
    };
    // Each case gives the stored Signing flags, the session's SmartAlphaFax before the save, and
    // the value expected afterwards in demo and in production; for example, with both alpha flags
    // off and soft on, 1 becomes 3 in demo and 2 in production.
    const Case cases[] = {
        {"fax and smart off, alpha on",
         "DemoFax=0\nDemoSmart=0\nDemoAlpha=1\nProdFax=0\nProdSmart=0\nProdAlpha=1\n", 2, 1, 1},
        {"alpha off, soft on", "DemoAlpha=0\nDemoSoft=1\nProdAlpha=0\nProdSoft=1\n", 1, 3, 2},
        {"soft off", "DemoSoft=0\nProdSoft=0\n", 3, 2, 3},
        {"all on", "DemoAlpha=1\nDemoFax=1\n", 2, 2, 2},
    };
    for (const Case& c : cases)
        for (const char* mode : {"demo", "production"}) {
            // Rewritten per run, because the previous save changed the file.
            WriteConf(Conf(FormTypes() + "[Signing]\n" + c.signing));
            TLoggedIn s = Open("Administrator", "admin-pw", mode);
            // Set after Open, so the value before the save is the case's own rather than one
            // loaded from the file.
            s.User->Options->SmartAlphaFax = c.before;
            // Forged flags are never taken: the stored ones decide.
            Step(s, "FMFrmOptions_SaveChanges", SaveValues());
            // The result follows the stored flags of the session's mode; the Checked values in
            // SaveValues are the same in every case and do not decide it.
            EXPECT_EQ(s.User->Options->SmartAlphaFax,
                      std::string(mode) == "demo" ? c.demo : c.production)
                << c.what << " " << mode;
        }
}

TEST_F(OptionsFormTest, DesignatedStatesBrazilFirstAndExtraLinesIgnored) {
    struct Case {
        const char* checked;
        std::vector<std::string> countries;
    };
    // Checked items map to the screen's rows DE, BR, FR. BR is written first whether or not it is
    // checked, and lines past the third are ignored, so "0 0 1 1 1" gives BR, FR.
    const Case cases[] = {
        {"", {"BR"}},
        {"0\r\n0\r\n0", {"BR"}},
        {"1\r\n0\r\n1", {"BR", "DE", "FR"}},
        {"0\r\n1\r\n0", {"BR", "BR"}},
        {"0\r\n0\r\n1\r\n1\r\n1", {"BR", "FR"}},
    };
    TLoggedIn s = Open();
    for (const Case& c : cases) {
        Step(s, "FMFrmOptions_SaveChanges", SaveValues({{"csbStates.CheckedItems", c.checked}}));
        std::vector<std::string> expected = c.countries;
        // Collapses the doubled BR of the case where only Brazil is checked: the file holds it
        // once.
        expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
        EXPECT_EQ(Countries(), expected) << c.checked;
        // BR is stored with a single space as its value.
        EXPECT_EQ(ConfValue("Countries", "BR"), " ");
    }
    // After the last case (BR, FR) was saved, Reset checks rows 2 and 3 in screen order, Brazil
    // and France.
    const auto reset = Send(s, "FMFrmOptions_spbReset_OnClick");
    EXPECT_NE(std::find(reset.begin(), reset.end(), "csbStates.CheckedItems=0\r\n1\r\n1"),
              reset.end());
}

TEST_F(OptionsFormTest, ShowListsTheStatesAndHidesTheProductionSwitchesInDemo) {
    TLoggedIn s = LogIn("Administrator", "admin-pw");
    Grant(*s.User, {RightServerOptions});
    s.Client->Send("FMFrmOptions_OnCreate");
    auto out = Send(s, "FMFrmOptions_OnShow");
    // Production lists each state as "code _name" in the table's order of ID_TABLEITEM.
    EXPECT_NE(std::find(out.begin(), out.end(),
                        "csbStates.ItemsString=DE _Germany\r\nBR _Brazil\r\nFR _France"),
              out.end());
    // In production the agreement checkbox is not hidden.
    EXPECT_EQ(std::count(out.begin(), out.end(), "chkAgree.Visible=0"), 0);
    TLoggedIn d = LogIn("Administrator", "admin-pw", "demo");
    Grant(*d.User, {RightServerOptions});
    d.Client->Send("FMFrmOptions_OnCreate");
    out = Send(d, "FMFrmOptions_OnShow");
    EXPECT_NE(std::find(out.begin(), out.end(), "csbStates.ItemsString="), out.end())
        << "no state table in the demo database";
    // Demo mode hides and disables the agreement label, its checkbox and the production switch.
    for (const char* line :
         {"lblAgreementText.Visible=0", "chkAgree.Visible=0", "chkEnableProd.Visible=0",
          "chkAgree.Enabled=0", "chkEnableProd.Enabled=0"})
        EXPECT_NE(std::find(out.begin(), out.end(), line), out.end()) << line;
}

TEST_F(OptionsFormTest, SecretsShowAsPlaceholderNeverInOutputOrLogs) {
    // Mode 2 stores the software-certificate password, which the screen shows in the PIN edit.
    WriteConf(Conf(FormTypes() + "[Live Update]\nProxyPassword=stored-live-1\n[PMS]\nPmsMode=2\n"
                                 "PmsSoftPwd=stored-soft-1\n"));
    TLoggedIn s = Open();
    // Reset shows placeholders for both secrets, and no stored secret text appears in any output
    // line.
    const auto reset = Send(s, "FMFrmOptions_spbReset_OnClick");
    EXPECT_NE(std::find(reset.begin(), reset.end(), "edtLivePassword.Text=*******"), reset.end());
    EXPECT_NE(std::find(reset.begin(), reset.end(), "edtPmsPin.Text=*******"), reset.end());
    for (const std::string& line : reset)
        EXPECT_EQ(line.find("stored-"), std::string::npos) << line;
    // Saving the placeholders back keeps the stored secrets unchanged.
    Step(s, "FMFrmOptions_SaveChanges",
         SaveValues({{"edtLivePassword.Text", "*******"},
                     {"edtPmsPin.Text", "*******"},
                     {"rbPMSSmart.Checked", "False"},
                     {"rbPMSSoft.Checked", "True"}}));
    EXPECT_EQ(ConfValue("Live Update", "ProxyPassword"), "stored-live-1");
    EXPECT_EQ(ConfValue("PMS", "PmsSoftPwd"), "stored-soft-1");
    // Typed text replaces both stored secrets.
    Step(s, "FMFrmOptions_SaveChanges",
         SaveValues({{"edtLivePassword.Text", "typed-live-2"},
                     {"edtPmsPin.Text", "typed-soft-2"},
                     {"rbPMSSmart.Checked", "False"},
                     {"rbPMSSoft.Checked", "True"}}));
    EXPECT_EQ(ConfValue("Live Update", "ProxyPassword"), "typed-live-2");
    EXPECT_EQ(ConfValue("PMS", "PmsSoftPwd"), "typed-soft-2");
    // A password containing a line break is refused, and the stored one stays.
    Step(s, "FMFrmOptions_SaveChanges",
         SaveValues({{"edtLivePassword.Text", "two\r\nlines"}, {"edtLiveServer.Text", "a\0b"}}));
    EXPECT_EQ(ConfValue("Live Update", "ProxyPassword"), "typed-live-2")
        << "a line break is refused";
    // The session, users and application are released before all logs are read.
    s.User.reset();
    users.clear();
    app.reset();
    const std::string logs = AllLogs();
    EXPECT_NE(logs.find("FMFrmOptions_SaveChanges"), std::string::npos);
    // The save event itself is logged, but none of the four secrets appears in any log.
    for (const char* secret : {"stored-live-1", "stored-soft-1", "typed-live-2", "typed-soft-2"})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

TEST_F(OptionsFormTest, WhatANonAdministratorMayChange) {
    // The stored values a non-administrator's save must not change: PIN mode 1 with old-pin,
    // ValidTerm 2, the proxy server, and ProdAlpha.
    WriteConf(Conf(FormTypes() + "[PMS]\nPmsMode=1\nPin=old-pin\nValidTerm=2\n[Live Update]\n"
                                 "ProxyServer=old.proxy\n[Signing]\nProdAlpha=1\n"));
    TLoggedIn s = Open("anna", "anna-pw");
    // anna switches to the software certificate; the administrator-only fields in the save are not
    // applied.
    Step(s, "FMFrmOptions_SaveChanges",
         SaveValues({{"rbPMSSmart.Checked", "False"}, {"rbPMSSoft.Checked", "True"}}));
    EXPECT_EQ(ConfValue("Live Update", "ProxyServer"), "old.proxy");
    EXPECT_EQ(ConfValue("Live Update", "ProxyPassword"), "");
    EXPECT_EQ(ConfValue("PMS", "ValidTerm"), "2");
    // The mode change is taken, so Pin is cleared for mode 2 while the password from the edit is
    // not stored.
    EXPECT_EQ(ConfValue("PMS", "PmsMode"), "2")
        << "the gateway panel is the user's with user management";
    EXPECT_EQ(ConfValue("PMS", "Pin"), "");
    EXPECT_EQ(ConfValue("PMS", "PmsSoftPwd"), "") << "the password edit is the administrator's";
    // The certificate location and Days come from the save, so a non-administrator does save part
    // of the form.
    EXPECT_EQ(ConfValue("PMS", "PmsSoftCertLoc"), R"(C:\certs\gw.p12)");
    EXPECT_EQ(ConfValue("Signing", "ProdAlpha"), "1") << "forged signing flags are not taken";
    EXPECT_EQ(ConfValue("Live Update", "Days"), "7");
}

TEST_F(OptionsFormTest, ARouteOnlyThroughAnEnabledButton) {
    TLoggedIn s = Open();
    Send(s, "FMFrmOptions_spbReset_OnClick");
    struct Case {
        const char* node;
        const char* sender;
        int route; // in the edit copy afterwards
    };
    // DefaultSender 4 is the CD-R route and 3 the other; a click counts only when sent by the
    // rbnCDR button and that button is enabled for the selected type.
    const Case cases[] = {
        {"105", "rbnCDR", 4},     // mask 24, CD-R on
        {"106", "rbnCDR", 3},     // mask 8: the CD-R button is disabled
        {"502", "rbnCorvane", 4}, // CD-R off disables both
        {"105", "btnOther", 3},   // no button of the panel
        {"105", "rbnCorvane", 3},
    };
    for (const Case& c : cases) {
        Send(s, "FMFrmOptions.trvPref_OnChangeNode", {{"ID", c.node}});
        Send(s, "FMFrmOptions_rbnCDR_OnClick", {{"Sender", c.sender}});
        // The node id splits into the FindFormItem keys: 502 gives (5, 2) and 105 gives (1, 5).
        const int id = std::stoi(c.node);
        EXPECT_EQ(s.User->EditOptions->FindFormItem(id / 100, id % 100)->DefaultSender, c.route)
            << c.node << " " << c.sender;
        // Puts back the route a case may have changed, so the next case starts from 3 (or 4 for
        // 502); after a rbnCorvane case it is not reset.
        if (std::string(c.sender) != "rbnCorvane")
            s.User->EditOptions->FindFormItem(id / 100, id % 100)->DefaultSender =
                std::string(c.node) == "502" ? 4 : 3;
    }
    // Saved into the form type's own file.
    Send(s, "FMFrmOptions.trvPref_OnChangeNode", {{"ID", "105"}});
    Send(s, "FMFrmOptions_rbnCDR_OnClick", {{"Sender", "rbnCDR"}});
    Send(s, "FMFrmOptions_edtCDRDir_OnChange", {{"edtCDRDir.Text", R"(d:\burn)"}});
    Step(s, "FMFrmOptions_SaveChanges", SaveValues());
    // files[0] is ft1.ini, the file behind node 105, which receives the route and the new CD-R
    // folder.
    EXPECT_EQ(TIniFile(files[0]).ReadString("General", "Default Sender", ""), "4");
    EXPECT_EQ(TIniFile(files[0]).ReadString("General", "CDRDir", ""), R"(d:\burn)");
}

TEST_F(OptionsFormTest, EventsNeedTheRightAndTheOpenScreen) {
    struct Case {
        const char* what;
        std::vector<int> rights;
        bool close;
        bool saved;
    };
    // Without the server-options right, or after the screen is closed, the save writes nothing and
    // chkAgree answers nothing.
    const Case cases[] = {
        {"right and open screen", {RightServerOptions}, false, true},
        {"preferences right only", {RightUserPreferences}, false, false},
        {"closed screen", {RightServerOptions}, true, false},
    };
    for (const Case& c : cases) {
        WriteConf(Conf(FormTypes()));
        TLoggedIn s = LogIn("Administrator", "admin-pw");
        Grant(*s.User, c.rights);
        s.Client->Send("FMFrmOptions_OnCreate");
        s.Client->Send("FMFrmOptions_OnShow");
        if (c.close)
            s.Client->Send("FMFrmOptions_OnClose");
        Step(s, "FMFrmOptions_SaveChanges", SaveValues());
        EXPECT_EQ(ConfValue("Live Update", "Days"), c.saved ? "7" : "<none>") << c.what;
        EXPECT_EQ(Send(s, "FMFrmOptions_chkAgree_OnClick", {{"chkAgree.Checked", "True"}}).empty(),
                  !c.saved)
            << c.what;
    }
}

TEST_F(OptionsFormTest, ADatabaseFailureStopsTheSaveBeforeTheFile) {
    TLoggedIn s = Open();
    // Marks the options modified, so the check after the failure can show the flag is still set.
    Send(s, "FMFrmOptions_edtDays_OnChange");
    // A second connection updates the UID 0 row inside an open transaction, holding that row while
    // the save tries to disable user management.
    auto other = Other(production);
    other->StartTransaction();
    ASSERT_TRUE(other->ExecSQL("UPDATE EUSERS SET UDESCRIPTION = 'held' WHERE UID = 0"));
    const auto out =
        Step(s, "FMFrmOptions_SaveChanges", SaveValues({{"chkUserManager.Checked", "False"}}));
    // Rollback releases the row, so the later save can go through.
    other->Rollback();
    ASSERT_EQ(out.size(), 1u);
    // A single line: the database error box, and no restart callback.
    EXPECT_EQ(out[0].rfind("Client._ShowMessage=Database error<|>", 0), 0u) << out[0];
    // The file is not written when the database step fails, and the session keeps its flags.
    EXPECT_EQ(ConfValue("Live Update", "Days"), "<none>");
    EXPECT_TRUE(s.User->Options->Modified);
    EXPECT_TRUE(s.User->Options->UserManagement);
    EXPECT_EQ(Trim(Text(production, "SELECT UDISABLED FROM EUSERS WHERE UID = 0")), "0");
    // The same save, once the row is free, disables UID 0 and turns user management off in the
    // session.
    Step(s, "FMFrmOptions_SaveChanges", SaveValues({{"chkUserManager.Checked", "False"}}));
    EXPECT_EQ(Trim(Text(production, "SELECT UDISABLED FROM EUSERS WHERE UID = 0")), "1");
    EXPECT_FALSE(s.User->Options->UserManagement);
}

// A save that fails in either store shows its error, asks no restart question and leaves both
// stores as they were: the switches are not committed without the file.
TEST_F(OptionsFormTest, AFailedSaveShowsItsErrorLeavesBothStoresAndAsksNoRestart) {
    // Path of the configuration file; its bytes are read back before and after each case.
    const std::string conf = root.File("config/eqir3-server.conf");
    // The file is written through a temporary beside it; a folder in that place refuses it.
    const std::string blocked = conf + ".tmp." + std::to_string(::getpid());
    // Kept outside the cases, so the second case's heal can roll back the transaction its fail
    // opened.
    std::unique_ptr<TLocalDataSet> holder;
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::function<void()> heal;
        std::string box;
    };
    const Case cases[] = {
        {"the settings file cannot be written", [&] { std::filesystem::create_directory(blocked); },
         [&] { std::filesystem::remove(blocked); },
         "Client._ShowMessage=Error<|>The settings were not saved: "},
        {"the settings row is held",
         [&] {
             holder = Other(production);
             holder->StartTransaction();
             ASSERT_TRUE(holder->ExecSQL("UPDATE EUSERS SET UDESCRIPTION = 'held' WHERE UID = 0"));
         },
         [&] { holder->Rollback(); }, "Client._ShowMessage=Database error<|>"},
    };
    for (const Case& c : cases) {
        WriteConf(Conf(FormTypes()));
        const auto fileBefore = [&] {
            std::ifstream in(conf, std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        TLoggedIn s = Open();
        // Marks the options modified before the failing save, so the check can show the flag
        // survives it.
        Send(s, "FMFrmOptions_edtDays_OnChange");
        const std::string before = fileBefore();
        c.fail();
        const auto out =
            Step(s, "FMFrmOptions_SaveChanges", SaveValues({{"chkUserManager.Checked", "False"}}));
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0].rfind(c.box, 0), 0u) << c.name << ": " << out[0];
        // After a failure, spbSave1 asks no restart question.
        EXPECT_TRUE(Step(s, "FMFrmOptions_spbSave1_OnClick").empty()) << c.name;
        c.heal();
        // The file is byte for byte as before the failed save, and UID 0 is still enabled.
        EXPECT_EQ(fileBefore(), before) << c.name;
        EXPECT_EQ(Trim(Text(production, "SELECT UDISABLED FROM EUSERS WHERE UID = 0")), "0")
            << c.name;
        EXPECT_TRUE(s.User->Options->UserManagement) << c.name;
        EXPECT_TRUE(s.User->Options->Modified) << c.name;
        // The same save once both stores take it: both written, then the question.
        EXPECT_EQ(
            Step(s, "FMFrmOptions_SaveChanges", SaveValues({{"chkUserManager.Checked", "False"}})),
            (std::vector<std::string>{"Client._Callback=FMFrmOptions_Edited_False"}))
            << c.name;
        EXPECT_EQ(ConfValue("Live Update", "Days"), "7") << c.name;
        EXPECT_EQ(Trim(Text(production, "SELECT UDISABLED FROM EUSERS WHERE UID = 0")), "1")
            << c.name;
        const auto question = Step(s, "FMFrmOptions_spbSave1_OnClick");
        ASSERT_EQ(question.size(), 1u) << c.name;
        EXPECT_NE(question[0].find("FMFrmOptions_spbSave2_OnClick"), std::string::npos) << c.name;
        // Turns user management back on for the next case, whose save turns it off again.
        SetUserManagement(production, true);
    }
}

// The session's values are the stored ones: a save whose file cannot be written leaves them as
// they were, and the same save once the file takes it sets them.
TEST_F(OptionsFormTest, AFailedFileWriteLeavesTheSessionWithTheStoredValues) {
    const std::string blocked =
        root.File("config/eqir3-server.conf") + ".tmp." + std::to_string(::getpid());
    TLoggedIn s = Open();
    // Reset creates the edit copy of the form types; without it the DefaultSender change below has
    // no edit copy to go into.
    Send(s, "FMFrmOptions_spbReset_OnClick"); // makes the edit copy of the form types
    const TUserOptions& o = *s.User->Options;
    // A snapshot of the session's stored values, formatted as text lines so whole snapshots can be
    // compared.
    const auto values = [&] {
        return std::vector<std::string>{
            "proxy " + o.LiveUpdateProxy.Server + ":" + o.LiveUpdateProxy.Port + " " +
                o.LiveUpdateProxy.User + " " + o.LiveUpdateProxy.Password,
            "gateway " + std::to_string(o.PmsMode) + " pin " + o.Pin + " term " + o.ValidTerm +
                " cert " + o.PmsSoftCertLoc + " agree " + std::to_string(o.PMSAgree) +
                std::to_string(o.PMSAllowProd) + std::to_string(o.PMSSSLOnly),
            "update " + std::to_string(o.LiveUpdate) + " every " + std::to_string(o.LiveUpdateDays),
            "runtime " + o.RuntimeVariables.Text(),
            "sender " + std::to_string(o.FindFormItem(1, 5)->DefaultSender),
        };
    };
    const std::vector<std::string> stored = values();
    // The route is changed in the edit copy only; it reaches the session only through a successful
    // save.
    s.User->EditOptions->FindFormItem(1, 5)->DefaultSender = 4;
    std::filesystem::create_directory(blocked);
    const auto out = Step(s, "FMFrmOptions_SaveChanges", SaveValues());
    std::filesystem::remove(blocked);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rfind("Client._ShowMessage=Error<|>The settings were not saved: ", 0), 0u)
        << out[0];
    EXPECT_EQ(values(), stored);
    EXPECT_EQ(ConfValue("Live Update", "Days"), "<none>");

    EXPECT_EQ(Step(s, "FMFrmOptions_SaveChanges", SaveValues()),
              (std::vector<std::string>{"Client._Callback=FMFrmOptions_Edited_False"}));
    // After the save: the proxy fields as typed, mode 1 with PIN 4321, term 5, the three agreement
    // flags as 111, online update off every 7 days, and sender 4 from the edit copy.
    EXPECT_EQ(values(), (std::vector<std::string>{
                            "proxy live.local:8080 lu live-secret",
                            "gateway 1 pin 4321 term 5 cert C:\\certs\\gw.p12 agree 111",
                            "update 0 every 7", "runtime " + o.RuntimeVariables.Text(),
                            "sender 4"}));
    EXPECT_EQ(ConfValue("Live Update", "Days"), "7");
}

// The configuration became unreadable to the server (root's, mode 0000, as an administrator
// may leave an edited one): the save is refused with its error and the file stays as it was,
// byte for byte and mode, with nothing written beside it.
TEST_F(OptionsFormTest, AConfigurationTheServerCannotReadIsNeverRewrittenByASave) {
    TLoggedIn s = Open();
    const std::string conf = root.File("config/eqir3-server.conf");
    // The file's bytes and the config directory's sorted listing, compared after the refused save.
    const std::string text = ReadFileBytes(conf);
    const auto inConfig = [&] {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(root.File("config")))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    };
    const std::vector<std::string> before = inConfig();
    const int days = s.User->Options->LiveUpdateDays;
    // Ensures the save's Days 9 would be a visible change if it were applied.
    ASSERT_NE(days, 9);
    // Mode 0000 makes the file unreadable for a process without override rights.
    ASSERT_EQ(::chmod(conf.c_str(), 0), 0);
    std::vector<std::string> out;
    {
        // FileModesHeld wraps only the save; the checks run after it leaves scope.
        FileModesHeld modes;
        out = Step(s, "FMFrmOptions_SaveChanges", SaveValues({{"edtDays.Text", "9"}}));
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rfind("Client._ShowMessage=Error<|>The settings were not saved: ", 0), 0u)
        << out[0];
    EXPECT_EQ(ReadFileBytes(conf), text);
    struct stat st {};
    ASSERT_EQ(::stat(conf.c_str(), &st), 0);
    // The mode bits, including the special bits, are still 0000.
    EXPECT_EQ(st.st_mode & 07777, 0u);
    // No temporary or backup file was left beside the configuration.
    EXPECT_EQ(inConfig(), before);
    EXPECT_EQ(s.User->Options->LiveUpdateDays, days);
}

// Each value a save takes from the screen into the session: a save whose file cannot be
// written leaves every one as stored, and the same save once the file takes it changes every one.
TEST_F(OptionsFormTest, AFailedSavePutsBackEveryValueItChanges) {
    HeldPort web; // plays this program's web listener: its port passes the save's check
    // The own web listener makes the save's port pass, so EditWebPort is also among the values the
    // save changes.
    App().SetAddress("10.0.0.5", web.Text(), true);
    WriteConf(Conf(FormTypes() +
                   "[PMS]\nPmsMode=2\nPmsSoftPwd=old-soft\nValidTerm=9\nPmsSoftCertLoc=/old/"
                   "cert.p12\n[Signing]\nProdFax=0\n[Runtime Variables]\nDemo=0\n"));
    TLoggedIn s = Open();
    Send(s, "FMFrmOptions_spbReset_OnClick"); // makes the edit copy of the form types
    // The only runtime variable, Demo=0, is set to True in the list before the save.
    Send(s, "FMFrmOptions_sgdRuntime_OnEndEditorClick",
         {{"Row", "0"}, {"Col", "1"}, {"Text", "True"}});
    // 2 is fax, which ProdFax=0 switches off in production, so the save changes it.
    s.User->Options->SmartAlphaFax = 2; // fax, which production has switched off
    // A route change in the edit copy; the session's copy is checked through FindFormItem(1, 5).
    s.User->EditOptions->FindFormItem(1, 5)->DefaultSender = 4;
    const TUserOptions& o = *s.User->Options;
    const auto flag = [](bool on) { return std::string(on ? "on" : "off"); };
    // Each entry names a session value and reads it as text; together they cover what this save
    // changes.
    const struct {
        const char* name;
        std::function<std::string()> value;
    } values[] = {
        {"LiveUpdateProxy.Server", [&] { return o.LiveUpdateProxy.Server; }},
        {"LiveUpdateProxy.Port", [&] { return o.LiveUpdateProxy.Port; }},
        {"LiveUpdateProxy.User", [&] { return o.LiveUpdateProxy.User; }},
        {"LiveUpdateProxy.Password", [&] { return o.LiveUpdateProxy.Password; }},
        {"EditWebPort", [&] { return o.EditWebPort; }},
        {"Pin", [&] { return o.Pin; }},
        {"ValidTerm", [&] { return o.ValidTerm; }},
        {"PmsSoftCertLoc", [&] { return o.PmsSoftCertLoc; }},
        {"PmsSoftPwd", [&] { return o.PmsSoftPwd; }},
        {"PmsMode", [&] { return std::to_string(o.PmsMode); }},
        {"PMSAgree", [&] { return flag(o.PMSAgree); }},
        {"PMSAllowProd", [&] { return flag(o.PMSAllowProd); }},
        {"PMSSSLOnly", [&] { return flag(o.PMSSSLOnly); }},
        {"LiveUpdate", [&] { return flag(o.LiveUpdate); }},
        {"LiveUpdateDays", [&] { return std::to_string(o.LiveUpdateDays); }},
        {"SmartAlphaFax", [&] { return std::to_string(o.SmartAlphaFax); }},
        {"RuntimeVariables", [&] { return o.RuntimeVariables.Text(); }},
        {"DefaultSender", [&] { return std::to_string(o.FindFormItem(1, 5)->DefaultSender); }},
    };
    // The values before the save, compared after the failure (all equal) and after the success
    // (all different).
    std::vector<std::string> stored;
    for (const auto& v : values)
        stored.push_back(v.value());
    const TValues save = SaveValues({{"edtPmsPort.Text", web.Text()}});
    const std::string blocked =
        root.File("config/eqir3-server.conf") + ".tmp." + std::to_string(::getpid());
    // Blocks the temporary file's path, so only the file write fails.
    std::filesystem::create_directory(blocked);
    const auto out = Step(s, "FMFrmOptions_SaveChanges", save);
    std::filesystem::remove(blocked);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].rfind("Client._ShowMessage=Error<|>The settings were not saved: ", 0), 0u)
        << out[0];
    // Each value is as stored after the failed save.
    for (std::size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(values[i].value(), stored[i]) << values[i].name;

    EXPECT_EQ(Step(s, "FMFrmOptions_SaveChanges", save),
              (std::vector<std::string>{"Client._Callback=FMFrmOptions_Edited_False"}));
    // After the successful save, every value differs from before, so a value the save leaves alone
    // shows up here by name.
    for (std::size_t i = 0; i < std::size(values); ++i)
        EXPECT_NE(values[i].value(), stored[i]) << values[i].name << " is not changed by the save";
}

// Port numbers from 1 to 65535, written as plain digits, are ports.
TEST(OptionsPortTest, ParsePortTakesEveryPortAndNothingElse) {
    // Leading zeros, a sign, letters, 0 and values above 65535 are refused; the port is compared
    // only for accepted cases.
    const struct {
        const char* text;
        bool ok;
        std::uint16_t port;
    } cases[] = {
        {"1", true, 1},      {"80", true, 80},    {"65535", true, 65535}, {"0", false, 0},
        {"65536", false, 0}, {"99999", false, 0}, {"", false, 0},         {"008080", false, 0},
        {"-1", false, 0},    {"+80", false, 0},   {"8o", false, 0},
    };
    for (const auto& c : cases) {
        std::uint16_t port = 0;
        EXPECT_EQ(ParsePort(c.text, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST_F(OptionsFormTest, TheRestartAnswerClosesBothWindowsWithLogOff) {
    struct Case {
        const char* answer;
        std::vector<std::string> output;
        bool logOff;
    };
    // Answer "0" closes both windows and requests log-off, "1" closes only the options window, and
    // anything else, including empty text, does nothing.
    const Case cases[] = {
        {"0", {"FMFrmOptions._Close=", "FMFrmMain._Close="}, true},
        {"1", {"FMFrmOptions._Close="}, false},
        {"2", {}, false},
        {"", {}, false},
        {"Yes", {}, false},
    };
    for (const Case& c : cases) {
        TLoggedIn s = Open();
        EXPECT_EQ(Step(s, "FMFrmOptions_spbSave2_OnClick", {{"ModalResult", c.answer}}), c.output)
            << c.answer;
        // Log-off and close confirmation are set together, and only for answer "0".
        EXPECT_EQ(s.User->ExecState.LogOffRequested, c.logOff) << c.answer;
        EXPECT_EQ(s.User->ExecState.CloseConfirmed, c.logOff) << c.answer;
        // Closing, the save asks no restart question.
        EXPECT_EQ(Step(s, "FMFrmOptions_spbSave0_OnClick").size(), c.output.empty() ? 2u : 1u)
            << c.answer;
    }
}

TEST_F(OptionsFormTest, EightSessionsSavingConcurrentlyWhileAnotherThreadReads) {
    // Eight sessions saving five rounds each, while one reader thread parses the file in a loop.
    constexpr int sessions = 8;
    std::vector<TLoggedIn> open;
    for (int i = 0; i < sessions; ++i)
        open.push_back(Open());
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> torn{0};
    const std::string conf = root.File("config/eqir3-server.conf");
    // The reader runs until done is set after the savers finish, and counts reads that mix two
    // saves or lack BR.
    std::thread reader([&] {
        while (!done) {
            // One read of the file, as a session's load reads it.
            std::ifstream in(conf, std::ios::binary);
            TMemIniFile ini;
            ini.SetText(std::string(std::istreambuf_iterator<char>(in), {}));
            const std::string days = ini.ReadString("Live Update", "Days", "");
            const std::string term = ini.ReadString("Live Update", "ProxyUser", "");
            TStringList countries;
            ini.ReadSection("Countries", countries);
            // A save writes days N with user "uN": both come from one save or neither.
            if (!days.empty() && term != "u" + days)
                ++torn;
            // Every save writes BR, so a file with Days but without BR is a partly written one.
            if (!days.empty() && countries.IndexOf("BR") < 0)
                ++torn;
            ++reads;
        }
    });
    std::vector<std::thread> savers;
    for (int i = 0; i < sessions; ++i)
        savers.emplace_back([&, i] {
            for (int round = 0; round < 5; ++round) {
                // n = 1 + i*10 + round, so session 3, round 2 saves 33 with "u33"; no two rounds
                // of any sessions save the same number.
                const std::string n = std::to_string(1 + i * 10 + round);
                Step(open[static_cast<std::size_t>(i)], "FMFrmOptions_SaveChanges",
                     SaveValues({{"edtDays.Text", n}, {"edtLiveUser.Text", "u" + n}}));
            }
        });
    for (auto& t : savers)
        t.join();
    // Set only after every saver has joined, so the reader also reads the final file.
    done = true;
    reader.join();
    EXPECT_GT(reads.load(), 0);
    EXPECT_EQ(torn.load(), 0);
    // The baseline checked states give BR, DE, FR once all saves are done.
    EXPECT_EQ(Countries(), (std::vector<std::string>{"BR", "DE", "FR"}));
}

} // namespace
} // namespace eqir::test
