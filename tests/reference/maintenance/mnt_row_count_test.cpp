// Row counts of code tables from the item counts per validity period: which selects they may
// count, and that they give what counting the select's rows gives after every kind of write.

#include "app/session/user.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "reference/maintenance/mnt_fixture.h"
#include "reference/maintenance/mnt_row_count.h"

namespace eqir::test {
namespace {

// ItemCountStatement returns an empty string for a select it will not count and otherwise a sum
// over TABLEITEM_COUNTS. The cases counted read only TABLEITEM, with conditions on ID_TABLENAME,
// DATEB and DATEE against literals and parameters. The cases refused filter on another column,
// refer to an alias or table that is not there, use a subquery, DISTINCT, FIRST, ROWS, GROUP BY, a
// window, UNION, a join, FOR UPDATE, another table, a comment, a doubled quote or unbalanced
// parentheses, or are not selects.
TEST(ItemCountStatementTest, OnlySelectsOfItemsByPeriodConditionsAreCountedFromTheCounts) {
    const struct {
        const char* Select;
        bool Counted;
    } cases[] = {
        {"SELECT TICODE AS Code FROM TABLEITEM WHERE ID_TABLENAME = 501 AND DATEB <= "
         ":DateMaintenance AND DATEE > :DateMaintenance ORDER BY ID_TABLEITEM",
         true},
        {"select TICODE from TableItem where ( TABLEITEM.ID_TABLENAME = 7 ) AND ( "
         "TABLEITEM.DateB <= :DateMaintenance ) AND ( TABLEITEM.DateE > :DateMaintenance ) "
         "ORDER BY TABLEITEM.DateB",
         true},
        {"SELECT t.TICODE FROM TABLEITEM t WHERE t.ID_TABLENAME IN (1, 2) AND NOT t.DATEE IS "
         "NULL",
         true},
        {"SELECT * FROM TABLEITEM AS t WHERE :D BETWEEN t.DATEB AND t.DATEE OR DATEB = "
         "'2000-01-01'",
         true},
        {"SELECT TICODE, TINAME FROM TABLEITEM", true},
        {"SELECT EXTRACT(YEAR FROM DATEB) AS Y FROM TABLEITEM WHERE ID_TABLENAME = 1", true},
        // A condition on any other column chooses rows the counts do not tell apart.
        {"SELECT TICODE FROM TABLEITEM WHERE ID_TABLENAME = 1 AND TICODE = 'A'", false},
        {"SELECT TICODE FROM TABLEITEM WHERE UPPER(DATEB) = 'X'", false},
        {"SELECT TICODE FROM TABLEITEM WHERE ID_TABLENAME IN (SELECT ID_TABLENAME FROM "
         "TABLENAME3)",
         false},
        {"SELECT TICODE FROM TABLEITEM t WHERE TABLEITEM.ID_TABLENAME = 1", false},
        {"SELECT TICODE FROM TABLEITEM t WHERE x.DATEB = :D", false},
        // Rows other than one per item.
        {"SELECT DISTINCT TICODE FROM TABLEITEM", false},
        {"SELECT COUNT(*) FROM TABLEITEM", false},
        {"SELECT FIRST 5 TICODE FROM TABLEITEM", false},
        {"SELECT TICODE, COUNT(*) OVER () FROM TABLEITEM", false},
        {"SELECT ID_TABLENAME FROM TABLEITEM GROUP BY ID_TABLENAME", false},
        {"SELECT TICODE FROM TABLEITEM ORDER BY TICODE ROWS 3", false},
        {"SELECT TICODE FROM TABLEITEM UNION ALL SELECT TICODE FROM TABLEITEM", false},
        {"SELECT i.TICODE FROM TABLEITEM i JOIN TABLENAME3 n ON n.ID_TABLENAME = "
         "i.ID_TABLENAME",
         false},
        {"SELECT TICODE FROM TABLEITEM, TABLENAME3", false},
        {"SELECT TICODE FROM TABLEITEM WHERE ID_TABLENAME = 1 FOR UPDATE", false},
        {"SELECT TICODE FROM RELATITEM WHERE ID_TABLENAME = 1", false},
        {"SELECT TICODE FROM TABLEITEM WHERE ID_TABLENAME = 1 /* note */", false},
        {"SELECT TICODE FROM TABLEITEM WHERE ID_TABLENAME = 1 AND TICODE = 'it''s'", false},
        {"SELECT TICODE FROM TABLEITEM WHERE (ID_TABLENAME = 1", false},
        {"DELETE FROM TABLEITEM", false},
    };
    for (const auto& c : cases) {
        const std::string statement = ItemCountStatement(c.Select);
        // Prints the select and the statement made, so a failing case shows both.
        EXPECT_EQ(!statement.empty(), c.Counted) << c.Select << "\n" << statement;
        if (!statement.empty()) {
            // find returning 0 means the statement begins with this text, not merely contains it.
            EXPECT_EQ(statement.find("SELECT COALESCE(SUM(N), 0) FROM TABLEITEM_COUNTS"), 0u);
        }
    }
    // The condition is kept as written and the sort is dropped.
    EXPECT_EQ(ItemCountStatement("SELECT TICODE FROM TABLEITEM t WHERE t.DateB <= :D ORDER BY 1"),
              "SELECT COALESCE(SUM(N), 0) FROM TABLEITEM_COUNTS T WHERE t.DateB <= :D");
}

// Compares six selects at five dates after every kind of write, on the seeded tables of
// MntViewerTest.
class ItemCountsTest : public MntViewerTest {
protected:
    /// The selects compared, each with ":DateMaintenance".
    const std::vector<std::string> selects{
        DatedSelect(501),
        "SELECT TICODE FROM TABLEITEM WHERE ( TABLEITEM.ID_TABLENAME = 501 ) AND ( "
        "TABLEITEM.DateB <= :DateMaintenance ) AND ( TABLEITEM.DateE > :DateMaintenance ) "
        "ORDER BY TABLEITEM.DateB",
        "SELECT t.TICODE AS Code FROM TABLEITEM t WHERE t.ID_TABLENAME IN (501, 502, 777) AND "
        "NOT (t.DATEE <= :DateMaintenance) AND t.DATEB <= :DateMaintenance",
        "SELECT * FROM TABLEITEM WHERE ID_TABLENAME = 501 AND (DATEB IS NULL OR DATEB <= "
        ":DateMaintenance)",
        "SELECT TICODE FROM TABLEITEM WHERE :DateMaintenance BETWEEN DATEB AND DATEE",
        "SELECT TICODE FROM TABLEITEM WHERE ID_TABLENAME IS NULL OR :DateMaintenance IS NULL",
    };
    // Today, inside the 2024 period, the first day of the old rows (DATEB <= keeps it), the last
    // day of every seeded row (DATEE > drops it) and a date before any row.
    const std::vector<TDateTime> dates{Date(), EncodeDate(2024, 6, 1), EncodeDate(2020, 1, 1),
                                       EncodeDate(2100, 1, 1), EncodeDate(1990, 1, 1)};

