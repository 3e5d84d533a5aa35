// Figures of the real eqir3-server's sessions, from outside: what an idle session (made by
// Connect, nothing else) costs in memory, and Connects per second from 1 and 8 clients, each
// on a kept-alive connection and with a new connection per Connect (the sessions made stay:
// each Connect adds one to those made before). Idle sessions: first argument, 10,000 by default;
// a second argument 0 leaves out the rates (callgrind_connect.sh counts the idle sessions' alone).
// Beside them, in this process: the memory of the note of ended sessions when it is full.

#include "program_start.h"
#include "server/session/ended_sessions.h"
#include "server/soap/soap_parser.h"
#include "support/raw_http_client.h"
#include "support/soap_client.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <malloc.h>
#include <memory>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace eqir;
using Clock = std::chrono::steady_clock;

constexpr int kDefaultSessions = 10000;
constexpr int kClients = 8;
constexpr int kWarmUp = 200;
constexpr auto kRateTime = std::chrono::seconds(2);

/// Anonymous resident memory of the process (heap and thread stacks touched), in KiB.
long RssAnonKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("RssAnon:"))
            return std::atol(line.c_str() + 8);
    return -1;
}

/// One client's Connects on one kept-alive connection; counts the ones that made a session.
int ConnectKeptAlive(std::uint16_t port, int count, const std::atomic<bool>* stop) {
    int made = 0;
    try {
        test::RawHttpClient http(port);
        test::TSOAPClient envelope(port);
        const std::string request = test::PostRequest(
            "/soap/IIeQIR3Service", envelope.RequestBody("Connect", {}, "1"),
            "SOAPAction: \"" + std::string(GUIEngineServiceNamespace) + "#Connect\"\r\n");
        for (int i = 0; (count < 0 || i < count) && !(stop && *stop); ++i) {
            http.Send(request);
            const test::RawHttpAnswer answer = http.Read();
            if (answer.Status != 200)
                break;
            made += test::TSOAPClient::ReadReply(answer.Status, answer.Body).Return == "True";
        }
    } catch (const std::exception&) {
    }
    return made;
}

/// Connects per second from that many client threads for kRateTime.
double ConnectRate(std::uint16_t port, int clientCount, bool keepAlive) {
    std::atomic<bool> stop{false};
    std::atomic<int> made{0};
    const auto start = Clock::now();
    {
        std::vector<std::jthread> clients;
        for (int t = 0; t < clientCount; ++t)
            clients.emplace_back([&] {
                if (keepAlive) {
                    made += ConnectKeptAlive(port, -1, &stop);
                    return;
                }
                while (!stop) {
                    try {
                        test::TSOAPClient client(port);
                        made += client.Connect().Return == "True";
                    } catch (const std::exception&) {
                    }
                }
            });
        std::this_thread::sleep_for(kRateTime);
        stop = true;
    }
    return made / std::chrono::duration<double>(Clock::now() - start).count();
}

/// Bytes the heap holds for the note of ended sessions filled to its bound.
std::size_t EndedNoteBytes() {
    const std::size_t before = ::mallinfo2().uordblks;
    auto note = std::make_unique<TEndedSessions>();
    char id[33];
    for (std::size_t n = 0; n < TEndedSessions::MaxEntries; ++n) {
        std::snprintf(id, sizeof id, "%032zX", n * 7919 + 1);
        note->Note(id, {TSessionEndReason::LoginScreenIdle, std::chrono::minutes(30), false});
    }
    return ::mallinfo2().uordblks - before;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t noteBytes = EndedNoteBytes();
    std::printf("note of ended sessions, full (%zu): %.2f MB, %.0f bytes an entry\n",
                TEndedSessions::MaxEntries, noteBytes / 1e6,
                static_cast<double>(noteBytes) / TEndedSessions::MaxEntries);
    const int sessions = argc > 1 ? std::atoi(argv[1]) : kDefaultSessions;
    const bool rates = argc <= 2 || std::atoi(argv[2]) != 0;
    bench::TStartedProgram program;
    // Under callgrind (callgrind_connect.sh) making the database takes a while.
    if (!bench::StartProgram("eqir-program-bench-", 1000000, program, {},
                             std::chrono::seconds(180)))
        return 1;
    const std::string root = program.Root;
    const pid_t pid = program.Pid;
    const std::uint16_t p = program.Port;

    // The listener's workers, their arenas and the caches are made by the first sessions.
    {
        std::vector<std::jthread> clients;
        for (int t = 0; t < kClients; ++t)
            clients.emplace_back([&] { ConnectKeptAlive(p, kWarmUp / kClients, nullptr); });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long before = RssAnonKiB(pid);
    std::atomic<int> made{0};
    {
        std::vector<std::jthread> clients;
        for (int t = 0; t < kClients; ++t)
            clients.emplace_back([&, t] {
                made +=
                    ConnectKeptAlive(p, sessions / kClients + (t < sessions % kClients), nullptr);
            });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long after = RssAnonKiB(pid);
    std::printf("idle sessions made: %d; anonymous memory %ld KiB -> %ld KiB: %.2f MB more, "
                "%.2f KB a session (target 5 KB, 60 MB at 10,000)\n",
                made.load(), before, after, (after - before) * 1024.0 / 1e6,
                (after - before) * 1024.0 / 1000.0 / std::max(1, made.load()));

    const std::vector<int> rateClients = rates ? std::vector<int>{1, kClients} : std::vector<int>{};
    for (int clientCount : rateClients) {
        const double kept = ConnectRate(p, clientCount, true);
        const double fresh = ConnectRate(p, clientCount, false);
        std::printf("Connect of eqir3-server, %d client(s): %.0f/s on kept-alive connections, "
                    "%.0f/s with a new connection each (target 2,000 at low load, 1,000 under "
                    "load)\n",
                    clientCount, kept, fresh);
    }

    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
    return 0;
}
