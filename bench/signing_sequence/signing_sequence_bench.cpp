// The signing sequence beside the command-line tools doing the same work in the same run, on
// one core:
// - BuildWadPackage + PackHeader over a 100 MB work folder of 10, 100 and 1,000 files (data zip,
//   digest into the header copy, digest file, header zip) beside "zip -q -j" of the same files
//   plus "sha1sum" of that zip;
// - the check of a returned signed data zip (verify, take the content out, compare) beside
//   "openssl cms -verify -noverify -binary -inform DER -out" plus "cmp";
// - the certificate chooser's list: set-up and one page of cells of a 1,000-entry list.

#include "app/grid/form_list.h"
#include "app/services/session_services.h"
#include "app/session/user.h"
#include "app/settings/options_item.h"
#include "app/settings/user_options.h"
#include "bench_host.h"
#include "best_seconds.h"
#include "data/bench_database.h"
#include "data/db_files.h"
#include "filing/executor/exec_main.h"
#include "filing/executor/filing_services.h"
#include "filing/executor/form_files.h"
#include "filing/screens/certificate_chooser.h"
#include "foundation/config.h"
#include "foundation/mini_zip.h"
#include "program_root.h"
#include "run_quiet.h"
#include "sha1sum_run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

extern char** environ;

using namespace eqir;
namespace fs = std::filesystem;

namespace {

// 100 << 20 bytes is 104,857,600 bytes, split evenly over the documents.
constexpr std::size_t PackageBytes = 100u << 20;
constexpr int CertificateEntriesCount = 1000;
// Rows of cells read in each chooser timing; three columns each.
constexpr int PageRows = 25;

// Returns the tool's exit code from RunQuiet; MeasureCheck relies on 0 meaning success.
int Run(std::vector<std::string> args) {
    return bench::RunQuiet(std::move(args));
}

/// `files` documents of PackageBytes in all: half pseudo-random bytes (as in compressed PDF
/// streams), half repeated text; and the package header.
std::vector<std::string> WriteDocuments(const std::string& folder, int files) {
    // The xorshift state x carries over from one file to the next, so every document gets
    // different bytes. The size is an integer share: with 1,000 files each one has 104,857 bytes,
    // and the remainder is dropped.
    fs::create_directories(folder);
    std::vector<std::string> paths;
    std::uint64_t x = 88172645463325252ull;
    const std::size_t size = PackageBytes / files;
    for (int f = 0; f < files; ++f) {
        std::string data(size, '\0');
        std::size_t i = 0;
        // Fills whole 8-byte words up to half the size, in host byte order. i then carries on from
        // where this loop stopped.
        for (; i + 8 <= size / 2; i += 8) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            std::memcpy(&data[i], &x, 8);
        }
        // The rest is filled by index taken modulo 44, so this pattern repeats every 44 bytes up
        // to the end.
        for (const char* line = "<item>claim text of the application</item>\n"; i < size; ++i)
            data[i] = line[i % 44];
        char name[32];
        std::snprintf(name, sizeof name, "/doc%04d.pdf", f);
        paths.push_back(folder + name);
        std::ofstream(paths.back(), std::ios::binary) << data;
    }
    // The header carries a placeholder digest element, which the sequence's digest step writes
    // into its copy.
    bench::WriteFile(folder + "/pkgheader.xml",
                     "<?xml version=\"1.0\"?><pkgheader><wad-message-digest>x"
                     "</wad-message-digest></pkgheader>");
    return paths;
}

// Members are destroyed in reverse order, so user goes before services and host, which it was
// built from.
struct TSession {
    bench::TBenchHost host;
    std::shared_ptr<TSessionServices> services = std::make_shared<TSessionServices>();
    std::unique_ptr<TUser> user;
    // Requires user->Executor to be a TExecMain; the static_cast does not check it.
    TExecMain& Executor() { return static_cast<TExecMain&>(*user->Executor); }
};

