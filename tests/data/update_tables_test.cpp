#include "data/update_tables.h"

#include "data/database_setup.h"
#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "support/database/firebird_server.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace eqir {
namespace {

TEST(UpdateTablesTest, StatementsOfCodeTablesStayInsideTheUpdateTables) {
    struct Case {
        const char* name;
        const char* statement;
        /// What the check names; empty when the statement is confined.
        const char* foreign;
    };
    const Case cases[] = {
        {"item select",
         "SELECT TABLEITEM.ID_TABLEITEM, TABLEITEM.TICODE AS Code, TABLEITEM.DateB AS "
         "TMaintenanceDateB FROM TABLEITEM WHERE TABLEITEM.ID_TABLENAME = 101 AND ( "
         "TABLEITEM.DateB <= :DateMaintenance ) ORDER BY TICODE",
         ""},
        {"relation select with joins and casts",
         "SELECT RELATITEM.ID_RELATITEM, T1.TICODE AS TICODE1, CAST(NULL AS VARCHAR(64)) AS "
         "TICODE3 FROM RELATITEM LEFT JOIN TABLEITEM T1 ON T1.ID_TABLEITEM = "
         "RELATITEM.ID_TABLEITEM1 LEFT JOIN TABLEITEM T2 ON T2.ID_TABLEITEM = "
         "RELATITEM.ID_TABLEITEM2 WHERE RELATITEM.ID_TABLENAME = 103 ORDER BY 2",
         ""},
        {"old-style join of fee tables", "select f.fapp from Fee f, FDetail d where 1 = 1", ""},
        {"FROM inside functions and IS DISTINCT FROM",
         "SELECT EXTRACT(YEAR FROM DATEB), SUBSTRING(TICODE FROM 1 FOR 2), TRIM(LEADING '0' "
         "FROM TICODE) FROM TABLEITEM WHERE TICODE IS DISTINCT FROM TINAME",
         ""},
        {"nested select of a dictionary table",
         "SELECT TICODE FROM TABLEITEM WHERE ID_TABLENAME IN (SELECT ID_TABLENAME FROM "
         "TABLENAME3 WHERE TNSMALLNAME = 'X')",
         ""},
        {"derived table", "SELECT X.A FROM (SELECT TICODE AS A FROM TABLEITEM) X", ""},
        {"one-row table", "SELECT 1 FROM RDB$DATABASE", ""},
        {"update of items", "UPDATE TABLEITEM SET TICODE = :Code WHERE ID_TABLEITEM = :ID", ""},
        {"insert of relations from a select",
         "INSERT INTO RELATITEM (ID_RELATITEM) SELECT ID_TABLEITEM FROM TABLEITEM", ""},
        {"update or insert of words", "UPDATE OR INSERT INTO DIC (DLANG) VALUES (:L)", ""},
        {"delete of amounts", "DELETE FROM FDETAIL WHERE FSCHED_ID = :ID", ""},
        {"generator of items", "SELECT GEN_ID(GEN_TABLEITEM, 1) FROM RDB$DATABASE", ""},
        {"the users", "SELECT UP FROM EUSERS", "EUSERS"},
        {"the users in lower case", "select up from eusers", "EUSERS"},
        {"rights by a join", "SELECT 1 FROM TABLEITEM T JOIN UPERM P ON 1 = 1", "UPERM"},
        {"a table after a join's condition",
         "SELECT 1 FROM TABLEITEM T JOIN RELATITEM R ON R.ID_TABLENAME = T.ID_TABLENAME, EUSERS U",
         "EUSERS"},
        {"users in a nested condition",
         "SELECT TICODE FROM TABLEITEM WHERE EXISTS (SELECT 1 FROM DIC, EUSERS)", "EUSERS"},
        {"users in a select list", "SELECT (SELECT MAX(UP) FROM EUSERS) FROM TABLEITEM", "EUSERS"},
        {"users after a union", "SELECT TICODE FROM TABLEITEM UNION SELECT UNAME FROM EUSERS",
         "EUSERS"},
        {"derived table of users", "SELECT X.A FROM (SELECT UP AS A FROM EUSERS) X", "EUSERS"},
        {"a nested join in place of a table", "SELECT 1 FROM (EUSERS JOIN TABLEITEM ON 1 = 1)",
         "a parenthesis in place of a table"},
        {"update of users", "UPDATE EUSERS SET UP = NULL WHERE UID = 10001", "EUSERS"},
        {"update of users fed by items", "UPDATE TABLEITEM SET TINAME = (SELECT UP FROM EUSERS)",
         "EUSERS"},
        {"insert of an application", "INSERT INTO FORMS (FORMID) VALUES (1)", "FORMS"},
        {"update or insert of an application",
         "UPDATE OR INSERT INTO PATAPPL (APPLSEQNO) VALUES (1)", "PATAPPL"},
        {"delete of locks", "DELETE FROM LOCKINFO", "LOCKINFO"},
        {"write to a table only read", "UPDATE QUERYSTATEMENT SET FQSELECT = ''", "QUERYSTATEMENT"},
        {"a procedure as table", "SELECT 1 FROM PROC_SETLOCKINFO(1, 'X', '')",
         "the procedure PROC_SETLOCKINFO"},
        {"a procedure named like a table", "SELECT 1 FROM TABLEITEM(1)", "the procedure TABLEITEM"},
        {"execute", "SELECT 1 FROM TABLEITEM WHERE 1 = (EXECUTE PROCEDURE P)",
         "the statement EXECUTE"},
        {"generator of users", "SELECT GEN_ID(GEN_EUSERS, 1000) FROM RDB$DATABASE",
         "the generator GEN_EUSERS"},
        {"next value of rights", "SELECT NEXT VALUE FOR GEN_UPERM FROM RDB$DATABASE",
         "the generator GEN_UPERM"},
        {"quoted name", "SELECT 1 FROM \"EUSERS\"", "the quoted name \"EUSERS\""},
        {"unterminated text", "SELECT 'x FROM EUSERS", "unterminated text"},
        {"other statement", "DROP TABLE TABLEITEM", "statement DROP"},
        {"FROM without its table", "SELECT 1 FROM", "a statement without its table"},
        {"parameter as table", "INSERT INTO :T (A) VALUES (1)", "the table :T"},
        // What the engine reads otherwise than a reader that ends comments at LF only and
        // knows no q'' text.
        {"a comment ended by a CR",
         "UPDATE --\rEUSERS SET UP = NULL WHERE UID = 10001 /*\nTABLEITEM */", "EUSERS"},
        {"a table after a comment ended by a CR", "SELECT TICODE FROM TABLEITEM --\r, EUSERS",
         "EUSERS"},
        {"a comment ended by a LF", "SELECT TICODE FROM TABLEITEM -- , EUSERS\n", ""},
        {"a subquery between q'' texts",
         "UPDATE TABLEITEM SET TINAME = q'x'x' || (SELECT FIRST 1 UP FROM EUSERS) || q'x'x' "
         "WHERE ID_TABLEITEM = :ID",
         "EUSERS"},
        {"q'' text holding quotes and a table", "SELECT q'{it's EUSERS}' FROM TABLEITEM", ""},
        {"q'' text left open", "SELECT q'{x' FROM TABLEITEM", "unterminated text"},
        {"comments do not nest", "SELECT 1 FROM TABLEITEM /* /* */ , EUSERS /* */", "EUSERS"},
        {"doubled quotes inside text", "SELECT 'a'' FROM EUSERS' FROM TABLEITEM", ""},
        {"doubled quotes before a table", "SELECT 'it''s' FROM TABLEITEM, EUSERS", "EUSERS"},
        {"a quoted name of dialect 3", "UPDATE \"EUSERS\" SET UP = NULL",
         "the quoted name \"EUSERS\""},
        {"a block", "EXECUTE BLOCK AS BEGIN UPDATE EUSERS SET UP = NULL; END",
         "statement EXECUTE"},
        {"a procedure call", "EXECUTE PROCEDURE PROC_SETLOCKINFO(1, 'X', '')", "statement EXECUTE"},
        {"rights read", "SELECT UID FROM UPERM", "UPERM"},
        {"applications read", "SELECT APPLSEQNO FROM PATAPPL", "PATAPPL"},
        {"forms deleted", "DELETE FROM FORMS", "FORMS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> foreign = ForeignTableOf(c.statement);
        if (*c.foreign == '\0')
            EXPECT_EQ(foreign, std::nullopt);
        else
            EXPECT_EQ(foreign, std::optional<std::string>(c.foreign));
    }
}

TEST(UpdateTablesTest, EveryPieceOfEveryScriptIsChecked) {
    const TTableStatements confined{
        "SELECT TICODE FROM TABLEITEM;",
        "UPDATE TABLEITEM SET TICODE = :C; UPDATE RELATITEM SET IDR1 = 0",
        "INSERT INTO TABLEITEM (TICODE) VALUES ('a;b');", "DELETE FROM TABLEITEM WHERE 1 = 0"};
    EXPECT_EQ(ForeignTableOf(confined), std::nullopt);
    struct Case {
        const char* name;
        TTableStatements statements;
        const char* foreign;
    };
    const Case cases[] = {
        {"second piece of the modify script",
         {"", "UPDATE TABLEITEM SET TICODE = :C; UPDATE EUSERS SET UP = NULL", "", ""},
         "EUSERS"},
        {"insert script", {"", "", "INSERT INTO UPERM (UID) VALUES (1)", ""}, "UPERM"},
        {"delete script", {"", "", "", "DELETE FROM TABLEITEM; DELETE FROM FORMS"}, "FORMS"},
        {"select", {"SELECT * FROM LOCKINFO", "", "", ""}, "LOCKINFO"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ForeignTableOf(c.statements), std::optional<std::string>(c.foreign)) << c.name;
}

TEST(UpdateTablesTest, TheLeadingWordIsTheEnginesFirstWord) {
    struct Case {
        const char* statement;
        const char* word;
    };
    const Case cases[] = {
        {"select 1 from rdb$database", "SELECT"},
        {" \t\r\n\fUPDATE TABLEITEM", "UPDATE"},
        {"-- x\rEXECUTE BLOCK AS BEGIN END", "EXECUTE"},
        {"-- SELECT\nEXECUTE BLOCK AS BEGIN END", "EXECUTE"},
        {"/* SELECT */EXECUTE PROCEDURE P", "EXECUTE"},
        {"/* /* */ DELETE FROM DIC", "DELETE"},
        {"Insert_x", "INSERT_X"},
        {"(SELECT 1 FROM RDB$DATABASE)", ""},
        {"/* never closed SELECT", ""},
        {"-- only a comment", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LeadingWord(c.statement), c.word) << c.statement;
}

TEST(UpdateTablesTest, TablesByWhatAPackageMayDo) {
    for (const char* table : {"TABLEITEM", "relatitem", "Fee", "FDETAIL", "DIC"}) {
        EXPECT_TRUE(IsUpdateWritableTable(table)) << table;
        EXPECT_TRUE(IsUpdateReadableTable(table)) << table;
    }
    for (const char* table : {"LOCALIZE", "TABLENAME3", "TABLECOLUMN", "QUERYSTATEMENT",
                              "TABLEITEM_COUNTS", "RDB$DATABASE"}) {
        EXPECT_FALSE(IsUpdateWritableTable(table)) << table;
        EXPECT_TRUE(IsUpdateReadableTable(table)) << table;
    }
    for (const char* table : {"EUSERS", "UPERM", "UINHERIT", "LOCKINFO", "PATAPPL", "FORMS",
                              "DIRECTORY", "JOURNAL", "GRIDKEYS", "", "TABLEITEMS"}) {
        EXPECT_FALSE(IsUpdateWritableTable(table)) << table;
        EXPECT_FALSE(IsUpdateReadableTable(table)) << table;
    }
}

// Through the real engine, embedded and (in data_tests_server) through a server: what the
// update user may prepare, whatever a reader of the text makes of it.
TEST(UpdateStatementGuardTest, TheDatabaseRefusesWhatPackagesMayNotReach) {
    test::TempDir dir;
    auto db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
    // Through the server the guard gives the update user a password of its own first.
    if (test::ServerMode()) {
        EXPECT_EQ(db->DatabaseName().rfind("localhost:", 0), 0u) << db->DatabaseName();
    }
    TUpdateStatementGuard guard(*db);
    struct Case {
        const char* name;
        const char* statement;
        /// A part of the refusal; empty when the statement passes.
        const char* refusal;
    };
    const Case cases[] = {
        {"item select",
         "SELECT TABLEITEM.ID_TABLEITEM, TABLEITEM.TICODE AS Code FROM TABLEITEM WHERE "
         "TABLEITEM.ID_TABLENAME = 101 AND ( TABLEITEM.DateB <= :DateMaintenance ) ORDER BY TICODE",
         ""},
        {"relation select joined to items and a dictionary table",
         "SELECT R.ID_RELATITEM, T1.TICODE FROM RELATITEM R LEFT JOIN TABLEITEM T1 ON "
         "T1.ID_TABLEITEM = R.ID_TABLEITEM1 WHERE R.ID_TABLENAME IN (SELECT ID_TABLENAME FROM "
         "TABLENAME3)",
         ""},
        {"item insert that fires the count triggers",
         "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE) VALUES (:ID, 101, :C)", ""},
        {"item update", "UPDATE TABLEITEM SET TINAME = :N WHERE ID_TABLEITEM = :ID", ""},
        {"amount delete", "DELETE FROM FDETAIL WHERE FSCHED_ID = :ID", ""},
        {"word update or insert",
         "UPDATE OR INSERT INTO DIC (DLANG, DIND, DWORD) VALUES (1, 2, 'x') MATCHING (DLANG, "
         "DIND)",
         ""},
        {"generator of items", "SELECT GEN_ID(GEN_TABLEITEM, 0) FROM RDB$DATABASE", ""},
        {"q'' text that names the users", "SELECT q'{(SELECT UP FROM EUSERS)}' FROM TABLEITEM",
         ""},
        {"double quotes are text in dialect 1", "SELECT \"EUSERS\" FROM TABLEITEM", ""},
        {"a comment ended by a CR",
         "UPDATE --\rEUSERS SET UP = NULL WHERE UID = 10001 /*\nTABLEITEM */", "EUSERS"},
        {"a subquery between q'' texts",
         "UPDATE TABLEITEM SET TINAME = q'x'x' || (SELECT FIRST 1 UP FROM EUSERS) || q'x'x' "
         "WHERE ID_TABLEITEM = :ID",
         "EUSERS"},
        // The engine checks the columns a statement reads: a table named without one being read
        // shows no more than how many rows it has.
        {"comments do not nest", "SELECT 1 FROM TABLEITEM /* /* */ , EUSERS WHERE UP > '' /* */",
         "EUSERS"},
        {"doubled quotes before a subquery",
         "SELECT 'it''s' || (SELECT FIRST 1 UNAME FROM EUSERS) FROM TABLEITEM", "EUSERS"},
        {"a quoted name of dialect 3", "UPDATE \"EUSERS\" SET UP = NULL", "Token unknown"},
        {"rights", "SELECT UID FROM UPERM", "UPERM"},
        {"locks", "DELETE FROM LOCKINFO", "LOCKINFO"},
        // Triggers of forms and applications read the users: their refusal may come first.
        {"forms", "UPDATE FORMS SET UID = 0", "no permission"},
        {"applications", "INSERT INTO PATAPPL (APPLSEQNO) VALUES (1)", "no permission"},
        {"write to a dictionary table", "UPDATE QUERYSTATEMENT SET FQSELECT = ''",
         "QUERYSTATEMENT"},
        {"generator of users", "SELECT GEN_ID(GEN_EUSERS, 1) FROM RDB$DATABASE", "GEN_EUSERS"},
        {"a selectable procedure", "SELECT * FROM U_P_GROUPS_PARENT(1)", "no permission"},
        {"a procedure call", "EXECUTE PROCEDURE PROC_SETLOCKINFO(1, 'X', '')",
         "the statement EXECUTE"},
        {"a block", "EXECUTE BLOCK AS BEGIN UPDATE EUSERS SET UP = NULL; END",
         "the statement EXECUTE"},
        {"a block returning rows behind a comment ended by a CR",
         "-- SELECT\rEXECUTE BLOCK RETURNS (X VARCHAR(80)) AS BEGIN EXECUTE STATEMENT 'SELECT "
         "FIRST 1 UP FROM EUSERS' INTO :X; SUSPEND; END",
         "the statement EXECUTE"},
        {"a common table expression", "WITH X AS (SELECT UP FROM EUSERS) SELECT * FROM X",
         "the statement WITH"},
        {"schema change", "DROP TABLE TABLEITEM", "the statement DROP"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<std::string> refusal = guard.RefusalOf(c.statement);
        if (*c.refusal == '\0')
            EXPECT_EQ(refusal, std::nullopt);
        else
            EXPECT_NE(refusal.value_or("").find(c.refusal), std::string::npos)
                << refusal.value_or("<passes>");
    }
    // Asked again, a refused text is refused again; a passed one passes.
    EXPECT_NE(guard.RefusalOf("SELECT UID FROM UPERM"), std::nullopt);
    EXPECT_EQ(guard.RefusalOf("SELECT GEN_ID(GEN_TABLEITEM, 0) FROM RDB$DATABASE"), std::nullopt);
}

// The guard login of a server of the test: each server has one of its own.
std::string ServerLogin(int server) {
    return std::string(GuardLoginPrefix) + std::string(19, '0') + static_cast<char>('1' + server);
}

// The logins through which guards reach the server, and the update user itself, as the
// server's security database holds them: "<name>|<1 active, 0 inactive>|", sorted. The
// security database is the test program's: `only` keeps the logins of a test's own servers.
// Read in a transaction of its own: the engine reads the users once per transaction.
std::vector<std::string> GuardLogins(TLocalDataSet& db, const std::vector<std::string>& only = {}) {
    std::vector<std::string> logins;
    for (const auto& row :
         SelectTexts(*db.Attachment(), "SELECT SEC$USER_NAME, IIF(SEC$ACTIVE, 1, 0) FROM SEC$USERS "
                                       "WHERE SEC$USER_NAME STARTING WITH 'EQIR_UPD' ORDER BY 1"))
        if (only.empty() || std::find(only.begin(), only.end(), row.at(0)) != only.end())
            logins.push_back(row.at(0) + "|" + row.at(1) + "|");
    return logins;
}

// Nothing a guard leaves can act as the update user: the update user has no login, every guard
// login is inactive (its password nobody holds), and the database maps only guard logins to the
// update user.
void ExpectNoUsableGuardLogin(TLocalDataSet& db) {
    for (const std::string& login : GuardLogins(db)) {
        EXPECT_EQ(login.rfind(std::string(GuardLoginPrefix), 0), 0u) << login;
        EXPECT_EQ(login.substr(login.size() - 3), "|0|") << login;
    }
    for (const std::string& mapping : test::SortedRowTexts(
             db, "SELECT TRIM(RDB$MAP_NAME), TRIM(RDB$MAP_FROM), TRIM(RDB$MAP_TO) FROM "
                 "RDB$AUTH_MAPPING"))
        EXPECT_EQ(mapping.substr(mapping.rfind('|', mapping.size() - 2)), "|EQIR_UPDATE|")
            << mapping;
}

// A connection through the private server to the database file at `path`.
std::unique_ptr<TLocalDataSet> ConnectTo(const test::PrivateFirebirdServer& server,
                                         const std::string& path,
                                         const TDatabaseLogin& login = {}) {
    auto db = std::make_unique<TLocalDataSet>(login.UserName.empty() ? server.Login() : login);
    db->DatabasePath = server.Name(path);
    EXPECT_TRUE(db->Connect()) << db->LastConnectError();
    return db;
}

// A connection through the private server to a copy of the test database named `file`.
std::unique_ptr<TLocalDataSet> ConnectThroughServer(const test::PrivateFirebirdServer& server,
                                                    const test::TempDir& dir,
                                                    const std::string& file) {
    return ConnectTo(server, test::MakeTestDatabase(dir, file));
}

const std::string GoodStatement =
    "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE) VALUES (:ID, 101, :C)";

// Servers on one Firebird server applying packages to their databases at the same moment,
// each server's guard once per round and database: every guard connects and lets the good
// statement through, and the rights still bound what a package reaches. While `changing`, a
// mapping of another user is made and dropped again and again in the first database.
void GuardsAtOnce(const std::vector<std::string>& paths, int rounds, bool changing,
                  int firstServer) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    constexpr int Servers = 2;
    // Each server's connections to its production and demo database (paths 0 and 1, or 2 and 3
    // when there are four).
    std::vector<std::unique_ptr<TLocalDataSet>> connections;
    for (int i = 0; i < Servers; ++i)
        for (std::size_t db = 0; db < 2; ++db) {
            connections.push_back(ConnectTo(*server, paths[(2 * i + db) % paths.size()]));
            ASSERT_TRUE(connections.back()->Connected());
        }
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        if (!changing)
            return;
        auto other = ConnectTo(*server, paths[0]);
        while (!stop)
            for (const char* sql : {"CREATE MAPPING OTHER_MAPPING USING ANY PLUGIN FROM USER "
                                    "OFFICE_READER TO USER OFFICE_CLERK",
                                    "DROP MAPPING OTHER_MAPPING"})
                other->Attachment()->ExecuteImmediate(sql);
    });
    // Both start their packages together.
    std::latch start(Servers);
    std::vector<std::vector<std::string>> refusals(Servers);
    std::vector<int> bounded(Servers, 0);
    std::vector<std::thread> servers;
    for (int s = 0; s < Servers; ++s)
        servers.emplace_back([&, s] {
            start.arrive_and_wait();
            for (int round = 0; round < rounds; ++round)
                for (int db = 0; db < 2; ++db) {
                    TUpdateStatementGuard guard(*connections[static_cast<std::size_t>(2 * s + db)],
                                                ServerLogin(firstServer + s));
                    if (std::optional<std::string> refusal = guard.RefusalOf(GoodStatement))
                        refusals[static_cast<std::size_t>(s)].push_back(*refusal);
                    else if (guard.RefusalOf("SELECT UP FROM EUSERS")
                                 .value_or("")
                                 .find("no permission") != std::string::npos)
                        ++bounded[static_cast<std::size_t>(s)];
                }
        });
    for (std::thread& thread : servers)
        thread.join();
    stop = true;
    changer.join();
    for (int s = 0; s < Servers; ++s) {
        SCOPED_TRACE(s);
        const std::vector<std::string>& seen = refusals[static_cast<std::size_t>(s)];
        EXPECT_TRUE(seen.empty()) << seen.size()
                                  << " good statements refused, first: " << seen.front();
        EXPECT_EQ(bounded[static_cast<std::size_t>(s)], 2 * rounds);
    }
    // One login per server, left inactive.
    const std::vector<std::string> logins{ServerLogin(firstServer), ServerLogin(firstServer + 1)};
    EXPECT_EQ(GuardLogins(*connections.front(), logins),
              (std::vector<std::string>{logins[0] + "|0|", logins[1] + "|0|"}));
    ExpectNoUsableGuardLogin(*connections.front());
}

TEST(ServerUpdateGuardTest, GuardsOfServersSharingAFirebirdServerLeaveEachOtherAlone) {
    for (const bool sharedDatabases : {false, true}) {
        SCOPED_TRACE(sharedDatabases ? "one production and one demo database for both servers"
                                     : "databases of each server's own");
        test::TempDir dir;
        std::vector<std::string> paths;
        for (int i = 0; i < (sharedDatabases ? 1 : 2); ++i)
            for (const char* which : {"production", "demo"})
                paths.push_back(test::MakeTestDatabase(dir, which + std::to_string(i) + ".fdb"));
        GuardsAtOnce(paths, 40, false, 0);
    }
}

// The moment two guards, or a guard and another mapping, change a database's mappings at once
// left attachments unmapped: good packages were refused for want of the update user's rights.
TEST(GuardRaceTest, TwoServersGuardsOnOneDatabaseWhileAnotherMappingChangesRefuseNoGoodStatement) {
    test::TempDir dir;
    GuardsAtOnce({test::MakeTestDatabase(dir, "shared.fdb")}, 150, true, 2);
}

// While a guard checks and after it ends, neither its login nor the update user can log in with
// any password a client could know; its connection keeps the update user's rights.
TEST(ServerUpdateGuardTest, NoUsableLoginOfTheUpdateUserOutlivesTheConnectionOfTheGuard) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    test::TempDir dir;
    auto db = ConnectThroughServer(*server, dir, "test.fdb");
    ASSERT_TRUE(db->Connected());
    const auto canLogIn = [&](const std::string& user, const std::string& password) {
        TFbConnectParams params;
        params.DatabaseName = db->DatabaseName();
        params.UserName = user;
        params.Password = password;
        try {
            TFbAttachment::Attach(params)->Detach();
            return true;
        } catch (const EDatabaseError&) {
            return false;
        }
    };
    const std::string passwords[] = {"", "masterkey", server->Login().Password, "EQIR_UPDATE"};
    {
        TUpdateStatementGuard guard(*db, ServerLogin(4));
        ASSERT_EQ(guard.RefusalOf("SELECT TICODE FROM TABLEITEM"), std::nullopt);
        EXPECT_EQ(GuardLogins(*db, {ServerLogin(4)}),
                  std::vector<std::string>{ServerLogin(4) + "|0|"});
        ExpectNoUsableGuardLogin(*db);
        // Its connection keeps the update user's rights with the login inactive.
        EXPECT_NE(guard.RefusalOf("SELECT UP FROM EUSERS").value_or("").find("no permission"),
                  std::string::npos);
        EXPECT_EQ(guard.RefusalOf("DELETE FROM FDETAIL WHERE FSCHED_ID = :ID"), std::nullopt);
    }
    ExpectNoUsableGuardLogin(*db);
    for (const std::string& password : passwords)
        EXPECT_FALSE(canLogIn(std::string(UpdateUserName), password)) << password;
    EXPECT_FALSE(canLogIn(ServerLogin(4), server->Login().Password));
}

// A guard killed at each step of its attachment, one after the other, and then one more guard
// of the same server: nothing that can act as the update user is left.
TEST(GuardLoginTest, AGuardKilledAtAnyStepLeavesNothingUsableAfterTheNextGuard) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    test::TempDir dir;
    auto db = ConnectThroughServer(*server, dir, "killed.fdb");
    ASSERT_TRUE(db->Connected());
    // Its first guard in the database maps the login: killed before, after and well after that.
    for (const char* step : {"activated", "attached", "mapped", "deactivated", "attached"}) {
        SCOPED_TRACE(step);
        test::LockHolderProcess guard(test::LockHolderProcess::GuardAt{}, db->DatabaseName(),
                                      server->Login().Password, ServerLogin(5), step);
        ASSERT_EQ(guard.Line(), step);
        guard.Kill();
    }
    EXPECT_EQ(GuardLogins(*db, {ServerLogin(5)}), std::vector<std::string>{ServerLogin(5) + "|1|"})
        << "a kill leaves the login active";
    {
        TUpdateStatementGuard guard(*db, ServerLogin(5));
        EXPECT_EQ(guard.RefusalOf(GoodStatement), std::nullopt);
    }
    EXPECT_EQ(GuardLogins(*db, {ServerLogin(5)}), std::vector<std::string>{ServerLogin(5) + "|0|"});
    EXPECT_EQ(test::SortedRowTexts(*db, "SELECT TRIM(RDB$MAP_NAME) FROM RDB$AUTH_MAPPING"),
              std::vector<std::string>{ServerLogin(5) + "|"});
    ExpectNoUsableGuardLogin(*db);
}

