// The gateway's import of packages of PDFs and G4 TIFFs into "ready_to_sign", posted over MTOM
// by curl to a listener on loopback, its form application the fake in this process: end to end,
// less the fake's own work, beside `unzip -q` twice, `sha1sum`, `cp` and `qpdf --check` of the
// same package; the peak memory the import adds; 5, 50 and 200 MB; and a package of 2,000 small
// entries validated beside `unzip -q` of it.

#include "best_seconds.h"
#include "foundation/base64.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "gateway/actions/gateway_services.h"
#include "gateway/images/image_fixtures.h"
#include "gateway/session/pms_session.h"
#include "gateway/support/gateway_seed.h"
#include "server/session/login_throttle.h"
#include "server/soap/soap_http_server.h"
#include "server/soap/soap_session.h"
#include "support/database/test_database.h"
#include "support/fake_form_app.h"
#include "support/gateway/fake_form_actor.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace eqir {
namespace {

using Clock = std::chrono::steady_clock;

// Seconds elapsed since start, on the steady clock.
double SecondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// A kB figure of /proc/self/status ("VmRSS", "VmHWM").
long StatusKB(const char* key) {
    // Scans the status lines for one that starts with the key and a colon. stol skips the blanks
    // after the colon and stops before " kB". Gives -1 when no line matches.
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(std::string(key) + ":", 0) == 0)
            return std::stol(line.substr(line.find(':') + 1));
    return -1;
}

/// Starts counting the peak resident memory again from now.
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

/// A one-page A4 PDF whose content stream carries `size` random bytes, written in pieces.
void WritePdf(const std::string& path, std::size_t size, unsigned seed) {
    std::ofstream out(path, std::ios::binary);
    std::vector<std::size_t> offsets;
    auto object = [&](const std::string& body) {
        // Records each object's offset for the cross-reference table. The object number is the
        // vector's size after the push, so the first object is 1.
        offsets.push_back(static_cast<std::size_t>(out.tellp()));
        out << offsets.size() << " 0 obj\n" << body << "\nendobj\n";
    };
    out << "%PDF-1.4\n";
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595.28 841.89] /Contents 4 0 R >>");
    // Object 4 is written by hand because its stream is too large to pass as a string. Its offset
    // is recorded the same way as the others.
    offsets.push_back(static_cast<std::size_t>(out.tellp()));
    out << "4 0 obj\n<< /Length " << size << " >>\nstream\n";
    std::mt19937_64 random(seed);
    // One 1 MiB buffer is refilled for each piece. Package sizes are whole MiB, so each piece is
    // full and a multiple of 8 bytes.
    std::string chunk(1 << 20, '\0');
    for (std::size_t left = size; left > 0;) {
        const std::size_t n = std::min(left, chunk.size());
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            const std::uint64_t value = random();
            std::memcpy(chunk.data() + i, &value, 8);
        }
        out.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
    out << "\nendstream\nendobj\n";
    // Where the table starts, which startxref points to.
    const auto xref = out.tellp();
    // Five entries: the free entry 0, then objects 1 to 4.
    out << "xref\n0 5\n0000000000 65535 f \n";
    for (const std::size_t offset : offsets) {
        char line[24];
        // Each entry is 20 bytes: a ten-digit offset, a space, the generation, a space, "n", a
        // space and the newline.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offset);
        out << line;
    }
    out << "trailer\n<< /Size 5 /Root 1 0 R >>\nstartxref\n" << xref << "\n%%EOF\n";
}

// Zip is the archive's canonical path. Pdfs are the PDF paths for qpdf, and Megabytes is the
// archive's size in MiB.
struct TPackage {
    std::string Zip;
    std::vector<std::string> Pdfs;
    double Megabytes = 0;
};

