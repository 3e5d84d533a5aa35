// The real program over code tables whose stored selects keep the database engine busy for
// good, opened in the maintenance viewer by the administrator as the GUI engine does: the
// select of 150 chained joins is not opened, one inside every bound of the check is stopped
// once "[Database] StoredStatementSeconds" has passed and the user is told in a box, and the
// next table shows. A stop signal while such a select runs ends the program within seconds.
// Through a Firebird server the same holds for a select that sorts its rows when it opens
// (the cancel sent on the session's connection waits there behind the first fetch).

#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "main/server_process.h"
#include "support/database/chained_code_select.h"
#include "support/database/firebird_server.h"
#include "support/database/test_database.h"
#include "support/program_over_soap.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace eqir::test {
namespace {

using std::chrono::milliseconds;
using Strings = std::vector<std::string>;

/// A code table the maintenance viewer lists, with the columns Code and Name.
void AddViewerTable(TLocalDataSet& db, int id, const std::string& name, const std::string& select) {
    ASSERT_TRUE(db.ExecSQL("INSERT INTO TABLENAME3 (ID_TABLENAME, ID_LOCALIZE, TNSMALLNAME, DATEB, "
                           "DATEE) VALUES (:I, 0, :N, '2000-01-01', '2100-01-01')",
                           {{"I", Variant(id)}, {"N", Variant(name)}}));
    ASSERT_TRUE(db.ExecSQL("INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, "
                           "TNMAINTENANCE, TNMULTILANG, FQSELECT, DATEB, DATEE) VALUES (:I, :I, "
                           ":N, '1', '0', :S, '2000-01-01', '2100-01-01')",
                           {{"I", Variant(id)}, {"N", Variant(name)}, {"S", Variant(select)}}));
    int column = id * 10;
    for (const char* field : {"Code", "Name"})
        ASSERT_TRUE(
            db.ExecSQL("INSERT INTO TABLECOLUMN (ID_COLUMN, ID_TABLENAME, TCNAME, "
                       "TCSMALLLABEL, TCSMALLWIDTH, TCVISIBLE, TCTYPECONTROL, DATEB, DATEE) "
                       "VALUES (:C, :I, :F, :F, 100, '1', 1, '2000-01-01', '2100-01-01')",
                       {{"C", Variant(++column)}, {"I", Variant(id)}, {"F", Variant(field)}}));
}

/// A chain of 12 tables whose rows are sorted: all its work is done when its cursor opens. Each
/// row counts the items of its code first, so that the sort fills the engine's temporary space
/// slowly: a run that fails stops on the space its Firebird server may fill only after minutes.
std::string SortedChain() {
    std::string select = ChainedCodeRows(11);
    const std::string from = " FROM TABLEITEM T0";
    select.insert(select.find(from),
                  ", (SELECT COUNT(*) FROM TABLEITEM X WHERE X.TICODE = T11.TICODE) AS N");
    return select + " ORDER BY 3, T11.TINAME";
}

class StoredStatementStopTest : public ::testing::Test {
protected:
    /// Installs and starts the program with its bound for stored statements, on its database
    /// embedded or, with `firebird`, through that server; the database holds the tables: 150
    /// chained joins, a chain of 12 tables that reads no row in a lifetime, one whose rows are
    /// sorted, and a plain one.
    void Start(int seconds, PrivateFirebirdServer* firebird = nullptr) {
        const std::string conf = "[Database]\nStoredStatementSeconds=" + std::to_string(seconds) +
                                 "\n" +
                                 (firebird ? "Password=" + firebird->Login().Password + "\n" : "");
        TSoapProgram program;
        if (firebird) {
            program.Database = firebird->Name(MakeTestDatabase(dir, "eVAM.fdb"));
            program.Exe = InstallSoapProgramOn(dir, program.Database, conf);
        } else {
            program = InstallSoapProgram(dir, conf);
        }
        LayOutShippedTemplates(dir);
        {
            TLocalDataSet db(firebird ? firebird->Login() : TestLogin());
            db.DatabasePath = program.Database;
            ASSERT_TRUE(db.Connect()) << db.LastConnectError();
            // The shared code in 20 tables: each join multiplies the rows walked by 20.
            AddSharedCodeItems(db, 9000, 700, 20);
            AddViewerTable(db, 540, "Chain150", ChainedCodeSelect(700, 150));
            AddViewerTable(db, 541, "Endless", ChainedCodeSelect(700, 11));
            AddViewerTable(db, 542, "Plain",
                           "SELECT TICODE AS Code, TINAME AS Name FROM TABLEITEM WHERE "
                           "ID_TABLENAME = 700");
            AddViewerTable(db, 543, "Sorted", SortedChain());
        }
        pid = StartServer(program.Exe, {"/A", "/Q"});
        ASSERT_TRUE(WaitUntil([&] { return BoundPort(dir, KeySOAPPort) != 0; }));
        client =
            std::make_unique<TSOAPClient>(static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort)));
        engine = std::make_unique<TSoapGuiEngine>(*client, "");
        ASSERT_TRUE(OpenMainWindow(*engine));
        // The main window hides the Maintenance menu: its event is raised as the item raises it.
        ASSERT_TRUE(engine->Raise("FMFrmMain", "mniMntC", "OnClick"));
        ASSERT_EQ(engine->ModalForm(), "FMFrmMnt");
    }

    /// The id of the viewer's node that shows `text` (as a name without translation, after
    /// "_"); empty when none does.
    std::string NodeId(const std::string& text) const {
        const TSoapGuiEngine::TForm* form = engine->Form("FMFrmMnt");
        if (!form || !form->Trees.count("tvTree"))
            return {};
        for (const TSoapGuiEngine::TNode& node : form->Trees.at("tvTree"))
            if (node.Text == "_" + text)
                return node.Id;
        return {};
    }

    bool Select(const std::string& table) {
        const std::string id = NodeId(table);
        EXPECT_FALSE(id.empty()) << table << " is not in the tree";
        return !id.empty() && engine->SelectNode("FMFrmMnt", "tvTree", id);
    }

    /// Opens `table`, whose select the program stops once `bound` (2 s) has passed, within
    /// `slack` more, telling the user in a box; the session goes on: the next table shows its
    /// row. The viewer is closed after.
    void ExpectStoppedAndToldThenPlainShows(const std::string& table, milliseconds bound,
                                            milliseconds slack) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(Select(table));
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, bound);
        EXPECT_LT(took, bound + slack);
        EXPECT_EQ(engine->Boxes, Strings{"Warning|Statement of table " + table +
                                         " did not end within 2 seconds and was stopped"});

        EXPECT_TRUE(Select("Plain"));
        const TSoapGuiEngine::TGrid* grid = engine->Grid("FMFrmMnt", "ddgGrid");
        ASSERT_NE(grid, nullptr);
        ASSERT_FALSE(grid->Rows.empty());
        EXPECT_EQ(grid->Rows.front(), (Strings{SharedItemCode, "Same"}));
        // (The detail panel's names are the viewer's own matter; the box is placed.)
        for (const std::string& problem : engine->Problems)
            EXPECT_EQ(problem.find("ShowMessage"), std::string::npos) << problem;
        EXPECT_TRUE(engine->CloseByUser("FMFrmMnt"));
    }

    TempDir dir;
    pid_t pid = -1;
    std::unique_ptr<TSOAPClient> client;
    std::unique_ptr<TSoapGuiEngine> engine;
};

