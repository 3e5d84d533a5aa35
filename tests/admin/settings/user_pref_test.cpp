/*
 * Drives the user-preferences screen through the scripted client as anna, UID 20001, logged in on
 * the production or demo database. The tests check the screen's output lines, the per-user ini
 * values stored in the database, and the session's options. UserPrefTest adds anna to both
 * databases with user management on. Open logs her in, grants rights, sends the show event and
 * clears its output. SaveValues builds the whole value set the save button sends, and Only filters
 * output lines by prefix. Cases cover showing, resetting, saving, refused saves, bad values, the
 * proxy password placeholder, box and dialog answers, the close question, the folder dialog and
 * access checks.
 */
#include "admin/settings/settings_fixture.h"
#include "admin/settings/user_pref.h"
#include "data/profile_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

// The question that follows a successful save when the screen is not closing. Its last field names
// the event the client raises with the answer, which the answer cases send through Step; the
// buttons Yes,No,Cancel answer as ModalResult 0, 1 and 2.
constexpr const char* RestartBox =
    "Client._ShowMessage=Warning<|>Changes will take place after you restart the file manager. "
    "Would you like to restart it now?<|>0<|>Yes,No,Cancel<|>FMFrmUserPref_spbSave2_OnClick";
// Asked by the close query only while the screen holds unsaved edits; the answer comes back as
// FMFrmUserPref_OnCloseQuery1.
constexpr const char* SaveBox = "Client._ShowMessage=Warning<|>Save changes on exit?<|>0<|>"
                                "Yes,No,Cancel<|>FMFrmUserPref_OnCloseQuery1";

class UserPrefTest : public SettingsFixture {
protected:
    UserPrefTest() {
        // Both databases get the same user and UID, so Open and LogIn work in either mode, and
        // UserIni can read the same UID on either database.
        for (const std::string& db : {production, demo}) {
            SetUserManagement(db, true);
            AddLoginUser(db, 20001, "anna", "anna-pw");
        }
    }
    /// anna logged in on the database of `mode`, holding `rights`, the screen shown.
    TLoggedIn Open(const std::string& mode = "production",
                   const std::vector<int>& rights = {RightUserPreferences}) {
        TLoggedIn s = LogIn("anna", "anna-pw", mode);
        Grant(*s.User, rights);
        // The show event goes straight to the client because its output is thrown away; the access
        // test shows that later events are answered only once the screen has been shown.
        s.Client->Send("FMFrmUserPref_OnShow");
        s.User->Output.Clear();
        return s;
    }
    std::string UserIni(const std::string& path, const std::string& key) {
        auto db = Other(path);
        TDBUserIni ini(db.get(), 20001);
        return ini.ReadString("Common", key, "<none>");
    }
    void ClearUserIni() {
        auto db = Other(production);
        TDBUserIni ini(db.get(), 20001);
        ini.EraseSection("Common");
        ASSERT_TRUE(ini.Save());
    }
    /// What the save button sends, with `changes` replacing or adding values.
    static TValues SaveValues(const TValues& changes = {}) {
        // Only rbnSoft is checked among the four sign types, the proxy password is empty, and the
        // default proxy is off, so the proxy fields are taken.
        TValues values = {{"chkUseDefaultProxy.Checked", "False"},
                          {"edtProxyServer.Text", "proxy.local"},
                          {"edtProxyPort.Text", "3128"},
                          {"edtProxyUser.Text", "pu"},
                          {"edtProxyPassword.Text", ""},
                          {"cmbSSLVersion.Text", "TLSv1"},
                          {"chkDockFormsAtStartup.Checked", "True"},
                          {"chkShowDeleteMessage.Checked", "False"},
                          {"chkShowRenameMessage.Checked", "True"},
                          {"chkRememberLastUsed.Checked", "False"},
                          {"chkWarnUserRefExist.Checked", "True"},
                          {"chkSignImmediately.Checked", "True"},
                          {"chkOpenLanguageFM.Checked", "False"},
                          {"edtImport.Text", R"(C:\in)"},
                          {"edtExport.Text", R"(C:\out)"},
                          {"edtAttach.Text", R"(C:\att)"},
                          {"edtCDR.Text", R"(C:\cdr)"},
                          {"rbnDemo.Checked", "True"},
                          {"rbnSmart.Checked", "False"},
                          {"rbnAlpha.Checked", "False"},
                          {"rbnFax.Checked", "False"},
                          {"rbnSoft.Checked", "True"},
                          {"cmbStartupLang.ItemIndex", "3"}};
        // A change replaces the value in place, so it keeps its position in the list. For example
        // {"rbnSoft.Checked", "False"} leaves no sign type checked.
        return WithChanges(values, changes);
    }
    static std::vector<std::string> Only(const std::vector<std::string>& lines,
                                         const std::string& prefix) {
        std::vector<std::string> kept;
        for (const std::string& line : lines)
            if (line.rfind(prefix, 0) == 0)
                kept.push_back(line);
        return kept;
    }
};

