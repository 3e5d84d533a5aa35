// The check of a package's texts counts the tables one statement names, as FROM and JOIN
// items and in its subqueries, and refuses a statement that names one more than code tables
// need, before any engine reads it. Each case is a statement the engine itself prepares, so the
// count is of statements as the engine reads them.

#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "data/package_text_check.h"
#include "support/database/chained_code_select.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace eqir {
namespace {

/// The refusal of a statement naming `tables` tables.
std::string TablesRefusal(int tables) {
    return "name " + std::to_string(tables) +
           " tables in one statement, more than the 16 a package may";
}

/// "SELECT ... FROM TABLEITEM T0, TABLEITEM T1, ..." naming `tables` tables in one list, each
/// tied to the one before by its code.
std::string ListedTablesSelect(int tables) {
    std::string sql = "SELECT T0.TICODE AS Code FROM TABLEITEM T0";
    std::string ties;
    for (int i = 1; i < tables; ++i) {
        sql += ", TABLEITEM T" + std::to_string(i);
        ties += " AND T" + std::to_string(i) + ".TICODE = T" + std::to_string(i - 1) + ".TICODE";
    }
    return sql + " WHERE T0.ID_TABLENAME = 101" + ties;
}

/// `joins` joins of items on their code, aliases from `first`, after an item table `first`.
std::string Joins(int first, int joins) {
    std::string sql;
    for (int i = first + 1; i <= first + joins; ++i)
        sql += " JOIN TABLEITEM T" + std::to_string(i) + " ON T" + std::to_string(i) +
               ".TICODE = T" + std::to_string(i - 1) + ".TICODE";
    return sql;
}

/// A select from a derived table of `inner` tables, joined to `outer` more item tables.
std::string DerivedTableSelect(int inner, int outer) {
    return "SELECT D.C AS Code FROM (SELECT T0.TICODE AS C FROM TABLEITEM T0" +
           Joins(0, inner - 1) + ") D JOIN TABLEITEM T100 ON T100.TICODE = D.C" +
           Joins(100, outer - 1);
}

/// A select of one table whose column list reads `inner` tables in a subquery.
std::string SubquerySelect(int inner) {
    return "SELECT T50.TICODE AS Code, (SELECT FIRST 1 T0.TINAME FROM TABLEITEM T0" +
           Joins(0, inner - 1) + " WHERE T0.TICODE = T50.TICODE) AS Name FROM TABLEITEM T50";
}

TEST(PackageTextTablesTest, AStatementNamesAtMostSixteenTables) {
    static_assert(MaxPackageTextTables == 16);
    struct Case {
        const char* name;
        std::string text;
        /// The refusal; empty when the text passes.
        std::string refusal;
        /// Prepared by the engine as well (a 150-join text takes it seconds).
        bool prepare = true;
    };
    const Case cases[] = {
        {"16 tables joined on their code", test::ChainedCodeSelect(101, 15), ""},
        {"17 tables joined on their code", test::ChainedCodeSelect(101, 16), TablesRefusal(17)},
        {"151 tables joined on their code", test::ChainedCodeSelect(101, 150), TablesRefusal(151),
         false},
        {"16 tables in one FROM list", ListedTablesSelect(16), ""},
        {"17 tables in one FROM list", ListedTablesSelect(17), TablesRefusal(17)},
        {"a derived table of 9 joined to 7", DerivedTableSelect(9, 7), ""},
        {"a derived table of 9 joined to 8", DerivedTableSelect(9, 8), TablesRefusal(17)},
        {"15 tables in a subquery of the column list", SubquerySelect(15), ""},
        {"16 tables in a subquery of the column list", SubquerySelect(16), TablesRefusal(17)},
        {"16 tables and the FROM of EXTRACT, SUBSTRING and TRIM",
         "SELECT EXTRACT(YEAR FROM T0.DATEB) AS Y, SUBSTRING(T0.TINAME FROM 1 FOR 2) AS S, "
         "TRIM(LEADING 'x' FROM T0.TINAME) AS Name FROM TABLEITEM T0" +
             Joins(0, 15),
         ""},
        {"a delete reading 16 tables in its condition",
         "DELETE FROM TABLEITEM WHERE TICODE IN (SELECT T0.TICODE FROM TABLEITEM T0" +
             Joins(0, 14) + ")",
         ""},
        {"a delete reading 17 tables in its condition",
         "DELETE FROM TABLEITEM WHERE TICODE IN (SELECT T0.TICODE FROM TABLEITEM T0" +
             Joins(0, 15) + ")",
         TablesRefusal(17)},
    };
    test::TempDir dir;
    auto db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PackageStatementRefusal(c.text).value_or(""), c.refusal);
        if (c.text.rfind("SELECT", 0) == 0) {
            EXPECT_EQ(PackageTextsRefusal({c.text, "", "", ""}).value_or(""), c.refusal);
        } else {
            EXPECT_EQ(PackageTextsRefusal({"", "", "", c.text}).value_or(""), c.refusal);
        }
        if (c.prepare) {
            InOwnTransaction(db->Attachment(), [&](TFbTransaction& tra) {
                EXPECT_NO_THROW(TFbStatement(tra, c.text));
            });
        }
    }
}

// The tables of a script are counted per statement: many statements of one table each pass,
// one statement beyond the bound among them does not.
TEST(PackageTextTablesTest, AScriptIsCountedStatementByStatement) {
    std::string manyDeletes;
    for (int i = 0; i < 20; ++i)
        manyDeletes += "DELETE FROM TABLEITEM WHERE ID_TABLEITEM = :ID" + std::to_string(i) + ";\n";
    const std::string select = "SELECT TICODE AS Code FROM TABLEITEM WHERE ID_TABLENAME = 101";
    EXPECT_EQ(PackageTextsRefusal({select, "", "", manyDeletes}), std::nullopt);
    const std::string wide = "DELETE FROM TABLEITEM WHERE TICODE IN (SELECT T0.TICODE FROM "
                             "TABLEITEM T0" +
                             Joins(0, 15) + ");\n";
    EXPECT_EQ(PackageTextsRefusal({select, "", "", manyDeletes + wide + manyDeletes}).value_or(""),
              TablesRefusal(17));
}

} // namespace
} // namespace eqir
