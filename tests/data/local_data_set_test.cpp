/*
 * Tests the local data set, the connection object that owns a read-only default transaction, an
 * edit transaction, the queries made from it, and a store of prepared statements kept for reuse
 * across queries. The fixture creates a fresh test database in a temporary folder and connects to
 * it; `ReadCommitted` looks through a second connection so only committed data is counted.
 * Failures to connect, to run a statement or to number a row are reported through return values
 * and `LastConnectError`, not exceptions. Queries follow the edit transaction while it is active
 * and close when it ends. Kept statements survive transactions but are dropped on disconnect and
 * after schema changes.
 */
#include "data/full_query.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "support/child_process.h"
#include "support/database/firebird_server.h"
#include "support/database/test_database.h"
#include "support/net/scripted_proxy.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace eqir {
namespace {

using test::ConnectTestDatabase;
using test::MakeTestDatabase;
using test::TempDir;

// Members are built in declaration order: the folder, then the database file inside it, then the
// connection to that file.
class LocalDataSetTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = MakeTestDatabase(dir);
    std::unique_ptr<TLocalDataSet> db = ConnectTestDatabase(path);

    // Reads one value through a fresh connection, so only committed data is seen.
    std::string ReadCommitted(const std::string& sql) {
        auto other = ConnectTestDatabase(path);
        auto q = other->NewQuery();
        q->SetSQL(sql);
        q->Open();
        return q->Eof() ? "<none>" : q->Fields(0).AsString();
    }
};

TEST_F(LocalDataSetTest, ExistingFileConnectsAndMissingFileFailsWithoutRaising) {
    EXPECT_TRUE(db->Connected());
    const std::string& used = db->DatabaseName();
    // The name actually used is either the plain file path or the same path prefixed with
    // "localhost:".
    EXPECT_TRUE(used == path || used == "localhost:" + path) << used;
    // With a server listening, the "localhost:" name is the one that opens.
    if (test::ServerMode()) {
        EXPECT_EQ(used, "localhost:" + path);
    }

    // Connecting to a missing file returns false without raising, leaves `ConnectedOnce` unset,
    // and puts the file name in the error text.
    TLocalDataSet missing(test::TestLogin());
    missing.DatabasePath = dir.File("absent.fdb");
    EXPECT_FALSE(missing.Connect());
    EXPECT_FALSE(missing.Connected());
    EXPECT_FALSE(missing.ConnectedOnce);
    EXPECT_NE(missing.LastConnectError().find("absent.fdb"), std::string::npos)
        << missing.LastConnectError();
}

TEST_F(LocalDataSetTest, FileThatIsNoDatabaseFailsCleanly) {
    TLocalDataSet bad(test::TestLogin());
    // Sixteen KiB of one repeated letter, which is not a database file. The later calls on the
    // unconnected set return -1 and false rather than raising.
    bad.DatabasePath = dir.Write("bad.fdb", std::string(16384, 'x'));
    EXPECT_FALSE(bad.Connect());
    EXPECT_FALSE(bad.LastConnectError().empty());
    EXPECT_EQ(bad.GetNextID("PATAPPL"), -1);
    EXPECT_FALSE(bad.ExecSQL("DELETE FROM BACKUP"));
}

TEST_F(LocalDataSetTest, DatabaseHeldByAnotherProcessFailsCleanly) {
    // The fixture's connection lets go of the file so the child process can open it.
    db->Disconnect();
    // Another program opens the file embedded and holds it until told to stop. The wait is a
    // script of its own: isql ends a statement at every ";", so a loop cannot stand inline.
    const std::string wait = dir.Write("wait.sh", "touch " + dir.File("ready") + "\nwhile [ ! -e " +
                                                      dir.File("stop") + " ]; do sleep 0.05; done\n");
    // The isql script connects to the plain path, so it opens the file embedded, then runs the
    // waiting shell script while it holds the file.
    const std::string script = dir.Write("hold.sql", "CONNECT '" + path +
                                                         "' USER 'SYSDBA' PASSWORD 'x';\nSHELL sh " +
                                                         wait + ";\n");
    test::TChildSetup onPath;
    onPath.SearchPath = true;
    const pid_t pid = test::StartChild({"isql-fb", "-q", "-i", script}, onPath);
    // Nothing is tried until the child reports that it holds the file.
    ASSERT_TRUE(test::WaitUntil([&] { return std::filesystem::exists(dir.File("ready")); }));

    TLocalDataSet other(test::TestLogin());
    other.DatabasePath = path;
    // Opening a file held by another process fails, and the error mentions a lock.
    EXPECT_FALSE(other.Connect());
    EXPECT_NE(other.LastConnectError().find("lock"), std::string::npos) << other.LastConnectError();

    // Creating "stop" ends the wait loop, so isql ends and lets go of the file; after that,
    // reconnecting succeeds.
    dir.Write("stop", "");
    test::WaitChildExit(pid);
    EXPECT_TRUE(other.Reconnect());
}