TEST_F(UserPrefTest, ShowOffersTheSignTypesOfTheOpenDatabasesMode) {
    struct Case {
        const char* what;
        const char* mode;
        const char* signing;
        bool smart, soft;
    };
    // Production reads only the Prod flags and demo only the Demo ones; as the "defaults" cases
    // show, an empty [Signing] section leaves both types offered.
    const Case cases[] = {
        {"production, all on", "production", "", true, true},
        {"production, ProdSoft off", "production", "ProdSoft=0\n", true, false},
        {"production ignores the demo flags", "production", "DemoSmart=0\nDemoSoft=0\n", true,
         true},
        {"demo, both off", "demo", "DemoSmart=0\nDemoSoft=0\n", false, false},
        {"demo, defaults", "demo", "", true, true},
    };
    for (const Case& c : cases) {
        // Each case writes its own [Signing] section before logging in, so no flag carries over
        // from an earlier case.
        WriteConf(Conf(std::string("\n[Signing]\n") + c.signing));
        TLoggedIn s = LogIn("anna", "anna-pw", c.mode);
        Grant(*s.User, {RightUserPreferences});
        const auto out = Send(s, "FMFrmUserPref_OnShow");
        const std::string smart = c.smart ? "1" : "0", soft = c.soft ? "1" : "0";
        // The first line is a callback that makes the client raise the reset event. Fax and alpha
        // stay disabled and hidden in every case; the proxy panel is disabled while the default
        // proxy is in use, and the CDR controls are hidden.
        EXPECT_EQ(out, (std::vector<std::string>{
                           "Client._Callback=FMFrmUserPref_spbReset_OnClick",
                           "rbnSmart.Enabled=" + smart, "rbnFax.Enabled=0", "rbnAlpha.Enabled=0",
                           "rbnSoft.Enabled=" + soft, "rbnSmart.Visible=" + smart,
                           "rbnFax.Visible=0", "rbnAlpha.Visible=0", "rbnSoft.Visible=" + soft,
                           "pnlProxy.Enabled=0", "chkUseDefaultProxy.Checked=1", "lblCDR.Visible=0",
                           "edtCDR.Visible=0", "spbCDR.Visible=0"}))
            << c.what;
    }
}

