/*
 * Tests TCustomGUIServer, which reads a configuration file and on Start runs a SOAP listener and,
 * when switched on, a web document server and a CORBA broker, then publishes its address and web
 * port. The fixture supplies hooks: NoSoap answers SOAP requests, MakeCorba builds a FakeCorba
 * that records its start and stop in events, and Publish records into the same list, so tests can
 * check the order. Start and Stop take a flag that is true in service mode, where activated
 * applications are not started. A listener that fails to start is logged and listed by
 * StartFailures while the rest go on.
 */
#include "foundation/config.h"
#include "foundation/logger.h"
#include "platform/exception.h"
#include "platform/ini_file.h"
#include "server/host/gui_server.h"
#include "support/foreign_peer.h"
#include "support/raw_http_client.h"
#include "support/slow_clients.h"
#include "support/temp_dir.h"
#include "support/text_count.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <unistd.h>

namespace eqir {
namespace {

class NoSoap : public ISOAPRequestProcessor {
public:
    // Answers every SOAP request with the body "soap" and every fault with its message, so a test
    // can tell a served request by its body.
    THttpAnswer Process(const THttpRequest&) override { return Text("soap"); }
    THttpAnswer Fault(const THttpRequest&, const std::string& m) override { return Text(m); }
    static THttpAnswer Text(const std::string& body) {
        THttpAnswer a;
        a.Body = body;
        return a;
    }
};

// Records each start and stop in the fixture's events list; a start on port 0 reports kPickedPort,
// as a broker picking its own port would.
class FakeCorba : public ICorbaListener {
public:
    /// With `fails`, Start raises as the broker does when it cannot take its port.
    explicit FakeCorba(std::vector<std::string>& events, bool fails = false)
        : events_(events), fails_(fails) {}
    void Start(int port) override {
        events_.push_back("corba start " + std::to_string(port));
        // The event is recorded before the throw, so a failing start still shows in events.
        if (fails_)
            throw Exception("CORBA listener not started on port " + std::to_string(port) +
                            ": INITIALIZE");
        port_ = port == 0 ? kPickedPort : port;
    }
    void Stop() override {
        events_.push_back("corba stop");
        // Port reports 0 after Stop, as before Start.
        port_ = 0;
    }
    int Port() const override { return port_; }

    /// What the fake broker "binds" when told port 0.
    static constexpr int kPickedPort = 40404;

private:
    // Refers to the fixture's list, which outlives every FakeCorba a test's server creates.
    std::vector<std::string>& events_;
    bool fails_ = false;
    int port_ = 0;
};

class GuiServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Points the program path into the temp dir; TearDown clears it so no later test inherits
        // it.
        OverrideProgramPath(dir.File("root/bin/eqir3-server"));
        log.SetFileName(dir.File("server.log"));
        hooks.Soap = &soap;
        hooks.ServerLog = &log;
        // Reads corbaFails when the server calls the hook, so a test must set it before Start.
        hooks.MakeCorba = [this] { return std::make_unique<FakeCorba>(events, corbaFails); };
        // Records the published address and web port, with " listening" only when the flag is set.
        hooks.Publish = [this](const std::string& a, const std::string& w, bool listening) {
            events.push_back("publish " + a + " " + w + (listening ? " listening" : ""));
        };
    }
    void TearDown() override { OverrideProgramPath(""); }
    // Writes the configuration under the temp dir and returns its path for the server.
    std::string Conf(const std::string& text) { return dir.Write("root/config/eqir3-server.conf", text); }
    // A form-editing application that records its arguments and ends on SIGTERM.
    std::string FakeApp(const std::string& name, bool activated) {
        // The trap is set before the arguments are written: the test signals once it sees them.
        const std::string exe = dir.Write(name + "/app.sh",
                                          "#!/bin/sh\ntrap 'echo term >> " + dir.File(name + "/args") +
                                              "; exit 0' TERM\necho \"$@\" > " + dir.File(name + "/args") +
                                              "\nwhile :; do sleep 0.05; done\n");
        // The script must be executable for the server to run it.
        std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
        // ExeName names the script; Activated decides whether a non-service Start runs it.
        return dir.Write(name + "/app.conf", "[Location]\nExeName=" + exe + "\n[General]\nActivated=" +
                                                 (activated ? "1" : "0") + "\n");
    }

