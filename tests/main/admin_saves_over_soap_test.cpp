// Saves and deletes of the settings and administration screens through the real program over
// SOAP, as a GUI engine sends them: a save that fails shows its error and asks nothing more,
// leaving the database and the settings file as they were; a refused delete leaves nothing
// half-done for the next Save All; a refused password pair keeps the stored password; the fee
// lock is held only by a session that may change fees, and only while its screen is open.

#include "app/session/passwords.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "data/profile_files.h"
#include "support/database/firebird_server.h"
#include "support/database/test_database.h"
#include "support/program_over_soap.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace eqir::test {
namespace {

using Strings = std::vector<std::string>;

constexpr const char* AdminPassword = "admin-pw";
constexpr const char* ClerkPassword = "clerk-pw";
constexpr std::int32_t Clerk = 61001;

/// User management on; the Administrator and the clerk (a person in no group, so without any
/// right) with their passwords. Run on `db` before the program starts.
void SeedUsers(TLocalDataSet& db) {
    ASSERT_TRUE(db.ExecSQL("UPDATE EUSERS SET UDISABLED = '0' WHERE UID = 0"));
    ASSERT_TRUE(db.ExecSQL("UPDATE EUSERS SET UP = :UP WHERE UID = 10001",
                           {{"UP", Variant(MakePasswordHash(AdminPassword, 1000))}}));
    ASSERT_TRUE(db.ExecSQL("INSERT INTO EUSERS (UID, UNAME, UFIRSTNAME, ULASTNAME, UTYPE, "
                           "UIDPARENT, UDISABLED, UP) VALUES (61001, 'clerk', 'Carl', 'Clerk', 4, "
                           "0, '0', :UP)",
                           {{"UP", Variant(MakePasswordHash(ClerkPassword, 1000))}}));
}

/// Every row a person's delete touches, a line per row.
Strings DeleteScope(TLocalDataSet& db) {
    Strings all;
    for (const char* sql : {"SELECT FORMID, UID, FOLDERID FROM FORMS ORDER BY 1",
                            "SELECT UID, UID_OBJ, UID_OWNER FROM UPERM ORDER BY 1, 2, 3",
                            "SELECT UID, UIDP FROM UINHERIT ORDER BY 1, 2",
                            "SELECT UID, UNAME, UTYPE FROM EUSERS ORDER BY 1"}) {
        TLocalQuery q(&db);
        q.SetSQL(sql);
        for (q.Open(); !q.Eof(); q.Next()) {
            std::string line = sql;
            for (int i = 0; i < q.FieldCount(); ++i)
                line +=
                    "|" + (q.Fields(i).IsNull() ? std::string("<null>") : q.Fields(i).AsString());
            all.push_back(line);
        }
        q.Close();
    }
    return all;
}

bool HasBoxContaining(const Strings& boxes, const std::string& text) {
    return std::any_of(boxes.begin(), boxes.end(),
                       [&](const std::string& box) { return box.find(text) != std::string::npos; });
}

const std::string RestartText = "Would you like to restart it now?";

/// The row of the administration window's person grid whose click shows `login`'s login name;
/// empty when none does.
std::string PersonRowShown(TSoapGuiEngine& engine, const std::string& login) {
    for (int r = 0; r < 10; ++r) {
        const std::size_t seen = engine.Seen.size();
        engine.Send("FrameUsers_sgdUsers_OnDLClick", {{"sgdUsers._Row", std::to_string(r)}});
        if (std::find(engine.Seen.begin() + static_cast<std::ptrdiff_t>(seen), engine.Seen.end(),
                      "edtUsersLoginName.Text=" + login) != engine.Seen.end())
            return std::to_string(r);
    }
    return "";
}

/// The administrator's administration window opened from the main window, as a user opens it;
/// true when it is shown.
bool OpenAdministration(TSoapGuiEngine& engine, const std::string& password) {
    return LogInThroughLoginScreen(engine, "Administrator", password) &&
           engine.Click("FMFrmMain", "mniAdministration") && engine.ModalForm() == "FormAdmin";
}

/// The program installed on an embedded database, started with the users seeded.
class AdminOverSoapTest : public ::testing::Test {
protected:
    void Start() {
        const TSoapProgram program = InstallSoapProgram(dir);
        LayOutShippedTemplates(dir);
        database = program.Database;
        {
            auto db = ConnectTestDatabase(database);
            SeedUsers(*db);
            storedClerkPassword = FirstValue(*db, "SELECT UP FROM EUSERS WHERE UID = 61001");
        }
        pid = StartServer(program.Exe, {"/A", "/Q"});
        port = WaitSoapPort(dir);
        ASSERT_NE(port, 0);
    }
    void TearDown() override {
        if (pid > 0) {
            test::SignalChild(pid, SIGTERM);
            EXPECT_EQ(WaitServer(pid), 0);
        }
    }
    /// A session of `login`, logged in through the login screen with the main window shown.
    std::unique_ptr<TSOAPClient> LoggedIn(const std::string& login, const std::string& password) {
        auto client = std::make_unique<TSOAPClient>(static_cast<std::uint16_t>(port));
        EXPECT_TRUE(LogInThroughLoginScreen(*client, login, password)) << login;
        return client;
    }
    /// Whether the login screen accepts the login from a new session.
    bool Accepted(const std::string& login, const std::string& password) {
        TSOAPClient client(static_cast<std::uint16_t>(port));
        return LogInThroughLoginScreen(client, login, password, "bert");
    }
    /// Stops the program: the embedded database is then free for the test's own connection.
    void Stop() {
        test::SignalChild(pid, SIGTERM);
        EXPECT_EQ(WaitServer(pid), 0);
        pid = -1;
    }