TEST_F(UserPrefTest, ResetShowsTheDefaultsToAUserWithoutSettings) {
    // Three language codes; the expected list shows en and de by name and xx as its bare code, and
    // "de" set below selects index 2.
    WriteConf(Conf("Languages=en,xx,de\n"));
    TLoggedIn s = Open();
    // An empty SSL version shows the list with SSLv3 selected, as the expected lines record.
    s.User->Options->UserSSLVersion.clear();
    s.User->Options->Language = "de";
    const std::string home = s.User->Options->ApplHome;
    // A non-empty home keeps the four folder lines from passing as bare "edtImport.Text=".
    ASSERT_FALSE(home.empty());
    EXPECT_EQ(
        Send(s, "FMFrmUserPref_spbReset_OnClick"),
        (std::vector<std::string>{"chkDockFormsAtStartup.Checked=0",
                                  "chkShowDeleteMessage.Checked=1",
                                  "chkShowRenameMessage.Checked=1",
                                  "chkRememberLastUsed.Checked=1",
                                  "chkWarnUserRefExist.Checked=1",
                                  "chkSignImmediately.Checked=0",
                                  "chkOpenLanguageFM.Checked=0",
                                  "edtImport.Text=" + home,
                                  "edtExport.Text=" + home,
                                  "edtAttach.Text=" + home,
                                  "edtCDR.Text=" + home,
                                  "rbnProd.Checked=1",
                                  "rbnDemo.Checked=0",
                                  "rbnSmart.Checked=1",
                                  "rbnAlpha.Checked=0",
                                  "rbnFax.Checked=0",
                                  "rbnSoft.Checked=0",
                                  "chkUseDefaultProxy.Checked=1",
                                  "edtProxyServer.Text=",
                                  "edtProxyPort.Text=",
                                  "edtProxyUser.Text=",
                                  "edtProxyPassword.Text=",
                                  "cmbSSLVersion.ItemsString=SSLv2\r\nSSLv3\r\nSSLv23\r\nTLSv1",
                                  "cmbSSLVersion._Text=SSLv3",
                                  "cmbStartupLang.ItemsString=_English\r\nxx\r\n_German",
                                  "cmbStartupLang.ItemIndex=2",
                                  "Client._Callback=FMFrmUserPref_Edited_False"}));
}

// The two Client._SetIniFile lines come first, with StartupMode before Default Language, then the
// callback that clears the edited state, then the restart question.
TEST_F(UserPrefTest, SaveWritesEachStoreAndTheRestartQuestionFollows) {
    TLoggedIn s = Open();
    const auto out = Send(s, "FMFrmUserPref_spbSave_OnClick", SaveValues());
    // Only counts the ini lines wherever they stand; the find checks below fix which one comes
    // first.
    EXPECT_EQ(Only(out, "Client._SetIniFile").size(), 2u);
    ASSERT_GE(out.size(), 3u);
    EXPECT_NE(out[0].find("<|>Common<|>StartupMode<|>1"), std::string::npos) << out[0];
    EXPECT_NE(out[1].find("<|>Common<|>Default Language<|>de"), std::string::npos) << out[1];
    EXPECT_EQ(
        std::vector<std::string>(out.begin() + 2, out.end()),
        (std::vector<std::string>{"Client._Callback=FMFrmUserPref_Edited_False", RestartBox}));
    // Checkboxes sent as "True"/"False" are stored as "1"/"0", and the folders are stored as
    // typed.
    const struct {
        const char* key;
        const char* value;
    } stored[] = {{"DockFormsAtStartup", "1"},    {"ShowDeleteMessage", "0"},
                  {"ShowRenameMessage", "1"},     {"RememberLastUsed", "0"},
                  {"WarnUserRefExist", "1"},      {"SignImmediately", "1"},
                  {"OpenLanguageFM", "0"},        {"WorkDirImport", R"(C:\in)"},
                  {"WorkDirExport", R"(C:\out)"}, {"WorkDirAttach", R"(C:\att)"},
                  {"WorkDirCDR", R"(C:\cdr)"}};
    for (const auto& entry : stored)
        EXPECT_EQ(UserIni(production, entry.key), entry.value) << entry.key;
    // Proxy, SSL and sign type go into the session's options rather than the stored keys checked
    // above; with only rbnSoft checked the session holds SmartAlphaFax 3.
    const TUserOptions& options = *s.User->Options;
    EXPECT_FALSE(options.DefaultProxy);
    EXPECT_EQ(options.UserProxy.Server, "proxy.local");
    EXPECT_EQ(options.UserProxy.Port, "3128");
    EXPECT_EQ(options.UserProxy.User, "pu");
    EXPECT_EQ(options.UserSSLVersion, "TLSv1");
    EXPECT_EQ(options.SmartAlphaFax, 3);
    EXPECT_EQ(options.StartupMode, 1);
    EXPECT_EQ(options.GetClientValue("StartupMode"), "1");
    EXPECT_EQ(options.GetClientValue("Default Language"), "de");
}