// Filing services are registered before the user is built from them.
void OpenSession(TSession& s, const std::string& database) {
    RegisterFilingServices(*s.services);
    s.user = std::make_unique<TUser>(&s.host, s.services);
    s.user->IsLoggedIn = true;
    s.user->OpenDatabase(database, TDatabaseLogin{"SYSDBA", "bench"});
    s.user->TVROUser::UserID = AdministratorUserId;
    // The single options item uses Localize 19 and FormType 1, the values main writes into
    // PatAppl.FormAppl and Forms.FormTyp.
    auto item = std::make_unique<TOptionsItem>();
    item->Localize = 19;
    item->FormType = 1;
    item->DefaultSender = 3;
    s.user->Options->FormItems.push_back(std::move(item));
    s.user->FormList = std::make_unique<TDBFormList>(*s.user, 'A');
}

// Own starts at infinity so the first run's time always wins std::min. Built starts true and is
// ANDed with every run.
struct TWadFigures {
    double Own = std::numeric_limits<double>::infinity();
    double Tools = 0;
    bool Built = true;
};

/// The work folder as the silent run leaves it: hard links to the documents (made outside the
/// timing; the sequence moves and deletes them).
void FillWork(const std::string& work, const std::string& source) {
    fs::remove_all(work);
    fs::create_directories(work);
    for (const auto& entry : fs::directory_iterator(source))
        fs::create_hard_link(entry.path(), work + "/" + entry.path().filename().string());
}

TWadFigures MeasureWad(TSession& s, const std::string& root, int files) {
    TWadFigures f;
    const std::string source = root + "/docs" + std::to_string(files);
    const std::vector<std::string> documents = WriteDocuments(source, files);
    // If the form does not load, the result is zero times and Built false, and main counts that as
    // a failure.
    if (!s.user->FormList->LoadForm(1))
        return TWadFigures{0, 0, false};
    TExecMain& exec = s.Executor();
    exec.LoadSelectedForm(*s.user, 20324);
    TExecMainState& state = s.user->ExecState;
    state.ClientTempDir = "C:\\Temp";
    const std::string work = s.user->Options->WorkFolder;
    // Three runs, keeping the shortest. Only BuildWadPackage and PackHeader are inside the timing;
    // PackHeader runs only when the build succeeded.
    for (int run = 0; run < 3; ++run) {
        FillWork(work, source);
        s.user->Output.Clear();
        const auto start = std::chrono::steady_clock::now();
        const bool built = exec.BuildWadPackage(*s.user);
        if (built)
            exec.PackHeader(*s.user);
        f.Own = std::min(f.Own, bench::Seconds(start));
        // Every run must both build and leave P1.z in the work folder.
        f.Built = f.Built && built && fs::exists(work + "/P1.z");
    }
    const std::string out = root + "/cli.zip";
    // The old zip is removed first, so zip writes a new archive instead of updating one. -j stores
    // the documents without folders, and pkgheader.xml is not included.
    f.Tools = bench::BestSeconds([&] {
        fs::remove(out);
        std::vector<std::string> args = {"zip", "-q", "-j", out};
        args.insert(args.end(), documents.begin(), documents.end());
        Run(args);
        bench::RunSha1sum(out);
    });
    return f;
}

struct TCheckFigures {
    double Own = 0, Tools = 0;
    bool Checked = false;
};

/// The data zip the last MeasureWad left in the work folder, signed as a client would.
TCheckFigures MeasureCheck(TSession& s, const std::string& root) {
    TCheckFigures f;
    const std::string zip = s.user->Options->WorkFolder + "/P1.zip";
    const std::string key = root + "/signer.key", cert = root + "/signer.pem";
    const std::string sig = root + "/P1.zg1", out = root + "/P1.out";
    // A throwaway self-signed RSA key and certificate. -nodetach embeds the zip in the DER
    // signature. If either command fails, the result stays unchecked with zero times.
    if (Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out",
             cert, "-subj", "/CN=Bench", "-days", "2"}) != 0 ||
        Run({"openssl", "cms", "-sign", "-binary", "-nodetach", "-noattr", "-outform", "DER", "-in",
             zip, "-out", sig, "-signer", cert, "-inkey", key}) != 0)
        return f;
    f.Checked = true;
    // Checked is ANDed over every timed run, so a single failed check marks the whole measurement
    // as failed.
    f.Own = bench::BestSeconds([&] { f.Checked = SignsOriginal(sig, zip, root) && f.Checked; });
    // -noverify skips the certificate chain check; cmp then compares the extracted content with
    // the zip.
    f.Tools = bench::BestSeconds([&] {
        Run({"openssl", "cms", "-verify", "-noverify", "-binary", "-inform", "DER", "-in", sig,
             "-out", out});
        Run({"cmp", out, zip});
    });
    fs::remove(out);
    return f;
}