TEST_F(LocalDataSetTest, ConnectedOnceKeepsConnectFromReopening) {
    EXPECT_TRUE(db->ConnectedOnce);
    EXPECT_TRUE(db->Connect());
    db->Disconnect();
    EXPECT_TRUE(db->ConnectedOnce);
    // Once a connection has succeeded, `Connect` returns true from the flag even though nothing is
    // open. Only `Reconnect` opens the connection again.
    EXPECT_TRUE(db->Connect());    // answers from the flag ...
    EXPECT_FALSE(db->Connected()); // ... and leaves the connection closed
    EXPECT_TRUE(db->Reconnect());
    EXPECT_TRUE(db->Connected());
}

TEST_F(LocalDataSetTest, QueriesFollowTheEditTransactionWhileItIsActive) {
    auto before = db->NewQuery();
    // A query made outside an edit transaction gets the default transaction.
    EXPECT_EQ(before->Transaction(), &db->DefaultTransaction());
    db->StartTransaction();
    // Starting, committing or rolling back twice is harmless.
    db->StartTransaction(); // no error when already active
    EXPECT_TRUE(db->InTransaction());
    auto during = db->NewQuery();
    EXPECT_EQ(during->Transaction(), &db->EditTransaction());
    // The rule is applied again on open: the older query moves to Edit as well.
    before->SetSQL("SELECT UID FROM EUSERS WHERE UID = 0");
    before->Open();
    EXPECT_EQ(before->Transaction(), &db->EditTransaction());
    db->Commit();
    db->Commit(); // no error when not active
    db->Rollback();
    EXPECT_FALSE(db->InTransaction());
}

// A commit closes every query of the edit transaction, plain and full queries alike.
TEST_F(LocalDataSetTest, EndingTheEditTransactionClosesItsQueries) {
    db->StartTransaction();
    auto edit = db->NewQuery();
    edit->SetSQL("SELECT UID FROM EUSERS");
    edit->Open();
    auto full = db->NewFullQuery();
    full->SetSelectSQL("SELECT UID FROM EUSERS");
    full->Open();
    db->Commit();
    EXPECT_FALSE(edit->Active());
    EXPECT_FALSE(full->Active());
    // A query of the Default transaction stays open through it.
    auto plain = db->NewQuery();
    plain->SetSQL("SELECT UID FROM EUSERS ORDER BY UID");
    plain->Open();
    db->StartTransaction();
    db->Rollback();
    ASSERT_TRUE(plain->Active());
    int rows = 0;
    for (; !plain->Eof(); plain->Next())
        ++rows;
    // Still active after the rollback, the default-transaction query reads all of EUSERS, which
    // holds more than 70 rows in the test database.
    EXPECT_GT(rows, 70);
}

TEST_F(LocalDataSetTest, DefaultTransactionIsReadOnly) {
    auto q = db->NewQuery();
    q->SetSQL("INSERT INTO BACKUP (FORMID) VALUES (1)");
    // A query's own `ExecSQL` raises here, while the data set's `ExecSQL` returns false when a
    // statement fails.
    EXPECT_THROW(q->ExecSQL(), EDatabaseError);
}

TEST_F(LocalDataSetTest, ExecSQLOutsideATransactionCommitsItsOwn) {
    // With no edit transaction active, `ExecSQL` runs and commits in a transaction of its own, so
    // another connection sees the row at once.
    EXPECT_TRUE(db->ExecSQL("INSERT INTO BACKUP (FORMID) VALUES (7)"));
    EXPECT_FALSE(db->InTransaction());
    EXPECT_EQ(ReadCommitted("SELECT COUNT(*) FROM BACKUP"), "1");
    // The failed statement returns false and leaves no transaction open.
    EXPECT_FALSE(db->ExecSQL("INSERT INTO NO_SUCH_TABLE (X) VALUES (1)"));
    EXPECT_FALSE(db->InTransaction());
}

TEST_F(LocalDataSetTest, ExecSQLInsideATransactionLeavesItToTheCaller) {
    db->StartTransaction();
    EXPECT_TRUE(db->ExecSQL("INSERT INTO BACKUP (FORMID) VALUES (1)"));
    EXPECT_TRUE(db->InTransaction());
    // Nothing is committed yet, so a fresh connection still sees no rows.
    EXPECT_EQ(ReadCommitted("SELECT COUNT(*) FROM BACKUP"), "0");
    // A failing statement neither commits nor rolls back the caller's work.
    EXPECT_FALSE(db->ExecSQL("INSERT INTO BACKUP (NO_SUCH_COLUMN) VALUES (2)"));
    EXPECT_TRUE(db->InTransaction());
    db->Commit();
    EXPECT_EQ(ReadCommitted("SELECT COUNT(*) FROM BACKUP"), "1");

    // The rollback takes back the delete, so the committed row remains.
    db->StartTransaction();
    EXPECT_TRUE(db->ExecSQL("DELETE FROM BACKUP"));
    db->Rollback();
    EXPECT_EQ(ReadCommitted("SELECT COUNT(*) FROM BACKUP"), "1");
}

