/*
 * Exercises TSSLSocket's TLS client and server sides against openssl s_server processes and
 * in-process servers, built on a test PKI with a trusted CA and an untrusted stranger CA.
 * TLSTest's helpers issue certificates and build per-connection settings or switch to the
 * process-wide settings. They also aim a socket at a port with AutoSSL before Connect. The tests
 * cover certificate verdicts and their precedence, event order on both sides, close_notify timing,
 * client certificates from PKCS#12, per-thread verdicts, when the CA folder is read, and how bad
 * peers, refused ports and unknown hosts end.
 */
#include "crypto/certificate_keys.h"
#include "net/ssl_socket.h"
#include "support/crypto/openssl_server.h"
#include "support/net/test_pki.h"
#include "support/net/test_servers.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

namespace eqir {
namespace {

using test::CertificateDate;
using test::TCertificateFiles;
using test::TOpenSslServer;
using test::TTestPKI;

/// openssl s_server with its log file named first.
struct TServer : TOpenSslServer {
    // Lets call sites write the log path first; both values go unchanged to TOpenSslServer.
    TServer(const std::string& log, const std::vector<std::string>& args)
        : TOpenSslServer(args, log) {}
};

/// One CA with its folder, and a second CA nobody trusts.
class TLSTest : public ::testing::Test {
protected:
    // Host mapping comes first so the test names resolve to loopback. Only the first CA is
    // exported to caFolder, so certificates from stranger never chain there.
    void SetUp() override {
        test::MapTestHostsToLoopback();
        pki = std::make_unique<TTestPKI>(dir.File("pki"));
        stranger = std::make_unique<TTestPKI>(dir.File("stranger"), "Stranger CA");
        pki->ExportCADer(caFolder);
    }

    // Issues from pki unless another issuer is given; the start and end strings are passed on as
    // they are.
    TCertificateFiles Server(const std::string& name, const std::string& cn,
                             std::vector<std::string> dns, std::string start = "",
                             std::string end = "", TTestPKI* issuer = nullptr) {
        test::TCertificateRequest request{name, cn, std::move(dns), std::move(start),
                                          std::move(end)};
        return (issuer ? issuer : pki.get())->Issue(request);
    }

    // Each call makes a fresh SSLv23 context, so these sockets never share the process context;
    // verify false turns server checks off.
    TSSLConnectionSettings Settings(const std::string& url, bool verify = true) {
        TSSLConnectionSettings settings;
        settings.Context = std::make_shared<TSSLContext>(SSLv23);
        settings.ServerURL = url;
        settings.CADir = caFolder;
        settings.VerifyServer = verify;
        return settings;
    }

    /// Aims `socket` with AutoSSL at the server on `port`.
    /// A server end's settings presenting `creds`.
    static TSSLConnectionSettings ServerSettings(const test::TLoadedCredentials& creds) {
        // The server end presents creds through the Client field. No server URL or CA folder is
        // set unless a caller adds one.
        TSSLConnectionSettings settings;
        settings.Context = std::make_shared<TSSLContext>(SSLv23);
        settings.Client = {creds.Certificate, creds.Key, false};
        return settings;
    }

    static void AimAt(TSSLSocket& socket, unsigned short port,
                      const std::string& host = "server.test") {
        // Sets only address, port and AutoSSL, so Connect performs the handshake with whatever
        // settings the socket already has, or with the process ones.
        socket.Addr = host;
        socket.Port = std::to_string(port);
        socket.AutoSSL = true;
    }

    /// The process-wide settings: the server verified for `url` against the test's CA folder.
    bool UseProcessSettings(const std::string& url) {
        // Returns false when the default context cannot be created. The values set here stay in
        // the process until a test clears them.
        if (!InitDefaultSSLContext())
            return false;
        SetSSLVerifyServer(true);
        SetSSLServerURL(url);
        SetSSLCADir(caFolder);
        return true;
    }

    /// Connects with AutoSSL to the server; answers Connect's result.
    int ConnectTo(TSSLSocket& socket, unsigned short port, const TSSLConnectionSettings& settings,
                  const std::string& host = "server.test") {
        AimAt(socket, port, host);
        socket.Timeout = std::chrono::seconds(10);
        // Settings are given after aiming and before Connect, so this Connect's handshake uses
        // them.
        socket.SetConnectionSettings(settings);
        return socket.Connect();
    }

