// Package preparation beside the command-line tools doing the same work in the same run:
// - PreparePackage with validation of 40 XML documents (20 MB in all) against a DTD set with
//   modules and entities, beside "unzip -q" of the same zip plus "xmllint --noout --valid
//   --nonet --path <schema>" over the same files; 20 documents as well, to show the cost is
//   linear in documents;
// - FindEntityFile over 300 sibling DTD folders, per lookup after the first;
// - MakeReadyToSign of a 50 MB package (read from the database, unzipped, zipped, stored
//   back) beside "zip -q -9" of the folder.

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
#include "foundation/config.h"
#include "foundation/mini_zip.h"
#include "program_root.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

// posix_spawnp hands this environment to each child, so the tools run with this process's
// variables.
extern char** environ;

using namespace eqir;
namespace fs = std::filesystem;

namespace {

constexpr int Documents = 40;
// 20u << 20 is 20 MiB, 20,971,520 bytes, spread over the 40 documents: 512 KiB each.
constexpr std::size_t PackageBytes = 20u << 20;
constexpr int SiblingFolders = 300;
constexpr int Lookups = 1000;
constexpr std::size_t ReadyPackageBytes = 50u << 20;

/// Runs the program without a shell, its output to /dev/null; the exit code.
int Run(std::vector<std::string> args, const std::string& cwd = {}) {
    // The pointers point into `args`, which Run owns by value, so they stay valid until the child
    // has been spawned.
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 are opened on /dev/null in the child only, so tool output neither
    // reaches the benchmark's report nor costs terminal time.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The directory change is done only when a folder is given; the _np call is a non-portable
    // extension.
    if (!cwd.empty())
        posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A spawn failure answers -1, the same as a child that did not exit normally.
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// The DTD set: a document type with a module and an entity file.
void WriteSchema(const std::string& schema) {
    // doc.dtd pulls in parts.mod through a parameter entity, and parts.mod declares the external
    // entity `office` in office.ent, so validating a document needs all three files from the
    // schema folder.
    bench::WriteFile(schema + "/doc.dtd", "<!ENTITY % parts SYSTEM \"parts.mod\">%parts;"
                                          "<!ELEMENT doc (item*)><!ATTLIST doc n CDATA #REQUIRED>");
    bench::WriteFile(schema + "/parts.mod",
                     "<!ELEMENT item (#PCDATA)><!ATTLIST item k CDATA #IMPLIED>"
                     "<!ENTITY office SYSTEM \"office.ent\">");
    bench::WriteFile(schema + "/office.ent", "The Office");
    bench::WriteFile(schema + "/pkgheader.dtd",
                     "<!ELEMENT pkgheader (wad-message-digest)><!ELEMENT wad-message-digest "
                     "(#PCDATA)>");
}

/// `documents` valid documents of `bytes` in all, and the header, in `folder`.
void WriteDocuments(const std::string& folder, int documents, std::size_t bytes) {
    // The fixed seed makes the attribute values the same in every run, so the files and the zip
    // are comparable run to run.
    std::mt19937 random(7);
    for (int d = 0; d < documents; ++d) {
        std::string text = "<?xml version=\"1.0\"?><!DOCTYPE doc SYSTEM \"doc.dtd\"><doc n=\"" +
                           std::to_string(d) + "\">";
        // Each document aims at an equal share, e.g. 20 MiB over 40 documents is 512 KiB; the loop
        // overshoots that by less than one item.
        const std::size_t size = bytes / documents;
        for (int i = 0; text.size() < size; ++i)
            text += "<item k=\"" + std::to_string(random()) + "\">&office; line " +
                    std::to_string(i) + "</item>\n";
        text += "</doc>";
        char name[32];
        // Zero-padded names, doc000 to doc039, sort in document order and fit the 32-byte buffer.
        std::snprintf(name, sizeof name, "/doc%03d.xml", d);
        bench::WriteFile(folder + name, text);
    }
    // The header document is written as well, with its own DTD, so it is zipped and validated with
    // the others.
    bench::WriteFile(folder + "/pkgheader.xml",
                     "<?xml version=\"1.0\"?><!DOCTYPE pkgheader SYSTEM \"pkgheader.dtd\">"
                     "<pkgheader><wad-message-digest>x</wad-message-digest></pkgheader>");
}

struct TSession {
    bench::TBenchHost host;
    std::shared_ptr<TSessionServices> services = std::make_shared<TSessionServices>();
    std::unique_ptr<TUser> user;
    // The static cast assumes the user's executor is a TExecMain.
    TExecMain& Executor() { return static_cast<TExecMain&>(*user->Executor); }
};

// Filing services are registered before the user is made with them, and the form list is created
// last, after the options item exists.
void OpenSession(TSession& s, const std::string& database, const std::string& schema) {
    RegisterFilingServices(*s.services);
    s.user = std::make_unique<TUser>(&s.host, s.services);
    s.user->IsLoggedIn = true;
    s.user->OpenDatabase(database, TDatabaseLogin{"SYSDBA", "bench"});
    s.user->TVROUser::UserID = AdministratorUserId;
    auto item = std::make_unique<TOptionsItem>();
    // Localize 19 and FormType 1 match the FormAppl and FormTyp values main writes into the
    // database, and the item's DTD list points at the schema folder.
    item->Localize = 19;
    item->FormType = 1;
    item->DTDs.Add(schema);
    s.user->Options->FormItems.push_back(std::move(item));
    s.user->FormList = std::make_unique<TDBFormList>(*s.user, 'A');
}

/// The zip becomes form 1's only stored file.
void StorePackage(TSession& s, const std::string& zip) {
    auto& db = *s.user->Database;
    // Both deletes and the store happen in one transaction, so form 1 never holds the old and the
    // new package together.
    db.StartTransaction();
    db.ExecSQL("DELETE FROM FAT WHERE FormID = 1");
    db.ExecSQL("DELETE FROM Directory WHERE FormID = 1");
    DBStoreFile(db, zip, 1, 1001);
    db.Commit();
}

/// Loads form 1 and its package into the db folder (as ready to send does first).
bool LoadForm(TSession& s) {
    TDBFormList& list = *s.user->FormList;
    // FindFormZip's answer is returned, so a form without a package counts as not loaded.
    if (!list.LoadForm(1))
        return false;
    s.Executor().LoadSelectedForm(*s.user, 20326);
    return s.Executor().FindFormZip(*s.user);
}

struct TPrepareFigures {
    double Prepare = 0, Tools = 0;
    bool Valid = false;
};

TPrepareFigures MeasurePrepare(TSession& s, const std::string& root, const std::string& schema,
                               int documents) {
    TPrepareFigures f;
    // Each document count gets its own source folder, so the 40-document zip does not pick up
    // files from the 20-document run.
    const std::string source = root + "/docs" + std::to_string(documents);
    // Bytes scale with the count: 20 documents get 10 MiB, 40 get 20 MiB, 512 KiB each either way.
    WriteDocuments(source, documents, PackageBytes / Documents * documents);
    const std::string zip = root + "/P1.zip";
    fs::remove(zip);
    ZipFolder(zip, source, "*.*");
    StorePackage(s, zip);
    // When loading fails the figures stay zero and Valid stays false, which main reports as NOT
    // PREPARED and counts in the exit code.
    if (!LoadForm(s))
        return f;
    const std::string stored = s.user->ExecState.PackageBaseName;
    f.Prepare = bench::BestSeconds([&] {
        // The base name is put back before each timed call, so every repetition starts from the
        // value LoadForm left.
        s.user->ExecState.PackageBaseName = stored;
        f.Valid = s.Executor().PreparePackage(*s.user, false);
    });
    const std::string lint = root + "/lint";
    f.Tools = bench::BestSeconds([&] {
        // A fresh folder each repetition means unzip never finds earlier files and every pass does
        // the same work.
        fs::remove_all(lint);
        fs::create_directories(lint);
        Run({"unzip", "-q", zip, "-d", lint});
        std::vector<std::string> args = {"xmllint", "--noout", "--valid", "--nonet", "--path",
                                         schema};
        // Every extracted file is validated, the header included, with --path pointing xmllint at
        // the schema folder for the DTDs and entities.
        for (const auto& entry : fs::directory_iterator(lint))
            args.push_back(entry.path().string());
        // A refusal is reported but the timing is kept.
        if (Run(args) != 0)
            std::fprintf(stderr, "xmllint refused the documents\n");
    });
    return f;
}

double MeasureEntityLookups(TSession& s, const std::string& root) {
    const std::string schema = root + "/siblings";
    for (int i = 0; i < SiblingFolders; ++i) {
        char folder[16];
        std::snprintf(folder, sizeof folder, "/s%03d", i);
        fs::create_directories(schema + folder);
    }
    // Every entity lies in the first folder: each lookup passes half the siblings.
    for (int i = 0; i < Lookups; ++i)
        bench::WriteFile(schema + "/s000/e" + std::to_string(i) + ".ent", "x");
    TExecMainState& state = s.user->ExecState;
    state.SchemaFolder = schema + "/";
    // The current DTD folder is the middle sibling, while every entity lies in s000.
    state.PctDtdFolder = "s150";
    // This first lookup stays outside the timing.
    s.Executor().FindEntityFile("e0.ent"); // the first reads the siblings
    const auto start = std::chrono::steady_clock::now();
    // Each of lookups 1 to 999 must resolve into s000; any other answer is reported.
    for (int i = 1; i < Lookups; ++i)
        if (s.Executor().FindEntityFile("e" + std::to_string(i) + ".ent").find("/s000/") ==
            std::string::npos)
            std::fprintf(stderr, "entity %d not found\n", i);
    // The total is divided by the 999 timed lookups.
    return bench::Seconds(start) / (Lookups - 1);
}

struct TReadyFigures {
    double Ready = 0, Zip = 0;
    bool Done = false;
};

TReadyFigures MeasureReadyToSign(TSession& s, const std::string& root) {
    TReadyFigures f;
    const std::string source = root + "/ready";
    // Fifty documents share 50 MiB, 1 MiB each.
    WriteDocuments(source, 50, ReadyPackageBytes);
    // The package data lists all fifty documents and the header.
    bench::WriteFile(source + "/package-data.xml", [] {
        std::string data = "<package-data>";
        for (int d = 0; d < 50; ++d) {
            char name[32];
            std::snprintf(name, sizeof name, "doc%03d.xml", d);
            data += std::string("<d file=\"") + name + "\"/>";
        }
        return data + "<d file=\"pkgheader.xml\"/></package-data>";
    }());
    const std::string zip = root + "/P1.zip";
    fs::remove(zip);
    ZipFolder(zip, source, "*.*");
    StorePackage(s, zip);
    // The form is loaded directly here, without FindFormZip.
    if (!s.user->FormList->LoadForm(1))
        return f;
    s.Executor().LoadSelectedForm(*s.user, 20315);
    // Done holds the result of the last repetition.
    f.Ready = bench::BestSeconds([&] { f.Done = s.Executor().MakeReadyToSign(*s.user); });
    const std::string out = root + "/cli.zip";
    f.Zip = bench::BestSeconds([&] {
        fs::remove(out);
        // zip runs inside the source folder with ".", so the archive holds relative paths like the
        // package.
        Run({"zip", "-q", "-9", "-r", out, "."}, source);
    });
    return f;
}

} // namespace

int main() {
    const std::string root = bench::MakeProgramRoot("eqir-package-prep-bench-");
    // The configuration file is written before anything reads it, with APPL_HOME at the benchmark
    // root.
    bench::WriteFile(GetConfFileName(), "[Location]\nAPPL_HOME=" + root + "\n");
    bench::PinToCore(0);
    const std::string database = root + "/data/prep.fdb";
    {
        auto db = bench::OpenBenchDatabase(database);
        if (!db)
            return 1;
        bench::FillApplications(*db, 1);
        db->ExecSQL("UPDATE Forms SET FormTyp = 1 WHERE FormID = 1");
        db->ExecSQL("UPDATE PatAppl SET FormAppl = 19 WHERE ApplSeqNo = 1");
    }
    const std::string schema = root + "/schema";
    WriteSchema(schema);
    int rc = 0;
    {
        TSession s;
        OpenSession(s, database, schema);
        // 20 and then 40 documents: a doubled time for doubled documents shows the cost is linear.
        for (int documents : {Documents / 2, Documents}) {
            const TPrepareFigures f = MeasurePrepare(s, root, schema, documents);
            std::printf("PreparePackage with validation of %d documents (%.0f MB): %.3f s, "
                        "unzip -q + xmllint --valid --nonet %.3f s (%.2fx)%s\n",
                        documents, PackageBytes / Documents * documents / 1048576.0, f.Prepare,
                        f.Tools, f.Tools > 0 ? f.Prepare / f.Tools : 0.0,
                        f.Valid ? "" : " NOT PREPARED");
            // Any failed part sets the exit code to 1 while the remaining parts still run.
            rc |= f.Valid ? 0 : 1;
        }
        std::printf("FindEntityFile over %d sibling folders: %.4f ms per lookup after the first\n",
                    SiblingFolders, MeasureEntityLookups(s, root) * 1000);
        const TReadyFigures r = MeasureReadyToSign(s, root);
        std::printf("MakeReadyToSign of a %.0f MB package: %.3f s, zip -q -9 of the folder "
                    "%.3f s (%.2fx)%s\n",
                    ReadyPackageBytes / 1048576.0, r.Ready, r.Zip, r.Zip > 0 ? r.Ready / r.Zip : 0.0,
                    r.Done ? "" : " NOT DONE");
        rc |= r.Done ? 0 : 1;
    }
    fs::remove_all(root);
    return rc;
}
