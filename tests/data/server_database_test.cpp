/*
 * Tests creating and using databases through a running Firebird server, with a final test of how
 * configured database names are resolved. The fixture gets a server in SetUp and skips the test
 * when none is available. It then sends the default logger to a file in the test's temporary
 * folder, so a test can read back exactly what a call logged. Tests record the log text before a
 * call and take the tail past that length as what the call added, which relies on the log only
 * ever being appended to. The fixture also gives helpers to open a data set on a name and to read
 * one value.
 */
#include "data/database_setup.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "foundation/logger.h"
#include "data/sql_text.h"
#include "support/database/firebird_server.h"
#include "support/database/test_database.h"
#include "support/simulated_clock.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <iterator>
#include <optional>
#include <regex>
#include <stdexcept>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace eqir {
namespace {

using test::PrivateFirebirdServer;
using test::TempDir;

// A loopback port that nobody listens on: bound once to learn a free number, then closed.
int ClosedPort() {
    // The address is value-initialised, so sin_port is zero and bind lets the kernel pick a free
    // loopback port; getsockname reads that port back, and the result is converted from network
    // byte order.
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(s);
    return ntohs(addr.sin_port);
}

// server is null only when SetUp skipped the test; every helper dereferences it, so they are only
// reached after a successful SetUp.
class ServerDatabaseTest : public ::testing::Test {
protected:
    // The log is redirected only after a server was found, so a skipped test never touches the
    // default logger.
    void SetUp() override {
        std::string why;
        server = test::SharedFirebirdServer(&why);
        if (!server)
            GTEST_SKIP() << why;
        savedLog = DefaultLogger().FileName();
        DefaultLogger().SetFileName(dir.File("ext.log"));
    }
    // savedLog was captured only when SetUp got past the skip, so it is restored under the same
    // condition.
    void TearDown() override {
        if (server)
            DefaultLogger().SetFileName(savedLog);
    }
    // What a configuration names to reach a file of ours through the server.
    std::string ServerName(const std::string& path) const { return server->Name(path); }
    // Reads the whole file on every call, so the text is current at the moment of the call.
    std::string Log() const { return dir.Read("ext.log"); }
    // The search restarts one character after each hit, so overlapping matches count: "aaa" holds
    // "aa" twice.
    static int Count(const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1))
            ++n;
        return n;
    }
    /// Log entries in `text`: each starts a line with its time stamp (a message may hold
    /// line breaks of its own, as the server's error texts do).
    static int Entries(const std::string& text) {
        // An entry is a time stamp at the start of the text or right after a newline. Counting
        // stamps rather than lines keeps a multi-line server message as one entry.
        static const std::regex stamp(R"((^|\n)\d\d-\d\d-\d{4} \d\d:\d\d:\d\d\.\d{3} L)");
        return static_cast<int>(std::distance(
            std::sregex_iterator(text.begin(), text.end(), stamp), std::sregex_iterator()));
    }
    // A failed connect is a non-fatal expectation, so the caller still gets the data set and can
    // check Connected() itself.
    std::unique_ptr<TLocalDataSet> Open(const std::string& name) {
        auto db = std::make_unique<TLocalDataSet>(server->Login());
        db->DatabasePath = name;
        EXPECT_TRUE(db->Connect()) << db->LastConnectError();
        return db;
    }
    std::string Value(TLocalDataSet& db, const std::string& sql) {
        auto q = db.NewQuery();
        q->SetSQL(sql);
        q->Open();
        return q->Eof() ? "<none>" : q->Fields(0).AsString();
    }

    PrivateFirebirdServer* server = nullptr;
    TempDir dir;
    std::string savedLog;
};

// The attachment's remote protocol being TCPv4 shows the connection went over the network rather
// than being opened in-process.
TEST_F(ServerDatabaseTest, DatabaseIsCreatedThroughTheServerFromNothing) {
    const std::string path = dir.File("office.fdb");
    const std::string name = ServerName(path);
    ASSERT_TRUE(CreateDatabaseIfMissing(name, server->Login(), false)) << Log();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(Count(Log(), "Database created: " + name), 1) << Log();

    auto db = Open(name);
    ASSERT_TRUE(db->Connected());
    EXPECT_EQ(Value(*db, "SELECT MON$REMOTE_PROTOCOL FROM MON$ATTACHMENTS "
                         "WHERE MON$ATTACHMENT_ID = CURRENT_CONNECTION"),
              "TCPv4");
    // The same schema and seed rows as an embedded one.
    EXPECT_EQ(Value(*db, "SELECT UNAME FROM EUSERS WHERE UID = 10"), "Administration lock");
    EXPECT_EQ(Value(*db, "SELECT COUNT(*) FROM EUSERS WHERE UID = 10001"), "1");
    EXPECT_GT(db->GetNextID("PATAPPL"), 0);
    // The lock row written here is checked again after the second create call, to show the
    // existing database was left untouched.
    EXPECT_TRUE(db->LockForm(7, 20330, "", "x"));

    // Existing: left as it is, no second line.
    ASSERT_TRUE(CreateDatabaseIfMissing(name, server->Login(), false));
    EXPECT_EQ(Count(Log(), "Database created"), 1) << Log();
    EXPECT_EQ(Value(*db, "SELECT COUNT(*) FROM LOCKINFO WHERE ID_LOCKINFO = 7"), "1");
}

