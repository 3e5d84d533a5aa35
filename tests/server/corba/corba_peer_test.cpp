#include "server/corba/corba_listener.h"
#include "server/corba/corba_peer.h"

#include "support/slow_clients.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

TEST(CorbaPeerTest, AddressesSplitIntoHostAndPort) {
    struct Case {
        const char* Address;
        const char* Host;
        int Port;
    };
    const Case cases[] = {
        {"giop:tcp:127.0.0.1:2809", "127.0.0.1", 2809},
        {"giop:tcp:[::1]:40001", "::1", 40001},
        {"giop:tcp:[::ffff:10.1.2.3]:7", "::ffff:10.1.2.3", 7},
        {"giop:tcp:host.example:99999", "host.example", 0},
        {"giop:unix:/tmp/x", "", 0},
        {"", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Address);
        EXPECT_EQ(CorbaAddressHost(c.Address), c.Host);
        EXPECT_EQ(CorbaAddressPort(c.Address), c.Port);
    }
}

TEST(CorbaPeerTest, OnlyEstablishedConnectionsOfBothEndsCountAsAlive) {
    TempDir dir;
    // 127.0.0.1:2809 <-> 127.0.0.1:40000 established; :40001 closing; a v6 and a mapped entry.
    dir.Write("net/tcp", "  sl  local_address rem_address   st tx_queue rx_queue\n"
                         "   0: 0100007F:0AF9 0100007F:9C40 01 00000000:00000000\n"
                         "   1: 0100007F:0AF9 0100007F:9C41 08 00000000:00000000\n");
    dir.Write(
        "net/tcp6",
        "  sl  local_address                         remote_address                        st\n"
        "   0: 00000000000000000000000001000000:0AF9 00000000000000000000000001000000:9C42 01\n"
        "   1: 0000000000000000FFFF00000100007F:0AF9 0000000000000000FFFF00000100007F:9C43 01\n");
    struct Case {
        const char* Remote;
        bool Alive;
    };
    const Case cases[] = {
        {"giop:tcp:127.0.0.1:40000", true},
        {"giop:tcp:127.0.0.1:40001", false},
        {"giop:tcp:127.0.0.1:40043", false},
        {"giop:tcp:127.0.0.1:40003", true},
        {"giop:tcp:[::1]:40002", true},
        {"giop:tcp:[::1]:40000", false},
        {"nonsense", false},
    };
    const TEstablishedTcp tables(dir.Path()); // one reading answers every connection alike
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Remote);
        const std::string local = std::string(c.Remote).find("::1") != std::string::npos
                                      ? "giop:tcp:[::1]:2809"
                                      : "giop:tcp:127.0.0.1:2809";
        EXPECT_EQ(TcpConnectionEstablished(local, c.Remote, dir.Path()), c.Alive);
        EXPECT_EQ(tables.Contains(local, c.Remote), c.Alive);
    }
    EXPECT_FALSE(TcpConnectionEstablished("giop:tcp:127.0.0.1:2810", "giop:tcp:127.0.0.1:40000",
                                          dir.Path()));
}

TEST(CorbaPeerTest, WithoutTcpTablesNoConnectionCanBeJudged) {
    TempDir dir;
    EXPECT_FALSE(TcpTablesReadable(dir.Path()));
    dir.Write("net/tcp6", "  sl  local_address remote_address st\n");
    EXPECT_TRUE(TcpTablesReadable(dir.Path()));
    EXPECT_TRUE(TcpTablesReadable());
}

TEST(CorbaPeerTest, LoopbackAndOwnAddressesAreLocal) {
    struct Case {
        const char* Host;
        bool Local;
    };
    const Case cases[] = {
        {"127.0.0.1", true},        {"127.8.9.10", true}, {"::1", true},
        {"::ffff:127.0.0.1", true}, {"192.0.2.7", false}, {"::ffff:192.0.2.7", false},
        {"2001:db8::1", false},     {"", false},          {"localhost", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Host);
        EXPECT_EQ(IsLocalAddress(c.Host), c.Local);
    }
    EXPECT_EQ(CanonicalAddress("::ffff:192.0.2.7"), "192.0.2.7");
    EXPECT_EQ(CanonicalAddress("0:0:0:0:0:0:0:1"), "::1");
}

} // namespace
} // namespace eqir::test

