/*
 * Drives TTunnelProxySocket through an HTTP CONNECT proxy that replays scripted answers, then
 * checks what the socket sent, what it reported through its callbacks, and how it ended. Configure
 * points a socket at server.test:443 through proxy.test and sets the proxy credentials and NTLM
 * identity. Run installs callbacks that collect every event into a TOutcome and then connects. The
 * tables cover a direct 200, Basic and NTLM authentication, and refusals, broken or oversized
 * answers, closes and timeouts, including the state the socket is left in. Other tests check
 * masking of credentials in the debug text, property setters while connected, and that TLS only
 * starts after the proxy opens the tunnel.
 */
#include "net/encryption.h"
#include "net/ntlm.h"
#include "net/ssl_socket.h"
#include "support/net/scripted_proxy.h"
#include "support/net/test_pki.h"
#include "support/net/test_servers.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

using test::ProxyAnswer;
using test::TProxyConnectionScript;
using test::TProxyExchange;
using test::TScriptedProxy;

// The default request the socket sends, without its terminating blank line; tests append "\r\n" or
// authorization headers before comparing.
const std::string ConnectRequest = "CONNECT server.test:443 HTTP/1.0\r\n"
                                   "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Win32)\r\n"
                                   "Host: server.test\r\n"
                                   "Content-Length: 0\r\n"
                                   "Pragma: no-cache\r\n";
const std::string Open = "HTTP/1.0 200 Connection established\r\n\r\n";
// A 407 that offers only Basic, so the socket has to retry with Basic credentials.
const std::string AskBasic = ProxyAnswer("HTTP/1.0 407 Proxy Authentication Required",
                                         {"Proxy-Authenticate: Basic realm=\"proxy\""}, "denied");
// A 407 that offers both Basic and NTLM; the NTLM table shows the socket choosing NTLM when both
// are offered.
const std::string AskBoth =
    ProxyAnswer("HTTP/1.1 407 Proxy Authentication Required",
                {"Proxy-Authenticate: Basic realm=\"proxy\"", "Proxy-Authenticate: NTLM"});
const std::string TunnelServerChallenge("\x01\x23\x45\x67\x89\xab\xcd\xef", 8);

// Builds an NTLM type 2 message: 12 header bytes, 8 zero bytes, 4 flag bytes and the 8-byte
// challenge make 32 bytes. resize then pads with zeros or truncates, so the default 40 appends 8
// zeros, and 31 cuts off the last challenge byte, which the "short type 2" case relies on.
std::string TunnelType2(std::size_t size = 40) {
    std::string m("NTLMSSP\0\x02\0\0\0", 12);
    m += std::string(8, '\0');
    m += std::string("\x05\x82\x89\xa2", 4);
    m += TunnelServerChallenge;
    m.resize(size, '\0');
    return m;
}

// Wraps a type 2 message in a 407 whose NTLM header carries it base64-encoded and asks to keep the
// connection alive, so the type 3 answer can follow on the same connection.
std::string Challenge(const std::string& type2) {
    return ProxyAnswer("HTTP/1.1 407 Proxy Authentication Required",
                       {"Proxy-Authenticate: NTLM " + TEncryption::Base64Encode(type2),
                        "Proxy-Connection: keep-alive"},
                       "<html>auth</html>");
}

TProxyExchange Answer(std::vector<std::string> pieces, TProxyExchange::TAfter after) {
    return TProxyExchange{std::move(pieces), after};
}

/// What a tunnel attempt showed.
struct TOutcome {
    int Result = -1;
    std::vector<std::pair<int, std::string>> Errors;
    // Codes passed to OnTunnelProxyConnected, one entry per call, so the number of calls can be
    // checked.
    std::vector<int> ProxyConnected;
    std::vector<int> SessionConnected;
    // Every piece of OnDebugDisplay text, concatenated in order.
    std::string Display;
    // TunnelAuthState as it was when OnSessionConnected fired, which tells how the tunnel was
    // authenticated.
    int AuthState = -1;
};

class TunnelTest : public ::testing::Test {
protected:
    // Makes server.test and proxy.test resolve to loopback, where the scripted proxy listens.
    void SetUp() override { test::MapTestHostsToLoopback(); }

