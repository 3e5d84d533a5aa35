// Two server programs on one Firebird server, an administration window opened in a session of
// each: one window edits at a time, across programs, and the lock goes with its holder's window
// or its process.

#include "data/local_query.h"
#include "foundation/config.h"
#include "foundation/sha1.h"
#include "support/database/firebird_server.h"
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

namespace eqir::test {
namespace {

using TOutputs = std::vector<TOutputItem>;

const char* const Password = "admin-pw";

TOutputs Send(TSOAPClient& client, const std::string& event, const TValues& values = {}) {
    const TSOAPReply reply = client.ExecuteEvent(event, EncodeEventValues(values));
    EXPECT_EQ(reply.Status, 200) << event;
    EXPECT_EQ(reply.Fault, "") << event;
    return ParseAnswer(reply.Return);
}

std::vector<std::string> Boxes(const TOutputs& output) {
    std::vector<std::string> texts;
    for (const TOutputItem& item : output)
        if (item.Name == "Client._ShowMessage") {
            const std::vector<std::string> parts = SplitArray(item.Value);
            texts.push_back(parts.size() > 1 ? parts[1] : item.Value);
        }
    return texts;
}

std::vector<std::string> ValuesOf(const TOutputs& output, const std::string& name) {
    std::vector<std::string> values;
    for (const TOutputItem& item : output)
        if (item.Name == name)
            values.push_back(item.Value);
    return values;
}

/// The Administrator logged in through the login screen of a program, the main window shown.
std::unique_ptr<TSOAPClient> Administrator(int port, const std::string& winUser) {
    auto client = std::make_unique<TSOAPClient>(static_cast<std::uint16_t>(port));
    EXPECT_EQ(client->Connect().Return, "True");
    Send(*client, "Client.OnClientInit",
         {{"IPAddress", LocalIPv4Address()},
          {"ClientVersion", "99.0.0.0"},
          {"WinUserName", winUser},
          {"CommandLine", "client.exe"}});
    Send(*client, "OnClientInit_1", {{"ModalResult", ""}});
    Send(*client, "OnClientInit_2");
    EXPECT_TRUE(Boxes(Send(*client, "FMFrmAccess_btnOK_OnClick",
                           {{"edtUsername.Text", "Administrator"}, {"edtPassword.Text", Password}}))
                    .empty());
    Send(*client, "ShowMainForm");
    Send(*client, "FMFrmMain_OnCreate");
    Send(*client, "FMFrmMain_OnShow", {{"Client.TempDirForServer", "C:\\Temp"}});
    return client;
}

/// The administration window opened as the client opens it; every answer of the opening.
TOutputs OpenWindow(TSOAPClient& client) {
    TOutputs all;
    auto send = [&](const std::string& event, const TValues& values = {}) {
        for (TOutputItem& item : Send(client, event, values))
            all.push_back(std::move(item));
    };
    send("FMFrmMain_mniAdministration_OnClick");
    send("FormAdmin_OnCreate");
    send("FormAdmin_OnShow");
    for (const auto& [list, grid] : {std::pair{"UsersDataList", "sgdUsers"},
                                     {"GroupsDataList", "sgdGroups"},
                                     {"ProfilesDataList", "sgdProfiles"},
                                     {"MappingDataList", "sgdGroupsMapping"},
                                     {"FolderGroupsDataList", "sgdGroupsFolders"}})
        send(std::string("DLS_") + list + "_OnInitGrid", {{"Table", grid}});
    for (const char* frame : {"FrameUsers", "FrameGroups", "FrameProfiles", "FrameMapping"})
        send(std::string(frame) + "_Init2");
    send("FrameUsers_RefreshData");
    return all;
}

/// The close question answered Yes, the window closed and freed.
void CloseWindow(TSOAPClient& client) {
    Send(client, "FormAdmin_OnCloseQuery");
    Send(client, "FormAdmin_OnCloseQuery2", {{"ModalResult", "0"}});
    Send(client, "FormAdmin_OnCloseQuery");
    Send(client, "FormAdmin_OnClose");
    const TOutputs closed = Send(client, "FMFrmMain_mniAdministration2_OnClick");
    EXPECT_EQ(ValuesOf(closed, "FormAdmin._Free"), std::vector<std::string>{""});
}

/// The persons grid's row of the Administrator, found by clicking the rows as a user would.
std::string AdministratorRow(TSOAPClient& client) {
    for (int row = 0; row < 10; ++row) {
        const TOutputs shown = Send(client, "FrameUsers_sgdUsers_OnDLClick",
                                    {{"sgdUsers._Row", std::to_string(row)}});
        if (ValuesOf(shown, "edtUsersLoginName.Text") == std::vector<std::string>{"Administrator"})
            return std::to_string(row);
    }
    ADD_FAILURE() << "no Administrator row";
    return "0";
}

/// The Administrator's comment and a new person, sent by the window, then Save All.
void ChangeAndSave(TSOAPClient& client, const std::string& comment) {
    Send(client, "FrameUsers_memUsersComments_OnExit",
         {{"sgdUsers._Row", AdministratorRow(client)}, {"memUsersComments.Text", comment}});
    Send(client, "FrameUsers_spbUsersNew_OnClick");
    // The new row, or the Administrator's when none was added.
    const std::vector<std::string> row =
        ValuesOf(Send(client, "FrameUsers_spbUsersNew_OnClick1"), "sgdUsers._Row");
    Send(client, "FrameUsers_edtUsersLoginName_OnExit",
         {{"sgdUsers._Row", row.empty() ? "0" : row.back()},
          {"edtUsersLoginName.Text", "login-" + comment}});
    Send(client, "FormAdmin_btnSaveAll_OnClick");
}

bool ReadOnly(const TOutputs& opening) {
    const std::vector<std::string> enabled = ValuesOf(opening, "spbUsersNew.Enabled");
    return std::find(enabled.begin(), enabled.end(), "0") != enabled.end();
}

TEST(TwoAdministrations, OneWindowEditsAtATimeAcrossTwoServerPrograms) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TempDir shared;
    const std::string database = server->Name(shared.File("eVAM.fdb"));
    TempDir dirs[2];
    pid_t pids[2];
    for (auto& dir : dirs)
        InstallServer(dir, "[General]\nDebugMode=4\nSOAPPort=0\nIPAddress=127.0.0.1\n"
                           "BoundPortsFile=" +
                               PortsFile(dir) + "\n[Location]\nDataBaseProduction=" + database +
                               "\n[Database]\nPassword=" + server->Login().Password + "\n");
    for (int i = 0; i < 2; ++i)
        pids[i] = StartServer(dirs[i].File("root/bin/eqir3-server"), {"/A", "/Q"});
    for (auto& dir : dirs)
        ASSERT_TRUE(
            WaitUntil([&] { return BoundPort(dir, KeySOAPPort) != 0; }, 3 * kWaitBound));