// The production name is written by hand in host/port:path form, while the demo name comes from
// ServerName, so both ways of naming a server database are covered.
TEST_F(ServerDatabaseTest, BothConfiguredDatabasesAreCreatedAtStartUp) {
    TDatabaseSettings settings;
    settings.ProductionPath =
        "127.0.0.1/" + std::to_string(server->Port()) + ":" + dir.File("eVAM.fdb");
    settings.DemoPath = ServerName(dir.File("eVAM_d.fdb"));
    settings.Login = server->Login();
    EXPECT_TRUE(CreateMissingDatabases(settings)) << Log();
    EXPECT_TRUE(std::filesystem::exists(dir.File("eVAM.fdb")));
    EXPECT_TRUE(std::filesystem::exists(dir.File("eVAM_d.fdb")));
    EXPECT_EQ(Count(Log(), "Database created: "), 2) << Log();
}

// For each failure, the call must return false and add exactly one log entry that names it. The
// entry must not hold the login's password, no file may appear, and a direct Connect must fail
// with a non-empty error.
TEST_F(ServerDatabaseTest, RefusedOrUnreachableServerGivesOneLineAndNothingMade) {
    struct Case {
        const char* what;
        std::string name;
        TDatabaseLogin login;
        std::string missingFile;
    };
    const std::string password = server->Login().Password;
    const std::vector<Case> cases = {
        {"no such folder", ServerName(dir.File("absent/x.fdb")), server->Login(),
         dir.File("absent/x.fdb")},
        {"wrong password",
         ServerName(dir.File("pw.fdb")),
         {"SYSDBA", "not-" + password},
         dir.File("pw.fdb")},
        {"server down", "127.0.0.1/" + std::to_string(ClosedPort()) + ":" + dir.File("down.fdb"),
         server->Login(), dir.File("down.fdb")},
        {"no such host", "no-such-host.invalid:" + dir.File("host.fdb"), server->Login(),
         dir.File("host.fdb")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = Log();
        EXPECT_FALSE(CreateDatabaseIfMissing(c.name, c.login, false));
        const std::string added = Log().substr(before.size());
        EXPECT_EQ(Entries(added), 1) << added;
        EXPECT_EQ(Count(added, "CreateDatabaseIfMissing(" + c.name + ")"), 1) << added;
        // For the wrong-password case this searches for the wrong password that was sent; for the
        // other cases it searches for the real one.
        EXPECT_EQ(added.find(c.login.Password), std::string::npos) << "password in the log";
        EXPECT_FALSE(std::filesystem::exists(c.missingFile));

        TLocalDataSet db(c.login);
        db.DatabasePath = c.name;
        EXPECT_FALSE(db.Connect());
        EXPECT_FALSE(db.LastConnectError().empty());
    }
}

// A private server is started so that stopping it leaves the shared server running for other
// tests.
TEST_F(ServerDatabaseTest, ServerThatGoesDownFailsTheSessionCleanly) {
    PrivateFirebirdServer own;
    ASSERT_TRUE(own.Start()) << own.Error();
    const std::string name = own.Name(dir.File("brief.fdb"));
    ASSERT_TRUE(CreateDatabaseIfMissing(name, own.Login(), false)) << Log();
    TLocalDataSet db(own.Login());
    db.DatabasePath = name;
    ASSERT_TRUE(db.Connect()) << db.LastConnectError();
    EXPECT_GT(db.GetNextID("PATAPPL"), 0);
    own.Stop();
    // Once the server is gone, every operation reports failure (-1 or false) instead of throwing.
    EXPECT_EQ(db.GetNextID("PATAPPL"), -1);
    EXPECT_FALSE(db.ExecSQL("UPDATE EUSERS SET UNAME = UNAME WHERE UID = 0"));
    EXPECT_FALSE(db.LockForm(3, 20330, "", "x"));
    std::string holder;
    EXPECT_FALSE(db.CheckFormLock(3, holder));
    // Even a failed lock check fills holder with some text.
    EXPECT_FALSE(holder.empty());
    db.Disconnect();
    // The flag is cleared before the new Connect; with the server stopped, that attempt must fail.
    db.ConnectedOnce = false;
    EXPECT_FALSE(db.Connect());
}

// Two processes on one server: the "localhost:" rule takes both to it, a form locked by one
// is refused to the other until the holder's connection ends, also by SIGKILL.
TEST_F(ServerDatabaseTest, TwoProcessesShareLocksJournalAndGenerators) {
    // The database is always created by its server name; only the name used to open it differs
    // between runs.
    const std::string path = dir.File("shared.fdb");
    ASSERT_TRUE(CreateDatabaseIfMissing(ServerName(path), server->Login(), false)) << Log();
    // In the server run "localhost:" reaches the private server; else name it.
    const std::string name = test::ServerMode() ? path : ServerName(path);
    auto db = Open(name);
    ASSERT_TRUE(db->Connected());
    if (test::ServerMode()) {
        EXPECT_EQ(db->DatabaseName(), "localhost:" + path);
    }
    const int before = db->GetNextID("PATAPPL");

    const std::string holderText =
        "10001=/srv/a/eqir3-server.conf\r\nIP Address: 10.0.0.7\r\nUser login: anna";
    {
        test::LockHolderProcess other(name, server->Login().Password, 42, holderText);
        const std::string line = other.Line();
        // The other process's first output line must start with "locked "; the seven characters
        // after which the generator value it drew is parsed.
        ASSERT_EQ(line.rfind("locked ", 0), 0u) << line;
        const int otherId = std::stoi(line.substr(7));
        // Generator values are shared across connections: the other process's id exceeds ours from
        // before, and our next id exceeds its id.
        EXPECT_GT(otherId, before);
        EXPECT_GT(db->GetNextID("PATAPPL"), otherId);
        EXPECT_EQ(Value(*db, "SELECT COUNT(*) FROM JOURNAL WHERE UID = 10001"), "1");

        std::string seen;
        EXPECT_FALSE(db->CheckFormLock(42, seen));
        // The reported holder is the lock text without its first line, ending in a CRLF.
        EXPECT_EQ(seen, "IP Address: 10.0.0.7\r\nUser login: anna\r\n");
        EXPECT_FALSE(db->LockForm(42, 20312, "", "10002=/srv/b/eqir3-server.conf"));
        // A lock refused because another connection holds it is not an error, so LastLockError
        // stays empty.
        EXPECT_TRUE(db->LastLockError().empty()) << db->LastLockError();

        other.Kill();
        // The server notices the dropped connection; the lock is free again.
        EXPECT_TRUE(test::WaitUntil([&] { return db->LockForm(42, 20312, "", "mine"); }));
    }
    std::string raw;
    // The raw lock info holds "OpType=" with the operation code, a CRLF, then the text given to
    // LockForm.
    db->GetLockInfo(42, "FORMS", true, raw);
    EXPECT_EQ(raw, "OpType=20312\r\nmine");

    // Held by this process now: the other one is refused, and frees nothing when it ends.
    {
        test::LockHolderProcess other(name, server->Login().Password, 42, holderText);
        // This process holds form 42, so the second holder is refused. Its release must not free
        // our lock, as the check below shows.
        EXPECT_EQ(other.Line().rfind("refused ", 0), 0u);
        other.Release();
    }
    db->GetLockInfo(42, "FORMS", true, raw);
    EXPECT_EQ(raw, "OpType=20312\r\nmine");
}

// A process making a database through the server, stopped before statement `stopAt` (0: the
// "creating" mark, 1..n: the schema, n+1: the "complete" mark) until Resume.
class StoppedCreator {
public:
    // The hook is installed before the thread starts, so the creation cannot pass stopAt unseen.
    // The hook is called with the count of finished steps. At the chosen step it flags stopped_
    // and blocks until Resume sets resumed_. The constructor waits up to kWaitBound for the stop.
    StoppedCreator(const std::string& name, const TDatabaseLogin& login, std::size_t stopAt) {
        SetCreationStepHook([this, stopAt](std::size_t done) {
            if (done != stopAt)
                return;
            std::unique_lock<std::mutex> lock(mutex_);
            stopped_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return resumed_; });
        });
        thread_ = std::thread([this, name, login] {
            result_ = CreateDatabaseIfMissing(name, login, false);
            finished_ = true;
        });
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, test::kWaitBound, [this] { return stopped_; }));
    }
    // Resume comes first, or the join would wait forever on a stopped creator. The hook is cleared
    // last so later creations in the process are not held.
    ~StoppedCreator() {
        Resume();
        if (thread_.joinable())
            thread_.join();
        SetCreationStepHook(nullptr);
    }
    void Resume() {
        std::lock_guard<std::mutex> lock(mutex_);
        resumed_ = true;
        changed_.notify_all();
    }
    // Resumes and waits until the creation has ended; its result.
    bool Finish() {
        Resume();
        thread_.join();
        return result_;
    }
    // finished_ is atomic because other threads poll it without taking the mutex.
    bool Finished() const { return finished_; }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopped_ = false;
    bool resumed_ = false;
    std::atomic<bool> finished_{false};
    bool result_ = false;
    std::thread thread_;
};