    // Takes a TTunnelProxySocket reference, so a TSSLSocket can be configured through it as well,
    // as NoTLSByteBeforeTheProxyOpens does.
    void Configure(TTunnelProxySocket& socket, const TScriptedProxy& proxy) {
        socket.Addr = "server.test";
        socket.Port = "443";
        socket.SetTunnelProxyServer("proxy.test");
        socket.SetTunnelProxyPort(std::to_string(proxy.Port()));
        socket.TunnelProxyUsercode = "user";
        socket.TunnelProxyPassword = "pass";
        // Domain, workstation and version 1 flag; the NTLM table finds CORPDOM and WS01 in the
        // type 3 message and toggles UseV1.
        socket.NTLMIdentity = {"CORPDOM", "WS01", false};
        socket.Timeout = std::chrono::seconds(5);
    }

    // The callbacks capture outcome by reference, so they must be installed before Connect and
    // only hold for this call.
    TOutcome Run(TTunnelProxySocket& socket) {
        TOutcome outcome;
        socket.OnTunnelProxyError = [&](TTunnelProxySocket&, int code, const std::string& text) {
            outcome.Errors.emplace_back(code, text);
        };
        socket.OnTunnelProxyConnected = [&](TTunnelProxySocket&, std::uint16_t e) {
            outcome.ProxyConnected.push_back(e);
        };
        socket.OnSessionConnected = [&](TTunnelProxySocket& s, std::uint16_t e) {
            outcome.SessionConnected.push_back(e);
            outcome.AuthState = s.TunnelAuthState;
        };
        socket.OnDebugDisplay = [&](TTunnelProxySocket&, const std::string& t) {
            outcome.Display += t;
        };
        outcome.Result = socket.Connect();
        return outcome;
    }
};

TEST_F(TunnelTest, OpenAtOnce) {
    TScriptedProxy proxy({{Answer({Open}, TProxyExchange::Hang)}});
    TTunnelProxySocket socket;
    Configure(socket, proxy);
    TOutcome o = Run(socket);
    EXPECT_EQ(o.Result, 0);
    EXPECT_EQ(o.ProxyConnected, std::vector<int>{0});
    EXPECT_EQ(o.SessionConnected, std::vector<int>{0});
    EXPECT_TRUE(o.Errors.empty());
    EXPECT_EQ(socket.TunnelState, 0);
    EXPECT_EQ(socket.TunnelAuthState, 0);
    ASSERT_EQ(proxy.Requests().size(), 1u);
    // One connection carrying one request: the default request and its blank line, with no
    // authorization headers.
    EXPECT_EQ(proxy.Requests()[0], std::vector<std::string>{ConnectRequest + "\r\n"});
    // The debug text frames the request and the answer in tags, and the request shows an extra
    // "\r\n" after its own blank line.
    EXPECT_EQ(o.Display, "<Send to ProxyServer:>\r\n" + ConnectRequest + "\r\n\r\n" +
                             "</Send to ProxyServer:>\r\n" + "<Response from ProxyServer:>\r\n" +
                             Open + "</Response from ProxyServer:>\r\n");
    socket.Close();
}

TEST_F(TunnelTest, ConfiguredLinesReplaceTheirDefaults) {
    TScriptedProxy proxy({{Answer({Open}, TProxyExchange::Hang)}});
    TTunnelProxySocket socket;
    Configure(socket, proxy);
    socket.TunnelConnectLine = "CONNECT office.example:8443 HTTP/1.1";
    socket.TunnelHostLine = "Host: office.example:8443";
    socket.TunnelExtraHeader = "Proxy-Connection: Keep-Alive";
    EXPECT_EQ(Run(socket).Result, 0);
    EXPECT_EQ(proxy.Requests()[0][0], "CONNECT office.example:8443 HTTP/1.1\r\n"
                                      "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Win32)\r\n"
                                      "Host: office.example:8443\r\n"
                                      "Content-Length: 0\r\n"
                                      "Proxy-Connection: Keep-Alive\r\n"
                                      "Pragma: no-cache\r\n\r\n");
    socket.Close();
}

