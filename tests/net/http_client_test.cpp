/*
 * Tests the THttpSCli POST client against local test servers and scripted proxies. It covers TLS
 * with CA-folder verification, the exact request head, keep-alive reuse, plain HTTP, Basic proxy
 * authentication, tunnelling through a proxy and the error codes of failures. SetUp maps the test
 * host names to loopback and issues a server certificate from a throwaway PKI. The CA is exported
 * into the folder that Prepare gives the client, so Prepare depends on SetUp having run. The
 * client's callbacks collect what it sends, receives and displays.
 */
#include "net/encryption.h"
#include "net/http_client.h"
#include "support/net/scripted_proxy.h"
#include "support/net/test_pki.h"
#include "support/net/test_servers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

using test::TProxyExchange;

class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Lets names such as server.test and proxy.test reach local listeners, so certificates can
        // be issued for real host names.
        test::MapTestHostsToLoopback();
        // The CA goes into the folder every prepared client verifies against, and the server
        // certificate is issued for server.test.
        pki.ExportCADer(dir.File("cadir"));
        files = pki.Issue("srv", "server.test", {"server.test"});
    }

    /// A client for the server with its own verification settings.
    void Prepare(THttpSCli& client, unsigned short port, const std::string& host = "server.test") {
        // Builds the URL from the host and port, so a URL naming a host the certificate does not
        // cover leads to a verification failure.
        client.URL = "https://" + host + ":" + std::to_string(port) + "/zaze/send";
        client.Timeout = std::chrono::seconds(10);
        TSSLConnectionSettings settings;
        // A fresh SSLv23 context per client keeps clients from sharing TLS state.
        settings.Context = std::make_shared<TSSLContext>(SSLv23);
        settings.ServerURL = client.URL;
        settings.CADir = dir.File("cadir");
        client.CtrlSocket().SetConnectionSettings(settings);
    }

    test::TempDir dir;
    test::TTestPKI pki{dir.File("pki")};
    test::TCertificateFiles files;
};

TEST_F(HttpClientTest, PostOverTLSWithTheDefaultHeaders) {
    test::TTestHttpServer server(&files);
    THttpSCli client;
    // TLS is on by default.
    EXPECT_TRUE(client.UseSSL());
    Prepare(client, server.Port());
    client.AcceptLanguage = "en";
    std::vector<std::string> commands, headers;
    std::vector<int> connected;
    client.OnCommand = [&](THttpSCli&, const std::string& l) { commands.push_back(l); };
    client.OnHeaderData = [&](THttpSCli&, const std::string& l) { headers.push_back(l); };
    // Code 0 means the session connected without error. Checking SSLActive here shows that the
    // callback fires only after the handshake, before the request is sent.
    client.OnSessionConnected = [&](THttpSCli& c, std::uint16_t e) {
        connected.push_back(e);
        EXPECT_TRUE(c.CtrlSocket().SSLActive()); // the request waits for TLS
    };
    EXPECT_EQ(client.Post("a=1&b=2"), 200);
    EXPECT_EQ(client.RcvdBody(), "OK");
    EXPECT_EQ(connected, std::vector<int>{0});
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string host = "server.test:" + std::to_string(server.Port());
    // The client sends an HTTP/1.0 request head even though the server replies with 1.1. Host
    // carries the port, and Content-Length 7 counts "a=1&b=2".
    EXPECT_EQ(requests[0].Head,
              "POST /zaze/send HTTP/1.0\r\n"
              "Accept: image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*\r\n"
              "Accept-Language: en\r\n"
              "Content-Type: application/x-www-form-urlencoded\r\n"
              "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Win32)\r\n"
              "Host: " +
                  host +
                  "\r\n"
                  "Content-Length: 7\r\n\r\n");
    EXPECT_EQ(requests[0].Body, "a=1&b=2");
    ASSERT_FALSE(commands.empty());
    EXPECT_EQ(commands.front(), "POST /zaze/send HTTP/1.0");
    ASSERT_FALSE(headers.empty());
    EXPECT_EQ(headers.front(), "HTTP/1.1 200 OK");
    EXPECT_NE(std::find(headers.begin(), headers.end(), "Content-Length: 2"), headers.end());
}

