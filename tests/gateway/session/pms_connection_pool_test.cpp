// The gateway's idle database connections: a kept one serves the next request without a new
// attach, and one that broke or still holds something of its request is never handed out. Its
// prepared statements serve the later requests too.

#include "data/local_query.h"
#include "gateway/session/pms_connection_pool.h"
#include "gateway/support/gateway_fixture.h"
#include "gateway/support/gateway_seed.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

namespace eqir {
namespace {

/// A context variable of the connection ("CURRENT_CONNECTION", "CURRENT_TRANSACTION").
int ContextValue(TLocalDataSet& db, const std::string& variable) {
    auto q = db.NewQuery();
    q->SetSQL("SELECT " + variable + " FROM RDB$DATABASE");
    q->Open();
    const int id = q->Fields(0).AsInteger();
    q->Close();
    return id;
}

int ConnectionId(TLocalDataSet& db) { return ContextValue(db, "CURRENT_CONNECTION"); }

int CurrentTransactionOf(TLocalDataSet& db) { return ContextValue(db, "CURRENT_TRANSACTION"); }

class ConnectionPoolTest : public test::GatewayFixture {
protected:
    ConnectionPoolTest() { test::SetManagement(*db, false); }

    /// Ends another connection from the fixture's own, as an administrator or a restart would.
    void Kill(int connectionId) {
        ASSERT_TRUE(db->ExecSQL("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = :I",
                                {{"I", Variant(connectionId)}}));
    }
    /// Ids of the database's connections other than the fixture's.
    std::set<int> OtherConnections() {
        std::set<int> ids;
        auto q = db->NewQuery();
        q->SetSQL("SELECT MON$ATTACHMENT_ID FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID <> CURRENT_CONNECTION "
                  "AND MON$SYSTEM_FLAG = 0");
        q->Open();
        for (; !q->Eof(); q->Next())
            ids.insert(q->Fields(0).AsInteger());
        q->Close();
        db->DefaultTransaction().Commit();
        return ids;
    }

    /// Ids of the statements the connection has prepared, as the server lists them.
    std::set<int> StatementsOf(int connectionId) {
        std::set<int> ids;
        auto q = db->NewQuery();
        q->SetSQL("SELECT MON$STATEMENT_ID FROM MON$STATEMENTS WHERE MON$ATTACHMENT_ID = :I");
        q->ParamByName("I").SetAsInteger(connectionId);
        q->Open();
        for (; !q->Eof(); q->Next())
            ids.insert(q->Fields(0).AsInteger());
        q->Close();
        db->DefaultTransaction().Commit();
        return ids;
    }

    /// The oldest transaction the engine still counts as active, read fresh.
    int OldestActive() {
        db->DefaultTransaction().Commit();
        auto q = db->NewQuery();
        q->SetSQL("SELECT MON$OLDEST_ACTIVE FROM MON$DATABASE");
        q->Open();
        const int id = q->Fields(0).AsInteger();
        q->Close();
        db->DefaultTransaction().Commit();
        return id;
    }