TEST_F(TunnelTest, OutcomesTable) {
    struct Case {
        const char* Name;
        std::vector<TProxyConnectionScript> Script;
        int Result;
        std::string ErrorText; ///< empty: no tunnel error
        int Connections;
    };
    // The status is 403; the "200" in a later header must not be read as success.
    const std::string forbidden403 = "HTTP/1.0 403 Forbidden\r\nX-Note: 200 is not here\r\n\r\n";
    // Longer than the 16384 bytes the socket keeps of an answer, as the expected error text shows.
    const std::string oversized = "HTTP/1.0 200 OK\r\nX-Filler: " + std::string(20000, 'x');
    // Connections counts TCP connections to the proxy: each Basic retry opens a new one, while
    // NTLM's type 3 goes over the connection that brought the challenge.
    const Case cases[] = {
        {"split over TCP writes",
         {{Answer({"HTT", "P/1.0 2", "00 Connection established\r", "\n", "\r\n"},
                  TProxyExchange::Hang)}},
         0,
         "",
         1},
        {"Basic then 200",
         {{Answer({AskBasic}, TProxyExchange::Close)}, {Answer({Open}, TProxyExchange::Hang)}},
         0,
         "",
         2},
        {"Basic refused twice",
         {{Answer({AskBasic}, TProxyExchange::Close)}, {Answer({AskBasic}, TProxyExchange::Close)}},
         TunnelErrorRefused,
         AskBasic,
         2},
        {"200 only after character 40",
         {{Answer({forbidden403}, TProxyExchange::Close)}},
         TunnelErrorRefused,
         forbidden403,
         1},
        {"garbage",
         {{Answer({"\x15\x03\x01garbage\r\n\r\n"}, TProxyExchange::Close)}},
         TunnelErrorRefused,
         "\x15\x03\x01garbage\r\n\r\n",
         1},
        {"oversized answer",
         {{Answer({oversized}, TProxyExchange::Hang)}},
         TunnelErrorRefused,
         oversized.substr(0, 16384),
         1},
        {"proxy closes",
         {{Answer({}, TProxyExchange::Close)}},
         TunnelErrorRefused,
         "TunnelProxy connect error",
         1},
        {"proxy closes mid-answer",
         {{Answer({"HTTP/1.0 200"}, TProxyExchange::Close)}},
         TunnelErrorRefused,
         "TunnelProxy connect error",
         1},
        {"short type 2",
         {{Answer({AskBoth}, TProxyExchange::Close)},
          {Answer({Challenge(TunnelType2(31))}, TProxyExchange::ReadNext)}},
         TunnelErrorRefused,
         Challenge(TunnelType2(31)),
         2},
        {"NTLM refused after authenticate",
         {{Answer({AskBoth}, TProxyExchange::Close)},
          {Answer({Challenge(TunnelType2())}, TProxyExchange::ReadNext),
           Answer({AskBoth}, TProxyExchange::Close)}},
         TunnelErrorRefused,
         AskBoth,
         2},
    };
    // Each case gets a fresh proxy and socket, so no state carries from one case to the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedProxy proxy(c.Script);
        TTunnelProxySocket socket;
        Configure(socket, proxy);
        TOutcome o = Run(socket);
        EXPECT_EQ(o.Result, c.Result);
        EXPECT_EQ(proxy.Connections(), c.Connections);
        if (c.ErrorText.empty()) {
            EXPECT_TRUE(o.Errors.empty());
            // On success the socket stays connected and reports no tunnel error.
            EXPECT_EQ(socket.State(), wsConnected);
        } else {
            ASSERT_EQ(o.Errors.size(), 1u);
            EXPECT_EQ(o.Errors[0].first, c.Result);
            // For a refusal the error text is the proxy's whole answer, or a fixed message when
            // the proxy closed before a full answer.
            EXPECT_EQ(o.Errors[0].second, c.ErrorText);
            // The application sees a failed connection; the socket is closed and reset.
            EXPECT_EQ(o.SessionConnected.back(), c.Result);
            EXPECT_EQ(socket.State(), wsClosed);
            EXPECT_EQ(socket.TunnelAuthState, 0);
        }
        socket.Close();
    }
}

