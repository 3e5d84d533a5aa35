/*
 * Drives a file-manager session through its start-up and login using LoginFixture. StartupTest
 * sends Client.OnClientInit, OnClientInit_1 and OnClientInit_2 through a TScriptedClient, or all
 * three through RunStartup. It compares the output items: the ini request, the screens made, the
 * set-up commands and the login decision taken from the command line. LoginTest adds anna, ben and
 * a disabled carl, gives the administrator a salted password, and calls Login directly. It checks
 * result codes, disabling, the shared pause after repeated failures, journal rows, the rights
 * cache and the upgrade of a bare digest. Time in the pause tests moves only through the fixture's
 * clock.
 */
#include "app/session/lib_consts.h"
#include "app/panes/notes_pane.h"
#include "app/login_fixture.h"
#include "app/settings/shared_settings.h"
#include "foundation/version_info.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace eqir::test {

// Lets gtest print an item as name = "value" in failure messages, since gtest looks for a PrintTo
// overload for the types it prints.
void PrintTo(const TOutputItem& item, std::ostream* os) {
    *os << item.Name << " = \"" << item.Value << "\"";
}

namespace {

using namespace std::chrono_literals;
using Items = std::vector<TOutputItem>;

/// The items of an OUTPUT with one of the names, in order.
Items LoginOnly(const Items& output, std::initializer_list<const char*> names) {
    // Output order is kept, not the order of names; a name listed twice would copy its items
    // twice.
    Items kept;
    for (const auto& item : output)
        for (const char* name : names)
            if (item.Name == name)
                kept.push_back(item);
    return kept;
}

class StartupTest : public LoginFixture {};

TEST_F(StartupTest, LoggedInSplitsTheCommandLineAndAsksForTheClientIni) {
    const struct Case {
        const char* what;
        const char* commandLine;
        const char* clientDirectory;
        bool silent, xml;
        // The ini name is the program path with its extension replaced by .ini, and a client
        // folder replaces the path's folder; an unquoted "C:\Program Files\..." stops at the
        // blank, giving "C:\Program.ini".
        const char* iniName;
    } cases[] = {
        {"plain", R"(C:\QIR\client.exe mode=demo)", "", false, false, R"(C:\QIR\client.ini)"},
        {"an unquoted blank ends the program name", R"(C:\Program Files\QIR\client.exe)", "",
         false, false, R"(C:\Program.ini)"},
        {"quoted program with blanks", R"("C:\Program Files\QIR\client.exe" -silent)", "", true,
         false, R"(C:\Program Files\QIR\client.ini)"},
        {"client folder given", R"(C:\QIR\client.exe -XML)", R"(D:\Users\anna)", false, true,
         R"(D:\Users\anna\client.ini)"},
        {"both switches in any case", "client.exe -Silent -xml", "", true, true, "client.ini"},
        {"switches only as whole entries", "client.exe -silentx xml -xml2", "", false, false,
         "client.ini"},
        {"a program without extension", R"(C:\QIR\client)", "", false, false, R"(C:\QIR\client.ini)"},
        {"no command line", "", "", false, false, ""},
    };
    for (const Case& c : cases) {
        auto user = NewUser();
        TScriptedClient client(*user);
        // Only the first step is sent; its output must be exactly the language items and the
        // _GetIniFile request, whose "<|>"-joined fields end with the OnClientInit_1 callback that
        // continues the start-up.
        const Items out = client.Send("Client.OnClientInit",
                                      {{"IPAddress", "10.1.1.1"},
                                       {"CommandLine", c.commandLine},
                                       {"ClientDirectory", c.clientDirectory}});
        // The start-up passed; the dispatcher opens only with the user's login.
        EXPECT_FALSE(user->IsLoggedIn) << c.what;
        EXPECT_EQ(user->CommandLine, c.commandLine) << c.what;
        // Switches count only as whole entries and in any letter case: "-Silent" sets silent,
        // "-silentx" does not.
        EXPECT_EQ(user->Silent, c.silent) << c.what;
        EXPECT_EQ(user->XmlMode, c.xml) << c.what;
        EXPECT_EQ(user->Options->ClientIniName, c.iniName) << c.what;
        // The settings loaded with the session go first.
        EXPECT_EQ(out, (Items{{"Client._ClearLangTextLists", ""},
                              {"Client.Language", "en"},
                              {"Client._GetIniFile",
                               std::string(c.iniName) + "<|>Common<|><|><|>OnClientInit_1"}}))
            << c.what;
    }
}

TEST_F(StartupTest, ClientIniCopyScreensAndSplash) {
    const struct Case {
        const char* what;
        const char* commandLine;
        const char* language; // the client ini's "Default Language"
        const char* picture;
        // Languages other than en, de and fr, such as es here, get splash_pt.
        bool shown;
    } cases[] = {
        {"English", "client.exe", "en", "splash_en", true},
        {"German", "client.exe", "de", "splash_de", true},
        {"French", "client.exe", "fr", "splash_fr", true},
        {"Spanish gets the default", "client.exe", "es", "splash_pt", true},
        {"silent: the splash is made, not shown", "client.exe -silent", "en", "splash_en", false},
    };
    for (const Case& c : cases) {
        auto user = NewUser();
        TScriptedClient client(*user);
        client.Send("Client.OnClientInit", {{"CommandLine", c.commandLine}});
        // The client's ini text arrives as ModalResult, its lines separated by CRLF.
        const Items out = client.Send(
            "OnClientInit_1", {{"ModalResult", std::string("LastAccountName=anna\r\nbroken line"
                                                           "\r\nDefault Language=") +
                                                   c.language + "\r\nX=1"}});
        EXPECT_EQ(user->Options->GetClientValue("LastAccountName"), "anna") << c.what;
        EXPECT_EQ(user->Options->GetClientValue("X"), "1") << c.what;
        // Four lines are kept, the "broken line" without "=" among them.
        EXPECT_EQ(user->Options->ClientIni.Count(), 4) << c.what;
        // Guards the seven-item slice taken on the next line.
        ASSERT_GE(out.size(), 7u) << c.what;
        // The settings are loaded again first, now with the client ini's language.
        EXPECT_EQ(Items(out.begin(), out.begin() + 7),
                  (Items{{"Client._ClearLangTextLists", ""},
                         {"Client.Language", c.language},
                         {"Client._CreateFormModal", "FMMain<|>FMFrmMain"},
                         {"Client._Title", "File Manager"},
                         {"FMFrmMain.Caption", "File Manager"},
                         {"Client._CreateFormModal", "FMAccess<|>FMFrmAccess"},
                         {"Client._CreateFormModal", "FrmIntNotes<|>FormIntNotes"}}))
            << c.what;
        Items tail = {{"Client._CreateFormModal", "FrmSplash<|>FormSplash"},
                      {"FormSplash.imgSplashHeader.Picture", c.picture},
                      {"FormSplash.imgDE.Visible", "0"},
                      {"FormSplash.imgFr.Visible", "0"},
                      {"FormSplash.imgSplashHeader.Visible", "1"}};
        // With -silent the splash is still made and filled but never shown.
        if (c.shown)
            tail.push_back({"FormSplash._Show", ""});
        tail.push_back({"Client._Callback", "OnClientInit_2"});
        ASSERT_GE(out.size(), tail.size()) << c.what;
        // Compares only the trailing items; the cast gives the iterator arithmetic a signed
        // distance.
        EXPECT_EQ(Items(out.end() - static_cast<long>(tail.size()), out.end()), tail) << c.what;
        // Both panes are made for the cycle.
        EXPECT_NE(user->NotesManager, nullptr) << c.what;
        ASSERT_NE(user->ValidManager(), nullptr) << c.what;
        EXPECT_NE(user->FindDataList("FormIntNotesDataList"), nullptr) << c.what;
        EXPECT_NE(user->FindDataList("DataListValid"), nullptr) << c.what;
        // The first column title is compared byte for byte, its non-ASCII letters included.
        EXPECT_EQ(user->FormColumns->Title(0), "Última Alteração") << c.what;
    }
}

/// The set-up items every start-up with a database sends before its login decision.
Items SetupItems(const std::string& iniName) {
    // With no settings _InitOpenSSL is empty and RetryConnect is 5;
    // ClientSetupCommandsFollowTheSettings shows both taken from the configuration.
    return {{"Client._InitOpenSSL", ""},
            {"Client._SetIniFile", iniName + "<|>Common<|>RetryConnect<|>5"},
            {"Client.FontSubstitution", ""},
            {"Client.LangCharSet", "1"},
            {"Client._EventFunction", "FMFrmMain_OnShow<|>Client.TempDirForServer"}};
}

TEST_F(StartupTest, LoginDecisionBySilentModeAndXmlMode) {
    const struct Case {
        const char* what;
        const char* arguments;
        Items decision;
        std::vector<std::string> exec;
        bool loggedIn;
        bool onDemo;
    } cases[] = {
        {"silent without mode: no screen, no login", "-silent", {}, {}, false, false},
        {"silent with mode", "-silent mode=production", {}, {"RunStartupCommands"}, true, false},
        {"silent with a part of a mode", "-silent mode=prod", {}, {"RunStartupCommands"}, true,
         false},
        {"silent, xml and mode", "-silent -xml mode=production", {}, {"RunStartupCommands"}, true,
         false},
        {"no mode: the login screen", "", {{"FMFrmAccess._ShowModal", "ShowMainForm"}}, {},
         false, false},
        {"empty mode counts as none", "mode=", {{"FMFrmAccess._ShowModal", "ShowMainForm"}}, {},
         false, false},
        {"an unknown mode counts as none", "mode=test",
         {{"FMFrmAccess._ShowModal", "ShowMainForm"}}, {}, false, false},
        {"mode given: the main window", "mode=production",
         {{"FMFrmMain._ShowModal", "ShowAccesForm"}}, {"RunStartupCommands"}, true, false},
        {"mode given in xml mode: no command-line requests", "-xml MODE=Production",
         {{"FMFrmMain._ShowModal", "ShowAccesForm"}}, {}, true, false},
        {"demo mode switches the database", "mode=DEMO",
         {{"FMFrmMain._ShowModal", "ShowAccesForm"}}, {"RunStartupCommands"}, true, true},
        {"xml without silent and without mode", "-xml",
         {{"FMFrmAccess._ShowModal", "ShowMainForm"}}, {}, false, false},
    };
    for (const Case& c : cases) {
        // ExecCalls is shared by all cases, so it is cleared to hold only this case's calls.
        fakes->ExecCalls.clear();
        auto user = NewUser();
        TScriptedClient client(*user);
        // Both journals are summed because the case decides which database opens; a login adds
        // exactly one row to one of them.
        const auto journalBefore = Journal(production).size() + Journal(demo).size();
        const TStartup s = RunStartup(client, std::string("client.exe ") + c.arguments);
        Items expected = SetupItems("client.ini");
        expected.insert(expected.end(), c.decision.begin(), c.decision.end());
        // The set-up items then the decision, which is empty for silent runs because they show no
        // screen.
        EXPECT_EQ(s.Step2, expected) << c.what;
        EXPECT_EQ(fakes->ExecCalls, c.exec) << c.what;
        // No command line here names a user, and every login lands on the administrator id.
        EXPECT_EQ(user->TVROUser::UserID, c.loggedIn ? AdministratorUID : NoLoggedInUser)
            << c.what;
        ASSERT_NE(user->Database, nullptr) << c.what;
        EXPECT_EQ(user->Database->DatabasePath, c.onDemo ? demo : production) << c.what;
        EXPECT_EQ(Journal(production).size() + Journal(demo).size(),
                  journalBefore + (c.loggedIn ? 1 : 0))
            << c.what;
        EXPECT_TRUE(user->StartupComplete) << c.what;
        // -1 means the rights cache is empty; CheckRight fills it later (see
        // RightsComeFromTheCacheUntilItIsReset).
        EXPECT_EQ(user->RightsUserID, -1) << c.what;
        EXPECT_EQ(user->ClientAddress, "10.1.1.1") << c.what;
        EXPECT_NE(user->UpdateImport, nullptr) << c.what;
        EXPECT_NE(user->MntConstants, nullptr) << c.what;
    }
    // Across all cases only the DEMO case logged in on the demo database, leaving its single row.
    EXPECT_EQ(Journal(demo), (std::vector<std::string>{"10001:0"}));
}

TEST_F(StartupTest, ClientSetupCommandsFollowTheSettings) {
    // A TLS version fills _InitOpenSSL, a PKCS#11 library adds _InitPKCS11, RetryConnect replaces
    // 5, and the en entry of [FontSubstitution] is sent.
    WriteConf(Conf("SoftwareSecurity=0\nPKCS11LibraryName=/usr/lib/softhsm/libsofthsm2.so\n"
                   "RetryConnect=7\nSSL Version=TLSv1.2\n[FontSubstitution]\nen=Arial,0\n"));
    auto user = NewUser();
    TScriptedClient client(*user);
    const TStartup s = RunStartup(client, R"(C:\QIR\client.exe)");
    EXPECT_EQ(s.Step2, (Items{{"Client._InitOpenSSL", "TLSv1.2"},
                              {"Client._InitPKCS11", "/usr/lib/softhsm/libsofthsm2.so"},
                              {"Client._SetIniFile", R"(C:\QIR\client.ini<|>Common<|>RetryConnect<|>7)"},
                              {"Client.FontSubstitution", "Arial,0"},
                              {"Client.LangCharSet", "1"},
                              {"Client._EventFunction", "FMFrmMain_OnShow<|>Client.TempDirForServer"},
                              {"FMFrmAccess._ShowModal", "ShowMainForm"}}));
    // The retry count is stored as a client value as well.
    EXPECT_EQ(user->Options->GetClientValue("RetryConnect"), "7");
}

TEST_F(StartupTest, AnUnreachableDatabaseEndsTheStartWithOneBox) {
    // Points the configuration at a database file that does not exist.
    WriteConf(Conf("", root.File("missing/none.fdb")));
    auto user = NewUser();
    TScriptedClient client(*user);
    const TStartup s = RunStartup(client, "client.exe username=Administrator mode=production");
    // The whole second step is one warning box and the OnClientDone callback, with no set-up items
    // and no login decision.
    EXPECT_EQ(s.Step2,
              (Items{{"Client._ShowMessage",
                      "Warning<|>QIR server can't establish database connection!<|>0<|>&Ok<|>"},
                     {"Client._Callback", "OnClientDone"}}));
    EXPECT_EQ(user->Database, nullptr);
    EXPECT_EQ(user->UpdateImport, nullptr);
    EXPECT_EQ(user->MntConstants, nullptr);
    EXPECT_EQ(user->TVROUser::UserID, NoLoggedInUser);
    EXPECT_EQ(user->UserName, "");
    EXPECT_FALSE(user->StartupComplete);
    // No start-up commands ran either.
    EXPECT_TRUE(fakes->ExecCalls.empty());
}

TEST_F(StartupTest, TheCommandLineNeverReachesALog) {
    auto user = NewUser();
    TScriptedClient client(*user);
    // Two password forms, a plain entry and a quoted one with a blank, both of which must be
    // masked.
    RunStartup(client, R"(client.exe username=anna password=s3cr3t-pw "password=two words" mode=x)");
    client.Send("Client.OnClientDone");
    // Session, sessions and application are released so the logs are read after the objects that
    // write them are gone.
    user.reset();
    users.clear();
    app.reset();
    // Every file the run left that is a log, wherever it is.
    std::string logs;
    // Walks the whole fixture root, so the test does not depend on where each log lies.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.File("")))
        if (entry.is_regular_file() && entry.path().extension() == ".log") {
            std::ifstream in(entry.path(), std::ios::binary);
            logs += std::string(std::istreambuf_iterator<char>(in), {});
        }
    EXPECT_NE(logs.find("username=anna"), std::string::npos) << "the input dump is logged";
    EXPECT_EQ(logs.find("s3cr3t-pw"), std::string::npos);
    EXPECT_EQ(logs.find("two words"), std::string::npos);
    // The password value becomes eight asterisks while the rest of the line, such as the user
    // name, stays.
    EXPECT_NE(logs.find("password=********"), std::string::npos);
}

// ---------------------------------------------------------------- login and lock-out

class LoginTest : public LoginFixture {
protected:
    // carl's extra "1" creates him disabled, which the lock-out cases use; the administrator gets
    // a salted value at the fixture's iteration count.
    LoginTest() {
        SetUserManagement(production, true);
        AddLoginUser(production, 20001, "anna", "anna-pw");
        AddLoginUser(production, 20002, "ben", "ben-pw");
        AddLoginUser(production, 20003, "carl", "carl-pw", "1");
        Exec(production, "UPDATE EUSERS SET UP = :UP WHERE UID = 10001",
             {{"UP", Variant(MakePasswordHash("admin-pw", FixturePasswordIterations))}});
    }
    /// A session started without a mode, on the login screen, its database open.
    std::shared_ptr<TUser> OnLoginScreen(const std::string& arguments = "") {
        auto user = NewUser();
        // Kept in the member so later sends go through this session; a new call replaces and
        // destroys the previous client.
        client = std::make_unique<TScriptedClient>(*user);
        RunStartup(*client, "client.exe " + arguments);
        EXPECT_TRUE(user->Options->UserManagement);
        return user;
    }
    std::string Disabled(int uid) {
        // Trimmed so the flag compares as "0" or "1" whatever padding the column returns.
        return Trim(Text(production, "SELECT UDISABLED FROM EUSERS WHERE UID = :UID",
                         {{"UID", Variant(uid)}}));
    }
    std::unique_ptr<TScriptedClient> client;
};

TEST_F(LoginTest, LockOutAfterThreeWrongPasswordsOfOneName) {
    struct Attempt {
        const char* name;
        const char* password;
        std::int32_t result;
    };
    const struct Case {
        const char* what;
        std::vector<Attempt> attempts;
        std::vector<std::pair<int, const char*>> disabled; // uid, UDISABLED afterwards
        std::int32_t failedCount;
    } cases[] = {
        {"three wrong for one name disable it; further failures answer 3",
         {{"anna", "x", 2}, {"anna", "x", 2}, {"anna", "x", 3}, {"anna", "x", 3},
          {"anna", "anna-pw", 3}},
         {{20001, "1"}},
         2},
        {"alternating names never disable",
         {{"anna", "x", 2}, {"ben", "x", 2}, {"anna", "x", 2}, {"ben", "x", 2}, {"anna", "x", 2},
          {"ben", "x", 2}},
         {{20001, "0"}, {20002, "0"}},
         0},
        // The fourth in a row and even the right password meet the pause of the name, which
        // every session shares (see GuessingAcrossSessions below).
        {"the administrator is never disabled",
         {{"Administrator", "x", 2}, {"Administrator", "x", 2}, {"Administrator", "x", 2},
          {"Administrator", "x", 3}, {"Administrator", "admin-pw", 3}},
         {{10001, "0"}},
         2},
        {"a success in between does not reset the count",
         {{"anna", "x", 2}, {"anna", "x", 2}, {"anna", "anna-pw", 0}, {"anna", "x", 3}},
         {{20001, "1"}},
         2},
        {"an unknown name leaves the count alone",
         {{"anna", "x", 2}, {"anna", "x", 2}, {"nobody", "x", 1}, {"anna", "x", 3}},
         {{20001, "1"}},
         2},
        // The session's count compares names with their case; the shared pause counts
        // "ANNA" for "anna" and refuses the fourth before the session's rule is reached.
        {"names are compared with their case",
         {{"anna", "x", 2}, {"ANNA", "x", 1}, {"anna", "x", 2}, {"anna", "x", 3}},
         {{20001, "0"}},
         1},
        {"a disabled account leaves the count alone",
         {{"anna", "x", 2}, {"carl", "carl-pw", 3}, {"anna", "x", 2}, {"ben", "x", 2}},
         {{20001, "0"}, {20003, "1"}},
         0},
        {"two failures only", {{"ben", "x", 2}, {"ben", "y", 2}}, {{20002, "0"}}, 1},
    };
    for (const Case& c : cases) {
        // Earlier cases leave rows disabled; carl 20003 is left out and stays disabled for the
        // case that needs him.
        Exec(production, "UPDATE EUSERS SET UDISABLED = '0' WHERE UID IN (20001, 20002, 10001)");
        // A new application per case: the counts shared by its sessions start empty.
        users.clear();
        app.reset();
        auto user = OnLoginScreen();
        // 0 lines up with LoginOk, 2 with LoginWrongPassword and 3 with LoginDisabled in the tests
        // below; an unknown name answers 1.
        for (const Attempt& a : c.attempts)
            EXPECT_EQ(user->Login(a.name, a.password), a.result)
                << c.what << ": " << a.name << "/" << a.password;
        for (const auto& [uid, flag] : c.disabled)
            EXPECT_EQ(Disabled(uid), flag) << c.what << ": " << uid;
        // In the first case three wrong passwords disable anna, and the later refusals leave the
        // session's count at 2.
        EXPECT_EQ(user->FailedCount, c.failedCount) << c.what;
    }
}

TEST_F(LoginTest, ANamesakeLoginIsTheEnabledPersons) {
    // The disabled namesake's row comes first in the table and by UID.
    AddLoginUser(production, 70010, "dora", "old-pw", "1");
    AddLoginUser(production, 70011, "dora", "dora-pw");
    const struct {
        const char* password;
        std::int32_t result;
        int uid; // logged in afterwards; 0 for none
    } cases[] = {
        {"old-pw", LoginWrongPassword, 0}, // the disabled person's password opens nothing
        // A success also clears the process-wide count of the name's failures, so the
        // session's own rule below meets a clean count.
        {"dora-pw", LoginOk, 70011},
    };
    for (const auto& c : cases) {
        auto user = OnLoginScreen();
        EXPECT_EQ(user->Login("dora", c.password), c.result) << c.password;
        // A uid of 0 marks a failed case, for which no journal row is checked.
        if (c.uid) {
            EXPECT_EQ(user->TVROUser::UserID, c.uid) << c.password;
            const std::vector<std::string> journal = Journal(production);
            ASSERT_FALSE(journal.empty()) << c.password;
            // The newest journal row names the enabled namesake's id, not the disabled one's.
            EXPECT_EQ(journal.back(), std::to_string(c.uid) + ":0");
        }
    }
    // Failures count against the enabled person, whom the third one disables.
    auto user = OnLoginScreen();
    // The third failure disables the enabled person, who is then refused even with the right
    // password.
    for (std::int32_t expected : {LoginWrongPassword, LoginWrongPassword, LoginDisabled})
        EXPECT_EQ(user->Login("dora", "x"), expected);
    EXPECT_EQ(Disabled(70011), "1");
    EXPECT_EQ(user->Login("dora", "dora-pw"), LoginDisabled);
}

TEST_F(LoginTest, ASuccessfulLoginLoadsTheUserAndJournalsIt) {
    // FormBuild only affects the log line; the fields checked here come from anna's row.
    WriteConf(Conf("FormBuild=1042"));
    auto user = OnLoginScreen();
    EXPECT_EQ(user->Login("anna", "anna-pw"), LoginOk);
    EXPECT_EQ(user->TVROUser::UserID, 20001);
    EXPECT_EQ(user->UserName, "anna");
    EXPECT_EQ(user->FullName, "First anna");
    // The session keeps the password as typed, not its stored form.
    EXPECT_EQ(user->Password, "anna-pw");
    EXPECT_EQ(user->Options->LastAccountName, "anna");
    EXPECT_EQ(Journal(production), (std::vector<std::string>{"20001:0"}));
    EXPECT_NE(user->UserInfoSnapshot().find("(QIR login: First anna)"), std::string::npos);
    // A failed login keeps the user who is logged in.
    EXPECT_EQ(user->Login("ben", "x"), LoginWrongPassword);
    EXPECT_EQ(user->TVROUser::UserID, 20001);
    EXPECT_EQ(Journal(production).size(), 1u);
}

TEST_F(LoginTest, TheLoginLogNamesTheConfiguredBuildElseTheProgramsVersion) {
    const std::string programVersion = VersionText(TVersionInfo::ForProgram());
    ASSERT_FALSE(programVersion.empty());
    struct Case {
        const char* Conf;
        std::string Version;
    };
    // First with FormBuild set, then with an empty configuration, where the program's own version
    // appears.
    for (const Case& c : {Case{"FormBuild=1042", "1042"}, Case{"", programVersion}}) {
        WriteConf(Conf(c.Conf));
        auto user = OnLoginScreen();
        ASSERT_EQ(user->Login("anna", "anna-pw"), LoginOk);
        const std::string log = ReadFileBytes(user->GetLogFileName());
        // Matched with its surrounding blank, period and newline, so a longer or partial version
        // does not pass.
        EXPECT_NE(log.find(" software-version: " + c.Version + ". \n"), std::string::npos)
            << c.Conf << ": " << log;
    }
}

TEST_F(LoginTest, ALegacyDigestIsReplacedBySaltedFormAtTheFirstLogin) {
    // A bare 20-byte SHA-1 digest, the legacy form.
    Exec(production, "UPDATE EUSERS SET UP = :UP WHERE UID = 20001",
         {{"UP", Variant(SHA1OfString("old-pw"))}});
    auto user = OnLoginScreen();
    EXPECT_EQ(user->Login("anna", "wrong"), LoginWrongPassword);
    const std::string untouched = Text(production, "SELECT UP FROM EUSERS WHERE UID = 20001");
    EXPECT_EQ(untouched, SHA1OfString("old-pw")) << "a failed login rewrites nothing";
    EXPECT_EQ(user->Login("anna", "old-pw"), LoginOk);
    const std::string stored = Text(production, "SELECT UP FROM EUSERS WHERE UID = 20001");
    // After a successful login the row starts with the salted marker and accepts the same
    // password.
    EXPECT_EQ(stored.rfind(PasswordHashMarker, 0), 0u) << stored;
    EXPECT_TRUE(PasswordMatches(false, stored, "old-pw"));
    EXPECT_FALSE(PasswordMatches(false, stored, "wrong"));
    // The rewrite is committed, leaving no transaction open on the session's database.
    EXPECT_FALSE(user->Database->InTransaction()) << "committed";
    // The salted form is not rewritten again.
    EXPECT_EQ(user->Login("anna", "old-pw"), LoginOk);
    // A rewrite would draw a fresh salt and change the value, so equality shows none happened.
    EXPECT_EQ(Text(production, "SELECT UP FROM EUSERS WHERE UID = 20001"), stored);
}

TEST_F(LoginTest, UserManagementOffLogsAnyoneInAsAdministratorWithEveryRight) {
    // Switched off before the session starts, since the start-up reads the setting.
    SetUserManagement(production, false);
    auto user = NewUser();
    TScriptedClient c(*user);
    RunStartup(c, "client.exe");
    ASSERT_FALSE(user->Options->UserManagement);
    EXPECT_EQ(user->Login("whoever", "anything"), LoginOk);
    EXPECT_EQ(user->TVROUser::UserID, AdministratorUID);
    EXPECT_EQ(user->UserName, "Administrator");
    EXPECT_EQ(user->FullName, "Administrator");
    // 99999 is not a privilege at all, yet it is granted too when management is off.
    for (int code : {20000, 20011, 20100, 20344, 99999})
        EXPECT_TRUE(user->CheckRight(code, true)) << code;
    EXPECT_TRUE(user->HasAdminRight(true));
    // No check showed a refusal box, because nothing was refused.
    EXPECT_TRUE(c.MessageBoxes().empty());
    EXPECT_EQ(Journal(production), (std::vector<std::string>{"10001:0"}));
}

TEST_F(LoginTest, RightsComeFromTheCacheUntilItIsReset) {
    // anna -> group 30001 -> profile 50021 -> privilege 20100.
    Exec(production, "INSERT INTO EUSERS (UID, UNAME, UTYPE, UIDPARENT, UDISABLED) VALUES "
                     "(30001, 'Clerks', 20, 0, '0')");
    Exec(production, "INSERT INTO EUSERS (UID, UNAME, UTYPE, UIDPARENT, UDISABLED) VALUES "
                     "(50021, 'Clerk profile', 21, 0, '0')");
    // UINHERIT links a UID to its parent UIDP: anna to the group, the profile to the group, and
    // privilege 20100 to the profile.
    Exec(production, "INSERT INTO UINHERIT (UID, UIDP) VALUES (20001, 30001)");
    Exec(production, "INSERT INTO UINHERIT (UID, UIDP) VALUES (50021, 30001)");
    Exec(production, "INSERT INTO UINHERIT (UID, UIDP) VALUES (20100, 50021)");
    auto user = OnLoginScreen();
    ASSERT_EQ(user->Login("anna", "anna-pw"), LoginOk);
    // The first check fills the cache for anna, whose id RightsUserID now holds.
    EXPECT_TRUE(user->CheckRight(20100, true));
    EXPECT_EQ(user->RightsUserID, 20001);
    // With false a refusal is silent; with true, below, it adds one message box to the output.
    EXPECT_FALSE(user->CheckRight(20111, false));
    EXPECT_FALSE(user->HasAdminRight(false));
    EXPECT_TRUE(client->MessageBoxes().empty());

    user->Output.Clear();
    EXPECT_FALSE(user->CheckRight(20111, true));
    ASSERT_EQ(user->Output.Count(), 1);
    EXPECT_EQ(user->Output.Names(0), "Client._ShowMessage");
    // The box's text is the second element of its array value.
    EXPECT_EQ(user->Output.Objects(0).Value.AsArray()[1].AsString(),
              "You do not have appropriate rights to perform this operation");
    user->Output.Clear();
    EXPECT_FALSE(user->HasAdminRight(true));
    EXPECT_EQ(user->Output.Count(), 1);

    // Granted meanwhile (as the administration window would): seen only after a reset.
    Exec(production, "INSERT INTO UINHERIT (UID, UIDP) VALUES (20111, 50021)");
    Exec(production, "INSERT INTO UINHERIT (UID, UIDP) VALUES (20040, 50021)");
    // Rights still come from the cache, so the new grants stay unseen.
    EXPECT_FALSE(user->CheckRight(20111, false));
    EXPECT_FALSE(user->HasAdminRight(false));
    // -1 empties the cache, so the next check reads the rights again, and 20040 then grants the
    // admin right.
    user->RightsUserID = -1;
    EXPECT_TRUE(user->CheckRight(20111, false));
    EXPECT_TRUE(user->HasAdminRight(false));

    // Another user: the cache follows the user id.
    ASSERT_EQ(user->Login("Administrator", "admin-pw"), LoginOk);
    EXPECT_TRUE(user->CheckRight(20011, false));
    EXPECT_EQ(user->RightsUserID, AdministratorUID);
    EXPECT_TRUE(user->HasAdminRight(false));
}

TEST_F(LoginTest, AFailedCommandLinePasswordRefusesLoginsForSixtySecondsWithoutWaiting) {
    const struct Case {
        const char* what;
        const char* arguments;
        bool refused;
    } cases[] = {
        {"wrong password on the command line", "username=anna password=x mode=production", true},
        {"silent, wrong password", "-silent username=anna PASSWORD=x mode=production", true},
        {"wrong name, no password given", "username=nobody mode=production", false},
    };
    for (const Case& c : cases) {
        auto user = NewUser();
        TScriptedClient scripted(*user);
        const auto started = std::chrono::steady_clock::now();
        // The fixture's clock stands for the sixty seconds; the 20-second bound below shows no
        // real pause happened.
        const TStartup s = RunStartup(scripted, std::string("client.exe ") + c.arguments);
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << c.what;
        // Only a password that was given and wrong starts the pause; an unknown name with no
        // password does not.
        EXPECT_EQ(user->LoginsRefused(), c.refused) << c.what;
        const bool silent = std::string(c.arguments).find("-silent") != std::string::npos;
        // Silent runs show no screen, and the others stay on the login screen because the login
        // failed.
        const Items screens =
            silent ? Items{} : Items{{"FMFrmAccess._ShowModal", "ShowMainForm"}};
        EXPECT_EQ(LoginOnly(s.Step2, {"FMFrmAccess._ShowModal", "FMFrmMain._ShowModal"}), screens)
            << c.what;
        const std::int32_t failed = user->FailedCount;
        const std::string last = user->LastFailedName;
        // The right password is refused without a query until the pause is over.
        const struct Step {
            std::chrono::seconds advance;
            std::int32_t result;
        } steps[] = {{std::chrono::seconds(0), c.refused ? 1 : 0},
                     {std::chrono::seconds(59), c.refused ? 1 : 0},
                     {std::chrono::seconds(1), 0}};
        // Advances add up: refused at 0 and 59 seconds, accepted at 60.
        for (const Step& step : steps) {
            clock.Advance(step.advance);
            EXPECT_EQ(user->Login("anna", "anna-pw"), step.result) << c.what;
            // A refused attempt leaves the session's failure count, last failed name and user as
            // they were.
            if (step.result != 0) {
                EXPECT_EQ(user->FailedCount, failed) << c.what;
                EXPECT_EQ(user->LastFailedName, last) << c.what;
                EXPECT_EQ(user->TVROUser::UserID, NoLoggedInUser) << c.what;
            }
        }
        EXPECT_FALSE(user->LoginsRefused()) << c.what;
    }
}

TEST_F(LoginTest, GuessingAcrossSessionsPausesTheNameForEverySessionWithoutWritingItsRow) {
    // Each attempt in a session of its own: the session's rule never counts past one.
    struct Attempt {
        const char* name;
        const char* password;
        std::int32_t result;
        std::chrono::seconds before{0}; // simulated time passing before the attempt
    };
    const struct Case {
        const char* what;
        const char* conf;
        std::vector<Attempt> attempts;
    } cases[] = {
        {"three wrong in a row pause the name, the right password too",
         "",
         {{"anna", "x1", 2}, {"anna", "x2", 2}, {"anna", "x3", 2}, {"anna", "x4", 3},
          {"anna", "anna-pw", 3}, {"ben", "ben-pw", 0}}},
        {"the pause ends after LoginPauseSeconds; one more failure pauses again",
         "",
         {{"anna", "x", 2}, {"anna", "x", 2}, {"anna", "x", 2}, {"anna", "anna-pw", 3, 59s},
          {"anna", "x", 2, 1s}, {"anna", "anna-pw", 3}, {"anna", "anna-pw", 0, 60s}}},
        {"a success resets the count",
         "",
         {{"anna", "x", 2}, {"anna", "x", 2}, {"anna", "anna-pw", 0}, {"anna", "x", 2},
          {"anna", "x", 2}, {"anna", "anna-pw", 0}}},
        {"names in any case share one count",
         "",
         {{"anna", "x", 2}, {"ANNA", "x", 1}, {"Anna", "x", 1}, {"anna", "anna-pw", 3}}},
        {"alternating names pause each after its own third",
         "",
         {{"anna", "x", 2}, {"ben", "x", 2}, {"anna", "x", 2}, {"ben", "x", 2}, {"anna", "x", 2},
          {"ben", "x", 2}, {"anna", "anna-pw", 3}, {"ben", "ben-pw", 3}}},
        {"unknown names count as failures of that name",
         "",
         {{"nobody", "x", 1}, {"nobody", "x", 1}, {"nobody", "x", 1}, {"nobody", "x", 3}}},
        {"the pause is a setting",
         "LoginPauseSeconds=5",
         {{"ben", "x", 2}, {"ben", "x", 2}, {"ben", "x", 2}, {"ben", "ben-pw", 3, 4s},
          {"ben", "ben-pw", 0, 1s}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Written before the application is rebuilt, so the new one reads LoginPauseSeconds.
        WriteConf(Conf(c.conf));
        users.clear();
        app.reset();
        int n = 0;
        for (const Attempt& a : c.attempts) {
            // In the second case 59 seconds leave the name paused, one more ends the pause, the
            // next failure pauses it again, and only another 60 seconds let the right password in.
            clock.Advance(a.before);
            // A new session per attempt, in one application, so only the count shared across
            // sessions can pause the name.
            auto user = OnLoginScreen();
            EXPECT_EQ(user->Login(a.name, a.password), a.result)
                << ++n << ": " << a.name << "/" << a.password;
            EXPECT_EQ(user->FailedCount, 0);
        }
        // The shared pause never writes UDISABLED, however many failures there are.
        EXPECT_EQ(Disabled(20001), "0");
        EXPECT_EQ(Disabled(20002), "0");
    }
}

TEST_F(LoginTest, LoginNamesLongerThanTheirColumnAreUnknownUsers) {
    AddLoginUser(production, 20009, "long", "long-pw");
    Exec(production, "UPDATE EUSERS SET UNAME = :N WHERE UID = 20009",
         {{"N", Variant(std::string(128, 'm'))}}); // as long as the column holds
    const struct Case {
        std::size_t length;
        std::int32_t result;
    } cases[] = {{128, LoginOk}, {129, LoginUnknownUser}, {10000, LoginUnknownUser}};
    // 128 characters equal the stored name, while 129 or 10000 are an unknown name rather than an
    // error.
    for (const Case& c : cases) {
        users.clear();
        app.reset();
        auto user = OnLoginScreen();
        EXPECT_EQ(user->Login(std::string(c.length, 'm'), "long-pw"), c.result) << c.length;
    }
    // Through the login screen: the unknown-user box, never a database error.
    auto user = OnLoginScreen();
    // The same through the screen's OK button, which must show the unknown-user box.
    client->Send("FMFrmAccess_btnOK_OnClick", {{"edtUsername.Text", std::string(129, 'm')},
                                               {"edtPassword.Text", "long-pw"}});
    ASSERT_FALSE(client->MessageBoxes().empty());
    EXPECT_NE(client->MessageBoxes().back().Value.find("Unknown user name or password"),
              std::string::npos)
        << client->MessageBoxes().back().Value;
    // No log line may report the name as too long.
    for (const std::string& line : DefaultLog())
        EXPECT_EQ(line.find("too long"), std::string::npos) << line;
}

TEST_F(LoginTest, ALongClientTextStillGivesTheLoginItsJournalRow) {
    auto user = NewUser();
    TScriptedClient scripted(*user);
    // A 10000-character Windows user name goes into the client information.
    scripted.Send("Client.OnClientInit", {{"IPAddress", "10.1.1.1"},
                                          {"WinUserName", std::string(10000, 'w')},
                                          {"CommandLine", "client.exe"}});
    scripted.Send("OnClientInit_1", {{"ModalResult", ""}});
    scripted.Send("OnClientInit_2");
    ASSERT_EQ(user->Login("anna", "anna-pw"), LoginOk);
    EXPECT_EQ(Journal(production), (std::vector<std::string>{"20001:0"}));
    const std::string text = Text(production, "SELECT JNDESCRIPTION FROM JOURNAL");
    // The journal text is cut to 2048 characters, so the login still gets its row.
    EXPECT_EQ(text.size(), 2048u);
}

TEST_F(LoginTest, APausedNameCostsNoPasswordDerivation) {
    Exec(production, "UPDATE EUSERS SET UP = :UP WHERE UID = 20002",
         {{"UP", Variant(MakePasswordHash("ben-pw"))}}); // the production iteration count
    const auto timed = [&](const char* password) {
        auto user = OnLoginScreen();
        const auto started = std::chrono::steady_clock::now();
        const std::int32_t result = user->Login("ben", password);
        const auto spent = std::chrono::steady_clock::now() - started;
        return std::make_pair(result, std::chrono::duration<double, std::milli>(spent).count());
    };
    // The fastest of each series is compared, for checked and for refused attempts alike.
    double checked = 1e9;
    for (int i = 0; i < 3; ++i) {
        const auto [result, ms] = timed("wrong");
        EXPECT_EQ(result, LoginWrongPassword);
        checked = std::min(checked, ms);
    }
    double refused = 1e9;
    // Three failures paused ben, so each later attempt, even with the right password, is refused.
    for (int i = 0; i < 20; ++i) {
        const auto [result, ms] = timed("ben-pw");
        EXPECT_EQ(result, LoginDisabled);
        refused = std::min(refused, ms);
    }
    // The timings go to the test report as properties and to standard output.
    RecordProperty("checked_ms", std::to_string(checked));
    RecordProperty("refused_ms", std::to_string(refused));
    std::cout << "password check " << checked << " ms, paused name " << refused << " ms\n";
    // A refusal must take at most a millisecond and under a tenth of a real check, so no
    // derivation ran.
    EXPECT_LE(refused, 1.0);
    EXPECT_GT(checked, 10 * refused);
}

} // namespace
} // namespace eqir::test
