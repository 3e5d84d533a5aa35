// Two server programs on one Firebird server, an administration window opened in a session of
// each: one window edits at a time, across programs, and the lock goes with its holder's window
// or its process.

#include "foundation/config.h"
#include "foundation/sha1.h"
#include "server_process.h"
#include "support/database/firebird_server.h"
#include "support/program_over_soap.h"
#include "support/scripted_client.h"
#include "support/soap_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

using TOutputs = std::vector<TOutputItem>;

const char* const Password = "admin-pw";

/// The Administrator logged in through the login screen of a program, the main window shown.
std::unique_ptr<TSOAPClient> Administrator(int port, const std::string& winUser) {
    auto client = std::make_unique<TSOAPClient>(static_cast<std::uint16_t>(port));
    EXPECT_TRUE(LogInThroughLoginScreen(*client, "Administrator", Password, winUser));
    return client;
}

/// The close question answered Yes, the window closed and freed.
void CloseWindow(TSOAPClient& client) {
    SendEvent(client, "FormAdmin_OnCloseQuery");
    SendEvent(client, "FormAdmin_OnCloseQuery2", {{"ModalResult", "0"}});
    SendEvent(client, "FormAdmin_OnCloseQuery");
    SendEvent(client, "FormAdmin_OnClose");
    const TOutputs closed = SendEvent(client, "FMFrmMain_mniAdministration2_OnClick");
    EXPECT_EQ(ValuesNamed(closed, "FormAdmin._Free"), std::vector<std::string>{""});
}

/// The persons grid's row of the Administrator.
std::string AdministratorRow(TSOAPClient& client) {
    const std::string row = PersonRow(client, "Administrator");
    EXPECT_NE(row, "") << "no Administrator row";
    return row.empty() ? "0" : row;
}

/// The Administrator's comment and a new person, sent by the window, then Save All.
void ChangeAndSave(TSOAPClient& client, const std::string& comment) {
    SendEvent(client, "FrameUsers_memUsersComments_OnExit",
              {{"sgdUsers._Row", AdministratorRow(client)}, {"memUsersComments.Text", comment}});
    SendEvent(client, "FrameUsers_spbUsersNew_OnClick");
    // The new row, or the Administrator's when none was added.
    const std::vector<std::string> row =
        ValuesNamed(SendEvent(client, "FrameUsers_spbUsersNew_OnClick1"), "sgdUsers._Row");
    SendEvent(client, "FrameUsers_edtUsersLoginName_OnExit",
              {{"sgdUsers._Row", row.empty() ? "0" : row.back()},
               {"edtUsersLoginName.Text", "login-" + comment}});
    SendEvent(client, "FormAdmin_btnSaveAll_OnClick");
}

bool ReadOnly(const TOutputs& opening) {
    const std::vector<std::string> enabled = ValuesNamed(opening, "spbUsersNew.Enabled");
    return std::find(enabled.begin(), enabled.end(), "0") != enabled.end();
}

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
    auto first = Administrator(ports[0], "anna");
    const TOutputs opened = OpenAdministrationWindow(*first);
    EXPECT_TRUE(BoxTexts(opened).empty());
    EXPECT_FALSE(ReadOnly(opened));

    // The second program's window is read-only, naming the first's holder.
    auto second = Administrator(ports[1], "bert");
    const TOutputs readOnly = OpenAdministrationWindow(*second);
    EXPECT_EQ(BoxTexts(readOnly),
              std::vector<std::string>{"Another user is changing data now: IP Address: "
                                       "127.0.0.1\r\nUser login: anna (QIR login:  Administrator). "
                                       "The User Management will be opened in read only mode."});
    EXPECT_TRUE(ReadOnly(readOnly));
    ChangeAndSave(*second, "read-only");
    EXPECT_EQ(committed(comment), "<null>");
    EXPECT_EQ(committed(persons), personsBefore);

    // Once the first window closes, a new opening on the second program is editable.
    CloseWindow(*first);
    CloseWindow(*second);
    const TOutputs reopened = OpenAdministrationWindow(*second);
    EXPECT_TRUE(BoxTexts(reopened).empty());
    EXPECT_FALSE(ReadOnly(reopened));
    ChangeAndSave(*second, "second");
    EXPECT_EQ(committed(comment), "second");
    EXPECT_EQ(committed(persons), std::to_string(std::stoi(personsBefore) + 1));

    // The second holds the lock again after its save: the first is read-only now ...
    const TOutputs blocked = OpenAdministrationWindow(*first);
    EXPECT_EQ(BoxTexts(blocked),
              std::vector<std::string>{"Another user is changing data now: IP Address: "
                                       "127.0.0.1\r\nUser login: bert (QIR login:  Administrator). "
                                       "The User Management will be opened in read only mode."});
    ChangeAndSave(*first, "blocked");
    EXPECT_EQ(committed(comment), "second");
    CloseWindow(*first);

    // ... until the second program dies without a word: then the first's opening edits.
    ASSERT_TRUE(test::SignalChild(pids[1], SIGKILL));
    EXPECT_EQ(WaitServer(pids[1]), -1);
    TOutputs afterKill;
    EXPECT_TRUE(WaitUntil([&] {
        afterKill = OpenAdministrationWindow(*first);
        if (BoxTexts(afterKill).empty())
            return true;
        CloseWindow(*first);
        return false;
    }));
    EXPECT_FALSE(ReadOnly(afterKill));
    ChangeAndSave(*first, "first");
    EXPECT_EQ(committed(comment), "first");
    EXPECT_EQ(committed(persons), std::to_string(std::stoi(personsBefore) + 2));
    CloseWindow(*first);

    test::SignalChild(pids[0], SIGTERM);
    EXPECT_EQ(WaitServer(pids[0]), 0);
}

} // namespace
} // namespace eqir::test