// Step numbers run from 0 (creating mark) through n (last schema statement) to n+1 (complete
// mark).
std::size_t SchemaStatements() {
    return SplitSQLScript(SchemaScript()).size();
}

// Another server process that finds the database half-made waits on its clock until the creator
// has marked it complete, wherever the creator is, and never past the bound.
TEST_F(ServerDatabaseTest, ADatabaseAnotherProcessIsMakingIsWaitedForUntilComplete) {
    // Each case stops a creator at one step and lets a second CreateDatabaseIfMissing find the
    // half-made database. The waiter runs on a simulated clock, so waited counts clock time, not
    // real time. When the clock reaches resumeAfter, the timer resumes the creator and waits in
    // real time for it to finish. The waiter must then succeed in under a second of clock time
    // more.
    const std::size_t n = SchemaStatements();
    ASSERT_GT(n, 10u);
    struct Case {
        const char* what;
        std::size_t stopAt;
        std::optional<std::chrono::seconds> resumeAfter; // of the waiter's clock; none: never
    };
    const Case cases[] = {
        {"made, not yet marked", 0, std::chrono::seconds(5)},
        {"marked, no tables yet", 1, std::chrono::seconds(5)},
        {"half the schema", n / 2, std::chrono::seconds(90)},
        {"schema and seed rows, not yet marked complete", n + 1, std::chrono::seconds(5)},
        {"a creator that does not finish in time", n / 2, std::nullopt},
    };
    int made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // made gives each case its own file, so no case finds a database left by an earlier one.
        const std::string name = ServerName(dir.File("race" + std::to_string(made++) + ".fdb"));
        StoppedCreator creator(name, server->Login(), c.stopAt);
        ASSERT_FALSE(creator.Finished());

        test::TSimulatedClock clock;
        auto resume = clock.CreateTimer([&] {
            creator.Resume();
            EXPECT_TRUE(test::WaitUntil([&] { return creator.Finished(); }));
        });
        if (c.resumeAfter)
            resume->Arm(*c.resumeAfter);
        const std::string before = Log();
        const auto start = clock.MonotonicNow();
        const bool ready = CreateDatabaseIfMissing(name, server->Login(), false, clock);
        const auto waited = clock.MonotonicNow() - start;
        const std::string added = Log().substr(before.size());
        if (c.resumeAfter) {
            EXPECT_TRUE(ready) << added;
            EXPECT_GE(waited, *c.resumeAfter);
            EXPECT_LT(waited, *c.resumeAfter + std::chrono::seconds(1));
            // The creator's line only.
            EXPECT_EQ(Entries(added), 1) << added;
            EXPECT_EQ(Count(added, "Database created: " + name), 1) << added;
            EXPECT_TRUE(creator.Finish());
        } else {
            // Without a resume, the waiter gives up after ServerDatabaseWait of clock time and
            // logs one entry saying another process has not finished.
            EXPECT_FALSE(ready);
            EXPECT_GE(waited, ServerDatabaseWait);
            EXPECT_LT(waited, ServerDatabaseWait + std::chrono::seconds(1));
            EXPECT_EQ(Entries(added), 1) << added;
            EXPECT_NE(added.find("CreateDatabaseIfMissing(" + name +
                                 "). Message: another process has not finished creating it"),
                      std::string::npos)
                << added;
            // The creator goes on undisturbed; the next start finds it complete.
            EXPECT_TRUE(creator.Finish());
            EXPECT_TRUE(CreateDatabaseIfMissing(name, server->Login(), false, clock));
        }
        // Whatever the waiter saw, only the creator logs a creation. The final database holds the
        // seed row and the completion text in the database description.
        EXPECT_EQ(Count(Log(), "Database created: " + name), 1) << Log();
        auto db = Open(name);
        EXPECT_EQ(Value(*db, "SELECT UNAME FROM EUSERS WHERE UID = 10"), "Administration lock");
        EXPECT_EQ(Value(*db, "SELECT CAST(RDB$DESCRIPTION AS VARCHAR(64)) FROM RDB$DATABASE"),
                  "eqir3-server: complete");
    }
}

