// Two server programs on one Firebird server, an administration window opened in a session of
// each by a user at the scripted engine: one window edits at a time, across programs, and the
// lock goes with its holder's window or its process.

#include "foundation/config.h"
#include "foundation/sha1.h"
#include "platform/sysutils.h"
#include "server_process.h"
#include "support/database/firebird_server.h"
#include "support/program_over_soap.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <csignal>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

using Strings = std::vector<std::string>;

const char* const Password = "admin-pw";
const std::string QuitQuestion = "Warning|Are you sure you want to quit User Administration?";
const std::string ReadOnlyCaption = "(Read Only Mode)";

/// The lock's box for the second window while `holder`'s window edits.
std::string LockedBox(const std::string& holder) {
    return "Warning|Another user is changing data now: IP Address: 127.0.0.1\r\nUser login: " +
           holder +
           " (QIR login:  Administrator). The User Management will be opened in read only mode.";
}

std::string ValueOf(const TSoapGuiEngine& engine, const std::string& form,
                    const std::string& controlProperty) {
    const TSoapGuiEngine::TForm* made = engine.Form(form);
    if (!made)
        return "<no form>";
    const auto value = made->Values.find(controlProperty);
    return value == made->Values.end() ? "" : value->second;
}

bool IsTrue(const std::string& value) {
    return value == "1" || SameText(value, "True");
}

/// How the window shows its mode: "read-only" when its caption says so, the persons' New
/// button is disabled and their comment field is read-only; "editable" when none of the three
/// holds; what it shows otherwise.
std::string ShownMode(const TSoapGuiEngine& engine) {
    const bool caption = ValueOf(engine, "FormAdmin", "FormAdmin.Caption").find(ReadOnlyCaption) !=
                         std::string::npos;
    const std::string enabled = ValueOf(engine, "FrameUsers", "spbUsersNew.Enabled");
    const bool newDisabled = !enabled.empty() && !IsTrue(enabled);
    const bool commentsReadOnly =
        IsTrue(ValueOf(engine, "FrameUsers", "memUsersComments.ReadOnly"));
    if (caption && newDisabled && commentsReadOnly)
        return "read-only";
    if (!caption && !newDisabled && !commentsReadOnly)
        return "editable";
    return "caption " + std::to_string(caption) + ", New disabled " + std::to_string(newDisabled) +
           ", comments read-only " + std::to_string(commentsReadOnly);
}

/// The persons grid's page as the window shows it.
TGridRows PersonRows(const TSoapGuiEngine& engine) {
    const TSoapGuiEngine::TGrid* grid = engine.Grid("FrameUsers", "sgdUsers");
    return grid ? grid->Rows : TGridRows{};
}

/// The Administrator of one program at a client started by `winUser`, logged in through the
/// login screen, the engine driving the session from Connect.
struct TAdministrator {
    TAdministrator(int port, const std::string& winUser)
        : client(static_cast<std::uint16_t>(port)) {
        EXPECT_TRUE(LogInThroughLoginScreen(engine, "Administrator", Password, winUser));
    }

    /// The boxes shown after the first `count`.
    Strings BoxesAfter(std::size_t count) const {
        return Strings(engine.Boxes.begin() + static_cast<std::ptrdiff_t>(count),
                       engine.Boxes.end());
    }

    /// The window opened from the main window's menu; the boxes its opening showed.
    Strings Open() {
        const std::size_t before = engine.Boxes.size();
        EXPECT_TRUE(engine.Click("FMFrmMain", "mniAdministration"));
        EXPECT_EQ(engine.ModalForm(), "FormAdmin");
        return BoxesAfter(before);
    }

    /// The user closes the window and answers Yes to its question: the window is gone.
    void Close() {
        const std::size_t before = engine.Boxes.size();
        EXPECT_TRUE(engine.CloseByUser("FormAdmin"));
        EXPECT_EQ(BoxesAfter(before), Strings{QuitQuestion});
        EXPECT_EQ(engine.Form("FormAdmin"), nullptr);
        EXPECT_EQ(engine.Form("FrameUsers"), nullptr);
        EXPECT_EQ(engine.ModalForm(), "FMFrmMain");
    }

