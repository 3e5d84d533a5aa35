// A database made before the grid's key rows gets them, filled from its rows, and keeps them
// true afterwards; a step stopped half-way is made again. A privilege shipped as a heading
// that commands check becomes a leaf that profiles hold.

#include "data/schema_update.h"

#include "data/database_setup.h"
#include "data/fb_database.h"
#include "data/update_tables.h"
#include "support/database/grid_keys_check.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace eqir {
namespace {

std::unique_ptr<TFbAttachment> AttachSchemaTestDatabase(const std::string& path) {
    TFbConnectParams params;
    params.DatabaseName = path;
    params.UserName = test::TestLogin().UserName;
    params.Password = test::TestLogin().Password;
    return TFbAttachment::Attach(params);
}

/// The engine's refusal when the update user prepares `sql` in the database at `path` (the
/// rights this database holds, not those of the schema's copy the server's guard uses); none
/// when it prepares it. Only this test's own statements are prepared here.
std::optional<std::string> UpdateUserRefusal(const std::string& path, const std::string& sql) {
    TFbConnectParams params;
    params.DatabaseName = path;
    params.UserName = std::string(UpdateUserName);
    auto attachment = TFbAttachment::Attach(params);
    TFbTransaction transaction(attachment.get(), TFbTransactionKind::ReadOnly);
    transaction.Start();
    try {
        const TFbStatement statement(transaction, sql);
    } catch (const EDatabaseError& e) {
        return e.Message();
    }
    return std::nullopt;
}

/// Makes the database as the program before the key rows made it: none of the step's objects.
void RemoveGridKeyStep(TFbAttachment& attachment) {
    for (const char* trigger :
         {"GRIDKEYS_COUNT_AD", "GRIDKEYS_COUNT_AU", "GRIDKEYS_COUNT_AI", "EUSERS_GRIDKEYS_AD",
          "EUSERS_GRIDKEYS_AU", "EUSERS_GRIDKEYS_AI", "PATAPPL_GRIDKEYS_AD", "PATAPPL_GRIDKEYS_AU",
          "PATAPPL_GRIDKEYS_AI", "FORMS_GRIDKEYS_AD", "FORMS_GRIDKEYS_AU", "FORMS_GRIDKEYS_AI"})
        attachment.ExecuteImmediate(std::string("DROP TRIGGER ") + trigger);
    for (const char* procedure : {"GRIDKEYS_PUT_OWNER", "GRIDKEYS_PUT_APPLICATION", "GRIDKEYS_PUT"})
        attachment.ExecuteImmediate(std::string("DROP PROCEDURE ") + procedure);
    attachment.ExecuteImmediate("DROP TABLE GRIDCOUNTS");
    attachment.ExecuteImmediate("DROP TABLE GRIDKEYS");
}

/// Rows of every kind the join treats apart: listed forms, a form without application, one
/// whose application is missing, one whose owner is missing, one without owner, two forms of
/// one application, NULL sort values, another folder and status.
void InsertOlderRows(TFbAttachment& attachment) {
    for (int id = 1; id <= 40; ++id) {
        const int application = id == 7 ? 1006 : 1000 + id;
        if (id != 7 && id != 9)
            attachment.ExecuteImmediate(
                "INSERT INTO PATAPPL (APPLSEQNO, REFNO, APPSTATUS, APPSTATUSINT, FORMAPPL) VALUES "
                "(" +
                std::to_string(application) + ", " +
                (id % 5 == 0 ? std::string("NULL") : "'ref" + std::to_string(id % 6) + "'") +
                ", '" + "FSRC"[id % 4] + "', " + std::to_string(id % 3) + ", " +
                std::to_string(1 + id % 2) + ")");
        const std::string owner = id == 11 ? "77777" : id == 12 ? "NULL" : "10001";
        const std::string applicationText = id == 13 ? "NULL" : std::to_string(application);
        attachment.ExecuteImmediate(
            "INSERT INTO FORMS (FORMID, APPLSEQNO, UID, FOLDERID, FORMTYP, RETRY, LASTSAVED, "
            "SENTDATE, APPLRECNO) VALUES (" +
            std::to_string(id) + ", " + applicationText + ", " + owner + ", " +
            (id % 8 == 0 ? "50004" : "50003") + ", " + std::to_string(1 + id % 3) + ", " +
            std::to_string(id % 4) + ", " +
            (id % 10 == 0 ? std::string("NULL")
                          : "CAST('2024-01-01' AS TIMESTAMP) + 0.37 * " + std::to_string(id % 9)) +
            ", NULL, 'R" + std::to_string(id % 5) + "')");
    }
}

TEST(SchemaUpdateTest, AnOlderDatabaseGetsKeyRowsAndCountsEqualToTheJoinAndKeepsThemTrue) {
    test::TempDir dir;
    const std::string path = test::MakeTestDatabase(dir);
    {
        auto attachment = AttachSchemaTestDatabase(path);
        RemoveGridKeyStep(*attachment);
        InsertOlderRows(*attachment);
        UpdateSchema(*attachment);
        attachment->Detach();
    }
    auto db = test::ConnectTestDatabase(path);
    EXPECT_EQ(test::GridKeysMismatch(*db), "");
    EXPECT_EQ(test::GridCheckRows(*db, "SELECT COUNT(*) FROM GRIDKEYS"),
              std::vector<std::string>{"40|"});
    // The filled rows are kept true by the triggers the step made after the fill.
    ASSERT_TRUE(db->ExecSQL("INSERT INTO PATAPPL (APPLSEQNO, REFNO, APPSTATUS, FORMAPPL) VALUES "
                            "(1009, 'late', 'F', 1)"));
    ASSERT_TRUE(db->ExecSQL("UPDATE PATAPPL SET APPSTATUS = 'S' WHERE APPLSEQNO = 1006"));
    ASSERT_TRUE(db->ExecSQL("UPDATE FORMS SET FOLDERID = 50005 WHERE FORMID = 3"));
    ASSERT_TRUE(db->ExecSQL("DELETE FROM FORMS WHERE FORMID = 4"));
    EXPECT_EQ(test::GridKeysMismatch(*db), "");
    // Run again, nothing is added: no second fill, no doubled counts.
    const auto counts = test::GridCheckRows(*db, "SELECT COUNT(*) FROM GRIDCOUNTS");
    db->Disconnect();
    {
        auto attachment = AttachSchemaTestDatabase(path);
        UpdateSchema(*attachment);
        attachment->Detach();
    }
    db = test::ConnectTestDatabase(path);
    EXPECT_EQ(test::GridCheckRows(*db, "SELECT COUNT(*) FROM GRIDCOUNTS"), counts);
    EXPECT_EQ(test::GridKeysMismatch(*db), "");
}

TEST(SchemaUpdateTest, AStepStoppedHalfWayIsMadeAgainFromItsStart) {
    test::TempDir dir;
    const std::string path = test::MakeTestDatabase(dir);
    const std::vector<std::string> step = SchemaStepStatements(SchemaScript(), "grid keys");
    ASSERT_GT(step.size(), 3u);
    {
        auto attachment = AttachSchemaTestDatabase(path);
        RemoveGridKeyStep(*attachment);
        InsertOlderRows(*attachment);
        // Stopped after the key table, a trigger and a stray row: no count table, no index.
        attachment->ExecuteImmediate(step[0]);
        attachment->ExecuteImmediate(
            "INSERT INTO GRIDKEYS (FORMID, NEGFORMID, LISTED) VALUES (999, -999, 1)");
        attachment->ExecuteImmediate(step[2]); // the procedure the triggers call
        for (const std::string& statement : step)
            if (statement.find("FORMS_GRIDKEYS_AI") != std::string::npos)
                attachment->ExecuteImmediate(statement);
        UpdateSchema(*attachment);
        attachment->Detach();
    }
    auto db = test::ConnectTestDatabase(path);
    EXPECT_EQ(test::GridKeysMismatch(*db), "");
    EXPECT_EQ(test::GridCheckRows(*db, "SELECT COUNT(*) FROM GRIDKEYS WHERE FORMID = 999"),
              std::vector<std::string>{"0|"});
}

/// Item counts per table and period as the triggers keep them, and as the items give them.
std::vector<std::string> ItemCountsKept(TLocalDataSet& db) {
    return test::GridCheckRows(db, "SELECT ID_TABLENAME, DATEB, DATEE, SUM(N) FROM "
                                   "TABLEITEM_COUNTS GROUP BY 1, 2, 3 HAVING SUM(N) <> 0");
}
std::vector<std::string> ItemCountsOfItems(TLocalDataSet& db) {
    return test::GridCheckRows(
        db, "SELECT ID_TABLENAME, DATEB, DATEE, COUNT(*) FROM TABLEITEM GROUP BY 1, 2, 3");
}

TEST(SchemaUpdateTest, AnOlderDatabaseGetsItemCountsFilledFromItsItemsAndKeptTrue) {
    test::TempDir dir;
    const std::string path = test::MakeTestDatabase(dir);
    {
        auto attachment = AttachSchemaTestDatabase(path);
        for (const char* drop :
             {"DROP TRIGGER TABLEITEM_COUNTS_AI", "DROP TRIGGER TABLEITEM_COUNTS_AU",
              "DROP TRIGGER TABLEITEM_COUNTS_AD", "DROP PROCEDURE TABLEITEM_COUNTS_ADD",
              "DROP TABLE TABLEITEM_COUNTS"})
            attachment->ExecuteImmediate(drop);
        // Items of two tables in several periods, open ends and no table.
        for (int id = 1; id <= 30; ++id)
            attachment->ExecuteImmediate(
                "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, DATEB, DATEE) VALUES (" +
                std::to_string(id) + ", " + (id == 30 ? "NULL" : std::to_string(700 + id % 2)) +
                ", " +
                (id % 7 == 0 ? std::string("NULL") : "'200" + std::to_string(id % 3) + "-01-01'") +
                ", " + (id % 11 == 0 ? std::string("NULL") : std::string("'2100-01-01'")) + ")");
        UpdateSchema(*attachment);
        attachment->Detach();
    }
    auto db = test::ConnectTestDatabase(path);
    EXPECT_EQ(ItemCountsKept(*db), ItemCountsOfItems(*db));
    EXPECT_GE(ItemCountsOfItems(*db).size(), 6u); // several periods and open ends
    ASSERT_TRUE(db->ExecSQL("UPDATE TABLEITEM SET DATEB = '2010-01-01' WHERE ID_TABLEITEM < 5"));
    ASSERT_TRUE(db->ExecSQL("DELETE FROM TABLEITEM WHERE ID_TABLEITEM > 25"));
    ASSERT_TRUE(db->ExecSQL("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, DATEB, DATEE) "
                            "VALUES (99, 702, '2001-01-01', '2100-01-01')"));
    EXPECT_EQ(ItemCountsKept(*db), ItemCountsOfItems(*db));
    // Run again, nothing is added.
    db->Disconnect();
    {
        auto attachment = AttachSchemaTestDatabase(path);
        UpdateSchema(*attachment);
        attachment->Detach();
    }
    db = test::ConnectTestDatabase(path);
    EXPECT_EQ(ItemCountsKept(*db), ItemCountsOfItems(*db));
}

/// The script's statement that makes `name`.
std::string ScriptStatementMaking(const std::string& name) {
    for (const std::string& statement : SchemaStepStatements(SchemaScript(), "grid keys"))
        if (statement.find(" " + name + " ") != std::string::npos &&
            statement.rfind("CREATE", 0) == 0)
            return statement;
    return {};
}

TEST(SchemaUpdateTest, RoutinesAnEarlierProgramMadeOtherwiseAreMadeAgainOnce) {
    test::TempDir dir;
    const std::string path = test::MakeTestDatabase(dir);
    auto attachment = AttachSchemaTestDatabase(path);
    InsertOlderRows(*attachment);
    // A database the script made holds the script's routines: nothing is made again.
    EXPECT_EQ(UpdateSchema(*attachment), std::vector<std::string>{});

    // An earlier program's routines: other bodies, a procedure it did not have (its triggers
    // looped over the forms themselves), and one whose text differs only in blanks and line
    // ends (the same routine).
    attachment->ExecuteImmediate("CREATE OR ALTER PROCEDURE GRIDKEYS_PUT (ID INTEGER) AS BEGIN "
                                 "END");
    attachment->ExecuteImmediate(
        "CREATE OR ALTER TRIGGER FORMS_GRIDKEYS_AU FOR FORMS ACTIVE AFTER UPDATE POSITION 100 AS "
        "BEGIN EXECUTE PROCEDURE GRIDKEYS_PUT(NEW.FORMID); END");
    for (const char* trigger : {"AI", "AU", "AD"})
        attachment->ExecuteImmediate(
            std::string("CREATE OR ALTER TRIGGER EUSERS_GRIDKEYS_") + trigger + " FOR EUSERS " +
            "ACTIVE AFTER " +
            (trigger[1] == 'I'   ? "INSERT"
             : trigger[1] == 'U' ? "UPDATE"
                                 : "DELETE") +
            " POSITION 100 AS DECLARE VARIABLE ID INTEGER; BEGIN FOR SELECT FORMID FROM FORMS "
            "WHERE UID = " +
            (trigger[1] == 'D' ? "OLD" : "NEW") +
            ".UID INTO :ID DO EXECUTE PROCEDURE GRIDKEYS_PUT(:ID); END");
    attachment->ExecuteImmediate("DROP PROCEDURE GRIDKEYS_PUT_OWNER");
    std::string spaced = ScriptStatementMaking("PATAPPL_GRIDKEYS_AD");
    ASSERT_FALSE(spaced.empty());
    for (std::size_t at = spaced.find('\n'); at != std::string::npos;
         at = spaced.find('\n', at + 4))
        spaced.replace(at, 1, "  \r\n ");
    attachment->ExecuteImmediate("CREATE OR ALTER" + spaced.substr(6));

    // Made again in the script's order: a procedure before the triggers that call it.
    EXPECT_EQ(UpdateSchema(*attachment),
              (std::vector<std::string>{"GRIDKEYS_PUT", "GRIDKEYS_PUT_OWNER", "FORMS_GRIDKEYS_AU",
                                        "EUSERS_GRIDKEYS_AI", "EUSERS_GRIDKEYS_AU",
                                        "EUSERS_GRIDKEYS_AD"}));
    EXPECT_EQ(UpdateSchema(*attachment), std::vector<std::string>{});
    attachment->Detach();

    // The routines made again keep the key rows true: a form given to another owner, one
    // moved with its owner changed, one given to an owner who does not exist.
    auto db = test::ConnectTestDatabase(path);
    ASSERT_TRUE(db->ExecSQL("INSERT INTO EUSERS (UID, UNAME, UTYPE, UIDPARENT) VALUES (10002, "
                            "'ann', 4, 0)"));
    ASSERT_TRUE(db->ExecSQL("UPDATE FORMS SET UID = 10002 WHERE MOD(FORMID, 3) = 0"));
    ASSERT_TRUE(db->ExecSQL("UPDATE FORMS SET UID = 10001, FOLDERID = 50005 WHERE FORMID = 3"));
    ASSERT_TRUE(db->ExecSQL("UPDATE FORMS SET UID = 88888 WHERE FORMID = 5"));
    EXPECT_EQ(test::GridKeysMismatch(*db), "");
    EXPECT_EQ(test::GridCheckRows(*db, "SELECT COUNT(*) FROM GRIDKEYS WHERE UID = 10002 AND "
                                       "LISTED = 1"),
              std::vector<std::string>{"11|"});
    // The owner's deletion unlists the forms it still owns.
    ASSERT_TRUE(db->ExecSQL("DELETE FROM EUSERS WHERE UID = 10002"));
    EXPECT_EQ(test::GridKeysMismatch(*db), "");
    EXPECT_EQ(test::GridCheckRows(*db, "SELECT COUNT(*) FROM GRIDKEYS WHERE UID = 10002 AND "
                                       "LISTED = 1"),
              std::vector<std::string>{"0|"});
}

/// Gives the database the privilege tree an earlier program shipped: "Send Application" headed
/// the two "Sent" privileges, so no profile held it, the administrators' one included.
void MakeSendAHeading(TFbAttachment& attachment) {
    attachment.ExecuteImmediate("UPDATE EUSERS SET UIDPARENT = 20300 WHERE UID = 20330");
    attachment.ExecuteImmediate("UPDATE EUSERS SET UIDPARENT = 20330 WHERE UID IN (20331, 20332)");
    attachment.ExecuteImmediate("DELETE FROM UINHERIT WHERE UID = 20330");
}

constexpr const char* PrivilegeTree =
    "SELECT UID, UIDPARENT FROM EUSERS WHERE UTYPE = 22 ORDER BY UID";
constexpr const char* AdministratorPrivileges =
    "SELECT UID FROM UINHERIT WHERE UIDP = 50011 ORDER BY UID";

TEST(SchemaUpdateTest, SendApplicationBecomesALeafHeldWhereEverythingBelowItWasHeld) {
    struct Case {
        const char* name;
        std::int32_t uid;
        std::int32_t kind;
        std::vector<int> links;
        bool holdsSend;
    };
    const std::vector<Case> cases = {
        {"a profile holding both privileges below it", 61001, 21, {20331, 20332, 20311}, true},
        {"a profile holding one of the two", 61002, 21, {20331, 20311}, false},
        {"a profile holding neither", 61003, 21, {20311}, false},
        {"a profile that somehow held it already", 61004, 21, {20330, 20331, 20332}, true},
        {"a group linked to both (groups hold no privileges)", 61005, 20, {20331, 20332}, false},
    };
    test::TempDir dir;
    const std::string path = test::MakeTestDatabase(dir);
    const std::string freshPath = test::MakeTestDatabase(dir, "fresh.fdb");
    std::vector<std::string> shippedTree, shippedAdministrator;
    {
        auto fresh = test::ConnectTestDatabase(freshPath);
        shippedTree = test::GridCheckRows(*fresh, PrivilegeTree);
        shippedAdministrator = test::GridCheckRows(*fresh, AdministratorPrivileges);
    }
    {
        auto attachment = AttachSchemaTestDatabase(path);
        MakeSendAHeading(*attachment);
        for (const Case& c : cases) {
            attachment->ExecuteImmediate("INSERT INTO EUSERS (UID, UNAME, UTYPE, UIDPARENT) VALUES (" +
                                         std::to_string(c.uid) + ", 'p" + std::to_string(c.uid) +
                                         "', " + std::to_string(c.kind) + ", 0)");
            for (const int link : c.links)
                attachment->ExecuteImmediate("INSERT INTO UINHERIT (UID, UIDP) VALUES (" +
                                             std::to_string(link) + ", " + std::to_string(c.uid) +
                                             ")");
        }
        EXPECT_EQ(UpdateSchema(*attachment), std::vector<std::string>{"privilege 20330 a leaf"});
        // Whole once made: a second start changes nothing.
        EXPECT_EQ(UpdateSchema(*attachment), std::vector<std::string>{});
        attachment->Detach();
    }
    auto db = test::ConnectTestDatabase(path);
    // The tree and the administrators' profile are those a new database gets.
    EXPECT_EQ(test::GridCheckRows(*db, PrivilegeTree), shippedTree);
    EXPECT_EQ(test::GridCheckRows(*db, AdministratorPrivileges), shippedAdministrator);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test::GridCheckRows(*db, "SELECT COUNT(*) FROM UINHERIT WHERE UID = 20330 AND "
                                           "UIDP = " + std::to_string(c.uid)),
                  std::vector<std::string>{c.holdsSend ? "1|" : "0|"});
        // What the profile held stays held.
        const auto others = std::count_if(c.links.begin(), c.links.end(),
                                          [](int link) { return link != 20330; });
        EXPECT_EQ(test::GridCheckRows(*db, "SELECT COUNT(*) FROM UINHERIT WHERE UID <> 20330 AND "
                                           "UIDP = " + std::to_string(c.uid)),
                  std::vector<std::string>{std::to_string(others) + "|"});
    }
    // A privilege taken away afterwards is not given back by a later start.
    ASSERT_TRUE(db->ExecSQL("DELETE FROM UINHERIT WHERE UID = 20330 AND UIDP = 61001"));
    db->Disconnect();
    {
        auto attachment = AttachSchemaTestDatabase(path);
        EXPECT_EQ(UpdateSchema(*attachment), std::vector<std::string>{});
        attachment->Detach();
    }
    db = test::ConnectTestDatabase(path);
    EXPECT_EQ(test::GridCheckRows(*db, "SELECT COUNT(*) FROM UINHERIT WHERE UID = 20330 AND UIDP "
                                       "= 61001"),
              std::vector<std::string>{"0|"});
}