    TempDir dir;
    std::string database;
    std::string storedClerkPassword;
    pid_t pid = -1;
    int port = 0;
};

// The settings file cannot be written (a folder stands where its new copy is made): the save
// shows the error, asks no restart question and leaves the switches in the database and the
// file as they were.
TEST_F(AdminOverSoapTest, AnOptionsSaveThatCannotWriteItsFileShowsTheErrorAndAsksNothing) {
    Start();
    const std::string conf = dir.File("root/config/eqir3-server.conf");
    const std::string fileBefore = dir.Read("root/config/eqir3-server.conf");
    std::filesystem::create_directory(conf + ".tmp." + std::to_string(pid));
    auto client = LoggedIn("Administrator", AdminPassword);
    TSoapGuiEngine engine(*client, dir.File("client"));
    engine.OnModal = [](TSoapGuiEngine& e, const std::string& form) {
        if (form != "FMFrmOptions")
            return;
        e.Set(form, "edtDays.Text", "9");
        e.Raise(form, "edtDays", "OnChange");
        e.Set(form, "chkUserManager.Checked", "False");
        e.Click(form, "spbSave");
    };
    engine.Send("FMFrmMain_btnPreferences_OnClick");

    EXPECT_EQ(engine.Problems, Strings{});
    ASSERT_TRUE(std::find(engine.Sent.begin(), engine.Sent.end(), "FMFrmOptions_SaveChanges") !=
                engine.Sent.end());
    ASSERT_EQ(engine.Boxes.size(), 1u) << ::testing::PrintToString(engine.Boxes);
    EXPECT_EQ(engine.Boxes[0].rfind("Error|The settings were not saved: ", 0), 0u)
        << engine.Boxes[0];
    EXPECT_FALSE(HasBoxContaining(engine.Boxes, RestartText));
    EXPECT_EQ(std::count(engine.Sent.begin(), engine.Sent.end(), "FMFrmOptions_spbSave2_OnClick"),
              0);
    EXPECT_EQ(dir.Read("root/config/eqir3-server.conf"), fileBefore);
    // The session goes on: user management is still on for it and in the database.
    EXPECT_FALSE(Accepted("Administrator", ""));
    EXPECT_TRUE(Accepted("Administrator", AdminPassword));
    Stop();
    auto db = ConnectTestDatabase(database);
    EXPECT_EQ(FirstValue(*db, "SELECT UDISABLED FROM EUSERS WHERE UID = 0"), "0");
}

// "The passwords do not match." on a stored person, then Save All: the stored password stays,
// and the person still logs in with it, never without one.
TEST_F(AdminOverSoapTest, ARefusedPasswordPairKeepsTheStoredPassword) {
    Start();
    TSOAPClient client(static_cast<std::uint16_t>(port));
    TSoapGuiEngine engine(client, dir.File("client"));
    ASSERT_TRUE(LogInThroughLoginScreen(engine, "Administrator", AdminPassword));
    EXPECT_TRUE(engine.Click("FMFrmMain", "mniAdministration"));
    ASSERT_EQ(engine.ModalForm(), "FormAdmin");
    EXPECT_EQ(engine.Boxes, Strings{});
    const std::string row = PersonRowShown(engine, "clerk");
    ASSERT_NE(row, "");
    engine.Send("FrameUsers_edtUsersPassword_OnExit",
                {{"sgdUsers._Row", row}, {"edtUsersPassword.Text", "typed once"}});
    engine.Send("FrameUsers_edtUsersVerification_OnExit",
                {{"sgdUsers._Row", row}, {"edtUsersVerification.Text", "typed twice"}});
    engine.Send("FormAdmin_btnSaveAll_OnClick");
    EXPECT_EQ(engine.Boxes, Strings{"Error|The passwords do not match."});
    // The status update enables Save All again; the user presses it.
    engine.Send("FormAdmin_UpdateStatus");
    engine.Send("FormAdmin_btnSaveAll_OnClick");
    EXPECT_EQ(engine.Problems, Strings{});
    EXPECT_FALSE(Accepted("clerk", ""));
    EXPECT_TRUE(Accepted("clerk", ClerkPassword));
    Stop();
    auto db = ConnectTestDatabase(database);
    EXPECT_EQ(FirstValue(*db, "SELECT UP FROM EUSERS WHERE UID = 61001"), storedClerkPassword);
}

// The fee lock: a session without the fee right opens and closes the screen holding no lock;
// one with the right holds it while the screen is open (through Save all and Revert all) and
// lets it go when the screen closes.
TEST_F(AdminOverSoapTest, TheFeeLockIsHeldOnlyByAnOpenScreenThatMayChangeFees) {
    Start();
    const std::string lockedBox = "Warning|Fee is locked by other user.";
    auto admin = LoggedIn("Administrator", AdminPassword);
    auto clerk = LoggedIn("clerk", ClerkPassword);
    TSoapGuiEngine adminEngine(*admin, dir.File("admin-disk"));
    TSoapGuiEngine clerkEngine(*clerk, dir.File("clerk-disk"));
    // Each user closes the screen when done with it.
    const auto closeFees = [](TSoapGuiEngine& e, const std::string& form) {
        if (form == "FMFrmFees") {
            EXPECT_TRUE(e.CloseByUser(form));
        }
    };
    // The Administrator opens the screen while the clerk's is open: it edits.
    Strings whileClerkOpen;
    adminEngine.OnModal = closeFees;
    clerkEngine.OnModal = [&](TSoapGuiEngine& e, const std::string& form) {
        if (form != "FMFrmFees")
            return;
        adminEngine.Send("FMFrmMain_mniFeeManage_OnClick");
        whileClerkOpen = adminEngine.Boxes;
        closeFees(e, form);
    };
    clerkEngine.Send("FMFrmMain_mniFeeManage_OnClick");
    EXPECT_EQ(clerkEngine.ModalForm(), "");
    EXPECT_EQ(adminEngine.ModalForm(), "");
    EXPECT_EQ(clerkEngine.Problems, Strings{});
    EXPECT_EQ(adminEngine.Problems, Strings{});
    ASSERT_EQ(std::count(clerkEngine.Sent.begin(), clerkEngine.Sent.end(), "FMFrmFees_OnShow"), 1)
        << ::testing::PrintToString(clerkEngine.Sent);
    EXPECT_EQ(clerkEngine.Boxes, Strings{});
    EXPECT_EQ(whileClerkOpen, Strings{});

    // While the Administrator's screen is open, through its Save all and Revert all, a second
    // session of the Administrator finds the fees locked; once it closes, they are free.
    auto second = LoggedIn("Administrator", AdminPassword);
    TSoapGuiEngine secondEngine(*second, dir.File("second-disk"));
    secondEngine.OnModal = closeFees;
    Strings whileOpen;
    adminEngine.Boxes.clear();
    adminEngine.OnModal = [&](TSoapGuiEngine& e, const std::string& form) {
        if (form != "FMFrmFees")
            return;
        for (const char* button : {"spbSaveAll", "spbRevertAll"}) {
            // Without a change the buttons are disabled; their handlers run as a click would.
            e.Send(form + "_" + button + "_OnClick");
            secondEngine.Send("FMFrmMain_mniFeeManage_OnClick");
            for (const std::string& box : std::exchange(secondEngine.Boxes, {}))
                whileOpen.push_back(std::string(button) + ": " + box);
        }
        closeFees(e, form);
    };
    adminEngine.Send("FMFrmMain_mniFeeManage_OnClick");
    EXPECT_EQ(adminEngine.Boxes, Strings{});
    for (const char* event : {"FMFrmFees_spbSaveAll_OnClick", "FMFrmFees_spbRevertAll_OnClick"})
        EXPECT_EQ(std::count(adminEngine.Sent.begin(), adminEngine.Sent.end(), event), 1) << event;
    EXPECT_EQ(whileOpen, (Strings{"spbSaveAll: " + lockedBox, "spbRevertAll: " + lockedBox}));
    EXPECT_EQ(adminEngine.ModalForm(), "");
    secondEngine.Send("FMFrmMain_mniFeeManage_OnClick");
    EXPECT_EQ(secondEngine.Boxes, Strings{});
    EXPECT_EQ(secondEngine.ModalForm(), "");
    EXPECT_EQ(secondEngine.Problems, Strings{});
    EXPECT_EQ(adminEngine.Problems, Strings{});
}

// The same program on a private Firebird server, where a connection of the test holds rows.
class AdminOverFirebirdServerTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (pid > 0) {
            test::SignalChild(pid, SIGTERM);
            EXPECT_EQ(WaitServer(pid), 0);
        }
    }
    std::unique_ptr<TLocalDataSet> Connect(PrivateFirebirdServer& server) {
        auto db = std::make_unique<TLocalDataSet>(server.Login());
        db->DatabasePath = database;
        EXPECT_TRUE(db->Connect()) << db->LastConnectError();
        return db;
    }
    /// Installs and starts the program on the server's database, made by the program, then
    /// seeds the users and what `seed` adds.
    void Start(PrivateFirebirdServer& server) {
        database = server.Name(shared.File("eVAM.fdb"));
        const std::string exe = InstallSoapProgramOn(
            dir, database, "[Database]\nPassword=" + server.Login().Password + "\n");
        pid = StartServer(exe, {"/A", "/Q"});
        port = WaitSoapPort(dir);
        ASSERT_NE(port, 0);
        auto db = Connect(server);
        SeedUsers(*db);
    }

    TempDir shared;
    TempDir dir;
    std::string database;
    pid_t pid = -1;
    int port = 0;
};