TEST_F(LocalDataSetTest, QuotesAndSqlInValuesAreStoredUnchanged) {
    // Quotes, a statement terminator, SQL text, CR LF, a marker-like `:param` and UTF-8 bytes are
    // all bound as one parameter value.
    const std::string nasty = "O'Brien'); DROP TABLE EUSERS; --\r\n\"x\" :param \xc3\xa4";
    // The value is bound as "refno" although the text says `:REFNO`; parameter names match
    // regardless of case.
    ASSERT_TRUE(db->ExecSQL("INSERT INTO PATAPPL (APPLSEQNO, REFNO) VALUES (:ID, :REFNO)",
                            {{"ID", Variant(5)}, {"refno", Variant(nasty)}}));
    auto q = db->NewQuery();
    q->SetSQL("SELECT REFNO FROM PATAPPL WHERE REFNO = :REFNO");
    q->ParamByName("REFNO").SetAsString(nasty);
    q->Open();
    ASSERT_FALSE(q->Eof());
    EXPECT_EQ(q->FieldByName("refno").AsString(), nasty);
    // EUSERS still has its row, so nothing inside the value ran as SQL.
    EXPECT_EQ(ReadCommitted("SELECT COUNT(*) FROM EUSERS WHERE UID = 10001"), "1");
}

TEST_F(LocalDataSetTest, ValuesThatDoNotFitOrUnnamedMarkersAreRefused) {
    // REFNO takes 64 characters, so 65 are refused with false.
    EXPECT_FALSE(db->ExecSQL("INSERT INTO PATAPPL (APPLSEQNO, REFNO) VALUES (1, :R)",
                             {{"R", Variant(std::string(65, 'x'))}}));
    EXPECT_TRUE(db->ExecSQL("INSERT INTO PATAPPL (APPLSEQNO, REFNO) VALUES (1, :R)",
                            {{"R", Variant(std::string(64, 'x'))}}));
    // A `?` marker has no name, and the statement is refused.
    EXPECT_FALSE(db->ExecSQL("UPDATE PATAPPL SET REFNO = ? WHERE APPLSEQNO = 1"));
    // The only row left is the 64-character one, so neither refused statement wrote anything.
    EXPECT_EQ(ReadCommitted("SELECT CHAR_LENGTH(REFNO) FROM PATAPPL"), "64");
    auto q = db->NewQuery();
    q->SetSQL("SELECT REFNO FROM PATAPPL WHERE APPLSEQNO = :ID");
    EXPECT_THROW(q->ParamByName("NOPE"), EDatabaseError);
    q->Open();
    EXPECT_THROW(q->FieldByName("NOPE"), EDatabaseError);
    EXPECT_THROW(q->Edit(), EDatabaseError); // a plain query is read-only
}

TEST_F(LocalDataSetTest, ANameUsedTwiceIsOneParameterBoundAtBothPlaces) {
    // Once: the plain case; twice: both markers take the one value, in ExecSQL and in Open.
    ASSERT_TRUE(db->ExecSQL("INSERT INTO PATAPPL (APPLSEQNO, REFNO) VALUES (:ID, 'once')",
                            {{"ID", Variant(6)}}));
    ASSERT_TRUE(db->ExecSQL("INSERT INTO PATAPPL (APPLSEQNO, REFNO) VALUES (:ID, :id)",
                            {{"ID", Variant(7)}}));
    EXPECT_EQ(ReadCommitted("SELECT REFNO FROM PATAPPL WHERE APPLSEQNO = 7"), "7");
    struct Case {
        const char* Sql;
        int Params;
        const char* Found;
    };
    // The first two texts have one parameter, however many times it appears. The third also has
    // `:R`, which is never set, so it finds no row.
    const Case cases[] = {
        {"SELECT REFNO FROM PATAPPL WHERE APPLSEQNO = :ID", 1, "7"},
        {"SELECT REFNO FROM PATAPPL WHERE APPLSEQNO = :ID AND REFNO = CAST(:ID AS VARCHAR(9))", 1,
         "7"},
        {"SELECT REFNO FROM PATAPPL WHERE APPLSEQNO = :ID AND REFNO = :R", 2, ""},
    };
    for (const Case& c : cases) {
        auto q = db->NewQuery();
        q->SetSQL(c.Sql);
        EXPECT_EQ(q->Params().Count(), c.Params) << c.Sql;
        q->ParamByName("id").SetAsInteger(7);
        q->Open();
        EXPECT_EQ(q->Eof() ? std::string() : q->Fields(0).AsString(), c.Found) << c.Sql;
    }
}

TEST_F(LocalDataSetTest, GetNextIDNumbersFromTheTablesGenerator) {
    // Numbers come from the generator of the named table and go up by 1 each call, whatever the
    // case of the table name.
    const int first = db->GetNextID("PatAppl", "ApplSeqNo");
    EXPECT_GT(first, 0);
    EXPECT_EQ(db->GetNextID("patappl", "ApplSeqNo"), first + 1);
    EXPECT_GT(db->GetNextID("EUSERS", "UID"), 60000); // above the reserved ids
    db->StartTransaction();
    // The one-argument form draws from the same sequence.
    EXPECT_EQ(db->GetNextID("PATAPPL"), first + 2);
    db->Rollback();
    EXPECT_EQ(db->GetNextID("PATAPPL"), first + 3); // generators ignore rollbacks
    // The table without a matching generator, an unknown name, a name carrying SQL text and an
    // empty name all give -1.
    for (const char* bad : {"BACKUP", "NO_SUCH", "PATAPPL,1) FROM rdb$database; --", ""})
        EXPECT_EQ(db->GetNextID(bad, "X"), -1) << bad;
}