TEST(SchemaUpdateTest, AnOlderDatabaseGetsThePackageRecordsAndTheRightsOfTheUpdateUser) {
    test::TempDir dir;
    const std::string path = test::MakeTestDatabase(dir);
    {
        // As an earlier program made it: no records, no rights of the update user or routines.
        auto attachment = AttachSchemaTestDatabase(path);
        attachment->ExecuteImmediate("DROP TABLE UPDATEPACKAGES");
        for (const char* table : {"TABLEITEM", "RELATITEM", "FEE", "FDETAIL", "DIC", "LOCALIZE",
                                  "TABLENAME3", "TABLECOLUMN", "QUERYSTATEMENT", "TABLEITEM_COUNTS"})
            attachment->ExecuteImmediate(std::string("REVOKE ALL ON ") + table +
                                         " FROM USER EQIR_UPDATE");
        attachment->ExecuteImmediate(
            "REVOKE ALL ON TABLEITEM_COUNTS FROM PROCEDURE TABLEITEM_COUNTS_ADD");
        attachment->ExecuteImmediate(
            "REVOKE EXECUTE ON PROCEDURE TABLEITEM_COUNTS_ADD FROM TRIGGER TABLEITEM_COUNTS_AI");
        attachment->Detach();
    }
    const std::string insert =
        "INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE) VALUES (:ID, 101, :C)";
    ASSERT_NE(UpdateUserRefusal(path, insert), std::nullopt);
    {
        auto attachment = AttachSchemaTestDatabase(path);
        const std::vector<std::string> made = UpdateSchema(*attachment);
        EXPECT_NE(std::find(made.begin(), made.end(), "update packages"), made.end());
        attachment->Detach();
    }
    auto db = test::ConnectTestDatabase(path);
    EXPECT_EQ(UpdateUserRefusal(path, insert), std::nullopt);
    // The records are the server's: packages cannot read or forge them.
    EXPECT_NE(UpdateUserRefusal(path, "SELECT PKGNAME FROM UPDATEPACKAGES")
                  .value_or("")
                  .find("no permission for SELECT access to TABLE UPDATEPACKAGES"),
              std::string::npos);
    EXPECT_TRUE(db->ExecSQL("INSERT INTO UPDATEPACKAGES (PKGNAME, PKGSTAMP) VALUES ('a', '1')"));
}