    /// A fresh log file for each s_server.
    std::string Log() { return dir.File("s_server" + std::to_string(++servers) + ".log"); }

    // Declared first because caFolder takes its path from dir, and members are built in
    // declaration order.
    test::TempDir dir;
    // Counter behind Log, so each s_server gets its own file.
    int servers = 0;
    std::string caFolder = dir.File("cadir");
    std::unique_ptr<TTestPKI> pki;
    std::unique_ptr<TTestPKI> stranger;
};

TEST_F(TLSTest, VerdictTable) {
    struct Case {
        const char* Name;
        std::string CommonName;
        std::vector<std::string> Dns;
        int StartDays;
        int EndDays;
        bool Stranger;
        bool Verify;
        std::string UrlHost;
        int Verdict;
    };
    // Each row issues a certificate valid from StartDays to EndDays around today, from pki or the
    // stranger CA, and connects using UrlHost as both address and URL host. Rows that combine
    // faults fix the order of checks: dates first, then the host name, then the chain.
    const Case cases[] = {
        {"good", "server.test", {"server.test"}, -1, 365, false, true, "server.test", 0},
        {"expired but chaining",
         "server.test",
         {"server.test"},
         -30,
         -1,
         false,
         true,
         "server.test",
         SSLErrorCertificateDates},
        {"not yet valid",
         "server.test",
         {"server.test"},
         1,
         30,
         false,
         true,
         "server.test",
         SSLErrorCertificateDates},
        {"name mismatch",
         "other.test",
         {"other.test"},
         -1,
         365,
         false,
         true,
         "server.test",
         SSLErrorHostMismatch},
        {"untrusted",
         "server.test",
         {"server.test"},
         -1,
         365,
         true,
         true,
         "server.test",
         SSLErrorUntrusted},
        {"dates before host and chain",
         "other.test",
         {"other.test"},
         -30,
         -1,
         true,
         true,
         "server.test",
         SSLErrorCertificateDates},
        {"host before chain",
         "other.test",
         {"other.test"},
         -1,
         365,
         true,
         true,
         "server.test",
         SSLErrorHostMismatch},
        {"verification off accepts all",
         "other.test",
         {"other.test"},
         -30,
         -1,
         true,
         false,
         "server.test",
         0},
        // The whole host is compared; a sibling in the same parent domain is refused.
        {"first label differs",
         "www.example.test",
         {"www.example.test"},
         -1,
         365,
         false,
         true,
         "zaze.example.test",
         SSLErrorHostMismatch},
        {"wildcard", "x", {"*.example.test"}, -1, 365, false, true, "zaze.example.test", 0},
        // subjectAltName first: a common name alone does not count when names are present.
        {"SAN wins over CN",
         "server.test",
         {"else.test"},
         -1,
         365,
         false,
         true,
         "server.test",
         SSLErrorHostMismatch},
        {"CN without SAN", "server.test", {}, -1, 365, false, true, "server.test", 0},
    };
    // Numbers each row's certificate files so rows do not overwrite each other.
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto files =
            Server("s" + std::to_string(index++), c.CommonName, c.Dns, CertificateDate(c.StartDays),
                   CertificateDate(c.EndDays), c.Stranger ? stranger.get() : nullptr);
        // A new s_server per row, on a fresh port with a fresh log.
        TServer server(Log(), {"-cert", files.Certificate, "-key", files.Key});
        TSSLSocket socket;
        std::string display;
        socket.OnDebugDisplay = [&](TTunnelProxySocket&, const std::string& t) { display += t; };
        int result = ConnectTo(
            socket, server.Port(),
            Settings("https://" + c.UrlHost + ":" + std::to_string(server.Port()) + "/zaze",
                     c.Verify),
            c.UrlHost);
        // The socket's verdict and the thread's SSLLastError must agree.
        EXPECT_EQ(socket.Verdict(), c.Verdict);
        EXPECT_EQ(SSLLastError(), c.Verdict);
        if (c.Verdict == 0) {
            EXPECT_EQ(result, 0) << socket.OpenSSLErrors() << server.Output();
            EXPECT_EQ(socket.SSLState(), sslConnected);
        } else {
            EXPECT_NE(result, 0);
            // A refused certificate leaves both TLS and the socket closed, not half-open.
            EXPECT_EQ(socket.SSLState(), sslClosed);
            EXPECT_EQ(socket.State(), wsClosed);
        }
        // The display mentions "not checked" exactly when verification is off.
        EXPECT_EQ(display.find("not checked") != std::string::npos, !c.Verify);
    }
}

TEST_F(TLSTest, EventsAndStatesOfBothSides) {
    auto files = Server("srv", "server.test", {"server.test"});
    auto creds = test::LoadPem(files);
    TTcpListener listener;
    unsigned short port = listener.Listen();
    std::vector<std::string> serverEvents;
    std::string serverGot;
    int serverEndRead = -2;
    TSSLSocketState serverState = sslInvalidState;
    // The server runs on its own thread because Accept and StartSSLServer block while the client
    // connects on this one.
    std::thread serverThread([&] {
        TSSLSocket server;
        ASSERT_TRUE(listener.Accept(server, std::chrono::seconds(10)));
        server.SetConnectionSettings(ServerSettings(creds));
        server.OnSSLSessionAccepted = [&](TTunnelProxySocket&, std::uint16_t e) {
            serverEvents.push_back("accepted " + std::to_string(e));
        };
        server.OnSSLSessionConnected = [&](TTunnelProxySocket&, std::uint16_t) {
            serverEvents.push_back("connected");
        };
        ASSERT_EQ(server.StartSSLServer(), 0);
        // Captured right after the server handshake; a server side reaches sslAccepted rather than
        // sslConnected.
        serverState = server.SSLState();
        serverGot = server.ReceiveStr();
        server.Send("pong");
        char buffer[16];
        // After the client's Close, this read returns 0 for its close_notify; -2 remains if the
        // thread stopped early.
        serverEndRead = server.Receive(buffer, sizeof buffer);
        server.Close();
    });
    TSSLSocket client;
    std::vector<std::string> clientEvents;
    client.OnSSLSessionConnecting = [&](TTunnelProxySocket&, std::uint16_t e) {
        clientEvents.push_back("connecting " + std::to_string(e));
    };
    client.OnSSLSessionConnected = [&](TTunnelProxySocket&, std::uint16_t e) {
        clientEvents.push_back("connected " + std::to_string(e));
    };
    client.OnSessionConnected = [&](TTunnelProxySocket& s, std::uint16_t e) {
        // The plain connection comes first; TLS is not active yet.
        clientEvents.push_back("session " + std::to_string(e) + " " +
                               std::to_string(static_cast<TSSLSocket&>(s).SSLActive()));
    };
    // A socket that has never connected reports sslClosed.
    EXPECT_EQ(client.SSLState(), sslClosed);
    ASSERT_EQ(ConnectTo(client, port, Settings("https://server.test/")), 0);
    EXPECT_EQ(client.SSLState(), sslConnected);
    // With neither end restricted, TLS 1.3 is chosen.
    EXPECT_EQ(client.NegotiatedVersion(), "TLSv1.3");
    ASSERT_EQ(client.Send("ping"), 4);
    EXPECT_EQ(client.ReceiveStr(), "pong");
    client.Close();
    EXPECT_EQ(client.SSLState(), sslClosed);
    serverThread.join();
    // The client fires the plain session event (error 0, TLS not yet active), then connecting,
    // then connected. The server fires only accepted.
    EXPECT_EQ(clientEvents,
              (std::vector<std::string>{"session 0 0", "connecting 0", "connected 0"}));
    EXPECT_EQ(serverEvents, (std::vector<std::string>{"accepted 0"}));
    EXPECT_EQ(serverState, sslAccepted);
    EXPECT_EQ(serverGot, "ping");
    EXPECT_EQ(serverEndRead, 0); // an orderly TLS close
}

TEST_F(TLSTest, AClientCloseSendsItsCloseNotifyWithoutWaitingForTheServers) {
    auto creds = test::LoadPem(Server("srv", "server.test", {"server.test"}));
    TTcpListener listener;
    const unsigned short port = listener.Listen();
    // Atomics, because the server thread writes serverEndRead and reads release while this thread
    // polls and sets them.
    std::atomic<int> serverEndRead{-2};
    std::atomic<bool> release{false};
    std::thread serverThread([&] {
        TSSLSocket server;
        ASSERT_TRUE(listener.Accept(server, std::chrono::seconds(10)));
        server.SetConnectionSettings(ServerSettings(creds));
        ASSERT_EQ(server.StartSSLServer(), 0);
        char buffer[16];
        // Blocks until the client's close_notify arrives; 0 means an orderly close.
        serverEndRead = server.Receive(buffer, sizeof buffer);
        // The server neither answers the close_notify nor closes until the client is done.
        test::WaitUntil([&] { return release.load(); }, std::chrono::seconds(10));
        server.Close();
    });
    TSSLSocket client;
    ASSERT_EQ(ConnectTo(client, port, Settings("https://server.test/")), 0);
    const auto start = std::chrono::steady_clock::now();
    // Timed: Close must return without waiting for the server's own close_notify, which the server
    // holds back until release.
    client.Close();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(client.SSLState(), sslClosed);
    EXPECT_EQ(client.State(), wsClosed);
    // Releasing before the server has read would let it close first and hide whether the client's
    // close_notify arrived.
    EXPECT_TRUE(
        test::WaitUntil([&] { return serverEndRead.load() != -2; }, std::chrono::seconds(10)));
    release = true;
    serverThread.join();
    EXPECT_EQ(serverEndRead.load(), 0); // the server read an orderly TLS close
    // Finishing well under SSLShutdownWait shows the client did not sit out its shutdown wait.
    EXPECT_LT(took, SSLShutdownWait / 2);
}

TEST_F(TLSTest, ClientAuthenticationWithPkcs12) {
    struct Case {
        const char* Name;
        const char* Protocol;
        bool Rsa;
        bool Pkcs1Only;
        std::string Version;
    };
    // Rsa chooses an RSA key over EC. For Pkcs1Only the server's protocol is left open, yet TLS
    // 1.2 is expected.
    const Case cases[] = {
        {"TLS 1.3, EC key", "-tls1_3", false, false, "TLSv1.3"},
        {"TLS 1.2, EC key", "-tls1_2", false, false, "TLSv1.2"},
        {"TLS 1.3, RSA key", "-tls1_3", true, false, "TLSv1.3"},
        {"TLS 1.2, RSA key", "-tls1_2", true, false, "TLSv1.2"},
        // A key that cannot sign raw: TLS 1.2 even when the server offers 1.3.
        {"PKCS#1 only", "-tls1_3", true, true, "TLSv1.2"},
    };
    auto serverFiles = Server("srv", "server.test", {"server.test"});
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The sixth field asks the issuer for an RSA key.
        test::TCertificateRequest request{
            "client" + std::to_string(index++), "Client One", {}, "", "", c.Rsa};
        auto clientFiles = pki->Issue(request);
        // The client pair travels as PKCS#12 protected by "secret" and is read back with the
        // crypto library's reader.
        std::string p12 = pki->MakePkcs12(clientFiles, "secret");
        auto loaded = LoadPkcs12(p12, "secret"); // the crypto library's reader
        // -Verify 1 makes s_server demand a client certificate that chains to the CA file.
        std::vector<std::string> args = {
            "-cert",   serverFiles.Certificate, "-key", serverFiles.Key, "-Verify", "1",
            "-CAfile", pki->CA().Certificate};
        // No protocol flag for the PKCS#1-only row, so the server allows 1.3 and the client's key
        // decides the version.
        if (!(c.Pkcs1Only)) {
            args.push_back(c.Protocol);
        }
        TServer server(Log(), args);
        auto settings = Settings("https://server.test/");
        ASSERT_TRUE(loaded->Certificate && loaded->PrivateKey);
        // Pkcs1Only is passed to the context along with the pair.
        settings.Context->UseCertificate(loaded->Certificate.get(), loaded->PrivateKey.get(),
                                         c.Pkcs1Only);
        // The socket takes client credentials from the settings, so they are copied out of the
        // context after loading.
        settings.Client = settings.Context->ClientCredentials();
        TSSLSocket socket;
        ASSERT_EQ(ConnectTo(socket, server.Port(), settings), 0);
        EXPECT_EQ(socket.NegotiatedVersion(), c.Version);
        // s_server reports the verified client certificate once data flows.
        ASSERT_EQ(socket.Send("hello\n"), 6);
        EXPECT_TRUE(test::WaitUntil([&] {
            return server.Output().find("hello") != std::string::npos;
        })) << server.Output();
        const std::string out = server.Output();
        EXPECT_NE(out.find("CN = Client One"), std::string::npos) << out;
        if (c.Pkcs1Only) {
            // The trailing newline makes the match exact, so an RSA-PSS signature type would not
            // count.
            EXPECT_NE(out.find("Peer signature type: RSA\n"), std::string::npos) << out;
        }
        socket.Close();
    }
}

