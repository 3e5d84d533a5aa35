// Figures of the file grid over 100,000 (or, with --rows, any number of) applications in the
// view "A" of "All applications", on one core: the main window's show to its first page,
// opening with each sortable column, a 50-row page at 1,000 random positions beside
// "FIRST 50 SKIP n" at three depths, locating an application by its key, and a search that
// finds nothing over every row.
// The applications are written in bulk by the engine itself (one statement), so a database of
// a million is made in a minute or two.

#include "app/grid/form_list.h"
#include "app/grid/grid_counts.h"
#include "app/grid/grid_col.h"
#include "app/main_window/main_window_life.h"
#include "app/session/lib_consts.h"
#include "app/settings/options_item.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "bench_host.h"
#include "data/bench_database.h"
#include "data/row_stream.h"
#include "data/schema_update.h"
#include "program_root.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace eqir;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int DefaultApplications = 100000;
constexpr int PageRows = 50;
constexpr int RandomPages = 1000;
constexpr int OpenRuns = 5;

double Millis(Clock::time_point since) { return bench::Seconds(since) * 1000.0; }

/// Processor time of the whole process (the embedded engine works in the calling thread): on
/// a loaded machine it moves far less than the wall time.
double CpuMillis() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

/// Wall and processor milliseconds of runs of the same work.
struct TRuns {
    std::vector<double> Wall, Cpu;
    template <class F> void Time(F&& work) {
        const double cpu = CpuMillis();
        const auto start = Clock::now();
        work();
        Wall.push_back(Millis(start));
        Cpu.push_back(CpuMillis() - cpu);
    }
    /// "best W ms, median W ms, worst W ms; processor best C ms, median C ms"
    std::string Text() const {
        auto sorted = [](std::vector<double> v) {
            std::sort(v.begin(), v.end());
            return v;
        };
        const std::vector<double> w = sorted(Wall), c = sorted(Cpu);
        char text[200];
        std::snprintf(text, sizeof text,
                      "best %.1f ms, median %.1f ms, worst %.1f ms; processor best %.1f ms, "
                      "median %.1f ms",
                      w.front(), w[w.size() / 2], w.back(), c.front(), c[c.size() / 2]);
        return text;
    }
};

/// The rows bench::FillApplications writes (ids 1..count, "REF-<id>", one form each, LastSaved
/// rising with the id), written by one statement of the engine instead of two per application.
void FillApplicationsInBulk(TLocalDataSet& db, int count) {
    db.Attachment()->ExecuteImmediate(
        "EXECUTE BLOCK AS DECLARE I INTEGER = 1; BEGIN WHILE (I <= " + std::to_string(count) +
        ") DO BEGIN INSERT INTO PATAPPL (APPLSEQNO, REFNO, APPSTATUS, FORMAPPL) VALUES (:I, "
        "'REF-' || :I, 'F', 19); INSERT INTO FORMS (FORMID, APPLSEQNO, UID, FOLDERID, FORMTYP, "
        "LASTSAVED) VALUES (:I, :I, 10001, 50003, 1, CAST('1899-12-30' AS TIMESTAMP) + 45000 + "
        ":I / 1000.0); I = I + 1; END END");
}

/// The main window's show as the client drives it, up to the cells of the first page:
/// "FMFrmMain_OnShow", the start folder's selection and the first 50 rows.
void Show(TUser& user) {
    user.Output.Clear();
    user.SetInput("Client.TempDirForServer", Variant("C:\\Temp"));
    OnShowMainWindow(user);
    user.SetInput("ID", Variant(std::to_string(StartFolderId)));
    user.DispatchEvent("trvFolders_OnChangeNode");
    user.FormList->GetData(0, PageRows, user.FormList->ColumnCount());
    user.Output.Clear();
}

void ReadPageCells(TDBFormList& list, int firstRow) {
    for (int row = firstRow; row < firstRow + PageRows; ++row)
        for (int column = 0; column < 9; ++column) {
            std::int32_t a1 = GridAttrUnset, a2 = GridAttrUnset, a3 = GridAttrUnset;
            std::string text;
            list.GetCell(column, row, a1, a2, a3, text);
        }
}

