// ExecuteEvent over CORBA: the real eqir3-server's CORBA listener against a bare broker echo
// (bench_corba_echo, same IDL, answers the event values), one client program for both: the
// same calls, the same request sizes, 1 and 16 client threads, each thread with its own GUI
// engine object and connection. Each row alternates the two servers in short slices, so that
// the shared machine's load falls on both alike; it prints calls per second, p50 and p99, the
// servers' processor time per call, and ours over the echo.
//
//   bench_corba [seconds per slice, 0.5] [rounds, 6] [threads, both] [bytes, both]
//
// Naming threads or bytes runs only those rows (a profile of one kind of call).
//
// The event is sent to a session that has not logged in: the session reads the values and
// answers without running a screen, so the figure is the transport's and the session entry's.

#include "gui_engine.h"
#include "program_start.h"
#include "support/announcing_child.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kEventName = "Bench_Ping";
constexpr int kThreadCounts[] = {1, 16};
constexpr std::size_t kValueSizes[] = {64, 4096};
constexpr int kMaxThreads = 16;
constexpr auto kWarmUp = std::chrono::milliseconds(300);

/// Event values in the session's list form, `size` bytes long.
std::string EventValues(std::size_t size) {
    const std::string head = "{\r\n;\r\nText\r\n", tail = "\r\n;\r\n}\r\n";
    return head + std::string(size - std::min(size, head.size() + tail.size()), 'x') + tail;
}

/// User and system processor time of a process, in seconds.
double ProcessSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15)
            ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Target {
    pid_t Pid = -1;
    std::vector<GUIEngine_var> Engines;
    // Summed over the slices of one row.
    long long Calls = 0;
    double Seconds = 0;
    double ServerSeconds = 0;
    std::vector<std::uint32_t> LatencyNs;
    long long Failures = 0;
    // Every call of every slice, warm-up included.
    long long AllCalls = 0;

    void Clear() {
        Calls = 0;
        Seconds = ServerSeconds = 0;
        LatencyNs.clear();
        Failures = 0;
    }
};

/// `threads` clients call ExecuteEvent for `length`; adds calls, time and latencies to `target`
/// unless `measure` is false.
void Slice(Target& target, int threads, const std::string& values, Clock::duration length,
           bool measure) {
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::vector<std::uint32_t>> latencies(threads);
    std::vector<long long> failures(threads, 0);
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t)
        clients.emplace_back([&, t] {
            GUIEngine_ptr engine = target.Engines[t].in();
            auto& mine = latencies[t];
            mine.reserve(1 << 16);
            ++ready;
            while (!go)
                std::this_thread::yield();
            while (!stop) {
                const auto before = Clock::now();
                try {
                    CORBA::String_var answer =
                        engine->ExecuteEvent("TButton", "btnPing", "", kEventName, values.c_str());
                } catch (const CORBA::Exception&) {
                    ++failures[t];
                }
                mine.push_back(static_cast<std::uint32_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - before)
                        .count()));
            }
        });
    while (ready < threads)
        std::this_thread::yield();
    const double serverBefore = ProcessSeconds(target.Pid);
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(length);
    stop = true;
    for (auto& c : clients)
        c.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double serverSeconds = ProcessSeconds(target.Pid) - serverBefore;
    for (int t = 0; t < threads; ++t)
        target.AllCalls += static_cast<long long>(latencies[t].size());
    if (!measure)
        return;
    target.Seconds += elapsed;
    target.ServerSeconds += serverSeconds;
    for (int t = 0; t < threads; ++t) {
        target.Calls += static_cast<long long>(latencies[t].size());
        target.LatencyNs.insert(target.LatencyNs.end(), latencies[t].begin(), latencies[t].end());
        target.Failures += failures[t];
    }
}

double PercentileUs(std::vector<std::uint32_t>& ns, double p) {
    if (ns.empty())
        return 0;
    const std::size_t k = std::min(ns.size() - 1, static_cast<std::size_t>(p * ns.size()));
    std::nth_element(ns.begin(), ns.begin() + static_cast<std::ptrdiff_t>(k), ns.end());
    return ns[k] / 1000.0;
}

/// Starts the echo server beside this program, its input on a pipe whose end `input` keeps
/// (the server ends when it closes); its port, 0 when it did not start.
int StartEcho(pid_t& pid, int& input) {
    const std::string exe = fs::read_symlink("/proc/self/exe").parent_path() / "bench_corba_echo";
    int toChild[2];
    if (::pipe2(toChild, O_CLOEXEC) != 0)
        return 0;
    std::string line;
    const auto lineRead = [](const std::string& text) { return text.find('\n') != std::string::npos; };
    pid = eqir::test::StartAnnouncingChild({exe}, toChild[0], std::chrono::seconds(30), lineRead, line);
    ::close(toChild[0]);
    input = toChild[1];
    if (pid <= 0)
        return 0;
    return line.rfind("port ", 0) == 0 ? std::atoi(line.c_str() + 5) : 0;
}

bool MakeEngines(CORBA::ORB_ptr orb, Target& target, int port) {
    CORBA::Object_var object = orb->string_to_object(
        ("corbaloc::127.0.0.1:" + std::to_string(port) + "/FGUIEngineFactory").c_str());
    FGUIEngineFactory_var factory = FGUIEngineFactory::_narrow(object);
    for (int i = 0; i < kMaxThreads; ++i) {
        GUIEngine_var engine = factory->CreateInstance("IDL:GUIEngine:1.0");
        if (CORBA::is_nil(engine))
            return false;
        target.Engines.push_back(engine);
    }
    return true;
}

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

} // namespace