// A table added to the schema after databases were made: an older database gets it from the
// step of that name, and the next update leaves it and its rows alone.
struct TAddedTableCase {
    const char* Table;
    const char* Step;
    /// A row of the table that a second insert cannot repeat.
    const char* Insert;
    /// A value of that row, read back after the second update.
    const char* Select;
    const char* Value;
};

void ExpectAddedToAnOlderDatabase(const TAddedTableCase& c) {
    SCOPED_TRACE(c.Table);
    test::TempDir dir;
    const std::string path = test::MakeTestDatabase(dir);
    {
        auto attachment = AttachSchemaTestDatabase(path);
        attachment->ExecuteImmediate(std::string("DROP TABLE ") + c.Table);
        attachment->Detach();
    }
    {
        auto db = test::ConnectTestDatabase(path);
        EXPECT_FALSE(db->ExecSQL(c.Insert)) << "no table before the update";
    }
    for (const bool first : {true, false}) {
        auto attachment = AttachSchemaTestDatabase(path);
        const std::vector<std::string> made = UpdateSchema(*attachment);
        EXPECT_EQ(std::find(made.begin(), made.end(), c.Step) != made.end(), first);
        attachment->Detach();
        auto db = test::ConnectTestDatabase(path);
        if (first) {
            ASSERT_TRUE(db->ExecSQL(c.Insert));
            db->Commit();
        }
        EXPECT_FALSE(db->ExecSQL(c.Insert));
        auto q = db->NewQuery();
        q->SetSQL(c.Select);
        q->Open();
        ASSERT_FALSE(q->Eof());
        EXPECT_EQ(q->Fields(0).AsString(), c.Value);
    }
}