TEST_F(HttpClientTest, KeepAliveUsesOneConnection) {
    struct Case {
        const char* Name;
        std::string Connection;
        int Connections;
    };
    // An empty Connection value sends no Connection header, so three posts take three connections.
    const Case cases[] = {{"kept", "Keep-Alive", 1}, {"not kept", "", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        test::TTestHttpServer server(&files);
        THttpSCli client;
        Prepare(client, server.Port());
        client.Connection = c.Connection;
        for (int i = 0; i < 3; ++i) {
            // A 100000-byte body is sent on each of the three posts.
            EXPECT_EQ(client.Post(std::string(100000, 'x')), 200);
        }
        EXPECT_EQ(server.Connections(), c.Connections);
        ASSERT_EQ(server.Requests().size(), 3u);
        EXPECT_EQ(server.Requests()[2].Body.size(), 100000u);
        // The header appears only when Connection is set.
        EXPECT_EQ(server.Requests()[0].Head.find("Connection: Keep-Alive") != std::string::npos,
                  !c.Connection.empty());
    }
}

TEST_F(HttpClientTest, PlainHttpWhenTLSIsOff) {
    test::TTestHttpServer server; // plain HTTP
    THttpSCli client;
    // SetUseSSL drives the control socket's AutoSSL flag both ways, as the checks before and after
    // the post show.
    client.SetUseSSL(false);
    EXPECT_FALSE(client.CtrlSocket().AutoSSL);
    client.URL = "http://server.test:" + std::to_string(server.Port()) + "/x";
    std::vector<int> connected;
    client.OnSessionConnected = [&](THttpSCli&, std::uint16_t e) { connected.push_back(e); };
    EXPECT_EQ(client.Post("plain"), 200);
    EXPECT_EQ(connected, std::vector<int>{0});
    EXPECT_EQ(server.Requests().at(0).Body, "plain");
    client.SetUseSSL(true);
    EXPECT_TRUE(client.CtrlSocket().AutoSSL);
}

TEST_F(HttpClientTest, PlainHttpThroughAnHttpProxyWithBasic) {
    const std::string answer = "HTTP/1.0 200 OK\r\nContent-Length: 5\r\n\r\nhello";
    // The proxy answers once, then holds the connection open. The client must end the body by its
    // Content-Length rather than waiting for the close.
    test::TScriptedProxy proxy({{TProxyExchange{{answer}, TProxyExchange::Hang}}});
    THttpSCli client;
    client.SetUseSSL(false);
    client.URL = "http://office.test:8080/zaze";
    client.Proxy = "proxy.test";
    client.ProxyPort = std::to_string(proxy.Port());
    client.ProxyUsername = "puser";
    client.ProxyPassword = "ppass";
    std::string display;
    client.OnDisplay = [&](THttpSCli&, const std::string& t) { display += t; };
    EXPECT_EQ(client.Post("q=1"), 200);
    EXPECT_EQ(client.RcvdBody(), "hello");
    const auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 1u);
    const std::string& request = requests[0][0];
    // Through a proxy, the request line carries the absolute URL and Host names the origin server.
    EXPECT_EQ(request.rfind("POST http://office.test:8080/zaze HTTP/1.0\r\n", 0), 0u) << request;
    EXPECT_NE(request.find("Host: office.test:8080\r\n"), std::string::npos);
    // The header carries the Base64 of "user:password".
    EXPECT_NE(request.find("Proxy-Authorization: Basic " +
                           TEncryption::Base64Encode("puser:ppass") + "\r\n"),
              std::string::npos);
    // The display text masks the credentials with asterisks, so the encoded pair never appears in
    // it.
    EXPECT_EQ(display.find(TEncryption::Base64Encode("puser:ppass")), std::string::npos);
    EXPECT_NE(display.find("Proxy-Authorization: Basic *****"), std::string::npos);
}

