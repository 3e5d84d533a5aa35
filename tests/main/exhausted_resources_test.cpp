// The running server when its address space or its descriptors run short: floods of held
// connections fit a service's memory limit, and what fails for want of memory or descriptors
// ends that request alone, never the process.

#include "server/host/gui_server.h"
#include "server_process.h"
#include "support/corba_scripted_client.h"
#include "support/program_over_soap.h"
#include "support/slow_clients.h"
#include "support/soap_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers reserve terabytes of address space for their own bookkeeping.
constexpr bool kAddressSpaceMeasurable = false;
#else
constexpr bool kAddressSpaceMeasurable = true;
#endif

constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

/// A line "<key>:  <n> kB" of /proc/<pid>/status, in bytes; 0 when missing.
std::uint64_t StatusBytes(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key + ":", 0) == 0)
            return std::stoull(line.substr(key.size() + 1)) * 1024;
    return 0;
}

/// Sets a resource limit of the running server (its soft and hard limit alike).
void LimitServer(pid_t pid, int resource, std::uint64_t value) {
    rlimit limit{value, value};
    ASSERT_EQ(::prlimit(pid, static_cast<__rlimit_resource>(resource), &limit, nullptr), 0);
}

const std::string kHalfGiopOpening("GIOP\x01\x02", 6);

/// Descriptors the server is given where it holds floods: its bound of CORBA connections in
/// all (an eighth) is then above the 1,100 held.
constexpr std::size_t kFloodServerDescriptors = 16384;

/// An environment variable set for the servers started while it lives.
class TScopedEnvironment {
public:
    TScopedEnvironment(const char* name, const char* value) : name_(name) {
        if (value)
            ::setenv(name, value, 1);
    }
    ~TScopedEnvironment() { ::unsetenv(name_); }
    TScopedEnvironment(const TScopedEnvironment&) = delete;
    TScopedEnvironment& operator=(const TScopedEnvironment&) = delete;

private:
    const char* name_;
};

// The finding: under a 4 GiB address-space limit (a unit's LimitAS=, a host's ulimit -v) 1,100
// silent CORBA connections of one address ended the server (std::bad_alloc, exit 134); without
// the limit the broker's threads and the allocator's arenas had reserved 4.7 GB. Now that flood
// and 1,100 silent connections held from five addresses stay well inside the limit. With the
// allocator's arenas as the C library makes them on eight cores (MALLOC_ARENA_MAX=64) the limit
// is reached: what finds no memory fails alone, and the server still answers and stops cleanly.
TEST(ExhaustedResourcesTest, ElevenHundredCorbaConnectionsFitWellInsideFourGibibytes) {
    if (!kAddressSpaceMeasurable)
        GTEST_SKIP() << "the sanitizers' own reservations are address space too";
    constexpr std::size_t kFlood = 1100, kAddresses = 5, kPerAddress = kFlood / kAddresses;
    if (!MakeRoomForDescriptors(2 * kFlood + 256))
        GTEST_SKIP() << "the hard limit of open descriptors is below " << 2 * kFlood + 256;
    struct Case {
        const char* Name;
        const char* ArenaMax; // MALLOC_ARENA_MAX of the server; null: unset
        bool WellInside;      // its peak stays below half the limit
    };
    const Case cases[] = {
        {"the allocator as the server bounds it", nullptr, true},
        {"the arenas as the C library makes them", "64", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TempDir dir;
        TProgramRun program{dir,
                            InstallSoapProgram(dir, "", "DisableCORBA=0\nCorbaPort=0\n").Exe};
        program.ErrorsFile = dir.File("errors.txt");
        {
            // Descriptors enough that the five addresses' connections are all held (the bound
            // in all is an eighth of them).
            const TSoftDescriptorLimit many(kFloodServerDescriptors);
            if (!many.Set())
                GTEST_SKIP() << "the hard limit of open descriptors is below "
                             << kFloodServerDescriptors;
            const TScopedEnvironment arenas("MALLOC_ARENA_MAX", c.ArenaMax);
            program.Start();
        }
        ASSERT_TRUE(WaitUntil([&] { return BoundPort(dir, KeyCorbaPort) != 0; }));
        LimitServer(program.Pid(), RLIMIT_AS, 4 * kGiB);
        const auto corbaPort = static_cast<std::uint16_t>(BoundPort(dir, KeyCorbaPort));

        TSlowClients oneAddress, held;
        EXPECT_EQ(oneAddress.Open(corbaPort, "127.0.0.10", kFlood, ""), kFlood);
        for (std::size_t a = 0; a < kAddresses; ++a)
            EXPECT_EQ(held.Open(corbaPort, "127.0.0." + std::to_string(20 + a), kPerAddress, ""),
                      kPerAddress);
        // The broker has taken them up: those of the one address beyond its bound are closed.
        EXPECT_TRUE(WaitUntil([&] { return oneAddress.ClosedByServer() >= kFlood - 256; }))
            << oneAddress.ClosedByServer();

        TSOAPClient soap(static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort)));
        soap.SourceAddress = "127.0.0.2";
        if (c.WellInside) {
            // Answered while the floods hold their connections.
            const TSOAPReply reply = soap.Connect();
            EXPECT_EQ(reply.Status, 200);
            EXPECT_FALSE(reply.SessionId.empty());
            TCorbaScriptedClient engine("corbaloc::127.0.0.1:" + std::to_string(corbaPort) +
                                        "/FGUIEngineFactory");
            EXPECT_NE(engine.CreateInstance("IDL:GUIEngine:1.0"), -1);
        }
        const std::uint64_t peak = StatusBytes(program.Pid(), "VmPeak");
        EXPECT_GT(peak, 0u);
        EXPECT_EQ(peak < 2 * kGiB, c.WellInside)
            << "address space at its peak: " << peak / (1024 * 1024) << " MiB";
        if (!c.WellInside) {
            // At the limit a request may find no memory or no thread; once the floods have
            // gone, the next ones are answered.
            oneAddress.CloseFirst(oneAddress.Size());
            held.CloseFirst(held.Size());
            EXPECT_TRUE(WaitUntil([&] { return soap.Connect().Status == 200; }));
        }
        program.Stop(); // exit code 0
        EXPECT_EQ(dir.Read("errors.txt"), "");
    }
}

