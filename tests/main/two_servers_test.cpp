#include "data/local_query.h"
#include "foundation/config.h"
#include "server_process.h"
#include "support/database/firebird_server.h"
#include "support/database/test_forms.h"
#include "support/program_over_soap.h"
#include "support/scripted_client.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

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

// A client on the program listening on `port`, driven by the GUI engine from Connect.
struct TEngineSession {
    explicit TEngineSession(int port)
        : Client(static_cast<std::uint16_t>(port)), Engine(Client, "") {}
    test::TSOAPClient Client;
    test::TSoapGuiEngine Engine;
};

// What the user got from one step: the texts of its message boxes and the access code the
// form-editing application was started with ("<none>": none started).
struct TStepSeen {
    std::vector<std::string> Boxes;
    std::string Access = "<none>";
};

// The user's step `act` on the engine, and what it showed.
template <class Act> TStepSeen Seen(test::TSoapGuiEngine& engine, Act&& act) {
    const std::size_t boxes = engine.Boxes.size(), seen = engine.Seen.size();
    act();
    TStepSeen step;
    for (std::size_t i = boxes; i < engine.Boxes.size(); ++i)
        step.Boxes.push_back(engine.Boxes[i].substr(engine.Boxes[i].find('|') + 1));
    const std::string start = "Client._StartGUIEngine=", key = "accessrights=";
    for (std::size_t i = seen; i < engine.Seen.size() && step.Access == "<none>"; ++i) {
        const std::string& item = engine.Seen[i];
        if (!item.starts_with(start))
            continue;
        const std::size_t at = item.find(key);
        const std::size_t from = at == std::string::npos ? start.size() : at + key.size();
        step.Access = item.substr(from, item.find_first_of("|\r\n", from) - from);
    }
    return step;
}

// The reference numbers of the rows the main window's grid shows.
std::vector<std::string> GridRefs(const test::TSoapGuiEngine& engine) {
    std::vector<std::string> refs;
    if (const test::TSoapGuiEngine::TGrid* grid = engine.Grid("FMFrmMain", "sgdFileList"))
        for (const std::vector<std::string>& row : grid->Rows)
            for (const std::string& cell : row)
                if (cell.starts_with("shared-"))
                    refs.push_back(cell);
    return refs;
}

// The user picks the folder of all applications and its first row, then opens it.
TStepSeen OpenFirstRow(test::TSoapGuiEngine& engine) {
    EXPECT_TRUE(engine.SelectNode("FMFrmMain", "trvFolders", "50002"));
    EXPECT_EQ(GridRefs(engine), std::vector<std::string>{"shared-1"});
    EXPECT_TRUE(engine.SelectRow("FMFrmMain", "sgdFileList", 0));
    return Seen(engine, [&] { EXPECT_TRUE(engine.Click("FMFrmMain", "mniOpen")); });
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

    std::unique_ptr<TEngineSession> sessions[2];
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        sessions[i] = std::make_unique<TEngineSession>(test::BoundPort(dirs[i], KeySOAPPort));
        ASSERT_TRUE(test::OpenMainWindow(sessions[i]->Engine));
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
            const TStepSeen opened = OpenFirstRow(sessions[i]->Engine);
            EXPECT_EQ(opened.Boxes,
                      std::vector<std::string>{lockedBy + "The form is opened read-only."});
            EXPECT_EQ(opened.Access, "ro");
        }
        // A command that changes the form is refused with the lock message, the form unchanged.
        // The user picks the row again in the grid the open updated.
        test::TSoapGuiEngine& second = sessions[1]->Engine;
        EXPECT_EQ(GridRefs(second), std::vector<std::string>{"shared-1"});
        EXPECT_TRUE(second.SelectRow("FMFrmMain", "sgdFileList", 0));
        const TStepSeen forward =
            Seen(second, [&] { EXPECT_TRUE(second.Click("FMFrmMain", "btnForward")); });
        EXPECT_EQ(forward.Boxes,
                  std::vector<std::string>{lockedBy + "Please, try opening it later."});
        TLocalQuery status(&db);
        status.SetSQL("SELECT AppStatus FROM PatAppl WHERE ApplSeqNo = 1001");
        status.Open();
        EXPECT_EQ(status.Fields(0).AsString(), "F");
        status.Close();

        holder.Kill();
        TStepSeen reopened;
        EXPECT_TRUE(test::WaitUntil([&] {
            reopened = Seen(second, [&] { EXPECT_TRUE(second.Click("FMFrmMain", "mniOpen")); });
            return reopened.Boxes.empty();
        })) << reopened.Boxes.front();
        EXPECT_EQ(reopened.Access, "si");
        for (const auto& session : sessions)
            EXPECT_EQ(session->Engine.Problems, std::vector<std::string>{});
    }

    // The first program dies without a word: the second one goes on and logs in again.
    ASSERT_TRUE(test::SignalChild(pids[0], SIGKILL));
    EXPECT_EQ(test::WaitServer(pids[0]), -1);
    TEngineSession again(test::BoundPort(dirs[1], KeySOAPPort));
    EXPECT_TRUE(test::OpenMainWindow(again.Engine));
    EXPECT_EQ(again.Engine.Problems, std::vector<std::string>{});
    EXPECT_EQ(logins(), 3);

    test::SignalChild(pids[1], SIGTERM);
    EXPECT_EQ(test::WaitServer(pids[1]), 0);
    db.Disconnect();
}

} // namespace
} // namespace eqir
