// The real program over CORBA: a logged-in engine whose broker moves its calls to a second
// connection and closes the idle first one while a long move of many applications runs; the
// move ends whole and the session lives on.

#include "main/server_process.h"
#include "platform/exception.h"
#include "support/corba_scripted_client.h"
#include "support/database/test_database.h"
#include "support/database/test_forms.h"
#include "support/program_over_soap.h"
#include "support/scripted_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace eqir::test {
namespace {

/// The engine's calls over the CORBA engine `handle` of `client` (made at the connect).
TSoapGuiEngine::TRoad CorbaMassMoveRoad(TCorbaScriptedClient& client, int& handle) {
    const auto answer = [](auto&& call) {
        TSOAPReply reply;
        reply.Status = 200;
        try {
            reply.Return = call();
        } catch (const Exception& e) {
            reply.Fault = e.what();
        }
        return reply;
    };
    return {[&client, &handle] {
                handle = client.CreateInstance("IDL:GUIEngine:1.0");
                TSOAPReply reply;
                reply.Status = 200;
                reply.Return = handle == -1 ? "False" : "True";
                return reply;
            },
            [&client, &handle, answer](const std::string& event, const std::string& values) {
                return answer([&] { return client.ExecuteEvent(handle, event, values); });
            },
            [&client, &handle, answer](const std::string& fileName, const std::string& fileType,
                                       const std::string& path) {
                return answer([&] { return client.GetFile(handle, fileName, fileType, path); });
            },
            [&client, &handle, answer](const std::string& data, const std::string& fileType,
                                       const std::string& path) {
                return answer([&] { return client.SetFile(handle, data, fileType, path); });
            }};
}

constexpr int MassMoveCount = 2000;
constexpr int MassMoveTarget = 62001;

TEST(CorbaMassMove, AMoveOfThousandsEndsWholeWhileTheBrokerClosesItsIdleFirstConnection) {
    TempDir dir;
    const TSoapProgram program = InstallSoapProgram(dir, "", "DisableCORBA=0\nCorbaPort=0\n");
    LayOutShippedTemplates(dir);
    {
        auto db = ConnectTestDatabase(program.Database);
        InsertTestFolder(*db, MassMoveTarget, 50003, "Moved cases");
        for (int id = 1; id <= MassMoveCount; ++id)
            InsertTestForm(*db, {id, "mass-" + std::to_string(id), 'F', 50003});
        db->Commit();
    }
    TProgramRun run(dir, program.Exe);
    run.Start();
    ASSERT_GT(run.Pid(), 0);
    int port = 0;
    ASSERT_TRUE(WaitUntil([&] { return (port = BoundPort(dir, KeyCorbaPort)) != 0; }));

    // The factory is reached at another loopback address than the one the engine's reference
    // names: the broker opens a second connection for the engine's calls, and its scan closes
    // the first once idle.
    const auto at = [&](const char* host) {
        return "corbaloc::" + std::string(host) + ":" + std::to_string(port) + "/FGUIEngineFactory";
    };
    TCorbaScriptedClient client(at("127.0.0.2"),
                                {"-ORBnativeCharCodeSet", "UTF-8", "-ORBoutConScanPeriod", "1",
                                 "-ORBscanGranularity", "1"});
    int handle = -1;
    TSoapGuiEngine engine(CorbaMassMoveRoad(client, handle), "");
    ASSERT_TRUE(OpenMainWindow(engine));
    ASSERT_TRUE(CorbaConnectionOpenAt("127.0.0.2", port));

    std::string all;
    for (int row = 0; row < MassMoveCount; ++row)
        all += (row ? "," : "") + std::to_string(row);
    ASSERT_TRUE(engine.SelectRow("FMFrmMain", "sgdFileList", 0));
    engine.Set("FMFrmMain", "sgdFileList.RowSelectList", all);
    ASSERT_TRUE(engine.Click("FMFrmMain", "mniMoveToFolder"));
    ASSERT_EQ(engine.ModalForm(), "FMFrmFolders") << ::testing::PrintToString(engine.Problems);
    std::string target;
    for (const TSoapGuiEngine::TNode& node : engine.Form("FMFrmFolders")->Trees.at("tvMove"))
        if (node.Text == "Moved cases")
            target = node.Id;
    ASSERT_NE(target, "");
    ASSERT_TRUE(engine.SelectNode("FMFrmFolders", "tvMove", target));
    engine.Set("FMFrmFolders", "tvMove.Selected", target);
    // Half-way through the move the engine is kept busy on its own connection until the
    // broker's scan has closed the first one, and then until the server has looked at the
    // connections since: a probe engine killed then is gone from the list.
    int steps = 0;
    bool closedMidway = false;
    // A session ended meanwhile is seen at the move's next step.
    const auto keepBusy = [&] {
        try {
            client.ExecuteEvent(handle, "Client.OnClientIdle", EncodeEventValues({}));
        } catch (const Exception&) {
        }
    };
    engine.OnEvent = [&](const std::string& event) {
        if (event != "FMFrmMain_ExecMain_ExecMassCommand" || ++steps != MassMoveCount / 2)
            return;
        closedMidway = WaitUntil([&] {
            keepBusy();
            return !CorbaConnectionOpenAt("127.0.0.2", port);
        });
        TCorbaScriptedClient watcher(at("127.0.0.1"));
        {
            TCorbaScriptedClient probe(at("127.0.0.1"));
            ASSERT_NE(probe.CreateInstance("IDL:GUIEngine:1.0"), -1);
            ASSERT_EQ(CorbaSessionCount(watcher), 2);
            probe.Kill();
        }
        EXPECT_TRUE(WaitUntil([&] {
            keepBusy();
            return CorbaSessionCount(watcher) <= 1;
        }));
    };
    ASSERT_TRUE(engine.Click("FMFrmFolders", "btnOK"));
    engine.OnEvent = nullptr;
    EXPECT_TRUE(closedMidway);
    EXPECT_GE(steps, MassMoveCount);

    EXPECT_EQ(engine.Problems, std::vector<std::string>{});
    EXPECT_EQ(engine.ModalForm(), "FMFrmMain");
    // The session lives on: the engine's next event is answered, and the server lists it.
    EXPECT_NO_THROW(client.ExecuteEvent(handle, "Client.OnClientIdle", EncodeEventValues({})));
    EXPECT_EQ(CorbaSessionCount(client), 1);
    // The server holds its database while it runs.
    run.Stop();
    {
        auto db = ConnectTestDatabase(program.Database);
        EXPECT_EQ(FirstValue(*db, "SELECT COUNT(*) FROM Forms WHERE FolderID = " +
                                      std::to_string(MassMoveTarget)),
                  std::to_string(MassMoveCount));
    }
}

} // namespace
} // namespace eqir::test