/// A package of `megabytes` of PDFs (4 MB each at most) and twenty G4 TIFF pages, zipped by the
/// zip program from `folder`.
TPackage MakePackage(const std::string& folder, const std::string& name, int megabytes) {
    // Clears what an earlier run left in the folder.
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    TPackage package;
    std::string references;
    std::vector<std::string> files;
    // Filled in 4 MiB pieces. 5 MB gives PDFs of 4 and 1 MiB, 50 MB gives twelve of 4 and one of
    // 2, and 200 MB gives fifty.
    std::size_t left = static_cast<std::size_t>(megabytes) * 1024 * 1024;
    for (int i = 0; left > 0; ++i) {
        const std::size_t size = std::min<std::size_t>(left, 4u << 20);
        const std::string pdf = folder + "/doc" + std::to_string(i) + ".pdf";
        // Seeding with i + 1 gives every PDF different bytes, the same on each run.
        WritePdf(pdf, size, static_cast<unsigned>(i + 1));
        package.Pdfs.push_back(pdf);
        files.push_back(pdf);
        // Each file gets an element in package-data.xml naming it.
        references += "<document file=\"doc" + std::to_string(i) + ".pdf\"/>";
        left -= size;
    }
    for (int i = 0; i < 20; ++i) {
        const std::string tif = folder + "/page" + std::to_string(i) + ".tif";
        test::WriteTiff(tif, {});
        files.push_back(tif);
        references += "<image file=\"page" + std::to_string(i) + ".tif\"/>";
    }
    // The header names EP1001, the form the configuration in TBenchGateway activates.
    std::ofstream(folder + "/pkgheader.xml")
        << "<?xml version=\"1.0\"?><pkgheader lang=\"en\"><application-software><software-message>"
           "formType=EP1001</software-message></application-software></pkgheader>";
    std::ofstream(folder + "/package-data.xml") << "<package-data>" << references << "<signatories/></package-data>";
    files.push_back(folder + "/pkgheader.xml");
    files.push_back(folder + "/package-data.xml");
    package.Zip = folder + "/../" + name + ".zip";
    std::filesystem::remove(package.Zip);
    // -j stores the entries under their bare names, the names package-data.xml refers to.
    std::vector<std::string> args{"zip", "-q", "-j", package.Zip};
    args.insert(args.end(), files.begin(), files.end());
    test::RunProgram(args);
    package.Zip = std::filesystem::canonical(package.Zip).string();
    package.Megabytes = static_cast<double>(std::filesystem::file_size(package.Zip)) / (1024.0 * 1024.0);
    return package;
}

/// The gateway on loopback with a demo database, a user who may import and the fake form
/// application, whose work is timed.
struct TBenchGateway {
    // The fake app is a member, built before this body runs, so its port is known when the ini is
    // written. Configuration and database come first, then the gateway, and the server starts
    // last.
    TBenchGateway() {
        // Writing a file into each of these folders makes the folders exist.
        for (const char* keep : {"bin/.keep", "log/.keep", "data/temp/.keep"})
            root.Write(keep, "");
        OverrideProgramPath(root.File("bin/eqir3-server"));
        demo = test::MakeTestDatabase(root, "demo.fdb");
        const std::string ini = root.Write(
            "config/forms/ep.ini", "[General]\nActivated=1\nFormCode=EP1001\nFormType210=EP1001\nLocalize=1\n"
                                   "FormType=1\nTemplateName=EPForm\nIPAddress=127.0.0.1\nSOAPPort=" +
                                       std::to_string(app.Port()) + "\n");
        const TDatabaseLogin login = test::TestLogin();
        root.Write("config/eqir3-server.conf", "[Location]\nDataBaseDemo=" + demo + "\n[Database]\nUserName=" +
                                                   login.UserName + "\nPassword=" + login.Password +
                                                   "\n[PMS]\nPmsMode=1\nMaxEnvelopeKB=64\n[eQIR Applications]\n"
                                                   "EP1001=" + ini + "\n");
        auto db = test::ConnectTestDatabase(demo);
        test::SetManagement(*db, false);
        // The person "anna" is inserted here, and PostMtom logs in as this person.
        test::InsertGatewayPerson(*db, {.Uid = 70001, .Name = "anna", .Password = "secret",
                                        .Rights = {20122, 20314, 20322, 20328, 20331}});
        test::InsertProcedure(*db, 1, 1, 1, "EP1001");
        // Times each call the actor handles. The total is guarded by the mutex because
        // TakeFakeSeconds reads and resets it.
        app.OnCall = [this](const test::TFakeFormCall& call) {
            const auto start = Clock::now();
            actor.OnCall(call.Method, call.Params);
            std::lock_guard lock(mutex);
            fakeSeconds += SecondsSince(start);
        };
        log.SetFileName(root.File("log/server.log"));
        // Made after the log has its file name, so the gateway's lines go to log/server.log.
        gateway = MakeGateway(SystemClock(), throttle, &log);
        RegisterGatewayMakers(sessions, gateway);
        THttpServerOptions options;
        options.Address = "127.0.0.1";
        // Every gateway name is reported as enabled.
        options.GatewayEnabled = [](const std::string&) { return true; };
        server = std::make_unique<TSOAPHttpServer>(processor, options, &log);
        server->Start();
    }
    // Stops the listener before any member it uses is destroyed, then clears the program path set
    // in the constructor.
    ~TBenchGateway() {
        server->Stop();
        OverrideProgramPath({});
    }

