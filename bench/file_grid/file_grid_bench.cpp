// Figures of the file grid over 100,000 applications in the view "A" of "All applications", on
// one core: opening with each sortable column, a 50-row page at 1,000 random positions beside
// "FIRST 50 SKIP n" at three depths, and a search that finds nothing over every row.

#include "app/grid/form_list.h"
#include "app/grid/grid_col.h"
#include "app/session/lib_consts.h"
#include "app/settings/options_item.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "bench_host.h"
#include "data/bench_database.h"
#include "program_root.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace eqir;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int Applications = 100000;
constexpr int PageRows = 50;
constexpr int RandomPages = 1000;
constexpr int OpenRuns = 5;

double Millis(Clock::time_point since) { return bench::Seconds(since) * 1000.0; }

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

/// With a folder argument the database is kept there and filled only once.
int main(int argc, char** argv) {
    const std::string root = bench::MakeProgramRoot("eqir-file-grid-bench-");
    bench::WriteFile(GetConfFileName(), "[Location]\nAPPL_HOME=" + root + "\n");
    const std::string path = (argc > 1 ? std::string(argv[1]) : root + "/data") + "/file_grid.fdb";
    {
        const bool fresh = !std::filesystem::exists(path);
        auto db = bench::OpenBenchDatabase(path);
        if (!db)
            return 1;
        if (fresh)
            bench::FillApplications(*db, Applications);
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
    user.FormColumns->SetTitles(FormColumnFixedTitles);
    user.FormColumns->SetWidthText("3,3,8,1,1,1,3,1,5");
    user.FormList = std::make_unique<TDBFormList>(user, 'A');
    TDBFormList& list = *user.FormList;

    std::printf("file grid, %d applications, view A, one core\n", Applications);
    // The machine is shared: each opening is timed a few times, the best and the median shown.
    for (int column : {0, 1, 6, 8}) {
        std::vector<double> runs;
        for (int run = 0; run < OpenRuns; ++run) {
            const auto start = Clock::now();
            list.Sort(column, 'A');
            user.Output.Clear();
            runs.push_back(Millis(start));
        }
        std::sort(runs.begin(), runs.end());
        std::printf("open sorted by column %d: best %.1f ms, median %.1f ms, worst %.1f ms "
                    "(%d rows)\n",
                    column, runs.front(), runs[runs.size() / 2], runs.back(), list.RecordCount);
    }
    list.Sort(0, 'D');
    user.Output.Clear();

    std::mt19937 random(2026);
    std::vector<double> pages;
    for (int i = 0; i < RandomPages; ++i) {
        const int first = static_cast<int>(random() % (Applications - PageRows));
        const auto start = Clock::now();
        ReadPageCells(list, first);
        pages.push_back(Millis(start));
    }
    std::sort(pages.begin(), pages.end());
    const double mean = std::accumulate(pages.begin(), pages.end(), 0.0) / pages.size();
    std::printf("50-row page by key at %d random positions: mean %.2f ms, p99 %.2f ms\n",
                RandomPages, mean, pages[pages.size() * 99 / 100]);
    for (int skip : {25000, 50000, 99950})
        std::printf("FIRST 50 SKIP %d: %.1f ms\n", skip, FirstSkipMillis(*user.Database, skip));

    list.Reload(false);
    const auto start = Clock::now();
    const int hit = list.FindText(1, "no such reference");
    std::printf("search without a hit over all rows: %.0f ms (hit %d, %d page reads)\n",
                Millis(start), hit, list.PageReads());
    user.FormList.reset();
    std::filesystem::remove_all(root);
    return 0;
}