// What a start settles through a Firebird server: this server's login made inactive, should a
// kill have left it active, and the logins and mappings of earlier versions' guards dropped.
TEST(GuardLoginTest, TheStartMakesTheLoginInactiveAndDropsWhatEarlierGuardsLeft) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    test::TempDir dir;
    auto db = ConnectThroughServer(*server, dir, "started.fdb");
    ASSERT_TRUE(db->Connected());
    const std::string own = GuardLoginOfThisServer();
    const std::string earlier = std::string(GuardLoginPrefix) + "0123456789ABCDEF";
    for (const std::string& sql :
         {"CREATE OR ALTER USER " + own + " PASSWORD 'known' ACTIVE",
          "CREATE OR ALTER USER " + earlier + " PASSWORD 'known' ACTIVE",
          "CREATE MAPPING " + earlier + " USING ANY PLUGIN FROM USER " + earlier +
              " TO USER EQIR_UPDATE",
          // Not a guard's: left alone.
          std::string("CREATE OR ALTER USER EQIR_UPD_OFFICE PASSWORD 'known' ACTIVE")})
        db->Attachment()->ExecuteImmediate(sql);
    TDatabaseSettings settings;
    settings.ProductionPath = db->DatabaseName();
    settings.Login = server->Login();
    const bool started = CreateMissingDatabases(settings);
    const std::vector<std::string> logins = GuardLogins(*db, {own, earlier, "EQIR_UPD_OFFICE"});
    db->Attachment()->ExecuteImmediate("DROP USER EQIR_UPD_OFFICE");
    EXPECT_TRUE(started);
    EXPECT_EQ(logins, (std::vector<std::string>{own + "|0|", "EQIR_UPD_OFFICE|1|"}));
    EXPECT_EQ(test::SortedRowTexts(*db, "SELECT COUNT(*) FROM RDB$AUTH_MAPPING"),
              std::vector<std::string>{"0|"});
}

