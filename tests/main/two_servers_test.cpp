#include "data/local_query.h"
#include "foundation/config.h"
#include "support/database/firebird_server.h"
#include "support/database/test_forms.h"
#include "support/scripted_client.h"
#include "support/soap_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "server_process.h"

#include <algorithm>
#include <csignal>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace eqir {
namespace {

// Both programs' lines of the extension log.
int CountIn(const std::string& text, const std::string& what) {
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// The administrator's start-up through the GUI engine's SOAP events, as a client sends them.
test::TSOAPReply LogInAsAdministrator(test::TSOAPClient& client) {
    EXPECT_EQ(client.Connect().Return, "True");
    client.ExecuteEvent("Client.OnClientInit", test::AdministratorClientInit());
    client.ExecuteEvent("OnClientInit_1",
                        test::EncodeEventValues({{"ModalResult", "RetryConnect=3"}}));
    return client.ExecuteEvent("OnClientInit_2", test::EncodeEventValues({}));
}

test::TSOAPReply LogInAsAdministrator(int port) {
    test::TSOAPClient client(static_cast<std::uint16_t>(port));
    return LogInAsAdministrator(client);
}

std::vector<test::TOutputItem> Send(test::TSOAPClient& client, const std::string& event,
                                    const test::TValues& values = {}) {
    const test::TSOAPReply reply = client.ExecuteEvent(event, test::EncodeEventValues(values));
    EXPECT_EQ(reply.Status, 200) << event;
    return test::ParseAnswer(reply.Return);
}

// The texts of the message boxes of an answer.
std::vector<std::string> Boxes(const std::vector<test::TOutputItem>& output) {
    std::vector<std::string> texts;
    for (const test::TOutputItem& item : output)
        if (item.Name == "Client._ShowMessage") {
            const std::vector<std::string> parts = test::SplitArray(item.Value);
            texts.push_back(parts.size() > 1 ? parts[1] : item.Value);
        }
    return texts;
}

// The access code an answer starts the form-editing application with; "<none>" when it
// starts none.
std::string AccessRights(const std::vector<test::TOutputItem>& output) {
    for (const test::TOutputItem& item : output)
        if (item.Name == "Client._StartGUIEngine") {
            const std::string key = "accessrights=";
            const std::size_t at = item.Value.find(key);
            if (at == std::string::npos)
                return item.Value;
            const std::size_t from = at + key.size();
            return item.Value.substr(from, item.Value.find_first_of("|\r\n", from) - from);
        }
    return "<none>";
}

// The logged-in session's main window on all applications, the first row chosen, then the
// open command on it.
std::vector<test::TOutputItem> OpenFirstRow(test::TSOAPClient& client) {
    Send(client, "FMFrmMain_OnCreate");
    Send(client, "FMFrmMain_OnShow", {{"Client.TempDirForServer", "C:\\Temp"}});
    Send(client, "trvFolders_OnChangeNode", {{"ID", "50002"}});
    Send(client, "FMFrmMain_sgdFileList_OnDLClick",
         {{"sgdFileList._Row", "0"}, {"sgdFileList.RowSelectList", "0"}});
    return Send(client, "FMFrmMain_mniOpen_OnClick");
}

// Two server programs on one Firebird server, started together while their production database
// is missing: it is made once and neither program uses it half-made; a GUI-engine session on
// each logs in and both logins are journalled; a form locked by another connection to the
// Firebird server is refused to the sessions of both with the lock message until its holder
// is killed; a program killed outright leaves the other one and the database working.
TEST(TwoServerPrograms, ShareTheirDatabaseOnOneFirebirdServer) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    test::TempDir shared;
    const std::string database = server->Name(shared.File("eVAM.fdb"));
    test::TempDir dirs[2];
    pid_t pids[2];
    for (int i = 0; i < 2; ++i) {
        // One installed form type, so that the grid lists the form of the lock step.
        const std::string formType = dirs[i].Write(
            "root/forms/patent.ini",
            "[General]\nActivated=1\nLocalize=1\nFormType=1\nFormBuild=1.0.1020\n");
        const std::string conf =
            "[General]\nDebugMode=4\nSOAPPort=0\nIPAddress=127.0.0.1\nBoundPortsFile=" +
            test::PortsFile(dirs[i]) + "\n[Location]\nDataBaseProduction=" + database +
            "\n[Database]\nPassword=" + server->Login().Password +
            "\n[eQIR Applications]\npatent=" + formType + "\n";
        test::InstallServer(dirs[i], conf);
    }
    for (int i = 0; i < 2; ++i)
        pids[i] = test::StartServer(dirs[i].File("root/bin/eqir3-server"), {"/A", "/Q"});
    // Both start, and one makes the database through the server first: more than one start.
    for (auto& dir : dirs)
        ASSERT_TRUE(test::WaitUntil([&] { return test::BoundPort(dir, KeySOAPPort) != 0; },
                                    3 * test::kWaitBound));

    std::string extLogs;
    for (auto& dir : dirs)
        extLogs += dir.Read("root/log/eqir3-server_ext.log");
    EXPECT_EQ(CountIn(extLogs, "Database created: " + database), 1) << extLogs;
    EXPECT_EQ(CountIn(extLogs, "CreateDatabaseIfMissing(" + database), 0) << extLogs;

    std::unique_ptr<test::TSOAPClient> sessions[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        sessions[i] = std::make_unique<test::TSOAPClient>(
            static_cast<std::uint16_t>(test::BoundPort(dirs[i], KeySOAPPort)));
        const test::TSOAPReply shown = LogInAsAdministrator(*sessions[i]);
        const auto out = test::ParseAnswer(shown.Return);
        ASSERT_FALSE(out.empty()) << shown.Return;
        EXPECT_EQ(out.back(), (test::TOutputItem{"FMFrmMain._ShowModal", "ShowAccesForm"}))
            << shown.Return;
    }

    TLocalDataSet db(server->Login());
    db.DatabasePath = database;
    ASSERT_TRUE(db.Connect()) << db.LastConnectError();
    const auto logins = [&db] {
        TLocalQuery q(&db);
        q.SetSQL("SELECT COUNT(*) FROM JOURNAL WHERE UID = 10001 AND JNTYPE = 0 AND "
                 "JNDESCRIPTION CONTAINING '(QIR login: Administrator)'");
        q.Open();
        return q.Fields(0).AsInteger();
    };
    EXPECT_EQ(logins(), 2);

    // A draft locked by another connection to the same Firebird server, a process of its own
    // as a third program would hold it: the session on each program gets the lock message
    // with the holder's address and login, and the form read-only; a command that would change
    // it is refused; once the holder is killed outright, the form opens for editing.
    test::InsertTestForm(db, {1, "shared-1", 'F', 50003});
    {
        test::LockHolderProcess holder(
            database, server->Login().Password, 1,
            "10001=/srv/c/eqir3-server.conf\r\nIP Address: 10.0.0.7\r\nUser login: anna");
        ASSERT_EQ(holder.Line().rfind("locked ", 0), 0u);
        const std::string lockedBy =
            "The requested document/form is locked by another user IP Address: 10.0.0.7\r\nUser "
            "login: anna. ";
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            const auto opened = OpenFirstRow(*sessions[i]);
            EXPECT_EQ(Boxes(opened),
                      std::vector<std::string>{lockedBy + "The form is opened read-only."});
            EXPECT_EQ(AccessRights(opened), "ro");
        }
        // A command that changes the form is refused with the lock message, the form unchanged.
        // The client answers the open's grid update and the user picks the row again.
        Send(*sessions[1], "FMFrmMain_GridUpdateFileList");
        Send(*sessions[1], "FMFrmMain_sgdFileList_OnDLClick",
             {{"sgdFileList._Row", "0"}, {"sgdFileList.RowSelectList", "0"}});
        std::vector<std::string> boxes;
        auto answer = Send(*sessions[1], "FMFrmMain_btnForward_OnClick");
        for (int step = 0; step < 5; ++step) {
            for (const std::string& box : Boxes(answer))
                boxes.push_back(box);
            const bool more = std::any_of(answer.begin(), answer.end(), [](const auto& item) {
                return item.Name == "Client._Callback" &&
                       item.Value == "FMFrmMain_ExecMain_ExecMassCommand";
            });
            if (!more)
                break;
            answer = Send(*sessions[1], "FMFrmMain_ExecMain_ExecMassCommand");
        }
        EXPECT_EQ(boxes, std::vector<std::string>{lockedBy + "Please, try opening it later."});
        TLocalQuery status(&db);
        status.SetSQL("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1001");
        status.Open();
        EXPECT_EQ(status.Fields(0).AsString(), "F");
        status.Close();

        holder.Kill();
        std::vector<test::TOutputItem> reopened;
        EXPECT_TRUE(test::WaitUntil([&] {
            reopened = Send(*sessions[1], "FMFrmMain_mniOpen_OnClick");
            return Boxes(reopened).empty();
        })) << Boxes(reopened).front();
        EXPECT_EQ(AccessRights(reopened), "si");
    }

    // The first program dies without a word: the second one goes on and logs in again.
    ASSERT_TRUE(test::SignalChild(pids[0], SIGKILL));
    EXPECT_EQ(test::WaitServer(pids[0]), -1);
    const test::TSOAPReply again =
        LogInAsAdministrator(test::BoundPort(dirs[1], KeySOAPPort));
    EXPECT_NE(again.Return.find("ShowAccesForm"), std::string::npos) << again.Return;
    EXPECT_EQ(logins(), 3);

    test::SignalChild(pids[1], SIGTERM);
    EXPECT_EQ(test::WaitServer(pids[1]), 0);
    db.Disconnect();
}

} // namespace
} // namespace eqir
