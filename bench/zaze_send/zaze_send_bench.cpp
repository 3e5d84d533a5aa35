// A WASP sent to the fake office over TLS 1.3 with a client certificate: 1, 10 and 100 MB at
// the default block size and 100 MB at 1,000,000, beside curl POSTing the same bytes to the
// office's "/sink" in the same run; the same send through squid, in turns with the direct one;
// and new connections with the client certificate beside `openssl s_time -new` against the
// same office, in turns; and the main window's sign-and-send of one application through the
// real program beside `openssl cms -sign` and one transaction; and what the database's record of
// a transmission adds to a send (its commit before the first byte and after the outcome) on the
// embedded database; and the server's lease: its renewal and a claim its live lease refuses,
// embedded and through a private Firebird server. Parts can be named on the command line:
// sizes, squid, connections, mainwindow, record, lease.

#include "parts.h"
#include "main_window_send.h"
#include "filing/transmission/ledger/send_record_receipt.h"
#include "filing/transmission/ledger/send_record.h"
#include "filing/transmission/ledger/receipt_store.h"
#include "filing/transmission/ledger/send_record_run.h"
#include "filing/transmission/zaze_protocol.h"
#include "foundation/sha1.h"
#include "net/http_client.h"
#include "net/ssl_socket.h"
#include "data/database_setup.h"
#include "data/local_data_set.h"
#include "support/database/firebird_server.h"
#include "support/database/test_database.h"
#include "support/filing/fake_office_process.h"
#include "support/net/squid_proxy.h"
#include "support/net/test_pki.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include "best_seconds.h"
#include "pattern_file.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using namespace eqir;

constexpr const char* P12Password = "bench-secret";
constexpr int NewConnections = 100;

void Check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "bench_zaze_send: %s failed\n", what.c_str());
        std::exit(1);
    }
}

struct TBench {
    test::TempDir dir;
    test::TTestPKI pki{dir.File("pki")};
    test::TCertificateFiles server, client;
    std::string p12;

    TBench() {
        test::MapTestHostsToLoopback();
        pki.ExportCADer(dir.File("cadir"));
        server = pki.Issue("office", "localhost", {"localhost", "server.test"});
        test::TCertificateRequest request;
        request.Name = "client";
        request.CommonName = "Bench Client";
        request.Rsa = true;
        client = pki.Issue(request);
        p12 = pki.MakePkcs12(client, P12Password);
        bench::WritePatternFile(dir.File("header.sg1"), 4096);
    }
    /// The office program's switches: TLS 1.3, client certificates asked, a 20000-byte
    /// receipt; it counts the WASP's bytes without keeping them.
    std::vector<std::string> Switches() {
        std::ofstream(dir.File("receipt.bin")) << std::string(20000, 'r');
        return {"--cert",   server.Certificate, "--key",        server.Key,
                "--client-ca", pki.CA().Certificate, "--tls-max", "1.3",
                "--block-size", std::to_string(64u << 20), "--receipt", dir.File("receipt.bin"),
                "--no-keep"};
    }
    double Send(const test::TFakeOfficeProcess& office, const std::string& blob, int blockSize,
                const std::string& host = "localhost", unsigned short proxy = 0, int runs = 3) {
        return bench::BestSeconds(
            [&] {
                Te3_EFIProtocol zaze;
                zaze.SetServerURL(office.URL(host));
                zaze.SSLCADir = dir.File("cadir");
                zaze.HeaderFile = dir.File("header.sg1");
                zaze.SetBlobFile(blob);
                zaze.ReceiptFile = dir.File("receipt.p7");
                zaze.BlockSize = blockSize;
                zaze.SoftwareSecurity = true;
                zaze.SoftwareKeyFileName = p12;
                zaze.SecurityPassword.Assign(P12Password);
                zaze.EnterSecurityPassword = true;
                zaze.SetKeepAlive(true);
                zaze.HTTPVersion = "1.1";
                if (proxy != 0) {
                    zaze.TunnelProxyServer = "127.0.0.1";
                    zaze.TunnelProxyPort = std::to_string(proxy);
                    zaze.TunnelProxyUsercode = "alice";
                    zaze.TunnelProxyPassword = "wonderland";
                }
                zaze.Execute();
                Check(zaze.Error == 0, "send: " + zaze.LastMsg);
            },
            runs);
    }
    /// curl POSTing the file to "/sink"; with `proxy`, through that squid (Basic).
    double Curl(const test::TFakeOfficeProcess& office, const std::string& blob, int runs = 3,
                unsigned short proxy = 0) {
        std::vector<std::string> args = {"curl",          "-s",      "-o", "/dev/null",
                                         "--data-binary", "@" + blob};
        args.insert(args.end(), {"--cacert", pki.CA().Certificate, "--cert", client.Certificate,
                                 "--key", client.Key});
        if (proxy != 0) {
            args.insert(args.end(), {"-x", "http://127.0.0.1:" + std::to_string(proxy),
                                     "--proxy-user", "alice:wonderland"});
        }
        args.push_back("https://" + std::string(proxy != 0 ? "server.test" : "localhost") + ":" +
                       std::to_string(office.Port()) + "/sink");
        return bench::BestSeconds([&] { test::RunProgram(args); }, runs);
    }
};

