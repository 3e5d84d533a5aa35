// Load on the SOAP listener over loopback. Keep-alive clients each Connect, log in, then send a
// trivial event (one OUTPUT item) as fast as answers come, for a bounded time: round trips per
// second and latency percentiles. Then many sessions are opened and left idle: resident memory
// growth per 1,000 sessions. The machine may be shared, so the load average is printed too.
//
//   bench_soap [--clients N] [--seconds S] [--sessions N] [--workers N] [--io-threads N]
//   bench_soap --serve IDS_FILE [--sessions N] [--workers N]
//
// With --serve the listener only serves: it opens N logged-in sessions, writes their ids to
// IDS_FILE (one a line), prints "port P" and serves until SIGTERM or SIGINT. run_wrk.sh drives
// it and the gSOAP reference with wrk.

#include "bench_host.h"

#include "foundation/config.h"
#include "foundation/logger.h"
#include "server/session/server_user.h"
#include "server/session/user_registry.h"
#include "server/soap/soap_http_server.h"
#include "server/soap/soap_parser.h"
#include "server/soap/soap_session.h"
#include "support/fake_user_registry.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace eqir;
using Clock = std::chrono::steady_clock;

// Every request is posted to this path.
constexpr const char* kPath = "/soap/IIeQIR3Service";
// main registers a handler under this event name, and the clients send it.
constexpr const char* kPingEvent = "Bench_Ping";
// Fixed width, so a request's length does not change with its id.
constexpr const char* kRequestIdMark = "RQ0000000000";
constexpr std::size_t kRequestIdDigits = 10;
// Every n-th answer is read in full; the others are checked by status and length.
constexpr std::uint64_t kFullCheckEvery = 64;

// Filled by ParseArgs. An empty ServeIdsFile selects the load and memory phases.
struct Args {
    int Clients = 64;
    double Seconds = 10;
    double WarmUpSeconds = 1;
    int Sessions = 1000;
    unsigned Workers = 0; // 0: the listener's default
    unsigned IoThreads = 0; // 0: the listener's default
    std::string ServeIdsFile; // not empty: serve for wrk
};

// Options are read as name and value pairs; a last name with no value after it is ignored. atoi
// and atof give 0 for text that is not a number. An unknown name throws, and main then exits with
// 2.
Args ParseArgs(int argc, char** argv) {
    Args a;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i];
        const char* value = argv[i + 1];
        if (name == "--clients")
            a.Clients = std::atoi(value);
        else if (name == "--seconds")
            a.Seconds = std::atof(value);
        else if (name == "--sessions")
            a.Sessions = std::atoi(value);
        else if (name == "--workers")
            a.Workers = static_cast<unsigned>(std::atoi(value));
        else if (name == "--io-threads")
            a.IoThreads = static_cast<unsigned>(std::atoi(value));
        else if (name == "--serve")
            a.ServeIdsFile = value;
        else
            throw std::runtime_error("unknown option " + name);
    }
    return a;
}

using BenchUsers = test::TFakeUserRegistry;

// One keep-alive HTTP/1.1 connection with blocking sockets.
class Connection {
public:
    // Connects only to the loopback address. TCP_NODELAY stops Nagle's algorithm from holding back
    // small requests while waiting for acknowledgements, which would inflate latency.
    explicit Connection(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (fd_ < 0)
            throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A constructor that throws never runs the destructor, so the socket is closed here by
        // hand.
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd_);
            throw std::runtime_error("connect: " + std::string(std::strerror(errno)));
        }
        const int one = 1;
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~Connection() { ::close(fd_); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    /// Sends the request bytes and reads one answer; returns its status, the body in `body`.
    int RoundTrip(const std::string& request, std::string& body) {
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n =
                ::send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                throw std::runtime_error("send failed");
            sent += static_cast<std::size_t>(n);
        }
        std::size_t headEnd;
        while ((headEnd = in_.find("\r\n\r\n")) == std::string::npos)
            Receive();
        const std::string_view head(in_.data(), headEnd);
        const int status = std::atoi(in_.c_str() + head.find(' ') + 1);
        const std::size_t length = ContentLength(head);
        const std::size_t total = headEnd + 4 + length;
        while (in_.size() < total)
            Receive();
        body.assign(in_, headEnd + 4, length);
        in_.erase(0, total);
        return status;
    }

