// Opening forms in their form-editing applications and importing packages, on one core:
// - ImportXmlPackage of a 50 MB zip of 200 entries against `unzip -q` of the same zip in the
//   same run (limit 1.2x), and the header read alone (limit 5 ms);
// - ConvertImportedForm of a 5 MB form in two steps against two xsltproc runs (limit 1.2x);
// - SelectFormsByReference over 10,000 and 100,000 applications (limit 2 ms, flat in rows);
// - OpenInGUIEngine texts per second (limit at least 20,000).

#include "app/services/session_services.h"
#include "app/session/user.h"
#include "app/settings/options_item.h"
#include "app/settings/user_options.h"
#include "bench_host.h"
#include "best_seconds.h"
#include "data/bench_database.h"
#include "filing/executor/exec_main.h"
#include "filing/executor/filing_services.h"
#include "foundation/config.h"
#include "foundation/mini_zip.h"
#include "program_root.h"
#include "run_quiet.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

extern char** environ;

using namespace eqir;

namespace {

namespace fs = std::filesystem;

// The zip holds the three XML entries plus 197 attachments.
constexpr int Entries = 200;
// Each attachment takes ZipBytes / Entries = 262,144 bytes, so the 197 attachments add up to just
// under 50 MiB.
constexpr std::size_t ZipBytes = 50 * 1024 * 1024;
constexpr std::size_t FormBytes = 5 * 1024 * 1024;
// Runs of OpenInGUIEngine per timed loop; EQIR_BENCH_TEXTS replaces it, held to at least 1.
int Texts = 20000;

/// The parts to run: all, or those named as arguments ("select", "import", "convert", "launch").
std::vector<std::string> Parts;

// With no arguments every part runs.
bool Wanted(const std::string& part) {
    return Parts.empty() || std::find(Parts.begin(), Parts.end(), part) != Parts.end();
}

// An identity stylesheet copies every node and attribute, so the conversion and xsltproc perform
// the same transform.
const char* Identity =
    "<xsl:stylesheet version=\"1.0\" xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\">"
    "<xsl:template match=\"@*|node()\"><xsl:copy><xsl:apply-templates select=\"@*|node()\"/>"
    "</xsl:copy></xsl:template></xsl:stylesheet>";

int Run(std::vector<std::string> args) {
    return eqir::bench::RunQuiet(std::move(args), /*keepErrors=*/true);
}

// Items are added until the text reaches `bytes`, so the result overshoots by at most one item
// plus the closing tag.
std::string Form(std::size_t bytes) {
    std::string xml =
        "<?xml version=\"1.0\"?><request><file-reference-id>REF-1</file-reference-id>";
    for (int i = 0; xml.size() < bytes; ++i)
        xml += "<item n=\"" + std::to_string(i) + "\"><name>Applicant " + std::to_string(i) +
               "</name></item>";
    return xml + "</request>";
}

/// A package zip: header, package data, request and attachments of random bytes.
std::string MakePackageZip(const std::string& root) {
    const std::string src = root + "/zipsrc";
    bench::WriteFile(src + "/pkgheader.xml",
                     "<?xml version=\"1.0\"?><pkgheader lang=\"en\"><application-software>"
                     "<software-message>eqir;formType=QZ210;formVersion=2</software-message>"
                     "</application-software></pkgheader>");
    bench::WriteFile(src + "/package-data.xml",
                     "<package-data><application-request file=\"req.xml\"/></package-data>");
    // The request is a Form of about 4 KB.
    bench::WriteFile(src + "/req.xml", Form(4096));
    // A fixed seed gives the same attachment bytes on every run, and random bytes barely compress,
    // so the zip stays close to ZipBytes.
    std::mt19937 random(7);
    TStringList files;
    for (const char* name : {"pkgheader.xml", "package-data.xml", "req.xml"})
        files.Add(src + "/" + name);
    for (int i = 0; i < Entries - 3; ++i) {
        std::string bytes(ZipBytes / Entries, '\0');
        for (char& c : bytes)
            c = static_cast<char>(random());
        const std::string name = src + "/att" + std::to_string(i) + ".pdf";
        bench::WriteFile(name, bytes);
        files.Add(name);
    }
    // Outside the session's folders: a session removes its db folder when it ends.
    const std::string zip = root + "/zips/pack.zip";
    fs::create_directories(root + "/zips");
    ZipFiles(zip, files);
    return zip;
}

} // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        Parts.emplace_back(argv[i]);
    if (const char* texts = std::getenv("EQIR_BENCH_TEXTS"))
        Texts = std::max(1, std::atoi(texts));
    const std::string root = bench::MakeProgramRoot("eqir-form-launch-bench-");
    bench::WriteFile(GetConfFileName(), "[Location]\nAPPL_HOME=" + root + "\n");
    bench::PinToCore(0);
    int rc = 0;
    // The zip is built only when the import part runs; otherwise `source` stays empty and is never
    // read.
    const std::string source = Wanted("import") ? MakePackageZip(root) : std::string();
    // The copy the import reads sits in the db folder set at 797; the source stays outside it.
    const std::string zip = root + "/db/pack.zip";
    bench::TBenchHost host;
    auto services = std::make_shared<TSessionServices>();
    RegisterFilingServices(*services);
    std::vector<double> selectMs;
    // The 10,000 size runs only for the select part, while 100,000 always runs because import,
    // convert and launch use its session.
    for (int applications : {10000, 100000}) {
        if (applications != 100000 && !Wanted("select"))
            continue;
        const std::string path = root + "/data/launch-" + std::to_string(applications) + ".fdb";
        {
            // The filling connection closes at the end of this block, before the user opens the
            // same file.
            auto db = bench::OpenBenchDatabase(path);
            if (!db)
                return 1;
            bench::FillApplications(*db, applications);
        }
        TUser user(&host, services);
        user.IsLoggedIn = true;
        user.OpenDatabase(path, TDatabaseLogin{"SYSDBA", "bench"});
        user.Options->WorkFolder = root + "/work";
        user.Options->DatabaseFolder = root + "/db";
        user.Options->ApplHome = root;
        auto item = std::make_unique<TOptionsItem>();
        item->Localize = 19;
        item->FormType = 1;
        item->FormType210 = "QZ210";
        item->FormCode = "QZ";
        item->TemplateType = "Plugin";
        item->IPAddress = "127.0.0.1";
        item->CorbaPort = 51000;
        user.Options->FormItems.push_back(std::move(item));
        // The executor is used as TExecMain for the selects, the import, the conversion and the
        // launches.
        auto& executor = static_cast<TExecMain&>(*user.Executor);
        TStringList list;
        const double select =
            bench::BestSeconds(
                [&] {
                    // Each run makes 100 lookups spread by i × 7919 mod the row count: i = 1 over
                    // 10,000 asks for REF-7920. The best of 3 runs is scaled by 1000 / 100 to
                    // milliseconds per lookup.
                    for (int i = 0; i < 100; ++i)
                        executor.SelectFormsByReference(
                            user, "REF-" + std::to_string(1 + (i * 7919) % applications), list, 19,
                            "");
                },
                3) *
            1000 / 100;
        selectMs.push_back(select);
        // After the last lookup the list must hold exactly one match; anything else sets the exit
        // status to 1.
        if (list.Count() != 1)
            rc = 1;
        // Only the 100,000 session goes on to the other parts.
        if (applications != 100000)
            continue;

        if (Wanted("import")) {
            // The import of the package zip against unzip.
            fs::create_directories(root + "/db");
            fs::copy_file(source, zip, fs::copy_options::overwrite_existing);
            const double import = bench::BestSeconds([&] {
                user.Output.Clear();
                executor.ImportXmlPackage(user, zip);
            });
            // Each unzip run starts from an empty folder, so every run writes all 200 entries
            // anew.
            const double unzip = bench::BestSeconds([&] {
                fs::remove_all(root + "/unzip");
                fs::create_directories(root + "/unzip");
                Run({"unzip", "-q", "-o", zip, "-d", root + "/unzip"});
            });
            // Reads work/pkgheader.xml from the work folder set at 796, after the import runs
            // above.
            const double header = bench::BestSeconds(
                [&] { executor.ReadPackageHeader(user, root + "/work/pkgheader.xml"); }, 5);
            std::printf(
                "ImportXmlPackage of a %zu MB zip of %d entries: %.1f ms; unzip -q %.1f ms; "
                "ratio %.2f (limit 1.20); header read %.2f ms (limit 5 ms)\n",
                ZipBytes / 1048576, Entries, import * 1000, unzip * 1000, import / unzip,
                header * 1000);
        }
        if (Wanted("convert")) {
            // The conversion of a 5 MB form in two steps.
            const std::string form = Form(FormBytes);
            // Two documents, both from req.xml through up.xslt, into mid.xml and req2.xml, match
            // the two xsltproc runs below.
            bench::WriteFile(
                root + "/config/convert/qz/qz.xml",
                "<converter><xml-documents>"
                "<doc inputfile=\"req.xml\" xsltfile=\"up.xslt\" outfile=\"mid.xml\"/>"
                "<doc inputfile=\"req.xml\" xsltfile=\"up.xslt\" outfile=\"req2.xml\"/>"
                "</xml-documents></converter>");
            bench::WriteFile(root + "/config/convert/qz/up.xslt", Identity);
            // xsltproc gets its own copies under plain, so it never reads the files the conversion
            // writes.
            bench::WriteFile(root + "/plain/up.xslt", Identity);
            bench::WriteFile(root + "/plain/req.xml", form);
            user.ExecState.FormAppl = 19;
            user.ExecState.FormTyp = 1;
            user.ExecState.SourceFormTyp = 1;
            user.ExecState.ConvertTargets.Clear();
            user.ExecState.ConvertTargets.Add("QZ=qz");
            // Each conversion's result is ANDed in, so one failure in any round sets the exit
            // status to 1.
            bool converted = true;
            // Ours and the anchor in turns, the best of each: a burst of other load then
            // touches both sides alike. The form is written before the clock starts.
            double convert = std::numeric_limits<double>::infinity();
            double xsltproc = convert;
            for (int round = 0; round < 5; ++round) {
                // Clearing the work folder each round gives every conversion the same starting
                // files.
                fs::remove_all(root + "/work");
                bench::WriteFile(root + "/work/req.xml", form);
                // Each side adds one timed run per round, and the minimum over the five rounds is
                // kept.
                convert = std::min(
                    convert,
                    bench::BestSeconds(
                        [&] { converted = converted && executor.ConvertImportedForm(user); }, 1));
                xsltproc = std::min(
                    xsltproc, bench::BestSeconds(
                                  [&] {
                                      for (const char* out : {"mid.xml", "req2.xml"})
                                          Run({"xsltproc", "--nonet", "-o", root + "/plain/" + out,
                                               root + "/plain/up.xslt", root + "/plain/req.xml"});
                                  },
                                  1));
            }
            // A ratio above 1 means the conversion took longer than the two xsltproc runs
            // together.
            std::printf("ConvertImportedForm of a %zu MB form in two steps: %.1f ms; two xsltproc "
                        "runs %.1f ms; ratio %.2f (limit 1.20)\n",
                        FormBytes / 1048576, convert * 1000, xsltproc * 1000, convert / xsltproc);
            if (!converted)
                rc = 1;
        }
        if (Wanted("launch")) {
            // The launch texts.
            user.ExecState.FormAppl = 19;
            user.ExecState.FormTyp = 1;
            user.ExecState.Switch = "-sv";
            user.ExecState.FormID = 5;
            user.ExecState.Language = "en";
            // A launch that writes no start text would time nothing.
            executor.OpenInGUIEngine(user);
            bool started = false;
            // The check passes if any output name equals "Client._StartGUIEngine".
            for (int i = 0; i < user.Output.Count(); ++i)
                started = started || user.Output.Names(i) == "Client._StartGUIEngine";
            user.Output.Clear();
            if (!started) {
                std::printf("OpenInGUIEngine wrote no start text\n");
                rc = 1;
            }
            const double launch = bench::BestSeconds([&] {
                for (int i = 0; i < Texts; ++i) {
                    // Stored forms cycle through ids 1..1000: i = 1234 gives FormID 235.
                    user.ExecState.FormID = 1 + i % 1000;
                    executor.OpenInGUIEngine(user);
                    // Clearing after each launch keeps the output from growing across the loop.
                    user.Output.Clear();
                }
            });
            const double fresh = bench::BestSeconds([&] {
                for (int i = 0; i < Texts; ++i) {
                    // FormID −1 stands for a new application, as the printed line says.
                    user.ExecState.FormID = -1;
                    executor.OpenInGUIEngine(user);
                    user.Output.Clear();
                }
            });
            // Rate is Texts divided by the best time: 20,000 texts in 0.5 s is 40,000 per second.
            std::printf(
                "OpenInGUIEngine: %.0f texts/s for stored forms (each reads its LastSaved), "
                "%.0f texts/s for new applications (limit at least 20,000)\n",
                Texts / launch, Texts / fresh);
        }
    }
    // Both entries of selectMs exist only when the select part ran, since that is when both sizes
    // were measured.
    if (Wanted("select"))
        std::printf("SelectFormsByReference: %.3f ms over 10,000 applications, %.3f ms over "
                    "100,000 (limit 2 ms, flat)\n",
                    selectMs[0], selectMs[1]);
    // With KEEP_BENCH_ROOT set, the root is printed and kept instead of removed.
    if (std::getenv("KEEP_BENCH_ROOT"))
        std::printf("root kept: %s\n", root.c_str());
    else
        fs::remove_all(root);
    return rc;
}