TEST_F(HttpClientTest, HttpsThroughTheTunnel) {
    test::TTestHttpServer server(&files);
    // The proxy answers the tunnel request with 200, then relays bytes to the test server's port.
    test::TScriptedProxy proxy(
        {{TProxyExchange{{"HTTP/1.0 200 Connection established\r\n\r\n"}, TProxyExchange::Relay}}},
        server.Port());
    THttpSCli client;
    Prepare(client, server.Port());
    client.Connection = "Keep-Alive";
    client.CtrlSocket().SetTunnelProxyServer("proxy.test");
    client.CtrlSocket().SetTunnelProxyPort(std::to_string(proxy.Port()));
    std::string display;
    client.OnDisplay = [&](THttpSCli&, const std::string& t) { display += t; };
    EXPECT_EQ(client.Post("one"), 200);
    EXPECT_EQ(client.Post("two"), 200);
    // With Keep-Alive, both posts travel through one tunnel connection.
    EXPECT_EQ(proxy.Connections(), 1);
    EXPECT_EQ(server.Requests().size(), 2u);
    // The display shows what was sent to the proxy as well as the request line sent inside the
    // tunnel.
    EXPECT_NE(display.find("<Send to ProxyServer:>"), std::string::npos);
    EXPECT_NE(display.find("POST /zaze/send HTTP/1.0"), std::string::npos);
}

TEST_F(HttpClientTest, FailuresRaiseWithTheirCodes) {
    // Refused: a port nobody listens on.
    unsigned short closedPort;
    {
        // Listening and then closing leaves a port that nothing listens on, so connecting to it is
        // refused.
        TTcpListener gone;
        closedPort = gone.Listen();
    }
    // Silent: a proxy script that reads the request and never answers.
    test::TScriptedProxy silent({{TProxyExchange{{}, TProxyExchange::Hang}}});
    // A certificate for another name.
    auto other = pki.Issue("other", "other.test", {"other.test"});
    test::TTestHttpServer mismatched(&other);
    // Not HTTP at all.
    test::TScriptedProxy garbage(
        {{TProxyExchange{{"\x01\x02garbage\r\n\r\n"}, TProxyExchange::Close}}});

    struct Case {
        const char* Name;
        bool UseSSL;
        unsigned short Port;
        int Code;
        int Verdict;
    };
    // Verdict is the certificate verification result. Only the name-mismatch case gives a nonzero
    // value; the others fail before or without TLS checks.
    const Case cases[] = {
        {"refused", false, closedPort, SocketErrorRefused, 0},
        {"refused with TLS", true, closedPort, SocketErrorRefused, 0},
        {"server never answers", false, silent.Port(), SocketErrorTimedOut, 0},
        {"name mismatch", true, mismatched.Port(), SocketErrorAborted, SSLErrorHostMismatch},
        {"not HTTP", false, garbage.Port(), SocketErrorAborted, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        THttpSCli client;
        Prepare(client, c.Port);
        client.SetUseSSL(c.UseSSL);
        // Without TLS, the https URL from Prepare is replaced with a plain one on the same port.
        if (!c.UseSSL) {
            client.URL = "http://server.test:" + std::to_string(c.Port) + "/x";
        }
        // The short timeout plus the 3-second bound below require every failure, the silent server
        // included, to surface promptly as an EHttpException with its code.
        client.Timeout = std::chrono::milliseconds(500);
        const auto start = std::chrono::steady_clock::now();
        try {
            client.Post("x");
            ADD_FAILURE() << "no exception";
        } catch (const EHttpException& e) {
            EXPECT_EQ(e.ErrorCode, c.Code) << e.what();
        }
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(client.CtrlSocket().Verdict(), c.Verdict);
    }
}

} // namespace
} // namespace eqir