// A generator is looked up by its name alone, and a miss is asked again: one made while the
// server runs (by an update package, say) numbers rows on every connection, old and new.
TEST_F(LocalDataSetTest, AGeneratorMadeWhileTheServerRunsNumbersOnEveryConnection) {
    EXPECT_GT(db->GetNextID("PATAPPL"), 0); // the database's generators are known in part
    // There is no generator for this name yet.
    EXPECT_EQ(db->GetNextID("LATER_T", "ID"), -1);
    {
        auto other = ConnectTestDatabase(path);
        // The generator is named "GEN_" plus the table name, and its first value is 1.
        ASSERT_TRUE(other->ExecSQL("CREATE GENERATOR GEN_LATER_T", {}));
        EXPECT_EQ(other->GetNextID("later_t", "ID"), 1);
    }
    // A name that was missed before is looked up again, so the older connection now finds the
    // generator.
    EXPECT_EQ(db->GetNextID("LATER_T", "ID"), 2);
    EXPECT_EQ(ConnectTestDatabase(path)->GetNextID("Later_T", "ID"), 3);
    EXPECT_EQ(db->GetNextID("LATER_T2", "ID"), -1) << "only the generator of that very name";
}

TEST_F(LocalDataSetTest, ServerWideSwitchesLiveInRowZero) {
    // Both switches start off in the test database.
    EXPECT_FALSE(db->IsUserManagerEnabled());
    EXPECT_FALSE(db->IsFolderManagerEnabled());
    db->SetUserManagerEnabled(true);
    EXPECT_TRUE(db->IsUserManagerEnabled());
    EXPECT_FALSE(db->IsFolderManagerEnabled());
    // Turning the user manager on writes 0 to UDISABLED of row UID 0.
    EXPECT_EQ(ReadCommitted("SELECT UDISABLED FROM EUSERS WHERE UID = 0"), "0");
    EXPECT_TRUE(db->SetFolderManagerEnabled(true));
    EXPECT_TRUE(db->SetUserManagerEnabled(false));
    EXPECT_TRUE(db->IsFolderManagerEnabled());
    // With the user manager off and the folder manager on, row 0 holds UDISABLED 1 and UADMIN 0.
    EXPECT_EQ(ReadCommitted("SELECT UDISABLED || UADMIN FROM EUSERS WHERE UID = 0"), "10");
    // A write that cannot run says so.
    db->Disconnect();
    // Disconnected, each setter returns false.
    EXPECT_FALSE(db->SetUserManagerEnabled(true));
    EXPECT_FALSE(db->SetFolderManagerEnabled(false));
}

TEST_F(LocalDataSetTest, FieldsCarryTheirKinds) {
    // One row in each table, so the cross join below returns a single row.
    ASSERT_TRUE(db->ExecSQL(
        "INSERT INTO FORMS (FORMID, LASTSAVED, DESCRIPTION, RECEIPT) VALUES (1, :D, :T, 'R')",
        {{"D", Variant::FromDateTime(EncodeDate(2024, 2, 29) + EncodeTime(13, 14, 15, 160))},
         {"T", Variant("line1\r\nline2")}}));
    ASSERT_TRUE(db->ExecSQL(
        "INSERT INTO FDETAIL (FSCHED_ID, FCURR, FSEQNO, FSUM) VALUES (1, 'EUR', '1', :S)",
        {{"S", Variant(12.5)}}));
    auto q = db->NewQuery();
    q->SetSQL(
        "SELECT f.FORMID, f.LASTSAVED, f.DESCRIPTION, f.RECEIPT, d.FSUM, f.RETRY FROM FORMS f, "
        "FDETAIL d");
    q->Open();
    EXPECT_EQ(q->Fields(0).DataType, TFieldType::ftInteger);
    EXPECT_EQ(q->Fields(1).DataType, TFieldType::ftDateTime);
    // The time keeps its milliseconds: 160 ms is read back as ".160".
    EXPECT_EQ(FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", q->Fields(1).AsDateTime()),
              "2024-02-29 13:14:15.160");
    EXPECT_EQ(q->Fields(2).DataType, TFieldType::ftString);
    // DESCRIPTION reports a size of 2048.
    EXPECT_EQ(q->Fields(2).Size, 2048);
    EXPECT_EQ(q->Fields(2).AsString(), "line1\r\nline2");
    EXPECT_EQ(q->Fields(3).AsString(), "R");
    EXPECT_EQ(q->Fields(4).DataType,
              TFieldType::ftFloat); // dialect 1 keeps wide numerics as double
    EXPECT_DOUBLE_EQ(q->Fields(4).AsFloat(), 12.5);
    EXPECT_TRUE(q->Fields(5).IsNull());
    // A Null field reads as 0 as an integer.
    EXPECT_EQ(q->Fields(5).AsInteger(), 0);
}

