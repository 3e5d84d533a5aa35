// The embedded engine's temporary space is bounded: a sort whose runs take more than the bound
// on disk is cancelled as at its deadline, long before its own bound, so the user gets the
// deadline's box and the disk keeps its room; a sort that stays in the engine's memory is not.
// A sort the engine itself ends for want of temporary space (its folder full or gone) raises as
// a cancelled call too, not as a "sort error" no screen tells the user of. The engine reads its
// temporary folder once per process, so that case runs in a child process of its own.

#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "support/child_process.h"
#include "support/database/held_statements.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace eqir {
namespace {

using std::chrono::milliseconds;

/// A bound far beyond any case: only the temporary space may end the sorts here.
constexpr milliseconds FarBound{600000};

/// How long a sort may run before the test releases it: the engine's memory for temporary
/// space (64 MB) fills within a second.
milliseconds SortRescue() {
    return milliseconds(20000) * test::WaitScale();
}

/// Rows of 2,000 bytes until released: a select that sorts them writes its runs past the
/// engine's memory into temporary files.
void HoldWideRows(TLocalDataSet& admin) {
    admin.Attachment()->ExecuteImmediate(
        "CREATE PROCEDURE WIDE_ROWS RETURNS (N INTEGER, S CHAR(2000)) AS BEGIN N = 0; S = ''; "
        "WHILE (NOT EXISTS (SELECT 1 FROM HELD_RELEASE)) DO BEGIN N = N + 1; SUSPEND; END END");
}

/// Opens `sql` on `db` as a data set bound by FarBound, released by `held` after SortRescue; the
/// error it raised.
std::optional<EDatabaseError> OpenSorted(TLocalDataSet& db, test::THeldStatements& held,
                                         const std::string& sql) {
    std::unique_ptr<TLocalQuery> query = db.NewQuery();
    query->SetSQL(sql);
    query->StatementBound = FarBound;
    std::optional<EDatabaseError> error;
    held.RunRescued(
        [&] {
            try {
                query->Open();
            } catch (const EDatabaseError& e) {
                error = e;
            }
        },
        SortRescue());
    EXPECT_FALSE(query->Active());
    return error;
}

/// Sets the bound for one test and puts the configured one back.
class TTemporaryBound {
public:
    explicit TTemporaryBound(std::uint64_t bytes) { SetEngineTemporarySpaceBoundForTests(bytes); }
    ~TTemporaryBound() { SetEngineTemporarySpaceBoundForTests(saved_); }
    TTemporaryBound(const TTemporaryBound&) = delete;
    TTemporaryBound& operator=(const TTemporaryBound&) = delete;

private:
    std::uint64_t saved_ = EngineTemporarySpaceBound();
};

TEST(EngineTemporarySpaceTest, ASortPastTheBoundOnDiskIsCancelledAsAtItsDeadline) {
    EXPECT_EQ(EngineTemporarySpaceBound(), DefaultEngineTemporaryMB << 20);
    test::TempDir dir;
    const std::string path = test::MakeTestDatabase(dir);
    auto admin = test::ConnectTestDatabase(path);
    if (admin->Attachment()->ThroughServer())
        GTEST_SKIP() << "the bound is the embedded engine's";
    test::THeldStatements held(*admin);
    HoldWideRows(*admin);
    auto user = test::ConnectTestDatabase(path);
    const TTemporaryBound bound(1 << 20);
    // Sorted in the engine's memory: no file, nothing cancelled.
    {
        std::unique_ptr<TLocalQuery> query = user->NewQuery();
        query->SetSQL("SELECT RDB$RELATION_NAME FROM RDB$RELATIONS ORDER BY 1 DESC");
        query->StatementBound = FarBound;
        EXPECT_NO_THROW(query->Open());
    }
    const std::optional<EDatabaseError> error =
        OpenSorted(*user, held, "SELECT N, S FROM WIDE_ROWS ORDER BY N DESC");
    ASSERT_TRUE(error) << "not cancelled";
    EXPECT_EQ(error->Code, FbCancelledCode) << error->what();
    EXPECT_FALSE(held.Released());
}

// Run only by EngineTemporarySpaceTest, in a process of its own: the engine's temporary folder
// is one that is not there.
TEST(EngineTemporarySpaceChild, DISABLED_ASortWithoutRoomForItsFilesRaisesAsCancelled) {
    test::TempDir dir;
    ASSERT_EQ(::setenv("FIREBIRD_TMP", dir.File("gone").c_str(), 1), 0);
    const std::string path = test::MakeTestDatabase(dir);
    auto admin = test::ConnectTestDatabase(path);
    if (admin->Attachment()->ThroughServer())
        GTEST_SKIP() << "the folder is the embedded engine's";
    test::THeldStatements held(*admin);
    HoldWideRows(*admin);
    // The engine's own failure, not the bound's cancel.
    const TTemporaryBound bound(0);
    const std::optional<EDatabaseError> error =
        OpenSorted(*admin, held, "SELECT N, S FROM WIDE_ROWS ORDER BY N DESC");
    ASSERT_TRUE(error) << "not ended";
    EXPECT_EQ(error->Code, FbCancelledCode) << error->what();
    EXPECT_NE(std::string(error->what()).find("sort error"), std::string::npos) << error->what();
    EXPECT_FALSE(held.Released());
}

TEST(EngineTemporarySpaceTest, ASortWithoutRoomForItsFilesRaisesAsCancelled) {
    test::TempDir dir;
    EXPECT_EQ(
        test::RunOwnTestsInChild("EngineTemporarySpaceChild.DISABLED_*", dir.File("child.out")), 0)
        << dir.Read("child.out");
}

} // namespace
} // namespace eqir
