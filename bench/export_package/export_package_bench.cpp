// Figures of the application export on one core: one application with stored files of 10 and
// 100 MiB (half compressible, half not) delivered as a zip beside `zip -9 -r -q` over the same
// files on disk, and to a client folder; its "Form.ezf" restored into a second database beside
// `unzip -o -q` of the package; a run of 1,000 small applications step by step; and the
// export screen's requery over 100,000 applications.

#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "bench_host.h"
#include "best_seconds.h"
#include "data/bench_database.h"
#include "data/db_files.h"
#include "data/form_housekeeping.h"
#include "foundation/mini_zip.h"
#include "platform/string_list.h"
#include "program_root.h"
#include "reference/exchange/export_lists.h"
#include "reference/exchange/export_package.h"
#include "reference/exchange/export_screen.h"
#include "reference/exchange/restore.h"
#include "reference/reference_services.h"
#include "reference/reference_session.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

// The child programs started by posix_spawnp get this process's environment through environ.
extern char** environ;

using namespace eqir;
namespace fs = std::filesystem;

namespace {

// A double, so sizes such as megabytes * MiB / files are worked out in floating point before any
// truncation.
constexpr double MiB = 1024.0 * 1024.0;

double Ms(double seconds) { return seconds * 1000.0; }

/// Runs a program without a shell in `dir`; the seconds it took, negative when it failed.
double RunSeconds(std::vector<std::string> args, const std::string& dir) {
    // The argv pointers point into args, which is taken by value, so data() gives writable char*
    // that stay valid until the spawn returns.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child starts in dir, so relative paths such as "." for zip, or unzip's output, resolve
    // there.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    // The clock starts before the spawn, so the seconds include starting the process.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal or a non-zero exit gives -1; the benchmark lambdas in this file discard the result
    // and are timed by BestSeconds instead.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? bench::Seconds(start) : -1;
}

/// `bytes` of text that compresses well, or of random bytes.
std::string Content(std::size_t bytes, bool compressible, unsigned seed) {
    std::string data(bytes, '\0');
    std::mt19937_64 gen(seed);
    // Text is built by picking one of the eight words at random each turn and copying it until
    // bytes is reached, so the last word may be cut short.
    if (compressible) {
        static const char* words[] = {"claim ", "inventor ", "device ", "wherein ", "said ",
                                      "method ", "apparatus ", "comprising "};
        std::size_t at = 0;
        while (at < bytes) {
            const char* w = words[gen() % 8];
            for (; *w && at < bytes; ++w)
                data[at++] = *w;
        }
    } else {
        // Random bytes are written 8 per generator word; when bytes is not a multiple of 8 the
        // tail stays zero, e.g. 10 bytes give 8 random and 2 zero.
        for (std::size_t i = 0; i + 8 <= bytes; i += 8) {
            const std::uint64_t v = gen();
            std::memcpy(&data[i], &v, 8);
        }
    }
    return data;
}

// Writes bytes to dir/name, then stores that file under formId with type 1001 in its own
// transaction; a failed store is only reported, and the commit still runs.
void Store(TLocalDataSet& db, const std::string& dir, int formId, const std::string& name,
           const std::string& bytes) {
    const std::string path = dir + "/" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    db.StartTransaction();
    if (!DBStoreFile(db, path, formId, 1001))
        std::fprintf(stderr, "store of %s failed\n", name.c_str());
    db.Commit();
}

// Adds an application with status 'F' and its Forms row, which uses formId as both FormID and
// ApplSeqNo, in folder 50003 with FormTyp 1; with formAppl 1, FormAppl*100 + FormTyp gives 101,
// which the requery count below accepts.
void AddApplication(TLocalDataSet& db, int formId, const std::string& ref, int formAppl) {
    db.ExecSQL("INSERT INTO PatAppl (ApplSeqNo, RefNo, FormAppl, AppStatus) VALUES (:A, :R, :L, "
               "'F')",
               {{"A", Variant(formId)}, {"R", Variant(ref)}, {"L", Variant(formAppl)}});
    db.ExecSQL("INSERT INTO Forms (FormID, ApplSeqNo, UID, FolderID, FormTyp) VALUES (:F, :F, "
               "10001, 50003, 1)",
               {{"F", Variant(formId)}});
}

// Registers a form type for localize with build "1.0." + build; open() below adds localize 1 and
// 19.
void AddFormType(TUser& user, int localize, const std::string& build) {
    auto item = std::make_unique<TOptionsItem>();
    item->Localize = localize;
    item->FormType = 1;
    item->FormBuild = "1.0." + build;
    item->BuildSuffix = build;
    user.Options->FormItems.push_back(std::move(item));
}

/// The package of one application of `files` stored files totalling `megabytes`, half of them
/// compressible: zip and folder delivery, then its rows restored into `target`.
void Package(TUser& user, TUser& restorer, const std::string& root, int formId, int files,
             int megabytes) {
    // The package is stored in the exporting user's database; restorer only receives the Form.ezf
    // restore.
    TLocalDataSet& db = *user.Database;
    const std::string source = root + "/source-" + std::to_string(formId);
    fs::create_directories(source);
    AddApplication(db, formId, "BIG-" + std::to_string(formId), 1);
    // Bytes per file, truncated; 10 MiB over 2 files and 100 MiB over 20 files both give 5,242,880
    // bytes each.
    const std::size_t each = static_cast<std::size_t>(megabytes * MiB / files);
    std::string names;
    for (int i = 0; i < files; ++i) {
        const std::string name = "doc" + std::to_string(i) + ".pdf";
        // Even-numbered files are compressible and odd ones random, each seeded by its index, so
        // the content is the same every run.
        Store(db, source, formId, name, Content(each, i % 2 == 0, static_cast<unsigned>(i)));
        names += "<file file=\"" + name + "\"/>";
    }
    // The stored package names every document, so the cleaning keeps them.
    const std::string zipDir = source + "/zip";
    fs::create_directories(zipDir);
    std::ofstream(zipDir + "/package-data.xml") << "<package-data>" << names << "</package-data>";
    // The stored pkg.zip holds only package-data.xml; the temporary folder is removed once the zip
    // is stored.
    ZipFolder(source + "/pkg.zip", zipDir, "*.*");
    std::ifstream in(source + "/pkg.zip", std::ios::binary);
    Store(db, source, formId, "pkg.zip",
          std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    fs::remove_all(zipDir);

    std::printf("\n%d files, %d MiB\n", files, megabytes);
    // Output is cleared in every round so output does not pile up across the rounds.
    const double zip = bench::BestSeconds([&] {
        ExportFormToFile(user, "C:\\out\\big.zip", formId, "");
        user.Output.Clear();
    });
    // The same files on disk, as zip -9 takes them.
    const std::string plain = root + "/plain";
    fs::create_directories(plain);
    // The extraction includes the stored pkg.zip, which is removed next, so zip -9 gets the
    // documents and a package-data.xml written afresh.
    DBExtractAllFiles(db, plain, formId);
    fs::remove(plain + "/pkg.zip");
    std::ofstream(plain + "/package-data.xml") << "<package-data>" << names << "</package-data>";
    const double reference = bench::BestSeconds([&] {
        fs::remove(root + "/ref.zip");
        // Running in plain with "." keeps the archive paths relative; the old ref.zip is removed
        // first so zip does not update it.
        RunSeconds({"zip", "-9", "-r", "-q", root + "/ref.zip", "."}, plain);
    });
    // A ratio above 1 means the export took longer than zip.
    std::printf("zip delivery, database extraction included: %.0f ms; zip -9 -r -q: %.0f ms; "
                "ratio %.2f (target 1.3)\n",
                Ms(zip), Ms(reference), zip / reference);
    // A target ending in a backslash selects folder delivery; MB/s counts 10^6 bytes, e.g. 100 MiB
    // in 0.5 s is 104.86 MB / 0.5 = 209.7 MB/s.
    const double folder = bench::BestSeconds([&] {
        ExportFormToFile(user, "C:\\out\\big\\", formId, "");
        user.Output.Clear();
    });
    std::printf("folder delivery: %.0f ms, %.0f MB/s (target 150)\n", Ms(folder),
                megabytes * MiB / 1e6 / folder);

    // Its row stream, restored into the other database.
    const std::string ezf = restorer.Options->WorkFolder + "/" + RestoreFileName;
    // The row stream is written under RestoreFileName in the restorer's work folder, before the
    // timing starts.
    ExportFormPackage(db, ezf, formId);
    const double ezfBytes = static_cast<double>(fs::file_size(ezf));
    TConstExportsXml& exports = ReferenceOf(restorer)->Exports;
    const double restore = bench::BestSeconds([&] {
        // Each round makes the screen objects again, then runs start, one import step, one
        // application, tables until Ok falls or Index reaches RestoreProgressMax, and the finish.
        exports.CreateScreenObjects();
        TExImportForm& engine = *exports.Restore;
        engine.Start();
        // Later rounds meet the rows of the first: the answer is "Add all".
        engine.AddAll = true;
        engine.ImportStep();
        engine.RestoreNextApplication();
        while (engine.Ok && engine.Index < RestoreProgressMax)
            engine.RestoreNextTable();
        engine.FinishRestore();
        if (!engine.Ok)
            std::printf("restore failed\n");
        restorer.Output.Clear();
    });
    fs::remove_all(plain);
    fs::create_directories(plain);
    // Every package empties the db folder, the server package with it: make it again.
    ExportFormToFile(user, "", formId, "");
    user.Output.Clear();
    const double unzip = bench::BestSeconds(
        [&] { RunSeconds({"unzip", "-o", "-q", user.Options->PendingRequestFileName()}, plain); });
    std::printf("restore of its Form.ezf (%.0f MiB): %.0f ms, %.0f MB/s (target 60); unzip -o -q "
                "of the package: %.0f ms; ratio %.2f\n",
                ezfBytes / MiB, Ms(restore), ezfBytes / 1e6 / restore, Ms(unzip), restore / unzip);
    fs::remove_all(plain);
    fs::remove_all(source);
}

/// The process's processor time: on a loaded machine the wall time mostly measures the wait
/// for the core.
double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    // "requery" alone measures only the export screen's requery.
    const bool requeryOnly = argc > 1 && std::string(argv[1]) == "requery";
    // Line buffering makes each result line appear as soon as it is printed, even when stdout is a
    // pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string root = bench::MakeProgramRoot("eqir-export-bench-");
    bench::WriteFile(GetConfFileName(), "[Location]\nAPPL_HOME=" + root + "\n");
    const std::string path = root + "/data/export.fdb";
    const std::string other = root + "/data/restore.fdb";
    // Both databases are opened before any timing; if either fails, the program ends with 1.
    for (const std::string& p : {path, other})
        if (!bench::OpenBenchDatabase(p))
            return 1;
    bench::PinToCore(0);
    bench::TBenchHost host;
    TReferenceServices services;
    // Each session is logged in, has its own db and work folders under root/name, has both form
    // types, and has reference state from services; TUser itself is given no session services.
    auto open = [&](const std::string& db, const std::string& name) {
        auto user = std::make_unique<TUser>(&host, nullptr);
        user->IsLoggedIn = true;
        user->OpenDatabase(db, TDatabaseLogin{"SYSDBA", "bench"});
        user->Options->DatabaseFolder = root + "/" + name + "/db";
        user->Options->WorkFolder = root + "/" + name + "/work";
        fs::create_directories(user->Options->DatabaseFolder);
        fs::create_directories(user->Options->WorkFolder);
        AddFormType(*user, 1, "1010");
        AddFormType(*user, 19, "1010");
        user->ReferenceState = services.CreateSessionState(*user);
        return user;
    };
    auto user = open(path, "export");
    auto restorer = open(other, "restore");
    std::printf("application export, one core\n");
    if (!requeryOnly) {
    // Three packages: 2 files of 5 MiB, 20 files of 5 MiB, and 2 files of 50 MiB.
    Package(*user, *restorer, root, 900001, 2, 10);
    Package(*user, *restorer, root, 900002, 20, 100);
    Package(*user, *restorer, root, 900003, 2, 100);

    // A run of 1,000 small applications, one package per step.
    TLocalDataSet& db = *user->Database;
    // Ids 910000 to 910999 are inserted in one transaction; each later Store commits on its own.
    db.StartTransaction();
    for (int id = 910000; id < 911000; ++id)
        AddApplication(db, id, "RUN " + std::to_string(id), 1);
    db.Commit();
    fs::create_directories(root + "/small");
    // One small zip, holding only an empty package-data.xml, is stored as pkg.zip for each of the
    // 1,000 applications.
    std::ofstream(root + "/small/package-data.xml") << "<package-data/>";
    ZipFolder(root + "/small.zip", root + "/small", "*.*");
    std::ifstream smallZip(root + "/small.zip", std::ios::binary);
    const std::string small((std::istreambuf_iterator<char>(smallZip)),
                            std::istreambuf_iterator<char>());
    for (int id = 910000; id < 911000; ++id)
        Store(db, root, id, "pkg.zip", small);
    // Each list entry pairs a reference with its FormID, in the order the run steps through them.
    TStringList& list = user->ExportConstants->ExportList;
    list.Clear();
    for (int id = 910000; id < 911000; ++id)
        list.AddObject("RUN " + std::to_string(id), id);
    user->Options->ExportFolder = "C:\\out\\";
    auto& exports = ReferenceOf(*user)->Exports;
    // The run is started once, then stepped once per list entry; worst keeps the slowest single
    // step, and the average is the total divided by 1000.
    TFormExportsXml::StartRun(*user);
    user->Output.Clear();
    double worst = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < list.Count(); ++i) {
        const auto step = std::chrono::steady_clock::now();
        TFormExportsXml::RunStep(*user);
        worst = std::max(worst, bench::Seconds(step));
        user->Output.Clear();
    }
    const double all = bench::Seconds(start);
    std::printf("\nrun of 1,000 small applications: %.2f ms per step on average, %.2f ms at worst "
                "(target 20); %d exported\n",
                Ms(all) / 1000, Ms(worst), exports.ProgressIndex);

    }

