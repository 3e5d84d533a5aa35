// Figures of the fees screen's lists on one core, at 100 and 1,000 sheets over 20 kinds: the
// reload of the sheet list with its refresh, the showing of a sheet of 500 lines in two
// currencies, the save of its 500 changed lines (1,000 rows) beside isql-fb running the same
// DELETE and INSERTs in one transaction, and a 50-row page of cells.

#include "app/session/user.h"
#include "bench_host.h"
#include "best_seconds.h"
#include "isql_seconds.h"
#include "data/bench_database.h"
#include "data/fq_database.h"
#include "platform/datetime.h"
#include "program_root.h"
#include "reference/fees/fee_lists.h"
#include "reference/fees/fees_screen.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

using namespace eqir;

namespace {

// Kinds K00..K19 come from this count; SeedKinds writes one more LOCALIZE row for PCTB, and
// SeedSheets spreads sheets over the kinds by `id % Kinds`.
constexpr int Kinds = 20;
// Used as the item count of BenchLines, the FDETAIL rows per currency on sheet 1, and half the
// rows a save writes (2 × 500 = 1,000).
constexpr int Lines = 500;
/// The two-currency sheet whose lines are shown and saved.
constexpr int LinesSheet = 1;

// A failed statement is reported on stderr and seeding goes on, so a broken seed shows as
// messages, not as an early exit.
void Exec(TLocalDataSet& db, const std::string& sql) {
    if (!db.ExecSQL(sql))
        std::fprintf(stderr, "failed: %s\n", sql.c_str());
}

/// Kinds K00..K19 and the two-currency kind PCTB, all with the 500 lines of "BenchLines".
void SeedKinds(TLocalDataSet& db) {
    // Every LOCALIZE, TABLENAME3, QUERYSTATEMENT, TABLEITEM, FEE and FDETAIL row below goes in
    // this one transaction, committed at the end.
    db.StartTransaction();
    // The loop runs to Kinds inclusive, giving 21 rows with ids 1000..1020: k = 3 gives "K03", k =
    // 12 gives "K12", and k = 20 gives "PCTB" with ID_PARENT 3 instead of 1.
    for (int k = 0; k <= Kinds; ++k) {
        const std::string kind = k == Kinds ? "PCTB" : (k < 10 ? "K0" : "K") + std::to_string(k);
        Exec(db, "INSERT INTO LOCALIZE (ID_LOCALIZE, LO_TYPE, ID_PARENT, FEEAPP, FEECURSOR, "
                 "FEECURR) VALUES (" +
                     std::to_string(1000 + k) + ", '1', " + (k == Kinds ? "3" : "1") + ", '" +
                     kind + "', 'BenchLines', 'BenchCurr')");
    }
    // List 901 (BenchLines, code, name and amount) and list 902 (BenchCurr, code only) are the
    // names every kind row above points to through FEECURSOR and FEECURR.
    for (const auto& [id, name, columns] :
         {std::tuple{901, "BenchLines", "TICODE AS Code, TINAME AS Name, TIVALUE1 AS Amount"},
          std::tuple{902, "BenchCurr", "TICODE AS Code"}}) {
        Exec(db, "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (" +
                     std::to_string(id) + ", '" + name + "', '2000-01-01', '2100-01-01')");
        // The stored SELECT orders by ID_TABLEITEM, so the lines come back in the order they are
        // inserted below.
        Exec(db, "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, "
                 "DATEE) VALUES (" +
                     std::to_string(id) + ", " + std::to_string(id) + ", '" + name +
                     "', 'SELECT " + columns + " FROM TABLEITEM WHERE ID_TABLENAME = " +
                     std::to_string(id) + " ORDER BY ID_TABLEITEM', '2000-01-01', '2100-01-01')");
    }
    // One parameterised insert is reused for the 500 lines and the two currency items.
    TLocalQuery item(&db);
    item.SetSQL("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, TIVALUE1) "
                "VALUES (:I, :T, :C, :N, :A)");
    for (int i = 1; i <= Lines; ++i) {
        item.ParamByName("I").SetAsInteger(i);
        item.ParamByName("T").SetAsInteger(901);
        item.ParamByName("C").SetAsString("L" + std::to_string(1000 + i));
        item.ParamByName("N").SetAsString("Fee line " + std::to_string(i));
        item.ParamByName("A").SetAsString(std::to_string(i * 10));
        item.ExecSQL();
    }
    for (const char* code : {"EUR", "CHF"}) {
        // `code[0] == 'C'` adds 1 only for CHF, so EUR gets id 501 and CHF 502, just past the 500
        // line ids.
        item.ParamByName("I").SetAsInteger(Lines + 1 + (code[0] == 'C'));
        item.ParamByName("T").SetAsInteger(902);
        item.ParamByName("C").SetAsString(code);
        item.ParamByName("N").SetAsString(code);
        item.ParamByName("A").SetAsString("");
        item.ExecSQL();
    }
    // The two-currency sheet with an amount for every line in both currencies.
    Exec(db, "INSERT INTO FEE (FSCHED_ID, FAPP, FDATE, FSTRUCT) VALUES (1, 'PCTB', '2024-01-01', "
             "'RO<|>IB<|>EUR<|>CHF')");
    TLocalQuery detail(&db);
    detail.SetSQL("INSERT INTO FDETAIL (FSCHED_ID, FCURR, FSEQNO, FSUM, FDISPLAY, FMODE) VALUES "
                  "(1, :C, :S, :A, 0, 0)");
    // Both currencies get one row per line; FSEQNO repeats the item codes L1001..L1500, and FSUM
    // is i × 10.5 (i = 2 gives 21.0).
    for (const char* currency : {"EUR", "CHF"})
        for (int i = 1; i <= Lines; ++i) {
            detail.ParamByName("C").SetAsString(currency);
            detail.ParamByName("S").SetAsString("L" + std::to_string(1000 + i));
            detail.ParamByName("A").SetAsFloat(i * 10.5);
            detail.ExecSQL();
        }
    db.Commit();
}

/// Sheets `from`..`to` - 1 spread over the 20 kinds.
void SeedSheets(TLocalDataSet& db, int from, int to) {
    // Sheets `from` up to `to` − 1; main calls this for 0..99 and then for 100..999.
    db.StartTransaction();
    TLocalQuery fee(&db);
    fee.SetSQL("INSERT INTO FEE (FSCHED_ID, FAPP, FDATE, FSTRUCT) VALUES (:I, :K, :D, :C)");
    for (int id = from; id < to; ++id) {
        const int k = id % Kinds;
        // Ids are stored as id + 10, so sheet 0 becomes 10 and no seeded sheet takes id 1, the
        // two-currency sheet.
        fee.ParamByName("I").SetAsInteger(id + 10);
        // id 37 gives kind 37 % 20 = 17, so "K17".
        fee.ParamByName("K").SetAsString((k < 10 ? "K0" : "K") + std::to_string(k));
        fee.ParamByName("D").SetAsDateTime(EncodeDate(2000, 1, 1) + id);
        // Odd ids get "EUR" and even ids "CHF".
        fee.ParamByName("C").SetAsString(id % 2 ? "EUR" : "CHF");
        fee.ExecSQL();
    }
    db.Commit();
    // After each seeding the generator GEN_FEE is set to 100000, well past the highest seeded id
    // (999 + 10 = 1009).
    db.ExecSQL("SET GENERATOR GEN_FEE TO 100000");
}

/// isql-fb writing the sheet's 1,000 rows in one transaction, its connect-only run subtracted.
double IsqlSaveSeconds(const std::string& dir, const std::string& db) {
    // The same connect text starts both scripts, so connect.sql times only the connection and the
    // header settings.
    const std::string head =
        "CONNECT '" + db + "' USER 'SYSDBA' PASSWORD 'bench';\nSET HEADING OFF;\n";
    std::ofstream(dir + "/connect.sql") << head;
    std::ofstream run(dir + "/save.sql");
    // The script deletes sheet 1's detail rows, then writes 1,000 inserts with amounts i × 11, and
    // commits once at the end.
    run << head << "SET AUTODDL OFF;\nDELETE FROM fdetail WHERE FSched_ID = 1;\n";
    for (const char* currency : {"EUR", "CHF"})
        for (int i = 1; i <= Lines; ++i)
            run << "INSERT INTO FDetail (FSched_ID, FCurr, FSeqNo, FSum, FDisplay, FMode) "
                   "VALUES(1, '"
                << currency << "', 'L" << 1000 + i << "', " << i * 11 << ", 0, 0);\n";
    run << "COMMIT;\n";
    // The stream is closed before isql-fb reads the file, so every line written is flushed.
    run.close();
    const double connect = bench::BestSeconds([&] { bench::IsqlSeconds(dir + "/connect.sql"); });
    const double save = bench::BestSeconds([&] { bench::IsqlSeconds(dir + "/save.sql"); });
    // The connect-only best is subtracted from the full script's best, leaving the cost of the
    // DELETE, INSERTs and COMMIT.
    return save - connect;
}

double Ms(double seconds) { return seconds * 1000.0; }

// Reads columns 0..2 of rows first..first + rows − 1 (150 cells for 50 rows); each cell starts
// with its three attributes unset and its text discarded.
void ReadPage(TDGDataListServer& grid, int first, int rows) {
    for (int row = first; row < first + rows; ++row)
        for (int column = 0; column < 3; ++column) {
            std::int32_t a = GridAttrUnset, b = GridAttrUnset, c = GridAttrUnset;
            std::string text;
            grid.GetCell(column, row, a, b, c, text);
        }
}

/// Prints the figures at one size; returns the reload's time.
double Measure(TUser& user, int sheets, const std::string& dir, const std::string& path) {
    std::printf("\n%d sheets over %d kinds\n", sheets, Kinds);
    std::string filter;
    // A comma goes before every code but the first, giving "K00,K01,...,K19".
    for (int k = 0; k < Kinds; ++k)
        filter += std::string(filter.empty() ? "" : ",") + (k < 10 ? "K0" : "K") + std::to_string(k);
    // A new list is made on each Measure, so the 1,000-sheet run keeps nothing from the 100-sheet
    // run; the cast below depends on this object.
    user.FeeList = std::make_unique<TQZFeeFormList>(user, "cmbCurrency", filter);
    auto& list = static_cast<TQZFeeFormList&>(*user.FeeList);
    list.Details = std::make_unique<TFeeDetailGridList>(user, list);
    const double reload = bench::BestSeconds([&] {
        list.Reload();
        // The toggles go from row 19 up to row 0, so rows added beneath a group opened earlier lie
        // below every row still to be toggled.
        for (int row = Kinds - 1; row >= 0; --row)
            list.ToggleGroup(row);
        list.RefreshState();
        // Output is cleared inside each timed run, so output does not pile up from one run to the
        // next.
        user.Output.Clear();
    });
    std::printf("reload with refresh, every group opened: %.2f ms (target 50 at 1,000)\n",
                Ms(reload));
    const double navigation = bench::BestSeconds([&] { ReadPage(list, 0, 50); }, 20);
    // The last page starts 50 rows before VisibleRowCount, so the first and last 50 rows of the
    // opened list are both timed.
    const double lastPage =
        bench::BestSeconds([&] { ReadPage(list, list.VisibleRowCount - 50, 50); }, 20);
    std::printf("50-row page of the sheet list: first %.3f ms, last %.3f ms (target 0.5)\n",
                Ms(navigation), Ms(lastPage));

    TFeeDetailGridList& details = *list.Details;
    // Each timed run calls Forget before ShowSheet and clears the output afterwards.
    const double show = bench::BestSeconds([&] {
        details.Forget();
        details.ShowSheet(LinesSheet);
        user.Output.Clear();
    });
    std::printf("showing a sheet of %d lines in two currencies: %.2f ms (target 20)\n", Lines,
                Ms(show));
    // Starts at row 450, the last 50 of the 500 lines.
    const double cells = bench::BestSeconds([&] { ReadPage(details, Lines - 50, 50); }, 20);
    std::printf("50-row page of the fee lines: %.3f ms (target 0.5)\n", Ms(cells));

    // Starts high so the first round's time always becomes the minimum.
    double save = 1e9;
    for (int round = 1; round <= 3; ++round) {
        user.Database->StartTransaction();
        list.OwnTransaction = true;
        list.CurrentSheetId = LinesSheet;
        // Each round writes every column "(i + round).25": in round 2, column 0 gets "2.25", so
        // each round changes every value set in the round before.
        for (int i = 0; i < details.Container.GetCount(); ++i)
            details.Container.GetColumn(i).SetValue(std::to_string(i + round) + ".25");
        // The clock starts after the values are set, so only CommitAll is timed, on the
        // transaction opened just above.
        const auto start = std::chrono::steady_clock::now();
        if (!TFormFees::CommitAll(list))
            std::printf("save failed\n");
        save = std::min(save, bench::Seconds(start));
        user.Output.Clear();
    }
    user.FeeList.reset();
    // isql-fb opens the file only while this process has it closed.
    user.DataDictionary.reset();
    user.Database->Disconnect();
    const double isql = IsqlSaveSeconds(dir, path);
    // Reconnecting and rebuilding the dictionary gives the next Measure and main's later seeding
    // the same session they had before.
    user.Database->Reconnect();
    user.DataDictionary = std::make_unique<TFQDataBase>(Now(), user.Database.get());
    std::printf("save of %d changed lines (%d rows) with the commit: %.2f ms (target 50); "
                "isql-fb, same statements: %.2f ms\n",
                Lines, 2 * Lines, Ms(save), Ms(isql));
    // main divides the 1,000-sheet reload by the 100-sheet one.
    return reload;
}

} // namespace

