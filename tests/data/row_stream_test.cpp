/*
 * Checks that ForEachRowPacked, which fetches several rows at a time and returns that count, hands
 * its callback the same rows, with the same kinds of values, as ForEachRow reading one row at a
 * time. The fixture seeds 40 applications and 40 forms in varied shapes. Rows gathers a query's
 * rows through either path, and Text turns them into one string that can be compared. Queries with
 * a blob or a very wide row drop to one row per fetch. Uncommitted rows of the connection's open
 * transaction are read, and a faulty select throws EDatabaseError.
 */
#include "data/row_stream.h"

#include "data/fb_database.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace eqir {
namespace {

/// Applications 1..40 and one form each, with NULLs, blanks and every kind of column the
/// grid reads; form 7 has no application.
class RowStreamTest : public ::testing::Test {
protected:
    // Values follow the id. AppStatus is NULL for every fifth id and otherwise the letter of ASTF
    // picked by id % 4, so id 1 gets S. RefNo is NULL for every sixth id and otherwise "ref <id %
    // 9>" plus two blanks. FormAppl is 19 for even ids and 20 for odd ones.
    RowStreamTest() {
        db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
        for (int id = 1; id <= 40; ++id) {
            const Variant status =
                id % 5 == 0 ? Variant::Null() : Variant(std::string(1, "ASTF"[id % 4]));
            EXPECT_TRUE(
                db->ExecSQL("INSERT INTO PatAppl (ApplSeqNo, RefNo, AppStatus, FormAppl) VALUES "
                            "(:A, :R, :S, :F)",
                            {{"A", Variant(id)},
                             {"R", id % 6 == 0 ? Variant::Null()
                                               : Variant("ref " + std::to_string(id % 9) + "  ")},
                             {"S", status},
                             {"F", Variant(19 + id % 2)}}));
            // Form 1000+id points at its own application, except form 1007, which points at 999.
            // UID is NULL when id is a multiple of 4, and LastSaved gets a fraction of a day so
            // that times are not whole days.
            EXPECT_TRUE(db->ExecSQL(
                "INSERT INTO Forms (FormID, ApplSeqNo, UID, FormTyp, LastSaved, WasExported) "
                "VALUES (:F, :A, :U, :T, :L, :W)",
                {{"F", Variant(1000 + id)},
                 {"A", Variant(id == 7 ? 999 : id)},
                 {"U", id % 4 == 0 ? Variant::Null() : Variant(id % 3)},
                 {"T", Variant(id % 3)},
                 {"L", Variant::FromDateTime(TDateTime(45000 + id * 0.37))},
                 {"W", Variant(id % 2)}}));
        }
    }

    // The packed path writes its rows-per-fetch count through perFetch when one is passed; the
    // single-row path leaves it untouched.
    std::vector<std::vector<Variant>> Rows(const std::string& sql, const TSQLParams& params,
                                           bool packed, std::size_t* perFetch = nullptr) {
        std::vector<std::vector<Variant>> rows;
        // Each row is copied as it arrives, so the result does not rely on the callback's row
        // living past the call.
        auto keep = [&](std::vector<Variant>& row) { rows.push_back(row); };
        if (packed) {
            const std::size_t n = ForEachRowPacked(*db, sql, params, keep);
            if (perFetch)
                *perFetch = n;
        } else {
            ForEachRow(*db, sql, params, keep);
        }
        return rows;
    }

    static std::string Text(const std::vector<std::vector<Variant>>& rows) {
        std::string text;
        for (const auto& row : rows) {
            for (const Variant& v : row)
                text += (v.IsNull() ? std::string("<null>") : v.AsString()) + "|";
            text += "\n";
        }
        return text;
    }

