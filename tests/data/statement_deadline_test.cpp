// A statement deadline cancels what runs on its attachment once its bound has passed, also a
// call begun after that, and nothing while time is left or once it is gone; the connection
// works on after a cancel.

#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "support/database/held_statements.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace eqir {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

/// Beyond the bound, how long a cancelled call may take to return on a loaded machine.
milliseconds CancelSlack() {
    return milliseconds(5000) * test::WaitScale();
}

class StatementDeadlineTest : public ::testing::Test {
protected:
    void SetUp() override {
        admin_ = test::ConnectTestDatabase(path_);
        held_ = std::make_unique<test::THeldStatements>(*admin_);
        admin_->Attachment()->ExecuteImmediate("CREATE TABLE DEADLINE_ROWS (X INTEGER)");
        held_->HoldOn("DEADLINE_ROWS", "INSERT");
        held_->HoldRows("HELD_ROWS");
        user_ = test::ConnectTestDatabase(path_);
    }

    /// Runs `sql` on the user's attachment in a transaction of its own; the error it raised.
    /// Released by the test when still held after `rescue`.
    std::optional<EDatabaseError> Run(const std::string& sql, milliseconds rescue) {
        std::optional<EDatabaseError> error;
        held_->RunRescued(
            [&] {
                try {
                    InOwnTransaction(user_->Attachment(), [&](TFbTransaction& tra) {
                        TFbStatement statement(tra, sql);
                        std::vector<Variant> row;
                        statement.Execute(tra, {}, &row);
                    });
                } catch (const EDatabaseError& e) {
                    error = e;
                }
            },
            rescue);
        return error;
    }

    std::string Count(const char* table) {
        return SelectTexts(*user_->Attachment(), std::string("SELECT COUNT(*) FROM ") + table)
            .at(0)
            .at(0);
    }

    test::TempDir dir_;
    std::string path_ = test::MakeTestDatabase(dir_);
    std::unique_ptr<TLocalDataSet> admin_;
    std::unique_ptr<test::THeldStatements> held_;
    std::unique_ptr<TLocalDataSet> user_;
};

// A block, a trigger, a cursor's row and a sort that never end are each cancelled once the bound
// has passed; the change is rolled back and the same connection answers after. The sort does
// its work when the cursor opens: through a Firebird server the client sends the first fetch
// right behind the open, and a cancel sent on the connection waits behind that fetch.
TEST_F(StatementDeadlineTest, ACallThatNeverEndsIsCancelledAfterTheBound) {
    struct Case {
        const char* Name;
        std::string Sql;
    };
    const Case cases[] = {
        {"a block",
         "EXECUTE BLOCK AS DECLARE i INTEGER = 0; BEGIN " + test::THeldStatements::Loop() + " END"},
        {"an insert's trigger", "INSERT INTO DEADLINE_ROWS (X) VALUES (1)"},
        {"a cursor's row", "EXECUTE BLOCK RETURNS (N INTEGER) AS DECLARE i INTEGER = 0; BEGIN " +
                               test::THeldStatements::Loop() + " N = i; SUSPEND; END"},
        {"a sort when the cursor opens", "SELECT N FROM HELD_ROWS ORDER BY N DESC"},
    };
    const milliseconds bound{400};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto start = steady_clock::now();
        std::optional<EDatabaseError> error;
        {
            TStatementDeadline deadline(user_->Attachment(), bound);
            error = Run(c.Sql, bound + CancelSlack());
            EXPECT_TRUE(deadline.Passed());
        }
        const auto took = steady_clock::now() - start;
        ASSERT_TRUE(error) << "not cancelled";
        EXPECT_EQ(error->Code, FbCancelledCode) << error->what();
        EXPECT_GE(took, bound);
        EXPECT_EQ(Count("DEADLINE_ROWS"), "0");
    }
}

// A data set's own bound holds its open: a select that sorts when its cursor opens is cancelled
// once the bound has passed, with no other deadline around it, and the data set stays closed.
TEST_F(StatementDeadlineTest, ADataSetsOpenThatSortsIsCancelledAfterItsBound) {
    const milliseconds bound{400};
    std::unique_ptr<TLocalQuery> query = user_->NewQuery();
    query->SetSQL("SELECT N FROM HELD_ROWS ORDER BY N DESC");
    query->StatementBound = bound;
    std::optional<EDatabaseError> error;
    held_->RunRescued(
        [&] {
            try {
                query->Open();
            } catch (const EDatabaseError& e) {
                error = e;
            }
        },
        bound + CancelSlack());
    ASSERT_TRUE(error) << "not cancelled";
    EXPECT_EQ(error->Code, FbCancelledCode) << error->what();
    EXPECT_FALSE(query->Active());
}

// The bound passed while the guarded work was between two calls: its next call is cancelled.
TEST_F(StatementDeadlineTest, ACallBegunAfterTheBoundIsCancelled) {
    TStatementDeadline deadline(user_->Attachment(), milliseconds(100));
    EXPECT_EQ(Count("DEADLINE_ROWS"), "0");
    ASSERT_TRUE(test::WaitUntil([&] { return deadline.Passed(); }));
    const std::optional<EDatabaseError> error =
        Run("INSERT INTO DEADLINE_ROWS (X) VALUES (1)", CancelSlack());
    ASSERT_TRUE(error) << "not cancelled";
    EXPECT_EQ(error->Code, FbCancelledCode) << error->what();
}

// Work done within its bound, and work begun after a guard has gone, run to their end.
TEST_F(StatementDeadlineTest, NothingIsCancelledWithinTheBoundOrAfterTheGuard) {
    // Runs for 600 ms by the clock, then ends.
    const std::string sixHundredMs =
        "EXECUTE BLOCK AS DECLARE t TIMESTAMP; BEGIN t = CAST('NOW' AS TIMESTAMP); WHILE "
        "(DATEDIFF(MILLISECOND FROM t TO CAST('NOW' AS TIMESTAMP)) < 600) DO BEGIN END END";
    {
        TStatementDeadline deadline(user_->Attachment(), milliseconds(60000));
        const std::optional<EDatabaseError> error = Run(sixHundredMs, CancelSlack());
        EXPECT_FALSE(error) << error->what();
        EXPECT_FALSE(deadline.Passed());
    }
    {
        TStatementDeadline deadline(user_->Attachment(), milliseconds(100));
        EXPECT_EQ(Count("DEADLINE_ROWS"), "0");
    }
    const auto start = steady_clock::now();
    const std::optional<EDatabaseError> error = Run(sixHundredMs, CancelSlack());
    EXPECT_FALSE(error) << error->what();
    EXPECT_GE(steady_clock::now() - start, milliseconds(500));
}

} // namespace
} // namespace eqir