TEST_F(TLSTest, ServerRefusesAMissingClientCertificate) {
    auto serverFiles = Server("srv", "server.test", {"server.test"});
    // The client offers no certificate, so the server's -Verify demand cannot be met; the server
    // is held to TLS 1.2.
    TServer server(Log(), {"-cert", serverFiles.Certificate, "-key", serverFiles.Key, "-Verify",
                           "1", "-tls1_2"});
    TSSLSocket socket;
    // The handshake itself fails, so no certificate verdict is set, but OpenSSL errors are
    // recorded.
    EXPECT_NE(ConnectTo(socket, server.Port(), Settings("https://server.test/")), 0);
    EXPECT_EQ(socket.Verdict(), 0);
    EXPECT_NE(socket.OpenSSLErrors(), "");
}

TEST_F(TLSTest, ServerRequiringAClientCertificateTakesOnlyItsOwnCA) {
    auto serverCreds = test::LoadPem(Server("srv", "server.test", {"server.test"}));
    struct Case {
        const char* Name;
        TTestPKI* Issuer; ///< of the client's certificate; null: the client shows none
        bool Accepted;
    };
    const Case cases[] = {
        {"certificate of the trusted CA", pki.get(), true},
        {"certificate of another CA", stranger.get(), false},
        {"no certificate", nullptr, false},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TTcpListener listener;
        const unsigned short port = listener.Listen();
        int serverResult = -1;
        std::string serverGot;
        // Each row gets its own listener and server thread; the thread returns early if nothing
        // connects within 10 seconds.
        std::thread serverThread([&] {
            TSSLSocket server;
            if (!listener.Accept(server, std::chrono::seconds(10)))
                return;
            TSSLConnectionSettings settings = ServerSettings(serverCreds);
            // The server checks client certificates against caFolder, which holds only pki's CA.
            settings.CADir = caFolder;
            server.SetConnectionSettings(settings);
            server.RequireClientCertificate = true;
            serverResult = server.StartSSLServer();
            // Reads only after a successful handshake, so serverGot stays empty when the server
            // refuses.
            if (serverResult == 0)
                serverGot = server.ReceiveStr();
            server.Close();
        });
        auto settings = Settings("https://server.test/");
        test::TLoadedCredentials clientCreds;
        if (c.Issuer) {
            test::TCertificateRequest request{
                "client" + std::to_string(index++), "Client One", {}, "", ""};
            clientCreds = test::LoadPem(c.Issuer->Issue(request));
            settings.Client = {clientCreds.Certificate, clientCreds.Key, false};
        }
        TSSLSocket client;
        // Under TLS 1.3 the client may finish before the server has judged its certificate:
        // the server's answer is what counts.
        if (ConnectTo(client, port, settings) == 0)
            client.Send("ping");
        // Joined before the client closes, so the server has finished judging and reading.
        serverThread.join();
        client.Close();
        EXPECT_EQ(serverResult == 0, c.Accepted) << serverResult;
        EXPECT_EQ(serverGot, c.Accepted ? "ping" : "");
    }
}