    /// Posts the request with the package as its XOP part by curl; the answer's text.
    std::string PostMtom(const std::string& operation, const std::string& action, const std::string& zip) {
        // The password travels base64-encoded inside the meta element.
        const std::string meta = "<PMS_2_QIR_input user_name=\"anna\" password=\"" + EncodeStringBase64("secret") +
                                 "\" language=\"en\">" + action + "</PMS_2_QIR_input>";
        std::string escaped;
        // The meta is placed as text inside the header's meta element, so its '<', '>' and '"' are
        // escaped.
        for (const char c : meta)
            escaped += c == '<' ? std::string("&lt;") : c == '>' ? std::string("&gt;") : c == '"' ? "&quot;" : std::string(1, c);
        const std::string envelope =
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header><meta "
            "xmlns=\"http://tempuri.org/\">" + escaped +
            "</meta></s:Header><s:Body><RequestMessageWithAttachment xmlns=\"http://tempuri.org/\"><Attachment>"
            "<xop:Include href=\"cid:pkg\" xmlns:xop=\"http://www.w3.org/2004/08/xop/include\"/></Attachment>"
            "</RequestMessageWithAttachment></s:Body></s:Envelope>";
        // The body goes to a file so curl sends it with --data-binary from disk. The archive is
        // copied in by rdbuf.
        const std::string body = root.File("body.mime");
        {
            std::ofstream out(body, std::ios::binary);
            // The first part's Content-ID matches the start parameter of the request's
            // Content-Type. The second part's Content-ID <pkg> matches the envelope's cid:pkg
            // reference.
            out << "--mtomB\r\nContent-ID: <http://tempuri.org/0>\r\nContent-Type: application/xop+xml;"
                   "charset=utf-8;type=\"text/xml\"\r\n\r\n" << envelope
                << "\r\n--mtomB\r\nContent-ID: <pkg>\r\nContent-Type: application/octet-stream\r\n"
                   "Content-Transfer-Encoding: binary\r\n\r\n";
            std::ifstream in(zip, std::ios::binary);
            out << in.rdbuf();
            out << "\r\n--mtomB--\r\n";
        }
        return test::ProgramOutput(
            // Without "Expect:" curl waits a second for a "100 Continue" the listener does not send.
            {"curl", "-s", "--data-binary", "@" + body, "-H", "Expect:", "-H",
             "Content-Type: multipart/related; type=\"application/xop+xml\";start=\"<http://tempuri.org/0>\";"
             "boundary=\"mtomB\";start-info=\"text/xml\"",
             "-H", "SOAPAction: \"http://tempuri.org/IIPMSGateway/" + operation + "\"",
             "http://127.0.0.1:" + std::to_string(server->Port()) + "/mtom/IIPMSGateway"});
    }

    // Returns the fake's time so far and starts it at zero. Callers call this before a timed
    // request, so the figure covers only that request.
    double TakeFakeSeconds() {
        std::lock_guard lock(mutex);
        const double seconds = fakeSeconds;
        fakeSeconds = 0;
        return seconds;
    }

    // Declared first because the constructor writes into it before anything else.
    test::TempDir root;
    std::string demo;
    test::TFakeFormApp app;
    test::TFakeFormActor actor;
    std::mutex mutex;
    // Seconds the fake actor has spent since the last TakeFakeSeconds.
    double fakeSeconds = 0;
    TLoginThrottle throttle;
    TApplicationLogger log;
    std::shared_ptr<TPMSGateway> gateway;
    // sessions is declared before processor, which takes it, so sessions is built first.
    TSOAPUserList sessions{nullptr};
    TSOAPRequestProcessor processor{sessions, &log};
    // Declared last, so it is destroyed first, before the processor and log it was given.
    std::unique_ptr<TSOAPHttpServer> server;
};

/// `unzip -q` twice, `sha1sum`, `cp` and `qpdf --check` of the package's PDFs.
double ToolSeconds(const TPackage& package, const std::string& scratch) {
    // One clock over all the tools. The scratch folder is emptied before each unzip, and the copy
    // lands in it after the second unzip.
    const auto start = Clock::now();
    for (int i = 0; i < 2; ++i) {
        std::filesystem::remove_all(scratch);
        test::RunProgram({"unzip", "-q", package.Zip, "-d", scratch});
    }
    test::RunProgram({"sha1sum", package.Zip});
    test::RunProgram({"cp", package.Zip, scratch + "/copy.zip"});
    for (const std::string& pdf : package.Pdfs)
        test::RunProgram({"qpdf", "--check", pdf});
    const double seconds = SecondsSince(start);
    std::filesystem::remove_all(scratch);
    return seconds;
}

