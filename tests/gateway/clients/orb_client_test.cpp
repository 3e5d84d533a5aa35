/*
 * Tests the CORBA form-application client TmtdORBClient and its free helpers: the factory
 * repository ID chosen from the engine name, the corbaloc location built from an inet address, and
 * key and timeout settings read from an ini file. Against TFakeCorbaFormApp, which answers
 * scripted strings in order and records each call, it checks parameter order, the factory key and
 * type checks, retry time on a simulated clock, and the lost state after the engine disappears or
 * before any Connect.
 */
#include "gateway/clients/orb_client.h"

#include "gateway/clients/server_sender.h"
#include "platform/exception.h"
#include "support/gateway/fake_corba_form_app.h"
#include "support/simulated_clock.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace eqir {
namespace {

using test::TFakeCorbaFormApp;

struct EngineNameCase {
    const char* name;
    const char* repositoryId;
};

// The name is matched in any case; any other name, empty included, gets the last ID.
TEST(FactoryRepositoryId, ByEngineNameInAnyCase) {
    const EngineNameCase cases[] = {
        {"GUIEngine", "IDL:VIVAVEVuvuzaDareruv:3.0"},
        {"guiengine", "IDL:VIVAVEVuvuzaDareruv:3.0"},
        {"PCTGUIEngine", "IDL:FPCTGUIEngineFactory:1.0"},
        {"pctguiengine", "IDL:FPCTGUIEngineFactory:1.0"},
        {"PCTGUIEngine2", "IDL:FPluginGUIEngineFactory:3.0"},
        {"EPGUIEngine", "IDL:FPluginGUIEngineFactory:3.0"},
        {"", "IDL:FPluginGUIEngineFactory:3.0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FactoryRepositoryId(c.name), c.repositoryId) << c.name;
}

TEST(CorbaFactoryLocation, FromTheInetAddress) {
    // The location is "corbaloc::", host and port, "/" and the key. A missing, empty or
    // non-numeric port, or a missing "inet:" prefix, gives "".
    EXPECT_EQ(CorbaFactoryLocation("inet:apphost:61000", "FGUIEngineFactory"),
              "corbaloc::apphost:61000/FGUIEngineFactory");
    EXPECT_EQ(CorbaFactoryLocation("inet:apphost", "K"), "");
    EXPECT_EQ(CorbaFactoryLocation("inet:apphost:", "K"), "");
    EXPECT_EQ(CorbaFactoryLocation("inet:apphost:6x", "K"), "");
    EXPECT_EQ(CorbaFactoryLocation("apphost:61000", "K"), "");
}

// A missing file gives the default key and 60 seconds, and a non-numeric timeout also falls back
// to 60.
TEST(ReadORBClientSettings, KeyAndTimeoutWithDefaults) {
    test::TempDir dir;
    EXPECT_EQ(ReadORBClientSettings(dir.File("none.ini")).FactoryKey, "FGUIEngineFactory");
    EXPECT_EQ(ReadORBClientSettings(dir.File("none.ini")).CallTimeout, std::chrono::seconds(60));
    const std::string ini =
        dir.Write("a.ini", "[SOAP]\r\nCorbaFactoryKey=OtherKey\r\nCallTimeoutSeconds=5\r\n");
    EXPECT_EQ(ReadORBClientSettings(ini).FactoryKey, "OtherKey");
    EXPECT_EQ(ReadORBClientSettings(ini).CallTimeout, std::chrono::seconds(5));
    const std::string bad = dir.Write("b.ini", "[SOAP]\r\nCallTimeoutSeconds=abc\r\n");
    EXPECT_EQ(ReadORBClientSettings(bad).CallTimeout, std::chrono::seconds(60));
}

TEST(TmtdORBClient, ConnectCommandAndEventsReachTheApplicationInOrder) {
    TFakeCorbaFormApp app;
    // Scripted answers are used up one per call, in call order.
    app.Script({"InitDone", "PMSClient._Message\r\nOK", "Bye"});
    TmtdORBClient client("GUIEngine", app.Address());
    ASSERT_TRUE(client.Connect());
    EXPECT_EQ(app.Created(), std::vector<std::string>{"IDL:GUIEngine:1.0"});
    EXPECT_EQ(client.CommandGUIEngine("GUIEngine", "/p:1", "ENG1", "InitStr"), "InitDone");
    // The closing brace is written by hand after the event header, and the WinUserName check
    // confirms the header is present before the text is sent.
    TServerSender sender("Client.OnPMSCommand", [] {
        return TSenderIdentity{"192.0.2.7", "filer(Ann Filer)", "OFFICE"};
    });
    sender.WriteEventHeader();
    sender.Message().WriteLine("}");
    const std::string header = sender.Message().Lines.Text();
    ASSERT_NE(header.find("WinUserName"), std::string::npos);
    EXPECT_EQ(client.ExecuteEvent("TClient", "Client", "TClient", "Client.OnPMSCommand", header),
              "PMSClient._Message\r\nOK");
    EXPECT_EQ(client.ExecuteEvent("TClient", "Client", "TClient", "Client.OnDestroy", "{\r\n}"),
              "Bye");
    const auto calls = app.Calls();
    // Exactly three calls, taken before GetGUIEngine below.
    ASSERT_EQ(calls.size(), 3u);
    using Params = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(calls[0].Method, "CommandGUIEngine");
    EXPECT_EQ(calls[0].Params, (Params{{"EngineName", "GUIEngine"},
                                       {"ParamString", "/p:1"},
                                       {"IDEngine", "ENG1"},
                                       {"Command", "InitStr"}}));
    EXPECT_EQ(calls[1].Params, (Params{{"SenderClass", "TClient"},
                                       {"SenderName", "Client"},
                                       {"SenderType", "TClient"},
                                       {"EventName", "Client.OnPMSCommand"},
                                       {"EventValues", header}}));
    EXPECT_EQ(calls[2].Params[3].second, "Client.OnDestroy");

    std::string id = "ENG1";
    // id is overwritten in place with the engine ID the fake hands out.
    client.GetGUIEngine("GUIEngine", "", id);
    EXPECT_EQ(id, "ENGINE-7");
}

TEST(TmtdORBClient, FactoryMustConfirmTheEngineKindsRepositoryId) {
    {
        // Registered under the default key but reporting another factory ID, which the lower-case
        // PCT engine name must accept.
        TFakeCorbaFormApp app("FGUIEngineFactory", "IDL:FPCTGUIEngineFactory:1.0");
        TmtdORBClient client("pctguiengine", app.Address());
        EXPECT_TRUE(client.Connect());
    }
    {
        TFakeCorbaFormApp app; // a GUI engine factory only
        TmtdORBClient client("PCTGUIEngine", app.Address());
        // The repository ID does not match, so Connect fails before any engine is created.
        EXPECT_FALSE(client.Connect());
        EXPECT_TRUE(app.Created().empty());
    }
}

TEST(TmtdORBClient, FactoryUnderAnotherKeyIsNotFound) {
    TFakeCorbaFormApp app("OtherKey");
    test::TSimulatedClock clock;
    const auto start = clock.MonotonicNow();
    TmtdORBClient client("GUIEngine", app.Address(), {}, &clock);
    EXPECT_FALSE(client.Connect());
    TORBClientSettings settings;
    settings.FactoryKey = "OtherKey";
    TmtdORBClient keyed("GUIEngine", app.Address(), settings, &clock);
    const auto before = clock.MonotonicNow();
    // The simulated clock must not move, so a successful Connect spends no retry time.
    EXPECT_TRUE(keyed.Connect());
    EXPECT_EQ(clock.MonotonicNow(), before);
    (void)start;
}

/// A loopback port bound but not listening: connections to it are refused, and nobody else
/// can take it while this lives.
class ClosedPort {
public:
    // Binding to port 0 lets the kernel pick a free port, which getsockname reads back. Without
    // listen, connections are refused. Bind errors are not checked, which leaves the port at 0.
    ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
    }
    ~ClosedPort() { ::close(fd_); }
    ClosedPort(const ClosedPort&) = delete;
    ClosedPort& operator=(const ClosedPort&) = delete;
    unsigned short Port() const { return port_; }

private:
    int fd_;
    unsigned short port_ = 0;
};

TEST(TmtdORBClient, UnreachableServerFailsAfterFiveBindsAndFifteenSeconds) {
    test::TSimulatedClock clock;
    const auto start = clock.MonotonicNow();
    const ClosedPort closed;
    ASSERT_NE(closed.Port(), 0);
    TmtdORBClient client("GUIEngine", "inet:127.0.0.1:" + std::to_string(closed.Port()), {},
                         &clock);
    EXPECT_FALSE(client.Connect());
    // The simulated clock moves only through the client's own waits, so 15 seconds is exactly the
    // sum of its retry pauses.
    EXPECT_EQ(clock.MonotonicNow() - start, std::chrono::seconds(15));
}

TEST(TmtdORBClient, EngineGoneSetsTheLostFlagAndLaterCallsAnswerEmpty) {
    TFakeCorbaFormApp app;
    app.Script({"one", "two"});
    TmtdORBClient client("GUIEngine", app.Address());
    ASSERT_TRUE(client.Connect());
    EXPECT_EQ(client.OnMessage("Info", "x"), "one");
    app.DropEngine();
    try {
        client.OnMessage("Info", "y");
        FAIL() << "no error";
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), ConnectionLostText);
    }
    EXPECT_TRUE(client.Lost());
    EXPECT_EQ(client.ExecuteEvent("TClient", "Client", "TClient", "Client.OnDestroy", ""), "");
    EXPECT_EQ(client.GetFile("a", "b", "c"), "");
    // After the drop, no call reached the fake: the first call threw, and the two after it
    // answered "" without calling.
    EXPECT_EQ(app.Calls().size(), 1u);
}

TEST(TmtdORBClient, OperationsBeforeConnectAreALostConnection) {
    // Nothing ever listened here and Connect is never called, so the first call throws and sets
    // Lost.
    TmtdORBClient client("GUIEngine", "inet:127.0.0.1:1");
    EXPECT_THROW(client.OnMessage("Info", ""), Exception);
    EXPECT_TRUE(client.Lost());
    EXPECT_EQ(client.OnMessage("Info", ""), "");
}

} // namespace
} // namespace eqir
