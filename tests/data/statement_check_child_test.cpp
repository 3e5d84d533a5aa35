// The child that prepares update packages' statements as a process of its own: kept for the
// next guard instead of started again, ended with the server that started it, and what a
// killed server's checks left in the work folder removed at the next start.

#include "data/database_setup.h"
#include "data/local_data_set.h"
#include "data/statement_check.h"
#include "data/update_tables.h"
#include "foundation/config.h"
#include "support/database/firebird_server.h"
#include "support/database/test_database.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <poll.h>
#include <set>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace eqir {
namespace {

/// The statement-check children of this process now running ("eqir3-statement", as the
/// kernel cuts the name).
std::set<pid_t> CheckChildrenOfThisProcess() {
    std::set<pid_t> children;
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end;
         it.increment(ec)) {
        std::ifstream stat(it->path() / "stat");
        std::string line;
        if (!std::getline(stat, line))
            continue;
        const std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos ||
            line.substr(open + 1, close - open - 1) != "eqir3-statement")
            continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == ::getpid() && state != 'Z')
            children.insert(static_cast<pid_t>(std::stoi(line.substr(0, open))));
    }
    return children;
}

/// Starts `args` with `socket` as its descriptor `as` (0 and 1 when `as` is 0) and `out` as
/// its standard output when not -1; its pid.
pid_t SpawnWith(const std::vector<std::string>& args, int socket, int as, int out = -1) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, socket, as);
    if (as == 0)
        posix_spawn_file_actions_adddup2(&actions, socket, 1);
    if (out >= 0)
        posix_spawn_file_actions_adddup2(&actions, out, 1);
    std::vector<char*> argv;
    for (const std::string& arg : args)
        argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

/// What `fd` gives within `bound`: the bytes until its end (or the bound).
std::string ReadUntilEnd(int fd, std::chrono::milliseconds bound) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + bound * test::WaitScale();
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return got + "<no end>";
        char chunk[256];
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            return got;
        got.append(chunk, static_cast<std::size_t>(n));
    }
}

/// The first `size` bytes `fd` gives within `bound`.
std::string ReadFromChild(int fd, std::size_t size, std::chrono::milliseconds bound) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + bound * test::WaitScale();
    while (got.size() < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            break;
        char c = 0;
        if (::read(fd, &c, 1) != 1)
            break;
        got += c;
    }
    return got;
}

/// A pid that no process has any more.
std::string PidOfAGoneProcess() {
    const pid_t pid = SpawnWith({"/bin/true"}, 2, 2);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return std::to_string(pid);
}

class StatementCheckChildTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (test::ServerMode())
            GTEST_SKIP() << "the child serves the embedded engine only";
        db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
        ASSERT_TRUE(db->Connected());
    }

    test::TempDir dir;
    std::unique_ptr<TLocalDataSet> db;
};

std::string GoodSelectOf(int n) {
    return "SELECT TICODE FROM TABLEITEM WHERE ID_TABLENAME = " + std::to_string(n);
}

// A guard after the first takes the child an earlier guard left: one child for them all.
TEST_F(StatementCheckChildTest, GuardsAfterTheFirstTakeTheChildTheEarlierOneLeft) {
    std::set<pid_t> seen = CheckChildrenOfThisProcess();
    const std::size_t before = seen.size();
    for (int g = 0; g < 6; ++g) {
        TUpdateStatementGuard guard(*db);
        ASSERT_EQ(guard.RefusalOf(GoodSelectOf(g)), std::nullopt);
        const std::set<pid_t> now = CheckChildrenOfThisProcess();
        seen.insert(now.begin(), now.end());
    }
    EXPECT_LE(seen.size(), before + 1);
    // Kept after the last guard, and never more than the bound.
    const std::size_t kept = CheckChildrenOfThisProcess().size();
    EXPECT_GE(kept, 1u);
    EXPECT_LE(kept, StatementCheckKeptChildren);
}

// A kept child that ended meanwhile is no judge: the next guard starts another and the good
// statement passes; what the engine refuses stays refused.
TEST_F(StatementCheckChildTest, AKeptChildThatEndedIsReplacedAndNoGoodStatementIsRefused) {
    { TUpdateStatementGuard(*db).RefusalOf(GoodSelectOf(1)); }
    const std::set<pid_t> kept = CheckChildrenOfThisProcess();
    ASSERT_FALSE(kept.empty());
    for (pid_t pid : kept)
        ::kill(pid, SIGKILL);
    // Ended whole: the last of its threads gone, its descriptors with it.
    ASSERT_TRUE(test::WaitUntil([&] {
        for (pid_t pid : kept) {
            std::error_code ec;
            const std::string task = "/proc/" + std::to_string(pid) + "/task";
            if (std::distance(std::filesystem::directory_iterator(task, ec),
                              std::filesystem::directory_iterator()) > 1 ||
                CheckChildrenOfThisProcess().count(pid))
                return false;
        }
        return true;
    }));
    TUpdateStatementGuard guard(*db);
    EXPECT_EQ(guard.RefusalOf(GoodSelectOf(2)), std::nullopt);
    EXPECT_NE(guard.RefusalOf("SELECT UP FROM EUSERS").value_or("").find("no permission"),
              std::string::npos);
}