TEST_F(StoredStatementStopTest, TheViewerStopsAStoredSelectAfterTheBoundAndTellsTheUser) {
    ASSERT_NO_FATAL_FAILURE(Start(2));
    const milliseconds bound{2000};
    const milliseconds slack = milliseconds(5000) * WaitScale();

    // Refused by the check before the engine reads it: nothing shown, nothing to wait for.
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Select("Chain150"));
    EXPECT_LT(std::chrono::steady_clock::now() - start, bound);
    EXPECT_EQ(engine->Boxes, Strings{});

    ExpectStoppedAndToldThenPlainShows("Endless", bound, slack);

    SignalChild(pid, SIGTERM);
    EXPECT_EQ(WaitServer(pid), 0);
}

TEST_F(StoredStatementStopTest, AStopSignalWhileAStoredSelectRunsEndsTheProgramWithinSeconds) {
    // A bound far beyond any stop a service manager waits for.
    ASSERT_NO_FATAL_FAILURE(Start(600));
    client->SilenceMs = 120000;
    const milliseconds before = ProcessorTime(pid);
    std::thread viewer([&] { Select("Endless"); });
    // The select runs: the program burns processor time on it.
    const bool running =
        WaitUntil([&] { return ProcessorTime(pid) - before >= milliseconds(1500); });
    EXPECT_TRUE(running) << "the select did not start";
    const auto start = std::chrono::steady_clock::now();
    SignalChild(pid, SIGTERM);
    EXPECT_EQ(WaitServer(pid, std::chrono::seconds(15)), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(15) * WaitScale());
    viewer.join();
}