TEST(SchemaUpdateTest, AnOlderDatabaseGetsTheTablesAddedSince) {
    const TAddedTableCase cases[] = {
        // One record an application: a second claim of it cannot be inserted beside the first.
        {"SENDRECORD", "send records",
         "INSERT INTO SENDRECORD (FORMID, PKGDIGEST, SENDER, SENDERUSER, SENDERCONN, STARTED, "
         "STATE) VALUES (90, 'd1', 'host:/root/', 'A (1)', CURRENT_CONNECTION, "
         "CURRENT_TIMESTAMP, 'transmitting')",
         "SELECT STATE FROM SENDRECORD WHERE FORMID = 90", "transmitting"},
        // The office's receipts in the record: one row a file of the application's receipt.
        {"SENDRECEIPT", "send receipts",
         "INSERT INTO SENDRECEIPT (FORMID, FILENAME, CONTENT) VALUES (90, 'receipt.pdf', "
         "'%PDF receipt')",
         "SELECT CONTENT FROM SENDRECEIPT WHERE FORMID = 90", "%PDF receipt"},
        // What the database is, one row: a restore that brings back another is found.
        {"DATABASESELF", "restore waits",
         "INSERT INTO DATABASESELF (SELFID, KNOWNAS) VALUES (1, '/srv/eVAM.fdb|made')",
         "SELECT KNOWNAS FROM DATABASESELF", "/srv/eVAM.fdb|made"},
    };
    for (const TAddedTableCase& c : cases)
        ExpectAddedToAnOlderDatabase(c);
}