// A kept child serves guards of its own dialect only: guards of dialects 1 and 3 take turns, each
// handed a child of its dialect, which passes the texts of that dialect and refuses those it
// reads otherwise (a quoted name is text in dialect 1, a double-quoted text a name in dialect 3).
TEST_F(StatementCheckChildTest, AKeptChildServesOnlyGuardsOfItsDialect) {
    struct Case {
        const char* Name;
        std::string Text;
        /// Whether each dialect's engine refuses it.
        bool RefusedIn1;
        bool RefusedIn3;
    };
    const Case cases[] = {
        {"a quoted table name", "UPDATE \"TABLEITEM\" SET TINAME = NULL WHERE ID_TABLEITEM = 0",
         true, false},
        {"a double-quoted text", "SELECT TICODE FROM TABLEITEM WHERE TICODE = \"ZZ\"", false, true},
        {"a statement both read alike", GoodSelectOf(3), false, false},
    };
    for (int round = 0; round < 2; ++round) {
        for (const int dialect : {1, 3}) {
            SCOPED_TRACE("round " + std::to_string(round) + ", dialect " + std::to_string(dialect));
            std::unique_ptr<TStatementCheckChild> child =
                TakeStatementCheckChild(db->Login(), dialect);
            ASSERT_TRUE(child);
            EXPECT_EQ(child->Dialect(), dialect);
            // In the second round, the child the first round's guard of the dialect left.
            if (round > 0) {
                EXPECT_TRUE(child->Served());
            }
            for (const Case& c : cases) {
                SCOPED_TRACE(c.Name);
                const TCheckedStatement checked = child->Check(c.Text);
                EXPECT_EQ(checked.Refusal.has_value(), dialect == 1 ? c.RefusedIn1 : c.RefusedIn3)
                    << checked.Refusal.value_or("");
            }
            KeepStatementCheckChild(std::move(child));
        }
    }
}

// The child ends when the process that started it dies, although its input stays open (here
// the test holds the other end, as no dead server does): the parent-death signal ends it.
TEST_F(StatementCheckChildTest, AChildEndsWhenTheProcessThatStartedItDies) {
    const std::string copy = test::MakeTestDatabase(dir, "copy.fdb");
    int sockets[2], pipe[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    // A shell stands for the server: it starts the child on its descriptor 3, tells its pid and
    // lives on as "sleep" under the same pid.
    const pid_t server =
        SpawnWith({"/bin/sh", "-c",
                   "\"$0\" \"$1\" 1 $$ <&3 >&3 3>&- & echo $!; exec 3>&- >&-; exec sleep 600",
                   StatementCheckProgram(), copy},
                  sockets[1], 3, pipe[1]);
    ::close(sockets[1]);
    ::close(pipe[1]);
    ASSERT_GT(server, 0);
    const std::string childPid = ReadUntilEnd(pipe[0], std::chrono::seconds(20));
    ::close(pipe[0]);
    const int child = std::atoi(childPid.c_str());
    EXPECT_GT(child, 0) << childPid;
    EXPECT_EQ(ReadFromChild(sockets[0], 4, std::chrono::seconds(60)), "R 0\n");
    ::kill(server, SIGKILL);
    int status = 0;
    ::waitpid(server, &status, 0);
    EXPECT_EQ(ReadUntilEnd(sockets[0], std::chrono::seconds(10)), "");
    ::close(sockets[0]);
    if (child > 0)
        ::kill(child, SIGKILL); // in case it lived on: it is ours to end
}

// The parent-death signal asked for after the server died would never come: a child whose
// parent is not the server it names ends at once, unready.
TEST_F(StatementCheckChildTest, AChildWhoseServerIsNotItsParentEndsAtOnce) {
    const std::string copy = test::MakeTestDatabase(dir, "copy.fdb");
    struct TCase {
        const char* Name;
        std::string Server;
        std::string Answer;
        int Exit;
    };
    const TCase cases[] = {
        {"its parent", std::to_string(::getpid()), "R 0\n", 0},
        {"the first process", "1", "", 3},
        {"a process gone", PidOfAGoneProcess(), "", 3},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        int sockets[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets), 0);
        const pid_t pid = SpawnWith({StatementCheckProgram(), copy, "1", c.Server}, sockets[1], 0);
        ::close(sockets[1]);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(ReadFromChild(sockets[0], 4, std::chrono::seconds(60)), c.Answer);
        ::close(sockets[0]); // its input ends: a ready child ends too
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.Exit);
    }
}

// What a killed server's checks left in the work folder (its children's copies, a schema
// database it was making) goes at the next start; what a living process holds, the schema
// database and other files stay.
TEST(StatementCheckFilesTest, WhatAGoneServerLeftIsRemovedAtTheStart) {
    test::TempDir root;
    root.Write("bin/.keep", "");
    OverrideProgramPath(root.File("bin/eqir3-server"));
    const std::string gone = PidOfAGoneProcess();
    const std::string alive = std::to_string(::getpid());
    struct TCase {
        std::string Name;
        bool Removed;
    };
    const TCase cases[] = {
        {"statement-check-" + gone + "-1.fdb", true},
        {"statement-check-" + gone + "-12.fdb", true},
        {"statement-check-00c0ffee00c0ffee.fdb.creating-" + gone, true},
        {"statement-check-" + alive + "-1.fdb", false},
        {"statement-check-00c0ffee00c0ffee.fdb.creating-" + alive, false},
        {"statement-check-00c0ffee00c0ffee.fdb", false},
        {"statement-check-" + gone + "-1.fdb.bak", false},
        {"statement-check-" + gone + "x-1.fdb", false},
        {"statement-check-00c0ffee00c0ffee.fdb.creating-" + gone + "x", false},
        {"other-" + gone + "-1.fdb", false},
    };
    for (const TCase& c : cases)
        root.Write("data/temp/" + c.Name, "x");
    const bool started = CreateMissingDatabases(TDatabaseSettings{});
    OverrideProgramPath({});
    EXPECT_TRUE(started);
    for (const TCase& c : cases)
        EXPECT_EQ(std::filesystem::exists(root.File("data/temp/" + c.Name)), !c.Removed) << c.Name;
}

} // namespace
} // namespace eqir