namespace eqir::test {
namespace {

TEST(CorbaSettingsTest, AdministrationPeersAndTheLegacyCodePageComeFromTheConfiguration) {
    struct Case {
        const char* Conf;
        std::vector<std::string> Peers;
        const char* CodePage;
    };
    const Case cases[] = {
        {"[General]\n", {}, "WINDOWS-1252"},
        {"[General]\nCorbaAdminPeers=10.0.0.5, 10.0.0.6,,\nLegacyCodePage=WINDOWS-1251\n",
         {"10.0.0.5", "10.0.0.6"},
         "WINDOWS-1251"},
        {"[Other]\nCorbaAdminPeers=10.0.0.5\n", {}, "WINDOWS-1252"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Conf);
        TempDir dir;
        const std::string conf = dir.Write("eqir3-server.conf", c.Conf);
        EXPECT_EQ(CorbaFactorySettingsFromConfig(conf).AdminPeers, c.Peers);
        EXPECT_EQ(CorbaListenerOptionsFromConfig(conf).LegacyCodePage, c.CodePage);
    }
}

/// A listening socket on loopback whose accepted connections stay in this process, as the
/// broker's do, with the client end of each kept to see whether it was shut down.
class TSweptPort {
public:
    TSweptPort() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listener_, 16), 0);
        EXPECT_EQ(::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size), 0);
        port_ = ntohs(a.sin_port);
    }
    ~TSweptPort() {
        for (const auto& [name, ends] : ends_) {
            ::close(ends.first);
            ::close(ends.second);
        }
        ::close(listener_);
    }
    int Port() const { return port_; }

    /// A connection named `name` from `source`; the broker's key of it.
    std::string Connect(const std::string& name, const std::string& source) {
        const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from{}, to{};
        from.sin_family = to.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<std::uint16_t>(port_));
        EXPECT_EQ(::bind(client, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
        const int server = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        EXPECT_GE(server, 0);
        ends_[name] = {client, server};
        socklen_t size = sizeof from;
        ::getsockname(client, reinterpret_cast<sockaddr*>(&from), &size);
        return "giop:tcp:127.0.0.1:" + std::to_string(port_) + " giop:tcp:" + source + ":" +
               std::to_string(ntohs(from.sin_port));
    }
    /// The names of the connections shut down on the server's side, looked at without waiting.
    std::vector<std::string> ShutDown() const {
        std::vector<std::string> names;
        for (const auto& [name, ends] : ends_) {
            pollfd p{ends.first, POLLIN, 0};
            char c;
            if (::poll(&p, 1, 0) == 1 && ::recv(ends.first, &c, 1, MSG_DONTWAIT) == 0)
                names.push_back(name);
        }
        return names;
    }
    /// Ends the connections shut down, as the broker ends them once a thread of it reads one.
    void EndShutDown() {
        for (const std::string& name : ShutDown()) {
            auto& ends = ends_[name];
            if (ends.second >= 0)
                ::close(ends.second);
            ends.second = -1;
        }
    }

private:
    int listener_ = -1;
    int port_ = 0;
    std::map<std::string, std::pair<int, int>> ends_; // name: client end, server end
};

constexpr auto kNeverIdle = std::chrono::hours(1);

/// Waits until the kernel's coarse clock, which times when a connection was first seen and
/// last asked, has moved on: connections noted one after another then differ in that time,
/// not only in the order of noting, and an order by time is shown by them.
void PassCoarseTick() {
    const auto now = [] {
        timespec t{};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
        return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
    };
    const std::int64_t start = now();
    ASSERT_TRUE(WaitUntil([&] { return now() != start; }));
}