// A database made before databases were marked (no mark, the schema's tables there) is used
// at once.
TEST_F(ServerDatabaseTest, AnUnmarkedDatabaseWithTheSchemaIsComplete) {
    // Clearing the description leaves a database with the schema but no mark; Value returns "" for
    // the NULL.
    const std::string name = ServerName(dir.File("old.fdb"));
    ASSERT_TRUE(CreateDatabaseIfMissing(name, server->Login(), false)) << Log();
    {
        auto db = Open(name);
        ASSERT_TRUE(db->ExecSQL("COMMENT ON DATABASE IS NULL"));
        EXPECT_EQ(Value(*db, "SELECT RDB$DESCRIPTION FROM RDB$DATABASE"), "");
    }
    test::TSimulatedClock clock;
    const auto start = clock.MonotonicNow();
    EXPECT_TRUE(CreateDatabaseIfMissing(name, server->Login(), false, clock)) << Log();
    // The clock has not moved, so the call did not wait at all.
    EXPECT_EQ(clock.MonotonicNow(), start);
}

// A creation that fails part-way drops what it made, so the next start makes it afresh.
TEST_F(ServerDatabaseTest, ADatabaseThatFailsHalfWayIsDroppedAndMadeAfreshNextTime) {
    const std::size_t n = SchemaStatements();
    int made = 0;
    // The failure is injected at the creating mark (0), the first schema statement (1), the
    // middle, and the complete mark (n+1).
    for (const std::size_t failAt : {std::size_t{0}, std::size_t{1}, n / 2, n + 1}) {
        SCOPED_TRACE(failAt);
        const std::string path = dir.File("broken" + std::to_string(made++) + ".fdb");
        const std::string name = ServerName(path);
        // The hook throws at the chosen step, standing in for a statement the server refuses; it
        // is cleared right after the call so the retry runs normally.
        SetCreationStepHook([failAt](std::size_t done) {
            if (done == failAt)
                throw EDatabaseError("statement refused here");
        });
        const std::string before = Log();
        const bool ok = CreateDatabaseIfMissing(name, server->Login(), true);
        SetCreationStepHook(nullptr);
        const std::string added = Log().substr(before.size());
        EXPECT_FALSE(ok);
        EXPECT_NE(added.find("CreateDatabaseIfMissing(" + name +
                             "). Message: statement refused here"),
                  std::string::npos)
            << added;
        EXPECT_EQ(added.find("Database created"), std::string::npos) << added;
        // The partly made file is removed, so the next call below starts from nothing and
        // succeeds.
        EXPECT_FALSE(std::filesystem::exists(path));

        ASSERT_TRUE(CreateDatabaseIfMissing(name, server->Login(), false)) << Log();
        auto db = Open(name);
        EXPECT_EQ(Value(*db, "SELECT COUNT(*) FROM EUSERS WHERE UID = 10001"), "1");
    }
}

} // namespace
} // namespace eqir