/// A test database taken back to an older schema by `older`, then updated twice: `step` is made
/// by the first update and not by the second. Its path.
std::string UpdatedTwiceFrom(const test::TempDir& dir, const std::vector<std::string>& older,
                             const std::string& step) {
    const std::string path = test::MakeTestDatabase(dir);
    {
        auto attachment = AttachSchemaTestDatabase(path);
        for (const std::string& statement : older)
            attachment->ExecuteImmediate(statement);
        attachment->Detach();
    }
    for (const bool first : {true, false}) {
        auto attachment = AttachSchemaTestDatabase(path);
        const std::vector<std::string> made = UpdateSchema(*attachment);
        EXPECT_EQ(std::find(made.begin(), made.end(), step) != made.end(), first) << step;
        attachment->Detach();
    }
    return path;
}

// Where and when a receipt was lost: an older record gets the columns and the index once, also
// after an update stopped between them.
TEST(SchemaUpdateTest, AnOlderSendRecordGetsItsLostReceiptColumnsOnce) {
    const std::vector<std::string> olderOnes[] = {
        {"DROP INDEX IX_SENDRECORD_STATE", "ALTER TABLE SENDRECORD DROP LOSTAT",
         "ALTER TABLE SENDRECORD DROP LOSTIN"},
        {"DROP INDEX IX_SENDRECORD_STATE"},
    };
    for (const std::vector<std::string>& older : olderOnes) {
        SCOPED_TRACE(older.size());
        test::TempDir dir;
        const std::string path = UpdatedTwiceFrom(dir, older, "lost receipts");
        auto db = test::ConnectTestDatabase(path);
        EXPECT_TRUE(db->ExecSQL("INSERT INTO SENDRECORD (FORMID, STATE, LOSTAT, LOSTIN) VALUES "
                                "(90, 'receipt lost', CAST('2026-12-14 14:05:00' AS TIMESTAMP), "
                                "'/srv/a/temp')"));
        EXPECT_EQ(test::RowTexts(*db, "SELECT LOSTIN FROM SENDRECORD WHERE STATE = 'receipt lost'"),
                  std::vector<std::string>{"/srv/a/temp|"});
    }
}

