/*
 * Checks that values sorted in the program come out in the same order as the database engine's
 * ORDER BY. The first two tests pin down two comparisons. ComparePaddedText compares texts byte by
 * byte as unsigned values after padding the shorter text with blanks. CompareInEngineOrder works
 * on OrderValueOf results, and NULL sorts before every value. The fixture test fills two joined
 * tables with ties, edge texts and NULLs and asks the engine for each column's order in both
 * directions. It then checks that sorting the same rows with CompareInEngineOrder gives the same
 * id sequence.
 */
#include "data/engine_order.h"

#include "data/local_query.h"
#include "data/row_stream.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

namespace eqir {
namespace {

TEST(EngineOrder, TextIsComparedByBytesWithTheShorterPaddedWithBlanks) {
    struct Case {
        const char* name;
        std::string a, b;
        int expected;
    };
    // Worked cases: "ab\t" against "ab" pads "ab" to "ab ", and the tab byte sorts below the
    // blank, so the result is -1. "" against "\x01" pads "" to " ", which is above the control
    // byte, so the result is 1. Byte 0xC3 sorts after 'z' only because bytes are read unsigned.
    const Case cases[] = {
        {"trailing blanks do not count", "ab", "ab  ", 0},
        {"empty and blanks", "", " ", 0},
        {"a byte below the blank sorts first", "ab\t", "ab", -1},
        {"a byte above the blank sorts last", "ab", "ab!", -1},
        {"below the blank after blanks", "ab \x01", "ab", -1},
        {"empty after a control byte", "", "\x01", 1},
        {"bytes above 127 are unsigned", "a\xC3\xA9", "az", 1},
        {"upper case before lower case", "B", "a", -1},
        {"first difference decides", "abc", "abd", -1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ComparePaddedText(c.a, c.b), c.expected) << c.name;
        // Swapping the arguments must negate the result, so each case also checks the reverse
        // order.
        EXPECT_EQ(ComparePaddedText(c.b, c.a), -c.expected) << c.name;
    }
}

TEST(EngineOrder, NullComesFirstThenValues) {
    const TOrderValue null = OrderValueOf(Variant::Null());
    const TOrderValue one = OrderValueOf(Variant(1)), two = OrderValueOf(Variant(2.5));
    const TOrderValue text = OrderValueOf(Variant(std::string("")));
    EXPECT_EQ(CompareInEngineOrder(null, null), 0);
    EXPECT_LT(CompareInEngineOrder(null, one), 0);
    EXPECT_LT(CompareInEngineOrder(null, text), 0) << "an empty text is not NULL";
    EXPECT_GT(CompareInEngineOrder(two, one), 0);
    // An int and an int64_t holding 1 compare equal, and the double 2.5 sorts after the integer 1,
    // so numbers of different types compare by value.
    EXPECT_EQ(CompareInEngineOrder(one, OrderValueOf(Variant(std::int64_t{1}))), 0);
}

/// Rows sorted here equal the engine's ORDER BY of the same column, ties by the key.
class EngineOrderDatabaseTest : public ::testing::Test {
protected:
    // Sixteen rows with repeated texts, four LastSaved days (id % 4) and three status values (id %
    // 3) make ties in every column, which the id must break. Rows 100 and 101 set none of the
    // sorted columns, so each column also holds two equal NULLs.
    EngineOrderDatabaseTest() {
        db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
        const std::vector<std::string> refs{"b",   "a ", "a",    "a\t",       "",   " ",
                                            "A",   "a!", "\x01", "a\xC3\xA9", "ab", "b",
                                            "a\t", "zz", "a",    "\xFF"};
        for (std::size_t i = 0; i < refs.size(); ++i) {
            const int id = static_cast<int>(i) + 1;
            EXPECT_TRUE(db->ExecSQL(
                "INSERT INTO PatAppl (ApplSeqNo, RefNo, AppStatusInt) VALUES (:A, :R, :I)",
                {{"A", Variant(id)}, {"R", Variant(refs[i])}, {"I", Variant(id % 3)}}));
            EXPECT_TRUE(
                db->ExecSQL("INSERT INTO Forms (FormID, ApplSeqNo, LastSaved) VALUES (:A, :A, :L)",
                            {{"A", Variant(id)},
                             {"L", Variant::FromDateTime(TDateTime(45000 + id % 4 + 0.25))}}));
        }
        for (const char* sql : {"INSERT INTO PatAppl (ApplSeqNo) VALUES (100)",
                                "INSERT INTO PatAppl (ApplSeqNo) VALUES (101)",
                                "INSERT INTO Forms (FormID, ApplSeqNo) VALUES (100, 100)",
                                "INSERT INTO Forms (FormID, ApplSeqNo) VALUES (101, 101)"})
            EXPECT_TRUE(db->ExecSQL(sql));
    }

    std::vector<int> EngineOrder(const std::string& column, bool descending) {
        std::vector<int> ids;
        // The column text is pasted into the SQL, and ties fall to p.ApplSeqNo ascending even when
        // the column is sorted DESC.
        ForEachRow(*db,
                   "SELECT p.ApplSeqNo FROM PatAppl p JOIN Forms f ON f.ApplSeqNo = p.ApplSeqNo "
                   "ORDER BY " +
                       column + (descending ? " DESC" : "") + ", p.ApplSeqNo",
                   {}, [&](std::vector<Variant>& row) { ids.push_back(row.at(0).AsInteger()); });
        return ids;
    }

    std::vector<int> SortedHere(const std::string& column, bool descending) {
        std::vector<std::pair<int, TOrderValue>> rows;
        ForEachRow(*db,
                   "SELECT p.ApplSeqNo, " + column +
                       " FROM PatAppl p JOIN Forms f ON f.ApplSeqNo = p.ApplSeqNo",
                   {}, [&](std::vector<Variant>& row) {
                       rows.emplace_back(row.at(0).AsInteger(), OrderValueOf(row.at(1)));
                   });
        // Descending flips only the column comparison, so ties stay ascending by id as in
        // EngineOrder. The id tie-break also makes the order total, which matters because
        // std::sort is not stable.
        std::sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
            if (const int r = CompareInEngineOrder(a.second, b.second))
                return descending ? r > 0 : r < 0;
            return a.first < b.first;
        });
        std::vector<int> ids;
        for (const auto& row : rows)
            ids.push_back(row.first);
        return ids;
    }

    test::TempDir dir;
    std::unique_ptr<TLocalDataSet> db;
};

TEST_F(EngineOrderDatabaseTest, SortingHereGivesTheEnginesOrderOfEachColumnKind) {
    for (const char* column : {"p.RefNo", "f.LastSaved", "p.AppStatusInt"})
        for (const bool descending : {false, true}) {
            const std::vector<int> engine = EngineOrder(column, descending);
            // Eighteen rows: the sixteen fixture rows plus rows 100 and 101, each joined to its
            // one Forms row.
            ASSERT_EQ(engine.size(), 18u);
            EXPECT_EQ(SortedHere(column, descending), engine)
                << column << (descending ? " DESC" : "");
        }
}

} // namespace
} // namespace eqir