    test::TempDir dir;
    TApplicationLogger log;
    NoSoap soap;
    TGUIServerHooks hooks;
    std::vector<std::string> events;
    bool corbaFails = false;
};

TEST_F(GuiServerTest, WithDefaultsOnlyTheSoapListenerRuns) {
    // Only SOAPPort and IPAddress are set, so the web server and broker stay off.
    TCustomGUIServer server(Conf("[General]\nSOAPPort=0\nIPAddress=127.0.0.1\n"), hooks);
    server.Start(false);
    EXPECT_NE(server.SoapListenerPort(), 0);
    EXPECT_EQ(server.WebServerPort(), 0);
    EXPECT_FALSE(server.CorbaRunning());
    // With no web server running, 80 is published without the listening flag and no broker start
    // is recorded.
    EXPECT_EQ(events, (std::vector<std::string>{"publish 127.0.0.1 80"}));
    test::RawHttpClient c(server.SoapListenerPort());
    c.Send(test::PostRequest("/soap/IIeQIR3Service", "x"));
    EXPECT_EQ(c.Read().Body, "soap");
    server.Stop(false);
    // Stop resets the reported SOAP port to 0.
    EXPECT_EQ(server.SoapListenerPort(), 0);
}

TEST_F(GuiServerTest, SwitchedOnWebServerAndBrokerStartAndStopInOrder) {
    dir.Write("root/config/eQIR3_WSDL.htm", "page");
    dir.Write("www/a.htm", "aliased");
    // CorbaPort=abc is not a number; the [WebAlias] entry maps /www/ onto the directory on disk.
    TCustomGUIServer server(Conf("[General]\nSOAPPort=0\nWebPort=0\nDisableWebServer=0\nDisableCORBA=0\n"
                                 "CorbaPort=abc\nIPAddress=127.0.0.1\n[WebAlias]\nwww=" + dir.File("www") + "\n"),
                            hooks);
    server.Start(false);
    ASSERT_NE(server.WebServerPort(), 0);
    EXPECT_EQ(events.back(), "corba start 11000"); // not a number: the default port
    test::RawHttpClient c(server.WebServerPort());
    c.Send("GET /wsdl HTTP/1.1\r\nHost: h\r\n\r\n");
    const auto page = c.Read();
    EXPECT_EQ(page.Status, 200);
    // The page file is served at /wsdl with a CR LF after its content.
    EXPECT_EQ(page.Body, "page\r\n");
    c.Send("GET /www/a.htm HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.Read().Body, "aliased");
    // A path climbing out of the aliased directory gets 404.
    c.Send("GET /www/../x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.Read().Status, 404);
    server.Stop(false);
    EXPECT_EQ(events.back(), "corba stop");
}

// Runs for real only in a network namespace of its own (see tests/server/CMakeLists.txt).
TEST_F(GuiServerTest, ForeignPeerRefusedAtAcceptByALocalInstallation) {
    test::TForeignPeer foreign;
    // The peer needs its own network namespace; without one the test is skipped with the reason.
    if (!foreign.Ready())
        GTEST_SKIP() << foreign.Why();
    struct Case {
        std::string IPAddress;
        bool ForeignServed;
    };
    // Loopback names, with spaces and any case, make a local installation whose listeners refuse
    // foreign peers; the pair's local address makes one that serves every peer.
    const Case cases[] = {
        {"127.0.0.1", false},
        {" LocalHost ", false},
        {foreign.LocalAddress(), true}, // an office server: every peer reaches it
    };
    const std::string request = "POST /soap/IIeQIR3Service HTTP/1.1\r\nHost: h\r\n"
                                "Content-Length: 1\r\nConnection: close\r\n\r\nx";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.IPAddress);
        TCustomGUIServer server(Conf("[General]\nSOAPPort=0\nWebPort=0\nDisableWebServer=0\n"
                                     "IPAddress=" + c.IPAddress + "\n"),
                                hooks);
        server.Start(false);
        for (const std::uint16_t port : {server.SoapListenerPort(), server.WebServerPort()}) {
            ASSERT_NE(port, 0);
            // This machine, by loopback and by its own address on the pair.
            test::RawHttpClient loopback(port);
            loopback.Send(test::PostRequest("/soap/IIeQIR3Service", "x"));
            EXPECT_EQ(loopback.Read().Body, "soap");
            // rfind at position 0 only tests whether the answer starts with the 200 status line.
            EXPECT_EQ(test::Exchange(foreign.ConnectHere(port), request).rfind("HTTP/1.1 200", 0), 0u);
            // A refused peer is closed at accept, so the exchange reads nothing at all.
            const std::string answer = test::Exchange(foreign.Connect(port), request);
            if (c.ForeignServed)
                EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
            else
                EXPECT_EQ(answer, "");
        }
        server.Stop(false);
    }
    // Each refusal is logged with the peer's address and the reason.
    EXPECT_NE(test::ReadFileBytes(dir.File("server.log"))
                  .find("connection from " + foreign.PeerAddress() + " refused: not this machine"),
              std::string::npos);
}

