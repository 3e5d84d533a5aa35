/*
 * Starts and stops the private Firebird server through a script and runs lock holder child
 * processes that talk to tests over pipes. The server keeps its state in its temp folder: the
 * script leaves the port and password files there, and port_ is what Running reports. One shared
 * server per test program lives in guarded globals and is started at most once. A gtest
 * environment starts it before the tests in server mode and stops it after them.
 */
#include "support/database/firebird_server.h"

#include "support/child_process.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace eqir::test {

namespace {

std::string Script() {
    return std::string(EQIR_SOURCE_DIR) + "/scripts/firebird-private";
}

// Trailing newlines and carriage returns are cut, so "40123\n" reads as "40123"; a file that
// cannot be opened gives an empty string.
std::string ReadSmallFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string s = ss.str();
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

} // namespace

bool PrivateFirebirdServer::Start() {
    if (Running())
        return true;
    const std::string log = dir_.File("start.log");
    const int rc = RunProgram({Script(), "start", folder_}, log, true);
    if (rc != 0) {
        // Exit code 2 from the script means the server cannot run on this machine; any other
        // nonzero code is a server that failed.
        unavailable_ = rc == 2;
        error_ = "the private Firebird server did not start: " + ReadSmallFile(log);
        return false;
    }
    password_ = ReadSmallFile(folder_ + "/password");
    port_ = std::atoi(ReadSmallFile(folder_ + "/port").c_str());
    // atoi gives 0 for a missing or non-numeric port file, which lands here like an empty
    // password.
    if (port_ <= 0 || password_.empty()) {
        error_ = "the private Firebird server left no port or password";
        Stop();
        return false;
    }
    return true;
}

void PrivateFirebirdServer::Stop() {
    // The script runs when the server is running or left a password, so a server that wrote a
    // password but no usable port is still stopped.
    if (!Running() && password_.empty())
        return;
    RunProgram({Script(), "stop", folder_});
    port_ = 0;
}

std::string PrivateFirebirdServer::Name(const std::string& path) const {
    return "127.0.0.1/" + std::to_string(port_) + ":" + path;
}

bool ServerMode() {
    const char* mode = std::getenv("EQIR_TEST_FIREBIRD");
    return mode && std::string(mode) == "server";
}

namespace {

// These globals hold the shared server, whether a start was tried and why it failed; all of them
// are read or written only under sharedMutex.
std::mutex sharedMutex;
std::unique_ptr<PrivateFirebirdServer> shared;
bool sharedTried = false;
std::string sharedWhy;

// Stops the shared server when the test program ends; in server mode starts it before any
// test, while no database call has read the client's configuration yet.
class SharedServerEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        if (!ServerMode())
            return;
        std::string why;
        PrivateFirebirdServer* server = SharedFirebirdServer(&why);
        // A skip here in the environment's SetUp skips every test of the program, and FIREBIRD is
        // never set.
        if (!server)
            GTEST_SKIP() << why;
        // The client library reads its configuration from this folder on first use: its
        // RemoteServicePort makes "localhost:" the private server.
        ::setenv("FIREBIRD", server->Folder().c_str(), 1);
    }
    void TearDown() override {
        std::lock_guard<std::mutex> guard(sharedMutex);
        // Resetting the pointer runs the server's destructor, which stops it.
        shared.reset();
    }
};

// Initialising this namespace-scope constant registers the environment before main runs the tests.
[[maybe_unused]] ::testing::Environment* const registered =
    ::testing::AddGlobalTestEnvironment(new SharedServerEnvironment);

} // namespace

PrivateFirebirdServer* SharedFirebirdServer(std::string* why) {
    std::lock_guard<std::mutex> guard(sharedMutex);
    // The start is tried once only; later callers get the same server, or nullptr with the reason
    // remembered from the first try.
    if (!sharedTried) {
        sharedTried = true;
        auto server = std::make_unique<PrivateFirebirdServer>();
        if (server->Start()) {
            shared = std::move(server);
        } else {
            sharedWhy = server->Error();
            // Only a machine without the server may skip; a server that fails is a fault.
            if (!server->Unavailable())
                ADD_FAILURE() << sharedWhy;
        }
    }
    if (!shared && why)
        *why = sharedWhy;
    return shared.get();
}

LockHolderProcess::LockHolderProcess(const std::string& database, const std::string& password,
                                     int formId, const std::string& holder) {
    Spawn(database, password, std::to_string(formId), holder);
}

LockHolderProcess::LockHolderProcess(AdminLock, const std::string& database,
                                     const std::string& password, const std::string& holder) {
    Spawn(database, password, "admin", holder);
}

LockHolderProcess::LockHolderProcess(GuardAt, const std::string& database,
                                     const std::string& password, const std::string& login,
                                     const std::string& step) {
    Spawn(database, password, "guard", login + " " + step);
}

void LockHolderProcess::Spawn(const std::string& database, const std::string& password,
                              const std::string& what, const std::string& holder) {
    // If either pipe cannot be made, no child starts: pid_ and both descriptors stay -1, so Line
    // returns an empty string.
    int in[2], out[2];
    if (::pipe(in) != 0)
        return;
    if (::pipe(out) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return;
    }
    // The child gets its stdin and stdout on the pipes and closes the parent's ends, so closing
    // stdin_ here gives it end of file.
    TChildSetup setup;
    setup.DupTo(in[0], 0);
    setup.DupTo(out[1], 1);
    setup.Close(in[1]);
    setup.Close(out[0]);
    // The environment vectors are locals that must outlive StartChild, since setup.Environment
    // points into their strings.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    // The password goes by the environment, never on a command line others can read.
    env.push_back("EQIR_DB_PASSWORD=" + password);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    setup.Environment = envp.data();
    pid_ = StartChild({EQIR_LOCK_HOLDER, database, what, holder}, setup);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
}

LockHolderProcess::~LockHolderProcess() {
    Release();
    if (stdout_ >= 0)
        ::close(stdout_);
}

std::string LockHolderProcess::Line() {
    std::string line;
    char c;
    // One byte per read takes nothing past the newline out of the pipe; end of file or a read
    // error ends the line early, giving "" when the child has said nothing.
    while (stdout_ >= 0 && ::read(stdout_, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

void LockHolderProcess::Kill() {
    // Kill reaps the child but leaves stdin_ open until Release or the destructor closes it.
    if (pid_ > 0)
        SignalChild(pid_, SIGKILL);
    Wait();
}

void LockHolderProcess::Release() {
    if (stdin_ >= 0)
        ::close(stdin_);
    // The descriptor is reset so that a second Release does not close it again; Wait likewise sets
    // pid_ to -1, so a later call waits for nothing.
    stdin_ = -1;
    Wait();
}

void LockHolderProcess::Wait() {
    if (pid_ > 0)
        WaitChildExit(pid_);
    pid_ = -1;
}

} // namespace eqir::test