namespace eqir {
namespace {

// Server names (host, host/port or host/service before the colon) and absolute paths are returned
// unchanged. A relative path gets a prefix and keeps the value as its tail. This holds even when
// it contains a colon, as in "sub/dir/x:y.fdb" and "sub/a.b:y.fdb".
TEST(DatabaseNamesTest, ServerNamesStayAsTheyAreAndRelativePathsGoToTheDataFolder) {
    struct Case {
        const char* value;
        bool asIs;
    };
    const Case cases[] = {
        {"dbhost:/srv/eqir/eVAM.fdb", true},
        {"dbhost/3051:/srv/eqir/eVAM.fdb", true},
        {"10.0.0.5/gds_db:/srv/eqir/eVAM.fdb", true},
        {"localhost:eqir_alias", true},
        {"/srv/eqir/eVAM.fdb", true},
        {"/srv/a:b/eVAM.fdb", true},
        {"eVAM.fdb", false},
        {"sub/eVAM.fdb", false},
        {"sub/dir/x:y.fdb", false},
        {"sub/a.b:y.fdb", false},
    };
    for (const Case& c : cases) {
        const std::string resolved = ResolveDataPath(c.value, "x.fdb");
        if (c.asIs) {
            EXPECT_EQ(resolved, c.value);
        } else {
            EXPECT_NE(resolved, c.value);
            // The value must come back as the tail of the result, so only a prefix was added.
            EXPECT_EQ(resolved.substr(resolved.size() - std::string(c.value).size()), c.value);
        }
    }
}

} // namespace
} // namespace eqir