    test::TempDir dir;
    std::unique_ptr<TLocalDataSet> db;
};

TEST_F(RowStreamTest, PackedRowsEqualTheRowsReadOneByOne) {
    const std::string columns =
        "SELECT f.FormID, p.ApplSeqNo, f.UID, f.LastSaved, p.RefNo, p.AppStatus, "
        "p.FormAppl*100 + f.FormTyp, f.WasExported, CAST(f.FormID AS NUMERIC(9, 2)), "
        "CAST(f.FormTyp AS DOUBLE PRECISION) FROM PatAppl p, Forms f WHERE f.ApplSeqNo=p.ApplSeqNo";
    // In the text case, the parameter named s fills :S and :T is used twice. Status S or NULL with
    // FormTyp not 1 and id above 1 leaves ids 5, 9, 15, 17, 20, 21, 29, 30, 33 and 35, which makes
    // 10 rows; an unmatched :S would be NULL and leave only 5. The keys 1901 and 2000 each pick 7
    // ids.
    struct Case {
        const char* name;
        std::string condition;
        TSQLParams params;
        std::size_t rows;
    };
    // The join matches 39 pairs: ids 1 to 40 less 7. So ApplSeqNo <= 16 gives 15 rows, one under a
    // fetch of 16; <= 17 gives exactly 16; and <= 18 gives 17, which spills into a second fetch.
    const Case cases[] = {
        {"no row", " AND p.ApplSeqNo > :Last", {{"Last", Variant(40)}}, 0},
        {"one row", " AND p.ApplSeqNo = :Only", {{"Only", Variant(3)}}, 1},
        {"one packed row less one", " AND p.ApplSeqNo <= :Last", {{"Last", Variant(16)}}, 15},
        {"one packed row", " AND p.ApplSeqNo <= :Last", {{"Last", Variant(17)}}, 16},
        {"one more than a packed row", " AND p.ApplSeqNo <= :Last", {{"Last", Variant(18)}}, 17},
        {"every row", "", {}, 39},
        {"text and repeated parameters",
         " AND (p.AppStatus = :S OR p.AppStatus IS NULL) AND f.FormTyp <> :T AND p.ApplSeqNo > :T",
         {{"s", Variant(std::string("S"))}, {"T", Variant(1)}},
         10},
        {"a list of keys",
         " AND p.FormAppl*100 + f.FormTyp IN (:K0, :K1)",
         {{"K0", Variant(1901)}, {"K1", Variant(2000)}},
         14},
        {"a parameter not given is NULL", " AND f.UID = :Missing", {}, 0},
    };
    for (const Case& c : cases) {
        std::size_t perFetch = 0;
        const auto packed = Rows(columns + c.condition, c.params, true, &perFetch);
        const auto single = Rows(columns + c.condition, c.params, false);
        // The fetch size is 16 in every case, even with no rows, so it comes from the column
        // layout and not from how many rows there are.
        EXPECT_EQ(perFetch, 16u) << c.name;
        EXPECT_EQ(packed.size(), c.rows) << c.name;
        EXPECT_EQ(Text(packed), Text(single)) << c.name;
        // Text can match while kinds differ, so each column's Variant kind is compared as well.
        for (std::size_t r = 0; r < packed.size() && r < single.size(); ++r)
            for (std::size_t i = 0; i < packed[r].size(); ++i)
                EXPECT_EQ(packed[r][i].Kind(), single[r][i].Kind()) << c.name << " column " << i;
    }
}

TEST_F(RowStreamTest, TrailingBlanksAndNullsComeThroughUnchanged) {
    // Id 5 has RefNo "ref 5  " with its two trailing blanks, and id 6, a multiple of 6, has NULL.
    const auto rows = Rows("SELECT RefNo FROM PatAppl WHERE ApplSeqNo IN (5, 6)", {}, true);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][0].AsString(), "ref 5  ");
    EXPECT_TRUE(rows[1][0].IsNull());
}

TEST_F(RowStreamTest, WhatCannotBePackedIsReadRowByRow) {
    // One FAT row gives the blob query something to return.
    EXPECT_TRUE(db->ExecSQL("INSERT INTO FAT (FormID, FileID, ClusterNo, ClusterData) VALUES "
                            "(1, 1, 1, 'abc')"));
    struct Case {
        const char* name;
        std::string sql;
        std::size_t rows;
    };
    const Case cases[] = {
        {"a blob column", "SELECT ClusterData FROM FAT", 1},
        {"a row wider than a packed row may be",
         "SELECT CAST(RefNo AS VARCHAR(20000)) FROM PatAppl WHERE ApplSeqNo < 4", 3},
    };
    for (const Case& c : cases) {
        std::size_t perFetch = 0;
        const auto packed = Rows(c.sql, {}, true, &perFetch);
        // A blob column, or a row of up to 20000 characters, makes the packed reader fetch one row
        // at a time, yet every row still arrives.
        EXPECT_EQ(perFetch, 1u) << c.name;
        EXPECT_EQ(packed.size(), c.rows) << c.name;
    }
}

TEST_F(RowStreamTest, RowsOfTheOpenEditTransactionAreSeen) {
    // Row 77 is inserted but not committed. The packed read still sees it, so it runs inside the
    // connection's open transaction, and after the rollback the row is gone.
    db->StartTransaction();
    EXPECT_TRUE(db->ExecSQL("INSERT INTO PatAppl (ApplSeqNo) VALUES (77)"));
    const auto rows = Rows("SELECT ApplSeqNo FROM PatAppl WHERE ApplSeqNo > 40", {}, true);
    db->Rollback();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].AsInteger(), 77);
    EXPECT_TRUE(Rows("SELECT ApplSeqNo FROM PatAppl WHERE ApplSeqNo > 40", {}, true).empty());
}

TEST_F(RowStreamTest, AFaultySelectRaises) {
    // Database errors are not swallowed: the exception passes out of ForEachRowPacked and out of
    // Rows.
    EXPECT_THROW(Rows("SELECT NoSuchColumn FROM PatAppl", {}, true), EDatabaseError);
}

} // namespace
} // namespace eqir
