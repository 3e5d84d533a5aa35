// The gateway's send in one run: the final signing of a 50 MB package with a PKCS#12
// certificate beside `zip -q -r` + `openssl dgst -sha1` + two `openssl cms -sign` of the same
// files; 200 send actions (the record synced to disk before each answer) with their p50/p99 and
// the disk named; those 200 small applications sent by the queue through the office program
// beside the transmission component sending the same files in a loop; and 1,000 records found
// at start up to their first transmission.

#include "parts.h"
#include "best_seconds.h"
#include "crypto/pkcs11_module.h"
#include "data/db_files.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "filing/transmission/zaze_protocol.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "foundation/mini_zip.h"
#include "gateway/actions/gateway_services.h"
#include "gateway/sending/pms_prepare.h"
#include "gateway/sending/pms_send.h"
#include "gateway/sending/pms_send_queue.h"
#include "gateway/session/pms_session.h"
#include "gateway/support/gateway_seed.h"
#include "pattern_file.h"
#include "program_root.h"
#include "server/session/login_throttle.h"
#include "support/crypto/softhsm_tokens.h"
#include "support/database/test_database.h"
#include "support/database/test_forms.h"
#include "support/filing/fake_office_process.h"
#include "support/net/test_pki.h"
#include "support/receipt_builder.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace eqir {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Password that protects the PKCS#12 file made from the signer certificate; it is also written
// into the server config as PmsSoftPwd and used by the bare transmission sends.
constexpr const char* P12Password = "bench-secret";
// PIN of the softhsm2 token; it is set when the token is initialised and written into the config
// as Pin when signing switches to mode 1.
constexpr const char* Pin = "bench-pin-1357";
// Number of applications sent in the sends part: 200 forms are inserted, queued, sent and then
// counted with status 'C'.
constexpr int Sends = 200;
// Sends are split into this many equal rounds; with 200 sends and 4 rounds, each round covers 50
// forms.
constexpr int Rounds = 4;

// Any failed step ends the whole run with exit code 1, so a result is only printed when every
// earlier step worked.
void Check(bool ok, const std::string& what) {
    if (!ok) {
        std::fprintf(stderr, "bench_gateway_send: %s failed\n", what.c_str());
        std::exit(1);
    }
}

double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the vector by value, so sorting leaves the caller's samples unchanged. Index is p times
// the count, clamped to the last element: with 200 values, p 0.5 picks index 100 and p 0.99 picks
// index 198.
double Percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<std::size_t>(p * static_cast<double>(values.size())))];
}