TEST_F(LocalDataSetTest, BlobsKeepEveryByte) {
    // The value i * 7 % 256 runs through every byte value, zero included, over 70000 bytes.
    std::string bytes;
    for (int i = 0; i < 70000; ++i)
        bytes.push_back(static_cast<char>(i * 7 % 256));
    ASSERT_TRUE(
        db->ExecSQL("INSERT INTO FAT (FORMID, FILEID, CLUSTERNO, CLUSTERDATA) VALUES (1, 0, 0, :D)",
                    {{"D", Variant(bytes)}}));
    auto q = db->NewQuery();
    q->SetSQL("SELECT ClusterData, ClusterNo from FAT where FormID =:FormID AND FileID =:FileID "
              "ORDER BY ClusterNo");
    q->ParamByName("FormID").SetAsInteger(1);
    q->ParamByName("FileID").SetAsInteger(0);
    q->Open();
    ASSERT_FALSE(q->Eof());
    EXPECT_EQ(q->Fields(0).DataType, TFieldType::ftBlob);
    // The blob is read through a stream, and every byte must come back.
    auto stream = q->CreateBlobStream(q->Fields(0));
    const std::string read((std::istreambuf_iterator<char>(*stream)),
                           std::istreambuf_iterator<char>());
    EXPECT_EQ(read, bytes);
}

TEST_F(LocalDataSetTest, RowsAreFetchedAndWalkedInOrder) {
    db->StartTransaction();
    for (int i = 1; i <= 75; ++i)
        ASSERT_TRUE(db->ExecSQL("INSERT INTO BACKUP (FORMID) VALUES (:N)", {{"N", Variant(i)}}));
    db->Commit();
    auto q = db->NewQuery();
    q->SetSQL("SELECT FORMID FROM BACKUP ORDER BY FORMID");
    q->Open();
    // Opening fetches one chunk of rows only; the other 75 − `BufferChunks` rows are fetched as
    // the walk reaches them.
    EXPECT_EQ(q->RecordCount(), TCustomLocalQuery::BufferChunks); // one chunk so far
    int expected = 1, seen = 0;
    for (; !q->Eof(); q->Next(), ++expected, ++seen)
        EXPECT_EQ(q->Fields(0).AsInteger(), expected);
    EXPECT_EQ(seen, 75);
    // After the walk the cursor is at row 75, so stepping back lands on 74.
    q->Prior();
    EXPECT_EQ(q->Fields(0).AsInteger(), 74);
    q->First();
    EXPECT_TRUE(q->Bof());
    EXPECT_EQ(q->Fields(0).AsInteger(), 1);
    q->Last();
    // `Last` fetches the remaining rows, so the count becomes 75.
    EXPECT_EQ(q->RecordCount(), 75);
    EXPECT_EQ(q->Fields(0).AsInteger(), 75);
}

TEST_F(LocalDataSetTest, UnknownNamesAreRefused) {
    // Table and column names match regardless of case; text that is not exactly a table name is
    // refused.
    EXPECT_TRUE(db->IsKnownTable("eusers"));
    EXPECT_TRUE(db->IsKnownColumn("Forms", "lastsaved"));
    EXPECT_FALSE(db->IsKnownColumn("Forms", "uname"));
    EXPECT_FALSE(db->IsKnownTable("EUSERS; DROP TABLE FORMS"));
    EXPECT_TRUE(db->IsKnownGenerator("gen_forms"));
    auto q = db->NewFullQuery();
    ASSERT_NE(q, nullptr);
    // Building statements refuses an unknown table or key column.
    EXPECT_THROW(q->BuildTableSQL("EUSERS x", "UID", false, false), EDatabaseError);
    EXPECT_THROW(q->BuildTableSQL("EUSERS", "NOPE", false, false), EDatabaseError);
}

TEST_F(LocalDataSetTest, ClosingTheConnectionClosesItsQueries) {
    auto q = db->NewQuery();
    q->SetSQL("SELECT UID FROM EUSERS");
    q->Open();
    db->Disconnect();
    // Disconnecting closes its open queries; after reconnecting, the same query opens again.
    EXPECT_FALSE(q->Active());
    ASSERT_TRUE(db->Reconnect());
    q->Open();
    EXPECT_FALSE(q->Eof());
}