    /// The user's edit in an editable window: the Administrator's row picked in the grid and
    /// its comment typed, a new person with the login name "login-<comment>", Save All. The
    /// grid shows the new person's row once saved.
    void EditAndSave(const std::string& comment) {
        const std::size_t boxes = engine.Boxes.size();
        const int row = GridRowHolding(PersonRows(engine), "Administrator");
        ASSERT_GE(row, 0) << "no Administrator row";
        EXPECT_TRUE(engine.SelectRow("FrameUsers", "sgdUsers", row));
        engine.Set("FrameUsers", "memUsersComments.Text", comment);
        EXPECT_TRUE(engine.Raise("FrameUsers", "memUsersComments", "OnExit"));
        const std::size_t persons = PersonRows(engine).size();
        EXPECT_TRUE(engine.Click("FrameUsers", "spbUsersNew"));
        EXPECT_EQ(PersonRows(engine).size(), persons + 1) << "no new row to type into";
        engine.Set("FrameUsers", "edtUsersLoginName.Text", "login-" + comment);
        EXPECT_TRUE(engine.Raise("FrameUsers", "edtUsersLoginName", "OnExit"));
        EXPECT_TRUE(engine.Click("FormAdmin", "btnSaveAll"));
        EXPECT_EQ(BoxesAfter(boxes), Strings{});
        EXPECT_EQ(PersonRows(engine).size(), persons + 1);
        EXPECT_GE(RowShowingLogin("login-" + comment), 0);
    }

    /// The persons grid's row whose click shows `login` in the login name field, clicking the
    /// rows as a user looks for a person without a displayed name; -1 when none does.
    int RowShowingLogin(const std::string& login) {
        for (int row = 0; row < static_cast<int>(PersonRows(engine).size()); ++row) {
            engine.SelectRow("FrameUsers", "sgdUsers", row);
            if (ValueOf(engine, "FrameUsers", "edtUsersLoginName.Text") == login)
                return row;
        }
        return -1;
    }

    /// In a read-only window nothing takes the edit: New and Save All take no click. A client
    /// that ignores the marks sends the same edit's events itself.
    void TryToEditAndSave(const std::string& comment) {
        EXPECT_FALSE(engine.Click("FrameUsers", "spbUsersNew"));
        EXPECT_FALSE(engine.Click("FormAdmin", "btnSaveAll"));
        const int row = GridRowHolding(PersonRows(engine), "Administrator");
        ASSERT_GE(row, 0) << "no Administrator row";
        engine.Send("FrameUsers_memUsersComments_OnExit",
                    {{"sgdUsers._Row", std::to_string(row)}, {"memUsersComments.Text", comment}});
        engine.Send("FrameUsers_spbUsersNew_OnClick");
        engine.Send("FrameUsers_edtUsersLoginName_OnExit",
                    {{"sgdUsers._Row", ValueOf(engine, "FrameUsers", "sgdUsers._Row")},
                     {"edtUsersLoginName.Text", "login-" + comment}});
        engine.Send("FormAdmin_btnSaveAll_OnClick");
    }

    TSOAPClient client;
    TSoapGuiEngine engine{client, ""};
};