// A person's delete while another connection holds the person's row: the error is shown, and
// the next Save All commits nothing of the delete (forms, folders and memberships as before).
// Once the row is free, the same delete goes through.
TEST_F(AdminOverFirebirdServerTest, APersonDeleteARowLockRefusesLeavesNothingForSaveAll) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    Start(*server);
    auto db = Connect(*server);
    for (int form = 1; form <= 2; ++form)
        InsertTestForm(*db, {form, "clerk-" + std::to_string(form), 'F', 50003, Clerk});
    InsertTestFolder(*db, 62001, 50003, "Clerk's folder", Clerk);
    ASSERT_TRUE(db->ExecSQL("INSERT INTO UINHERIT (UID, UIDP) VALUES (61001, 30000)"));
    const Strings before = DeleteScope(*db);

    TSOAPClient client(static_cast<std::uint16_t>(port));
    TSoapGuiEngine engine(client, dir.File("client"));
    ASSERT_TRUE(OpenAdministration(engine, AdminPassword));
    EXPECT_EQ(engine.Boxes, Strings{});
    const std::string row = PersonRowShown(engine, "clerk");
    ASSERT_NE(row, "");
    auto holder = Connect(*server);
    holder->StartTransaction();
    ASSERT_TRUE(holder->ExecSQL("UPDATE EUSERS SET UFIRSTNAME = 'Held' WHERE UID = 61001"));
    engine.Send("FrameUsers_spbUsersDelete_OnClick", {{"sgdUsers._Row", row}});
    ASSERT_EQ(engine.Boxes.size(), 1u) << ::testing::PrintToString(engine.Boxes);
    EXPECT_EQ(engine.Boxes[0].rfind("Database error|", 0), 0u) << engine.Boxes[0];
    holder->Rollback();
    engine.Send("FormAdmin_btnSaveAll_OnClick");
    EXPECT_EQ(DeleteScope(*db), before);
    EXPECT_EQ(engine.Problems, Strings{});

    engine.Boxes.clear();
    engine.Send("FrameUsers_spbUsersDelete_OnClick",
                {{"sgdUsers._Row", PersonRowShown(engine, "clerk")}});
    engine.Send("FormAdmin_btnSaveAll_OnClick");
    EXPECT_EQ(engine.Boxes, Strings{});
    EXPECT_EQ(FirstValue(*db, "SELECT COUNT(*) FROM EUSERS WHERE UID = 61001"), "0");
    EXPECT_EQ(FirstValue(*db, "SELECT COUNT(*) FROM FORMS WHERE UID = 61001"), "0");
}