TEST_F(LocalDataSetTest, AConnectionEndedFromOutsideWorksAgainAfterReconnecting) {
    // Ended by another connection (as an administrator or a server restart would) while its
    // transactions were open: the commit that closing tries fails, and no handle of the old
    // connection may be left to the new one.
    struct Case {
        const char* name;
        bool reading, editing;
    };
    const Case cases[] = {{"a read open", true, false},
                          {"an Edit transaction open", false, true},
                          {"both open", true, true}};
    // Opening this query leaves the default transaction active, which the cases rely on.
    auto connectionId = [&] {
        auto q = db->NewQuery();
        q->SetSQL("SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
        q->Open();
        return q->Fields(0).AsInteger();
    };
    auto other = ConnectTestDatabase(path);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(db->Reconnect());
        const int id = connectionId();
        // In the cases without an open read, the default transaction that the id query opened is
        // committed.
        if (!c.reading)
            db->DefaultTransaction().Commit();
        ASSERT_EQ(db->DefaultTransaction().Active(), c.reading);
        if (c.editing) {
            db->StartTransaction();
            ASSERT_TRUE(db->ExecSQL("INSERT INTO BACKUP (FORMID) VALUES (5)"));
        }
        // The other connection deletes db's attachment from the monitoring table, which ends db's
        // connection from outside.
        ASSERT_TRUE(other->ExecSQL("DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = :I",
                                   {{"I", Variant(id)}}));
        ASSERT_TRUE(db->Reconnect());
        // A new attachment id shows that the reconnect really attached again.
        EXPECT_NE(connectionId(), id);
        ASSERT_TRUE(db->ExecSQL("INSERT INTO BACKUP (FORMID) VALUES (6)"));
        auto q = db->NewQuery();
        q->SetSQL("SELECT COUNT(*) FROM BACKUP WHERE FORMID = 5");
        q->Open();
        EXPECT_EQ(q->Fields(0).AsInteger(), 0); // the ended transaction's row is gone
        q->Close();
        // Emptying the table keeps the next case's counts separate.
        ASSERT_TRUE(db->ExecSQL("DELETE FROM BACKUP"));
    }
}

TEST_F(LocalDataSetTest, AKeptQueryFollowsTransactionsAndReconnects) {
    const std::string text = "SELECT COUNT(*) FROM BACKUP WHERE FORMID = :FormID";
    // Each call makes a new query of the same text, so it can run what an earlier call left kept.
    auto count = [&](int formId) {
        auto q = db->NewQuery();
        q->SetSQL(text);
        q->ParamByName("FormID").SetAsInteger(formId);
        q->Open();
        return q->Fields(0).AsInteger();
    };
    EXPECT_EQ(count(7), 0);

    // Inside the Edit transaction it sees that transaction's rows; after the rollback not.
    db->StartTransaction();
    ASSERT_TRUE(db->ExecSQL("INSERT INTO BACKUP (FORMID) VALUES (7)"));
    EXPECT_EQ(count(7), 1);
    EXPECT_EQ(count(8), 0);
    db->Rollback();
    EXPECT_EQ(count(7), 0);

    // One left open by a caller keeps its rows while the next one of the text reads.
    ASSERT_TRUE(db->ExecSQL("INSERT INTO BACKUP (FORMID) VALUES (7)"));
    auto open = db->NewQuery();
    open->SetSQL(text);
    open->ParamByName("FormID").SetAsInteger(7);
    open->Open();
    // While `open` still holds a statement of this text, the count has to run through another
    // statement, and `open` keeps its own row.
    EXPECT_EQ(count(8), 0);
    ASSERT_TRUE(open->Active());
    EXPECT_EQ(open->Fields(0).AsInteger(), 1);
    open.reset();
    ASSERT_TRUE(db->ExecSQL("DELETE FROM BACKUP"));

    // After a reconnect to another database it reads that one, not a statement of the old.
    TempDir otherDir;
    const std::string other = MakeTestDatabase(otherDir);
    {
        auto writer = ConnectTestDatabase(other);
        ASSERT_TRUE(writer->ExecSQL("INSERT INTO BACKUP (FORMID) VALUES (7)"));
    }
    // Statements are kept from the earlier work. Reconnecting to the other database must not run
    // them there: count(7) finds that database's row.
    EXPECT_GT(db->KeptStatements(), 0u);
    ASSERT_TRUE(db->Reconnect(other));
    EXPECT_EQ(count(7), 1);
    db->Disconnect();
    // Disconnecting empties the store.
    EXPECT_EQ(db->KeptStatements(), 0u);
    ASSERT_TRUE(db->Reconnect(path));
    EXPECT_EQ(count(7), 0);
}

/// Ids of the statements attachment `id` holds prepared, as the server lists them to
/// `monitor`. The id is asked once beforehand: asking prepares and frees a statement on that
/// attachment, and a server frees it only with the client's next request, so it could be listed.
std::set<int> PreparedStatementIds(TLocalDataSet& monitor, std::int64_t id) {
    // Each id is the server's number for one prepared statement of that attachment.
    std::set<int> ids;
    {
        auto q = monitor.NewQuery();
        q->SetSQL("SELECT MON$STATEMENT_ID FROM MON$STATEMENTS WHERE MON$ATTACHMENT_ID = :I");
        q->ParamByName("I").Value = Variant(static_cast<double>(id));
        q->Open();
        for (; !q->Eof(); q->Next())
            ids.insert(q->Fields(0).AsInteger());
    }
    monitor.DefaultTransaction().Commit(); // the next look takes a new snapshot
    return ids;
}