double FirstSkipMillis(TLocalDataSet& db, int skip) {
    const auto start = Clock::now();
    auto q = db.NewQuery();
    q->SetSQL("SELECT FIRST 50 SKIP :Skip f.*, p.LicNo, p.RefNo, p.FormAppl, p.ApplSeqNo, "
              "p.AppStatus, e.UName FROM PatAppl p, Forms f, EUsers e WHERE "
              "f.ApplSeqNo=p.ApplSeqNo AND f.UID=e.UID AND f.FolderID <> 50001 AND ( NOT "
              "(p.AppStatus IN ('T', 'B', 'A', '0', 'V'))) AND p.FormAppl*100 + f.FormTyp IN "
              "(:K0) ORDER BY LastSaved DESC ");
    q->ParamByName("Skip").Value = Variant(skip);
    q->ParamByName("K0").Value = Variant(1901);
    q->Open();
    for (; !q->Eof(); q->Next())
        (void)q->Fields(0).AsInteger();
    return Millis(start);
}

} // namespace

/// bench_file_grid [--rows N] [folder]: with a folder the database is kept there (one file per
/// row count) and filled only once.
int main(int argc, char** argv) {
    int Applications = DefaultApplications;
    std::string keepFolder;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--rows") == 0 && i + 1 < argc)
            Applications = std::atoi(argv[++i]);
        else
            keepFolder = argv[i];
    }
    if (Applications <= PageRows) {
        std::fprintf(stderr, "--rows wants more than %d\n", PageRows);
        return 2;
    }
    const std::string root = bench::MakeProgramRoot("eqir-file-grid-bench-");
    bench::WriteFile(GetConfFileName(), "[Location]\nAPPL_HOME=" + root + "\n");
    const std::string path = (keepFolder.empty() ? root + "/data" : keepFolder) + "/file_grid_" +
                             std::to_string(Applications) + ".fdb";
    {
        const bool fresh = !std::filesystem::exists(path);
        if (!fresh) {
            // A file made by an earlier program gets the grid's key rows here, once.
            const auto start = Clock::now();
            const double cpu = CpuMillis();
            if (!UpdateDatabaseSchema(path, TDatabaseLogin{"SYSDBA", "bench"}))
                return 1;
            std::printf("schema update of the kept file: %.1f s, processor %.1f s\n",
                        bench::Seconds(start), (CpuMillis() - cpu) / 1000.0);
        }
        auto db = bench::OpenBenchDatabase(path);
        if (!db)
            return 1;
        if (fresh) {
            const auto start = Clock::now();
            FillApplicationsInBulk(*db, Applications);
            std::printf("seeded %d applications in %.1f s\n", Applications,
                        bench::Seconds(start));
            // One count row per form came with the seeding: folded here, as the first
            // opening would, and the deleted rows cleared by reading them once.
            const auto fold = Clock::now();
            if (!FoldGridCounts(*db))
                return 1;
            ForEachRow(*db, "SELECT COUNT(*) FROM GRIDCOUNTS", {}, [](std::vector<Variant>&) {});
            std::printf("count rows folded in %.1f s\n", bench::Seconds(fold));
        }
    }
    bench::PinToCore(0);
    bench::TBenchHost host;
    TUser user(&host, nullptr);
    user.IsLoggedIn = true;
    user.OpenDatabase(path, TDatabaseLogin{"SYSDBA", "bench"});
    user.TVROUser::UserID = AdministratorUserId;
    auto item = std::make_unique<TOptionsItem>();
    item->Localize = 19;
    item->FormType = 1;
    item->TemplateDescription = "Bench form";
    item->TemplateType = "BF";
    user.Options->FormItems.push_back(std::move(item));
    FillLibConsts(*user.Constants, user);
    OnCreateMainWindow(user);
    user.Output.Clear();

    std::printf("file grid, %d applications, view A, one core\n", Applications);
    {
        TRuns runs;
        for (int run = 0; run < OpenRuns; ++run)
            runs.Time([&] { Show(user); });
        std::printf("main window show to the first page: first %.1f ms; %s (%d rows)\n",
                    runs.Wall.front(), runs.Text().c_str(), user.FormList->RecordCount);
    }
    user.FormColumns->SetTitles(FormColumnFixedTitles);
    user.FormColumns->SetWidthText("3,3,8,1,1,1,3,1,5");
    user.FormList = std::make_unique<TDBFormList>(user, 'A');
    TDBFormList& list = *user.FormList;

    // The machine is shared: each opening is timed a few times, the best and the median shown.
    for (int column : {0, 1, 6, 8}) {
        TRuns runs;
        for (int run = 0; run < OpenRuns; ++run)
            runs.Time([&] {
                list.Sort(column, 'A');
                user.Output.Clear();
            });
        std::printf("open sorted by column %d: %s (%d rows)\n", column, runs.Text().c_str(),
                    list.RecordCount);
    }
    list.Sort(0, 'D');
    user.Output.Clear();
    {
        // Scrolling down from the top page by page walks the index a little further each
        // time it passes the keys read.
        TRuns scroll;
        for (int row = 0; row + PageRows <= std::min(Applications, 10000); row += PageRows)
            scroll.Time([&] { ReadPageCells(list, row); });
        std::printf("scrolling the first 10,000 rows by pages: slowest page %.1f ms, processor "
                    "%.1f ms\n",
                    *std::max_element(scroll.Wall.begin(), scroll.Wall.end()),
                    *std::max_element(scroll.Cpu.begin(), scroll.Cpu.end()));
        list.Sort(0, 'D');
        user.Output.Clear();
    }
    {
        // Opened with its first keys: the first page past them reads the rest of the keys.
        TRuns far;
        far.Time([&] { ReadPageCells(list, Applications / 2); });
        std::printf("first page past the first keys (reads the rest of the keys): %.1f ms, "
                    "processor %.1f ms\n",
                    far.Wall[0], far.Cpu[0]);
    }
    {
        // Locating an application past the first keys (after a sort, a refresh or the
        // executor's run) and reading its pages, each from a fresh opening: its row is the
        // count of the keys before it, the keys from it on are walked from it, those just
        // before it sorted by the engine.
        for (const int row : {1000, Applications / 2, Applications - 1}) {
            TRuns runs;
            int located = -1;
            for (int run = 0; run < 3; ++run) {
                list.Reload(false);
                user.Output.Clear();
                // Sorted by LastSaved descending, application N - row is at the row.
                // Its page, and the page above it (as when the client shows it at the foot
                // of the grid).
                runs.Time([&] {
                    located = list.RowOfApplication(Applications - row);
                    ReadPageCells(list, located);
                    ReadPageCells(list, std::max(0, located - PageRows));
                });
            }
            std::printf("locate the application at row %d, read its page and the one above: %s "
                        "(row %d, all keys read: %s)\n",
                        row, runs.Text().c_str(), located, list.AllKeysRead() ? "yes" : "no");
        }
        // A page far past the keys read, reached through the sort's index: the engine walks
        // every key before it, for each such page.
        for (const int row : {Applications / 2, Applications - PageRows}) {
            TRuns runs;
            runs.Time([&] {
                ForEachRow(*user.Database,
                           "SELECT FIRST 50 SKIP " + std::to_string(row) +
                               " k.FORMID FROM GRIDKEYS k WHERE k.LISTED = 1 AND k.FolderID <> "
                               "50001 AND ( NOT (k.AppStatus IN ('T', 'B', 'A', '0', 'V'))) AND "
                               "k.FormAppl*100 + k.FormTyp IN (1901) PLAN (k ORDER "
                               "IX_GRIDKEYS_LASTSAVED_D) ORDER BY k.LASTSAVED DESC, "
                               "k.NEGFORMID DESC",
                           {}, [](std::vector<Variant>&) {});
            });
            std::printf("keys of a far page through the index (SKIP %d): %.1f ms, processor "
                        "%.1f ms, on every such page\n",
                        row, runs.Wall[0], runs.Cpu[0]);
        }
        list.Sort(0, 'D');
        user.Output.Clear();
    }

    std::mt19937 random(2026);
    TRuns pages;
    for (int i = 0; i < RandomPages; ++i) {
        const int first = static_cast<int>(random() % (Applications - PageRows));
        pages.Time([&] { ReadPageCells(list, first); });
    }
    auto p99 = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() * 99 / 100];
    };
    const double mean = std::accumulate(pages.Wall.begin(), pages.Wall.end(), 0.0) / RandomPages;
    std::printf("50-row page by key at %d random positions: mean %.2f ms, p99 %.2f ms; "
                "processor p99 %.2f ms\n",
                RandomPages, mean, p99(pages.Wall), p99(pages.Cpu));
    for (int skip : {Applications / 4, Applications / 2, Applications - PageRows})
        std::printf("FIRST 50 SKIP %d: %.1f ms\n", skip, FirstSkipMillis(*user.Database, skip));

    // The reference and the form type's description are picked in the engine, the date
    // column's rows by the days whose text holds the digits; letters are in no date.
    for (const auto& [column, text] :
         {std::pair<int, const char*>{1, "no such reference"}, {2, "no such type"},
          {0, "no such date"}, {0, "1999"}}) {
        list.Reload(false);
        list.SearchStart = 0;
        TRuns runs;
        int hit = 0;
        runs.Time([&] { hit = list.FindText(column, text); });
        std::printf("search without a hit over all rows, column %d: %.0f ms, processor %.0f ms "
                    "(hit %d, %d page reads)\n",
                    column, runs.Wall[0], runs.Cpu[0], hit, list.PageReads());
    }
    user.FormList.reset();
    std::filesystem::remove_all(root);
    return 0;
}
