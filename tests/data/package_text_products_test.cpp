// The check of a package's texts refuses a statement in which a table is not tied to a table
// before it by the equality of a bare column of each, ANDed at the top of its ON or of the WHERE,
// so that the engine would give every row of it with every row of the others (and sort all of
// them for an ORDER BY or DISTINCT), and says which table and why. The rule is by the
// condition's form: a condition that names both tables but holds for other rows than equal ones
// ties nothing. Each case asks the engine itself how it reads the text, counting over three
// items: the refused ones give more rows than that, the passing ones no more, but for the rows
// marked as what the rule refuses although the engine keeps them bounded (a condition on
// unqualified columns, an equality written in another form, a tie to a later table).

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
        /// The engine gives more rows than the three items (only prepared when unset).
        std::optional<bool> Multiplies;
        /// The select whose rows the engine counts, when not the text itself (a subquery's).
        std::string Counted = {};
    };
    const std::string from = "SELECT T0.TICODE FROM TABLEITEM T0";
    const std::string where = std::string(" WHERE ") + OfOneTable;
    const std::string joined = from + " JOIN TABLEITEM T1 ON ";
    const std::string listed = from + ", TABLEITEM T1" + where + " AND ";
    const std::string untied = UntiedRefusal("TABLEITEM T1");
    const Case cases[] = {
        // Sound joins: each table tied to one before it.
        {"one table", from + where, "", false},
        {"a join on the item's key", joined + "T1.ID_TABLEITEM = T0.ID_TABLEITEM" + where, "",
         false},
        {"the equality written the other way round",
         joined + "T0.ID_TABLEITEM = T1.ID_TABLEITEM" + where, "", false},
        {"a join on an equality in parentheses",
         joined + "(T1.ID_TABLEITEM = T0.ID_TABLEITEM)" + where, "", false},
        {"a list tied in parentheses of the WHERE",
         from + ", TABLEITEM T1 WHERE (T1.ID_TABLEITEM = T0.ID_TABLEITEM) AND " + OfOneTable, "",
         false},
        {"a list tied in double parentheses beside a parenthesised OR",
         listed +
             "((T1.ID_TABLEITEM = T0.ID_TABLEITEM)) AND (T1.TICODE = 'C1' OR T1.TICODE <> 'C1')",
         "", false},
        {"a tie after a BETWEEN, whose AND is its own",
         listed + "T1.ID_TABLEITEM BETWEEN 0 AND 2000000000 AND T1.ID_TABLEITEM = T0.ID_TABLEITEM",
         "", false},
        {"a tie after a CASE with an AND inside",
         listed +
             "CASE WHEN T1.TICODE = 'C1' AND 1 = 1 THEN 1 ELSE 1 END = 1 AND T1.ID_TABLEITEM = "
             "T0.ID_TABLEITEM",
         "", false},
        {"a left join to the table's name row",
         from + " LEFT OUTER JOIN TABLENAME3 N ON N.ID_TABLENAME = T0.ID_TABLENAME" + where +
             " ORDER BY N.TNSMALLNAME",
         "", false},
        {"a left join tied in the WHERE",
         from + " LEFT JOIN TABLEITEM T1 ON 1 = 1" + where +
             " AND T1.ID_TABLEITEM = T0.ID_TABLEITEM",
         "", false},
        {"a third table tied to the first",
         joined +
             "T1.ID_TABLEITEM = T0.ID_TABLEITEM JOIN TABLEITEM T2 ON T2.ID_TABLEITEM = "
             "T0.ID_TABLEITEM" +
             where,
         "", false},
        {"tables named without aliases",
         "SELECT TABLEITEM.TICODE FROM TABLEITEM JOIN TABLENAME3 ON TABLENAME3.ID_TABLENAME = "
         "TABLEITEM.ID_TABLENAME WHERE TABLEITEM.ID_TABLENAME = 900",
         "", false},
        {"the engine's one-row table listed", from + ", RDB$DATABASE R" + where, "", false},
        {"a derived table tied by its alias",
         from + " JOIN (SELECT ID_TABLEITEM AS I FROM TABLEITEM) D ON D.I = T0.ID_TABLEITEM" +
             where,
         "", false},
        {"a subquery of the column list over one table",
         "SELECT T0.TICODE, (SELECT COUNT(*) FROM TABLEITEM X WHERE X.TICODE = T0.TICODE) AS N "
         "FROM TABLEITEM T0" +
             where + " ORDER BY 2",
         "", false},
        {"a tied join in a subquery",
         from + where +
             " AND EXISTS (SELECT 1 FROM TABLEITEM A JOIN TABLEITEM B ON B.ID_TABLEITEM = "
             "A.ID_TABLEITEM WHERE A.ID_TABLEITEM = T0.ID_TABLEITEM)",
         "", false},
        {"a tied join in a member of a UNION",
         from +
             " WHERE T0.ID_TABLEITEM = 9000 UNION ALL SELECT A.TICODE FROM TABLEITEM A JOIN "
             "TABLEITEM B ON B.ID_TABLEITEM = A.ID_TABLEITEM WHERE A.ID_TABLEITEM IN (9001, 9002)",
         "", false},
        // Joins as the packages the project's tests apply and store write them.
        {"relations with their items, left joined",
         "SELECT RELATITEM.ID_RELATITEM, T1.TICODE AS TICODE1, T2.TICODE AS TICODE2 FROM "
         "RELATITEM LEFT JOIN TABLEITEM T1 ON T1.ID_TABLEITEM = RELATITEM.ID_TABLEITEM1 LEFT JOIN "
         "TABLEITEM T2 ON T2.ID_TABLEITEM = RELATITEM.ID_TABLEITEM2 WHERE RELATITEM.ID_TABLENAME = "
         "103 AND ( RELATITEM.DateB <= :DateMaintenance ) AND ( RELATITEM.DateE > :DateMaintenance "
         ") ORDER BY 2",
         "", std::nullopt},
        {"fees with their details, listed",
         "SELECT Fee.FSched_ID, Fee.FApp FApp, FDetail.FSeqNo FSeqNo, FDetail.FSum FROM "
         "Fee,FDetail WHERE (Fee.FSched_ID = FDetail.FSched_ID) ",
         "", std::nullopt},
        {"fees with their details, grouped",
         "SELECT FEE.FSCHED_ID, FEE.FAPP, SUM(FDETAIL.FSUM) AS Total FROM FEE JOIN FDETAIL ON "
         "FDETAIL.FSCHED_ID = FEE.FSCHED_ID WHERE EXTRACT(YEAR FROM FEE.FDATE) > 2000 GROUP BY "
         "FEE.FSCHED_ID, FEE.FAPP HAVING COUNT(*) > 0",
         "", std::nullopt},
        {"relations with a subquery of the names",
         "SELECT R.ID_RELATITEM, T1.TICODE FROM RELATITEM R LEFT JOIN TABLEITEM T1 ON "
         "T1.ID_TABLEITEM = R.ID_TABLEITEM1 WHERE R.ID_TABLENAME IN (SELECT ID_TABLENAME FROM "
         "TABLENAME3)",
         "", std::nullopt},
        // What the rule refuses although the engine keeps it bounded: the rule reads the form.
        {"a condition on unqualified columns (the check cannot place them)",
         from + " JOIN TABLENAME3 N ON TNSMALLNAME = TICODE" + where, UntiedRefusal("TABLENAME3 N"),
         false},
        {"an equality written as NOT <>", joined + "NOT T1.ID_TABLEITEM <> T0.ID_TABLEITEM" + where,
         untied, false},
        {"an equality of a column and an expression",
         joined + "T1.ID_TABLEITEM = T0.ID_TABLEITEM + 0" + where, untied, false},
        {"a table tied to a table after it only",
         from + ", TABLEITEM T1, TABLEITEM T2" + where +
             " AND T2.ID_TABLEITEM = T0.ID_TABLEITEM AND T1.ID_TABLEITEM = T2.ID_TABLEITEM",
         untied, false},
        // Products.
        {"a cross join (no statement of a code table uses the word)",
         from + " CROSS JOIN TABLEITEM T1" + where, "use the word CROSS, which packages do not use",
         true},
        {"a list without a condition", from + ", TABLEITEM T1" + where, untied, true},
        {"a join whose condition names its own table only",
         joined + "T1.ID_TABLENAME = 900" + where, untied, true},
        {"a join on a condition that holds always", joined + "1 = 1" + where, untied, true},
        {"two pairs, each tied within, not to each other",
         from +
             ", TABLEITEM T1, TABLEITEM T2, TABLEITEM T3 WHERE T1.ID_TABLEITEM = "
             "T0.ID_TABLEITEM AND T3.ID_TABLEITEM = T2.ID_TABLEITEM AND T2.ID_TABLENAME = 900 "
             "AND " +
             OfOneTable,
         UntiedRefusal("TABLEITEM T2"), true},
        {"a join on a range", joined + "T1.ID_TABLEITEM > T0.ID_TABLEITEM - 1000000000" + where,
         untied, true},
        {"a list on an inequality", listed + "T1.ID_TABLEITEM <> T0.ID_TABLEITEM", untied, true},
        {"a join on a BETWEEN of both",
         joined +
             "T1.ID_TABLEITEM BETWEEN T0.ID_TABLEITEM - 100000 AND "
             "T0.ID_TABLEITEM + 100000" +
             where,
         untied, true},
        {"an equality ORed with what holds always, in parentheses",
         joined + "(T1.ID_TABLEITEM = T0.ID_TABLEITEM OR 1 = 1)" + where, untied, true},
        {"an equality ANDed before an OR, which the engine reads as the whole's",
         from + ", TABLEITEM T1 WHERE T1.ID_TABLEITEM = T0.ID_TABLEITEM AND " + OfOneTable +
             " OR " + OfOneTable,
         untied, true},
        {"an equality that multiplies one side by zero",
         joined + "T1.ID_TABLEITEM + 0 * T0.ID_TABLEITEM = T1.ID_TABLEITEM" + where, untied, true},
        {"an equality of expressions that are always zero",
         joined + "T1.ID_TABLENAME - T1.ID_TABLENAME = T0.ID_TABLENAME - T0.ID_TABLENAME" + where,
         untied, true},
        {"a column equal to itself beside another",
         joined + "T1.ID_TABLEITEM = T1.ID_TABLEITEM AND T0.ID_TABLEITEM = T0.ID_TABLEITEM" + where,
         untied, true},
        {"COALESCE of both IS NOT NULL",
         joined + "COALESCE(T1.ID_TABLEITEM, T0.ID_TABLEITEM) IS NOT NULL" + where, untied, true},
        {"a left join on IS NOT NULL OR IS NULL",
         from +
             " LEFT JOIN TABLEITEM T1 ON T1.ID_TABLEITEM IS NOT NULL OR T0.ID_TABLEITEM IS NULL" +
             where,
         untied, true},
        {"an equality inside a CASE",
         joined +
             "CASE WHEN T1.ID_TABLEITEM = T0.ID_TABLEITEM THEN 1 "
             "ELSE 1 END = 1" +
             where,
         untied, true},
        {"an equality between two ANDs of a CASE",
         joined +
             "CASE WHEN 1 = 0 AND T1.ID_TABLEITEM = T0.ID_TABLEITEM AND 1 = 1 THEN 0 ELSE 1 "
             "END = 1" +
             where,
         untied, true},
        // The engine reads the equality into the BETWEEN (and fails on the rows at run time).
        {"an equality as the bound of a BETWEEN",
         listed + "T0.ID_TABLEITEM BETWEEN 0 AND T1.ID_TABLEITEM = T0.ID_TABLEITEM", untied,
         std::nullopt},
        {"a tie in the left join of a third table",
         joined +
             "1 = 1 LEFT JOIN TABLEITEM T2 ON T2.ID_TABLEITEM = T1.ID_TABLEITEM AND "
             "T1.ID_TABLEITEM = T0.ID_TABLEITEM" +
             where,
         untied, true},
        {"a tie to the one-row table only",
         from + ", RDB$DATABASE R, TABLEITEM T1" + where +
             " AND T1.ID_TABLENAME = R.RDB$RELATION_ID",
         untied, std::nullopt},
        {"a list without a condition in a subquery",
         from + where + " AND T0.TICODE IN (SELECT A.TICODE FROM TABLEITEM A, TABLENAME3 B)",
         UntiedRefusal("TABLENAME3 B"), true, "SELECT A.TICODE FROM TABLEITEM A, TABLENAME3 B"},
        {"a join on a range in a subquery",
         from + where +
             " AND EXISTS (SELECT 1 FROM TABLEITEM A JOIN TABLEITEM B ON B.ID_TABLEITEM > "
             "A.ID_TABLEITEM - 1000000000 WHERE A.ID_TABLEITEM = T0.ID_TABLEITEM)",
         UntiedRefusal("TABLEITEM B"), true,
         "SELECT A.TICODE FROM TABLEITEM A JOIN TABLEITEM B ON B.ID_TABLEITEM > A.ID_TABLEITEM - "
         "1000000000 WHERE A.ID_TABLENAME = 900"},
        {"a list without a condition in a derived table",
         "SELECT D.C FROM (SELECT A.TICODE AS C FROM TABLEITEM A, TABLEITEM B WHERE "
         "A.ID_TABLENAME = 900) D",
         UntiedRefusal("TABLEITEM B"), true},
        {"a join by an equality of expressions in a derived table",
         "SELECT D.C FROM (SELECT A.TICODE AS C FROM TABLEITEM A JOIN TABLEITEM B ON "
         "A.ID_TABLEITEM "
         "+ 0 * B.ID_TABLEITEM = A.ID_TABLEITEM WHERE A.ID_TABLENAME = 900) D",
         UntiedRefusal("TABLEITEM B"), true},
        {"a join on IS NOT NULL in a member of a UNION",
         from + " WHERE T0.ID_TABLEITEM = 9000 UNION ALL SELECT A.TICODE FROM TABLEITEM A JOIN "
                "TABLEITEM B ON B.ID_TABLEITEM - A.ID_TABLEITEM IS NOT NULL WHERE A.ID_TABLEITEM = "
                "9001",
         UntiedRefusal("TABLEITEM B"), true},
        {"an ORDER BY over a list without a condition",
         from + ", TABLEITEM T1" + where + " ORDER BY T1.TINAME",
         UntiedRefusal("TABLEITEM T1", "ORDER BY"), true},
        {"a DISTINCT over a list without a condition",
         "SELECT DISTINCT T0.TICODE AS A, T1.TICODE AS B FROM TABLEITEM T0, TABLEITEM T1" + where,
         UntiedRefusal("TABLEITEM T1", "DISTINCT"), true},
        {"a derived table joined without a condition",
         from + " JOIN (SELECT ID_TABLEITEM AS I FROM TABLEITEM) D ON D.I > 0" + where,
         UntiedRefusal("(SELECT ...) D"), true},
        {"a derived table joined on a range",
         from +
             " JOIN (SELECT ID_TABLEITEM AS I FROM TABLEITEM) D ON D.I >= T0.ID_TABLEITEM - "
             "1000000000" +
             where,
         UntiedRefusal("(SELECT ...) D"), true},
        {"16 item tables listed without a condition and sorted", SixteenTablesSorted(),
         UntiedRefusal("TABLEITEM T1", "ORDER BY"), std::nullopt},
    };
    test::TempDir dir;
    auto db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
    for (const int table : {900, 901})
        ASSERT_TRUE(db->ExecSQL("INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) "
                                "VALUES (:T, 'Nine', '2000-01-01', '2100-01-01')",
                                {{"T", Variant(table)}}));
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
        InOwnTransaction(db->Attachment(),
                         [&](TFbTransaction& tra) { EXPECT_NO_THROW(TFbStatement(tra, c.Text)); });
        if (!c.Multiplies)
            continue;
        const std::string counted = c.Counted.empty() ? c.Text : c.Counted;
        const std::string rows =
            SelectTexts(*db->Attachment(), DerivedCountStatement(counted)).at(0).at(0);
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