// Another connection holds the user's stored settings: the save shows its error, asks no
// restart question and takes nothing into the session; the next save stores it all.
TEST_F(UserPrefTest, ASaveTheDatabaseRefusesShowsItsErrorAndAsksNoRestart) {
    ClearUserIni();
    TLoggedIn s = Open();
    const TUserOptions& options = *s.User->Options;
    const std::string proxy = options.UserProxy.Server;
    const int mode = options.StartupMode;
    auto holder = Other(production);
    // The open transaction touches anna's UPROFILE row without changing its value and keeps it
    // open during the first save.
    holder->StartTransaction();
    ASSERT_TRUE(holder->ExecSQL("UPDATE UPROFILE SET UPEXT = UPEXT WHERE UID = 20001"));
    const auto out = Send(s, "FMFrmUserPref_spbSave_OnClick", SaveValues());
    // The rollback comes only after the first save has been answered, so the second save runs with
    // the row released.
    holder->Rollback();
    // The error box has an empty callback field, so no answer event follows it.
    EXPECT_EQ(out, (std::vector<std::string>{"Client._ShowMessage=Error<|>The settings were not "
                                             "saved.<|>0<|>&OK<|>"}));
    EXPECT_EQ(UserIni(production, "DockFormsAtStartup"), "<none>");
    EXPECT_EQ(options.UserProxy.Server, proxy);
    EXPECT_EQ(options.StartupMode, mode);
    const auto saved = Send(s, "FMFrmUserPref_spbSave_OnClick", SaveValues());
    ASSERT_FALSE(saved.empty());
    EXPECT_EQ(saved.back(), RestartBox);
    EXPECT_EQ(UserIni(production, "DockFormsAtStartup"), "1");
    EXPECT_EQ(options.UserProxy.Server, "proxy.local");
}

// Each case starts from SSL "SSLv3" and SmartAlphaFax 0, so a refused value shows as that starting
// value staying. defaultLanguages 0 means the Default Language ini line is missing while
// StartupMode is still written, giving 1 line instead of 2.
TEST_F(UserPrefTest, BadValuesAreRefusedAndTheStoredOnesStay) {
    struct Case {
        const char* what;
        TValues changes;
        int defaultLanguages; // "Client._SetIniFile" items of the language
        int signType;
        const char* ssl;
        const char* importFolder;
    };
    // The language index is refused when past the list, negative or not a whole number. An unknown
    // SSL word, or one in another case, leaves SSLv3. No checked sign type leaves 0, and with
    // smart, fax and soft all checked the result is 3, as with soft alone. A line break or NUL in
    // a folder drops only that folder, and the following WorkDirCDR check shows the text after the
    // break overwrote nothing.
    const Case cases[] = {
        {"language index past the list",
         {{"cmbStartupLang.ItemIndex", "5"}},
         0,
         3,
         "TLSv1",
         R"(C:\in)"},
        {"negative language index",
         {{"cmbStartupLang.ItemIndex", "-1"}},
         0,
         3,
         "TLSv1",
         R"(C:\in)"},
        {"garbled language index", {{"cmbStartupLang.ItemIndex", "2x"}}, 0, 3, "TLSv1", R"(C:\in)"},
        {"unknown SSL word", {{"cmbSSLVersion.Text", "TLSv1.3"}}, 1, 3, "SSLv3", R"(C:\in)"},
        {"SSL word in another case", {{"cmbSSLVersion.Text", "tlsv1"}}, 1, 3, "SSLv3", R"(C:\in)"},
        {"no sign type checked", {{"rbnSoft.Checked", "False"}}, 1, 0, "TLSv1", R"(C:\in)"},
        {"a later sign type wins",
         {{"rbnSmart.Checked", "True"}, {"rbnFax.Checked", "True"}},
         1,
         3,
         "TLSv1",
         R"(C:\in)"},
        {"a line break in a folder",
         {{"edtImport.Text", "C:\\in\r\nWorkDirCDR=x"}},
         1,
         3,
         "TLSv1",
         "<none>"},
        {"a NUL in a folder",
         {{"edtImport.Text", std::string("C:\\in\0x", 7)}},
         1,
         3,
         "TLSv1",
         "<none>"},
    };
    // Each case opens a new session and clears the stored section at its end, so no case sees
    // another's values.
    for (const Case& c : cases) {
        TLoggedIn s = Open();
        s.User->Options->UserSSLVersion = "SSLv3";
        s.User->Options->SmartAlphaFax = 0;
        const auto out = Send(s, "FMFrmUserPref_spbSave_OnClick", SaveValues(c.changes));
        EXPECT_EQ(static_cast<int>(Only(out, "Client._SetIniFile").size()), 1 + c.defaultLanguages)
            << c.what;
        EXPECT_EQ(s.User->Options->SmartAlphaFax, c.signType) << c.what;
        EXPECT_EQ(s.User->Options->UserSSLVersion, c.ssl) << c.what;
        EXPECT_EQ(UserIni(production, "WorkDirImport"), c.importFolder) << c.what;
        EXPECT_EQ(UserIni(production, "WorkDirCDR"), R"(C:\cdr)") << c.what;
        ClearUserIni();
    }
}

