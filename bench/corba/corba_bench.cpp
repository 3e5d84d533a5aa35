// ExecuteEvent over CORBA: the real eqir3-server's CORBA listener against a bare broker echo
// (bench_corba_echo, same IDL, answers the event values), one client program for both: the
// same calls, the same request sizes, 1 and 16 client threads, each thread with its own GUI
// engine object and connection. Each row alternates the two servers in short slices, so that
// the shared machine's load falls on both alike; it prints calls per second, p50 and p99, the
// servers' and the client's processor time per call, and ours over the echo.
//
// Each server has a client process of its own (the same code, forked by this program, which
// starts no broker itself), and every round of a row starts both anew. With one client process
// kept for the whole run, the two servers' connections stayed as they were first placed: a
// set of connections, with its request threads, can run a tenth faster or slower than another
// for as long as it lives, and which server drew the slow set followed the order of the
// warm-ups (two identical echoes read 0.89-0.90 at 16 threads after a 1-thread row). New
// connections each round give each server as many draws as there are rounds: many short
// rounds read closer to the mean than a few long ones.
//
//   bench_corba [control] [seconds per slice, 0.3] [rounds, 20] [threads, both] [bytes, both]
//
// Naming threads or bytes runs only those rows (a profile of one kind of call). "control" puts
// a second echo where ours stands: its ratio shows what the bench itself tilts (about 1.00).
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
// New connections and their request threads are made in the first calls; the rest of the
// warm-up gives both servers a few thousand calls before the slice counts.
constexpr double kWarmUpSeconds = 0.1;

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

