// Folding the grid's count rows: one row per group afterwards, the counts unchanged, and rows
// another session commits meanwhile kept.

#include "app/grid/grid_counts.h"

#include "data/local_data_set.h"
#include "support/database/grid_keys_check.h"
#include "support/database/test_database.h"
#include "support/database/test_forms.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace eqir::test {
namespace {

class GridCountsTest : public ::testing::Test {
protected:
    GridCountsTest()
        : path_(MakeTestDatabase(dir_)), db_(ConnectTestDatabase(path_)),
          other_(ConnectTestDatabase(path_)) {
        // 40 forms moved about and changed in status: many +1/-1 rows per group.
        for (int id = 1; id <= 40; ++id)
            InsertTestForm(*db_, {id, "r" + std::to_string(id), "FSRC"[id % 4],
                                  id % 3 ? 50003 : 60005});
        for (const char* sql : {"UPDATE Forms SET FolderID = 60006 WHERE MOD(FormID, 5) = 0",
                                "UPDATE PatAppl SET AppStatus = 'C' WHERE MOD(ApplSeqNo, 7) = 0",
                                "UPDATE Forms SET FolderID = 50003 WHERE MOD(FormID, 10) = 0",
                                "DELETE FROM Forms WHERE FormID IN (3, 4)"})
            EXPECT_TRUE(db_->ExecSQL(sql)) << sql;
    }

    std::string CountRows() {
        return GridCheckRows(*db_, "SELECT COUNT(*) FROM GRIDCOUNTS").at(0);
    }
    std::string Groups() {
        return GridCheckRows(*db_, "SELECT COUNT(*) FROM (SELECT FOLDERID FROM GRIDCOUNTS GROUP "
                                   "BY FOLDERID, UID, APPSTATUS, FORMKEY HAVING SUM(N) <> 0)")
            .at(0);
    }

    TempDir dir_;
    std::string path_;
    std::unique_ptr<TLocalDataSet> db_, other_;
};

TEST_F(GridCountsTest, AFoldLeavesOneRowPerGroupAndKeepsWhatAnotherSessionCommitsMeanwhile) {
    ASSERT_EQ(GridKeysMismatch(*db_), "");
    const std::string groups = Groups();
    ASSERT_NE(CountRows(), groups);
    // Another session's new form, not committed while the fold runs.
    other_->StartTransaction();
    InsertTestForm(*other_, {41, "late", 'F', 60005});
    EXPECT_TRUE(FoldGridCounts(*db_));
    EXPECT_EQ(CountRows(), groups);
    other_->Commit();
    EXPECT_EQ(GridKeysMismatch(*db_), "");
    // Folding again changes nothing but the late row's place.
    EXPECT_TRUE(FoldGridCounts(*db_));
    EXPECT_EQ(CountRows(), Groups());
    EXPECT_EQ(GridKeysMismatch(*db_), "");
}

TEST_F(GridCountsTest, AFoldMeetingAnotherFoldGivesUpAndLosesNothing) {
    const std::string rows = CountRows();
    // Another fold holds some of the rows.
    other_->StartTransaction();
    ASSERT_TRUE(other_->ExecSQL("DELETE FROM GRIDCOUNTS WHERE N = -1"));
    EXPECT_FALSE(FoldGridCounts(*db_));
    other_->Rollback();
    EXPECT_EQ(CountRows(), rows);
    EXPECT_EQ(GridKeysMismatch(*db_), "");
}

} // namespace
} // namespace eqir::test
