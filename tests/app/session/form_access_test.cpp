/*
 * Tests the login screen of a session and the notes kept on disk for open logins. Each test drives
 * a scripted client through the start-up to the login screen, then sends screen events. It
 * compares the exact output items, the user's login state, the database journal rows (uid:type,
 * where 0 is a login row and 1 a logout row) and the calls the fakes record. The later tests
 * install a hook at named durable points that copies the notes folder and throws, so that a kill
 * at each point can be replayed. They then check that the next start leaves matched rows and no
 * notes.
 */
#include "app/session/form_access.h"
#include "app/session/internal_event.h"
#include "app/session/open_logins.h"
#include "app/settings/shared_settings.h"
#include "app/login_fixture.h"
#include "foundation/config.h"
#include "foundation/durable_step.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>

namespace eqir::test {

// Declared here so that gtest finds it by argument-dependent lookup when it prints TOutputItem
// values in failure messages.
void PrintTo(const TOutputItem& item, std::ostream* os);

namespace {

using Items = std::vector<TOutputItem>;

/// What a settings load sends (the language of the client ini or the configuration).
const Items kSettingsLoaded = {{"Client._ClearLangTextLists", ""}, {"Client.Language", "en"}};

// Joins item lists in the order given, so expected outputs can be built from shared pieces such as
// kSettingsLoaded.
Items Concat(std::initializer_list<Items> parts) {
    Items all;
    for (const Items& p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

/// A user's login accepted.
const Items kAnnaIn =
    Concat({{{"FMFrmAccess.Modalresult", "1"},
             {"FMFrmAccess._Close", "0"},
             {"Client._SetIniFile", "client.ini<|>Common<|>LastAccountName<|>anna"}},
            kSettingsLoaded});
/// The administrator's login accepted; it also records the production database.
const Items kAdministratorIn =
    Concat({{{"FMFrmAccess.Modalresult", "1"},
             {"Client._SetIniFile", "client.ini<|>Common<|>LastAccountBase<|>production"},
             {"FMFrmAccess._Close", "0"},
             {"Client._SetIniFile", "client.ini<|>Common<|>LastAccountName<|>Administrator"}},
            kSettingsLoaded});

// The box text as the client receives it: the box fields joined by <|>, with the message in second
// place.
std::string AccessBox(const std::string& text) {
    return "Information<|>" + text + "<|>0<|>&OK<|>";
}

class FormAccessTest : public LoginFixture {
protected:
    FormAccessTest() {
        // Production has user management on. anna is an active user, carl is added in the blocked
        // state, and administrator 10001 gets a password hash.
        SetUserManagement(production, true);
        AddLoginUser(production, 20001, "anna", "anna-pw");
        AddLoginUser(production, 20003, "carl", "carl-pw", "1");
        Exec(production, "UPDATE EUSERS SET UP = :UP WHERE UID = 10001",
             {{"UP", Variant(MakePasswordHash("admin-pw", FixturePasswordIterations))}});
    }
    /// A session whose start-up ended at the login screen.
    std::shared_ptr<TUser> OnLoginScreen(const std::string& arguments = "",
                                         const std::string& iniText = "") {
        auto user = NewUser();
        client = std::make_unique<TScriptedClient>(*user);
        // The last item of the start-up's second step must open the login screen modally, with
        // ShowMainForm as its argument.
        const TStartup s = RunStartup(*client, "client.exe " + arguments, iniText);
        EXPECT_EQ(s.Step2.back(), (TOutputItem{"FMFrmAccess._ShowModal", "ShowMainForm"}));
        // Calls made during the start-up are dropped, so each test sees only the calls caused by
        // its own events.
        fakes->Exchange->Calls.clear();
        return user;
    }
    Items Ok(const std::string& name, const std::string& password) {
        // A click of OK, carrying the texts of the two edit fields.
        return client->Send("FMFrmAccess_btnOK_OnClick",
                            {{"edtUsername.Text", name}, {"edtPassword.Text", password}});
    }
    std::unique_ptr<TScriptedClient> client;
};

TEST_F(FormAccessTest, OkAnswersEachLoginResult) {
    // What every refused login ends with: the password field is selected and given the focus
    // again.
    const Items refocus = {{"edtPassword._SelectAll", "0"}, {"edtPassword._SetFocus", "0"}};
    const struct Case {
        const char* what;
        bool userManagement;
        const char* name;
        const char* password;
        Items output;
        bool updateStarted;
        int uid;
    } cases[] = {
        {"a user logs in", true, "anna", "anna-pw", kAnnaIn, false, 20001},
        {"blanks around name and password are dropped", true, "  anna ", " anna-pw  ", kAnnaIn,
         false, 20001},
        {"the administrator logs in and the updates start", true, "Administrator", "admin-pw",
         kAdministratorIn, true, 10001},
        {"unknown user", true, "nobody", "x",
         Concat({{{"Client._ShowMessage", AccessBox("Unknown user name or password")}}, refocus}),
         false, NoLoggedInUser},
        {"wrong password of a user", true, "anna", "x",
         Concat({{{"Client._ShowMessage", AccessBox("Wrong password, 2 attempt(s) still allowed")}},
                 refocus}),
         false, NoLoggedInUser},
        {"wrong password of the administrator: no box", true, "Administrator", "x", refocus, false,
         NoLoggedInUser},
        {"disabled account", true, "carl", "carl-pw",
         Concat({{{"Client._ShowMessage",
                   AccessBox("User name carl is blocked, please contact your administrator")}},
                 refocus}),
         false, NoLoggedInUser},
        {"user management off: anyone is the administrator", false, "anna", "x", kAdministratorIn,
         true, 10001},
        {"user management off, the administrator with any password", false, "Administrator", "",
         kAdministratorIn, true, 10001},
    };
    for (const Case& c : cases) {
        SetUserManagement(production, c.userManagement);
        auto user = OnLoginScreen();
        EXPECT_EQ(Ok(c.name, c.password), c.output) << c.what;
        // NoLoggedInUser marks the refused cases. For them the user id keeps that value, and
        // neither LoginDone nor LoginScreenUsed is set.
        const bool in = c.uid != NoLoggedInUser;
        EXPECT_EQ(user->TVROUser::UserID, c.uid) << c.what;
        EXPECT_EQ(user->ExecState.LoginDone, in) << c.what;
        EXPECT_EQ(user->LoginScreenUsed, in) << c.what;
        // Only an administrator login starts the update import, seen as the single
        // UpdateImport.Start call.
        EXPECT_EQ(fakes->Exchange->Calls,
                  c.updateStarted ? TCallLog{"UpdateImport.Start"} : TCallLog{})
            << c.what;
    }
}

TEST_F(FormAccessTest, ThreeWrongPasswordsCountDownThenBlock) {
    auto user = OnLoginScreen();
    // Each wrong password counts down; the third one blocks anna, so four tries show 2, 1,
    // blocked, blocked.
    const char* texts[] = {"Wrong password, 2 attempt(s) still allowed",
                           "Wrong password, 1 attempt(s) still allowed",
                           "User name anna is blocked, please contact your administrator",
                           "User name anna is blocked, please contact your administrator"};
    for (const char* text : texts) {
        const Items out = Ok("anna", "wrong");
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.front(), (TOutputItem{"Client._ShowMessage", AccessBox(text)})) << text;
    }
    // The block is stored on anna's row. Trim removes any padding the column adds.
    EXPECT_EQ(Trim(Text(production, "SELECT UDISABLED FROM EUSERS WHERE UID = 20001")), "1");
}

TEST_F(FormAccessTest, EnterIsOkEscapeCancelsOtherKeysDoNothing) {
    const struct Case {
        const char* key;
        Items output;
        bool loggedIn;
    } cases[] = {
        {"13", kAnnaIn, true},
        {"27", {{"FMFrmAccess.ModalResult", "2"}}, false},
        {"65", {}, false},
        {"", {}, false},
    };
    for (const Case& c : cases) {
        auto user = OnLoginScreen();
        EXPECT_EQ(client->Send("FMFrmAccess_OnKeyDown", {{"edtUsername.Text", "anna"},
                                                         {"edtPassword.Text", "anna-pw"},
                                                         {"Key", c.key}}),
                  c.output)
            << c.key;
        EXPECT_EQ(user->ExecState.LoginDone, c.loggedIn) << c.key;
    }
}

TEST_F(FormAccessTest, ShowingFillsTheNameAndPicksTheDatabase) {
    const struct Case {
        const char* what;
        bool userManagement;
        const char* arguments;
        const char* iniText;
        const char* shownName;
        bool demo;
    } cases[] = {
        {"the name from the command line", true, "username=anna", "LastAccountName=ben", "anna",
         false},
        {"the client ini's last name", true, "", "LastAccountName=ben", "ben", false},
        {"nobody known: the administrator", true, "", "", "Administrator", false},
        {"user management off", false, "username=anna", "", "Administrator", false},
        {"start-up mode 1 opens the demonstration database (its users are off)", true, "",
         "StartupMode=1\r\nLastAccountName=ben", "Administrator", true},
    };
    for (const Case& c : cases) {
        SetUserManagement(production, c.userManagement);
        auto user = OnLoginScreen(c.arguments, c.iniText);
        // The name and password fields are enabled only with user management on and the production
        // database.
        const bool fields = c.userManagement && !c.demo;
        const Items out = client->Send("FMFrmAccess_OnShow");
        EXPECT_EQ(out, (Items{{"Client._RestoreApplication", ""},
                              {"rbnProduction.Checked", c.demo ? "0" : "1"},
                              {"rbnDemo.Checked", c.demo ? "1" : "0"},
                              {"edtUsername.Enabled", fields ? "1" : "0"},
                              {"edtPassword.Enabled", fields ? "1" : "0"},
                              {"edtUsername.Text", c.shownName},
                              {"FMFrmAccess._KeyFilter", "Enter\r\nEscape"},
                              {"FormSplash.Visible", "0"}}))
            << c.what;
        // Start-up mode 1 from the client ini already opened the demo database during the
        // start-up.
        EXPECT_EQ(user->Database->DatabasePath, c.demo ? demo : production) << c.what;
    }
}

TEST_F(FormAccessTest, TheDemoRadioSwitchesTheDatabaseAndTheFields) {
    // The ini names anna, which the switch back to production shows again.
    auto user = OnLoginScreen("", "LastAccountName=anna");
    client->Send("FMFrmAccess_OnShow");
    const struct Step {
        const char* checked;
        Items output;
        std::string path;
    } steps[] = {
        {"true",
         {{"Client._SetIniFile", "client.ini<|>Common<|>LastAccountBase<|>demo"},
          {"edtUsername.Enabled", "0"},
          {"edtPassword.Enabled", "0"},
          {"edtUsername.Text", "Administrator"}},
         demo},
        {"false",
         {{"Client._SetIniFile", "client.ini<|>Common<|>LastAccountBase<|>production"},
          {"edtUsername.Enabled", "1"},
          {"edtPassword.Enabled", "1"},
          {"edtUsername.Text", "anna"}},
         production},
    };
    // Each toggle writes the chosen base to the client ini, switches the connection and refills
    // the name: Administrator on demo, the last account name on production.
    for (const Step& s : steps) {
        EXPECT_EQ(client->Send("FMFrmAccess_rbnDemo_OnChange", {{"rbnDemo.Checked", s.checked}}),
                  s.output)
            << s.checked;
        EXPECT_EQ(user->Database->DatabasePath, s.path) << s.checked;
        EXPECT_EQ(user->Options->GetClientValue("LastAccountBase"),
                  std::string(s.checked) == "true" ? "demo" : "production");
    }
    // On the demonstration database the administrator's login records that base.
    client->Send("FMFrmAccess_rbnDemo_OnChange", {{"rbnDemo.Checked", "1"}});
    // Demo has user management off, so any name logs in as the administrator; the second output
    // item records the demo base.
    const Items out = Ok("whoever", "");
    EXPECT_EQ(out.at(1),
              (TOutputItem{"Client._SetIniFile", "client.ini<|>Common<|>LastAccountBase<|>demo"}));
    // The login row of administrator 10001 goes into the demo database's journal.
    EXPECT_EQ(Journal(demo), (std::vector<std::string>{"10001:0"}));
}

TEST_F(FormAccessTest, TheCloseAndProductionRadioEventsHaveNoHandler) {
    auto user = OnLoginScreen();
    // Events without a handler give empty output and leave the database unchanged.
    EXPECT_TRUE(client->Send("FMFrmAccess_OnClose").empty());
    EXPECT_TRUE(
        client->Send("FMFrmAccess_rbnProduction_OnChange", {{"rbnDemo.Checked", "1"}}).empty());
    EXPECT_EQ(user->Database->DatabasePath, production);
}

// ---------------------------------------------------------------- the window cycle

TEST_F(FormAccessTest, LogOffFreesAndRemakesTheScreensAndTheNextLoginIsJournalledAgain) {
    auto user = OnLoginScreen();
    // Cancelled: nothing follows.
    EXPECT_TRUE(client->Send("ShowMainForm").empty());
    // The first output item carries modal result 1, which means the login was accepted.
    ASSERT_EQ(Ok("anna", "anna-pw").front().Value, "1");
    EXPECT_EQ(client->Send("ShowMainForm"), (Items{{"FMFrmMain._ShowModal", "ShowAccesForm"}}));
    // The main window quits: nothing follows.
    EXPECT_TRUE(client->Send("ShowAccesForm").empty());

    // Log-off: the main window's command sets the flag before it closes.
    user->ExecState.LogOffRequested = true;
    // With the flag set, ShowAccesForm frees the screens, makes them again and ends by reopening
    // the login screen.
    const Items out = client->Send("ShowAccesForm");
    ASSERT_GE(out.size(), 4u);
    EXPECT_NE(std::find(out.begin(), out.end(), TOutputItem{"FormIntNotes._Free", ""}), out.end());
    const auto freeMain = std::find(out.begin(), out.end(), TOutputItem{"FMFrmMain._Free", ""});
    const auto createMain = std::find(out.begin(), out.end(),
                                      TOutputItem{"Client._CreateFormModal", "FMMain<|>FMFrmMain"});
    ASSERT_NE(freeMain, out.end());
    ASSERT_NE(createMain, out.end());
    EXPECT_LT(freeMain - out.begin(), createMain - out.begin()) << "freed, then made again";
    EXPECT_EQ(out.back(), (TOutputItem{"FMFrmAccess._ShowModal", "ShowMainForm"}));
    // The managers and the about list exist again after the remake, and both login flags are
    // cleared.
    EXPECT_NE(user->NotesManager, nullptr);
    EXPECT_NE(user->ValidManager(), nullptr);
    EXPECT_NE(user->FindDataList("BuildAboutList"), nullptr);
    EXPECT_FALSE(user->ExecState.LoginDone);
    EXPECT_FALSE(user->ExecState.LogOffRequested);
    // The log-off wrote anna's logout row, 20001:1, after her login row.
    EXPECT_EQ(Journal(production), (std::vector<std::string>{"20001:0", "20001:1"}));

    // The same session logs in again, then quits and ends.
    ASSERT_EQ(Ok("Administrator", "admin-pw").front().Value, "1");
    EXPECT_EQ(client->Send("ShowMainForm").back(),
              (TOutputItem{"FMFrmMain._ShowModal", "ShowAccesForm"}));
    EXPECT_TRUE(client->Send("ShowAccesForm").empty());
    // Ending the client writes the administrator's logout row and frees the session's managers and
    // lists.
    client->Send("Client.OnClientDone");
    EXPECT_EQ(Journal(production),
              (std::vector<std::string>{"20001:0", "20001:1", "10001:0", "10001:1"}));
    EXPECT_EQ(user->NotesManager, nullptr);
    EXPECT_EQ(user->ValidManager(), nullptr);
    EXPECT_EQ(user->FindDataList("BuildAboutList"), nullptr);
}

TEST_F(FormAccessTest, EndingAfterALogOffWithoutANewLoginWritesNoSecondLogoutRow) {
    auto user = OnLoginScreen();
    ASSERT_EQ(Ok("anna", "anna-pw").front().Value, "1");
    client->Send("ShowMainForm");
    user->ExecState.LogOffRequested = true;
    client->Send("ShowAccesForm");
    // The login screen is cancelled and the client ends the session.
    EXPECT_TRUE(client->Send("ShowMainForm").empty());
    client->Send("Client.OnClientDone");
    // Only anna's pair: ending with nobody logged in adds no logout row.
    EXPECT_EQ(Journal(production), (std::vector<std::string>{"20001:0", "20001:1"}));
}

TEST_F(FormAccessTest, TheMainWindowOpensAfterTheLiveUpdateCheck) {
    // Today as a whole day number, the integer part of the local date-time; Last Update is written
    // as today minus daysAgo.
    const int today = static_cast<int>(LocalDateTime(clock.SystemNow()));
    const struct Case {
        const char* what;
        const char* update;
        const char* mainDir;
        int daysAgo;
        bool connected;
        bool ran;
        bool processed;
    } cases[] = {
        {"due and connected", "1", "/srv/update", 1, true, true, true},
        {"due, not connected", "1", "/srv/update", 1, false, false, true},
        {"due long ago", "1", "/srv/update", 30, true, true, true},
        {"checked today", "1", "/srv/update", 0, true, false, false},
        {"no update folder", "1", " ", 5, true, false, false},
        {"updates off", "0", "/srv/update", 5, true, false, false},
    };
    for (const Case& c : cases) {
        // With Days=1, the cases show a check due after one day and not on the same day. A blank
        // MainDir counts as no update folder.
        WriteConf(Conf(std::string("\n[Live Update]\nUpdate=") + c.update + "\nMainDir=" +
                       c.mainDir + "\nDays=1\nLast Update=" + std::to_string(today - c.daysAgo)));
        fakes->ExecCalls.clear();
        auto user = OnLoginScreen();
        // The connectivity probe is replaced by the case's answer.
        user->InternetCheck = [&c] { return c.connected; };
        ASSERT_EQ(Ok("anna", "anna-pw").front().Value, "1") << c.what;
        Items expected;
        // A due check sends ProcessMessages before the main window even when offline;
        // RunLiveUpdate runs only when connected.
        if (c.processed)
            expected.push_back({"Client._ProcessMessages", ""});
        expected.push_back({"FMFrmMain._ShowModal", "ShowAccesForm"});
        EXPECT_EQ(client->Send("ShowMainForm"), expected) << c.what;
        EXPECT_EQ(fakes->ExecCalls, c.ran ? TCallLog{"RunLiveUpdate"} : TCallLog{}) << c.what;
    }
}

} // namespace
} // namespace eqir::test

namespace eqir::test {
namespace {

TEST_F(FormAccessTest, ADatabaseFailureDuringTheCheckLeavesTheDialogOpen) {
    auto user = OnLoginScreen();
    // The connection is lost (as after a switch whose reconnection failed).
    user->Database->Disconnect();
    user->Database->ConnectedOnce = false;
    user->Database->DatabasePath = root.File("gone/none.fdb");
    const Items out = Ok("anna", "anna-pw");
    // No modal result is sent, so the dialog stays open.
    EXPECT_EQ(
        std::find_if(out.begin(), out.end(),
                     [](const TOutputItem& i) { return i.Name == "FMFrmAccess.Modalresult"; }),
        out.end());
    EXPECT_FALSE(user->ExecState.LoginDone);
    EXPECT_EQ(user->TVROUser::UserID, NoLoggedInUser);
    // The failure is not counted as a wrong password.
    EXPECT_EQ(user->FailedCount, 0);
    // No journal row is written, since the login was never recorded.
    EXPECT_TRUE(Journal(production).empty());
}

// ---------------------------------------------------------------- a kill and the next start

/// A kill at a durable point: the notes of open logins are copied as they stand there, and an
/// error ends the step, so nothing after the point runs and its open transaction is rolled
/// back, as with a kill. The copy is put back before the next start: whatever the server's
/// error handling did to the notes afterwards, a killed server would not have done.
struct TFormAccessKill {
    // The name of the durable point at which to kill.
    std::string Target;
    // Set when the kill fires, so the same point reached again later, and every other point, runs
    // normally.
    bool Hit = false;
};
// A global, because the hook is passed as a plain function pointer and cannot capture test state.
TFormAccessKill formAccessKill;

// The live notes folder under the data folder, and the copy taken of it at the kill.
std::string FormAccessNotes() { return GetDataDir() + "open-logins"; }
std::string FormAccessNotesImage() { return GetDataDir() + "open-logins-at-kill"; }

struct EFormAccessKilled : std::runtime_error {
    EFormAccessKilled() : std::runtime_error("killed at the point") {}
};

void FormAccessKillAt(std::string_view point) {
    // Only the first arrival at the target point acts; every other call returns at once.
    if (formAccessKill.Hit || point != formAccessKill.Target)
        return;
    formAccessKill.Hit = true;
    namespace fs = std::filesystem;
    fs::remove_all(FormAccessNotesImage());
    // The image is made afresh and stays empty when no notes exist yet, so the restore always has
    // a folder to rename.
    fs::create_directories(FormAccessNotesImage());
    if (fs::exists(FormAccessNotes()))
        fs::copy(FormAccessNotes(), FormAccessNotesImage(), fs::copy_options::recursive);
    // Throwing ends the step, so the server code after the point does not run.
    throw EFormAccessKilled();
}

void FormAccessRestoreNotesOfKill() {
    namespace fs = std::filesystem;
    // The live folder is replaced by the image, which undoes whatever happened to the notes after
    // the kill.
    fs::remove_all(FormAccessNotes());
    fs::rename(FormAccessNotesImage(), FormAccessNotes());
}

/// The files left in the notes' folder and the folders of its databases, but for the files
/// that name those databases.
std::vector<std::string> FormAccessNotesLeft() {
    std::vector<std::string> names;
    std::error_code ec;
    // An error, such as a missing folder, ends the walk with what was found so far; a missing
    // folder gives an empty list.
    for (std::filesystem::recursive_directory_iterator it(FormAccessNotes(), ec), end;
         !ec && it != end; it.increment(ec)) {
        // A file named "database" directly inside a database's folder only names that database, so
        // it is not counted.
        const bool nameFile = it.depth() == 1 && it->path().filename() == "database";
        if (!it->is_directory() && !nameFile)
            names.push_back(it->path().lexically_relative(FormAccessNotes()).string());
    }
    return names;
}

TEST_F(FormAccessTest, AKillAtAnyPointOfALoginLeavesItExactlyOneLogoutRowAfterTheNextStart) {
    // anna's login row and her logout row.
    const std::vector<std::string> closed = {"20001:0", "20001:1"};
    const struct Case {
        const char* point;
        bool ofTheStart; // the session is killed after its login, then the start at the point
        std::vector<std::string> journal;
    } cases[] = {
        {"login-notes.written", false, {}},
        {"login-notes.folder-synced", false, {}},
        {"login-note.synced", false, {}},
        {"login-row.commit", false, closed},
        {"logout-note.renamed", false, closed},
        {"logout-note.folder-synced", false, closed},
        {"logout-row.commit", false, closed},
        {"logout-note.renamed", true, closed},
        {"start-logout-row.commit", true, closed},
    };
    // One start of the server: it closes the logins a previous run left open, ignores its messages
    // and returns how many logins it closed.
    const auto start = [] {
        return CloseOpenLoginsOfEndedRun(TestLogin(), [](const std::string&) {});
    };
    for (const Case& c : cases) {
        const std::string what = std::string(c.point) + (c.ofTheStart ? " of the start" : "");
        // Each case starts with an empty journal and no notes.
        Exec(production, "DELETE FROM JOURNAL");
        std::filesystem::remove_all(FormAccessNotes());
        formAccessKill = TFormAccessKill{c.point, false};
        // When the start is the one killed, the hook stays off during the session, which runs only
        // its login step.
        SetDurablePointHook(c.ofTheStart ? nullptr : &FormAccessKillAt);
        auto user = OnLoginScreen();
        // The session's steps up to the kill; nothing of it runs after.
        const std::vector<std::function<void()>> steps = {
            [&] { Ok("anna", "anna-pw"); },
            [&] { client->Send("ShowMainForm"); },
            [&] {
                user->ExecState.LogOffRequested = true;
                client->Send("ShowAccesForm");
            },
        };
        // Once Hit is set no further step runs, as if the process had died at the point.
        for (std::size_t step = 0; step < (c.ofTheStart ? 1u : steps.size()); ++step)
            if (!formAccessKill.Hit)
                steps[step]();
        SetDurablePointHook(nullptr);
        if (c.ofTheStart) {
            // Before the start is killed, only anna's login row exists.
            ASSERT_EQ(Journal(production), (std::vector<std::string>{"20001:0"})) << what;
            SetDurablePointHook(&FormAccessKillAt);
            start();
            SetDurablePointHook(nullptr);
        }
        // The case's point must have been reached, or the case tests nothing.
        ASSERT_TRUE(formAccessKill.Hit) << what;
        FormAccessRestoreNotesOfKill();

        start();
        // Kills before the login row's commit leave an empty journal. Every later kill ends with
        // exactly the closed pair, whichever logout step it interrupted.
        EXPECT_EQ(Journal(production), c.journal) << what;
        EXPECT_EQ(FormAccessNotesLeft(), std::vector<std::string>{}) << what;
        // A start after it finds nothing more to close.
        EXPECT_EQ(start(), 0u) << what;
        EXPECT_EQ(Journal(production), c.journal) << what;
    }
}

// Older servers rewrote a note through "<note>.tmp", which a kill could leave written in part.
// It is never read as a note: alone in the folder (its login closed and the note gone), so that
// no order of the folder's listing lets a note beside it be dealt with first and hide a
// misreading.
TEST_F(FormAccessTest, AHalfWrittenRewriteOfANoteIsNeverReadAsANote) {
    const std::vector<std::string> closed = {"20001:0", "20001:1"};
    const struct Case {
        const char* name;
        /// The part written, of the note that names `db`.
        std::function<std::string(const std::string& db)> text;
    } cases[] = {
        {"cut before its logout line", [](const std::string& db) { return db + "\n"; }},
        {"cut inside its logout line", [](const std::string& db) { return db + "\nlogo"; }},
        {"cut inside the logout row's number", [](const std::string& db) { return db + "\nlogout 1"; }},
        {"cut inside the database's name",
         [](const std::string& db) { return db.substr(0, db.size() / 2); }},
        {"nothing written yet", [](const std::string&) { return std::string(); }},
    };
    for (const Case& c : cases) {
        Exec(production, "DELETE FROM JOURNAL");
        std::filesystem::remove_all(FormAccessNotes());
        auto user = OnLoginScreen();
        Ok("anna", "anna-pw");
        client->Send("ShowMainForm");
        // A note names its database on its first line, as the cut texts show, so the path is taken
        // before the log-off.
        const std::string database = user->Database->DatabasePath;
        user->ExecState.LogOffRequested = true;
        // The login is closed normally first, so the tmp file is the only thing in the folder.
        client->Send("ShowAccesForm");
        ASSERT_EQ(Journal(production), closed) << c.name;
        ASSERT_EQ(FormAccessNotesLeft(), std::vector<std::string>{}) << c.name;
        // The JNID of the login row; the part of it before "|", the process id and 1 make up the
        // tmp file's name.
        const std::string login =
            RowTexts(*ConnectTestDatabase(production), "SELECT JNID FROM JOURNAL WHERE JNTYPE = 0")
                .at(0);
        const std::string tmp = FormAccessNotes() + "/" + login.substr(0, login.find('|')) + "-" +
                                std::to_string(::getpid()) + "-1.tmp";
        std::ofstream(tmp, std::ios::binary) << c.text(database);
        // The cleanup must neither add a row from the partial text nor leave the tmp file behind.
        CloseOpenLoginsOfEndedRun(TestLogin(), [](const std::string&) {});
        EXPECT_EQ(Journal(production), closed) << c.name;
        EXPECT_EQ(FormAccessNotesLeft(), std::vector<std::string>{}) << c.name;
    }
}

// A login the login screen makes is noted before its row is committed and, not let in, leaves
// no note when its session ends; a login of the client's start-up owes no logout row and
// makes no note at all (no sync on its way to the main window).
TEST_F(FormAccessTest, ALoginTheLoginScreenDidNotLetInLeavesNoNoteWhenItsSessionEnds) {
    const struct {
        const char* name;
        bool throughTheLoginScreen;
        std::size_t notes; ///< while the session runs
    } cases[] = {{"through the login screen", true, 1}, {"of the start-up", false, 0}};
    for (const auto& c : cases) {
        Exec(production, "DELETE FROM JOURNAL");
        auto user = OnLoginScreen();
        // With LoginOwesLogout set the login is noted; clearing it right after Login means that
        // ending the session writes no logout row.
        user->LoginOwesLogout = c.throughTheLoginScreen;
        ASSERT_EQ(user->Login("anna", "anna-pw"), LoginOk) << c.name;
        user->LoginOwesLogout = false;
        // While the session runs, a login-screen login leaves one note and a start-up login leaves
        // none.
        EXPECT_EQ(FormAccessNotesLeft().size(), c.notes) << c.name;
        // Forgetting the session removes its note without a logout row, and the next start finds
        // nothing to close.
        ForgetLoginSession(static_cast<const TVROUser*>(user.get()));
        EXPECT_EQ(FormAccessNotesLeft(), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(CloseOpenLoginsOfEndedRun(TestLogin(), [](const std::string&) {}), 0u) << c.name;
        EXPECT_EQ(Journal(production), (std::vector<std::string>{"20001:0"})) << c.name;
    }
}

} // namespace
} // namespace eqir::test
