// A mass "back to draft" over 1,000 selected applications (each with its stored package) in a
// folder of 10,000 and of 100,000 applications (or the sizes named on the command line), one
// step per client round trip as the client drives it, on one core. The run reads the grid once,
// at its end: that refresh is timed on its own and printed apart from the executor's share, and
// so is the grid's loading of each form into its current row. The run's CPU time is printed
// beside its wall time, which on a shared core follows the machine's load. For comparison
// isql-fb runs the same statements per form (read the files, delete them, store the package
// back, reset the form, set the status) as one script on the same database.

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
#include "program_root.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

using namespace eqir;

namespace {

constexpr int Selected = 1000;
constexpr int IsSignedRows = 200;

/// The selected FormIDs: every (applications / Selected)-th.
std::vector<int> SelectedIds(int applications) {
    std::vector<int> ids;
    for (int i = 0; i < Selected; ++i)
        ids.push_back(1 + i * (applications / Selected));
    return ids;
}

/// Sets the selected applications to "S" and gives each a stored package.
void Prepare(TLocalDataSet& db, const std::vector<int>& ids, const std::string& zip, bool files) {
    db.StartTransaction();
    for (int id : ids) {
        db.ExecSQL("UPDATE PatAppl SET AppStatus = 'S' WHERE ApplSeqNo = :A", {{"A", Variant(id)}});
        if (files)
            DBStoreFile(db, zip, id, 1001);
    }
    db.Commit();
}

int RunIsql(const std::string& database, const std::string& script) {
    const char* argv[] = {"isql-fb", "-q", "-user", "SYSDBA", "-i", script.c_str(),
                          database.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, "isql-fb", &actions, nullptr, const_cast<char**>(argv),
                                environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// The statements the executor runs for one form, as one isql script.
std::string IsqlScript(const std::vector<int>& ids) {
    std::string script = "SET AUTODDL OFF;\n";
    for (int id : ids) {
        const std::string f = std::to_string(id);
        script += "SELECT FileID, FileName, FileSize FROM Directory WHERE FormID = " + f + ";\n" +
                  "SELECT ClusterData FROM FAT WHERE FormID = " + f + ";\n" +
                  "SELECT COUNT(*) FROM Directory WHERE FormID = " + f + " AND FileType = 1005;\n" +
                  "DELETE FROM FAT WHERE FormID = " + f + ";\n" +
                  "DELETE FROM Directory WHERE FormID = " + f + ";\n" +
                  "INSERT INTO Directory (FormID, FileID, FileName, FileDate, FileSize, "
                  "FileCountCluster, FileType) VALUES (" + f + ", 0, 'p.zip', '2024-05-06', 64, "
                  "1, 1001);\n" +
                  "INSERT INTO FAT (FormID, FileID, ClusterNo, ClusterData) VALUES (" + f +
                  ", 0, 0, 'PK0123456789012345678901234567890123456789012345678901234567890');\n" +
                  "UPDATE Forms SET Retry = 0, CryptoHex = NULL WHERE FormID = " + f + ";\n" +
                  "UPDATE PatAppl SET AppStatus = 'F' WHERE ApplSeqNo = " + f + ";\n" +
                  "COMMIT;\n";
    }
    return script;
}

/// CPU seconds of this process so far (every thread, the embedded database's included).
double CpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct TFigures {
    double RunCpuSeconds = 0, LoadFormSeconds = 0;
    double RunSeconds = 0, RefreshSeconds = 0, IsqlSeconds = 0, IsSignedSeconds = 0;
    int Reverted = 0;
};

TFigures Measure(int applications, const std::string& root) {
    TFigures figures;
    const std::string path = root + "/data/executor-" + std::to_string(applications) + ".fdb";
    const std::string zip = root + "/p.zip";
    bench::WriteFile(zip, "PK" + std::string(62, 'x'));
    const std::vector<int> ids = SelectedIds(applications);
    {
        auto db = bench::OpenBenchDatabase(path);
        if (!db)
            return figures;
        bench::FillApplications(*db, applications);
        Prepare(*db, ids, zip, true);
    }
    bench::TBenchHost host;
    auto services = std::make_shared<TSessionServices>();
    RegisterFilingServices(*services);
    {
        TUser user(&host, services);
        user.IsLoggedIn = true;
        user.OpenDatabase(path, TDatabaseLogin{"SYSDBA", "bench"});
        user.TVROUser::UserID = AdministratorUserId;
        auto item = std::make_unique<TOptionsItem>();
        item->Localize = 19;
        item->FormType = 1;
        user.Options->FormItems.push_back(std::move(item));
        user.FormList = std::make_unique<TDBFormList>(user, 'A');
        TDBFormList& list = *user.FormList;
        list.FolderID = 50003;
        list.Reload(false);
        std::string rows;
        for (int id : ids)
            rows += (rows.empty() ? "" : ",") + std::to_string(list.IndexOfForm(id));
        list.SelectRow(list.IndexOfForm(ids.front()));
        list.SetSelection(rows);

        figures.RefreshSeconds = bench::BestSeconds([&] { list.Refresh(false); }, 5);
        auto& executor = static_cast<TExecMain&>(*user.Executor);
        const auto start = std::chrono::steady_clock::now();
        const double cpuStart = CpuSeconds();
        executor.StartMassCommand(user, 20321);
        while (!user.ExecState.MassStop || !user.ExecState.MassList.empty()) {
            user.Output.Clear();
            executor.ExecMassCommandStep(user);
        }
        figures.RunSeconds = bench::Seconds(start);
        figures.RunCpuSeconds = CpuSeconds() - cpuStart;
        auto q = user.Database->NewQuery();
        q->SetSQL("SELECT COUNT(*) FROM PatAppl WHERE AppStatus = 'F'");
        q->Open();
        figures.Reverted = q->Fields(0).AsInteger() - (applications - Selected);

        // The grid's share of each step: loading the form into the current row.
        figures.LoadFormSeconds = bench::BestSeconds([&] {
            for (int id : ids)
                list.LoadForm(id);
        });

        std::vector<int> signedIds(ids.begin(), ids.begin() + IsSignedRows);
        figures.IsSignedSeconds = bench::BestSeconds([&] {
            for (int id : signedIds)
                executor.IsSigned(user, id);
        });
    }
    {
        auto db = bench::OpenBenchDatabase(path);
        Prepare(*db, ids, zip, false);
    }
    const std::string script = root + "/revert.sql";
    bench::WriteFile(script, IsqlScript(ids));
    const auto start = std::chrono::steady_clock::now();
    if (RunIsql(path, script) != 0)
        std::fprintf(stderr, "isql-fb failed\n");
    figures.IsqlSeconds = bench::Seconds(start);
    return figures;
}

} // namespace

int main(int argc, char** argv) {
    const std::string root = bench::MakeProgramRoot("eqir-executor-bench-");
    bench::WriteFile(GetConfFileName(), "[Location]\nAPPL_HOME=" + root + "\n");
    bench::PinToCore(0);
    int rc = 0;
    // Folder sizes may be named on the command line (a profile of one size).
    std::vector<int> sizes;
    for (int i = 1; i < argc; ++i)
        sizes.push_back(std::atoi(argv[i]));
    if (sizes.empty())
        sizes = {10000, 100000};
    for (int applications : sizes) {
        const TFigures f = Measure(applications, root);
        const double refreshShare = f.RefreshSeconds; // once per run
        const double executor = (f.RunSeconds - refreshShare) / Selected * 1000;
        const double isql = f.IsqlSeconds / Selected * 1000;
        std::printf("folder of %d: %d of %d reverted; executor %.3f ms per application, grid "
                    "refresh %.3f ms per application (one of %.1f ms in the %.2f s run); isql-fb "
                    "%.3f ms per application (executor %.2fx); IsSigned on %d rows %.1f ms; the "
                    "run's CPU %.3f ms per application, of which the grid's LoadForm %.3f ms\n",
                    applications, f.Reverted, Selected, executor,
                    refreshShare / Selected * 1000, refreshShare * 1000, f.RunSeconds, isql,
                    isql > 0 ? executor / isql : 0.0,
                    IsSignedRows, f.IsSignedSeconds * 1000, f.RunCpuSeconds / Selected * 1000,
                    f.LoadFormSeconds / Selected * 1000);
        if (f.Reverted != Selected)
            rc = 1;
    }
    std::filesystem::remove_all(root);
    return rc;
}
