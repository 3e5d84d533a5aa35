// The stop of the real eqir3-server holding many used sessions (connected, client start-up
// run, so each has its work folder) while clients keep sending: the time from SIGTERM to the
// program's exit and the work folders left. Sessions: first argument, 10,000 by default.

#include "program_start.h"
#include "support/scripted_client.h"
#include "support/soap_client.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace eqir;
using Clock = std::chrono::steady_clock;

// 16 threads open the sessions; 4 clients keep sending during the stop.
constexpr int kDefaultSessions = 10000;
constexpr int kOpeners = 16;
constexpr int kLoadClients = 4;

// A used session is a Connect returning "True" followed by the client start-up event answered with
// 200. Any exception counts as not opened.
bool OpenUsedSession(std::uint16_t port) {
    try {
        test::TSOAPClient client(port);
        if (client.Connect().Return != "True")
            return false;
        return client
                   .ExecuteEvent("Client.OnClientInit",
                                 test::EncodeEventValues({{"IPAddress", "127.0.0.1"},
                                                          {"ClientVersion", "99.0.0.0"},
                                                          {"WinUserName", "bench"},
                                                          {"CommandLine", "client.exe"}}))
                   .Status == 200;
    } catch (const std::exception&) {
        return false;
    }
}

// Counts entries of the temp folder whose names start with "000". A folder that cannot be opened
// counts 0, and an iteration error stops the count where it is.
int WorkFolders(const std::string& temp) {
    int count = 0;
    std::error_code ec;
    for (fs::directory_iterator it(temp, ec), end; !ec && it != end; it.increment(ec))
        count += it->path().filename().string().starts_with("000") ? 1 : 0;
    return count;
}

} // namespace

int main(int argc, char** argv) {
    const int sessions = argc > 1 ? std::atoi(argv[1]) : kDefaultSessions;
    bench::TStartedProgram program;
    // MaxSessions is twice the requested count, leaving room for the sessions the load clients
    // open before the stop.
    if (!bench::StartProgram("eqir-stop-bench-", sessions * 2LL, program))
        return 1;
    const std::string root = program.Root;
    const pid_t pid = program.Pid;
    const int port = program.Port;

    std::atomic<int> opened{0};
    const auto openStart = Clock::now();
    {
        // The jthreads join when the block ends, so openSeconds covers every open.
        std::vector<std::jthread> openers;
        for (int t = 0; t < kOpeners; ++t)
            openers.emplace_back([&, t] {
                // Thread t opens sessions t, t+16, t+32, ..., so the 16 threads together try
                // exactly `sessions` opens; 10,000 splits into 625 each.
                for (int i = t; i < sessions; i += kOpeners)
                    opened += OpenUsedSession(static_cast<std::uint16_t>(port)) ? 1 : 0;
            });
    }
    const double openSeconds = std::chrono::duration<double>(Clock::now() - openStart).count();
    const std::string temp = root + "/data/temp";
    const int before = WorkFolders(temp);

    std::atomic<bool> stopping{false};
    std::vector<std::jthread> load;
    for (int t = 0; t < kLoadClients; ++t)
        load.emplace_back([&] {
            while (!stopping)
                OpenUsedSession(static_cast<std::uint16_t>(port));
        });
    // 200 ms gives the load clients time to have requests in flight when SIGTERM arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const auto stopStart = Clock::now();
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // waitpid blocks until exit, so stopSeconds runs from the signal to the exit.
    const double stopSeconds = std::chrono::duration<double>(Clock::now() - stopStart).count();
    // stopping is set only after the program is gone; load.clear() then joins the load threads.
    stopping = true;
    load.clear();

    // The work folders still present are counted after the program's exit; the exit code prints as
    // -1 when the program did not exit normally.
    std::printf("used sessions opened: %d of %d in %.1f s, work folders before the stop: %d\n",
                opened.load(), sessions, openSeconds, before);
    std::printf("stop of eqir3-server with %d used sessions under load: %.2f s (target 5 s), "
                "exit %d, work folders left: %d\n",
                opened.load(), stopSeconds, WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                WorkFolders(temp));
    std::error_code ec;
    fs::remove_all(root, ec);
    // Always 0; the figures are printed, not checked.
    return 0;
}
