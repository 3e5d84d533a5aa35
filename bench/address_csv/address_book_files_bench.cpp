// Figures of the address book's files and search on one core, on a book of 100,000 contacts
// with an address and a role each: the export (every contact with its roles and the English
// names of its codes), a search that finds nothing, and the import of the exported file into
// an empty book through the import dialog's passes.

#include "app/grid/folder_tree.h"
#include "app/session/user.h"
#include "bench_host.h"
#include "best_seconds.h"
#include "data/bench_database.h"
#include "data/fq_database.h"
#include "program_root.h"
#include "reference/address_book/addr_data_list.h"
#include "reference/address_book/address_book_form.h"
#include "reference/address_book/csv_export.h"
#include "reference/address_book/csv_import.h"
#include "reference/reference_services.h"
#include "reference/reference_session.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>

using namespace eqir;

namespace {

/// The book's size; a first argument sets another.
int Contacts = 100000;

// Runs one statement and only reports a failure on stderr, so seeding carries on past a statement
// that fails.
void Exec(TLocalDataSet& db, const std::string& sql) {
    if (!db.ExecSQL(sql))
        std::fprintf(stderr, "failed: %s\n", sql.c_str());
}

/// A code table of code and name rows, as the update import writes the dictionary.
void CodeTable(TLocalDataSet& db, int id, const std::string& name, const std::string& columns,
               const std::vector<std::vector<std::string>>& rows) {
    // The TABLENAME3 row names the code table under `id` and gives it a validity range from
    // 2000-01-01 to 2100-01-01.
    Exec(db, "INSERT INTO TABLENAME3 (ID_TABLENAME, TNSMALLNAME, DATEB, DATEE) VALUES (" +
                 std::to_string(id) + ", '" + name + "', '2000-01-01', '2100-01-01')");
    // The QUERYSTATEMENT row reuses `id` as its own key and stores the SELECT that turns this
    // table's TABLEITEM rows into the named `columns`, ordered by item key.
    Exec(db, "INSERT INTO QUERYSTATEMENT (ID_FQ, ID_TABLENAME, TNLARGENAME, FQSELECT, DATEB, "
             "DATEE) VALUES (" +
                 std::to_string(id) + ", " + std::to_string(id) + ", '" + name + "', 'SELECT " +
                 columns + " FROM TABLEITEM WHERE ID_TABLENAME = " + std::to_string(id) +
                 " ORDER BY ID_TABLEITEM', '2000-01-01', '2100-01-01')");
    // One prepared insert serves every row; only the parameters change, and each item key is drawn
    // from GEN_TABLEITEM.
    TLocalQuery item(&db);
    item.SetSQL("INSERT INTO TABLEITEM (ID_TABLEITEM, ID_TABLENAME, TICODE, TINAME, TIVALUE1, "
                "TIVALUE2, TIVALUE3, TIVALUE4) VALUES (GEN_ID(GEN_TABLEITEM, 1), :T, :C, :N, :V1, "
                ":V2, :V3, :V4)");
    for (const auto& row : rows) {
        // Copied and resized to six, so a short row such as {"DE", "Germany"} binds empty strings
        // to TIVALUE1 to TIVALUE4 and every parameter is set.
        std::vector<std::string> v = row;
        v.resize(6);
        item.ParamByName("T").SetAsInteger(id);
        item.ParamByName("C").SetAsString(v[0]);
        item.ParamByName("N").SetAsString(v[1]);
        item.ParamByName("V1").SetAsString(v[2]);
        item.ParamByName("V2").SetAsString(v[3]);
        item.ParamByName("V3").SetAsString(v[4]);
        item.ParamByName("V4").SetAsString(v[5]);
        item.ExecSQL();
    }
}

/// The code tables the book's files look up; with `contacts` also the book itself.
void Seed(TLocalDataSet& db, bool contacts) {
    // The code tables and, when asked for, every contact and role go in under one transaction,
    // committed at the end.
    db.StartTransaction();
    // Row values go in as code, name, then TIVALUE1 to TIVALUE4, so for the first row the query
    // yields Code "1", Name "Applicant", Route "1" and Group_ "EP route".
    CodeTable(db, 301, "fmPType",
              "TICODE AS Code, TIVALUE1 AS Route, TIVALUE2 AS Group_, TINAME AS Name, TIVALUE3 "
              "AS C01, TIVALUE4 AS C02",
              {{"1", "Applicant", "1", "EP route", "1", "0"},
               {"2", "Representative", "1", "EP route", "1", "1"},
               {"5", "Agent", "2", "PCT route", "1", "0"}});
    CodeTable(db, 302, "vroAddress", "TICODE AS Code, TINAME AS Name",
              {{"DE", "Germany"}, {"GB", "United Kingdom"}, {"FR", "France"}});
    CodeTable(db, 305, "pctCntr", "TICODE AS Code, TINAME AS Name",
              {{"DE", "Germany"}, {"GB", "United Kingdom"}, {"FR", "France"}});
    CodeTable(db, 306, "fmGBSt", "TICODE AS Code, TINAME AS Name", {{"LND", "London"}});
    // Without contacts only the code tables are committed; this is the empty book the import later
    // fills.
    if (!contacts) {
        db.Commit();
        return;
    }
    // Each contact is inserted together with exactly one CRegInfo row that has the same CPers_ID.
    TLocalQuery contact(&db), role(&db);
    contact.SetSQL("INSERT INTO Contact (CPers_ID, CNamTyp, CNamLegl, CNamQual, CCountry, "
                   "CRegion, CStreetDtls, CCity, CPCode, CEMail, CPhoNo) VALUES (:ID, :K, :L, "
                   ":F, :C, :R, :S, 'Leeds', 'LS1 1AA', 'someone@example.org', '+44 113 0000')");
    role.SetSQL("INSERT INTO CRegInfo (CPers_ID, CRegNo_ID, CRoute, CRole, CRegNo) VALUES (:ID, "
                "0, 1, 2, :R)");
    const char* countries[] = {"DE", "GB", "FR"};
    for (int id = 1; id <= Contacts; ++id) {
        contact.ParamByName("ID").SetAsInteger(id);
        // Name types alternate: odd ids get 2 and even ids get 1.
        contact.ParamByName("K").SetAsInteger(1 + id % 2);
        contact.ParamByName("L").SetAsString("Name" + std::to_string(id));
        // First names repeat every 3,000 ids, so ids 1 and 3001 both get "First1".
        contact.ParamByName("F").SetAsString("First" + std::to_string(id % 3000));
        // Countries cycle by id % 3: id 1 gets GB, id 2 FR and id 3 DE.
        contact.ParamByName("C").SetAsString(countries[id % 3]);
        // The region is "LND" only when id % 3 is 1, which is exactly the GB contacts, and empty
        // otherwise.
        contact.ParamByName("R").SetAsString(id % 3 == 1 ? "LND" : "");
        // Every street value holds a CR LF line break, so each exported record carries a line
        // break inside a value.
        contact.ParamByName("S").SetAsString(std::to_string(id) + " Main Street\r\nFlat 2");
        contact.ExecSQL();
        role.ParamByName("ID").SetAsInteger(id);
        role.ParamByName("R").SetAsString("R" + std::to_string(id));
        role.ExecSQL();
    }
    db.Commit();
    // Restarts the contact generator above every seeded key so that later keys never collide with
    // them; for example, with 100,000 contacts it restarts at 1,000,000.
    db.ExecSQL("ALTER SEQUENCE GEN_CONTACT RESTART WITH " + std::to_string(Contacts * 10));
}

// Opens a COUNT(*) over the named table and returns its single field.
int CountRows(TLocalDataSet& db, const std::string& table) {
    auto q = db.NewQuery();
    q->SetSQL("SELECT COUNT(*) FROM " + table);
    q->Open();
    return q->Fields(0).AsInteger();
}

/// The import dialog on the file: shown, then OK and its continuations until it finishes.
bool Import(TUser& user, TReferenceSession& book, const std::string& file) {
    // The session's import state gets the file name before the dialog's create and show handlers
    // run.
    book.Import.FileName = file;
    TFormImportA::OnCreate(user);
    TFormImportA::OnShow(user);
    // These inputs are set as the dialog's controls would report them before the first OK.
    user.SetInput("chkFirst.Checked", Variant(false));
    user.SetInput("DrawGrid.RowSelectList", Variant(std::string()));
    // Each OK click performs one step. When that click's output holds a "Client._Callback" item,
    // the loop clicks OK again. It stops at the first click without one, or after 1,000 rounds.
    for (int round = 0; round < 1000; ++round) {
        // Output is cleared before each click, so the scan sees only that click's items.
        user.Output.Clear();
        TFormImportA::OkClick(user);
        bool next = false;
        for (const auto& item : user.Output)
            next = next || item.Name == "Client._Callback";
        if (!next)
            break;
    }
    user.Output.Clear();
    TFormImportA::OnDestroy(user);
    // The result is the import state's own success flag, read after the dialog is destroyed.
    return book.Import.Succeeded;
}

/// The process's processor time: on a loaded machine the wall time mostly measures the wait
/// for the core.
double ProcessCpuSeconds() {
    // CLOCK_PROCESS_CPUTIME_ID counts the CPU time of every thread in the process, returned here
    // as seconds plus nanoseconds divided by 1e9.
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char** argv) {
    // The size has a floor of 100; a non-numeric argument makes atoi return 0, which also gives
    // 100.
    if (argc > 1)
        Contacts = std::max(100, std::atoi(argv[1]));
    // Unbuffered stdout shows each figure as soon as it is printed.
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string root = bench::MakeProgramRoot("eqir-address-book-files-bench-");
    bench::WriteFile(GetConfFileName(), "[Location]\nAPPL_HOME=" + root + "\n");
    const std::string path = root + "/data/book.fdb";
    {
        // The seeding connection lives only in this block and is closed before the session opens
        // the same file.
        auto db = bench::OpenBenchDatabase(path);
        if (!db)
            return 1;
        Seed(*db, true);
    }
    // The import goes into a book that never held contacts: rows deleted just before would
    // leave old versions under the same names for every duplicate search to step over.
    const std::string emptyPath = root + "/data/empty.fdb";
    {
        auto db = bench::OpenBenchDatabase(emptyPath);
        if (!db)
            return 1;
        Seed(*db, false);
    }
    bench::PinToCore(0);
    bench::TBenchHost host;
    TUser user(&host, nullptr);
    user.IsLoggedIn = true;
    user.OpenDatabase(path, TDatabaseLogin{"SYSDBA", "bench"});
    user.TVROUser::UserID = AdministratorUserId;
    // The data dictionary is built over the session's own database, dated now, before the
    // reference state that reads it is created.
    user.DataDictionary = std::make_unique<TFQDataBase>(Now(), user.Database.get());
    TReferenceServices services;
    user.ReferenceState = services.CreateSessionState(user);
    TReferenceSession* book = ReferenceOf(user);
    // Without a reference session nothing can be measured, so the run ends with status 1.
    if (!book)
        return 1;
    book->CreateAddressLists();
    std::printf("address book files, %d contacts with one role each, one core\n", Contacts);

    std::string exported;
    // The text of the last export run is kept, and it becomes the file that is imported below.
    const double exportSeconds =
        bench::BestSeconds([&] { exported = ExportText(user, *book->RoleList, ';'); });
    // The rate is Contacts divided by the best time, and MB counts decimal megabytes, so
    // 12,000,000 bytes prints as 12.0.
    std::printf("export: %.2f s, %.0f rows/s (target 20,000), %.1f MB\n", exportSeconds,
                Contacts / exportSeconds, static_cast<double>(exported.size()) / 1e6);

    book->AddrList->Reload();
    user.SetInput("edtABFind.Text", Variant("no such name"));
    user.SetInput("cmbFind.ItemIndex", Variant(1));
    // Starts far above any real time, so the first run sets it; after that it keeps the lowest
    // processor time of any run, whichever run was fastest by the wall clock.
    double searchCpu = 1e9;
    const double search = bench::BestSeconds([&] {
        const double cpu = ProcessCpuSeconds();
        TFormAddressBook::FindClick(user);
        user.Output.Clear();
        searchCpu = std::min(searchCpu, ProcessCpuSeconds() - cpu);
    });
    std::printf("search without a hit over %d contacts: %.2f s (target 1.5), %.2f s processor "
                "time\n",
                book->AddrList->ContactCount, search, searchCpu);

    const std::string file = root + "/data/temp/contacts.csv";
    std::filesystem::create_directories(root + "/data/temp");
    // Written in binary mode, so the export's CR LF bytes reach the file unchanged.
    std::ofstream(file, std::ios::binary) << exported;
    // The old book's state and dictionary are released before the session switches to the empty
    // database, and then both are rebuilt on the new database.
    user.ReferenceState.reset();
    user.DataDictionary.reset();
    user.OpenDatabase(emptyPath, TDatabaseLogin{"SYSDBA", "bench"});
    user.DataDictionary = std::make_unique<TFQDataBase>(Now(), user.Database.get());
    user.ReferenceState = services.CreateSessionState(user);
    book = ReferenceOf(user);
    book->CreateAddressLists();
    // Wall-clock and processor timers start only after the new book's lists exist, so they cover
    // the import alone.
    const auto start = std::chrono::steady_clock::now();
    const double importCpuStart = ProcessCpuSeconds();
    const bool imported = Import(user, *book, file);
    const double importSeconds = bench::Seconds(start);
    const double importCpu = ProcessCpuSeconds() - importCpuStart;
    // Rates divide by the contacts actually in the target book rather than by Contacts, so a
    // partial import shows its own rate.
    const int rows = CountRows(*user.Database, "Contact");
    std::printf("import into an empty book: %.1f s, %.0f rows/s (target 2,000); %.1f s processor "
                "time, %.0f rows per processor second; %d contacts, %d roles, %s\n",
                importSeconds, rows / importSeconds, importCpu, rows / importCpu, rows,
                CountRows(*user.Database, "CRegInfo"), imported ? "committed" : "FAILED");
    user.Output.Clear();
    user.ReferenceState.reset();
    // The whole temporary root, databases and CSV file included, is removed.
    std::filesystem::remove_all(root);
    return 0;
}