int main() {
    const std::string root = bench::MakeProgramRoot("eqir-fees-bench-");
    // The configuration points APPL_HOME at the temporary root.
    bench::WriteFile(GetConfFileName(), "[Location]\nAPPL_HOME=" + root + "\n");
    const std::string path = root + "/data/fees.fdb";
    {
        // The seeding connection lives only in this block and closes before the user opens the
        // file.
        auto db = bench::OpenBenchDatabase(path);
        if (!db)
            return 1;
        SeedKinds(*db);
        SeedSheets(*db, 0, 100);
    }
    // Pinning comes after seeding, so only the timed work runs on core 0.
    bench::PinToCore(0);
    bench::TBenchHost host;
    TUser user(&host, nullptr);
    user.IsLoggedIn = true;
    user.OpenDatabase(path, TDatabaseLogin{"SYSDBA", "bench"});
    user.DataDictionary = std::make_unique<TFQDataBase>(Now(), user.Database.get());
    std::printf("fees lists, one core\n");
    const double small = Measure(user, 100, root, path);
    // Sheets 100..999 are added through the user's own connection, bringing the total to 1,000.
    SeedSheets(*user.Database, 100, 1000);
    const double large = Measure(user, 1000, root, path);
    // Growth is the ratio of the two reload times: 2 ms and 15 ms give x7.5.
    std::printf("\nreload growth from 100 to 1,000 sheets: x%.1f\n", large / small);
    user.Output.Clear();
    std::filesystem::remove_all(root);
    return 0;
}
