// The gateway's package operations on one core: a run of a form application against the fake
// (connect to destroy) over SOAP and CORBA beside four plain ExecuteEvent round trips, the
// deletion of an application stored in 10,000 clusters, the unpacking of a stored 50 MB
// package beside extracting its files and `unzip -q`, and the export of a sent application of
// 5, 50 and 200 MB beside `unzip -q` + `zip -q -r` + `zip -q` of the same files.

#include "best_seconds.h"
#include "data/db_files.h"
#include "data/local_data_set.h"
#include "data/local_query.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "gateway/actions/export_remove_action.h"
#include "gateway/actions/gateway_services.h"
#include "gateway/clients/orb_client.h"
#include "gateway/clients/soap_client.h"
#include "gateway/formapp/form_app_run.h"
#include "gateway/package/pms_package.h"
#include "gateway/session/pms_session.h"
#include "program_root.h"
#include "server/session/login_throttle.h"
#include "support/database/test_database.h"
#include "gateway/support/gateway_seed.h"
#include "support/database/test_forms.h"
#include "support/gateway/fake_form_process.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace eqir {
namespace {

using Clock = std::chrono::steady_clock;

// Converts a steady_clock duration to fractional milliseconds, so a span of 1,500 µs reads as 1.5.
double Milliseconds(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

/// Removes everything in the folder, the folder stays.
void EmptyFolder(const std::string& folder) {
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        std::filesystem::remove_all(entry.path());
}

// Takes the vector by value, so the sort leaves the caller's samples alone. Index size/2 picks the
// upper of the two middle values on an even count, so 200 runs give element 100 of 0..199.
double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

/// A program root with a demo database, two installed form types (SOAP and CORBA) and one
/// gateway session on it.
struct TBenchGateway {
    // Each .keep file is written so that bin, log and data/temp exist under the temporary root
    // before anything uses them.
    TBenchGateway(int soapPort, int corbaPort) {
        for (const char* keep : {"bin/.keep", "log/.keep", "data/temp/.keep"})
            root.Write(keep, "");
        // Points the program path into the temporary root, beside the config written below; the
        // destructor clears it again.
        OverrideProgramPath(root.File("bin/eqir3-server"));
        demo = test::MakeTestDatabase(root, "demo.fdb");
        // Both form ini files take their ports from the fake process, so the SOAP form and the
        // CORBA form reach the same fake.
        const std::string soapIni = root.Write(
            "config/forms/ep.ini", "[General]\nActivated=1\nFormCode=EP1001\nFormType210=EP1001\nLocalize=2\n"
                                   "FormType=4\nTemplateName=EPForm\nIPAddress=127.0.0.1\nSOAPPort=" +
                                       std::to_string(soapPort) + "\n");
        const std::string corbaIni = root.Write(
            "config/forms/k3.ini", "[General]\nActivated=1\nFormCode=K3\nFormType210=PCTRO101\nLocalize=3\n"
                                   "FormType=1\nIPAddress=127.0.0.1\nCorbaPort=" +
                                       std::to_string(corbaPort) + "\n");
        const TDatabaseLogin login = test::TestLogin();
        // The server config names the demo database, the test login, PMS mode and both ini files,
        // under the application codes EP1001 and K3.
        root.Write("config/eqir3-server.conf", "[Location]\nDataBaseDemo=" + demo + "\n[Database]\nUserName=" +
                                                   login.UserName + "\nPassword=" + login.Password +
                                                   "\n[PMS]\nPmsMode=1\n[eQIR Applications]\nEP1001=" + soapIni +
                                                   "\nK3=" + corbaIni + "\n");
        log.SetFileName(root.File("log/server.log"));
        // The throttle and log are handed over by reference and by address. As members declared
        // before the gateway, they are destroyed after it.
        gateway = MakeGateway(SystemClock(), throttle, &log);
        // The session is built on the gateway and on the message parser, both of which are
        // declared before it.
        session = std::make_unique<TPMSSOAPServerUser>(*gateway, message);
        session->Database.DatabasePath = demo;
        session->Database.Connect();
        // Loads a standing validate request into the session and inserts a procedure row for
        // EP1001, before any form application is run.
        session->Request.Load("<r user_name=\"anna\" language=\"en\"><validate/></r>");
        test::InsertProcedure(session->Database, 1, 1, 1, "EP1001");
    }
    // Drops the session first, while the gateway, parser and root it was built on still exist,
    // then clears the program path set in the constructor.
    ~TBenchGateway() {
        session.reset();
        OverrideProgramPath({});
    }
    // Writes the package header naming formType, and a pkg.zip, into the session's work folder.
    // FormApplicationRuns calls it once before its runs and passes that pkg.zip path on every run.
    void Header(const std::string& formType) {
        std::ofstream(session->GetWorkDir() + "pkgheader.xml")
            << "<pkgheader lang=\"en\"><application-software><software-message>formType=" + formType +
                   "</software-message></application-software></pkgheader>";
        std::ofstream(session->GetWorkDir() + "pkg.zip") << "package";
    }

    test::TempDir root;
    std::string demo;
    TLoginThrottle throttle;
    TApplicationLogger log;
    std::shared_ptr<TPMSGateway> gateway;
    Te3SOAPParser message;
    std::unique_ptr<TPMSSOAPServerUser> session;
};

// Times 200 runs of a form application for formType, each followed by four ExecuteEvent calls on
// the already connected client, and prints the median of each. The four calls give the cost of
// plain round trips to the same fake, beside a whole run.
void FormApplicationRuns(TBenchGateway& bench, const std::string& formType, const std::string& mode,
                         IGUIEngineClient& plain, const char* transport) {
    bench.Header(formType);
    constexpr int Runs = 200;
    std::vector<double> runs, trips;
    for (int i = 0; i < Runs; ++i) {
        const auto start = Clock::now();
        RunFormApplication(*bench.session, formType, mode, "", bench.session->GetWorkDir() + "pkg.zip", "50003");
        runs.push_back(Milliseconds(Clock::now() - start));
        const auto tripStart = Clock::now();
        // The four calls are timed as one block, so the printed p50 covers all four together.
        for (int k = 0; k < 4; ++k)
            plain.ExecuteEvent("", "Client", "TClient", "Client.OnPMSCommand", "{\r\n;\r\n}\r\n");
        trips.push_back(Milliseconds(Clock::now() - tripStart));
    }
    std::printf("RunFormApplication over %s: p50 %.3f ms (connect to destroy, %d runs); four ExecuteEvent round "
                "trips p50 %.3f ms\n",
                transport, Median(runs), Runs, Median(trips));
}

void DeleteTenThousandClusters(TBenchGateway& bench) {
    // With 1,024-byte chunks, the 10,240,000-byte file below comes to 10,000 chunks; the count
    // read from FAT in the first round shows what was actually stored.
    SetDBChunkSize(1024);
    TLocalDataSet& db = bench.session->Database;
    std::string bytes(10000 * 1024, 'x');
    // A fixed seed gives the same bytes on every run of the bench.
    std::mt19937 random(7);
    for (char& c : bytes)
        c = static_cast<char>(random());
    const std::string file = bench.root.Write("clusters.bin", bytes);
    int formId = 400000;
    double best = 1e9;
    // Each round stores the file under a new form id (400000, 400001, 400002), so every delete
    // works on a freshly stored set of clusters.
    for (int round = 0; round < 3; ++round, ++formId) {
        test::InsertTestForm(db, {.FormID = formId, .RefNo = "B" + std::to_string(round)});
        db.StartTransaction();
        DBStoreFile(db, file, formId, 1001);
        db.Commit();
        if (round == 0) {
            auto q = db.NewQuery();
            q->SetSQL("SELECT COUNT(*) FROM FAT WHERE FORMID = :F");
            q->ParamByName("F").SetAsInteger(formId);
            q->Open();
            std::printf("stored clusters: %d\n", q->Fields(0).AsInteger());
        }
        const auto start = Clock::now();
        // DeleteApplForm is given formId + 1000 rather than the form id. Only the delete is timed,
        // and the best of the three rounds is kept.
        DeleteApplForm(*bench.session, formId + 1000);
        best = std::min(best, Milliseconds(Clock::now() - start));
    }
    // Restores the default chunk size, so the benches that follow store their files with it.
    SetDBChunkSize(DefaultDBChunkSize);
    std::printf("DeleteApplForm of 10,000 clusters: best %.1f ms of 3\n", best);
}

void ExtractFiftyMegabytes(TBenchGateway& bench) {
    // 50 MB of incompressible entries in one zip, stored with an application.
    std::mt19937 random(11);
    // Ten 5 MiB entries of random bytes make 52,428,800 bytes. They are zipped with -0 (stored, no
    // compression) and -j (no folder paths).
    for (int i = 0; i < 10; ++i) {
        std::string bytes(5 * 1024 * 1024, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        bench.root.Write("big/entry" + std::to_string(i) + ".bin", bytes);
    }
    const std::string zip = bench.root.File("package.zip");
    std::vector<std::string> zipArgs{"zip", "-q", "-j", "-0", zip};
    for (int i = 0; i < 10; ++i)
        zipArgs.push_back(bench.root.File("big/entry" + std::to_string(i) + ".bin"));
    test::RunProgram(zipArgs);
    TLocalDataSet& db = bench.session->Database;
    test::InsertTestForm(db, {.FormID = 410000, .RefNo = "Big"});
    db.StartTransaction();
    DBStoreFile(db, zip, 410000, 1001);
    db.Commit();
    const std::string work = bench.session->GetWorkDir();
    // Every timed pass first empties the work folder, so each extraction writes into an empty
    // folder.
    auto clean = [&] { EmptyFolder(work); };
    const double extract = bench::BestSeconds([&] {
        clean();
        DBExtractAllFiles(db, work, 410000);
    });
    const double stored = bench::BestSeconds([&] {
        clean();
        ExtractStoredPackage(*bench.session, 410000);
    });
    const std::string out = bench.root.File("unzipped");
    const double unzip = bench::BestSeconds([&] {
        // Removing the output folder first makes each unzip pass write every file anew rather than
        // over an existing tree.
        test::RunProgram({"rm", "-rf", out});
        test::RunProgram({"unzip", "-q", "-o", zip, "-d", out});
    });
    // Leaves the work folder empty for the export benches that follow.
    clean();
    std::printf("ExtractStoredPackage of a stored 50 MB zip: %.3f s; DBExtractAllFiles %.3f s + 1.2 x unzip -q "
                "%.3f s = %.3f s\n",
                stored, extract, unzip, extract + 1.2 * unzip);
}

/// Random bytes: stored files that no zip can shrink.
std::string RandomBytes(std::size_t size, unsigned seed) {
    // Each 64-bit draw fills eight bytes at once, so a 5 MiB part takes 655,360 draws.
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i + 8 <= size; i += 8) {
        const std::uint64_t value = random();
        std::memcpy(&bytes[i], &value, 8);
    }
    return bytes;
}

// A sent application's bulk is its signed package (".sg1", a zip): the export unpacks it and
// keeps it as "header.dat" beside the receipt, then zips the folder and that zip again.
void ExportSent(TBenchGateway& bench, int megabytes, int formId) {
    TLocalDataSet& db = bench.session->Database;
    test::InsertTestForm(db, {.FormID = formId, .RefNo = "X" + std::to_string(formId), .Status = 'C'});
    const std::string folder = bench.root.File("sent" + std::to_string(formId));
    std::filesystem::create_directories(folder + "/docs");
    const std::size_t part = std::size_t{5} * 1024 * 1024;
    std::vector<std::string> signedArgs{"zip", "-q", "-j", "-0", folder + "/pkg.sg1"};
    // max(megabytes / 5, 1) parts of 5 MiB each: 5 MB gives 1 part, 50 MB gives 10 and 200 MB
    // gives 40.
    for (int i = 0; i < std::max(megabytes / 5, 1); ++i) {
        const std::string name = folder + "/docs/doc" + std::to_string(i) + ".pdf";
        // The seed formId + i differs for every part of every application, so no two parts share
        // content.
        std::ofstream(name, std::ios::binary) << RandomBytes(part, static_cast<unsigned>(formId + i));
        signedArgs.push_back(name);
    }
    test::RunProgram(signedArgs);
    std::ofstream(folder + "/package-data.xml") << "<package-data/>";
    test::RunProgram({"zip", "-q", "-j", folder + "/pkg.zip", folder + "/package-data.xml"});
    std::ofstream(folder + "/pkg.rpt") << "the receipt";
    // The package zip, the signed package and the receipt are stored under the numbers 1001, 1005
    // and 1006 in one transaction, before the export request is loaded.
    db.StartTransaction();
    DBStoreFile(db, folder + "/pkg.zip", formId, 1001);
    DBStoreFile(db, folder + "/pkg.sg1", formId, 1005);
    DBStoreFile(db, folder + "/pkg.rpt", formId, 1006);
    db.Commit();
    bench.session->Request.Load("<r user_name=\"anna\" language=\"en\"><export><application_id>" +
                                std::to_string(formId) + "</application_id></export></r>");
    const std::string work = bench.session->GetWorkDir();
    auto clean = [&] { EmptyFolder(work); };
    const double exported = bench::BestSeconds([&] {
        clean();
        Export(*bench.session);
    });
    clean();
    // The same files by the tools: unpack the signed package, zip the folder, zip that zip.
    const std::string out = folder + "/out";
    const double tools = bench::BestSeconds([&] {
        // std::filesystem::copy_file fails when its target already exists, so the output folder is
        // removed before every pass.
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out + "/files");
        test::RunProgram({"unzip", "-q", "-o", folder + "/pkg.sg1", "-d", out + "/files"});
        std::filesystem::copy_file(folder + "/pkg.sg1", out + "/files/header.dat");
        std::filesystem::copy_file(folder + "/pkg.rpt", out + "/files/receipt.dat");
        test::RunProgram({"zip", "-q", "-r", out + "/export.zip", out + "/files"});
        test::RunProgram({"zip", "-q", "-j", out + "/response.zip", out + "/export.zip"});
    });
    // Removes this size's source files before the next, larger application is built.
    std::filesystem::remove_all(folder);
    // Milliseconds per MB is 1000 × seconds / megabytes, so 2.5 s for 50 MB prints 50.0. A ratio
    // above 1 means the export took longer than the three tools together.
    std::printf("Export of a sent application of %d MB: %.3f s (%.1f ms/MB); unzip + zip -r + zip %.3f s; ratio %.2f\n",
                megabytes, exported, 1000 * exported / megabytes, tools, exported / tools);
}

} // namespace
} // namespace eqir