private:
    // Checks only the text after each CRLF, which skips the status line, and matches the name
    // without regard to case. strtoull skips the spaces before the number. A head with no such
    // field throws.
    static std::size_t ContentLength(std::string_view head) {
        for (std::size_t pos = 0; (pos = head.find("\r\n", pos)) != std::string_view::npos;) {
            pos += 2;
            if (head.size() - pos > 15 &&
                ::strncasecmp(head.data() + pos, "Content-Length:", 15) == 0)
                return std::strtoull(head.data() + pos + 15, nullptr, 10);
        }
        throw std::runtime_error("answer without Content-Length");
    }

    // recv returns 0 when the peer closes and a negative value on error; both throw.
    void Receive() {
        char chunk[16384];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0)
            throw std::runtime_error("connection closed by the server");
        in_.append(chunk, static_cast<std::size_t>(n));
    }

    int fd_ = -1;
    std::string in_;
};

// SOAPAction is the service namespace, "#" and the method. Content-Length is the envelope's size
// in bytes.
std::string HttpPost(const std::string& method, const std::string& envelope) {
    return "POST " + std::string(kPath) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
           "Content-Type: text/xml; charset=utf-8\r\nSOAPAction: \"" + GUIEngineServiceNamespace +
           "#" + method + "\"\r\nContent-Length: " + std::to_string(envelope.size()) + "\r\n\r\n" +
           envelope;
}

// The same parser type is used to build requests and to read answers, so both sides use one
// envelope layout.
std::string Envelope(const std::string& method, const std::string& sessionId,
                     const std::string& requestId,
                     const std::vector<std::pair<std::string, std::string>>& params) {
    Te3SOAPParser message;
    message.Namespace = GUIEngineServiceNamespace;
    message.MethodName = method;
    message.ServerUserID = sessionId;
    message.RequestID = requestId;
    for (const auto& [name, value] : params)
        message.SetParam(name, value);
    return message.BuildEnvelope();
}

std::string EventEnvelope(const std::string& sessionId, const std::string& requestId,
                          const std::string& event, const std::string& values) {
    return Envelope("ExecuteEvent", sessionId, requestId,
                    {{"SenderClass", ""},
                     {"SenderName", ""},
                     {"SenderType", ""},
                     {"EventName", event},
                     {"EventValues", values}});
}

struct Reply {
    std::string Return, Fault, SessionId;
};

// Any status other than 200 throws. Otherwise the reply keeps the return value, the fault text and
// the session id from the envelope.
Reply ReadReply(int status, const std::string& body) {
    if (status != 200)
        throw std::runtime_error("HTTP status " + std::to_string(status));
    Te3SOAPParser message;
    message.ParseEnvelope(body);
    return {message.ReturnValue, message.FaultString, message.ServerUserID};
}

// The ping handler copies the TEXT input into lbl.Caption, and kPingAnswer is the OUTPUT a correct
// answer carries.
const std::string kPingValues = "{\r\n;\r\nText\r\nping\r\n;\r\n}\r\n";
const std::string kPingAnswer = "{\r\n;\r\nlbl.Caption\r\nping\r\n;\r\n}\r\n";

// A GUI engine on one connection: Connect, then "Client.OnClientInit"; returns the session id.
std::string OpenSession(Connection& c) {
    std::string body;
    const Reply connect =
        ReadReply(c.RoundTrip(HttpPost("Connect", Envelope("Connect", "", "1", {})), body), body);
    if (connect.Return != "True" || connect.SessionId.empty())
        throw std::runtime_error("Connect answered \"" + connect.Return + "\" " + connect.Fault);
    const Reply init = ReadReply(
        c.RoundTrip(HttpPost("ExecuteEvent",
                             EventEnvelope(connect.SessionId, "2", "Client.OnClientInit",
                                           "{\r\n;\r\nIPAddress\r\n127.0.0.1\r\n;\r\n}\r\n")),
                    body),
        body);
    if (!init.Fault.empty())
        throw std::runtime_error("Client.OnClientInit: " + init.Fault);
    return connect.SessionId;
}

// LatencyNs and CpuSeconds cover only the measured window. FirstError is set by the first failure
// only.
struct ClientResult {
    std::vector<std::int64_t> LatencyNs; // measured round trips only
    double CpuSeconds = 0;               // the client thread's own CPU while measured
    std::uint64_t Failures = 0;
    std::string FirstError;
};

