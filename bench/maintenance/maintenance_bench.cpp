// Figures of the code-table viewer on one core, for a code table of 1,000 and of 10,000 rows
// by 12 columns (edits, a check box, a memo and a combo box of 200 items): building the detail
// panel with the row count (beside COUNT over the item rows and fetching every row), paging
// the whole grid in 50-row pages beside isql-fb selecting the same rows into /dev/null, and a
// jump from the first page to the last.

#include "app/session/user.h"
#include "bench_host.h"
#include "best_seconds.h"
#include "data/bench_database.h"
#include "data/fq_database.h"
#include "data/full_query.h"
#include "data/local_query.h"
#include "isql_seconds.h"
#include "platform/datetime.h"
#include "program_root.h"
#include "reference/maintenance/mnt_tree.h"
#include "reference/maintenance/mnt_viewer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

using namespace eqir;

namespace {

// Id of the code table the viewer shows. The same number is written out in ViewedSelect and in the
// TABLECOLUMN and TABLEITEM inserts, so changing it means changing those strings too.
constexpr int ViewedTable = 701;
// Id of the table that feeds the combo column. 702 is also written out in its select and in the
// item insert, and SeedDictionary links it only to the column of type 5.
constexpr int ComboTable = 702;
// SeedRows gives row r the country key "C" + r % 200, so every row points at an existing combo
// item; for example, row 450 gets C50.
constexpr int ComboItems = 200;
// Page size for ReadPage and for the paging loop. The jump reads the last page, starting at
// RowCount - 50.
constexpr int PageRows = 50;

// The grid's select. Its twelve aliases must match the twelve column names in SeedDictionary.
// :DateMaintenance is bound by the viewer and by the fetch anchor, while IsqlSelectSeconds
// replaces it as text.
const char* const ViewedSelect =
    "SELECT TICODE AS Code, TINAME AS Name, TIENGLISH AS English, TIVALUE1 AS Active, "
    "TIVALUE2 AS V2, TIVALUE3 AS Note, TIVALUE4 AS Country, TIVALUE5 AS V5, TIVALUE6 AS V6, "
    "TIVALUE7 AS V7, TIVALUE8 AS V8, TINUMBER1 AS N1 FROM TABLEITEM WHERE ID_TABLENAME = 701 "
    "AND DATEB <= :DateMaintenance AND DATEE > :DateMaintenance ORDER BY ID_TABLEITEM";

// A failed statement is only reported on stderr and seeding goes on, so a broken insert shows up
// later as a row-count message or an empty cell count.
void Exec(TLocalDataSet& db, const std::string& sql) {
    if (!db.ExecSQL(sql))
        std::fprintf(stderr, "failed: %s\n", sql.c_str());
}

void SeedDictionary(TLocalDataSet& db) {
    // All dictionary rows go into one transaction, committed at the end of the function.
    db.StartTransaction();
    // Two tables are registered: the viewed one, with its twelve-column select, and the combo
    // source, with only Code and Name.
    for (const auto& [id, name, select] :
         {std::tuple{ViewedTable, "bnViewed", std::string(ViewedSelect)},
          std::tuple{ComboTable, "bnCountry",
                     std::string("SELECT TICODE AS Code, TINAME AS Name FROM TABLEITEM WHERE "
                                 "ID_TABLENAME = 702 ORDER BY ID_TABLEITEM")}}) {
        // The table name is a fixed literal here, so the statement is built by concatenation
        // rather than with parameters.
        Exec(db, "INSERT INTO TABLENAME3 (ID_TABLENAME, ID_LOCALIZE, TNSMALLNAME, DATEB, DATEE) "
                 "VALUES (" +
                     std::to_string(id) + ", 0, '" + name + "', '2000-01-01', '2100-01-01')");
        TLocalQuery q(&db);
        q.SetSQL("INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, TNMAINTENANCE, "
                 "TNMULTILANG, FQSELECT, DATEB, DATEE) VALUES (:I, :I, :N, :M, '0', :S, "
                 "'2000-01-01', '2100-01-01')");
        q.ParamByName("I").SetAsInteger(id);
        q.ParamByName("N").SetAsString(name);
        q.ParamByName("M").SetAsString(id == ViewedTable ? "1" : "0");
        q.ParamByName("S").SetAsString(select);
        q.ExecSQL();
    }
    // Name must equal a ViewedSelect alias. Type goes into TCTYPECONTROL, and only type 5 gets
    // ComboTable as ID_TABLENAME2.
    const struct {
        const char* Name;
        int Type;
    } columns[] = {{"Code", 1}, {"Name", 1}, {"English", 1}, {"Active", 3},
                   {"V2", 1},   {"Note", 7}, {"Country", 5}, {"V5", 1},
                   {"V6", 1},   {"V7", 1},   {"V8", 1},      {"N1", 1}};
    // The statement is prepared once and bound again for each column. Widths, left and height are
    // the same for every column.
    TLocalQuery column(&db);
    column.SetSQL("INSERT INTO TABLECOLUMN (ID_COLUMN, ID_TABLENAME, TCNAME, TCSMALLLABEL, "
                  "TCSMALLWIDTH, TCLARGELABEL, TCLARGEWIDTH, TCVISIBLE, TCTYPECONTROL, "
                  "TCLARGETOP, TCLARGELEFT, TCLARGEHEIGHT, ID_TABLENAME2, TCNAME2, TCNAMEKEY, "
                  "TCMULTILANG, DATEB, DATEE) VALUES (:I, 701, :N, :N, 80, :N, 150, '1', :C, "
                  ":TOP, 60, 20, :T2, 'Code;Name', 'Code', '0', '2000-01-01', '2100-01-01')");
    int i = 0;
    for (const auto& c : columns) {
        // Column ids run from 9000 to 9011 for the twelve columns.
        column.ParamByName("I").SetAsInteger(9000 + i);
        column.ParamByName("N").SetAsString(c.Name);
        column.ParamByName("C").SetAsInteger(c.Type);
        // Controls are stacked 40 apart: column 0 at 20, column 11 at 460.
        column.ParamByName("TOP").SetAsInteger(20 + 40 * i);
        column.ParamByName("T2").SetAsInteger(c.Type == 5 ? ComboTable : 0);
        column.ExecSQL();
        ++i;
    }
    TLocalQuery item(&db);
    item.SetSQL("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, DATEB, "
                "DATEE) VALUES (:I, 702, :C, :N, '2000-01-01', '2100-01-01')");
    // Combo items get ids 900000 to 900199 and codes C0 to C199, far above the viewed rows' ids 1
    // to 10000.
    for (int k = 0; k < ComboItems; ++k) {
        item.ParamByName("I").SetAsInteger(900000 + k);
        item.ParamByName("C").SetAsString("C" + std::to_string(k));
        item.ParamByName("N").SetAsString("Country " + std::to_string(k));
        item.ExecSQL();
    }
    db.Commit();
}

/// Rows `from`..`to` - 1 of the viewed table, valid today.
void SeedRows(TLocalDataSet& db, int from, int to) {
    // Each range of rows is inserted in its own transaction.
    db.StartTransaction();
    TLocalQuery item(&db);
    item.SetSQL("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, TIENGLISH, "
                "TIVALUE1, TIVALUE2, TIVALUE3, TIVALUE4, TIVALUE5, TIVALUE6, TIVALUE7, TIVALUE8, "
                "TINUMBER1, DATEB, DATEE) VALUES (:I, 701, :C, :N, :N, :A, :V, :M, :K, :V, :V, "
                ":V, :V, :X, '2000-01-01', '2100-01-01')");
    // Row r gets ID r + 1. Seeding [0, 1000) and then [1000, 10000) therefore gives ids 1 to 10000
    // with no clash.
    for (int r = from; r < to; ++r) {
        const std::string n = std::to_string(r);
        item.ParamByName("I").SetAsInteger(r + 1);
        item.ParamByName("C").SetAsString("R" + n);
        item.ParamByName("N").SetAsString("Row name " + n);
        // Odd rows are "1" and even rows "0", so the check-box column alternates.
        item.ParamByName("A").SetAsString(r % 2 ? "1" : "0");
        item.ParamByName("V").SetAsString("value " + n);
        // The memo holds two lines split by CR LF.
        item.ParamByName("M").SetAsString("first line\r\nsecond line " + n);
        item.ParamByName("K").SetAsString("C" + std::to_string(r % ComboItems));
        // Row 3, for example, stores 4.5.
        item.ParamByName("X").SetAsFloat(r * 1.5);
        item.ExecSQL();
    }
    db.Commit();
}

/// The process's processor time: on a loaded machine the wall time mostly measures the wait
/// for the core.
double ProcessCpuSeconds() {
    // CLOCK_PROCESS_CPUTIME_ID counts the processor time of all of the process's threads, not just
    // the caller's.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double Ms(double seconds) {
    return seconds * 1000.0;
}

/// Reads the cells of a page; answers how many were not empty.
int ReadPage(TFQTableList& grid, int first, int columns) {
    // The page stops at RowCount, so a page that starts near the end reads only the rows that
    // exist.
    int filled = 0;
    for (int row = first; row < first + PageRows && row < grid.RowCount; ++row)
        for (int column = 0; column < columns; ++column) {
            // The three attribute outputs are reset to GridAttrUnset for each cell. Only the text
            // is counted.
            std::int32_t a = GridAttrUnset, b = GridAttrUnset, c = GridAttrUnset;
            std::string text;
            grid.GetCell(column, row, a, b, c, text);
            filled += !text.empty();
        }
    return filled;
}

/// isql-fb selecting the table's rows at today into /dev/null, its connect-only run subtracted.
double IsqlSelectSeconds(const std::string& dir, const std::string& db) {
    // Both scripts start with the same header, so subtracting the connect-only run leaves roughly
    // the select and its output.
    const std::string head =
        "CONNECT '" + db + "' USER 'SYSDBA' PASSWORD 'bench';\nSET HEADING OFF;\n";
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // isql-fb reads it.
    std::ofstream(dir + "/connect.sql") << head;
    std::string select = ViewedSelect;
    // Dialect 1 has no CURRENT_DATE; the literal is read as today's midnight.
    const std::string today = "'TODAY'";
    // Every occurrence is replaced, because the select names the parameter twice. 16 is the length
    // of ":DateMaintenance".
    for (std::size_t at; (at = select.find(":DateMaintenance")) != std::string::npos;)
        select.replace(at, 16, today);
    std::ofstream(dir + "/select.sql") << head << "OUTPUT /dev/null;\n" << select << ";\n";
    const double connect = bench::BestSeconds([&] { bench::IsqlSeconds(dir + "/connect.sql"); });
    const double run = bench::BestSeconds([&] { bench::IsqlSeconds(dir + "/select.sql"); });
    return run - connect;
}

// Seconds for one table size. main divides the 10,000-row figures by the 1,000-row ones.
struct TFigures {
    double Panel = 0, Paging = 0, Jump = 0, Isql = 0;
};

// Everything in the inner block must be destroyed before the database is disconnected for isql-fb.
TFigures Measure(TUser& user, int rows, const std::string& dir, const std::string& path) {
    TFigures f;
    {
        TConstMntE state(user);
        state.BeginViewing();
        // After SelectTable(0) the code reads state.GridServer and state.VisibleColumns, so the
        // table is selected before the grid is used.
        auto tree = Te3_TreeViewServer::Create<TMntTree>(user, MntTreeName, state);
        tree->SelectTable(0);
        TFQTableList& grid = *state.GridServer;
        const int columns = static_cast<int>(state.VisibleColumns.size());
        std::printf("\n%d rows x %d columns\n", grid.RowCount, columns);
        // Output is cleared on each run so that it does not pile up over the ten runs.
        f.Panel = bench::BestSeconds(
            [&] {
                tree->BuildDetailPanel();
                user.Output.Clear();
            },
            10);
        // Processor time keeps its own minimum over the runs, apart from the wall time that
        // BestSeconds returns.
        double countCpu = 1e9;
        const double count = bench::BestSeconds(
            [&] {
                const double cpu = ProcessCpuSeconds();
                grid.UpdateRowCount();
                user.Output.Clear();
                countCpu = std::min(countCpu, ProcessCpuSeconds() - cpu);
            },
            10);
        // What the count cost before the counts per period: COUNT over the item rows.
        double itemsCpu = 1e9;
        // Runs the COUNT path of the shown query and checks that it agrees with the grid's row
        // count.
        const double items = bench::BestSeconds(
            [&] {
                const double cpu = ProcessCpuSeconds();
                TFullQuery* shown = state.OpenQuery();
                if (shown->CountRecords() != grid.RowCount)
                    std::printf("COUNT over the items differs from the row count\n");
                itemsCpu = std::min(itemsCpu, ProcessCpuSeconds() - cpu);
            },
            10);
        // The anchor: counting by fetching every row of the grid's select.
        double fetchCpu = 1e9;
        // Opens its own query on the same SQL, with the date bound as DateOf(MaintenanceDate).
        // Last() fetches every row, so RecordCount is the number of rows fetched.
        const double fetch = bench::BestSeconds([&] {
            const double cpu = ProcessCpuSeconds();
            const TFullQuery* shown = state.OpenQuery();
            TLocalQuery q(user.Database.get());
            q.SetSQL(shown->SQL());
            q.ParamByName("DateMaintenance").SetAsDateTime(DateOf(state.MaintenanceDate));
            q.Open();
            q.Last();
            if (q.RecordCount() != grid.RowCount)
                std::printf("fetched %d rows, counted %d\n", q.RecordCount(), grid.RowCount);
            fetchCpu = std::min(fetchCpu, ProcessCpuSeconds() - cpu);
        });
        std::printf("detail panel with grid columns and row count: %.2f ms (target 5), of which "
                    "the row count %.2f ms (%.2f ms processor time); COUNT over the item rows "
                    "instead %.2f ms (%.2f ms processor time); fetching every row instead "
                    "%.2f ms (%.2f ms processor time)\n",
                    Ms(f.Panel), Ms(count), Ms(countCpu), Ms(items), Ms(itemsCpu), Ms(fetch),
                    Ms(fetchCpu));
        int filled = 0;
        // Rewinds are a running total on the grid, so the change over the paging runs is printed.
        const int rewinds = grid.Rewinds;
        f.Paging = bench::BestSeconds([&] {
            filled = 0;
            // 1,000 rows take 20 pages and 10,000 rows take 200.
            for (int first = 0; first < grid.RowCount; first += PageRows)
                filled += ReadPage(grid, first, columns);
        });
        std::printf("whole grid in %d-row pages: %.1f ms (target 1000); %d cells with text, "
                    "%d rewinds in 3 runs\n",
                    PageRows, Ms(f.Paging), filled, grid.Rewinds - rewinds);
        // Each run reads the first page before timing the last one, so the time is a jump from the
        // start. The best of 5 is kept.
        f.Jump = 1e9;
        for (int run = 0; run < 5; ++run) {
            ReadPage(grid, 0, columns);
            const auto start = std::chrono::steady_clock::now();
            // For 1,000 rows this starts at row 950.
            ReadPage(grid, grid.RowCount - PageRows, columns);
            f.Jump = std::min(f.Jump, bench::Seconds(start));
        }
        std::printf("jump from the first page to the last: %.2f ms (target 50)\n", Ms(f.Jump));
        // The tree is dropped before EndViewing, since it was created on this state.
        tree.reset();
        state.EndViewing();
        user.Output.Clear();
    }
    // isql-fb opens the file only while this process has it closed.
    user.DataDictionary.reset();
    user.Database->Disconnect();
    f.Isql = IsqlSelectSeconds(dir, path);
    user.Database->Reconnect();
    user.DataDictionary = std::make_unique<TFQDataBase>(Now(), user.Database.get());
    std::printf("isql-fb selecting the same %d rows into /dev/null: %.1f ms\n", rows, Ms(f.Isql));
    return f;
}

} // namespace