    // The export screen's requery.
    for (int size : {10000, 100000}) {
        // The restore database is emptied and refilled each round, so the 100,000 round does not
        // count the 10,000 rows of the first.
        restorer->Database->ExecSQL("DELETE FROM Forms");
        restorer->Database->ExecSQL("DELETE FROM PatAppl");
        bench::FillApplications(*restorer->Database, size);
        TSelectedGridList grid(*restorer);
        // Starting at 1e9, the min keeps the lowest processor time of the BestSeconds rounds.
        double cpu = 1e9;
        const double requery = bench::BestSeconds([&] {
            const double start = ProcessCpuSeconds();
            grid.Requery('A');
            cpu = std::min(cpu, ProcessCpuSeconds() - start);
        });
        double countCpu = 1e9;
        const double count = bench::BestSeconds([&] {
            const double start = ProcessCpuSeconds();
            auto q = restorer->Database->NewQuery();
            // The filter keeps FormAppl*100 + FormTyp of 101 or 1901, i.e. FormAppl 1 or 19 with
            // FormTyp 1.
            q->SetSQL("SELECT Count(*) FROM PatAppl p, Forms f, EUsers e WHERE "
                      "f.ApplSeqNo=p.ApplSeqNo AND f.UID=e.UID AND f.FolderID <> 50001 AND (NOT "
                      "p.AppStatus IN ('B', 'A', '0')) AND (p.FormAppl*100 + f.FormTyp IN (101, "
                      "1901))");
            q->Open();
            countCpu = std::min(countCpu, ProcessCpuSeconds() - start);
        });
        std::printf("requery over %d applications: %.1f ms (target 250 at 100,000), %.1f ms "
                    "processor time, %d rows; the three-table count by index look-ups %.1f ms, "
                    "%.1f ms processor time\n",
                    size, Ms(requery), Ms(cpu), grid.RowCount, Ms(count), Ms(countCpu));
        // The attachment sort reads the forms themselves.
        grid.SortColumn = 8;
        // Same CPU bookkeeping as above, for the requery after the sort column changes.
        double attachCpu = 1e9;
        const double attach = bench::BestSeconds([&] {
            const double start = ProcessCpuSeconds();
            grid.Requery('A');
            attachCpu = std::min(attachCpu, ProcessCpuSeconds() - start);
        });
        std::printf("requery sorted by attachments: %.1f ms, %.1f ms processor time, %d rows\n",
                    Ms(attach), Ms(attachCpu), grid.RowCount);
    }
    // Both users are destroyed before root is removed.
    user.reset();
    restorer.reset();
    fs::remove_all(root);
    return 0;
}