// CPU time of the calling thread alone, in seconds.
double ThreadCpuSeconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Guarded by Mutex. Clients raise Ready, and LoadPhase sets MeasureFrom and Until before it raises
// Go, so every client reads the same times.
struct StartGate {
    std::mutex Mutex;
    std::condition_variable Changed;
    int Ready = 0;
    bool Go = false;
    Clock::time_point MeasureFrom, Until;
};

// Connection and session set-up happen before the gate and are not timed. Round trips before
// MeasureFrom are warm-up: they are sent and checked but not recorded.
void RunClient(std::uint16_t port, StartGate& gate, ClientResult& result) {
    try {
        Connection c(port);
        const std::string sessionId = OpenSession(c);
        std::string request = HttpPost(
            "ExecuteEvent", EventEnvelope(sessionId, kRequestIdMark, kPingEvent, kPingValues));
        // Points past the "RQ" letters to the first of the digits to overwrite.
        const std::size_t idPos = request.find(kRequestIdMark) + 2;
        Clock::time_point measureFrom, until;
        {
            std::unique_lock lock(gate.Mutex);
            ++gate.Ready;
            gate.Changed.notify_all();
            gate.Changed.wait(lock, [&] { return gate.Go; });
            measureFrom = gate.MeasureFrom;
            until = gate.Until;
        }
        result.LatencyNs.reserve(1 << 16);
        std::string body;
        std::size_t expectedLength = 0;
        double cpuFrom = -1;
        for (std::uint64_t n = 3;; ++n) {
            // The request id is new each time, or the repeat rule would answer without running.
            std::string digits = std::to_string(n);
            // Zero-pads to 10 digits, so n = 3 gives "0000000003". The request's length, and with
            // it its Content-Length, never changes.
            digits.insert(0, kRequestIdDigits - digits.size(), '0');
            request.replace(idPos, kRequestIdDigits, digits);
            const auto start = Clock::now();
            if (start >= until)
                break;
            if (cpuFrom < 0 && start >= measureFrom)
                cpuFrom = ThreadCpuSeconds();
            const int status = c.RoundTrip(request, body);
            const auto end = Clock::now();
            // The first good answer is parsed in full and fixes expectedLength. After that,
            // answers are compared by length only, with a full parse whenever n is a multiple of
            // 64.
            bool good = status == 200 && (expectedLength == 0 || body.size() == expectedLength);
            if (good && (expectedLength == 0 || n % kFullCheckEvery == 0)) {
                const Reply r = ReadReply(status, body);
                good = r.Fault.empty() && r.Return == kPingAnswer && r.SessionId == sessionId;
                expectedLength = body.size();
            }
            // Failed round trips are counted but never added to the latencies.
            if (!good) {
                if (result.Failures++ == 0)
                    result.FirstError =
                        "status " + std::to_string(status) + ": " + body.substr(0, 300);
                continue;
            }
            if (start >= measureFrom)
                result.LatencyNs.push_back((end - start).count());
        }
        // cpuFrom stays negative if no round trip started inside the window, and then CpuSeconds
        // stays 0.
        if (cpuFrom >= 0)
            result.CpuSeconds = ThreadCpuSeconds() - cpuFrom;
    } catch (const std::exception& e) {
        ++result.Failures;
        result.FirstError = e.what();
        std::lock_guard lock(gate.Mutex);
        ++gate.Ready; // a client that failed to start does not hold the others
        gate.Changed.notify_all();
    }
}

// The first three fields of /proc/loadavg: the 1, 5 and 15 minute averages.
std::string LoadAverage() {
    std::ifstream in("/proc/loadavg");
    std::string a, b, c;
    in >> a >> b >> c;
    return a + " " + b + " " + c;
}

// The second field of statm is resident pages; times the page size gives bytes, then MiB.
double ResidentMiB() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
           (1024.0 * 1024.0);
}

// User plus system time of the whole process, so it covers the listener and the client threads
// together.
double ProcessCpuSeconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Nearest rank, rounded, returned in milliseconds. With 100 values and p = 0.99, 0.99 × 99 + 0.5 =
// 98.51, so index 98 is used. An empty list gives 0.
double Percentile(const std::vector<std::int64_t>& sorted, double p) {
    if (sorted.empty())
        return 0;
    const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
    return static_cast<double>(sorted[index]) / 1e6;
}