    /// For every select and date: the rows the select fetches and the count from the counts.
    void ExpectCountsEqualRows(const std::string& when) {
        for (const std::string& select : selects)
            for (const TDateTime date : dates) {
                TLocalQuery rows(user->Database.get());
                rows.SetSQL(select);
                rows.ParamByName("DateMaintenance").SetAsDateTime(date);
                rows.Open();
                // Moves to the last row before RecordCount is read, so the count covers every row
                // fetched.
                rows.Last();
                // An empty result gives 0 whatever RecordCount returns.
                const int fetched = rows.IsEmpty() ? 0 : rows.RecordCount();
                rows.Close();
                const std::optional<int> counted = CountItemsByPeriod(rows);
                // Every select here is one the counts must serve, so a missing count stops the
                // test.
                ASSERT_TRUE(counted.has_value()) << select;
                EXPECT_EQ(*counted, fetched) << when << ": " << select << " at " << DateToStr(date);
            }
    }
};

TEST_F(ItemCountsTest, CountsFromTheCountsEqualTheRowsAfterEveryKindOfWrite) {
    ExpectCountsEqualRows("seeded");
    // New items in new and existing periods, open ends and a table of its own.
    for (int i = 0; i < 3; ++i)
        AddItem(501, "2024-01-01", "2025-01-01", {"N" + std::to_string(i)});
    // A row with no start and one with no end, checking how NULL dates are counted.
    Exec("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, DATEB, DATEE) VALUES "
         "(8001, 501, 'nb', NULL, '2100-01-01')");
    Exec("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, DATEB, DATEE) VALUES "
         "(8002, 501, 'ne', '2000-01-01', NULL)");
    // No table and no dates, which only the last select, with its IS NULL condition, can match.
    Exec("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE) VALUES (8003, NULL, 'nn')");
    // Table 777 has no TABLENAME3 row but is named in the third select's IN list.
    Exec("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, DATEB, DATEE) VALUES "
         "(8004, 777, 'x', '2020-01-01', '2100-01-01')");
    ExpectCountsEqualRows("inserted");
    // A period moved, a row moved to another table, columns the counts do not carry, a
    // period set to nothing, several rows at once.
    Exec("UPDATE TABLEITEM SET DATEE = '2024-07-01' WHERE TICODE = 'R' AND ID_TABLENAME = 501");
    // Moves O1's start from 2020 to 2019, so it is valid at 2020-01-01 under either start.
    Exec("UPDATE TABLEITEM SET DATEB = '2019-01-01' WHERE TICODE = 'O1'");
    Exec("UPDATE TABLEITEM SET ID_TABLENAME = 502 WHERE TICODE = 'G' AND ID_TABLENAME = 501");
    // Changes only columns the counts do not carry, over every row of 501.
    Exec("UPDATE TABLEITEM SET TINAME = 'renamed', TIVALUE1 = '0' WHERE ID_TABLENAME = 501");
    Exec("UPDATE TABLEITEM SET DATEB = NULL WHERE TICODE = 'B' AND ID_TABLENAME = 501");
    // Moves the row with no table into 777.
    Exec("UPDATE TABLEITEM SET ID_TABLENAME = 777 WHERE ID_TABLEITEM = 8003");
    // Changes the end of N0 to N2 together, several rows in one statement.
    Exec("UPDATE TABLEITEM SET DATEE = '2030-01-01' WHERE TICODE STARTING WITH 'N'");
    ExpectCountsEqualRows("updated");
    Exec("DELETE FROM TABLEITEM WHERE TICODE IN ('Y', 'O2', 'N1')");
    Exec("DELETE FROM TABLEITEM WHERE ID_TABLENAME = 777");
    ExpectCountsEqualRows("deleted");
    // Writes rolled back leave the counts as they were.
    TLocalDataSet& db = *user->Database;
    // Insert, delete and update inside one transaction that is rolled back, after which the counts
    // must equal the rows again.
    db.StartTransaction();
    ASSERT_TRUE(db.ExecSQL("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, DATEB, "
                           "DATEE) VALUES (8100, 501, 'rb', '2000-01-01', '2100-01-01')"));
    ASSERT_TRUE(db.ExecSQL("DELETE FROM TABLEITEM WHERE TICODE = 'C5'"));
    ASSERT_TRUE(db.ExecSQL("UPDATE TABLEITEM SET DATEB = '2099-01-01' WHERE TICODE = 'C6'"));
    db.Rollback();
    ExpectCountsEqualRows("rolled back");
    // Every item gone: nothing counted.
    Exec("DELETE FROM TABLEITEM");
    ExpectCountsEqualRows("emptied");
}

// Counts fmColors with the counts and again after they are dropped, and expects the same 9 rows.
TEST_F(ItemCountsTest, TheViewerCountsTheSameWithAndWithoutTheCounts) {
    OpenTree();
    state->BeginViewing();
    state->Tree->SelectTable(0);
    EXPECT_EQ(state->GridServer->RowCount, ColorRows);
    // The client is told the same count the grid holds.
    EXPECT_EQ(Last("FQTableList._RowCount"), std::to_string(ColorRows));
    state->EndViewing();
    // A database made before the counts existed: the rows are counted as before.
    user->Database->Disconnect();
    admin->Disconnect();
    {
        // The triggers and the procedure are dropped before the table they use; leaving the block
        // ends this connection before the session reconnects.
        const auto older = ConnectTestDatabase(databasePath);
        for (const char* drop :
             {"DROP TRIGGER TABLEITEM_COUNTS_AI", "DROP TRIGGER TABLEITEM_COUNTS_AU",
              "DROP TRIGGER TABLEITEM_COUNTS_AD", "DROP PROCEDURE TABLEITEM_COUNTS_ADD",
              "DROP TABLE TABLEITEM_COUNTS"})
            ASSERT_TRUE(older->ExecSQL(drop)) << drop;
    }
    ASSERT_TRUE(admin->Reconnect());
    ASSERT_TRUE(user->Database->Reconnect());
    // The dictionary is made again over the reconnected database, and OpenTree builds a new tree
    // over it.
    user->DataDictionary = std::make_unique<TFQDataBase>(Now(), user->Database.get());
    OpenTree();
    state->BeginViewing();
    state->Tree->SelectTable(0);
    EXPECT_EQ(state->GridServer->RowCount, ColorRows);
    TFullQuery* q = state->OpenQuery();
    ASSERT_NE(q, nullptr);
    // With the counts gone no count is given, so the 9 rows above were counted from the select
    // itself.
    EXPECT_FALSE(CountItemsByPeriod(*q).has_value());
    state->SetMaintenanceDate(EncodeDate(2024, 6, 1));
    state->Tree->SelectTable(0);
    // At 2024-06-01 only O1 and O2 are valid, so the same fallback gives 2.
    EXPECT_EQ(state->GridServer->RowCount, 2);
    state->EndViewing();
}

} // namespace
} // namespace eqir::test