// That the office holds more than one filing, and when a person was told: an older record gets
// the columns and the index once, also after an update stopped between them.
TEST(SchemaUpdateTest, AnOlderSendRecordGetsItsFurtherFilingColumnsOnce) {
    const std::vector<std::string> olderOnes[] = {
        // Older than the PMS's own notice too, whose trigger reads these columns.
        {"DROP TRIGGER SENDRECORD_FURTHER_BU", "DROP INDEX IX_SENDRECORD_FURTHERTOLDPMS",
         "ALTER TABLE SENDRECORD DROP FURTHERTOLDPMS", "DROP INDEX IX_SENDRECORD_FURTHERTOLD",
         "ALTER TABLE SENDRECORD DROP FURTHER", "ALTER TABLE SENDRECORD DROP FURTHERTOLD"},
        {"DROP INDEX IX_SENDRECORD_FURTHERTOLD"},
    };
    for (const std::vector<std::string>& older : olderOnes) {
        SCOPED_TRACE(older.size());
        test::TempDir dir;
        const std::string path = UpdatedTwiceFrom(dir, older, "further filings");
        auto db = test::ConnectTestDatabase(path);
        EXPECT_TRUE(db->ExecSQL("INSERT INTO SENDRECORD (FORMID, STATE, FURTHER) VALUES (90, "
                                "'filed', 'The office holds two filings of this application.')"));
        EXPECT_EQ(test::RowTexts(*db, "SELECT FURTHER FROM SENDRECORD WHERE FURTHERTOLD IS NULL"),
                  std::vector<std::string>{"The office holds two filings of this application.|"});
    }
}

