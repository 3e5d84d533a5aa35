// The real server stopped while it holds many used sessions and clients keep sending: it ends
// within a bound and leaves none of the sessions' work folders behind.

#include "foundation/config.h"
#include "server/host/gui_server.h"
#include "server_process.h"
#include "support/program_over_soap.h"
#include "support/scripted_client.h"
#include "support/soap_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace eqir::test {
namespace {

/// Sessions opened before the stop: as many as a large installation holds. Each has a folder
/// of its own beside the others in one parent folder.
constexpr int kSessions = 10000;
/// Threads opening the sessions, and clients still sending events while the server stops.
constexpr int kOpeners = 16;
constexpr int kLoadClients = 4;
/// What a stop of that many used sessions may take on a loaded test machine (times
/// EQIR_WAIT_SCALE in sanitizer builds); a service manager gives little more to a stop before
/// it kills the program. Ending them one after the other took 26 s here, side by side with
/// each removal waiting inside the parent folder's lock 13-29 s; now 1.3-3 s (at load 25-38).
constexpr std::chrono::seconds kStopBound{8};

/// One used session: connected and its client start-up event run. False when the server
/// refused or was gone.
bool OpenUsedSession(std::uint16_t port) {
    try {
        TSOAPClient client(port);
        if (client.Connect().Return != "True")
            return false;
        const TSOAPReply reply = client.ExecuteEvent(
            "Client.OnClientInit", EncodeEventValues({{"IPAddress", "127.0.0.1"},
                                                      {"ClientVersion", "99.0.0.0"},
                                                      {"WinUserName", "tester"},
                                                      {"CommandLine", "client.exe"}}));
        return reply.Status == 200 && reply.Fault.empty();
    } catch (const std::exception&) {
        return false;
    }
}

TEST(ServerStop, ManyUsedSessionsEndWithinTheBoundAndLeaveNoWorkFolder) {
    TempDir dir;
    const std::string exe = InstallServer(
        dir, "[General]\nDebugMode=1\nSOAPPort=0\nIPAddress=127.0.0.1\nMaxSessions=" +
                 std::to_string(kSessions + 100) + "\nBoundPortsFile=" + PortsFile(dir) +
                 // Its sessions never log in and opening them all outlasts the short idle time
                 // of such sessions: they keep the usual one. They all come from one address,
                 // so that address has no bound of its own, nor has their share of the table.
                 "\nPreLoginIdleMinutes=0\nMaxPreLoginSessionsPerAddress=0\n"
                 "MaxPreLoginSessions=0\n");
    const pid_t pid = StartServer(exe, {"/A", "/Q"});
    ASSERT_TRUE(WaitUntil([&] { return BoundPort(dir, KeySOAPPort) != 0; }));
    const auto port = static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort));

    std::atomic<int> opened{0};
    {
        std::vector<std::jthread> openers;
        for (int t = 0; t < kOpeners; ++t)
            openers.emplace_back([&, t] {
                for (int i = t; i < kSessions; i += kOpeners)
                    opened += OpenUsedSession(port) ? 1 : 0;
            });
    }
    ASSERT_EQ(opened.load(), kSessions);
    ASSERT_GE(SessionWorkFolders(dir), kSessions);

    // Clients keep making used sessions while the stop runs; failures once it began are expected.
    // A refused client tries again after a pause: retrying at once, the clients took about half
    // of two sanitized cores from the stopping server.
    std::atomic<bool> stopping{false};
    std::atomic<int> loadOpened{0};
    std::vector<std::jthread> load;
    for (int t = 0; t < kLoadClients; ++t)
        load.emplace_back([&] {
            while (!stopping)
                if (OpenUsedSession(port))
                    ++loadOpened;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
        });
    // The stop begins once the load runs: as many sessions made by it as it has clients.
    if (!WaitUntil([&] { return loadOpened >= kLoadClients; })) {
        stopping = true;
        load.clear();
        FAIL() << "the clients made " << loadOpened << " sessions before the stop";
    }
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(test::SignalChild(pid, SIGTERM));
    int status = 0;
    const bool ended = WaitUntil([&] { return test::WaitChild(pid, &status, WNOHANG) == pid; },
                                 std::chrono::seconds(60));
    const auto took = std::chrono::steady_clock::now() - start;
    stopping = true;
    load.clear();
    ASSERT_TRUE(ended) << "the server did not end within 60 s";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_LE(took, kStopBound * WaitScale())
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(SessionWorkFolders(dir), 0);
    EXPECT_NE(ServerLogOf(dir).find(" L0 Server stop "), std::string::npos);
}

} // namespace
} // namespace eqir::test