// Of an address beyond its bound the newest connections go, and beyond the bound in all those
// that waited longest for a request; an engine's connection is never taken.
TEST(CorbaSweepTest, BeyondTheBoundsTheNewestOfAnAddressAndThenTheLongestSilentGo) {
    TSweptPort port;
    std::map<std::string, std::string> key;
    // One at a time, each first seen on a later tick of the clock than the one before.
    for (const auto& [name, source] : std::vector<std::pair<std::string, std::string>>{
             {"a1", "127.0.0.5"}, {"a2", "127.0.0.5"}, {"b1", "127.0.0.6"},
             {"a3", "127.0.0.5"}, {"a4", "127.0.0.5"}}) {
        PassCoarseTick();
        key[name] = port.Connect(name, source);
        const TCorbaSweep seen = SweepCorbaConnections(port.Port(), kNeverIdle, {}, {});
        EXPECT_EQ(seen.Silent + seen.OverAddress + seen.OverInAll, 0u);
    }
    const std::vector<std::string> engine{key["a4"]};

    TCorbaConnectionBounds bounds;
    bounds.PerAddress = 2;
    bounds.InAll = 3;
    TCorbaSweep swept = SweepCorbaConnections(port.Port(), kNeverIdle, engine, bounds);
    EXPECT_EQ(swept.OverAddress, 2u);
    EXPECT_EQ(swept.OverInAll, 0u);
    EXPECT_EQ(swept.FullAddresses, std::vector<std::string>{"127.0.0.5"});
    EXPECT_EQ(swept.Open, 3u);
    ASSERT_TRUE(WaitUntil([&] { return port.ShutDown().size() == 2; }));
    EXPECT_EQ(port.ShutDown(), (std::vector<std::string>{"a2", "a3"}));
    port.EndShutDown();

    bounds.PerAddress = 0;
    bounds.InAll = 2;
    swept = SweepCorbaConnections(port.Port(), kNeverIdle, engine, bounds);
    EXPECT_EQ(swept.OverAddress, 0u);
    EXPECT_EQ(swept.OverInAll, 1u);
    EXPECT_EQ(swept.Open, 2u);
    ASSERT_TRUE(WaitUntil([&] { return port.ShutDown().size() == 3; }));
    EXPECT_EQ(port.ShutDown(), (std::vector<std::string>{"a1", "a2", "a3"}));
    port.EndShutDown();

    // Within the bounds nothing more goes.
    swept = SweepCorbaConnections(port.Port(), kNeverIdle, engine, bounds);
    EXPECT_EQ(swept.OverAddress + swept.OverInAll + swept.Silent, 0u);
    EXPECT_EQ(swept.Open, 2u);
}

// A connection shut down that the broker does not end within a second shows its threads all
// held by half messages: then every connection without a request goes, an engine's never, nor
// those of an address holding no more than an engine's few (a new engine's first call), and
// until then one shut down counts against no bound.
TEST(CorbaSweepTest, ShutConnectionsTheBrokerDoesNotEndShedTheOnesWithoutARequest) {
    TSweptPort port;
    std::map<std::string, std::string> key;
    for (const std::string name : {"engine", "half1", "half2", "half3", "over"}) {
        key[name] = port.Connect(name, "127.0.0.8");
        SweepCorbaConnections(port.Port(), kNeverIdle, {}, {});
    }
    key["newcomer"] = port.Connect("newcomer", "127.0.0.9");
    SweepCorbaConnections(port.Port(), kNeverIdle, {}, {});
    const std::vector<std::string> engine{key["engine"]};
    TCorbaConnectionBounds bounds;
    bounds.PerAddress = 4;
    TCorbaSweep swept = SweepCorbaConnections(port.Port(), kNeverIdle, engine, bounds);
    EXPECT_EQ(swept.OverAddress, 1u);
    ASSERT_TRUE(WaitUntil([&] { return port.ShutDown() == std::vector<std::string>{"over"}; }));
    // Not ended: it waits, uncounted, for a second.
    swept = SweepCorbaConnections(port.Port(), kNeverIdle, engine, bounds);
    EXPECT_EQ(swept.OverAddress + swept.Stuck, 0u);
    EXPECT_EQ(swept.Open, 5u);
    ASSERT_TRUE(WaitUntil([&] {
        return SweepCorbaConnections(port.Port(), kNeverIdle, engine, bounds).Stuck == 3;
    })) << "the half messages were not shed";
    EXPECT_TRUE(WaitUntil([&] {
        return port.ShutDown() == std::vector<std::string>{"half1", "half2", "half3", "over"};
    }));
}