    TPMSConnectionPool pool{8};
    const TDatabaseLogin login = test::TestLogin();
};

TEST_F(ConnectionPoolTest, AKeptConnectionServesTheNextTakeWithoutANewAttach) {
    auto first = pool.Take(login);
    ASSERT_TRUE(TPMSConnectionPool::Open(*first, demoPath));
    const int id = ConnectionId(*first);
    TLocalDataSet* const object = first.get();
    pool.Give(std::move(first));
    EXPECT_EQ(pool.Idle(), 1u);

    auto again = pool.Take(login);
    EXPECT_EQ(again.get(), object);
    EXPECT_EQ(pool.Idle(), 0u);
    // While it is out, another Take gets a connection of its own.
    auto other = pool.Take(login);
    EXPECT_NE(other.get(), object);
    EXPECT_FALSE(other->Connected());
    ASSERT_TRUE(TPMSConnectionPool::Open(*again, demoPath));
    EXPECT_EQ(ConnectionId(*again), id);

    // Another database or another login never gets it.
    pool.Give(std::move(again));
    const std::string elsewhere = test::MakeTestDatabase(root, "other.fdb");
    auto moved = pool.Take(login);
    ASSERT_TRUE(TPMSConnectionPool::Open(*moved, elsewhere));
    EXPECT_EQ(moved->DatabasePath, elsewhere);
    EXPECT_NE(ConnectionId(*moved), id);
    pool.Give(std::move(moved));
    auto stranger = pool.Take({login.UserName + "x", login.Password});
    EXPECT_FALSE(stranger->Connected());
}

TEST_F(ConnectionPoolTest, ABrokenConnectionIsNotHandedOutAgain) {
    // Broken while idle: the next Open finds out and attaches anew.
    auto db1 = pool.Take(login);
    ASSERT_TRUE(TPMSConnectionPool::Open(*db1, demoPath));
    const int id = ConnectionId(*db1);
    pool.Give(std::move(db1));
    ASSERT_EQ(pool.Idle(), 1u);
    Kill(id);
    auto db2 = pool.Take(login);
    ASSERT_TRUE(TPMSConnectionPool::Open(*db2, demoPath));
    const int replaced = ConnectionId(*db2);
    EXPECT_NE(replaced, id);

    // Broken while out: it is not kept.
    Kill(replaced);
    pool.Give(std::move(db2));
    EXPECT_EQ(pool.Idle(), 0u);
}

TEST_F(ConnectionPoolTest, AKeptConnectionReadsInOneTransactionThatHoldsNothingBack) {
    auto connection = pool.Take(login);
    ASSERT_TRUE(TPMSConnectionPool::Open(*connection, demoPath));
    const TLocalDataSet* kept = connection.get();
    const int transaction = CurrentTransactionOf(*connection);
    pool.Give(std::move(connection));
    // Committed by another connection meanwhile: the next request sees it, in the same transaction.
    test::InsertTestForm(*db, {.FormID = 901, .RefNo = "NEW", .Status = 'F'});
    connection = pool.Take(login);
    ASSERT_EQ(connection.get(), kept);
    ASSERT_TRUE(TPMSConnectionPool::Open(*connection, demoPath));
    EXPECT_EQ(CurrentTransactionOf(*connection), transaction);
    const auto refNo = [&] {
        auto q = connection->NewQuery();
        q->SetSQL("SELECT p.REFNO FROM FORMS f JOIN PATAPPL p ON p.APPLSEQNO = f.APPLSEQNO WHERE f.FORMID = 901");
        q->Open();
        return q->Eof() ? std::string("(none)") : q->Fields(0).AsString();
    };
    EXPECT_EQ(refNo(), "NEW");
    ASSERT_TRUE(db->ExecSQL(
        "UPDATE PATAPPL SET REFNO = 'NEWER' WHERE APPLSEQNO = (SELECT APPLSEQNO FROM FORMS WHERE FORMID = 901)"));
    EXPECT_EQ(refNo(), "NEWER");
    // It holds back no other transaction: the oldest active one moves past it.
    EXPECT_GT(OldestActive(), transaction);

    // Renewed once it has served its share of requests (one given back so far).
    for (unsigned served = 2; served < TPMSConnectionPool::RequestsPerReadTransaction; ++served) {
        pool.Give(std::move(connection));
        connection = pool.Take(login);
        ASSERT_TRUE(TPMSConnectionPool::Open(*connection, demoPath));
    }
    ASSERT_EQ(connection.get(), kept);
    EXPECT_EQ(CurrentTransactionOf(*connection), transaction);
    pool.Give(std::move(connection));
    connection = pool.Take(login);
    ASSERT_EQ(connection.get(), kept);
    EXPECT_NE(CurrentTransactionOf(*connection), transaction);
}

TEST_F(ConnectionPoolTest, OnlyCleanConnectionsAreKept) {
    struct Case {
        const char* Name;
        std::function<void(TLocalDataSet&)> Leave;
        bool Kept;
    };
    const Case cases[] = {
        {"clean after reading", [](TLocalDataSet& c) { ConnectionId(c); }, true},
        {"write transaction open", [](TLocalDataSet& c) { c.StartTransaction(); }, false},
        {"record lock held", [](TLocalDataSet& c) { ASSERT_TRUE(c.SetLockInfo(77, "FORMS", "", "held")); }, false},
        {"export rows left", [](TLocalDataSet& c) {
             ASSERT_TRUE(c.ExecSQL("INSERT INTO Backup (FORMID) VALUES (1)"));
         }, false},
        {"closed", [](TLocalDataSet& c) { c.Disconnect(); }, false},
    };
    for (const Case& c : cases) {
        TPMSConnectionPool own(8);
        auto connection = own.Take(login);
        ASSERT_TRUE(TPMSConnectionPool::Open(*connection, demoPath)) << c.Name;
        c.Leave(*connection);
        own.Give(std::move(connection));
        EXPECT_EQ(own.Idle(), c.Kept ? 1u : 0u) << c.Name;
    }
    // Never more than the capacity; none at all with 0.
    for (const std::size_t capacity : {0u, 2u}) {
        TPMSConnectionPool own(capacity);
        std::vector<std::unique_ptr<TLocalDataSet>> out;
        for (int i = 0; i < 3; ++i) {
            out.push_back(own.Take(login));
            ASSERT_TRUE(TPMSConnectionPool::Open(*out.back(), demoPath));
        }
        for (auto& connection : out)
            own.Give(std::move(connection));
        EXPECT_EQ(own.Idle(), capacity);
    }
}

/// The backup rows of one form a query of `db` sees.
int BackupRows(TLocalDataSet& db, int formId) {
    auto q = db.NewQuery();
    q->SetSQL("SELECT COUNT(*) FROM Backup WHERE FormID = :F");
    q->ParamByName("F").SetAsInteger(formId);
    q->Open();
    return q->Fields(0).AsInteger();
}

TEST_F(ConnectionPoolTest, AKeptStatementServesTheNextQueryOfItsTextInThatQuerysTransaction) {
    auto conn = pool.Take(login);
    ASSERT_TRUE(TPMSConnectionPool::Open(*conn, demoPath));
    const std::size_t before = conn->KeptStatements();
    EXPECT_EQ(BackupRows(*conn, 7), 0);
    ASSERT_EQ(conn->KeptStatements(), before + 1) << "the closed query left its statement";
    const std::set<int> prepared = StatementsOf(ConnectionId(*conn));

    // Taken again inside a write transaction: it sees that transaction's own rows, then none
    // once they are rolled back; the server lists no statement prepared for it anew.
    conn->StartTransaction();
    ASSERT_TRUE(conn->ExecSQL("INSERT INTO Backup (FormID) VALUES (7)"));
    EXPECT_EQ(BackupRows(*conn, 7), 1);
    conn->Rollback();
    EXPECT_EQ(BackupRows(*conn, 7), 0);
    ASSERT_TRUE(db->ExecSQL("INSERT INTO Backup (FormID) VALUES (8)"));
    EXPECT_EQ(BackupRows(*conn, 8), 1) << "its parameter is bound anew";
    const std::set<int> now = StatementsOf(ConnectionId(*conn));
    for (int id : prepared)
        EXPECT_EQ(now.count(id), 1u) << "statement " << id << " was dropped";

    // Two open queries of one text never share a statement.
    auto first = conn->NewQuery(), second = conn->NewQuery();
    for (auto* q : {first.get(), second.get()})
        q->SetSQL("SELECT FormID FROM Backup WHERE FormID = :F");
    first->ParamByName("F").SetAsInteger(8);
    first->Open();
    second->ParamByName("F").SetAsInteger(9);
    second->Open();
    EXPECT_FALSE(first->Eof());
    EXPECT_EQ(first->Fields(0).AsInteger(), 8);
    EXPECT_TRUE(second->Eof());
    first.reset();
    second.reset();

    // The store is bounded, and emptied with the connection; a query after that prepares anew.
    conn->KeepStatements(2);
    EXPECT_EQ(conn->KeptStatements(), 2u);
    conn->Disconnect();
    EXPECT_EQ(conn->KeptStatements(), 0u);
    ASSERT_TRUE(conn->Reconnect());
    EXPECT_EQ(BackupRows(*conn, 8), 1);
    // None is kept by a connection set to keep none.
    TLocalDataSet plain(login);
    plain.KeepStatements(0);
    plain.DatabasePath = demoPath;
    ASSERT_TRUE(plain.Connect());
    EXPECT_EQ(BackupRows(plain, 8), 1);
    EXPECT_EQ(plain.KeptStatements(), 0u);
}

TEST_F(ConnectionPoolTest, GatewayRequestsShareOneConnectionAndSurviveItsLoss) {
    test::InsertGatewayPerson(*db, {.Uid = 70001, .Name = "anna", .Password = "secret", .Rights = test::ViewAllRights});
    test::InsertProcedure(*db, 1, 1, 1, "EP1001");
    test::InsertTestFolder(*db, 60001, 0, "Client A");
    test::InsertTestForm(*db, {.FormID = 101, .RefNo = "D1", .Status = 'F', .Folder = 60001});
    const auto ask = [&] {
        const test::TPMSReply reply =
            PostSoap("information", Meta("anna", "secret", "<information><application_id>101</application_id></information>"));
        EXPECT_EQ(reply.Status, 200);
        // Named in the answer: the request logged in and read the application.
        EXPECT_NE(reply.Response.find("application_ID=\"101\""), std::string::npos) << reply.Response;
    };
    // A finished session is off the list before its object, which gives the connection back, goes.
    const auto settled = [&] { return test::WaitUntil([&] { return sessions.Count() == 0 && gateway->Connections.Idle() == 1; }); };
    // A connection that was closed can stay listed for a moment after it went (the server ends
    // it asynchronously): the counts below wait for the list to settle, a second kept connection
    // never does.
    const auto settledOn = [&](auto condition) {
        std::set<int> ids;
        EXPECT_TRUE(test::WaitUntil([&] { return condition(ids = OtherConnections()); })) << ids.size();
        return ids;
    };
    ask();
    ASSERT_TRUE(settled());
    const std::set<int> afterFirst = settledOn([](const std::set<int>& ids) { return ids.size() == 1; });
    ASSERT_EQ(afterFirst.size(), 1u);
    // The statements a request prepared serve the next ones (the first request's login is the
    // only one that checks the password itself).
    ask();
    ASSERT_TRUE(settled());
    const std::set<int> prepared = StatementsOf(*afterFirst.begin());
    EXPECT_GE(prepared.size(), 5u);
    ask();
    ASSERT_TRUE(settled());
    EXPECT_EQ(OtherConnections(), afterFirst) << "the later requests attached anew";
    EXPECT_EQ(StatementsOf(*afterFirst.begin()), prepared) << "the later requests prepared their statements anew";

    Kill(*afterFirst.begin());
    ask();
    ASSERT_TRUE(settled());
    const int lost = *afterFirst.begin();
    const std::set<int> afterLoss =
        settledOn([&](const std::set<int>& ids) { return ids.size() == 1 && ids.count(lost) == 0; });
    EXPECT_EQ(afterLoss.size(), 1u);
    EXPECT_EQ(afterLoss.count(lost), 0u);
}

} // namespace
} // namespace eqir