TEST_F(TLSTest, TwoThreadsKeepTheirOwnVerdicts) {
    auto a = Server("a", "a.test", {"a.test"});
    // b is issued by the stranger CA.
    auto b = Server("b", "b.test", {"b.test"}, "", "", stranger.get());
    TServer serverA(Log(), {"-cert", a.Certificate, "-key", a.Key});
    TServer serverB(Log(), {"-cert", b.Certificate, "-key", b.Key});
    const std::string strangerFolder = dir.File("stranger-cadir");
    // A second folder holding only the stranger CA, used by thread 2.
    stranger->ExportCADer(strangerFolder);
    // Thread 1 trusts our CA and talks to a.test; thread 2 trusts the stranger and talks to
    // b.test, but with the URL of a.test: its verdict must be its own mismatch.
    std::atomic<int> wrong{0};
    auto run = [&](unsigned short port, std::string host, std::string urlHost, std::string folder,
                   int expected) {
        // Fifteen rounds per thread, run at the same time, so a verdict leaking between threads
        // would be likely to show.
        for (int i = 0; i < 15; ++i) {
            TSSLSocket socket;
            auto settings = Settings("https://" + urlHost + "/");
            settings.CADir = folder;
            ConnectTo(socket, port, settings, host);
            // Any round where either the socket's verdict or the thread's SSLLastError differs
            // from the expected value counts as wrong.
            if (socket.Verdict() != expected || SSLLastError() != expected) {
                ++wrong;
            }
            socket.Close();
        }
    };
    std::thread t1(run, serverA.Port(), "a.test", "a.test", caFolder, 0);
    // Thread 2 trusts the stranger through strangerFolder, so the name is the only fault left.
    std::thread t2(run, serverB.Port(), "b.test", "a.test", strangerFolder, SSLErrorHostMismatch);
    t1.join();
    t2.join();
    EXPECT_EQ(wrong, 0);
}