// The reset shows a stored proxy password only as the placeholder. Saving the placeholder keeps
// the old password, a new value replaces it, and a value with a line break is refused. An empty
// value clears it, after which the reset shows an empty edit.
TEST_F(UserPrefTest, TheProxyPasswordIsShownAsPlaceholderAndKeptByIt) {
    TLoggedIn s = Open();
    s.User->Options->UserProxy.Password = "proxy-secret-1";
    auto reset = Send(s, "FMFrmUserPref_spbReset_OnClick");
    EXPECT_EQ(Only(reset, "edtProxyPassword"),
              (std::vector<std::string>{"edtProxyPassword.Text=*******"}));
    Send(s, "FMFrmUserPref_spbSave_OnClick",
         SaveValues({{"edtProxyPassword.Text", std::string(SecretPlaceholder)}}));
    EXPECT_EQ(s.User->Options->UserProxy.Password, "proxy-secret-1");
    Send(s, "FMFrmUserPref_spbSave_OnClick",
         SaveValues({{"edtProxyPassword.Text", "proxy-secret-2"}}));
    EXPECT_EQ(s.User->Options->UserProxy.Password, "proxy-secret-2");
    Send(s, "FMFrmUserPref_spbSave_OnClick", SaveValues({{"edtProxyPassword.Text", "two\nlines"}}));
    EXPECT_EQ(s.User->Options->UserProxy.Password, "proxy-secret-2");
    Send(s, "FMFrmUserPref_spbSave_OnClick", SaveValues({{"edtProxyPassword.Text", ""}}));
    EXPECT_EQ(s.User->Options->UserProxy.Password, "");
    EXPECT_EQ(Only(Send(s, "FMFrmUserPref_spbReset_OnClick"), "edtProxyPassword"),
              (std::vector<std::string>{"edtProxyPassword.Text="}));
    s.User->Options->UserProxy.Password = "proxy-secret-3";
    // No reset line may contain the password, whatever control it is sent to.
    for (const auto& line : Send(s, "FMFrmUserPref_spbReset_OnClick"))
        EXPECT_EQ(line.find("proxy-secret"), std::string::npos) << line;
    // The session, the fixture's users and the application are released before the logs are read.
    // The check then needs the save event's name logged while no proxy-secret value appears in any
    // log, session logs included.
    s.User.reset();
    users.clear();
    app.reset();
    const std::string logs = AllLogs();
    EXPECT_NE(logs.find("FMFrmUserPref_spbSave_OnClick"), std::string::npos);
    EXPECT_EQ(logs.find("proxy-secret"), std::string::npos);
}

