// The program itself over SOAP with two GUI engines of the administrator: one signs two
// applications whose route needs no signature; both become ready to send at once and the
// other session hears of each through the program's broadcast.

#include "data/db_files.h"
#include "data/local_query.h"
#include "foundation/config.h"
#include "platform/ini_file.h"
#include "support/database/test_database.h"
#include "support/database/test_forms.h"
#include "support/scripted_client.h"
#include "support/soap_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

std::string LastCallback(const TSOAPReply& reply) {
    std::string callback;
    for (const TOutputItem& item : ParseAnswer(reply.Return))
        if (item.Name == "Client._Callback")
            callback = item.Value;
    return callback;
}

int Count(const TSOAPReply& reply, const TOutputItem& wanted) {
    const std::vector<TOutputItem> items = ParseAnswer(reply.Return);
    return static_cast<int>(std::count(items.begin(), items.end(), wanted));
}

/// Logs the administrator in and shows the main window on the folder of the forms.
void OpenMainWindow(TSOAPClient& client) {
    client.Connect();
    client.ExecuteEvent(
        "Client.OnClientInit",
        EncodeEventValues({{"IPAddress", "127.0.0.1"},
                           {"ClientVersion", "99.0.0.0"},
                           {"CommandLine", R"(C:\QIR\client.exe username=Administrator)"}}));
    client.ExecuteEvent("OnClientInit_1", EncodeEventValues({{"ModalResult", "RetryConnect=3"}}));
    client.ExecuteEvent("OnClientInit_2", EncodeEventValues({}));
    client.ExecuteEvent("FMFrmMain_OnCreate", EncodeEventValues({}));
    client.ExecuteEvent("FMFrmMain_OnShow",
                        EncodeEventValues({{"Client.TempDirForServer", "C:\\Temp"}}));
    client.ExecuteEvent("trvFolders_OnChangeNode", EncodeEventValues({{"ID", "50002"}}));
}

TEST(ProgramSigningTest, DisketteRouteIsReadyToSendAtOnceAndEverySessionHearsOfIt) {
    TempDir dir;
    fs::create_directories(dir.File("root/bin"));
    fs::create_directories(dir.File("root/data"));
    const std::string exe = dir.File("root/bin/eqir3-server");
    fs::copy_file(EQIR_BINARY_DIR "/src/main/eqir3-server", exe);
    const std::string formType =
        dir.Write("root/forms/patent.ini",
                  "[General]\nActivated=1\nLocalize=1\nFormType=1\nFormBuild=1.0.1020\n");
    const std::string database = dir.File("root/data/eVAM.fdb");
    const std::string ports = dir.File("ports.ini");
    dir.Write("root/config/eqir3-server.conf",
              "[General]\nSOAPPort=0\nIPAddress=127.0.0.1\nBoundPortsFile=" + ports +
                  "\n[Location]\nDataBaseProduction=" + database +
                  "\n[eQIR Applications]\npatent=" + formType + "\n");
    fs::copy_file(MakeTestDatabase(dir, "seed.fdb"), database);
    {
        auto db = ConnectTestDatabase(database);
        const std::string zip = dir.Write("p.zip", "PK\x03\x04 package");
        for (int id : {1, 2}) {
            InsertTestForm(*db, {id, "ref" + std::to_string(id), 'S', 50003});
            db->StartTransaction();
            ASSERT_TRUE(DBStoreFile(*db, zip, id, 1001));
            db->Commit();
        }
    }

    std::vector<std::string> args{exe, "/A", "/Q"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    auto port = [&] { return TIniFile(ports).ReadInteger(SectionBoundPorts, KeySOAPPort, 0); };
    const bool started = WaitUntil([&] { return port() != 0; });
    int steps = 0;
    int heardBefore = -1, heardAfter = -1;
    if (started) {
        TSOAPClient signer(static_cast<std::uint16_t>(port()));
        TSOAPClient other(static_cast<std::uint16_t>(port()));
        OpenMainWindow(signer);
        OpenMainWindow(other);
        const TOutputItem heard{"FMFrmMain.Cursor", "0"};
        heardBefore =
            Count(other.ExecuteEvent("Client.OnClientIdle", EncodeEventValues({})), heard);
        signer.ExecuteEvent(
            "FMFrmMain_sgdFileList_OnDLClick",
            EncodeEventValues({{"sgdFileList._Row", "0"}, {"sgdFileList.RowSelectList", "0,1"}}));
        TSOAPReply reply = signer.ExecuteEvent("FMFrmMain_mniWorkSign_OnClick",
                                               EncodeEventValues({{"sgdFileList._Row", "0"}}));
        for (int i = 0; i < 5 && LastCallback(reply) == "FMFrmMain_ExecMain_ExecMassCommand";
             ++i, ++steps)
            reply =
                signer.ExecuteEvent("FMFrmMain_ExecMain_ExecMassCommand", EncodeEventValues({}));
        // The other session's next request delivers what was broadcast meanwhile.
        heardAfter = Count(other.ExecuteEvent("Client.OnClientIdle", EncodeEventValues({})), heard);
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(started);
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(heardBefore, 0);
    EXPECT_EQ(heardAfter, 2);
    // Seen through a connection of its own.
    auto db = ConnectTestDatabase(database);
    auto q = db->NewQuery();
    q->SetSQL("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo IN (1001, 1002) ORDER BY ApplSeqNo");
    q->Open();
    std::string statuses;
    for (; !q->Eof(); q->Next())
        statuses += q->Fields(0).AsString();
    EXPECT_EQ(statuses, "RR");
}

} // namespace
} // namespace eqir::test