TEST_F(TLSTest, ProcessSettingsAreCopiedAtConnect) {
    auto files = Server("srv", "server.test", {"server.test"});
    TServer server(Log(), {"-cert", files.Certificate, "-key", files.Key});
    ASSERT_TRUE(UseProcessSettings("https://server.test/zaze"));
    TSSLSocket socket;
    AimAt(socket, server.Port());
    // With no settings of its own, the socket copies the process values at Connect.
    EXPECT_EQ(socket.Connect(), 0);
    EXPECT_EQ(socket.Verdict(), 0);
    socket.Close();
    // The new process URL takes effect at the next Connect because the socket holds no settings of
    // its own.
    SetSSLServerURL("https://elsewhere.test/zaze");
    EXPECT_NE(socket.Connect(), 0);
    EXPECT_EQ(socket.Verdict(), SSLErrorHostMismatch);
    // Clears the process values so later tests do not inherit them.
    SetSSLServerURL("");
    SetSSLCADir("");
}

TEST_F(TLSTest, TheCAFolderIsReadOncePerSettings) {
    auto files = Server("srv", "server.test", {"server.test"});
    TServer server(Log(), {"-cert", files.Certificate, "-key", files.Key});
    const std::string kept = dir.File("kept-cadir");
    // Moves the CA folder aside and leaves an empty folder at the same path.
    const auto emptyFolder = [&] {
        std::filesystem::rename(caFolder, kept);
        std::filesystem::create_directories(caFolder);
    };
    const auto restoreFolder = [&] {
        std::filesystem::remove_all(caFolder);
        std::filesystem::rename(kept, caFolder);
    };

    // Settings given to the socket: read at its first handshake, kept for its later ones.
    TSSLSocket socket;
    ASSERT_EQ(ConnectTo(socket, server.Port(), Settings("https://server.test/")), 0);
    EXPECT_EQ(socket.Verdict(), 0);
    socket.Close();
    emptyFolder();
    // Still verified although the folder is now empty: what was read at the first handshake is
    // reused.
    EXPECT_EQ(socket.Connect(), 0);
    EXPECT_EQ(socket.Verdict(), 0);
    socket.Close();
    // Settings given again read the folder as it is now.
    EXPECT_NE(ConnectTo(socket, server.Port(), Settings("https://server.test/")), 0);
    // The fresh settings read the empty folder, so the server is untrusted.
    EXPECT_EQ(socket.Verdict(), SSLErrorUntrusted);
    restoreFolder();
    EXPECT_EQ(ConnectTo(socket, server.Port(), Settings("https://server.test/")), 0);
    EXPECT_EQ(socket.Verdict(), 0);
    socket.Close();

    // The process values: read at every handshake.
    ASSERT_TRUE(UseProcessSettings("https://server.test/"));
    TSSLSocket plain;
    AimAt(plain, server.Port());
    EXPECT_EQ(plain.Connect(), 0);
    plain.Close();
    emptyFolder();
    // Process settings are read at each handshake, so the empty folder now makes the server
    // untrusted.
    EXPECT_NE(plain.Connect(), 0);
    EXPECT_EQ(plain.Verdict(), SSLErrorUntrusted);
    restoreFolder();
    SetSSLServerURL("");
    SetSSLCADir("");
}