int main() {
    const std::string root = bench::MakeProgramRoot("eqir-maintenance-bench-");
    bench::WriteFile(GetConfFileName(), "[Location]\nAPPL_HOME=" + root + "\n");
    const std::string path = root + "/data/maintenance.fdb";
    {
        auto db = bench::OpenBenchDatabase(path);
        if (!db)
            return 1;
        SeedDictionary(*db);
        // Only the first 1,000 rows are seeded here. The rest are added after the first
        // measurement.
        SeedRows(*db, 0, 1000);
    }
    // The process is pinned after seeding, so only the timed work runs on core 0.
    bench::PinToCore(0);
    bench::TBenchHost host;
    TUser user(&host, nullptr);
    user.IsLoggedIn = true;
    user.OpenDatabase(path, TDatabaseLogin{"SYSDBA", "bench"});
    user.DataDictionary = std::make_unique<TFQDataBase>(Now(), user.Database.get());
    std::printf("maintenance viewer, one core\n");
    const TFigures small = Measure(user, 1000, root, path);
    // Adds rows 1000 to 9999 through the user's own connection, bringing the table to 10,000 rows
    // for the second measurement.
    SeedRows(*user.Database, 1000, 10000);
    const TFigures large = Measure(user, 10000, root, path);
    std::printf("\ngrowth from 1,000 to 10,000 rows: panel x%.1f, paging x%.1f, jump x%.1f, "
                "isql-fb x%.1f\n",
                large.Panel / small.Panel, large.Paging / small.Paging, large.Jump / small.Jump,
                large.Isql / small.Isql);
    user.Output.Clear();
    // Removes the program root, with the database and the isql scripts in it.
    std::filesystem::remove_all(root);
    return 0;
}