TEST_F(UserPrefTest, TheRestartAndCloseAnswers) {
    struct Case {
        const char* what;
        const char* event;
        const char* answer;
        std::vector<std::string> output;
        bool closing, logOff;
    };
    // Restart yes closes both forms and requests log-off; restart no closes only this screen and
    // marks it closing. Cancel, or the non-numeric "Yes", does nothing. Close yes clicks save;
    // close no closes the screen quietly.
    const Case cases[] = {
        {"restart yes",
         "FMFrmUserPref_spbSave2_OnClick",
         "0",
         {"FMFrmUserPref._Close=", "FMFrmMain._Close="},
         true,
         true},
        {"restart no",
         "FMFrmUserPref_spbSave2_OnClick",
         "1",
         {"FMFrmUserPref._Close="},
         true,
         false},
        {"restart cancel", "FMFrmUserPref_spbSave2_OnClick", "2", {}, false, false},
        {"restart garbled", "FMFrmUserPref_spbSave2_OnClick", "Yes", {}, false, false},
        {"close yes", "FMFrmUserPref_OnCloseQuery1", "0", {"spbSave._Click="}, false, false},
        {"close no", "FMFrmUserPref_OnCloseQuery1", "1", {"FMFrmUserPref._Close="}, true, false},
        {"close cancel", "FMFrmUserPref_OnCloseQuery1", "2", {}, false, false},
    };
    for (const Case& c : cases) {
        TLoggedIn s = Open();
        // Step opens the step before sending, since these events arrive as answers to a box the
        // screen raised.
        EXPECT_EQ(Step(s, c.event, {{"ModalResult", c.answer}}), c.output) << c.what;
        EXPECT_EQ(s.User->Options->PreferencesScreen.Closing, c.closing) << c.what;
        EXPECT_EQ(s.User->ExecState.LogOffRequested, c.logOff) << c.what;
        // Only "restart yes" sets log-off and close confirmation, so logOff serves for both flags.
        EXPECT_EQ(s.User->ExecState.CloseConfirmed, c.logOff) << c.what;
    }
}

TEST_F(UserPrefTest, TheCloseQuestionOnlyWhenModifiedAndNotClosing) {
    TLoggedIn s = Open();
    // With nothing edited, the close query gives no output, so the client closes without asking.
    EXPECT_TRUE(Send(s, "FMFrmUserPref_OnCloseQuery").empty());
    // Any edit change marks the screen edited, which enables the reset and save buttons.
    EXPECT_EQ(Send(s, "FMFrmUserPref_edtImport_OnChange"),
              (std::vector<std::string>{"spbReset.Enabled=1", "spbSave.Enabled=1"}));
    EXPECT_EQ(Send(s, "FMFrmUserPref_OnCloseQuery"),
              (std::vector<std::string>{"CanClose=0", SaveBox}));
    // Saving without closing asks the restart question; after "No" the screen closes quietly.
    EXPECT_EQ(Send(s, "FMFrmUserPref_spbSave_OnClick", SaveValues()).back(), RestartBox);
    // Marks the screen edited again; the answer "No" to the restart question then sets it closing.
    Send(s, "FMFrmUserPref_edtImport_OnChange");
    Step(s, "FMFrmUserPref_spbSave2_OnClick", {{"ModalResult", "1"}});
    // While closing, the close query stays quiet, and the save that follows asks no restart
    // question.
    EXPECT_TRUE(Send(s, "FMFrmUserPref_OnCloseQuery").empty());
    EXPECT_EQ(Send(s, "FMFrmUserPref_spbSave_OnClick", SaveValues()).back(),
              "Client._Callback=FMFrmUserPref_Edited_False")
        << "no restart question while closing";
    // Checking the default proxy disables the proxy panel and still counts as an edit.
    EXPECT_EQ(Send(s, "FMFrmUserPref_chkUseDefaultProxy_OnChange",
                   {{"chkUseDefaultProxy.Checked", "True"}}),
              (std::vector<std::string>{"pnlProxy.Enabled=0", "spbReset.Enabled=1",
                                        "spbSave.Enabled=1"}));
    // The client raises this callback after a save or reset, and it disables both buttons again.
    EXPECT_EQ(Send(s, "FMFrmUserPref_Edited_False"),
              (std::vector<std::string>{"spbReset.Enabled=0", "spbSave.Enabled=0"}));
}