TEST_F(LocalDataSetTest, EachUseOfAStatementTextRunsWhatTheConnectionPreparedBefore) {
    auto monitor = ConnectTestDatabase(path);
    // The id whose prepared statements the monitor lists.
    const std::int64_t attachment = db->Attachment()->AttachmentId();
    const std::pair<const char*, std::function<void()>> uses[] = {
        {"a new query each time",
         [&] {
             auto q = db->NewQuery();
             q->SetSQL("SELECT COUNT(*) FROM FORMS WHERE FORMID = :F");
             q->ParamByName("F").SetAsInteger(1);
             q->Open();
             EXPECT_EQ(q->Fields(0).AsInteger(), 0);
         }},
        {"one query going between texts",
         [&] {
             auto q = db->NewQuery();
             for (const char* text : {"SELECT COUNT(*) FROM EUSERS WHERE UID = :U",
                                      "SELECT COUNT(*) FROM EUSERS WHERE UID <> :U"}) {
                 q->SetSQL(text);
                 q->ParamByName("U").SetAsInteger(0);
                 q->Open();
             }
         }},
        {"a write in the Edit transaction",
         [&] {
             db->StartTransaction();
             EXPECT_TRUE(db->ExecSQL("UPDATE EUSERS SET UNAME = UNAME WHERE UID = :U",
                                     {{"U", Variant(0)}}));
             db->Commit();
         }},
        {"a write in a transaction of its own",
         [&] { EXPECT_TRUE(db->ExecSQL("DELETE FROM BACKUP WHERE FORMID = 9")); }},
        {"the next key", [&] { EXPECT_GT(db->GetNextID("FORMS"), 0); }},
        {"a record lock",
         [&] {
             std::string holder;
             EXPECT_TRUE(db->LockForm(5, 0, "", "Opened by\r\nme"));
             EXPECT_FALSE(db->CheckFormLock(5, holder));
             EXPECT_EQ(holder, "me\r\n");
             EXPECT_TRUE(db->UnlockForm(5));
         }},
    };
    for (const auto& [name, use] : uses) {
        SCOPED_TRACE(name);
        // The first run prepares what each use needs. The snapshot after it must match the one
        // after three more runs, so later runs reuse those statements instead of preparing again.
        use();
        const std::set<int> before = PreparedStatementIds(*monitor, attachment);
        for (int i = 0; i < 3; ++i)
            use();
        EXPECT_EQ(PreparedStatementIds(*monitor, attachment), before) << "prepared again";
    }
    // The store is bounded.
    db->KeepStatements(3);
    // Lowering the bound trims the store to 3 at once, and further uses keep it at 3.
    EXPECT_EQ(db->KeptStatements(), 3u);
    uses[0].second();
    uses[1].second();
    EXPECT_EQ(db->KeptStatements(), 3u);
}

// The outer query reads past its first chunk while a query of the same text is opened and dropped
// every 20 rows. If the two shared a statement, the outer read would be cut or mixed up, and the
// rows 1 to 70 would not all come back in order.
TEST_F(LocalDataSetTest, TwoOpenQueriesOfOneTextNeverShareAStatement) {
    db->StartTransaction();
    for (int i = 1; i <= 70; ++i)
        ASSERT_TRUE(db->ExecSQL("INSERT INTO BACKUP (FORMID) VALUES (:N)", {{"N", Variant(i)}}));
    db->Commit();
    const std::string text = "SELECT FORMID FROM BACKUP WHERE FORMID > :F ORDER BY FORMID";
    auto rowsAfter = [&](int from) {
        auto q = db->NewQuery();
        q->SetSQL(text);
        q->ParamByName("F").SetAsInteger(from);
        q->Open();
        std::vector<int> ids;
        for (; !q->Eof(); q->Next())
            ids.push_back(q->Fields(0).AsInteger());
        return ids;
    };
    EXPECT_EQ(rowsAfter(67), (std::vector<int>{68, 69, 70})); // leaves its statement kept

    // Read row by row past the first fetched chunk while others of the text come and go.
    auto outer = db->NewQuery();
    outer->SetSQL(text);
    outer->ParamByName("F").SetAsInteger(0);
    outer->Open();
    std::vector<int> read;
    for (; !outer->Eof(); outer->Next()) {
        read.push_back(outer->Fields(0).AsInteger());
        if (read.size() % 20 == 0) {
            EXPECT_EQ(rowsAfter(68), (std::vector<int>{69, 70}));
        }
    }
    std::vector<int> all(70);
    std::iota(all.begin(), all.end(), 1);
    EXPECT_EQ(read, all);
}