int main() try {
    using namespace eqir;
    // Line buffering makes each result line appear as soon as it is printed, even when stdout is a
    // pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    bench::PinToCore(0);
    // The fake in a process of its own, so that no call is answered within this one.
    test::TempDir records;
    test::TFakeFormProcess app(records.File("record.txt"), {"--pct"});
    TBenchGateway bench(app.SoapPort(), app.CorbaPort());
    // Both clients talk to the fake directly, not through the gateway; FormApplicationRuns uses
    // them for its plain round trips.
    Te3SOAPClient soapClient("127.0.0.1", std::to_string(app.SoapPort()), bench.root.File("none.ini"));
    TmtdORBClient corbaClient("GUIEngine", "inet:127.0.0.1:" + std::to_string(app.CorbaPort()));
    // Without both connections the plain round trips cannot be timed, so the bench stops with exit
    // code 1.
    if (!soapClient.Connect() || !corbaClient.Connect()) {
        std::printf("the fakes did not answer\n");
        return 1;
    }
    FormApplicationRuns(bench, "EP1001", "-vd", soapClient, "SOAP");
    FormApplicationRuns(bench, "PCTRO101", "-si", corbaClient, "CORBA");
    DeleteTenThousandClusters(bench);
    ExtractFiftyMegabytes(bench);
    // The three exports use form ids 420000, 420001 and 420002.
    int formId = 420000;
    for (int megabytes : {5, 50, 200})
        ExportSent(bench, megabytes, formId++);
    return 0;
} catch (const std::exception& e) {
    std::printf("failed: %s\n", e.what());
    return 1;
}