TEST(TwoAdministrations, OneWindowEditsAtATimeAcrossTwoServerPrograms) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TempDir shared;
    const std::string database = server->Name(shared.File("eVAM.fdb"));
    TempDir dirs[2];
    pid_t pids[2];
    std::string exes[2];
    for (int i = 0; i < 2; ++i)
        exes[i] = InstallSoapProgramOn(dirs[i], database,
                                       "[Database]\nPassword=" + server->Login().Password + "\n",
                                       "DebugMode=4\n");
    for (int i = 0; i < 2; ++i)
        pids[i] = StartServer(exes[i], {"/A", "/Q"});
    // Both start, and one makes the database through the server first: more than one start.
    for (auto& dir : dirs)
        ASSERT_TRUE(WaitUntil([&] { return BoundPort(dir, KeySOAPPort) != 0; }, 3 * kWaitBound));

    // User management on, the Administrator with a password.
    const auto committed = [&](const std::string& sql) {
        TLocalDataSet db(server->Login());
        db.DatabasePath = database;
        EXPECT_TRUE(db.Connect()) << db.LastConnectError();
        const std::string value = FirstValue(db, sql);
        db.Disconnect();
        return value;
    };
    {
        TLocalDataSet db(server->Login());
        db.DatabasePath = database;
        ASSERT_TRUE(db.Connect()) << db.LastConnectError();
        ASSERT_TRUE(db.ExecSQL("UPDATE EUSERS SET UDISABLED = '0' WHERE UID = 0"));
        ASSERT_TRUE(db.ExecSQL("UPDATE EUSERS SET UP = :UP WHERE UID = 10001",
                               {{"UP", Variant(SHA1OfString(Password))}}));
        db.Disconnect();
    }
    const std::string persons = "SELECT COUNT(*) FROM EUSERS WHERE UTYPE = 4";
    const std::string comment = "SELECT UDESCRIPTION FROM EUSERS WHERE UID = 10001";
    const std::string personsBefore = committed(persons);
    const int ports[2] = {BoundPort(dirs[0], KeySOAPPort), BoundPort(dirs[1], KeySOAPPort)};

    // The first program's window edits.
    TAdministrator first(ports[0], "anna");
    EXPECT_EQ(first.Open(), Strings{});
    EXPECT_EQ(ShownMode(first.engine), "editable");

    // The second program's window is read-only, naming the first's holder.
    TAdministrator second(ports[1], "bert");
    EXPECT_EQ(second.Open(), Strings{LockedBox("anna")});
    EXPECT_EQ(ShownMode(second.engine), "read-only");
    second.TryToEditAndSave("read-only");
    EXPECT_EQ(committed(comment), "<null>");
    EXPECT_EQ(committed(persons), personsBefore);

    // Once the first window closes, a new opening on the second program is editable.
    first.Close();
    second.Close();
    EXPECT_EQ(second.Open(), Strings{});
    EXPECT_EQ(ShownMode(second.engine), "editable");
    second.EditAndSave("second");
    EXPECT_EQ(committed(comment), "second");
    EXPECT_EQ(committed(persons), std::to_string(std::stoi(personsBefore) + 1));

    // The second holds the lock again after its save: the first is read-only now ...
    EXPECT_EQ(first.Open(), Strings{LockedBox("bert")});
    EXPECT_EQ(ShownMode(first.engine), "read-only");
    first.TryToEditAndSave("blocked");
    EXPECT_EQ(committed(comment), "second");
    first.Close();
    EXPECT_EQ(first.engine.Problems, Strings{});
    EXPECT_EQ(second.engine.Problems, Strings{});

    // ... until the second program dies without a word: then the first's opening edits.
    ASSERT_TRUE(test::SignalChild(pids[1], SIGKILL));
    EXPECT_EQ(WaitServer(pids[1]), -1);
    Strings afterKill;
    EXPECT_TRUE(WaitUntil([&] {
        afterKill = first.Open();
        if (afterKill.empty())
            return true;
        first.Close();
        return false;
    }));
    EXPECT_EQ(ShownMode(first.engine), "editable");
    first.EditAndSave("first");
    EXPECT_EQ(committed(comment), "first");
    EXPECT_EQ(committed(persons), std::to_string(std::stoi(personsBefore) + 2));
    first.Close();
    EXPECT_EQ(first.engine.Problems, Strings{});

    test::SignalChild(pids[0], SIGTERM);
    EXPECT_EQ(WaitServer(pids[0]), 0);
}

} // namespace
} // namespace eqir::test