/// The descriptors a service manager gives a service whose unit sets none (systemd's 1024).
constexpr std::size_t kUnsetUnitDescriptors = 1024;

// The finding: three floods together (slow SOAP bodies and slow web document heads from three
// addresses each, 1,100 half-GIOP CORBA connections) took every descriptor, and a person's
// logout ("Client.OnDestroy") ended the server when the engine's exception at the detach left a
// destructor (exit 134, every session lost). Now the logout is answered, and once the floods
// have gone the server takes a new session and stops cleanly.
TEST(ExhaustedResourcesTest, APersonsLogoutWhileFloodsHoldEveryDescriptorEndsOnlyThatSession) {
    constexpr std::size_t kShare = 256, kAddresses = 3, kCorbaFlood = 1100;
    if (!MakeRoomForDescriptors(2 * kAddresses * kShare + kCorbaFlood + 256))
        GTEST_SKIP() << "the hard limit of open descriptors is too low for the floods";
    TempDir dir;
    TProgramRun program{dir, InstallSoapProgram(dir, "",
                                                "DisableCORBA=0\nCorbaPort=0\n"
                                                "DisableWebServer=0\nWebPort=0\n")
                                 .Exe};
    {
        const TSoftDescriptorLimit service(kUnsetUnitDescriptors);
        ASSERT_TRUE(service.Set());
        program.Start();
    }
    ASSERT_TRUE(WaitUntil([&] {
        return BoundPort(dir, KeyCorbaPort) != 0 && BoundPort(dir, KeyWebPort) != 0;
    }));
    std::vector<TOutputItem> startup;
    auto person = StartedSession(dir, "client.exe username=Administrator mode=production",
                                 &startup, "127.0.0.2");
    ASSERT_FALSE(startup.empty());

    const auto port = [&](const char* key) { return static_cast<std::uint16_t>(BoundPort(dir, key)); };
    TSlowClients bodies, heads, corba;
    for (std::size_t a = 0; a < kAddresses; ++a) {
        const std::string from = "127.0.0." + std::to_string(30 + a);
        bodies.Open(port(KeySOAPPort), from,
                    kShare, "POST /soap/IIeQIR3Service HTTP/1.1\r\nHost: h\r\n"
                            "Content-Length: 1000\r\n\r\n<soap:Envelope");
        heads.Open(port(KeyWebPort), from, kShare, "GET /doc HTTP/1.1\r\nHost: h\r\nX-Pa");
    }
    corba.Open(port(KeyCorbaPort), "127.0.0.40", kCorbaFlood, kHalfGiopOpening);

    person->SilenceMs = 30000 * WaitScale();
    const TSOAPReply bye = person->ExecuteEvent("Client.OnDestroy", EncodeEventValues({}));
    EXPECT_EQ(bye.Status, 200);
    EXPECT_EQ(bye.Fault, "");

    bodies.CloseFirst(bodies.Size());
    heads.CloseFirst(heads.Size());
    corba.CloseFirst(corba.Size());
    TSOAPClient next(port(KeySOAPPort));
    next.SourceAddress = "127.0.0.3";
    TSOAPReply again;
    EXPECT_TRUE(WaitUntil([&] {
        again = next.Connect();
        return again.Status == 200;
    }));
    EXPECT_FALSE(again.SessionId.empty());
    program.Stop(); // exit code 0
}