    // User management on, the Administrator with a password.
    const auto committed = [&](const std::string& sql) {
        TLocalDataSet db(server->Login());
        db.DatabasePath = database;
        EXPECT_TRUE(db.Connect()) << db.LastConnectError();
        TLocalQuery q(&db);
        q.SetSQL(sql);
        q.Open();
        const std::string value =
            q.Eof() ? "<none>" : q.Fields(0).IsNull() ? "<null>" : q.Fields(0).AsString();
        q.Close();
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
    const TOutputs opened = OpenWindow(*first);
    EXPECT_TRUE(Boxes(opened).empty());
    EXPECT_FALSE(ReadOnly(opened));

    // The second program's window is read-only, naming the first's holder.
    auto second = Administrator(ports[1], "bert");
    const TOutputs readOnly = OpenWindow(*second);
    EXPECT_EQ(Boxes(readOnly),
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
    const TOutputs reopened = OpenWindow(*second);
    EXPECT_TRUE(Boxes(reopened).empty());
    EXPECT_FALSE(ReadOnly(reopened));
    ChangeAndSave(*second, "second");
    EXPECT_EQ(committed(comment), "second");
    EXPECT_EQ(committed(persons), std::to_string(std::stoi(personsBefore) + 1));

    // The second holds the lock again after its save: the first is read-only now ...
    const TOutputs blocked = OpenWindow(*first);
    EXPECT_EQ(Boxes(blocked),
              std::vector<std::string>{"Another user is changing data now: IP Address: "
                                       "127.0.0.1\r\nUser login: bert (QIR login:  Administrator). "
                                       "The User Management will be opened in read only mode."});
    ChangeAndSave(*first, "blocked");
    EXPECT_EQ(committed(comment), "second");
    CloseWindow(*first);

    // ... until the second program dies without a word: then the first's opening edits.
    ASSERT_EQ(::kill(pids[1], SIGKILL), 0);
    EXPECT_EQ(WaitServer(pids[1]), -1);
    TOutputs afterKill;
    EXPECT_TRUE(WaitUntil([&] {
        afterKill = OpenWindow(*first);
        if (Boxes(afterKill).empty())
            return true;
        CloseWindow(*first);
        return false;
    }));
    EXPECT_FALSE(ReadOnly(afterKill));
    ChangeAndSave(*first, "first");
    EXPECT_EQ(committed(comment), "first");
    EXPECT_EQ(committed(persons), std::to_string(std::stoi(personsBefore) + 2));
    CloseWindow(*first);

    ::kill(pids[0], SIGTERM);
    EXPECT_EQ(WaitServer(pids[0]), 0);
}

} // namespace
} // namespace eqir::test