/// A raw server that sends `bytes` to its first connection and then closes, or keeps silent.
class TRawServer {
public:
    TRawServer(std::string bytes, bool close) {
        // Listening starts in the constructor, so Port is valid before the thread accepts.
        port_ = listener_.Listen();
        thread_ = std::thread([this, bytes, close] {
            TTunnelProxySocket socket;
            if (!listener_.Accept(socket, std::chrono::seconds(10))) {
                return;
            }
            // An empty bytes string sends nothing, so close true means an immediate close and
            // close false means a silent peer.
            if (!bytes.empty()) {
                socket.Send(bytes);
            }
            if (close) {
                socket.Close();
                return;
            }
            char buffer[4096];
            socket.Timeout = std::chrono::seconds(10);
            // Drains until the client goes away or 10 seconds pass, keeping the connection silent
            // but open.
            while (socket.Receive(buffer, sizeof buffer) > 0) {
            }
        });
    }
    // Joining blocks until the thread ends; the silent case ends when the client closes or the
    // 10-second timeout passes.
    ~TRawServer() { thread_.join(); }
    unsigned short Port() const { return port_; }

private:
    TTcpListener listener_;
    unsigned short port_ = 0;
    std::thread thread_;
};

TEST_F(TLSTest, BadPeersEndWithinTheDeadline) {
    struct Case {
        const char* Name;
        std::string Bytes;
        bool Close;
        std::uint16_t Error;
    };
    // Bytes and Close set how the peer misbehaves. Every row that closes is expected to abort; the
    // silent one is expected to time out.
    const Case cases[] = {
        {"truncated handshake", std::string("\x16\x03\x03\x00\x40\x02\x00\x00", 8), true,
         SocketErrorAborted},
        {"garbage", "HTTP/1.0 400 Bad Request\r\n\r\n", true, SocketErrorAborted},
        {"closes at once", "", true, SocketErrorAborted},
        {"never answers", "", false, SocketErrorTimedOut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        TRawServer server(c.Bytes, c.Close);
        TSSLSocket socket;
        std::uint16_t event = 0;
        socket.OnSSLSessionConnected = [&](TTunnelProxySocket&, std::uint16_t e) { event = e; };
        AimAt(socket, server.Port());
        // A short timeout, so the silent peer times out well within the 3-second bound checked
        // below.
        socket.Timeout = std::chrono::milliseconds(500);
        socket.SetConnectionSettings(Settings("https://server.test/"));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(socket.Connect(), c.Error);
        // The TLS connected event carries the same error code as Connect's result.
        EXPECT_EQ(event, c.Error);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(socket.State(), wsClosed);
        socket.Abort();
    }
}

TEST_F(TLSTest, RefusedAndUnresolvableConnections) {
    TTcpListener listener;
    unsigned short port = listener.Listen();
    listener.Close();
    TSSLSocket socket;
    socket.AutoSSL = true;
    socket.Addr = "server.test";
    std::uint16_t plain = 0, tls = 0;
    socket.OnSessionConnected = [&](TTunnelProxySocket&, std::uint16_t e) { plain = e; };
    socket.OnSSLSessionConnected = [&](TTunnelProxySocket&, std::uint16_t e) { tls = e; };
    {
        // Nobody listens on a port just released.
        TTcpListener gone;
        // The port is bound and then released when gone leaves scope, so connecting to it is
        // refused.
        port = gone.Listen();
    }
    socket.Port = std::to_string(port);
    // A refused connect reports the same code through Connect, the plain session event and the TLS
    // event.
    EXPECT_EQ(socket.Connect(), SocketErrorRefused);
    EXPECT_EQ(plain, SocketErrorRefused);
    EXPECT_EQ(tls, SocketErrorRefused);
    socket.Addr = "no-such-host.invalid";
    // An unresolvable host throws instead of returning a code, and the message starts with
    // "connect: ".
    EXPECT_THROW(
        try { socket.Connect(); } catch (const ESocketException& e) {
            EXPECT_EQ(std::string(e.what()).rfind("connect: ", 0), 0u) << e.what();
            throw;
        },
        ESocketException);
}

} // namespace
} // namespace eqir