int main(int argc, char** argv) {
    const double sliceSeconds = argc > 1 ? std::atof(argv[1]) : 0.5;
    const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 6;
    const int onlyThreads = argc > 3 ? std::atoi(argv[3]) : 0;
    const std::size_t onlyBytes = argc > 4 ? static_cast<std::size_t>(std::atoll(argv[4])) : 0;
    const auto slice = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(sliceSeconds));

    Target ours, echo;
    int echoInput = -1;
    const int echoPort = StartEcho(echo.Pid, echoInput);
    eqir::bench::TStartedProgram program;
    // Under callgrind (callgrind_call.sh) making the database takes the server a while.
    if (!echoPort || !eqir::bench::StartProgram("eqir-corba-bench-", 1000, program,
                                                "DisableCORBA=0\nCorbaPort=0\n",
                                                std::chrono::seconds(180))) {
        std::printf("a server did not start\n");
        if (echo.Pid > 0)
            ::kill(echo.Pid, SIGKILL);
        return 1;
    }
    ours.Pid = program.Pid;
    int ourPort = 0;
    for (int i = 0; i < 500 && ourPort == 0; ++i) {
        ourPort = eqir::TIniFile(program.Root + "/ports.ini")
                      .ReadInteger(eqir::SectionBoundPorts, eqir::KeyCorbaPort, 0);
        if (!ourPort)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // One connection a client thread, as separate GUI engines would have.
    const char* options[][2] = {{"nativeCharCodeSet", "UTF-8"},
                                {"maxGIOPConnectionPerServer", "64"},
                                {nullptr, nullptr}};
    int orbArgc = 0;
    CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, nullptr, "omniORB4", options);
    int status = 0;
    try {
        if (!ourPort || !MakeEngines(orb, ours, ourPort) || !MakeEngines(orb, echo, echoPort)) {
            std::printf("no GUI engines made\n");
            throw 1;
        }
        const std::string probe = EventValues(64);
        // The first event of a session also answers what its settings set.
        for (auto& engine : ours.Engines)
            CORBA::String_var(engine->ExecuteEvent("", "", "", kEventName, probe.c_str()));
        CORBA::String_var ourAnswer = ours.Engines[0]->ExecuteEvent("", "", "", kEventName,
                                                                    probe.c_str());
        CORBA::String_var echoAnswer = echo.Engines[0]->ExecuteEvent("", "", "", kEventName,
                                                                     probe.c_str());
        if (std::string(echoAnswer.in()) != probe) {
            std::printf("the echo does not answer the values\n");
            throw 1;
        }
        std::printf("bench_corba: ExecuteEvent, %d rounds of %.1f s per server and row, "
                    "%u CPUs, load average %s at start\n",
                    rounds, sliceSeconds, std::thread::hardware_concurrency(),
                    LoadAverage().c_str());
        std::printf("answers: ours %zu bytes, echo the values\n", std::strlen(ourAnswer.in()));
        std::printf("%7s %6s | %9s %7s %7s %7s | %9s %7s %7s %7s | %6s\n", "threads", "bytes",
                    "ours /s", "p50 us", "p99 us", "cpu us", "echo /s", "p50 us", "p99 us",
                    "cpu us", "ratio");
        for (const int threads : kThreadCounts) {
            for (const std::size_t size : kValueSizes) {
                if ((onlyThreads && threads != onlyThreads) || (onlyBytes && size != onlyBytes))
                    continue;
                const std::string values = EventValues(size);
                Slice(ours, threads, values, kWarmUp, false);
                Slice(echo, threads, values, kWarmUp, false);
                ours.Clear();
                echo.Clear();
                for (int r = 0; r < rounds; ++r) {
                    // Alternating which goes first evens out a load change within a round.
                    Target& first = r % 2 ? echo : ours;
                    Target& second = r % 2 ? ours : echo;
                    Slice(first, threads, values, slice, true);
                    Slice(second, threads, values, slice, true);
                }
                const double ourRate = ours.Calls / ours.Seconds;
                const double echoRate = echo.Calls / echo.Seconds;
                std::printf("%7d %6zu | %9.0f %7.1f %7.1f %7.1f | %9.0f %7.1f %7.1f %7.1f | "
                            "%6.2f%s\n",
                            threads, size, ourRate, PercentileUs(ours.LatencyNs, 0.50),
                            PercentileUs(ours.LatencyNs, 0.99),
                            ours.ServerSeconds * 1e6 / std::max(1LL, ours.Calls), echoRate,
                            PercentileUs(echo.LatencyNs, 0.50), PercentileUs(echo.LatencyNs, 0.99),
                            echo.ServerSeconds * 1e6 / std::max(1LL, echo.Calls),
                            ourRate / echoRate,
                            ours.Failures + echo.Failures ? "  (calls failed)" : "");
                std::fflush(stdout);
            }
        }
        std::printf("load average %s at end (target: ratio at least 0.95 at 1 and 16 threads); "
                    "calls: ours %lld, echo %lld\n",
                    LoadAverage().c_str(), ours.AllCalls, echo.AllCalls);
    } catch (...) {
        status = 1;
    }
    ours.Engines.clear();
    echo.Engines.clear();
    orb->destroy();
    ::close(echoInput);
    ::kill(program.Pid, SIGTERM);
    ::waitpid(program.Pid, nullptr, 0);
    ::waitpid(echo.Pid, nullptr, 0);
    std::error_code ec;
    fs::remove_all(program.Root, ec);
    return status;
}