struct TImportFigures {
    // EndToEnd, Fake and Tools are seconds. PeakGrowthMB is the peak resident size minus the size
    // before the import, in MiB.
    double EndToEnd = 0, Fake = 0, Tools = 0, PeakGrowthMB = 0;
    bool Imported = false;
};

TImportFigures ImportOnce(TBenchGateway& bench, const TPackage& package) {
    TImportFigures figures;
    // Fresh validation first: an import into "ready_to_sign" needs it.
    bench.PostMtom("validate", "<validate/>", package.Zip);
    // Drops the fake's time from the validation, so Fake holds only the import.
    bench.TakeFakeSeconds();
    const long before = StatusKB("VmRSS");
    // From here VmHWM is the peak since now. With VmRSS at 80,000 kB before and a peak of 182,400
    // kB, growth is 100 MB.
    ResetPeakMemory();
    const auto start = Clock::now();
    const std::string answer = bench.PostMtom("import", "<import import_state=\"ready_to_sign\"/>", package.Zip);
    figures.EndToEnd = SecondsSince(start);
    figures.PeakGrowthMB = static_cast<double>(StatusKB("VmHWM") - before) / 1024.0;
    figures.Fake = bench.TakeFakeSeconds();
    // The state is looked for both escaped and plain.
    figures.Imported = answer.find("state=&quot;ready_to_sign&quot;") != std::string::npos ||
                       answer.find("state=\"ready_to_sign\"") != std::string::npos;
    if (!figures.Imported)
        std::printf("import failed: %.400s\n", answer.substr(std::min(answer.find("return_value "), answer.size())).c_str());
    // The tools are timed on every run, including runs whose import failed.
    figures.Tools = ToolSeconds(package, bench.root.File("tools"));
    return figures;
}

void ImportBySize(TBenchGateway& bench) {
    double perMB[3] = {0, 0, 0};
    const int sizes[3] = {5, 50, 200};
    for (int i = 0; i < 3; ++i) {
        const TPackage package = MakePackage(bench.root.File("pkg" + std::to_string(sizes[i])),
                                             "p" + std::to_string(sizes[i]), sizes[i]);
        // The best of the runs that imported (a run the machine's own database server disturbed
        // is shown and run again, at most twice more).
        TImportFigures best;
        best.EndToEnd = 1e9;
        int imported = 0;
        // At most five runs. 5 and 50 MB stop after three imports, and 200 MB after one.
        for (int run = 0; run < 5 && imported < (sizes[i] > 50 ? 1 : 3); ++run) {
            const TImportFigures f = ImportOnce(bench, package);
            // The increment is never zero, so the test only counts the import. If nothing imports,
            // best keeps 1e9 and Imported false and is printed as FAILED.
            if (f.Imported && ++imported && f.EndToEnd < best.EndToEnd)
                best = f;
        }
        // The gateway's own time is end to end minus the fake's. 2.0 s with 0.4 s of fake on a 50
        // MB package gives 0.032 s per MB.
        const double own = best.EndToEnd - best.Fake;
        perMB[i] = own / package.Megabytes;
        std::printf("import of %.1f MB into ready_to_sign over MTOM by curl: %s, end to end %.3f s (%.1f MB/s), "
                    "fake form application %.3f s, gateway's own %.3f s; unzip -q x2 + sha1sum + cp + qpdf --check "
                    "%.3f s (ratio %.2f); peak memory growth %.1f MB (%.2f x the package)\n",
                    package.Megabytes, best.Imported ? "imported" : "FAILED", best.EndToEnd,
                    package.Megabytes / best.EndToEnd, best.Fake, own, best.Tools, own / best.Tools,
                    best.PeakGrowthMB, best.PeakGrowthMB / package.Megabytes);
        // Only the folder goes. The archive beside it stays under root.
        std::filesystem::remove_all(bench.root.File("pkg" + std::to_string(sizes[i])));
    }
    // Each size is set against 50 MB. A figure near 1 means the time per MB stays even as the
    // package grows.
    std::printf("gateway's own seconds per MB: 5 MB %.4f, 50 MB %.4f, 200 MB %.4f (200/50 %.2f, 5/50 %.2f)\n",
                perMB[0], perMB[1], perMB[2], perMB[2] / perMB[1], perMB[0] / perMB[1]);
}