TEST_F(TunnelTest, SilentProxyEndsAtTheDeadline) {
    TScriptedProxy proxy({{Answer({}, TProxyExchange::Hang)}});
    TTunnelProxySocket socket;
    Configure(socket, proxy);
    // The proxy never answers, so only this timeout ends the read.
    socket.Timeout = std::chrono::milliseconds(300);
    const auto start = std::chrono::steady_clock::now();
    TOutcome o = Run(socket);
    EXPECT_EQ(o.Result, SocketErrorTimedOut);
    ASSERT_EQ(o.Errors.size(), 1u);
    EXPECT_EQ(o.Errors[0].second, "data receive error");
    // The 3-second bound is wide for a 300 ms timeout, yet rules out the 5 seconds Configure would
    // have set.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST_F(TunnelTest, BasicCredentialsNeverShowInTheDebugText) {
    TScriptedProxy proxy(
        {{Answer({AskBasic}, TProxyExchange::Close)}, {Answer({Open}, TProxyExchange::Hang)}});
    TTunnelProxySocket socket;
    Configure(socket, proxy);
    socket.TunnelProxyPassword = "Sup3r-Secret";
    socket.TunnelUserName = "target";
    socket.TunnelPassWord = "T4rget-Secret";
    TOutcome o = Run(socket);
    ASSERT_EQ(o.Result, 0);
    // AuthState 1 marks a tunnel opened with Basic credentials.
    EXPECT_EQ(o.AuthState, 1);
    const std::string proxyB64 = TEncryption::Base64Encode("user:Sup3r-Secret");
    const std::string targetB64 = TEncryption::Base64Encode("target:T4rget-Secret");
    const auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 2u);
    // The retry carries two headers: Proxy-Authorization with the proxy credentials and
    // Authorization with the target's TunnelUserName and TunnelPassWord.
    EXPECT_EQ(requests[1][0], ConnectRequest + "Proxy-Authorization: Basic " + proxyB64 +
                                  "\r\nAuthorization: Basic " + targetB64 + "\r\n\r\n");
    // Neither the plain secrets nor their base64 forms may show up in the debug text.
    for (const std::string& secret :
         {std::string("Sup3r-Secret"), std::string("T4rget-Secret"), proxyB64, targetB64}) {
        EXPECT_EQ(o.Display.find(secret), std::string::npos) << secret;
    }
    EXPECT_NE(o.Display.find("Proxy-Authorization: Basic *****\r\n"), std::string::npos);
    EXPECT_NE(o.Display.find("Authorization: Basic *****\r\n"), std::string::npos);
    socket.Close();
}

/// The type 3 message of a request, decoded.
std::string Type3Of(const std::string& request) {
    // The request must contain this header; the base64 text runs from the marker to the end of
    // that line.
    const std::string marker = "Proxy-Authorization: NTLM ";
    std::size_t at = request.find(marker);
    std::size_t end = request.find("\r\n", at);
    return TEncryption::Base64Decode(request.substr(at + marker.size(), end - at - marker.size()));
}

// Reads an NTLM security buffer at at: a 16-bit little-endian length at at and a 16-bit offset at
// at+4, returning that slice of m. For bytes 0x0c 0x00 at at and 0x48 0x00 at at+4, it returns 12
// bytes starting at offset 72.
std::string Field(const std::string& m, std::size_t at) {
    std::size_t length =
        static_cast<unsigned char>(m[at]) | (static_cast<unsigned char>(m[at + 1]) << 8);
    std::size_t offset =
        static_cast<unsigned char>(m[at + 4]) | (static_cast<unsigned char>(m[at + 5]) << 8);
    return m.substr(offset, length);
}