// Creates the parent folders first, so nested paths under the temp root can be written in one
// call.
void WriteAll(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Package header naming form type EP1001; it is written beside both the large and the small
// packages.
const char* Header = "<?xml version=\"1.0\"?><pkgheader lang=\"en\"><wad-message-digest>none</wad-message-digest>"
                     "<application-software><software-name>Filer</software-name><software-version>4.1"
                     "</software-version><software-message>formType=EP1001</software-message>"
                     "</application-software></pkgheader>";

/// A program root with a demo database, the form type EP1001 filed at the office, the PKCS#12
/// signing and client certificate and the office's CA.
struct TBench {
    // The order matters: the folders and program path come before the config and gateway, and the
    // config names the CA folder, the demo database and the PKCS#12 file made just above it.
    TBench() {
        // Writing empty .keep files is what creates the bin, log and data/temp folders under the
        // root.
        for (const char* keep : {"bin/.keep", "log/.keep", "data/temp/.keep"})
            root.Write(keep, "");
        OverrideProgramPath(root.File("bin/eqir3-server"));
        DefaultLogger().SetFileName(root.File("log/default.log"));
        test::MapTestHostsToLoopback();
        pki.ExportCADer(root.File("cadir"));
        // The office server certificate is issued for localhost; the hosts were mapped to loopback
        // just before this.
        officeFiles = pki.Issue("office", "localhost", {"localhost"});
        test::TCertificateRequest request;
        request.Name = "signer";
        request.CommonName = "Gateway Signer";
        request.Rsa = true;
        // An RSA signer certificate; PreparePackage signs with it from the PKCS#12 file, and
        // openssl cms uses its certificate and key files directly.
        signer = pki.Issue(request);
        p12 = pki.MakePkcs12(signer, P12Password);
        receiptSigner = pki.Issue("receipt-signer", "Office Signer", {});
        demo = test::MakeTestDatabase(root, "demo.fdb");
        // Form config that activates EP1001; its path goes into the server config under the eQIR
        // Applications section.
        const std::string formIni = root.Write("config/forms/app.ini", "[General]\nActivated=1\nFormCode=EP1001\n"
                                                                       "FormType210=EP1001\nLocalize=1\nFormType=1\n");
        const TDatabaseLogin login = test::TestLogin();
        // PmsMode=2 selects the PKCS#12 soft certificate; FinalSigning later replaces exactly this
        // text to switch to the token.
        root.Write("config/eqir3-server.conf",
                   "[Location]\nCADir=" + root.File("cadir") + "\nDataBaseDemo=" + demo + "\nDataBaseProduction=" +
                       root.File("production.fdb") + "\n[Database]\nUserName=" + login.UserName +
                       "\nPassword=" + login.Password + "\n[PMS]\nPmsMode=2\nPmsSoftCertLoc=" + p12 +
                       "\nPmsSoftPwd=" + P12Password + "\n[eQIR Applications]\nEP1001=" + formIni + "\n");
        log.SetFileName(root.File("log/server.log"));
        gateway = MakeGateway(SystemClock(), throttle, &log);
        db = test::ConnectTestDatabase(demo);
        // Adds the EP1001 procedure to the demo database before any form or session uses it.
        test::InsertProcedure(*db, 1, 1, 1, "EP1001");
    }
    ~TBench() {
        // The database connection is closed before the program path override is cleared; the temp
        // root is a member, so it is destroyed after this body runs.
        db.reset();
        OverrideProgramPath({});
    }

    /// A gateway session of the demo database, its request `action`.
    std::unique_ptr<TPMSSOAPServerUser> Session(const std::string& action) {
        // Each session shares the bench's gateway and message parser and connects to the demo
        // database on its own.
        auto session = std::make_unique<TPMSSOAPServerUser>(*gateway, message);
        session->Database.DatabasePath = demo;
        Check(session->Database.Connect(), "connect");
        // The action element is wrapped in a request for user anna in English; the user ID is set
        // separately below.
        session->Request.Load("<r user_name=\"anna\" language=\"en\">" + action + "</r>");
        session->UserID = "10001";
        return session;
    }

    // Registers the filing server for EP1001: a lookup table 301, a query that reads its items as
    // CODE, PServer and DServer, and one item whose PServer and DServer are both the given URL.
    void InsertFilingServer(const std::string& url) {
        Check(db->ExecSQL("INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (301, 'fmFilO', "
                          "'2000-01-01', '2100-01-01')"),
              "fmFilO");
        Check(db->ExecSQL("INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, DATEE) "
                          "VALUES (301, 301, 'Filing options', 'SELECT TICODE AS CODE, TINAME AS PServer, TIVALUE1 "
                          "AS DServer FROM TABLEITEM WHERE ID_TABLENAME = 301 ORDER BY TICODE', '2000-01-01', "
                          "'2100-01-01')"),
              "fmFilO query");
        Check(db->ExecSQL("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, TIVALUE1) VALUES (1, "
                          "301, 'EP1001', :P, :D)",
                          {{"P", Variant(url)}, {"D", Variant(url)}}),
              "fmFilO row");
    }

    test::TempDir root;
    test::TTestPKI pki{root.File("pki"), "Bench CA"};
    test::TCertificateFiles officeFiles, signer, receiptSigner;
    std::string p12, demo;
    TLoginThrottle throttle;
    TApplicationLogger log;
    std::shared_ptr<TPMSGateway> gateway;
    Te3SOAPParser message;
    std::unique_ptr<TLocalDataSet> db;
};

// ---------------------------------------------------------------- final signing

void FinalSigning(TBench& bench) {
    const std::string files = bench.root.File("big");
    fs::create_directories(files);
    bench::WritePatternFile(files + "/a.pdf", 25 * 1000000);
    bench::WritePatternFile(files + "/b.tif", 25 * 1000000);
    WriteAll(files + "/pkgheader.xml", Header);
    WriteAll(files + "/request.xml", "<request/>");
    const std::string zip = bench.root.File("big.zip");
    Check(ZipFolder(zip, files, "*"), "big zip");

    const double ours = bench::BestSeconds([&] {
        auto session = bench.Session("<sign><application_id>1</application_id></sign>");
        const std::string work = session->GetWorkDir();
        // Copies into a fresh session work folder each time; copy_file would fail if package.zip
        // were already there.
        fs::copy_file(zip, work + "package.zip");
        fs::copy_file(files + "/pkgheader.xml", work + "pkgheader.xml");
        PreparePackage(*session, false);
        Check(fs::file_size(work + "package.zg1") > 50 * 1000000, "package signature");
    });

    const std::string cli = bench.root.File("cli");
    const double theirs = bench::BestSeconds([&] {
        fs::remove_all(cli);
        fs::create_directories(cli);
        // Runs zip from inside the folder, so paths in the archive are relative, like those in the
        // archive ZipFolder made.
        Check(test::RunProgram({"sh", "-c", "cd '" + files + "' && zip -q -r '" + cli + "/package.zip' ."}) == 0,
              "zip -q -r");
        Check(test::RunProgram({"openssl", "dgst", "-sha1", cli + "/package.zip"}) == 0, "openssl dgst");
        Check(test::RunProgram({"zip", "-q", "-j", cli + "/header.zip", files + "/pkgheader.xml"}) == 0, "zip header");
        // Signs both the header and the package archive; -nodetach embeds the content in each DER
        // .p7 output.
        for (const char* name : {"header", "package"})
            Check(test::RunProgram({"openssl", "cms", "-sign", "-binary", "-nodetach", "-noattr", "-outform", "DER",
                                    "-in", cli + "/" + name + ".zip", "-out", cli + "/" + name + ".p7", "-signer",
                                    bench.signer.Certificate, "-inkey", bench.signer.Key}) == 0,
                  "openssl cms -sign");
    });
    std::printf("final signing of a 50 MB package (PKCS#12): PreparePackage %.3f s; zip -q -r + openssl dgst + two "
                "openssl cms -sign %.3f s; ratio %.2f\n",
                ours, theirs, ours / theirs);

    // The same with the certificate on a softhsm2 token (mode 1).
    test::TSoftHsm hsm(bench.root.File("hsm"));
    hsm.InitToken("card", Pin);
    // The DER copy of the certificate is what is imported into the token.
    const std::string der = bench.signer.Certificate + ".der";
    Check(test::RunProgram({"openssl", "x509", "-in", bench.signer.Certificate, "-outform", "DER", "-out", der}) == 0,
          "certificate DER");
    // Certificate and key are imported under the same ID, which pairs them on the token.
    hsm.ImportCertificate("card", Pin, der, "4b455931", "cert");
    hsm.ImportPrivateKey("card", Pin, bench.signer.Key, "4b455931", "key");
    // Shuts down the current PKCS#11 state before switching to the softhsm2 module, so the next
    // signing loads that module.
    ShutdownPkcs11();
    Check(SetPkcs11ModuleName(test::SoftHsmModule()), "PKCS#11 module");
    const std::string conf = bench.root.Read("config/eqir3-server.conf");
    std::string card = conf;
    // Replaces the 9 characters of "PmsMode=2" with mode 1 and the PIN; the original text is kept
    // in conf and written back after the timing.
    card.replace(card.find("PmsMode=2"), 9, std::string("PmsMode=1\nPin=") + Pin);
    bench.root.Write("config/eqir3-server.conf", card);
    const double token = bench::BestSeconds([&] {
        auto session = bench.Session("<sign><application_id>1</application_id></sign>");
        const std::string work = session->GetWorkDir();
        fs::copy_file(zip, work + "package.zip");
        fs::copy_file(files + "/pkgheader.xml", work + "pkgheader.xml");
        PreparePackage(*session, false);
        Check(fs::file_size(work + "package.zg1") > 50 * 1000000, "token package signature");
    });
    bench.root.Write("config/eqir3-server.conf", conf);
    // Shuts PKCS#11 down again, so later parts do not keep the token loaded.
    ShutdownPkcs11();
    std::printf("final signing of a 50 MB package (softhsm2 token): PreparePackage %.3f s; ratio to the command "
                "line %.2f\n",
                token, token / theirs);
}

// ---------------------------------------------------------------- send answers and the queue

std::string DiskOf(const std::string& path) {
    // findmnt -T reports the source device and filesystem type of the mount that holds the path.
    std::string out = test::ProgramOutput({"findmnt", "-n", "-o", "SOURCE,FSTYPE", "-T", path});
    // Trailing newlines and spaces are trimmed; empty output becomes "unknown".
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out.empty() ? "unknown" : out;
}

void SendsAndQueue(TBench& bench) {
    // The receipt is signed by the receipt signer and written as DER; the fake office is pointed
    // at this file with --receipt.
    test::TReceiptBuilder receipts(bench.root.File("receipt"), bench.receiptSigner);
    WriteAll(bench.root.File("receipt.der"),
             receipts.Receipt({{"xmit-receipt.xml", "<doc-number>EP1</doc-number>"},
                               {"receipt.pdf", "%PDF-1.4 receipt"}}));
    fs::create_directories(bench.root.File("office"));
    // The fake office serves TLS with the office certificate and checks client certificates
    // against the bench CA.
    test::TFakeOfficeProcess office({"--cert", bench.officeFiles.Certificate, "--key", bench.officeFiles.Key,
                                     "--client-ca", bench.pki.CA().Certificate, "--receipt",
                                     bench.root.File("receipt.der"), "--no-keep"},
                                    bench.root.File("office"));
    // The filing server row must exist before the first Send, and it carries the fake office's
    // actual URL.
    bench.InsertFilingServer(office.URL());

    // 200 small applications ready to send, their signatures stored.
    const std::string small = bench.root.File("small");
    WriteAll(small + "/pkgheader.xml", Header);
    WriteAll(small + "/a.pdf", std::string(20000, 'p'));
    Check(ZipFolder(bench.root.File("small.zip"), small, "*"), "small zip");
    // All 200 forms store the same package, header signature and signed package; their sizes are
    // fixed, so every send carries the same bytes.
    const std::string sg1 = bench.root.File("signed/package.sg1"), zg1 = bench.root.File("signed/package.zg1");
    fs::create_directories(bench.root.File("signed"));
    bench::WritePatternFile(sg1, 2000);
    bench::WritePatternFile(zg1, 30000);
    fs::copy_file(bench.root.File("small.zip"), bench.root.File("signed/package.zip"));
    for (int form = 1; form <= Sends; ++form) {
        test::InsertTestForm(*bench.db, {.FormID = form, .RefNo = "R" + std::to_string(form), .Status = 'R',
                                         .Folder = 50003});
        // Each form's three files go into the database in one transaction, stored with the number
        // 1005.
        bench.db->StartTransaction();
        for (const std::string& file : {bench.root.File("signed/package.zip"), sg1, zg1})
            Check(DBStoreFile(*bench.db, file, form, 1005), "store");
        bench.db->Commit();
    }

    // In rounds, each round's sends answered, then sent by the queue, then the same number sent
    // by the bare component: load that changes during the run falls on both alike.
    TPMSSendQueue queue(bench.root.File("data/gateway/sendqueue"), bench.root.File("data/gateway/send"), &bench.log);
    // The queue is registered globally so that Send hands records to it; it is cleared again
    // before the queue goes out of scope.
    SetGatewaySendQueue(&queue);
    StartSendQueue(queue);
    std::vector<double> answers;
    double drained = 0, bare = 0;
    const std::string pkg = bench.root.File("signed") + "/";
    // Sends the same signed header and package to the same office with the PKCS#12 client
    // certificate, keep-alive and HTTP/1.1. Every call writes the receipt to the same package.rpt.
    const auto bareSend = [&] {
        Te3_EFIProtocol zaze;
        zaze.SetServerURL(office.URL());
        zaze.SSLCADir = bench.root.File("cadir");
        zaze.HeaderFile = sg1;
        zaze.SetBlobFile(zg1);
        zaze.ReceiptFile = pkg + "package.rpt";
        zaze.SoftwareSecurity = true;
        zaze.SoftwareKeyFileName = bench.p12;
        zaze.SecurityPassword.Assign(P12Password);
        zaze.EnterSecurityPassword = true;
        zaze.SetKeepAlive(true);
        zaze.HTTPVersion = "1.1";
        zaze.Execute();
        Check(zaze.Error == 0, "bare send: " + zaze.LastMsg);
    };
    for (int round = 0; round < Rounds; ++round) {
        // The form range of the round: round 0 covers 1 to 50, round 3 covers 151 to 200.
        const int first = round * Sends / Rounds + 1, last = (round + 1) * Sends / Rounds;
        // The transmitter is woken only once the round's records are all queued (a send's
        // answer leaves the waking to the server, which is not here).
        for (int form = first; form <= last; ++form) {
            auto session =
                bench.Session("<send><application_id>" + std::to_string(form) + "</application_id></send>");
            // Only the Send call itself is timed, not the session setup.
            const auto start = Clock::now();
            Send(*session);
            answers.push_back(Milliseconds(Clock::now() - start));
        }
        // Nothing has woken the transmitter yet, so every record of the round must still be
        // waiting in the queue.
        Check(queue.Count() == static_cast<std::size_t>(last - first + 1), "queued");
        const auto drainStart = Clock::now();
        queue.Wake();
        // Polls every 2 ms, so the drain time is measured to within a few milliseconds.
        while (queue.Count() != 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        drained += std::chrono::duration<double>(Clock::now() - drainStart).count();

        const auto bareStart = Clock::now();
        // The same number of sends as the round just drained, done one after another on this
        // thread.
        for (int form = first; form <= last; ++form)
            bareSend();
        bare += std::chrono::duration<double>(Clock::now() - bareStart).count();
    }
    // Waits up to 30 seconds for the queue to stop before it is unregistered.
    queue.Stop(std::chrono::seconds(30));
    SetGatewaySendQueue(nullptr);
    int sent = 0;
    {
        auto q = bench.db->NewQuery();
        // After all rounds, each of the 200 applications must have status 'C' in the database.
        q->SetSQL("SELECT COUNT(*) FROM PATAPPL WHERE APPSTATUS = 'C'");
        q->Open();
        sent = q->Fields(0).AsInteger();
    }
    Check(sent == Sends, "all sent (" + std::to_string(sent) + ")");
    std::printf("send action (read, extract, record synced) x%d on %s: p50 %.2f ms, p99 %.2f ms\n", Sends,
                DiskOf(bench.root.File("data/gateway/sendqueue")).c_str(), Percentile(answers, 0.5),
                Percentile(answers, 0.99));
    std::printf("%d small sends in %d rounds: queue %.2f s (%.1f/s); transmission component in a loop %.2f s "
                "(%.1f/s); rate ratio %.2f\n",
                Sends, Rounds, drained, Sends / drained, bare, Sends / bare, bare / drained);
    office.Stop();
}

// ---------------------------------------------------------------- records found at start

void Recovery(TBench& bench) {
    const std::string folder = bench.root.File("recovery/sendqueue");
    fs::create_directories(folder);
    for (int i = 1; i <= 1000; ++i) {
        char id[17];
        // Zero-pads the number to 16 digits (1 becomes "0000000000000001"); the buffer holds 16
        // characters plus the terminator.
        std::snprintf(id, sizeof id, "%016d", i);
        TPMSSendRecord record;
        record.Id = id;
        record.FormId = i;
        record.DatabasePath = bench.demo;
        record.Language = "en";
        // The records are written as .rec files before the queue is created, so the queue finds
        // them at start.
        WriteAll(folder + "/" + id + ".rec", record.Text());
    }
    TPMSSendQueue queue(folder, bench.root.File("recovery/send"), &bench.log);
    // Set by the first transmission only; exchange returns the old value, so just one callback
    // records the time.
    std::atomic<bool> first{false};
    Clock::time_point reached;
    const auto start = Clock::now();
    queue.Start(
        [&](const TPMSSendRecord&, const std::string&, const TPMSSendQueue::TMark& mark) {
            if (!first.exchange(true))
                reached = Clock::now();
            // The record is settled through the mark the queue passes in; the wait on Count below
            // depends on that happening for every record.
            mark(0);
        },
        [](const TPMSSendRecord&, const std::string&) {},
        [](const TPMSSendRecord&, const std::string&, const std::string&) {});
    queue.Wake();
    // Polls every 200 µs until the first transmission has happened, then reads the time it stored.
    while (!first.load())
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double firstMs = Milliseconds(reached - start);
    while (queue.Count() != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double allMs = Milliseconds(Clock::now() - start);
    // Waits at most 5 seconds for the queue to stop.
    queue.Stop(std::chrono::seconds(5));
    std::printf("1,000 records on disk at start: first transmission after %.1f ms; all 1,000 handed on after "
                "%.0f ms\n",
                firstMs, allMs);
}

} // namespace
} // namespace eqir

// Parts by name ("signing", "sends", "recovery"); all of them without arguments.
int main(int argc, char** argv) {
    // Decides for each part name whether it runs; with no arguments all parts run.
    const auto wanted = [&](std::string_view part) { return eqir::bench::PartWanted(argc, argv, part); };
    // The bench is built before any part is checked, so its setup runs even if no part is chosen.
    eqir::TBench bench;
    if (wanted("signing"))
        eqir::FinalSigning(bench);
    if (wanted("sends"))
        eqir::SendsAndQueue(bench);
    if (wanted("recovery"))
        eqir::Recovery(bench);
    return 0;
}
