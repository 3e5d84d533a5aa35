#pragma once
/// A stored select that keeps the database engine busy however few rows it shows: the items of
/// many code tables share one code, as real dictionaries hold a country's code in several
/// tables, and the select joins the items on their code again and again, so each join
/// multiplies the rows the engine walks, under a condition that no row meets. Every word of it
/// passes the check of a package's texts; only its count of tables may not.

#include "data/local_data_set.h"
#include "platform/variant.h"

#include <gtest/gtest.h>

#include <string>

namespace eqir::test {

/// The code the items share.
inline constexpr const char* SharedItemCode = "ZZ";

/// `count` items with the shared code, in the code tables `firstTable` on, ids from `firstId`.
inline void AddSharedCodeItems(TLocalDataSet& db, int firstId, int firstTable, int count) {
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(db.ExecSQL("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, "
                               "TINAME, DATEB, DATEE) VALUES (:I, :T, :C, 'Same', "
                               "'2000-01-01', '2100-01-01')",
                               {{"I", Variant(firstId + i)},
                                {"T", Variant(firstTable + i)},
                                {"C", Variant(SharedItemCode)}}));
}

/// Items as "Code" and "Name", joined `joins` times on the code (joins + 1 tables).
inline std::string ChainedCodeJoins(int joins) {
    std::string sql = "SELECT T0.TICODE AS Code, T0.TINAME AS Name FROM TABLEITEM T0";
    for (int i = 1; i <= joins; ++i)
        sql += " JOIN TABLEITEM T" + std::to_string(i) + " ON T" + std::to_string(i) +
               ".TICODE = T" + std::to_string(i - 1) + ".TICODE";
    return sql;
}

/// The chain from table `table`'s items, reading no row: the last item's name is never unlike
/// the first's.
inline std::string ChainedCodeSelect(int table, int joins) {
    return ChainedCodeJoins(joins) + " WHERE T0.ID_TABLENAME = " + std::to_string(table) +
           " AND T" + std::to_string(joins) + ".TINAME <> T0.TINAME";
}

/// The chain from every item of the shared code: its first rows come at once, and there are
/// more of them than anyone counts.
inline std::string ChainedCodeRows(int joins) {
    return ChainedCodeJoins(joins) + " WHERE T0.TICODE = '" + SharedItemCode + "'";
}

} // namespace eqir::test