// Each case ends with a tunnel opened by NTLM, AuthState 3, and checks the negotiate request and
// the fields and response of the type 3 message.
TEST_F(TunnelTest, NTLMInThreeStepsTable) {
    struct Case {
        const char* Name;
        std::vector<TProxyConnectionScript> Script;
        std::string Usercode;
        std::string Password;
        bool V1;
        std::string Domain;
        std::string User;
        int Connections;
    };
    const std::string padded = Challenge(TunnelType2(40));
    const Case cases[] = {
        {"both offered: NTLM at once",
         {{Answer({AskBoth}, TProxyExchange::Close)},
          {Answer({padded}, TProxyExchange::ReadNext), Answer({Open}, TProxyExchange::Hang)}},
         "user",
         "pass",
         false,
         "CORPDOM",
         "user",
         2},
        {"Basic refused, NTLM offered",
         {{Answer({AskBasic}, TProxyExchange::Close)},
          {Answer({AskBoth}, TProxyExchange::Close)},
          {Answer({padded}, TProxyExchange::ReadNext), Answer({Open}, TProxyExchange::Hang)}},
         "user",
         "pass",
         false,
         "CORPDOM",
         "user",
         3},
        {"DOMAIN\\user",
         {{Answer({AskBoth}, TProxyExchange::Close)},
          {Answer({padded}, TProxyExchange::ReadNext), Answer({Open}, TProxyExchange::Hang)}},
         "Office\\alice",
         "pass",
         false,
         "OFFICE",
         "alice",
         2},
        {"empty password",
         {{Answer({AskBoth}, TProxyExchange::Close)},
          {Answer({padded}, TProxyExchange::ReadNext), Answer({Open}, TProxyExchange::Hang)}},
         "user",
         "",
         false,
         "CORPDOM",
         "user",
         2},
        {"version 1 when asked",
         {{Answer({AskBoth}, TProxyExchange::Close)},
          {Answer({padded}, TProxyExchange::ReadNext), Answer({Open}, TProxyExchange::Hang)}},
         "user",
         "pass",
         true,
         "CORPDOM",
         "user",
         2},
        {"challenge split over writes",
         {{Answer({AskBoth}, TProxyExchange::Close)},
          {Answer({padded.substr(0, 30), padded.substr(30, 40), padded.substr(70)},
                  TProxyExchange::ReadNext),
           Answer({Open}, TProxyExchange::Hang)}},
         "user",
         "pass",
         false,
         "CORPDOM",
         "user",
         2},
    };
    // 40 bytes is 13 full base64 groups with one byte left over, so the encoding ends in "==" and
    // the padded decoding path runs.
    ASSERT_EQ(TEncryption::Base64Encode(TunnelType2(40)).back(), '=');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TScriptedProxy proxy(c.Script);
        TTunnelProxySocket socket;
        Configure(socket, proxy);
        socket.TunnelProxyUsercode = c.Usercode;
        socket.TunnelProxyPassword = c.Password;
        socket.NTLMIdentity.UseV1 = c.V1;
        TOutcome o = Run(socket);
        ASSERT_EQ(o.Result, 0);
        EXPECT_EQ(o.AuthState, 3);
        ASSERT_EQ(proxy.Connections(), c.Connections);
        const auto requests = proxy.Requests();
        const auto& last = requests.back();
        // Negotiate and authenticate on the same connection.
        ASSERT_EQ(last.size(), 2u);
        EXPECT_EQ(last[0], ConnectRequest +
                               "Proxy-Connection: Keep-Alive\r\n"
                               "Proxy-Authorization: NTLM " +
                               TNTLM::BuildNegotiateMessage("", "") + "\r\n\r\n");
        const std::string type3 = Type3Of(last[1]);
        EXPECT_EQ(last[1].rfind(ConnectRequest + "Proxy-Connection: Keep-Alive\r\n", 0), 0u);
        // Offsets 28, 36 and 44 hold the buffers for domain, user and workstation, each as
        // UTF-16LE.
        EXPECT_EQ(Field(type3, 28), TNTLM::UTF16LE(c.Domain));
        EXPECT_EQ(Field(type3, 36), TNTLM::UTF16LE(c.User));
        EXPECT_EQ(Field(type3, 44), TNTLM::UTF16LE("WS01"));
        // Offset 20 holds the NT response, and offset 12 the LM response checked for version 1.
        const std::string nt = Field(type3, 20);
        if (c.V1) {
            // Version 1: DESL over the v1 hashes of the password and the server challenge, for
            // both NT and LM.
            EXPECT_EQ(nt, TNTLM::DESL(TNTLM::NTOWFv1(c.Password), TunnelServerChallenge));
            EXPECT_EQ(Field(type3, 12),
                      TNTLM::DESL(TNTLM::LMOWFv1(c.Password), TunnelServerChallenge));
        } else {
            // The proxy's check of an NTLMv2 answer: the proof over the challenge and blob.
            const std::string key = TNTLM::NTOWFv2(c.Password, c.User, c.Domain);
            ASSERT_GT(nt.size(), 16u);
            // The first 16 bytes are the HMAC-MD5 proof under the NTLMv2 key, over the challenge
            // followed by the rest of the response.
            EXPECT_EQ(nt.substr(0, 16),
                      TEncryption::HMACMD5(key, TunnelServerChallenge + nt.substr(16)));
        }
        // Framing of the NTLM steps, without the messages themselves.
        EXPECT_NE(o.Display.find("<Get from ProxyServer (NTLM2):>\r\n"), std::string::npos);
        EXPECT_NE(o.Display.find("\r\n</Get from ProxyServer (NTLM2):>\r\n"), std::string::npos);
        EXPECT_NE(o.Display.find("<Send to ProxyServer (NTLM3):>\r\n"), std::string::npos);
        EXPECT_NE(o.Display.find("Proxy-Authorization: NTLM *****\r\n"), std::string::npos);
        // The type 3 message itself must not appear in the debug text, only the masked header.
        EXPECT_EQ(o.Display.find(TEncryption::Base64Encode(type3)), std::string::npos);
        socket.Close();
    }
}

