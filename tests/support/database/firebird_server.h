#pragma once
/// A private Firebird SuperServer for the tests that need a real server: Debian's server binary
/// run by scripts/firebird-private in a folder of its own, on a free loopback port, with its own
/// security database and a SYSDBA password made for it. One per test program.

#include "data/local_data_set.h"
#include "support/temp_dir.h"

#include <memory>
#include <string>

namespace eqir::test {

class PrivateFirebirdServer {
public:
    PrivateFirebirdServer() = default;
    PrivateFirebirdServer(const PrivateFirebirdServer&) = delete;
    PrivateFirebirdServer& operator=(const PrivateFirebirdServer&) = delete;
    ~PrivateFirebirdServer() { Stop(); }

    /// Starts the server; false with the reason in Error(). Unavailable() tells a machine
    /// without the server binary from a server that failed.
    bool Start();
    /// Stops the server; its databases stay in Folder() until the object goes.
    void Stop();
    bool Running() const { return port_ > 0; }
    bool Unavailable() const { return unavailable_; }
    const std::string& Error() const { return error_; }

    int Port() const { return port_; }
    /// The server's folder (firebird.conf, databases.conf, security3.fdb); a process that sets
    /// FIREBIRD to it reaches the server as "localhost:<path>".
    const std::string& Folder() const { return folder_; }
    /// SYSDBA with the password the script set.
    TDatabaseLogin Login() const { return {"SYSDBA", password_}; }
    /// "127.0.0.1/<port>:<path>", the server name of a database file.
    std::string Name(const std::string& path) const;

private:
    TempDir dir_;
    std::string folder_ = dir_.File("server");
    int port_ = 0;
    bool unavailable_ = false;
    std::string password_;
    std::string error_;
};

/// The server of this test program, started on first use and stopped at its end; nullptr
/// (with the reason in `why`) when it cannot be started. Fails the calling test when the
/// binary is there but the server does not start.
PrivateFirebirdServer* SharedFirebirdServer(std::string* why = nullptr);

/// True when this run sends the database tests through the shared server (EQIR_TEST_FIREBIRD
/// is "server"): the process then points "localhost:" at it, so every test database opened by
/// its plain path goes through the server.
bool ServerMode();

} // namespace eqir::test

namespace eqir::test {

/// Another process holding a connection through the server (tests/support/database/
/// lock_holder.cpp): it connects to `database`, takes the lock of form `formId` with the holder
/// text, writes a journal row and answers "locked <key>" or "refused <key>" with a new PATAPPL
/// key; it keeps its connection until released or killed.
class LockHolderProcess {
public:
    LockHolderProcess(const std::string& database, const std::string& password, int formId,
                      const std::string& holder);
    /// Asks for the administration lock instead: the process updates row 10 of "eusers" in a
    /// transaction it keeps open, writes the holder text as the lock's note and answers
    /// "locked 0", or "refused 0" when another connection holds the row.
    struct AdminLock {};
    LockHolderProcess(AdminLock, const std::string& database, const std::string& password,
                      const std::string& holder);
    /// Runs an update guard through `login` instead, up to `step` (activated, attached, mapped,
    /// deactivated): Line() answers the step's name there, and the process holds until killed.
    /// A guard that ends answers "passed" or "refused <reason>".
    struct GuardAt {};
    LockHolderProcess(GuardAt, const std::string& database, const std::string& password,
                      const std::string& login, const std::string& step);
    ~LockHolderProcess();
    LockHolderProcess(const LockHolderProcess&) = delete;
    LockHolderProcess& operator=(const LockHolderProcess&) = delete;
    /// The process's answer line (waits for it).
    std::string Line();
    /// SIGKILL, as when the process dies.
    void Kill();
    /// Closes its input: it disconnects and ends.
    void Release();

private:
    void Spawn(const std::string& database, const std::string& password, const std::string& what,
               const std::string& holder);
    void Wait();
    int pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

} // namespace eqir::test

/// Skips the test when no Firebird server can be started on this machine.
#define EQIR_REQUIRE_FIREBIRD_SERVER(var)                                                          \
    std::string var##_why;                                                                         \
    ::eqir::test::PrivateFirebirdServer* var = ::eqir::test::SharedFirebirdServer(&var##_why);     \
    if (!var)                                                                                      \
    GTEST_SKIP() << var##_why