/// Whether a connection other than `db`'s own runs a statement now, as the engine shows it (in
/// a transaction of its own: the engine shows each transaction the state at its first look).
bool AnotherConnectionRuns(TLocalDataSet& db) {
    return SelectTexts(*db.Attachment(),
                       "SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE = 1 AND "
                       "MON$ATTACHMENT_ID <> CURRENT_CONNECTION")
               .at(0)
               .at(0) != "0";
}

TEST_F(StoredStatementStopTest, ThroughAFirebirdServerASortIsStoppedAfterTheBoundAndTheUserTold) {
    EQIR_REQUIRE_FIREBIRD_SERVER(firebird);
    ASSERT_NO_FATAL_FAILURE(Start(2, firebird));
    const milliseconds bound{2000};
    const milliseconds slack = milliseconds(5000) * WaitScale();

    ExpectStoppedAndToldThenPlainShows("Sorted", bound, ServerStopAfterCancel + slack);

    SignalChild(pid, SIGTERM);
    EXPECT_EQ(WaitServer(pid), 0);
}

TEST_F(StoredStatementStopTest, ThroughAFirebirdServerAStopSignalWhileASortRunsEndsTheProgram) {
    EQIR_REQUIRE_FIREBIRD_SERVER(firebird);
    // A bound far beyond any stop a service manager waits for.
    ASSERT_NO_FATAL_FAILURE(Start(600, firebird));
    client->SilenceMs = 120000;
    TLocalDataSet watcher(firebird->Login());
    watcher.DatabasePath = firebird->Name(dir.File("eVAM.fdb"));
    ASSERT_TRUE(watcher.Connect()) << watcher.LastConnectError();
    std::thread viewer([&] { Select("Sorted"); });
    // The select runs: the Firebird server sorts its rows.
    EXPECT_TRUE(WaitUntil([&] { return AnotherConnectionRuns(watcher); }))
        << "the select did not start";
    const auto start = std::chrono::steady_clock::now();
    SignalChild(pid, SIGTERM);
    EXPECT_EQ(WaitServer(pid, std::chrono::seconds(15)), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    // The stop's grace for statements, the cancel's chance, and the program's own end.
    EXPECT_LT(took, StopStatementGrace + ServerStopAfterCancel + milliseconds(3000) * WaitScale());
    viewer.join();
    // Nothing of it runs on in the Firebird server.
    EXPECT_TRUE(WaitUntil([&] { return !AnotherConnectionRuns(watcher); }));
}

} // namespace
} // namespace eqir::test
