// Once the process stops, no statement keeps its deadline's bound: a sort running when the stop
// begins, and a sort or a held insert begun during the stop, end once the stop's grace has
// passed, embedded and through a Firebird server (where a sort ignores a cancel sent on its
// connection, and the connection is ended); a plain select begun during the stop still reads
// its row. A stop lasts as long as its process, so the cases run in a child process of their
// own.

#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "support/child_process.h"
#include "support/database/firebird_server.h"
#include "support/database/held_statements.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace eqir {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

/// The stop's grace in these cases; their bound lies far beyond any stop.
constexpr milliseconds Grace{300};
constexpr milliseconds Bound{600000};

/// Beyond the grace, how long an ended call may take to return on a loaded machine.
milliseconds StopSlack() {
    return milliseconds(5000) * test::WaitScale();
}

/// Whether `db`'s attachment is running a statement now, as the engine's monitoring shows it.
bool RunsAStatement(TLocalDataSet& admin, std::int64_t attachmentId) {
    return SelectTexts(*admin.Attachment(),
                       "SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE = 1 AND "
                       "MON$ATTACHMENT_ID = " +
                           std::to_string(attachmentId))
               .at(0)
               .at(0) != "0";
}

// Run only by StatementStopTest, in a process of its own: the stop it begins lasts.
TEST(StatementStopChild, DISABLED_StatementsEndWithinTheStopsGrace) {
    test::TempDir dir;
    const std::string path = test::MakeTestDatabase(dir);
    auto admin = test::ConnectTestDatabase(path);
    test::THeldStatements held(*admin);
    held.HoldRows("HELD_ROWS");
    admin->Attachment()->ExecuteImmediate("CREATE TABLE STOP_ROWS (X INTEGER)");
    held.HoldOn("STOP_ROWS", "INSERT");
    struct Case {
        const char* Name;
        std::string Sql;
        /// The statement runs when the stop begins; else it begins during the stop.
        bool RunsAtTheStop;
    };
    const Case cases[] = {
        {"a sort running when the stop begins", "SELECT N FROM HELD_ROWS ORDER BY N DESC", true},
        {"a sort begun during the stop", "SELECT N FROM HELD_ROWS ORDER BY N DESC", false},
        {"an insert held by its trigger begun during the stop",
         "INSERT INTO STOP_ROWS (X) VALUES (1)", false},
    };
    const bool server = admin->Attachment()->ThroughServer();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // A connection of its own: through a server the stop ends it.
        auto user = test::ConnectTestDatabase(path);
        const std::int64_t id = user->Attachment()->AttachmentId();
        auto stopAt = steady_clock::now();
        std::thread stopper;
        if (c.RunsAtTheStop) {
            stopper = std::thread([&] {
                EXPECT_TRUE(test::WaitUntil([&] { return RunsAStatement(*admin, id); }));
                stopAt = steady_clock::now();
                ShortenStatementDeadlines(Grace);
            });
        } else {
            ShortenStatementDeadlines(Grace);
            stopAt = steady_clock::now();
        }
        std::optional<EDatabaseError> error;
        held.RunRescued(
            [&] {
                try {
                    InOwnTransaction(user->Attachment(), [&](TFbTransaction& tra) {
                        const TStatementDeadline deadline(user->Attachment(), Bound);
                        TFbStatement statement(tra, c.Sql);
                        std::vector<Variant> row;
                        statement.Execute(tra, {}, &row);
                    });
                } catch (const EDatabaseError& e) {
                    error = e;
                }
            },
            Grace + ServerStopAfterCancel + StopSlack());
        const auto ended = steady_clock::now();
        if (stopper.joinable())
            stopper.join();
        ASSERT_TRUE(error) << "not stopped";
        // Through a server the connection was ended under the call.
        if (!server) {
            EXPECT_EQ(error->Code, FbCancelledCode) << error->what();
        }
        EXPECT_GE(ended - stopAt, Grace);
        EXPECT_LT(ended - stopAt, Grace + ServerStopAfterCancel + StopSlack());
    }
    // What ends within the grace runs to its end.
    auto user = test::ConnectTestDatabase(path);
    const TStatementDeadline deadline(user->Attachment(), Bound);
    EXPECT_EQ(SelectTexts(*user->Attachment(), "SELECT COUNT(*) FROM STOP_ROWS"),
              std::vector<std::vector<std::string>>{{"0"}});
}

TEST(StatementStopTest, StatementsEndWithinTheStopsGrace) {
    test::TempDir dir;
    EXPECT_EQ(test::RunOwnTestsInChild("StatementStopChild.DISABLED_*", dir.File("child.out")), 0)
        << dir.Read("child.out");
}

} // namespace
} // namespace eqir