// When the PMS was told of a further filing: an older record gets the column, the index and the
// trigger once, also after an update stopped between them; a further filing recorded anew is
// untold to the PMS too.
TEST(SchemaUpdateTest, AnOlderSendRecordGetsItsFurtherFilingToldToThePMSOnce) {
    const std::vector<std::string> olderOnes[] = {
        {"DROP INDEX IX_SENDRECORD_FURTHERTOLDPMS", "DROP TRIGGER SENDRECORD_FURTHER_BU",
         "ALTER TABLE SENDRECORD DROP FURTHERTOLDPMS"},
        {"DROP INDEX IX_SENDRECORD_FURTHERTOLDPMS"},
    };
    for (const std::vector<std::string>& older : olderOnes) {
        SCOPED_TRACE(older.size());
        test::TempDir dir;
        const std::string path = UpdatedTwiceFrom(dir, older, "further filings told to the PMS");
        auto db = test::ConnectTestDatabase(path);
        EXPECT_TRUE(db->ExecSQL("INSERT INTO SENDRECORD (FORMID, STATE, FURTHER, FURTHERTOLD, "
                                "FURTHERTOLDPMS) VALUES (90, 'filed', 'two filings', "
                                "CURRENT_TIMESTAMP, CURRENT_TIMESTAMP)"));
        EXPECT_TRUE(db->ExecSQL("UPDATE SENDRECORD SET STATE = 'filed' WHERE FORMID = 90"));
        EXPECT_EQ(test::RowTexts(*db, "SELECT COUNT(*) FROM SENDRECORD WHERE FURTHERTOLDPMS IS "
                                      "NOT NULL"),
                  std::vector<std::string>{"1|"})
            << "another write keeps it told";
        EXPECT_TRUE(db->ExecSQL("UPDATE SENDRECORD SET FURTHER = 'three filings', FURTHERTOLD = "
                                "NULL WHERE FORMID = 90"));
        EXPECT_EQ(test::RowTexts(*db, "SELECT COUNT(*) FROM SENDRECORD WHERE FURTHERTOLDPMS IS "
                                      "NULL"),
                  std::vector<std::string>{"1|"});
    }
}