TEST_F(UserPrefTest, TheFolderDialogFillsTheEditOfItsButton) {
    struct Case {
        const char* sender;
        const char* edit; // nullptr: refused
    };
    // All four browse buttons share one handler, and Sender picks the edit. Another control's
    // name, an edit's name, an empty name or a name in other case gives no output.
    const Case cases[] = {
        {"spbExport", "edtExport"},
        {"spbImport", "edtImport"},
        {"spbAttach", "edtAttach"},
        {"spbCDR", "edtCDR"},
        {"spbSave", nullptr},
        {"edtExport", nullptr},
        {"", nullptr},
        {"spbexport", nullptr},
    };
    for (const Case& c : cases) {
        TLoggedIn s = Open();
        const auto out = Send(s, "FMFrmUserPref_spbExport_OnClick",
                              {{"Sender", c.sender},
                               {"edtExport.Text", "X1"},
                               {"edtImport.Text", "X2"},
                               {"edtAttach.Text", "X3"},
                               {"edtCDR.Text", "X4"}});
        if (!c.edit) {
            EXPECT_TRUE(out.empty()) << c.sender;
            continue;
        }
        // The dialog opens at the edit's current text; for example sender spbAttach selects
        // edtAttach, which was sent as "X3".
        const std::string typed = std::string(c.edit) == "edtExport"   ? "X1"
                                  : std::string(c.edit) == "edtImport" ? "X2"
                                  : std::string(c.edit) == "edtAttach" ? "X3"
                                                                       : "X4";
        EXPECT_EQ(
            out, (std::vector<std::string>{
                     "Client._Create=Te3_BrowseDirectory<|>nil<|>BrowseDirectory",
                     "BrowseDirectory.Title=Select Directory", "BrowseDirectory.Directory=" + typed,
                     "BrowseDirectory._Execute=FMFrmUserPref_spbWorkDir2_OnClick"}))
            << c.sender;
        // A cancelled dialog, ModalResult "False", changes nothing even though a directory is
        // sent.
        EXPECT_TRUE(Step(s, "FMFrmUserPref_spbWorkDir2_OnClick",
                         {{"ModalResult", "False"}, {"Directory", R"(D:\no)"}})
                        .empty());
        // After a cancel, an accepted dialog still fills the edit of the original sender and marks
        // the screen edited.
        EXPECT_EQ(Step(s, "FMFrmUserPref_spbWorkDir2_OnClick",
                       {{"ModalResult", "True"}, {"Directory", R"(D:\picked)"}}),
                  (std::vector<std::string>{std::string(c.edit) + R"(.Text=D:\picked)",
                                            "spbReset.Enabled=1", "spbSave.Enabled=1"}))
            << c.sender;
    }
}

TEST_F(UserPrefTest, EventsNeedTheRightAndTheScreenShown) {
    struct Case {
        const char* what;
        std::vector<int> rights;
        bool shown;
        bool answered;
    };
    // "no right" grants only right 20116 in place of RightUserPreferences. "screen never shown"
    // holds the right but closes the screen before saving.
    const Case cases[] = {
        {"right and screen", {RightUserPreferences}, true, true},
        {"no right", {20116}, true, false},
        {"right, screen never shown", {RightUserPreferences}, false, false},
    };
    for (const Case& c : cases) {
        ClearUserIni();
        TLoggedIn s = LogIn("anna", "anna-pw");
        Grant(*s.User, c.rights);
        const auto shown = Send(s, "FMFrmUserPref_OnShow");
        // The show event is answered only with exactly the preferences right granted.
        EXPECT_EQ(shown.empty(), c.rights != std::vector<int>{RightUserPreferences}) << c.what;
        // Closing the shown screen leaves the session as if the screen had never been shown, so
        // the save below goes unanswered.
        if (!c.shown)
            Send(s, "FMFrmUserPref_OnClose");
        const auto out = Send(s, "FMFrmUserPref_spbSave_OnClick", SaveValues());
        EXPECT_EQ(!out.empty(), c.answered) << c.what;
        EXPECT_EQ(UserIni(production, "WorkDirImport"), c.answered ? R"(C:\in)" : "<none>")
            << c.what;
        // An unanswered save leaves SmartAlphaFax at the 0 the session holds after logging in.
        EXPECT_EQ(s.User->Options->SmartAlphaFax, c.answered ? 3 : 0) << c.what;
    }
}

} // namespace
} // namespace eqir::test
