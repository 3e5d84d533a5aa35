// Figures of the TLS client: 1,000 POSTs of 100,000 bytes on one kept-alive TLS 1.3
// connection (MB/s, 10^6 bytes per second, and the client thread's CPU time), the same through
// the scripted CONNECT tunnel, and new connections with a client certificate per second
// against `openssl s_server`, beside `openssl s_time -new` on the same server.

#include "net/http_client.h"
#include "support/crypto/openssl_server.h"
#include "support/net/scripted_proxy.h"
#include "support/net/test_pki.h"
#include "support/net/test_servers.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>

using namespace eqir;

namespace {

constexpr int Posts = 1000;
constexpr std::size_t PostSize = 100000;
// ConnectSeconds bounds both the client's own connection loop and `openssl s_time -time`, so the
// two connection rates are measured over the same stretch of time.
constexpr int ConnectSeconds = 5;

// Counts only the calling thread's processor time, so work done by the server, the proxy or any
// other thread or process stays out of the figure.
double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Each call builds a fresh context; the server's certificate is checked against the CA
// certificates exported into `caFolder`.
TSSLConnectionSettings Settings(const std::string& url, const std::string& caFolder) {
    TSSLConnectionSettings settings;
    settings.Context = std::make_shared<TSSLContext>(SSLv23);
    settings.ServerURL = url;
    settings.CADir = caFolder;
    return settings;
}

/// MB/s of the POSTs; the client's CPU seconds in `cpu`.
double PostRate(unsigned short port, const std::string& caFolder, unsigned short proxyPort,
                double& cpu, std::string& version) {
    THttpSCli client;
    client.URL = "https://server.test:" + std::to_string(port) + "/zaze";
    client.Connection = "Keep-Alive";
    client.CtrlSocket().SetConnectionSettings(Settings(client.URL, caFolder));
    // A proxy port of 0 means a direct connection; any other port sends the connection through a
    // CONNECT tunnel to proxy.test on that port.
    if (proxyPort != 0) {
        client.CtrlSocket().SetTunnelProxyServer("proxy.test");
        client.CtrlSocket().SetTunnelProxyPort(std::to_string(proxyPort));
    }
    const std::string body(PostSize, 'x');
    // Ten untimed POSTs open the connection and finish the handshake before the clock starts;
    // their status codes are not checked.
    for (int i = 0; i < 10; ++i) {
        client.Post(body);
    }
    // Read after the warm-up, once a connection has been negotiated; the caller prints it in the
    // result line.
    version = client.CtrlSocket().NegotiatedVersion();
    const double cpuStart = ThreadCpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    // Any status other than 200 ends the whole program, so a figure is printed only when all 1,000
    // POSTs succeeded.
    for (int i = 0; i < Posts; ++i) {
        if (client.Post(body) != 200) {
            std::fprintf(stderr, "POST failed\n");
            std::exit(1);
        }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cpu = ThreadCpuSeconds() - cpuStart;
    // 1,000 × 100,000 bytes is 10^8 bytes, so the rate is 100 divided by the seconds: 2 s gives
    // 50.0 MB/s.
    return static_cast<double>(Posts) * PostSize / 1e6 / seconds;
}

double ConnectionsPerSecond(unsigned short port, const std::string& caFolder,
                            const test::TLoadedCredentials& client) {
    auto settings = Settings("https://server.test/", caFolder);
    settings.Client = {client.Certificate, client.Key, false};
    int count = 0;
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(ConnectSeconds);
    // Each pass builds a new socket and does a full connect and close; the last pass may end after
    // the deadline, which is why the rate divides by the measured time and not by ConnectSeconds.
    while (std::chrono::steady_clock::now() < end) {
        TSSLSocket socket;
        socket.Addr = "server.test";
        socket.Port = std::to_string(port);
        socket.AutoSSL = true;
        socket.SetConnectionSettings(settings);
        // One failed connection ends the program after printing OpenSSL's error text.
        if (socket.Connect() != 0) {
            std::fprintf(stderr, "connect failed: %s\n", socket.OpenSSLErrors().c_str());
            std::exit(1);
        }
        socket.Close();
        ++count;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return count / seconds;
}

double STimeRate(unsigned short port, const test::TCertificateFiles& client) {
    // s_time connects to the loopback address directly and uses the same client certificate and
    // key files as our own loop.
    const std::string out = test::ProgramOutput(
        {"openssl", "s_time", "-connect", "127.0.0.1:" + std::to_string(port), "-new", "-time",
         std::to_string(ConnectSeconds), "-cert", client.Certificate, "-key", client.Key});
    std::smatch m;
    // When the summary line is missing, the output is printed and 0 is returned; main then prints
    // 0% instead of dividing by it.
    if (!std::regex_search(out, m, std::regex(R"((\d+) connections in (\d+) real seconds)"))) {
        std::fprintf(stderr, "s_time: %s\n", out.c_str());
        return 0;
    }
    // For example, "5000 connections in 5 real seconds" gives 1000 connections per second.
    return std::stod(m[1]) / std::stod(m[2]);
}

} // namespace

int main() {
    // server.test and proxy.test have to resolve to the loopback address, because the certificates
    // and the URLs use those names.
    test::MapTestHostsToLoopback();
    test::TempDir dir;
    test::TTestPKI pki(dir.File("pki"));
    const std::string caFolder = dir.File("cadir");
    pki.ExportCADer(caFolder);
    // The server certificate carries server.test as its name; the client certificate has no names.
    const auto serverFiles = pki.Issue("server", "server.test", {"server.test"});
    const auto clientFiles = pki.Issue("client", "Bench Client", {});

    test::TTestHttpServer server(&serverFiles);
    double cpu = 0;
    std::string version;
    // `cpu` and `version` are overwritten by the tunnelled run below, so they are printed before
    // that run starts.
    const double direct = PostRate(server.Port(), caFolder, 0, cpu, version);
    std::printf("POST %d x %zu bytes, one kept-alive %s connection: %.1f MB/s "
                "(client thread CPU %.2f s, %.1f MB/s per CPU second)\n",
                Posts, PostSize, version.c_str(), direct, cpu, Posts * PostSize / 1e6 / cpu);

    // The scripted proxy answers the CONNECT with 200 and then relays bytes to the test server's
    // port.
    test::TScriptedProxy proxy(
        {{test::TProxyExchange{{"HTTP/1.0 200 Connection established\r\n\r\n"},
                               test::TProxyExchange::Relay}}},
        server.Port());
    const double tunnelled = PostRate(server.Port(), caFolder, proxy.Port(), cpu, version);
    std::printf("The same through the scripted tunnel: %.1f MB/s (%.0f%% of direct)\n", tunnelled,
                100 * tunnelled / direct);

    // `-Verify 1` makes s_server require a client certificate and check it against the test CA.
    test::TOpenSslServer sserver({"-cert", serverFiles.Certificate, "-key", serverFiles.Key,
                                  "-Verify", "1", "-CAfile", pki.CA().Certificate},
                                 dir.File("s_server.log"));
    const auto client = test::LoadPem(clientFiles);
    const double ours =
        ConnectionsPerSecond(static_cast<unsigned short>(sserver.Port()), caFolder, client);
    const double stime = STimeRate(static_cast<unsigned short>(sserver.Port()), clientFiles);
    std::printf("New connections with a client certificate: %.0f/s; openssl s_time -new: %.0f/s "
                "(%.0f%%)\n",
                ours, stime, stime > 0 ? 100 * ours / stime : 0.0);
    return 0;
}