// The port check of the options screen passes a busy port only when this program's web
// listener holds it: the host says so with the port.
TEST_F(GuiServerTest, AWebPortHeldByAnotherProgramIsPublishedAsNotListening) {
    const test::BusyLoopbackPort busy;
    const std::string port = std::to_string(busy.Port());
    TCustomGUIServer server(Conf("[General]\nSOAPPort=0\nWebPort=" + port +
                                 "\nDisableWebServer=0\nIPAddress=127.0.0.1\n"),
                            hooks);
    // Start(true) is service mode; the busy port leaves WebServerPort at 0 while the SOAP listener
    // runs.
    server.Start(true);
    EXPECT_EQ(server.WebServerPort(), 0);
    // The configured port is still published, but without " listening", since another program
    // holds it.
    EXPECT_EQ(events, (std::vector<std::string>{"publish 127.0.0.1 " + port}));
    server.Stop(true);
}

// A listener that did not start is named in the log by its name and port, as on stderr: the
// two HTTP listeners apart, never by an inner class.
TEST_F(GuiServerTest, AListenerThatDidNotStartIsNamedWithItsPort) {
    for (const bool webBusy : {false, true}) {
        SCOPED_TRACE(webBusy);
        const test::BusyLoopbackPort busy;
        const std::string port = std::to_string(busy.Port());
        // Empties the log so each pass counts only its own lines.
        dir.Write("server.log", "");
        TCustomGUIServer server(Conf("[General]\nSOAPPort=" + (webBusy ? "0" : port) +
                                     "\nWebPort=" + (webBusy ? port : "0") +
                                     "\nDisableWebServer=0\nIPAddress=127.0.0.1\n"),
                                hooks);
        server.Start(true);
        const std::string name = webBusy ? "Web document server" : "SOAP listener";
        const std::string said = name + " not started on port " + port +
                                 ": Cannot listen on 0.0.0.0:" + port +
                                 ": bind: Address already in use";
        const std::string log = dir.Read("server.log");
        // Exactly one log line at level L1, ending in a space and newline, and the same text as
        // the only StartFailures entry; "HTTP server" never appears.
        EXPECT_EQ(test::TimesIn(log, " L1 " + said + " \n"), 1u) << log;
        EXPECT_EQ(server.StartFailures(), std::vector<std::string>{said});
        EXPECT_EQ(log.find("HTTP server"), std::string::npos) << log;
        server.Stop(true);
    }
}