bool WriteAll(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size) {
        const ssize_t n = ::write(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool ReadAll(int fd, void* data, std::size_t size) {
    char* p = static_cast<char*>(data);
    while (size) {
        const ssize_t n = ::read(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

/// What the bench asks a client process for: one slice.
struct TSliceOrder {
    std::int32_t Threads = 0;
    std::int32_t Bytes = 0;
    double Seconds = 0;
};

/// What a client process answers for a slice; its latencies (ns) follow.
struct TSliceResult {
    std::int64_t Calls = 0;
    std::int64_t Failures = 0;
    double Seconds = 0;
    double ClientSeconds = 0;
};

/// What a client process answers once its engines are made.
struct TClientReady {
    std::int32_t Ok = 0;
    std::int32_t AnswerBytes = 0;
    std::int32_t AnswersTheValues = 0;
};

/// `threads` clients call ExecuteEvent for `length`; their calls, failures and latencies.
TSliceResult Slice(const std::vector<GUIEngine_var>& engines, int threads,
                   const std::string& values, Clock::duration length,
                   std::vector<std::uint32_t>& latencyNs) {
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::vector<std::uint32_t>> latencies(threads);
    std::vector<long long> failures(threads, 0);
    std::vector<std::thread> clients;
    for (int t = 0; t < threads; ++t)
        clients.emplace_back([&, t] {
            GUIEngine_ptr engine = engines[t].in();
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
    const double clientBefore = ProcessSeconds(::getpid());
    const auto start = Clock::now();
    go = true;
    std::this_thread::sleep_for(length);
    stop = true;
    for (auto& c : clients)
        c.join();
    TSliceResult result;
    result.Seconds = std::chrono::duration<double>(Clock::now() - start).count();
    result.ClientSeconds = ProcessSeconds(::getpid()) - clientBefore;
    latencyNs.clear();
    for (int t = 0; t < threads; ++t) {
        latencyNs.insert(latencyNs.end(), latencies[t].begin(), latencies[t].end());
        result.Failures += failures[t];
    }
    result.Calls = static_cast<std::int64_t>(latencyNs.size());
    return result;
}

bool MakeEngines(CORBA::ORB_ptr orb, std::vector<GUIEngine_var>& engines, int port) {
    CORBA::Object_var object = orb->string_to_object(
        ("corbaloc::127.0.0.1:" + std::to_string(port) + "/FGUIEngineFactory").c_str());
    FGUIEngineFactory_var factory = FGUIEngineFactory::_narrow(object);
    for (int i = 0; i < kMaxThreads; ++i) {
        GUIEngine_var engine = factory->CreateInstance("IDL:GUIEngine:1.0");
        if (CORBA::is_nil(engine))
            return false;
        engines.push_back(engine);
    }
    return true;
}

/// The client process of one server: makes its engines, answers TClientReady, then runs the
/// slices it is sent until its order pipe closes.
int RunClient(int port, int orders, int results) {
    // One connection a client thread, as separate GUI engines would have.
    const char* options[][2] = {{"nativeCharCodeSet", "UTF-8"},
                                {"maxGIOPConnectionPerServer", "64"},
                                {nullptr, nullptr}};
    int orbArgc = 0;
    CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, nullptr, "omniORB4", options);
    std::vector<GUIEngine_var> engines;
    TClientReady ready;
    try {
        if (MakeEngines(orb, engines, port)) {
            const std::string probe = EventValues(64);
            // The first event of a session also answers what its settings set.
            for (auto& engine : engines)
                CORBA::String_var(engine->ExecuteEvent("", "", "", kEventName, probe.c_str()));
            CORBA::String_var answer =
                engines[0]->ExecuteEvent("", "", "", kEventName, probe.c_str());
            ready.Ok = 1;
            ready.AnswerBytes = static_cast<std::int32_t>(std::strlen(answer.in()));
            ready.AnswersTheValues = probe == answer.in();
        }
    } catch (const CORBA::Exception&) {
        ready.Ok = 0;
    }
    if (WriteAll(results, &ready, sizeof ready) && ready.Ok) {
        TSliceOrder order;
        std::vector<std::uint32_t> latencyNs;
        while (ReadAll(orders, &order, sizeof order)) {
            const TSliceResult result =
                Slice(engines, order.Threads, EventValues(static_cast<std::size_t>(order.Bytes)),
                      std::chrono::duration_cast<Clock::duration>(
                          std::chrono::duration<double>(order.Seconds)),
                      latencyNs);
            if (!WriteAll(results, &result, sizeof result) ||
                !WriteAll(results, latencyNs.data(), latencyNs.size() * sizeof(std::uint32_t)))
                break;
        }
    }
    engines.clear();
    orb->destroy();
    return ready.Ok ? 0 : 1;
}

struct Target {
    pid_t Pid = -1;        // the server
    int Port = 0;
    pid_t ClientPid = -1;  // its client process
    int Orders = -1;
    int Results = -1;
    TClientReady Ready;
    // Summed over the slices of one row.
    long long Calls = 0;
    double Seconds = 0;
    double ServerSeconds = 0;
    double ClientSeconds = 0;
    std::vector<std::uint32_t> LatencyNs;
    long long Failures = 0;
    // Every call of every slice, warm-up included.
    long long AllCalls = 0;

    void Clear() {
        Calls = 0;
        Seconds = ServerSeconds = ClientSeconds = 0;
        LatencyNs.clear();
        Failures = 0;
    }
};

/// Forks the client process of `target`'s server on `port`; false when it did not get ready.
bool StartClient(Target& target, int port) {
    target.Port = port;
    int orders[2], results[2];
    if (::pipe2(orders, O_CLOEXEC) != 0)
        return false;
    if (::pipe2(results, O_CLOEXEC) != 0) {
        ::close(orders[0]);
        ::close(orders[1]);
        return false;
    }
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only its own pipe ends: an inherited end of another client's or server's pipe would
        // keep that one from seeing its end.
        for (int fd = 3; fd < 1024; ++fd)
            if (fd != orders[0] && fd != results[1])
                ::close(fd);
        std::_Exit(RunClient(port, orders[0], results[1]));
    }
    ::close(orders[0]);
    ::close(results[1]);
    target.ClientPid = pid;
    target.Orders = orders[1];
    target.Results = results[0];
    return pid > 0 && ReadAll(target.Results, &target.Ready, sizeof target.Ready) &&
           target.Ready.Ok;
}

void StopClient(Target& target) {
    if (target.Orders >= 0)
        ::close(target.Orders);
    if (target.Results >= 0)
        ::close(target.Results);
    if (target.ClientPid > 0)
        ::waitpid(target.ClientPid, nullptr, 0);
    target.Orders = target.Results = -1;
    target.ClientPid = -1;
}

/// One slice of `target`'s client; adds calls, times and latencies unless `measure` is false.
bool RunSlice(Target& target, int threads, std::size_t bytes, double seconds, bool measure) {
    const TSliceOrder order{threads, static_cast<std::int32_t>(bytes), seconds};
    const double serverBefore = ProcessSeconds(target.Pid);
    TSliceResult result;
    if (!WriteAll(target.Orders, &order, sizeof order) ||
        !ReadAll(target.Results, &result, sizeof result))
        return false;
    const double serverSeconds = ProcessSeconds(target.Pid) - serverBefore;
    std::vector<std::uint32_t> latencyNs(static_cast<std::size_t>(result.Calls));
    if (!ReadAll(target.Results, latencyNs.data(), latencyNs.size() * sizeof(std::uint32_t)))
        return false;
    target.AllCalls += result.Calls;
    if (!measure)
        return true;
    target.Calls += result.Calls;
    target.Seconds += result.Seconds;
    target.ServerSeconds += serverSeconds;
    target.ClientSeconds += result.ClientSeconds;
    target.Failures += result.Failures;
    target.LatencyNs.insert(target.LatencyNs.end(), latencyNs.begin(), latencyNs.end());
    return true;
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

std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

/// Per call, in microseconds.
double PerCallUs(double seconds, long long calls) {
    return seconds * 1e6 / static_cast<double>(std::max(1LL, calls));
}

} // namespace

int main(int argc, char** argv) {
    int first = 1;
    const bool control = argc > 1 && std::strcmp(argv[1], "control") == 0;
    if (control)
        ++first;
    const auto arg = [&](int i) { return argc > first + i ? argv[first + i] : nullptr; };
    const double sliceSeconds = arg(0) ? std::atof(arg(0)) : 0.3;
    const int rounds = arg(1) ? std::max(1, std::atoi(arg(1))) : 20;
    const int onlyThreads = arg(2) ? std::atoi(arg(2)) : 0;
    const std::size_t onlyBytes = arg(3) ? static_cast<std::size_t>(std::atoll(arg(3))) : 0;

    Target ours, echo;
    int echoInput = -1, controlInput = -1;
    const int echoPort = StartEcho(echo.Pid, echoInput);
    eqir::bench::TStartedProgram program;
    int ourPort = 0;
    if (control) {
        ourPort = StartEcho(ours.Pid, controlInput);
    } else if (echoPort && eqir::bench::StartProgram("eqir-corba-bench-", 1000, program,
                                                     "DisableCORBA=0\nCorbaPort=0\n",
                                                     // Under callgrind (callgrind_call.sh)
                                                     // making the database takes a while.
                                                     std::chrono::seconds(180))) {
        ours.Pid = program.Pid;
        for (int i = 0; i < 500 && ourPort == 0; ++i) {
            ourPort = eqir::TIniFile(program.Root + "/ports.ini")
                          .ReadInteger(eqir::SectionBoundPorts, eqir::KeyCorbaPort, 0);
            if (!ourPort)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    int status = 0;
    if (!echoPort || !ourPort) {
        std::printf("a server did not start\n");
        status = 1;
    } else if (!StartClient(ours, ourPort) || !StartClient(echo, echoPort)) {
        std::printf("no GUI engines made\n");
        status = 1;
    } else if (!echo.Ready.AnswersTheValues) {
        std::printf("the echo does not answer the values\n");
        status = 1;
    }
    if (status == 0) {
        std::printf("bench_corba: ExecuteEvent, %d rounds of %.1f s per server and row, "
                    "%u CPUs, load average %s at start\n",
                    rounds, sliceSeconds, std::thread::hardware_concurrency(),
                    LoadAverage().c_str());
        if (control)
            std::printf("control: a second bare echo stands where ours would (its ratio is the "
                        "bench's own tilt)\n");
        std::printf("answers: ours %d bytes, echo the values\n", ours.Ready.AnswerBytes);
        std::printf("%7s %6s | %9s %7s %7s %7s %7s | %9s %7s %7s %7s %7s | %6s\n", "threads",
                    "bytes", "ours /s", "p50 us", "p99 us", "cpu us", "cl us", "echo /s",
                    "p50 us", "p99 us", "cpu us", "cl us", "ratio");
        for (const int threads : kThreadCounts) {
            for (const std::size_t size : kValueSizes) {
                if ((onlyThreads && threads != onlyThreads) || (onlyBytes && size != onlyBytes))
                    continue;
                ours.Clear();
                echo.Clear();
                bool ran = true;
                for (int r = 0; ran && r < rounds; ++r) {
                    // Alternating which goes first evens out a load change within a round.
                    Target& one = r % 2 ? echo : ours;
                    Target& other = r % 2 ? ours : echo;
                    // New client processes, so new connections and request threads.
                    if (r > 0) {
                        StopClient(one);
                        StopClient(other);
                        // The servers see the old connections close before new ones come.
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                        ran = StartClient(one, one.Port) && StartClient(other, other.Port);
                    }
                    ran = ran && RunSlice(one, threads, size, kWarmUpSeconds, false) &&
                          RunSlice(other, threads, size, kWarmUpSeconds, false) &&
                          RunSlice(one, threads, size, sliceSeconds, true) &&
                          RunSlice(other, threads, size, sliceSeconds, true);
                }
                if (!ran) {
                    std::printf("a client process stopped\n");
                    status = 1;
                    break;
                }
                const double ourRate = ours.Calls / ours.Seconds;
                const double echoRate = echo.Calls / echo.Seconds;
                std::printf("%7d %6zu | %9.0f %7.1f %7.1f %7.1f %7.1f | %9.0f %7.1f %7.1f %7.1f "
                            "%7.1f | %6.2f%s\n",
                            threads, size, ourRate, PercentileUs(ours.LatencyNs, 0.50),
                            PercentileUs(ours.LatencyNs, 0.99),
                            PerCallUs(ours.ServerSeconds, ours.Calls),
                            PerCallUs(ours.ClientSeconds, ours.Calls), echoRate,
                            PercentileUs(echo.LatencyNs, 0.50), PercentileUs(echo.LatencyNs, 0.99),
                            PerCallUs(echo.ServerSeconds, echo.Calls),
                            PerCallUs(echo.ClientSeconds, echo.Calls), ourRate / echoRate,
                            ours.Failures + echo.Failures ? "  (calls failed)" : "");
                std::fflush(stdout);
            }
            if (status)
                break;
        }
        if (status == 0)
            std::printf("load average %s at end (target: ratio at least 0.95 at 1 and 16 "
                        "threads); calls: ours %lld, echo %lld\n",
                        LoadAverage().c_str(), ours.AllCalls, echo.AllCalls);
        std::fflush(stdout);
    }
    StopClient(ours);
    StopClient(echo);
    ::close(echoInput);
    if (controlInput >= 0)
        ::close(controlInput);
    if (program.Pid > 0) {
        ::kill(program.Pid, SIGTERM);
        ::waitpid(program.Pid, nullptr, 0);
    }
    if (echo.Pid > 0)
        ::waitpid(echo.Pid, nullptr, 0);
    if (control && ours.Pid > 0)
        ::waitpid(ours.Pid, nullptr, 0);
    if (!program.Root.empty()) {
        std::error_code ec;
        fs::remove_all(program.Root, ec);
    }
    return status;
}
