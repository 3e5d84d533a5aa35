/*
 * Checks the text rewrites that move table ids inside stored statements: numbers after the id
 * fields in conditions, insert values in the id column, several ids mapped in one pass, and the
 * select that shows every period of a table. Each test runs literal texts through a rewrite and
 * compares the whole result, so any change in blanks, case or untouched text fails.
 */
#include "data/table_id_rewrite.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

// Only a number right after ID_TABLENAME or ID_RELATNAME and an equals sign changes, whatever the
// case, alias or blanks. The whole number must equal the old id, so 1010, 102 and 101a stay. Text
// in quotes or comments, and longer field names, are left as they are.
TEST(TableIdRewriteTest, ConditionsChangeOnlyNumbersRightAfterTheFieldAndEquals) {
    struct Case {
        const char* name;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"plain", "SELECT * FROM TABLEITEM WHERE ID_TABLENAME = 101",
         "SELECT * FROM TABLEITEM WHERE ID_TABLENAME = 7"},
        {"alias, no blanks, any case", "WHERE t.id_tablename=101 AND x = 101",
         "WHERE t.id_tablename=7 AND x = 101"},
        {"relation field", "WHERE ID_RELATNAME =  101 ORDER BY 1",
         "WHERE ID_RELATNAME =  7 ORDER BY 1"},
        {"other id kept", "WHERE ID_TABLENAME = 1010 OR ID_TABLENAME = 102",
         "WHERE ID_TABLENAME = 1010 OR ID_TABLENAME = 102"},
        {"inside quotes", "WHERE NAME = 'ID_TABLENAME = 101' AND ID_TABLENAME = 101",
         "WHERE NAME = 'ID_TABLENAME = 101' AND ID_TABLENAME = 7"},
        {"in a comment", "/* ID_TABLENAME = 101 */ WHERE ID_TABLENAME = 101",
         "/* ID_TABLENAME = 101 */ WHERE ID_TABLENAME = 7"},
        {"longer field name", "WHERE MY_ID_TABLENAME = 101 AND ID_TABLENAME2 = 101",
         "WHERE MY_ID_TABLENAME = 101 AND ID_TABLENAME2 = 101"},
        {"not a number", "WHERE ID_TABLENAME = :ID AND ID_TABLENAME = 101a",
         "WHERE ID_TABLENAME = :ID AND ID_TABLENAME = 101a"},
        {"every piece",
         "UPDATE T SET A = 1 WHERE ID_TABLENAME = 101; DELETE FROM T WHERE "
         "ID_TABLENAME = 101;",
         "UPDATE T SET A = 1 WHERE ID_TABLENAME = 7; DELETE FROM T WHERE ID_TABLENAME = 7;"},
        {"empty", "", ""},
    };
    // The case name goes into the failure message, so the failing case shows without a trace.
    for (const Case& c : cases)
        EXPECT_EQ(ReplaceTableIdConditions(c.text, 101, 7), c.expected) << c.name;
}

TEST(TableIdRewriteTest, SeveralIdsChangeAtOnceWithoutRunningIntoEachOther) {
    // 55 becomes 66 and 66 becomes 77: a 55 must not go on to 77.
    const std::map<int, int> ids{{55, 66}, {66, 77}, {80, 80}};
    // Besides the chain, 80 maps to itself, a quoted 'x' is no number, and X = 55 is not an id
    // field: all three stay as written.
    EXPECT_EQ(ReplaceTableIdConditions("WHERE ID_TABLENAME = 55 OR ID_TABLENAME = 66 OR "
                                       "ID_RELATNAME = 80 OR ID_TABLENAME = 'x' OR X = 55",
                                       ids),
              "WHERE ID_TABLENAME = 66 OR ID_TABLENAME = 77 OR ID_RELATNAME = 80 OR "
              "ID_TABLENAME = 'x' OR X = 55");
    // An empty map leaves the text unchanged.
    EXPECT_EQ(ReplaceTableIdConditions("WHERE ID_TABLENAME = 55", std::map<int, int>{}),
              "WHERE ID_TABLENAME = 55");
}

// The value changes only at the position where the column list names an id field. Commas inside a
// call such as COALESCE do not shift that position. When the column and value counts differ, or
// VALUES appears only inside quoted text, nothing changes.
TEST(TableIdRewriteTest, InsertValuesChangeInTheColumnOfTheField) {
    struct Case {
        const char* name;
        const char* text;
        const char* expected;
    };
    const Case cases[] = {
        {"second column",
         "INSERT INTO TABLEITEM (TICODE, ID_TABLENAME, TINAME) VALUES (:Code, 101, '101')",
         "INSERT INTO TABLEITEM (TICODE, ID_TABLENAME, TINAME) VALUES (:Code, 7, '101')"},
        {"other value kept", "INSERT INTO T (ID_TABLENAME, X) VALUES (102, 101)",
         "INSERT INTO T (ID_TABLENAME, X) VALUES (102, 101)"},
        {"function call in values",
         "INSERT INTO T (X, ID_RELATNAME) VALUES (COALESCE(:A, 101), 101)",
         "INSERT INTO T (X, ID_RELATNAME) VALUES (COALESCE(:A, 101), 7)"},
        {"two statements",
         "INSERT INTO T (ID_TABLENAME) VALUES (101); INSERT INTO U (ID_TABLENAME) VALUES (101)",
         "INSERT INTO T (ID_TABLENAME) VALUES (7); INSERT INTO U (ID_TABLENAME) VALUES (7)"},
        {"counts differ", "INSERT INTO T (ID_TABLENAME, X) VALUES (101)",
         "INSERT INTO T (ID_TABLENAME, X) VALUES (101)"},
        {"quoted text with VALUES", "INSERT INTO T (N) VALUES ('VALUES (101)')",
         "INSERT INTO T (N) VALUES ('VALUES (101)')"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ReplaceTableIdInsertValues(c.text, 101, 7), c.expected) << c.name;
}

// The two DateB and DateE conditions against :DateMaintenance become ( 1 = 1 ), matched in any
// case. The old order is replaced: items sort by TABLEITEM.DateB, and relations by their four
// codes and then RELATITEM.DateB. A select with no filter still gets the order.
TEST(TableIdRewriteTest, AllPeriodsSelect) {
    struct Case {
        const char* name;
        const char* select;
        bool relation;
        const char* expected;
    };
    const Case cases[] = {
        {"item table",
         "SELECT * FROM TABLEITEM WHERE ID_TABLENAME = 5 AND ( TABLEITEM.DateB <= "
         ":DateMaintenance ) AND ( TABLEITEM.DateE > :DateMaintenance ) ORDER BY TICODE",
         false,
         "SELECT * FROM TABLEITEM WHERE ID_TABLENAME = 5 AND  ( 1 = 1 )   ORDER BY "
         "TABLEITEM.DateB "},
        {"relation table in other case",
         "SELECT * FROM RELATITEM WHERE ( relatitem.dateb <= :datemaintenance ) AND ( "
         "relatitem.datee > :datemaintenance ) order by 1",
         true,
         "SELECT * FROM RELATITEM WHERE  ( 1 = 1 )   ORDER BY TICODE1, TICODE2, TICODE3, "
         "TICODE4, RELATITEM.DateB "},
        {"no filter, no order", "SELECT * FROM TABLEITEM", false,
         "SELECT * FROM TABLEITEM ORDER BY TABLEITEM.DateB "},
    };
    // relation picks between the item order and the relation order.
    for (const Case& c : cases)
        EXPECT_EQ(AllPeriodsSelect(c.select, c.relation), c.expected) << c.name;
}

} // namespace
} // namespace eqir