// results is sized before any thread starts and never resized, so each thread's reference to its
// element stays valid.
bool LoadPhase(std::uint16_t port, const Args& args) {
    std::vector<ClientResult> results(static_cast<std::size_t>(args.Clients));
    std::vector<std::thread> threads;
    StartGate gate;
    for (auto& r : results)
        threads.emplace_back([&, port] { RunClient(port, gate, r); });
    double cpuStart;
    {
        std::unique_lock lock(gate.Mutex);
        // Also passes when clients fail, because a failed client raises Ready in its catch block.
        gate.Changed.wait(lock, [&] { return gate.Ready == args.Clients; });
        const auto now = Clock::now();
        gate.MeasureFrom = now + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(args.WarmUpSeconds));
        gate.Until = gate.MeasureFrom + std::chrono::duration_cast<Clock::duration>(
                                            std::chrono::duration<double>(args.Seconds));
        gate.Go = true;
        gate.Changed.notify_all();
    }
    // The process CPU is sampled at MeasureFrom, matching the window the clients measure.
    std::this_thread::sleep_until(gate.MeasureFrom);
    cpuStart = ProcessCpuSeconds();
    const std::string loadBefore = LoadAverage();
    for (auto& t : threads)
        t.join();
    const double cpu = ProcessCpuSeconds() - cpuStart;

    std::vector<std::int64_t> all;
    std::uint64_t failures = 0;
    std::string firstError;
    double clientCpu = 0;
    for (auto& r : results) {
        clientCpu += r.CpuSeconds;
        all.insert(all.end(), r.LatencyNs.begin(), r.LatencyNs.end());
        failures += r.Failures;
        if (firstError.empty())
            firstError = r.FirstError;
    }
    std::sort(all.begin(), all.end());
    // Divides by the configured length of the window, not by the time actually taken.
    const double perSecond = static_cast<double>(all.size()) / args.Seconds;
    std::printf("load: %d clients, %.1f s measured after %.1f s warm-up\n", args.Clients,
                args.Seconds, args.WarmUpSeconds);
    std::printf("  round trips/s   %10.0f   (%zu round trips)\n", perSecond, all.size());
    std::printf("  latency ms      p50 %.3f   p99 %.3f   max %.3f\n", Percentile(all, 0.5),
                Percentile(all, 0.99), all.empty() ? 0.0 : static_cast<double>(all.back()) / 1e6);
    // An empty list divides by 1, which keeps the CPU figures finite.
    const double n = all.empty() ? 1.0 : static_cast<double>(all.size());
    std::printf(
        "  CPU per round trip  %.1f us in the listener and sessions, %.1f us in the clients\n",
        (cpu - clientCpu) * 1e6 / n, clientCpu * 1e6 / n);
    std::printf("  load average    %s at start, %s at end\n", loadBefore.c_str(),
                LoadAverage().c_str());
    if (failures)
        std::printf("  FAILURES        %llu, first: %s\n",
                    static_cast<unsigned long long>(failures), firstError.c_str());
    return failures == 0;
}