/// Connections a `openssl s_time -new` run made, per second of its own wall-clock time (its
/// printed rate is per second of its user CPU, which leaves out every wait).
double STimeRate(const TBench& b, unsigned short port, int seconds, std::string& line) {
    std::string out;
    const auto start = std::chrono::steady_clock::now();
    test::RunProgramOutput({"openssl", "s_time", "-connect", "localhost:" + std::to_string(port),
                            "-new", "-time", std::to_string(seconds), "-cert", b.client.Certificate,
                            "-key", b.client.Key, "-CAfile", b.pki.CA().Certificate},
                           out);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const auto at = out.find(" connections in ");
    if (at == std::string::npos) {
        line = "no figure";
        return 0;
    }
    const auto begin = out.rfind('\n', at) + 1;
    line = out.substr(begin, out.find('\n', at) - begin);
    return std::stod(out.substr(begin, at - begin)) / took.count();
}

struct TSpread {
    double Median = 0, Min = 0, Max = 0;
};

TSpread SpreadOf(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return {values[values.size() / 2], values.front(), values.back()};
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// Ours and curl in turns at each size (and at BlockSize 1,000,000 for 100 MB), medians and
/// spread; curl's last run leaves the 100 MB body in the office's sink.
void Sizes(TBench& b, const test::TFakeOfficeProcess& office, int turns) {
    for (std::size_t mb : {1u, 10u, 100u}) {
        const std::string blob = b.dir.File("blob-" + std::to_string(mb) + ".zg1");
        bench::WritePatternFile(blob, mb * 1000000);
        std::vector<double> ours, large, curl;
        for (int turn = 0; turn < turns; ++turn) {
            ours.push_back(b.Send(office, blob, 100000, "localhost", 0, 1));
            if (mb == 100)
                large.push_back(b.Send(office, blob, 1000000, "localhost", 0, 1));
            curl.push_back(b.Curl(office, blob, 1));
        }
        const TSpread o = SpreadOf(ours), c = SpreadOf(curl);
        std::printf("%3zu MB, %d turns: ZAZE median %.3f s (%.3f-%.3f; %.0f MB/s), curl to /sink "
                    "median %.3f s (%.3f-%.3f); ratio of medians %.2f\n",
                    mb, turns, o.Median, o.Min, o.Max, mb / o.Median, c.Median, c.Min, c.Max,
                    o.Median / c.Median);
        if (mb == 100) {
            const TSpread l = SpreadOf(large);
            std::printf("100 MB at BlockSize 1,000,000: median %.3f s (%.3f-%.3f; %.0f MB/s); "
                        "ratio to curl's median %.2f\n",
                        l.Median, l.Min, l.Max, mb / l.Median, l.Median / c.Median);
        }
    }
}

/// Direct and through squid in turns, so a change of the machine's load between them does not
/// pass for the proxy's cost; the median of each and of the turns' ratios.
void Squid(TBench& b, const test::TFakeOfficeProcess& office, int turns) {
    if (!test::TSquidProxy::Available()) {
        std::printf("squid: not installed, no figure\n");
        return;
    }
    const std::string blob = b.dir.File("blob-100.zg1");
    if (!std::filesystem::exists(blob))
        bench::WritePatternFile(blob, 100 * 1000000);
    test::TSquidProxy::TOptions options;
    test::TSquidProxy squid(b.dir.File("squid"), options);
    b.Send(office, blob, 1000000, "server.test", squid.Port(), 1); // squid's first start-up
    // curl's one POST of the same bytes, direct and through the same squid: the proxy's own
    // cost for the bytes, without the protocol's turns.
    std::vector<double> direct, proxied, ratios, curlDirect, curlProxied;
    for (int i = 0; i < turns; ++i) {
        direct.push_back(b.Send(office, blob, 1000000, "localhost", 0, 1));
        proxied.push_back(b.Send(office, blob, 1000000, "server.test", squid.Port(), 1));
        ratios.push_back(direct.back() / proxied.back());
        curlDirect.push_back(b.Curl(office, blob, 1));
        curlProxied.push_back(b.Curl(office, blob, 1, squid.Port()));
        std::printf("  100 MB direct %.3f s, through squid %.3f s; curl %.3f s and %.3f s\n",
                    direct.back(), proxied.back(), curlDirect.back(), curlProxied.back());
    }
    // squid logs a tunnel when it closes: the last one may come a moment after the send.
    std::size_t tunnels = 0;
    for (int look = 0; look < 40 && tunnels < 2 * static_cast<std::size_t>(turns) + 1; ++look) {
        if (look > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string log = squid.AccessLog();
        tunnels = 0;
        for (auto at = log.find("TCP_TUNNEL/200"); at != std::string::npos;
             at = log.find("TCP_TUNNEL/200", at + 1))
            ++tunnels;
    }
    const TSpread d = SpreadOf(direct), p = SpreadOf(proxied), r = SpreadOf(ratios);
    std::printf("100 MB at BlockSize 1,000,000 through squid, %d turns: median %.3f s "
                "(%.3f-%.3f) against %.3f s direct (%.3f-%.3f); %.0f%% of direct by medians "
                "(turns %.0f-%.0f%%, median turn %.0f%%; limit 85%%); %zu tunnels for %d sends "
                "and %d curl posts\n",
                turns, p.Median, p.Min, p.Max, d.Median, d.Min, d.Max, 100.0 * d.Median / p.Median,
                100.0 * r.Min, 100.0 * r.Max, 100.0 * r.Median, tunnels, turns + 1, turns);
    const TSpread cd = SpreadOf(curlDirect), cp = SpreadOf(curlProxied);
    std::printf("curl to /sink through squid: median %.3f s (%.3f-%.3f) against %.3f s direct "
                "(%.3f-%.3f); %.0f%% of direct by medians\n",
                cp.Median, cp.Min, cp.Max, cd.Median, cd.Min, cd.Max,
                100.0 * cd.Median / cp.Median);
}

/// New connections with the client certificate to an office of their own: our handshake
/// alone and `openssl s_time -new` in turns (medians and spread), then ours with one POST each.
void Connections(TBench& b, int turns) {
    std::filesystem::create_directories(b.dir.File("office-2"));
    test::TFakeOfficeProcess fresh(b.Switches(), b.dir.File("office-2"));
    TSSLConnectionSettings settings = TSSLConnectionSettings::FromProcess();
    settings.Context = std::make_shared<TSSLContext>(SSLv23);
    settings.ServerURL = "https://localhost:" + std::to_string(fresh.Port()) + "/sink";
    settings.CADir = b.dir.File("cadir");
    const auto loaded = test::LoadPem(b.client);
    settings.Client.Certificate = loaded.Certificate;
    settings.Client.Key = loaded.Key;
    TSSLSocket socket;
    socket.Addr = "localhost";
    socket.Port = std::to_string(fresh.Port());
    socket.AutoSSL = true;
    socket.SetConnectionSettings(settings);
    std::vector<double> ours, theirs, ratios, closing;
    std::string line;
    for (int turn = 0; turn < turns; ++turn) {
        const auto start = std::chrono::steady_clock::now();
        double closeSeconds = 0;
        for (int i = 0; i < NewConnections; ++i) {
            Check(socket.Connect() == 0, "new connection");
            const auto close = std::chrono::steady_clock::now();
            socket.Close();
            closeSeconds += SecondsSince(close);
        }
        ours.push_back(NewConnections / SecondsSince(start));
        closing.push_back(closeSeconds * 1000 / NewConnections);
        theirs.push_back(STimeRate(b, fresh.Port(), 2, line));
        Check(theirs.back() > 0, "openssl s_time: " + line);
        ratios.push_back(ours.back() / theirs.back());
    }
    THttpSCli client;
    client.URL = settings.ServerURL;
    client.CtrlSocket().SetConnectionSettings(settings);
    const double posts = bench::BestSeconds([&] {
        for (int i = 0; i < NewConnections; ++i) {
            Check(client.Post("x") == 200, "new connection");
            client.Close();
        }
    });
    const TSpread o = SpreadOf(ours), t = SpreadOf(theirs), r = SpreadOf(ratios);
    std::printf("New connections with a client certificate, %d turns: ours median %.0f/s "
                "(%.0f-%.0f, handshake), %.0f/s with one POST each (best of 3); openssl s_time "
                "-new median %.0f/s of wall-clock time (%.0f-%.0f; last: \"%s\"); ratio of "
                "medians %.2f (turns %.2f-%.2f; limit 0.70); our close %.2f ms a connection\n",
                turns, o.Median, o.Min, o.Max, NewConnections / posts, t.Median, t.Min, t.Max,
                line.c_str(), o.Median / t.Median, r.Min, r.Max, SpreadOf(closing).Median);
}

/// The record's claim and outcome of one send, each committed, on the embedded database.
void Record(int turns, bool forcedWrites) {
    test::TempDir dir;
    const std::string path = dir.File("record.fdb");
    Check(CreateDatabaseIfMissing(path, test::TestLogin(), forcedWrites), "the database");
    auto db = test::ConnectTestDatabase(path);
    const std::string digest(64, 'a');
    // A receipt of a usual size: the signed file, its document and its PDF.
    TReceiptFiles receipt;
    receipt.Rpt = dir.Write("pkg.rpt", std::string(8 * 1024, 'r'));
    receipt.Document = dir.Write("xmit-receipt.xml", std::string(1024, 'x'));
    receipt.Pdf = dir.Write("receipt.pdf", std::string(32 * 1024, 'p'));
    const std::string receiptDigest = ReceiptDigest(*receipt.Rpt);
    std::vector<double> took, received;
    for (int i = 0; i < turns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        Check(ClaimSendRecord(*db, 90, digest, "bench (1)").Claim == TSendRecordClaim::Claimed,
              "the record's claim");
        SetSendRecordOutcome(*db, 90, i % 2 ? SendRecordFiled : SendRecordFailed);
        took.push_back(SecondsSince(start));
    }
    // A send whose receipt came: the claim, the receipt committed with the record, the store's
    // own transaction closing the record (it commits anyway), the outcome.
    for (int i = 0; i < turns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        Check(ClaimSendRecord(*db, 90, digest, "bench (1)").Claim == TSendRecordClaim::Claimed,
              "the record's claim");
        std::string error;
        Check(CommitReceivedReceipt(*db, 90, receipt, error), "the receipt's commit");
        db->StartTransaction();
        // The store closes the record with the digest of the receipt it stored.
        CloseSendRecordIn(*db, 90, receiptDigest);
        db->Commit();
        SetSendRecordOutcome(*db, 90, SendRecordFiled);
        received.push_back(SecondsSince(start));
    }
    // Beside it, the floor: two bare one-row updates, each committed, on the same database.
    std::vector<double> bare;
    for (int i = 0; i < turns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        for (int commit = 0; commit < 2; ++commit)
            Check(db->ExecSQL("UPDATE SENDRECORD SET STATE = STATE WHERE FORMID = 90"),
                  "a bare update");
        bare.push_back(SecondsSince(start));
    }
    const TSpread r = SpreadOf(took), f = SpreadOf(bare), g = SpreadOf(received);
    std::printf("The record of a transmission (claim and outcome, two commits), embedded database, "
                "forced writes %s, %d turns: median %.2f ms (%.2f-%.2f); two bare committed "
                "updates median %.2f ms (%.2f-%.2f); with its 41 KiB receipt committed and the "
                "record closed by the store, median %.2f ms (%.2f-%.2f)\n",
                forcedWrites ? "on" : "off", turns, r.Median * 1000, r.Min * 1000, r.Max * 1000,
                f.Median * 1000, f.Min * 1000, f.Max * 1000, g.Median * 1000, g.Min * 1000,
                g.Max * 1000);
}

/// The lease's renewal (one committed write) and a claim of a record "transmitting" whose
/// sender's lease lives (refused, nothing written), on `db`.
void LeaseOn(TLocalDataSet& db, const char* where, int turns) {
    Check(db.ExecSQL("INSERT INTO SERVERLEASE (LEASEID, SENDER, LEASECONN, RENEWED) VALUES "
                     "('LEASE-B', 'other-host:/srv/other/', CURRENT_CONNECTION, "
                     "CURRENT_TIMESTAMP)"),
          "the other server's lease");
    Check(db.ExecSQL("INSERT INTO SENDRECORD (FORMID, PKGDIGEST, SENDER, SENDERUSER, SENDERCONN, "
                     "SENDERLEASE, RUNTOKEN, STARTED, STATE) VALUES (91, 'd', "
                     "'other-host:/srv/other/', 'B (7)', 999999, 'LEASE-B', 'RUN-B', "
                     "CURRENT_TIMESTAMP, 'transmitting')"),
          "the other server's record");
    db.Commit();
    std::vector<double> renewals, claims;
    for (int i = 0; i < turns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        RenewServerLease(db.Attachment(), "bench-host:/srv/bench/");
        renewals.push_back(SecondsSince(start));
    }
    for (int i = 0; i < turns; ++i) {
        const auto start = std::chrono::steady_clock::now();
        Check(ClaimSendRecord(db, 91, "d", "bench (1)").Claim == TSendRecordClaim::Refused,
              "the refused claim");
        claims.push_back(SecondsSince(start));
    }
    const TSpread r = SpreadOf(renewals), c = SpreadOf(claims);
    std::printf("The server's lease, %s, %d turns: a renewal median %.2f ms (%.2f-%.2f); a claim "
                "its live lease refuses median %.2f ms (%.2f-%.2f)\n",
                where, turns, r.Median * 1000, r.Min * 1000, r.Max * 1000, c.Median * 1000,
                c.Min * 1000, c.Max * 1000);
}

void Lease(int turns) {
    test::TempDir dir;
    {
        const std::string path = dir.File("lease.fdb");
        Check(CreateDatabaseIfMissing(path, test::TestLogin(), true), "the database");
        LeaseOn(*test::ConnectTestDatabase(path), "embedded database, forced writes on", turns);
    }
    test::PrivateFirebirdServer server;
    if (!server.Start()) {
        std::printf("The server's lease through a Firebird server: not measured (%s)\n",
                    server.Error().c_str());
        return;
    }
    const std::string file = dir.File("served.fdb");
    std::filesystem::copy_file(test::MakeTestDatabase(dir, "seed.fdb"), file);
    TLocalDataSet db(server.Login());
    db.DatabasePath = server.Name(file);
    Check(db.Connect(), "the served database");
    LeaseOn(db, "through a private Firebird server on loopback", turns);
}

} // namespace

int main(int argc, char** argv) {
    // Parts by name ("sizes", "squid", "connections", "mainwindow", "record", "lease"); none
    // named runs all.
    const auto wanted = [&](std::string_view part) { return eqir::bench::PartWanted(argc, argv, part); };
    TBench b;
    if (wanted("sizes") || wanted("squid")) {
        std::filesystem::create_directories(b.dir.File("office"));
        test::TFakeOfficeProcess office(b.Switches(), b.dir.File("office"));
        if (wanted("sizes"))
            Sizes(b, office, 3);
        if (wanted("squid"))
            Squid(b, office, 7);
        if (wanted("sizes")) {
            // The office saw the last curl body whole ("sink.txt" is written when it stops).
            office.Stop();
            Check(office.Sink() == SHA1FileHex(b.dir.File("blob-100.zg1")) + " 100000000",
                  "the office's copy of the sink");
        }
    }
    if (wanted("connections"))
        Connections(b, 5);
    if (wanted("mainwindow"))
        bench::MainWindowSend(5);
    if (wanted("record"))
        for (const bool forcedWrites : {false, true})
            Record(50, forcedWrites);
    if (wanted("lease"))
        Lease(200);
    return 0;
}