/// Descriptors the server is given where a CORBA flood is to reach its limit.
constexpr std::size_t kFewServerDescriptors = 512;

// The finding: the broker accepts in a thread of its own and judges a connection only when a
// thread of its is free, so a burst of connections took every descriptor of the process: a
// person's Connect was not accepted and a log line was lost. Now the broker's accepts leave 64
// descriptors free, those beyond are closed at once and counted in the log, and the SOAP
// listener and the log keep theirs while the flood holds its connections. The bounds of CORBA
// connections are set out of the way so that only the kept descriptors stop the flood.
TEST(ExhaustedResourcesTest, ACorbaFloodLeavesTheDescriptorsKeptForTheLogsAndTheDatabase) {
    constexpr std::size_t kFlood = 1100, kKept = 64;
    if (!MakeRoomForDescriptors(kFlood + 256))
        GTEST_SKIP() << "the hard limit of open descriptors is too low for the flood";
    TempDir dir;
    TProgramRun program{dir, InstallSoapProgram(dir, "",
                                                "DisableCORBA=0\nCorbaPort=0\n"
                                                "CorbaMaxConnections=100000\n"
                                                "CorbaMaxConnectionsPerAddress=0\n")
                                 .Exe};
    program.ErrorsFile = dir.File("errors.txt");
    {
        const TSoftDescriptorLimit few(kFewServerDescriptors);
        ASSERT_TRUE(few.Set());
        program.Start();
    }
    ASSERT_TRUE(WaitUntil([&] { return BoundPort(dir, KeyCorbaPort) != 0; }));
    const auto corbaPort = static_cast<std::uint16_t>(BoundPort(dir, KeyCorbaPort));
    TSlowClients flood;
    EXPECT_EQ(flood.Open(corbaPort, "127.0.0.50", kFlood, ""), kFlood);
    // Those beyond what the descriptors allow are closed as the broker takes them up.
    EXPECT_TRUE(WaitUntil([&] {
        return flood.ClosedByServer() >= kFlood - (kFewServerDescriptors - kKept);
    })) << flood.ClosedByServer();
    EXPECT_GT(flood.Size() - flood.ClosedByServer(), kFewServerDescriptors / 2);

    TSOAPClient soap(static_cast<std::uint16_t>(BoundPort(dir, KeySOAPPort)));
    soap.SourceAddress = "127.0.0.2";
    const TSOAPReply reply = soap.Connect();
    EXPECT_EQ(reply.Status, 200);
    EXPECT_FALSE(reply.SessionId.empty());
    EXPECT_TRUE(WaitUntil([&] {
        return dir.Read("root/log/eqir3-server.log")
                   .find(" descriptors were free for the logs and the database") !=
               std::string::npos;
    })) << dir.Read("root/log/eqir3-server.log");
    flood.CloseFirst(flood.Size());
    program.Stop(); // exit code 0
    EXPECT_EQ(dir.Read("errors.txt"), "");
}

} // namespace
} // namespace eqir::test