TEST_F(TunnelTest, PropertyChangesWhileConnected) {
    TScriptedProxy proxy({{Answer({Open}, TProxyExchange::Hang)}});
    TTunnelProxySocket socket;
    Configure(socket, proxy);
    ASSERT_EQ(Run(socket).Result, 0);
    const std::string port = socket.TunnelProxyPort();
    // While connected, changing the proxy server or port throws with the message checked below.
    try {
        socket.SetTunnelProxyServer("other.test");
        ADD_FAILURE() << "no error";
    } catch (const ESocketException& e) {
        EXPECT_STREQ(e.what(), "Can't change socks server if not closed");
    }
    try {
        socket.SetTunnelProxyPort("8080");
        ADD_FAILURE() << "no error";
    } catch (const ESocketException& e) {
        EXPECT_STREQ(e.what(), "Can't change socks port if not closed");
    }
    // A blank port is accepted without an error and leaves the port as it was.
    EXPECT_NO_THROW(socket.SetTunnelProxyPort("   "));
    EXPECT_EQ(socket.TunnelProxyPort(), port);
    EXPECT_EQ(socket.TunnelProxyServer(), "proxy.test");
    socket.Close();
    // Once closed, the server can be changed again, with surrounding spaces trimmed.
    EXPECT_NO_THROW(socket.SetTunnelProxyServer("  other.test "));
    EXPECT_EQ(socket.TunnelProxyServer(), "other.test");
    EXPECT_NO_THROW(socket.SetTunnelProxyPort("8080"));
}

TEST_F(TunnelTest, NoTLSByteBeforeTheProxyOpens) {
    test::TempDir dir;
    test::TTestPKI pki(dir.File("pki"));
    pki.ExportCADer(dir.File("cadir"));
    auto files = pki.Issue("srv", "server.test", {"server.test"});
    test::TTestHttpServer server(&files);
    // The second connection sends the 200 in two writes and then relays bytes to the HTTPS test
    // server at server.Port().
    TScriptedProxy proxy(
        {{Answer({AskBasic}, TProxyExchange::Close)},
         {Answer({"HTTP/1.0 200 Connection established\r\n", "\r\n"}, TProxyExchange::Relay)}},
        server.Port());
    TSSLSocket socket;
    Configure(socket, proxy);
    socket.AutoSSL = true;
    TSSLConnectionSettings settings;
    settings.Context = std::make_shared<TSSLContext>(SSLv23);
    settings.ServerURL = "https://server.test/";
    settings.CADir = dir.File("cadir");
    socket.SetConnectionSettings(settings);
    std::vector<std::string> order;
    socket.OnTunnelProxyConnected = [&](TTunnelProxySocket& s, std::uint16_t) {
        order.push_back("proxy " + std::to_string(static_cast<TSSLSocket&>(s).SSLState()));
    };
    socket.OnSSLSessionConnected = [&](TTunnelProxySocket&, std::uint16_t e) {
        order.push_back("tls " + std::to_string(e));
    };
    ASSERT_EQ(socket.Connect(), 0);
    EXPECT_EQ(socket.SSLState(), sslConnected);
    // OnTunnelProxyConnected fires once for each proxy connection, with SSLState the same both
    // times, and the TLS session only connects afterwards.
    EXPECT_EQ(order, (std::vector<std::string>{"proxy 5", "proxy 5", "tls 0"}));
    const auto requests = proxy.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& connection : requests) {
        ASSERT_EQ(connection.size(), 1u);
        // Exactly the CONNECT request came before the answer: no TLS record.
        EXPECT_EQ(connection[0].find('\x16'), std::string::npos);
        // Each connection's single request ends with its blank line, so nothing followed the
        // CONNECT request on it.
        EXPECT_EQ(connection[0].substr(connection[0].size() - 4), "\r\n\r\n");
    }
    // Bytes were relayed up to the server after the tunnel opened, which is where the TLS
    // handshake went.
    EXPECT_GT(proxy.RelayedUp(), 0u);
    // 17 bytes for the request line, 19 for the header and 2 for the blank line make 38.
    ASSERT_EQ(socket.Send("POST / HTTP/1.0\r\nContent-Length: 0\r\n\r\n"), 38);
    EXPECT_NE(socket.ReceiveStr().find("200 OK"), std::string::npos);
    socket.Close();
}

} // namespace
} // namespace eqir