// Columns added to an older table: a database without them gets them and the lease table;
// one whose update stopped after the columns (the table not yet made) is finished, not refused
// for adding them twice.
TEST(SchemaUpdateTest, AnOlderSendRecordGetsItsLeaseColumnsOnce) {
    const std::vector<std::string> olderOnes[] = {
        {"DROP TABLE SERVERLEASE", "ALTER TABLE SENDRECORD DROP SENDERLEASE",
         "ALTER TABLE SENDRECORD DROP RUNTOKEN"},
        {"DROP TABLE SERVERLEASE"},
    };
    for (const std::vector<std::string>& older : olderOnes) {
        SCOPED_TRACE(older.size());
        test::TempDir dir;
        const std::string path = UpdatedTwiceFrom(dir, older, "server leases");
        auto db = test::ConnectTestDatabase(path);
        EXPECT_TRUE(db->ExecSQL("INSERT INTO SENDRECORD (FORMID, SENDERLEASE, RUNTOKEN, STATE) "
                                "VALUES (90, 'L1', 'R1', 'transmitting')"));
        EXPECT_TRUE(db->ExecSQL("INSERT INTO SERVERLEASE (LEASEID, SENDER, LEASECONN, RENEWED) "
                                "VALUES ('L1', 'host:/root/', CURRENT_CONNECTION, "
                                "CURRENT_TIMESTAMP)"));
        EXPECT_FALSE(db->ExecSQL("INSERT INTO SERVERLEASE (LEASEID, RENEWED) VALUES ('L1', "
                                 "CURRENT_TIMESTAMP)"))
            << "one lease an id";
        EXPECT_EQ(test::RowTexts(*db, "SELECT RUNTOKEN FROM SENDRECORD WHERE FORMID = 90"),
                  std::vector<std::string>{"R1|"});
    }
}

TEST(SchemaUpdateTest, StepStatementsAreTheScriptsBlockOfThatName) {
    const std::vector<std::string> step = SchemaStepStatements(SchemaScript(), "grid keys");
    ASSERT_FALSE(step.empty());
    EXPECT_EQ(step.front().rfind("CREATE TABLE GRIDKEYS", 0), 0u) << step.front();
    EXPECT_NE(step.back().find("IX_GRIDKEYS_APPSTATUSINT_D"), std::string::npos) << step.back();
    EXPECT_TRUE(SchemaStepStatements(SchemaScript(), "no such step").empty());
    // Ends where its end mark is: nothing of the script after it.
    EXPECT_TRUE(SchemaStepStatements("/* Step: a. */ CREATE TABLE A (X INTEGER); /* End of "
                                     "step: a. */ CREATE TABLE B (X INTEGER);",
                                     "a") ==
                std::vector<std::string>{"CREATE TABLE A (X INTEGER)"});
}

} // namespace
} // namespace eqir
