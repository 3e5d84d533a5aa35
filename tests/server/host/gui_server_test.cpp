#include "foundation/config.h"
#include "foundation/logger.h"
#include "server/host/gui_server.h"
#include "support/raw_http_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>

namespace eqir {
namespace {

class NoSoap : public ISOAPRequestProcessor {
public:
    THttpAnswer Process(const THttpRequest&) override { return Text("soap"); }
    THttpAnswer Fault(const THttpRequest&, const std::string& m) override { return Text(m); }
    static THttpAnswer Text(const std::string& body) {
        THttpAnswer a;
        a.Body = body;
        return a;
    }
};

class FakeCorba : public ICorbaListener {
public:
    explicit FakeCorba(std::vector<std::string>& events) : events_(events) {}
    void Start(int port) override { events_.push_back("corba start " + std::to_string(port)); }
    void Stop() override { events_.push_back("corba stop"); }

private:
    std::vector<std::string>& events_;
};

class GuiServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        OverrideProgramPath(dir.File("root/bin/eqir3-server"));
        log.SetFileName(dir.File("server.log"));
        hooks.Soap = &soap;
        hooks.ServerLog = &log;
        hooks.MakeCorba = [this] { return std::make_unique<FakeCorba>(events); };
        hooks.Publish = [this](const std::string& a, const std::string& w) {
            events.push_back("publish " + a + " " + w);
        };
    }
    void TearDown() override { OverrideProgramPath(""); }
    std::string Conf(const std::string& text) { return dir.Write("root/config/eqir3-server.conf", text); }
    // A form-editing application that records its arguments and ends on SIGTERM.
    std::string FakeApp(const std::string& name, bool activated) {
        const std::string exe = dir.Write(name + "/app.sh",
                                          "#!/bin/sh\necho \"$@\" > " + dir.File(name + "/args") +
                                              "\ntrap 'echo term >> " + dir.File(name + "/args") +
                                              "; exit 0' TERM\nwhile :; do sleep 0.05; done\n");
        std::filesystem::permissions(exe, std::filesystem::perms::owner_all);
        return dir.Write(name + "/app.conf", "[Location]\nExeName=" + exe + "\n[General]\nActivated=" +
                                                 (activated ? "1" : "0") + "\n");
    }

    test::TempDir dir;
    TApplicationLogger log;
    NoSoap soap;
    TGUIServerHooks hooks;
    std::vector<std::string> events;
};

TEST_F(GuiServerTest, WithDefaultsOnlyTheSoapListenerRuns) {
    TCustomGUIServer server(Conf("[General]\nSOAPPort=0\nIPAddress=127.0.0.1\n"), hooks);
    server.Start(false);
    EXPECT_NE(server.SoapListenerPort(), 0);
    EXPECT_EQ(server.WebServerPort(), 0);
    EXPECT_FALSE(server.CorbaRunning());
    EXPECT_EQ(events, (std::vector<std::string>{"publish 127.0.0.1 80"}));
    test::RawHttpClient c(server.SoapListenerPort());
    c.Send(test::PostRequest("/soap/IIeQIR3Service", "x"));
    EXPECT_EQ(c.Read().Body, "soap");
    server.Stop(false);
    EXPECT_EQ(server.SoapListenerPort(), 0);
}

TEST_F(GuiServerTest, SwitchedOnWebServerAndBrokerStartAndStopInOrder) {
    dir.Write("root/config/eQIR3_WSDL.htm", "page");
    dir.Write("www/a.htm", "aliased");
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
    EXPECT_EQ(page.Body, "page\r\n");
    c.Send("GET /www/a.htm HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.Read().Body, "aliased");
    c.Send("GET /www/../x HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(c.Read().Status, 404);
    server.Stop(false);
    EXPECT_EQ(events.back(), "corba stop");
}

TEST_F(GuiServerTest, APortInUseIsLoggedAndTheRestGoesOn) {
    const std::string port = std::to_string(test::FreeLoopbackPort());
    TCustomGUIServer server(Conf("[General]\nSOAPPort=" + port + "\nWebPort=" + port +
                                 "\nDisableWebServer=0\nIPAddress=127.0.0.1\n"),
                            hooks);
    server.Start(true);
    EXPECT_NE(server.WebServerPort(), 0);
    EXPECT_EQ(server.SoapListenerPort(), 0);
    EXPECT_NE(dir.Read("server.log").find(" L1 HTTP server not started:   port " + port + " already in used "),
              std::string::npos);
    server.Stop(true);
}

TEST_F(GuiServerTest, ActivatedFormEditingApplicationsStartAndStopWithTheServer) {
    const std::string on = FakeApp("on", true);
    const std::string off = FakeApp("off", false);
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
    ASSERT_TRUE(test::WaitUntil([&] { return dir.Read("on/args") == "/a /q\n"; }));
    server.Stop(false);
    EXPECT_EQ(dir.Read("on/args"), "/a /q\nterm\n");
    EXPECT_FALSE(std::filesystem::exists(dir.File("off/args")));
}

} // namespace
} // namespace eqir
