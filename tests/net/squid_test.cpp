/*
 * Runs HTTPS posts through a real squid proxy, started per test, against a local test HTTPS
 * server, checking the tunnel's Basic and NTLM authentication end to end. SetUp skips when squid
 * is absent, maps the test host names to loopback, exports the CA and issues the server
 * certificate. PostThrough builds a client aimed at that server through the proxy. It reports
 * either the HTTP status or the tunnel error code, and also hands back the auth state at
 * connection and the accumulated display text.
 */
#include "net/http_client.h"
#include "support/net/squid_proxy.h"
#include "support/net/test_pki.h"
#include "support/net/test_servers.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

using test::TSquidProxy;

/// HTTPS through a real squid: the tunnel's requests and the proxy's answers as squid gives
/// them, with Basic checked by basic_ncsa_auth and the NTLM flow by the fake NTLM helper.
class SquidTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!TSquidProxy::Available()) {
            GTEST_SKIP() << "squid is not installed";
        }
        // server.test must resolve locally so the server's certificate name can be checked against
        // the URL.
        test::MapTestHostsToLoopback();
        pki.ExportCADer(dir.File("cadir"));
        files = pki.Issue("srv", "server.test", {"server.test"});
        server = std::make_unique<test::TTestHttpServer>(&files);
    }

    /// Posts through the proxy; answers the status, or the tunnel error code.
    int PostThrough(const TSquidProxy& squid, const std::string& user, const std::string& password,
                    int& authState, std::string& display) {
        THttpSCli client;
        client.URL = "https://server.test:" + std::to_string(server->Port()) + "/zaze";
        client.Timeout = std::chrono::seconds(20);
        TSSLConnectionSettings settings;
        settings.Context = std::make_shared<TSSLContext>(SSLv23);
        settings.ServerURL = client.URL;
        settings.CADir = dir.File("cadir");
        TSSLSocket& socket = client.CtrlSocket();
        socket.SetConnectionSettings(settings);
        socket.SetTunnelProxyServer("127.0.0.1");
        socket.SetTunnelProxyPort(std::to_string(squid.Port()));
        socket.TunnelProxyUsercode = user;
        socket.TunnelProxyPassword = password;
        socket.NTLMIdentity = {"EQIRDOM", "WS01", false};
        int tunnelError = 0;
        // Records the code from the tunnel error callback so it can be returned when Post throws
        // instead of answering a status.
        socket.OnTunnelProxyError = [&](TTunnelProxySocket&, int code, const std::string&) {
            tunnelError = code;
        };
        socket.OnTunnelProxyConnected = [&](TTunnelProxySocket& s, std::uint16_t) {
            // Captures the auth state when the tunnel opens; the tests expect 1 for Basic and 2
            // for NTLM.
            authState = s.TunnelAuthState;
        };
        client.OnDisplay = [&](THttpSCli&, const std::string& t) { display += t; };
        try {
            return client.Post("through squid");
        } catch (const EHttpException&) {
            return tunnelError;
        }
    }

    test::TempDir dir;
    test::TTestPKI pki{dir.File("pki")};
    test::TCertificateFiles files;
    std::unique_ptr<test::TTestHttpServer> server;
};

TEST_F(SquidTest, BasicThroughBasicNcsaAuth) {
    TSquidProxy squid(dir.File("squid"), {});
    int authState = -1;
    std::string display;
    EXPECT_EQ(PostThrough(squid, "alice", "wonderland", authState, display), 200);
    EXPECT_EQ(authState, 1);
    ASSERT_EQ(server->Requests().size(), 1u);
    EXPECT_EQ(server->Requests()[0].Body, "through squid");
    // The password must never reach the display text; the Basic header is shown masked instead.
    EXPECT_EQ(display.find("wonderland"), std::string::npos);
    EXPECT_NE(display.find("Proxy-Authorization: Basic *****"), std::string::npos);
    // squid logs a tunnel once it has closed.
    EXPECT_TRUE(test::WaitUntil([&] {
        return squid.AccessLog().find("alice") != std::string::npos;
    })) << squid.AccessLog();

    std::string refusedDisplay;
    // A wrong password ends at the proxy with TunnelErrorRefused, and the request count staying at
    // 1 shows that nothing reached the server.
    EXPECT_EQ(PostThrough(squid, "alice", "wrong", authState, refusedDisplay), TunnelErrorRefused);
    EXPECT_EQ(server->Requests().size(), 1u);
}

TEST_F(SquidTest, NTLMFlowThroughTheFakeHelper) {
    TSquidProxy::TOptions options;
    options.NTLM = true; // Basic is offered as well: NTLM is taken at once
    TSquidProxy squid(dir.File("squid"), options);
    int authState = -1;
    std::string display;
    // The domain-qualified user name is what the access log later shows as bob.
    EXPECT_EQ(PostThrough(squid, "EQIRDOM\\bob", "any", authState, display), 200);
    EXPECT_EQ(authState, 2); // the last connection to the proxy carried negotiate and authenticate
    // The NTLM3 marker shows that the authenticate message was sent. No Basic header appears, even
    // though squid offers Basic too.
    EXPECT_NE(display.find("<Send to ProxyServer (NTLM3):>"), std::string::npos);
    EXPECT_EQ(display.find("Proxy-Authorization: Basic"), std::string::npos);
    EXPECT_EQ(server->Requests().size(), 1u);
    EXPECT_TRUE(test::WaitUntil([&] { return squid.AccessLog().find("bob") != std::string::npos; }))
        << squid.AccessLog();
}

} // namespace
} // namespace eqir