// A port no listener can take is refused and named, never cut to another port that it can
// (70000 would listen on 4464, -1 on 65535, a word on one the system picks).
TEST_F(GuiServerTest, APortNoListenerCanTakeIsRefusedNotCutToAnother) {
    const struct Case {
        const char* Conf;
        const char* Said;
    } cases[] = {
        {"SOAPPort=70000\nWebPort=0\n", "SOAP listener not started: \"70000\""},
        {"SOAPPort=-1\nWebPort=0\n", "SOAP listener not started: \"-1\""},
        {"SOAPPort=0\nWebPort=8O8O\n", "Web document server not started: \"8O8O\""},
        {"SOAPPort=0\nWebPort=65536\n", "Web document server not started: \"65536\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Conf);
        TCustomGUIServer server(
            Conf(std::string("[General]\n") + c.Conf + "DisableWebServer=0\nIPAddress=127.0.0.1\n"),
            hooks);
        server.Start(true);
        // Each bad value is quoted as written and followed by the allowed range, with 0 the only
        // value that asks the system for a port.
        EXPECT_EQ(server.StartFailures(),
                  std::vector<std::string>{
                      std::string(c.Said) +
                      " is not a port from 1 to 65535 (or 0: one the system picks)"});
        // The web cases are told apart by their text, so the right listener's port is checked for
        // 0.
        const bool web = std::string(c.Said).starts_with("Web");
        EXPECT_EQ(web ? server.WebServerPort() : server.SoapListenerPort(), 0) << "it listened";
        server.Stop(true);
    }
}

TEST_F(GuiServerTest, APortInUseIsLoggedAndTheRestGoesOn) {
    const test::BusyLoopbackPort busy;
    const std::string port = std::to_string(busy.Port());
    // SOAP gets the busy port and the web server 0; BoundPortsFile names where the ports that
    // really bound are written.
    TCustomGUIServer server(Conf("[General]\nSOAPPort=" + port + "\nWebPort=0" +
                                 "\nDisableWebServer=0\nIPAddress=127.0.0.1\nBoundPortsFile=" +
                                 dir.File("ports.ini") + "\n"),
                            hooks);
    server.Start(true);
    EXPECT_NE(server.WebServerPort(), 0);
    EXPECT_EQ(server.SoapListenerPort(), 0);
    // The system's reason, as the listener met it.
    EXPECT_NE(dir.Read("server.log")
                  .find(" L1 SOAP listener not started on port " + port +
                        ": Cannot listen on 0.0.0.0:" + port + ": bind: Address already in use"),
              std::string::npos)
        << dir.Read("server.log");
    // Only the listeners that run are named.
    const TIniFile ports(dir.File("ports.ini"));
    // The file holds the web port only: no SOAP key since it failed, no CORBA key since the broker
    // is off.
    EXPECT_EQ(ports.ReadInteger(SectionBoundPorts, KeyWebPort, 0), server.WebServerPort());
    EXPECT_FALSE(ports.ValueExists(SectionBoundPorts, KeySOAPPort));
    EXPECT_FALSE(ports.ValueExists(SectionBoundPorts, KeyCorbaPort));
    server.Stop(true);
}

TEST_F(GuiServerTest, ABrokerThatCannotStartIsToldWithTheReasonAndSoapServesOn) {
    // Set before any server is built, so every FakeCorba made in this test throws in Start.
    corbaFails = true;
    struct Case {
        const char* Name;
        bool Taken;         // the CORBA port is held by another program
        std::string Reason; // what the failure line adds to the broker's own words
    };
    const Case cases[] = {
        {"a taken port", true, " (Address already in use)"},
        // The port is free: nothing is added to the broker's word.
        {"a free port", false, ""},
    };
    for (const Case& c : cases) {
        std::optional<test::BusyLoopbackPort> busy;
        if (c.Taken)
            busy.emplace();
        // With no busy port, CorbaPort=0 is configured, so the failure names port 0.
        const int port = busy ? busy->Port() : 0;
        dir.Write("server.log", "");
        TCustomGUIServer server(Conf("[General]\nSOAPPort=0\nDisableCORBA=0\nCorbaPort=" +
                                     std::to_string(port) + "\nIPAddress=127.0.0.1\n"),
                                hooks);
        // Start catches the broker's exception rather than passing it on.
        ASSERT_NO_THROW(server.Start(false)) << c.Name;
        // The broker's own words, then " (Address already in use)" only when another program holds
        // the port.
        const std::string failure = "CORBA listener not started on port " + std::to_string(port) +
                                    ": INITIALIZE" + c.Reason;
        EXPECT_EQ(server.StartFailures(), std::vector<std::string>{failure}) << c.Name;
        EXPECT_NE(dir.Read("server.log").find(" L1 " + failure + " \n"), std::string::npos)
            << c.Name << ": " << dir.Read("server.log");
        EXPECT_FALSE(server.CorbaRunning()) << c.Name;
        // The client listener keeps serving though the broker failed.
        EXPECT_TRUE(server.ClientListenerRunning()) << c.Name;
        test::RawHttpClient client(server.SoapListenerPort());
        client.Send(test::PostRequest("/soap/IIeQIR3Service", "x"));
        EXPECT_EQ(client.Read().Body, "soap") << c.Name;
        server.Stop(false);
    }
}

TEST_F(GuiServerTest, PortsPickedForAConfiguredZeroAreWrittenAndPublished) {
    TCustomGUIServer server(Conf("[General]\nSOAPPort=0\nWebPort=0\nDisableWebServer=0\n"
                                 "DisableCORBA=0\nCorbaPort=0\nIPAddress=127.0.0.1\n"
                                 "BoundPortsFile=" +
                                 dir.File("run/ports.ini") + "\n"),
                            hooks);
    // The file's directory must exist before Start; after Stop the file is removed and the
    // directory left empty.
    std::filesystem::create_directories(dir.File("run"));
    server.Start(false);
    ASSERT_NE(server.SoapListenerPort(), 0);
    ASSERT_NE(server.WebServerPort(), 0);
    const TIniFile ports(dir.File("run/ports.ini"));
    EXPECT_EQ(ports.ReadInteger(SectionBoundPorts, KeySOAPPort, 0), server.SoapListenerPort());
    EXPECT_EQ(ports.ReadInteger(SectionBoundPorts, KeyWebPort, 0), server.WebServerPort());
    // The fake broker reports kPickedPort for port 0, and that is what the file records.
    EXPECT_EQ(ports.ReadInteger(SectionBoundPorts, KeyCorbaPort, 0), FakeCorba::kPickedPort);
    // The application builds document links with the port the web server really has.
    const std::string web = std::to_string(server.WebServerPort());
    // Publish comes before the broker start and carries the web port the system picked, marked
    // listening.
    EXPECT_EQ(events, (std::vector<std::string>{"publish 127.0.0.1 " + web + " listening", "corba start 0"}));
    // WebPort returns that same number as a string.
    EXPECT_EQ(server.WebPort(), web);
    test::RawHttpClient c(
        static_cast<std::uint16_t>(ports.ReadInteger(SectionBoundPorts, KeySOAPPort, 0)));
    c.Send(test::PostRequest("/soap/IIeQIR3Service", "x"));
    EXPECT_EQ(c.Read().Body, "soap");
    server.Stop(false);
    EXPECT_FALSE(std::filesystem::exists(dir.File("run/ports.ini")));
    EXPECT_EQ(std::filesystem::directory_iterator(dir.File("run")),
              std::filesystem::directory_iterator());
}

// The configured bounds on connections hold on both listeners: an address's connections
// beyond its bound are closed at once, at the bound in all the next one waits, and slow heads
// are closed after the head time, which lets the waiting one in (and out again).
TEST_F(GuiServerTest, BothListenersTakeTheirBoundsOnConnectionsFromTheConfiguration) {
    // Each address may hold 2 connections, 3 may be open in all, and a connection must finish its
    // head within 1 second.
    TCustomGUIServer server(Conf("[General]\nSOAPPort=0\nWebPort=0\nDisableWebServer=0\n"
                                 "IPAddress=127.0.0.1\nHttpMaxConnectionsPerAddress=2\n"
                                 "HttpMaxConnections=3\nHttpHeadSeconds=1\n"),
                            hooks);
    server.Start(false);
    // A request head cut short, so each connection stays open until the server closes it.
    const std::string halfHead = "POST /soap/IIeQIR3Service HTTP/1.1\r\nHost: h\r\nContent-Le";
    test::TSlowClients first[2], second[2]; // of the SOAP listener, of the web documents
    const std::uint16_t ports[2] = {server.SoapListenerPort(), server.WebServerPort()};
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(ports[i]);
        ASSERT_NE(ports[i], 0);
        ASSERT_EQ(first[i].Open(ports[i], "127.0.0.1", 3, halfHead), 3u);
        EXPECT_TRUE(test::WaitUntil([&] { return first[i].ClosedByServer() == 1; }));
        ASSERT_EQ(second[i].Open(ports[i], "127.0.0.2", 2, halfHead), 2u); // the second one waits
    }
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(ports[i]);
        // After the head time the three open ones are closed; the waiting one is then let in and
        // closed in turn, giving counts of 3 and 2.
        EXPECT_TRUE(test::WaitUntil([&] { return first[i].ClosedByServer() == 3 && second[i].ClosedByServer() == 2; }))
            << first[i].ClosedByServer() << " " << second[i].ClosedByServer();
    }
    server.Stop(false);
    const std::string text = dir.Read("server.log");
    // One per-address refusal and one total-bound line per listener, so 2 of each in all.
    EXPECT_EQ(test::TimesIn(text, "connections from 127.0.0.1 refused: it holds 2 open already"), 2u) << text;
    EXPECT_EQ(test::TimesIn(text, "3 connections open, the most it holds"), 2u) << text;
    // Each listener's lines carry its own name and port.
    const std::string names[2] = {"SOAP listener", "Web document server"};
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(test::TimesIn(text, names[i] + " on port " + std::to_string(ports[i]) +
                                          ": connections from 127.0.0.1 refused"),
                  1u)
            << names[i] << "\n"
            << text;
    // Lines name the listener, never its inner class.
    EXPECT_EQ(test::TimesIn(text, "TSOAPHttpServer"), 0u) << text;
    EXPECT_EQ(test::TimesIn(text, "TWebDocumentServer"), 0u) << text;
}