// The error_code form means a missing folder gives 0 instead of throwing.
std::size_t CountEntries(const std::string& folder) {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(folder, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// malloc_trim returns freed heap to the system before each reading, so the resident figures show
// memory still in use. Sessions that are opened stay listed after their connections close.
bool MemoryPhase(std::uint16_t port, const Args& args, TSOAPUserList& sessions) {
    ::malloc_trim(0);
    const double before = ResidentMiB();
    const std::size_t sessionsBefore = sessions.Count();
    const std::size_t foldersBefore = CountEntries(GetWorkTempDir());
    std::vector<std::unique_ptr<Connection>> connections;
    const auto start = Clock::now();
    try {
        for (int i = 0; i < args.Sessions; ++i) {
            connections.push_back(std::make_unique<Connection>(port));
            OpenSession(*connections.back());
        }
    } catch (const std::exception& e) {
        std::printf("idle sessions: FAILED after %zu: %s\n", connections.size(), e.what());
        return false;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const double withConnections = ResidentMiB();
    connections.clear();
    // The listener notices the closes on its own thread; wait until it is quiet.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::malloc_trim(0);
    const double sessionsOnly = ResidentMiB();
    // Scales the growth to 1,000 sessions; for example, 500 sessions gives a factor of 2.
    const double scale = 1000.0 / args.Sessions;
    std::printf("idle sessions: %d opened (Connect + Client.OnClientInit each, own connection), "
                "%zu listed\n",
                args.Sessions, sessions.Count() - sessionsBefore);
    std::printf(
        "  open time       %.2f s (%.0f sessions/s, two round trips each, one after another)\n",
        seconds, args.Sessions / seconds);
    std::printf(
        "  resident        %.1f MiB before, %.1f MiB with the sessions and their connections\n",
        before, withConnections);
    std::printf("  growth          %.1f MiB per 1,000 sessions with open connections\n",
                (withConnections - before) * scale);
    std::printf("  growth          %.1f MiB per 1,000 sessions once the connections are closed\n",
                (sessionsOnly - before) * scale);
    // Counts new entries in the work temp folder, measured against the count taken before the
    // sessions opened.
    std::printf("  work folders    %zu new in %s\n", CountEntries(GetWorkTempDir()) - foldersBefore,
                GetWorkTempDir().c_str());
    std::printf("  load average    %s\n", LoadAverage().c_str());
    return true;
}

// Opens the sessions for wrk, publishes them and serves until a stop signal.
bool Serve(std::uint16_t port, const Args& args) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    {
        Connection c(port);
        std::ofstream ids(args.ServeIdsFile, std::ios::trunc);
        for (int i = 0; i < args.Sessions; ++i)
            ids << OpenSession(c) << "\n";
        // A failed write of the ids file ends serving with a false result.
        if (!ids.flush())
            return false;
    }
    std::printf("port %u\n", port);
    // Flushed at once, so a driver reading stdout through a pipe sees the port without waiting for
    // a buffer to fill.
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stop, &signal);
    return true;
}

// Raises the soft limit to the hard one. Listener and clients share one process, so each idle
// connection uses two descriptors here.
void RaiseFileLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char** argv) {
    Args args;
    try {
        args = ParseArgs(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    RaiseFileLimit();
    char pattern[] = "/tmp/eqir-soapbench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const std::string root = pattern;
    std::filesystem::create_directories(root + "/bin");
    std::filesystem::create_directories(root + "/log");
    OverrideProgramPath(root + "/bin/eqir3-server");
    DefaultLogger().SetFileName(root + "/log/default.log");

    bool ok = true;
    {
        bench::TBenchHost host;
        // The ping handler: copies the TEXT input into lbl.Caption, giving the one OUTPUT item the
        // clients check.
        host.Screen.RegisterHandler(kPingEvent, [](TServerUser& u) {
            u.AddOutput("lbl.Caption", Variant(u.GetInputStr("TEXT")));
        });
        BenchUsers users(host);
        TSOAPUserList sessions(&users);
        TApplicationLogger serverLog;
        // serverLog is shared by the request processor and the HTTP server.
        serverLog.Level = 1;
        serverLog.SetFileName(root + "/log/server.log");
        TSOAPRequestProcessor processor(sessions, &serverLog);
        THttpServerOptions options;
        options.Address = "127.0.0.1";
        // Workers is left at the listener's default when it is 0. IoThreads is always passed on,
        // with 0 meaning the default.
        if (args.Workers)
            options.MaxWorkers = args.Workers;
        options.IoThreads = args.IoThreads;
        // Every client of the benchmark is on 127.0.0.1: its idle sessions hold 1,000.
        options.MaxConnectionsPerAddress = 0;
        TSOAPHttpServer server(processor, options, &serverLog);
        server.Start();
        std::printf("listener on 127.0.0.1:%u, %u CPUs, load average %s\n", server.Port(),
                    std::thread::hardware_concurrency(), LoadAverage().c_str());
        if (!args.ServeIdsFile.empty()) {
            ok = Serve(server.Port(), args);
        } else {
            // Each phase is called before && ok is applied, so the memory phase still runs after a
            // failed load phase.
            ok = LoadPhase(server.Port(), args) && ok;
            ok = MemoryPhase(server.Port(), args, sessions) && ok;
        }
        // The pool figures are read before Stop.
        const auto pool = server.Pool();
        std::printf("pool: %zu threads, %zu running\n", pool.Threads, pool.Running);
        server.Stop();
    }
    // The error_code form keeps a failed removal from throwing at exit.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return ok ? 0 : 1;
}
