#include "server/corba/corba_listener.h"
#include "server/corba/corba_peer.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace eqir::test
