// A connection whose end fails inside the engine: with an engine's own exception class (as a
// failed system call under descriptor exhaustion throws it from a detach) or std::bad_alloc.
// Closing a session's database runs in destructors; nothing thrown there may end the process,
// and the database answers the next connection.

#include "data/fb_database.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "foundation/logger.h"
#include "platform/boundary.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {
namespace {

using test::ConnectTestDatabase;
using test::MakeTestDatabase;
using test::TempDir;

/// An exception class of the engine's own kind: not derived from std::exception, so no caller
/// outside the data layer could name it.
struct EngineSystemCallFailed {
    int Error = 24;
};

/// Which engine call fails, and how; set by one test at a time.
struct TPlannedFault {
    std::string Call;
    enum class Kind { EngineOwn, NoMemory } Throw = Kind::EngineOwn;
    int Left = 0; // failures still to come
};
TPlannedFault g_fault;

void FailPlannedCall(std::string_view call) {
    if (call != g_fault.Call || g_fault.Left == 0)
        return;
    --g_fault.Left;
    if (g_fault.Throw == TPlannedFault::Kind::NoMemory)
        throw std::bad_alloc();
    throw EngineSystemCallFailed{};
}

/// The lines told through the uncaught-failure sink while it lives.
class TToldFailures {
public:
    TToldFailures() {
        SetUncaughtSink([this](std::string_view line) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(line);
        });
    }
    ~TToldFailures() { SetUncaughtSink(nullptr); }
    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class ConnectionEndFailureTest : public ::testing::Test {
protected:
    ConnectionEndFailureTest() : logBefore(DefaultLogger().FileName()) {
        DefaultLogger().SetFileName(dir.File("default.log"));
        SetEngineCallHookForTests(FailPlannedCall);
    }
    ~ConnectionEndFailureTest() override {
        SetEngineCallHookForTests(nullptr);
        g_fault = {};
        DefaultLogger().SetFileName(logBefore);
    }

    /// A query through a new connection: the database still serves.
    std::string CountTables() {
        auto db = ConnectTestDatabase(path);
        auto q = db->NewQuery();
        q->SetSQL("SELECT COUNT(*) FROM RDB$RELATIONS WHERE RDB$SYSTEM_FLAG = 0");
        q->Open();
        return q->Fields(0).AsString();
    }

    const std::string logBefore;
    TempDir dir;
    std::string path = MakeTestDatabase(dir);
};

// The engine's exception or an allocation failure at the detach or the rollback of a session's
// connection, as the session's end destroys it: the failure is told, the process goes on, and
// a new connection reads the database.
TEST_F(ConnectionEndFailureTest, AFailureInsideTheEngineAtAConnectionsEndEndsOnlyThatConnection) {
    struct Case {
        const char* Name;
        const char* Call;
        TPlannedFault::Kind Throw;
        const char* Logged; // in the default log, as a database error; "" for nothing
        const char* Told;   // through the sink, as a failure nobody took; "" for nothing
    };
    const std::string engineOwn =
        "The database engine failed: eqir::(anonymous namespace)::EngineSystemCallFailed";
    const Case cases[] = {
        {"the engine's own exception at the detach", "detach", TPlannedFault::Kind::EngineOwn,
         engineOwn.c_str(), ""},
        {"no memory at the detach", "detach", TPlannedFault::Kind::NoMemory, "",
         "TLocalDataSet.Disconnect: std::bad_alloc"},
        // A failed rollback at the end is a database error the end passes over.
        {"the engine's own exception at the rollback", "rollback", TPlannedFault::Kind::EngineOwn,
         "", ""},
        {"no memory at the rollback", "rollback", TPlannedFault::Kind::NoMemory, "",
         "TLocalDataSet.Disconnect: std::bad_alloc"},
    };
    const std::string tables = CountTables();
    ASSERT_NE(tables, "0");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TToldFailures told;
        {
            auto session = ConnectTestDatabase(path);
            auto q = session->NewQuery();
            q->SetSQL("SELECT COUNT(*) FROM RDB$RELATIONS");
            q->Open(); // the default transaction runs: the end rolls or commits it
            session->StartTransaction(); // and an edit transaction, rolled back at the end
            g_fault = {c.Call, c.Throw, 1};
        } // the session's end: queries, then the connection, destroyed
        EXPECT_EQ(g_fault.Left, 0) << "the planned failure was not met";
        const std::string logged = dir.Read("default.log");
        if (*c.Logged) {
            EXPECT_NE(logged.find(c.Logged), std::string::npos) << logged;
        }
        EXPECT_EQ(told.Lines(), *c.Told ? std::vector<std::string>{c.Told}
                                        : std::vector<std::string>{});
        EXPECT_EQ(CountTables(), tables);
        dir.Write("default.log", "");
    }
}

// The same through Disconnect, which a session calls itself: the engine's exception is a
// database error, logged; no memory is the caller's failure, and the connection is gone.
TEST_F(ConnectionEndFailureTest, ADisconnectThatMeetsTheEnginesExceptionLogsItAndIsDisconnected) {
    auto session = ConnectTestDatabase(path);
    g_fault = {"detach", TPlannedFault::Kind::EngineOwn, 1};
    EXPECT_NO_THROW(session->Disconnect());
    EXPECT_FALSE(session->Connected());
    EXPECT_NE(dir.Read("default.log").find("An error occured in TLocalDataSet.Disconnect. "
                                           "Message: The database engine failed: "),
              std::string::npos)
        << dir.Read("default.log");
    EXPECT_TRUE(session->Reconnect(""));
    auto q = session->NewQuery();
    q->SetSQL("SELECT 1 FROM RDB$DATABASE");
    q->Open();
    EXPECT_EQ(q->Fields(0).AsString(), "1");
}

} // namespace
} // namespace eqir