TEST_F(GuiServerTest, ActivatedFormEditingApplicationsStartAndStopWithTheServer) {
    const std::string on = FakeApp("on", true);
    const std::string off = FakeApp("off", false);
    // A is activated, B is not, and Self points at the server's own configuration; only one of the
    // three starts.
    const std::string conf = Conf("[General]\nSOAPPort=0\nIPAddress=127.0.0.1\n[eQIR Applications]\nA=" + on +
                                  "\nB=" + off + "\nSelf=" + dir.File("root/config/eqir3-server.conf") + "\n");
    {
        TCustomGUIServer service(conf, hooks);
        service.Start(true); // service mode starts none
        EXPECT_TRUE(service.StartedApplications().empty());
        service.Stop(true);
    }
    TCustomGUIServer server(conf, hooks);
    server.Start(false);
    ASSERT_EQ(server.StartedApplications().size(), 1u);
    // The script writes its arguments once it runs; the server passed "/a /q".
    ASSERT_TRUE(test::WaitUntil([&] { return dir.Read("on/args") == "/a /q\n"; }));
    server.Stop(false);
    // Stop sent SIGTERM: the trap appended "term" and the script ended.
    EXPECT_EQ(dir.Read("on/args"), "/a /q\nterm\n");
    // B, not activated, never ran.
    EXPECT_FALSE(std::filesystem::exists(dir.File("off/args")));
}

} // namespace
} // namespace eqir