// The personal preferences' save while another connection holds the user's stored settings:
// the error is shown, no restart question follows and the stored settings stay as they were.
TEST_F(AdminOverFirebirdServerTest, APreferencesSaveTheDatabaseRefusesShowsTheErrorAndAsksNothing) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    Start(*server);
    auto db = Connect(*server);
    const auto stored = [&] {
        TDBUserIni ini(db.get(), 10001);
        return ini.Text();
    };
    {
        TDBUserIni ini(db.get(), 10001);
        ini.WriteString("Common", "Marker", "before");
        ASSERT_TRUE(ini.Save());
    }
    const std::string before = stored();
    TSOAPClient client(static_cast<std::uint16_t>(port));
    TSoapGuiEngine engine(client, dir.File("client"));
    ASSERT_TRUE(LogInThroughLoginScreen(engine, "Administrator", AdminPassword));
    auto holder = Connect(*server);
    holder->StartTransaction();
    ASSERT_TRUE(holder->ExecSQL("UPDATE UPROFILE SET UPEXT = UPEXT WHERE UID = 10001"));
    engine.OnModal = [](TSoapGuiEngine& e, const std::string& form) {
        if (form != "FMFrmUserPref")
            return;
        // The client enables Save on the user's first change; the test stands in for it.
        e.Set(form, "spbSave.Enabled", "True");
        EXPECT_TRUE(e.Click(form, "spbSave"));
    };
    EXPECT_TRUE(engine.Click("FMFrmMain", "mniUserPref"));
    holder->Rollback();
    EXPECT_EQ(engine.Problems, Strings{});
    ASSERT_TRUE(std::find(engine.Sent.begin(), engine.Sent.end(),
                          "FMFrmUserPref_spbSave_OnClick") != engine.Sent.end());
    EXPECT_EQ(engine.Boxes, Strings{"Error|The settings were not saved."});
    EXPECT_FALSE(HasBoxContaining(engine.Boxes, RestartText));
    EXPECT_EQ(stored(), before);
}

} // namespace
} // namespace eqir::test