// Connections without a whole request may each hold a thread of the broker with half a message:
// an address takes no more than its share of the threads with them (the threads divided among
// the addresses holding such connections and a newcomer's), its oldest beyond that go, and an
// address within its share, or connections that brought a request, keep theirs.
TEST(CorbaSweepTest, AnAddressHoldsNoMoreThanItsShareOfTheThreadsWithHalfMessages) {
    TSweptPort port;
    std::vector<std::string> crowd;
    for (int i = 0; i < 6; ++i) {
        PassCoarseTick();
        crowd.push_back("crowd" + std::to_string(i));
        port.Connect(crowd.back(), "127.0.0.10");
        SweepCorbaConnections(port.Port(), kNeverIdle, {}, {});
    }
    const std::string engine = port.Connect("engine", "127.0.0.11");
    port.Connect("first call", "127.0.0.12");
    SweepCorbaConnections(port.Port(), kNeverIdle, {}, {});
    TCorbaConnectionBounds bounds;
    bounds.Threads = 8; // a share of 8 / (2 addresses + a newcomer's) = 2
    const TCorbaSweep swept = SweepCorbaConnections(port.Port(), kNeverIdle, {engine}, bounds);
    EXPECT_EQ(swept.OverThreadShare, 4u);
    EXPECT_EQ(swept.Open, 4u);
    ASSERT_TRUE(WaitUntil([&] { return port.ShutDown().size() == 4; }));
    EXPECT_EQ(port.ShutDown(), (std::vector<std::string>{"crowd0", "crowd1", "crowd2", "crowd3"}));
}

// The idle close finds the connections when a flood has taken every descriptor the process
// may open: then it is the only way they are given back.
TEST(CorbaSweepTest, SilentConnectionsAreShutDownWhenEveryDescriptorIsTaken) {
    TSweptPort port;
    port.Connect("silent", "127.0.0.7");
    SweepCorbaConnections(port.Port(), std::chrono::seconds(0), {}, {}); // first seen
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = OpenDescriptorCount() + 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> filler;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        filler.push_back(fd);
    const TCorbaSweep swept = SweepCorbaConnections(port.Port(), std::chrono::seconds(0), {}, {});
    for (int fd : filler)
        ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(swept.Silent, 1u);
    EXPECT_TRUE(WaitUntil([&] { return port.ShutDown().size() == 1; }));
}

TEST(CorbaSettingsTest, ConnectionBoundsComeFromTheConfiguration) {
    struct Case {
        const char* Conf;
        std::size_t PerAddress, InAll;
    };
    const Case cases[] = {
        {"[General]\n", 256, 0},
        {"[General]\nCorbaMaxConnectionsPerAddress=4\nCorbaMaxConnections=100\n", 4, 100},
        {"[General]\nCorbaMaxConnectionsPerAddress=0\nCorbaMaxConnections=-3\n", 0, 0},
        {"[General]\nCorbaMaxConnectionsPerAddress=x\n", 256, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Conf);
        TempDir dir;
        const TCorbaListenerOptions options =
            CorbaListenerOptionsFromConfig(dir.Write("eqir3-server.conf", c.Conf));
        EXPECT_EQ(options.MaxConnectionsPerAddress, c.PerAddress);
        EXPECT_EQ(options.MaxConnections, c.InAll);
    }
}

} // namespace
} // namespace eqir::test
