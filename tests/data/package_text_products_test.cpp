// The check of a package's texts refuses a statement whose tables are not all tied together by
// its conditions, so that the engine would give every row of one with every row of another
// (and sort all of them for an ORDER BY or DISTINCT), and says which table and why. Each case
// is counted by the engine itself over three items: the refused ones give more rows than that,
// the passing ones no more, but for a condition on unqualified columns, which the check cannot
// place and refuses all the same.

#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "data/package_text_check.h"
#include "data/sql_scanner.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace eqir {
namespace {

/// The three items every case starts from: table 900's.
constexpr const char* OfOneTable = "T0.ID_TABLENAME = 900";

std::string UntiedRefusal(const std::string& table, const std::string& sort = "") {
    const std::string untied =
        table + " without a condition that ties it to the other tables, which multiplies their "
                "rows without bound";
    return sort.empty() ? "join " + untied : "sort (" + sort + ") a join of " + untied;
}

/// The found package's select: 16 item tables listed without a condition between them, and
/// sorted.
std::string SixteenTablesSorted() {
    std::string sql = "SELECT T0.TICODE AS Code, T15.TINAME AS Name FROM TABLEITEM T0";
    for (int i = 1; i < 16; ++i)
        sql += ", TABLEITEM T" + std::to_string(i);
    return sql + " WHERE T0.ID_TABLENAME = 101 ORDER BY T15.TINAME, T14.TINAME, T13.TINAME";
}

TEST(PackageTextProductsTest, TablesNotTiedByAConditionAreRefused) {
    struct Case {
        const char* Name;
        std::string Text;
        /// The refusal; empty when the text passes.
        std::string Refusal;
        /// The engine gives more rows than the three items (not counted when unset).
        std::optional<bool> Multiplies;
    };
    const std::string from = "SELECT T0.TICODE FROM TABLEITEM T0";
    const Case cases[] = {
        {"one table", from + " WHERE " + OfOneTable, "", false},
        {"a join on the item's key",
         from + " JOIN TABLEITEM T1 ON T1.ID_TABLEITEM = T0.ID_TABLEITEM WHERE " + OfOneTable, "",
         false},
        {"a list tied in parentheses of the WHERE",
         from + ", TABLEITEM T1 WHERE (T1.ID_TABLEITEM = T0.ID_TABLEITEM) AND " + OfOneTable, "", false},
        {"a left join to the table's name row",
         from + " LEFT OUTER JOIN TABLENAME3 N ON N.ID_TABLENAME = T0.ID_TABLENAME WHERE " + OfOneTable +
             " ORDER BY N.TNSMALLNAME",
         "", false},
        {"tables named without aliases",
         "SELECT TABLEITEM.TICODE FROM TABLEITEM JOIN TABLENAME3 ON TABLENAME3.ID_TABLENAME = "
         "TABLEITEM.ID_TABLENAME WHERE TABLEITEM.ID_TABLENAME = 900",
         "", false},
        {"the engine's one-row table listed", from + ", RDB$DATABASE R WHERE " + OfOneTable, "", false},
        {"a derived table tied by its alias",
         from +
             " JOIN (SELECT ID_TABLEITEM AS I FROM TABLEITEM) D ON D.I = T0.ID_TABLEITEM WHERE " +
             OfOneTable,
         "", false},
        {"a subquery of the column list over one table",
         "SELECT T0.TICODE, (SELECT COUNT(*) FROM TABLEITEM X WHERE X.TICODE = T0.TICODE) AS N "
         "FROM TABLEITEM T0 WHERE " +
             std::string(OfOneTable) + " ORDER BY 2",
         "", false},
        {"a cross join (no statement of a code table uses the word)",
         from + " CROSS JOIN TABLEITEM T1 WHERE " + OfOneTable,
         "use the word CROSS, which packages do not use", true},
        {"a list without a condition", from + ", TABLEITEM T1 WHERE " + OfOneTable,
         UntiedRefusal("TABLEITEM T1"), true},
        {"a join whose condition names its own table only",
         from + " JOIN TABLEITEM T1 ON T1.ID_TABLENAME = 900 WHERE " + OfOneTable,
         UntiedRefusal("TABLEITEM T1"), true},
        {"a join on a condition that holds always",
         from + " JOIN TABLEITEM T1 ON 1 = 1 WHERE " + OfOneTable, UntiedRefusal("TABLEITEM T1"), true},
        {"two pairs, each tied within, not to each other",
         from +
             ", TABLEITEM T1, TABLEITEM T2, TABLEITEM T3 WHERE T1.ID_TABLEITEM = "
             "T0.ID_TABLEITEM AND T3.ID_TABLEITEM = T2.ID_TABLEITEM AND T2.ID_TABLENAME = 900 "
             "AND " +
             OfOneTable,
         UntiedRefusal("TABLEITEM T2"), true},
        {"a list without a condition in a subquery",
         from + " WHERE " + OfOneTable +
             " AND T0.TICODE IN (SELECT A.TICODE FROM TABLEITEM A, TABLENAME3 B)",
         UntiedRefusal("TABLENAME3 B"), std::nullopt},
        {"a list without a condition in a derived table",
         "SELECT D.C FROM (SELECT A.TICODE AS C FROM TABLEITEM A, TABLEITEM B WHERE "
         "A.ID_TABLENAME = 900) D",
         UntiedRefusal("TABLEITEM B"), true},
        {"an ORDER BY over a list without a condition",
         from + ", TABLEITEM T1 WHERE " + OfOneTable + " ORDER BY T1.TINAME",
         UntiedRefusal("TABLEITEM T1", "ORDER BY"), true},
        {"a DISTINCT over a list without a condition",
         "SELECT DISTINCT T0.TICODE AS A, T1.TICODE AS B FROM TABLEITEM T0, TABLEITEM T1 WHERE " +
             std::string(OfOneTable),
         UntiedRefusal("TABLEITEM T1", "DISTINCT"), true},
        {"a derived table joined without a condition",
         from + " JOIN (SELECT ID_TABLEITEM AS I FROM TABLEITEM) D ON D.I > 0 WHERE " + OfOneTable,
         UntiedRefusal("(SELECT ...) D"), true},
        {"a condition on unqualified columns (the check cannot place them)",
         from + " JOIN TABLENAME3 N ON TNSMALLNAME = TICODE WHERE " + OfOneTable,
         UntiedRefusal("TABLENAME3 N"), false},
        {"16 item tables listed without a condition and sorted", SixteenTablesSorted(),
         UntiedRefusal("TABLEITEM T1", "ORDER BY"), std::nullopt},
    };
    test::TempDir dir;
    auto db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
    ASSERT_TRUE(db->ExecSQL("INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) "
                            "VALUES (900, 'Nine', '2000-01-01', '2100-01-01')",
                            {}));
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(
            db->ExecSQL("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, "
                        "TINAME, DATEB, DATEE) VALUES (:I, 900, :C, 'Item', "
                        "'2000-01-01', '2100-01-01')",
                        {{"I", Variant(9000 + i)}, {"C", Variant("C" + std::to_string(i))}}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(PackageStatementRefusal(c.Text).value_or(""), c.Refusal);
        EXPECT_EQ(PackageTextsRefusal({c.Text, "", "", ""}).value_or(""), c.Refusal);
        if (!c.Multiplies) {
            InOwnTransaction(db->Attachment(), [&](TFbTransaction& tra) {
                EXPECT_NO_THROW(TFbStatement(tra, c.Text));
            });
            continue;
        }
        const std::string rows =
            SelectTexts(*db->Attachment(), DerivedCountStatement(c.Text)).at(0).at(0);
        EXPECT_EQ(std::stoi(rows) > 3, *c.Multiplies) << rows << " rows";
    }
}

// A product in any statement of a script is refused, and what the package's texts touch
// outside the update tables is told before the product.
TEST(PackageTextProductsTest, ScriptsAndTheOrderOfRefusals) {
    EXPECT_EQ(PackageTextsRefusal({"SELECT TICODE FROM TABLEITEM", "", "",
                                   "DELETE FROM TABLEITEM WHERE ID_TABLEITEM = :ID;\n"
                                   "DELETE FROM RELATITEM WHERE EXISTS (SELECT 1 FROM TABLEITEM "
                                   "A, TABLENAME3 B)"})
                  .value_or(""),
              UntiedRefusal("TABLENAME3 B"));
    EXPECT_EQ(PackageStatementRefusal("SELECT 1 FROM TABLEITEM A, EUSERS B").value_or(""),
              "touch EUSERS, which updates may not");
}

} // namespace
} // namespace eqir