// Entries are joined by "<|>" and fields end in "||". For example, i = 0 gives "1||0||CN=Signer 0,
// O=Applicant||CN=Issuing CA 0||".
double MeasureChooser(TSession& s) {
    std::string list;
    for (int i = 0; i < CertificateEntriesCount; ++i) {
        if (i)
            list += "<|>";
        list += std::to_string(i + 1) + "||" + std::to_string(i % 256) + "||CN=Signer " +
                std::to_string(i) + ", O=Applicant||CN=Issuing CA " + std::to_string(i % 7) + "||";
    }
    s.user->ExecState.CertificateList = list;
    return bench::BestSeconds(
        [&] {
            // The grid is built inside the timing, so the measured figure covers set-up as well as
            // the page of GetCell calls.
            TCertificatesList grid(*s.user);
            grid.OnInitGrid();
            std::int32_t a1 = 0, a2 = 0, a3 = 0;
            std::string text;
            for (int row = 0; row < PageRows; ++row)
                for (int column = 0; column < 3; ++column)
                    grid.GetCell(column, row, a1, a2, a3, text);
        },
        10);
}

} // namespace

int main() {
    const std::string root = bench::MakeProgramRoot("eqir-signing-sequence-bench-");
    bench::WriteFile(GetConfFileName(), "[Location]\nAPPL_HOME=" + root + "\n");
    bench::PinToCore(0);
    const std::string database = root + "/data/sign.fdb";
    {
        auto db = bench::OpenBenchDatabase(database);
        if (!db)
            return 1;
        // The Forms and PatAppl updates line the one application up with the options item from
        // OpenSession: form type 1, FormAppl 19.
        bench::FillApplications(*db, 1);
        db->ExecSQL("UPDATE Forms SET FormTyp = 1 WHERE FormID = 1");
        db->ExecSQL("UPDATE PatAppl SET FormAppl = 19, AppStatus = 'S' WHERE ApplSeqNo = 1");
    }
    int rc = 0;
    {
        TSession s;
        OpenSession(s, database);
        // The stored package is small: the data zip is built from the work folder.
        const std::string stored = root + "/P1.zip";
        bench::WriteFile(root + "/stored/pkgheader.xml", "<pkgheader/>");
        ZipFolder(stored, root + "/stored", "*.*");
        auto& db = *s.user->Database;
        db.StartTransaction();
        // The stored zip holds only a header, so the package content comes from the work folder.
        DBStoreFile(db, stored, 1, 1001);
        db.Commit();
        double first = 0;
        int firstFiles = 0;
        for (int files : {10, 100, 1000}) {
            const TWadFigures f = MeasureWad(s, root, files);
            // The ratio is 0 when the tools took no measurable time, which avoids a division by
            // zero.
            const double ratio = f.Tools > 0 ? f.Own / f.Tools : 0.0;
            // first keeps the 10-file time, the baseline for the scaling column.
            if (first == 0) {
                first = f.Own;
                firstFiles = files;
            }
            std::printf("BuildWadPackage + PackHeader, 100 MB in %4d files: %.3f s; zip -q -j + "
                        "sha1sum %.3f s (%.2fx); %.2fx the time of %d files%s\n",
                        files, f.Own, f.Tools, ratio, f.Own / first, firstFiles,
                        f.Built ? "" : " NOT BUILT");
            // Every size is measured even after a failure; a failure only sets rc.
            rc |= f.Built ? 0 : 1;
        }
        const TCheckFigures c = MeasureCheck(s, root);
        std::printf("Check of a returned signed 100 MB data zip: %.3f s; openssl cms -verify + cmp "
                    "%.3f s (%.2fx)%s\n",
                    c.Own, c.Tools, c.Tools > 0 ? c.Own / c.Tools : 0.0,
                    c.Checked ? "" : " NOT CHECKED");
        rc |= c.Checked ? 0 : 1;
        std::printf("Certificate chooser, %d entries: set-up and a page of %d rows %.3f ms\n",
                    CertificateEntriesCount, PageRows, MeasureChooser(s) * 1000);
    }
    // Runs after the session scope has closed the database.
    fs::remove_all(root);
    return rc;
}