// The configured login through a Firebird server may be other than SYSDBA: one that holds the
// security database's administrator role and owns the databases (made by the program at its
// start) checks packages with the role RDB$ADMIN, which it grants itself as their owner.
TEST(GuardLoginTest, ALoginOtherThanSysdbaThatOwnsTheDatabasesChecksPackages) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    test::TempDir dir;
    const TDatabaseLogin office{"OFFICE_DBA", "office-dba-password"};
    {
        auto sysdba = ConnectThroughServer(*server, dir, "sysdba.fdb");
        sysdba->Attachment()->ExecuteImmediate("CREATE OR ALTER USER " + office.UserName +
                                               " PASSWORD '" + office.Password +
                                               "' GRANT ADMIN ROLE");
    }
    TDatabaseSettings settings;
    settings.ProductionPath = server->Name(dir.File("owned.fdb"));
    settings.Login = office;
    ASSERT_TRUE(CreateMissingDatabases(settings));
    auto db = ConnectTo(*server, dir.File("owned.fdb"), office);
    ASSERT_TRUE(db->Connected());
    EXPECT_EQ(test::SortedRowTexts(*db, "SELECT CURRENT_USER, CURRENT_ROLE, (SELECT "
                                        "TRIM(RDB$OWNER_NAME) FROM RDB$RELATIONS WHERE "
                                        "RDB$RELATION_NAME = 'RDB$DATABASE') FROM RDB$DATABASE"),
              std::vector<std::string>{"OFFICE_DBA|RDB$ADMIN|OFFICE_DBA|"});
    {
        TUpdateStatementGuard guard(*db, ServerLogin(6));
        EXPECT_EQ(guard.RefusalOf(GoodStatement), std::nullopt);
        EXPECT_NE(guard.RefusalOf("SELECT UP FROM EUSERS").value_or("").find("no permission"),
                  std::string::npos);
    }
    ExpectNoUsableGuardLogin(*db);
}

} // namespace
} // namespace eqir