TEST_F(LocalDataSetTest, ASchemaChangeOnTheConnectionDropsTheStatementsKeptBeforeIt) {
    const std::string select = "SELECT * FROM T_KEEP";
    struct Change {
        const char* name;
        std::vector<std::string> statements;
        bool inEditTransaction;
        int columns;
        bool dropsKept;
    };
    // `columns` is the column count after the change; `dropsKept` says whether the change empties
    // the store of kept statements. Writing rows alone keeps them.
    const Change changes[] = {
        {"a column added", {"ALTER TABLE T_KEEP ADD C INTEGER"}, false, 3, true},
        {"a column dropped", {"ALTER TABLE T_KEEP DROP B"}, false, 1, true},
        {"a column added, the table read before the commit",
         {"ALTER TABLE T_KEEP ADD C INTEGER"},
         true,
         3,
         true},
        {"the table dropped and made again",
         {"DROP TABLE T_KEEP", "CREATE TABLE T_KEEP (A INTEGER, B INTEGER, C INTEGER, D INTEGER)"},
         false,
         4,
         true},
        {"rows written only",
         {"INSERT INTO T_KEEP (A, B) VALUES (3, 4)", "UPDATE T_KEEP SET B = 5"},
         true,
         2,
         false},
    };
    for (const Change& change : changes) {
        SCOPED_TRACE(change.name);
        // The engine refuses to drop a table that a live transaction has read, kept statements
        // or not: the read-only transaction ends first.
        db->DefaultTransaction().Commit();
        // RECREATE puts the table back to two columns at the start of each case.
        ASSERT_TRUE(db->ExecSQL("RECREATE TABLE T_KEEP (A INTEGER, B INTEGER)"));
        ASSERT_TRUE(db->ExecSQL("INSERT INTO T_KEEP (A, B) VALUES (1, 2)"));
        auto columnsRead = [&] {
            auto q = db->NewQuery();
            q->SetSQL(select);
            q->Open();
            return q->FieldCount();
        };
        // One query holds its statement across the change; another one's is kept.
        auto held = db->NewQuery();
        held->SetSQL(select);
        held->Open();
        ASSERT_EQ(held->FieldCount(), 2);
        held->Close();
        ASSERT_EQ(columnsRead(), 2);
        const std::size_t kept = db->KeptStatements();
        ASSERT_GE(kept, 2u); // the insert and the select
        // Ends the reads so the schema change can run.
        db->DefaultTransaction().Commit();

        if (change.inEditTransaction)
            db->StartTransaction();
        for (const std::string& statement : change.statements)
            ASSERT_TRUE(db->ExecSQL(statement)) << statement;
        if (change.inEditTransaction) {
            columnsRead(); // prepared while the change is not committed yet
            db->Commit();
        }
        // A committed schema change empties the store, even when the change was read inside its
        // own transaction; writing rows does not.
        if (change.dropsKept) {
            EXPECT_EQ(db->KeptStatements(), 0u);
        } else {
            EXPECT_GE(db->KeptStatements(), kept);
        }

        held->Open();
        // Reopened, the held query sees the new columns rather than a statement prepared before
        // the change.
        EXPECT_EQ(held->FieldCount(), change.columns);
        EXPECT_EQ(columnsRead(), change.columns);
    }
}

// The server of one connection stops answering while it disconnects (a network that drops
// the way to it, a server that hangs): that connection's thread waits, and every other
// connection of the process still connects.
TEST(ServerConnectionTest, ADisconnectTheServerNeverAnswersHoldsNoOtherConnect) {
    EQIR_REQUIRE_FIREBIRD_SERVER(server);
    TempDir dir;
    const std::string path = MakeTestDatabase(dir);
    // The proxy relays traffic between `held` and the server; holding its relays makes the server
    // look silent to `held`.
    test::TScriptedProxy way({{{{}, test::TProxyExchange::RelayAtOnce}}},
                             static_cast<unsigned short>(server->Port()));
    TLocalDataSet held(test::TestLogin());
    // Through the proxy's port, so that only this connection's traffic can be held.
    held.DatabasePath = "127.0.0.1/" + std::to_string(way.Port()) + ":" + path;
    ASSERT_TRUE(held.Connect()) << held.LastConnectError();
    {
        // The read leaves the default transaction open: the disconnect commits it first.
        auto q = held.NewQuery();
        q->SetSQL("SELECT COUNT(*) FROM RDB$DATABASE");
        q->Open();
        ASSERT_EQ(q->Fields(0).AsInteger(), 1);
    }

    way.HoldRelays(true);
    std::atomic<bool> disconnected{false};
    // The disconnect blocks while the relays are held.
    std::thread closing([&] {
        held.Disconnect();
        disconnected = true;
    });
    TLocalDataSet other(test::TestLogin());
    other.DatabasePath = path;
    // A direct connection to the same file, started while the other thread is stuck in its
    // disconnect.
    auto connecting = std::async(std::launch::async, [&] { return other.Connect(); });
    // The connect must finish within the scaled wait bound; otherwise it waited on the hung
    // disconnect.
    const bool inTime =
        connecting.wait_for(test::kWaitBound * test::WaitScale()) == std::future_status::ready;
    // The disconnect still pending at this point shows it was really held while the other
    // connection was made.
    const bool heldMeanwhile = !disconnected;

    // Releasing the relays lets the disconnect finish so the thread can be joined.
    way.HoldRelays(false);
    closing.join();
    EXPECT_TRUE(inTime) << "another connect waited for the disconnect without an answer";
    EXPECT_TRUE(heldMeanwhile) << "the disconnect was never held";
    EXPECT_TRUE(connecting.get()) << other.LastConnectError();
    EXPECT_TRUE(other.Connected());
    EXPECT_TRUE(disconnected);
    EXPECT_FALSE(held.Connected());
}

} // namespace
} // namespace eqir