struct TValidateFigures {
    // Seconds starts at 1e9, so the first run that succeeds replaces it.
    double Seconds = 1e9, Fake = 0, Unzip = 0;
    bool Ok = false;
};

/// A package of `count` small entries validated over MTOM (best of three that succeeded) and
/// unpacked by `unzip -q`.
TValidateFigures ValidateEntries(TBenchGateway& bench, int count) {
    const std::string folder = bench.root.File("small" + std::to_string(count));
    std::filesystem::create_directories(folder);
    std::string references;
    std::vector<std::string> files;
    for (int i = 0; i < count; ++i) {
        const std::string name = "note" + std::to_string(i) + ".txt";
        // Each entry is a few bytes of text, so the figure is mostly per-entry work.
        std::ofstream(folder + "/" + name) << "entry " << i;
        files.push_back(folder + "/" + name);
        references += "<n file=\"" + name + "\"/>";
    }
    std::ofstream(folder + "/pkgheader.xml")
        << "<?xml version=\"1.0\"?><pkgheader lang=\"en\"><application-software><software-message>"
           "formType=EP1001</software-message></application-software></pkgheader>";
    // Unlike MakePackage's data, this one has no signatories element.
    std::ofstream(folder + "/package-data.xml") << "<package-data>" << references << "</package-data>";
    files.push_back(folder + "/pkgheader.xml");
    files.push_back(folder + "/package-data.xml");
    const std::string zip = folder + ".zip";
    std::vector<std::string> args{"zip", "-q", "-j", zip};
    args.insert(args.end(), files.begin(), files.end());
    test::RunProgram(args);
    // Drops fake time left from earlier requests.
    bench.TakeFakeSeconds();
    TValidateFigures figures;
    // At most five runs, stopping after three that succeed. A reply naming error_ID is printed and
    // skipped.
    for (int run = 0, done = 0; run < 5 && done < 3; ++run) {
        const auto start = Clock::now();
        const std::string reply = bench.PostMtom("validate", "<validate/>", zip);
        const double seconds = SecondsSince(start);
        const double fake = bench.TakeFakeSeconds();
        if (reply.find("error_ID") != std::string::npos) {
            std::printf("validate failed: %.200s\n", reply.substr(reply.find("error_ID")).c_str());
            continue;
        }
        ++done;
        figures.Ok = true;
        if (seconds < figures.Seconds) {
            figures.Seconds = seconds;
            // The fake's time is taken from the same run as the best time.
            figures.Fake = fake;
        }
    }
    const std::string out = folder + "-out";
    // The output folder is emptied before each unzip, so every run unpacks into an empty folder.
    figures.Unzip = bench::BestSeconds([&] {
        std::filesystem::remove_all(out);
        test::RunProgram({"unzip", "-q", zip, "-d", out});
    });
    return figures;
}

void ValidateSmallEntries(TBenchGateway& bench) {
    const TValidateFigures one = ValidateEntries(bench, 1);
    const TValidateFigures many = ValidateEntries(bench, 2000);
    // The one-entry package is the base. Its time minus the fake's is set against the 2,000-entry
    // package's, leaving what the entries add.
    const double own = many.Seconds - many.Fake, base = one.Seconds - one.Fake;
    std::printf("validate of 2,000 small entries: %.3f s end to end (fake %.3f s, %s); unzip -q %.3f s (ratio "
                "%.2f); a package of one entry %.3f s (fake %.3f s), so the entries add %.3f s (ratio %.2f)\n",
                many.Seconds, many.Fake, many.Ok ? "success" : "FAILED", many.Unzip, own / many.Unzip, one.Seconds,
                one.Fake, own - base, (own - base) / many.Unzip);
}

} // namespace
} // namespace eqir

int main(int argc, char** argv) {
    // "small" runs the validation of small entries alone.
    const bool smallOnly = argc > 1 && std::string(argv[1]) == "small";
    // One gateway serves every measurement, so all of them share its database, log and fake.
    eqir::TBenchGateway bench;
    if (!smallOnly)
        eqir::ImportBySize(bench);
    eqir::ValidateSmallEntries(bench);
    // What went wrong, when anything did.
    for (const char* name : {"log/server.log", "log/eqir3-server_ext.log"}) {
        std::ifstream log(bench.root.File(name));
        for (std::string line; std::getline(log, line);)
            if (line.find(" L1 ") != std::string::npos)
                std::printf("%s: %s\n", name, line.c_str());
    }
    return 0;
}
