// Figures of the address book's contact list on one core, at 10,000 and 100,000 contacts:
// the reload, a 50-row page at 1,000 random rows beside the walk of an ordered query and
// "FIRST 50 SKIP n" at three depths, the save of a new contact with three roles, and the
// duplicate check among 1,000 contacts of one name.

#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "bench_host.h"
#include "data/bench_database.h"
#include "program_root.h"
#include "reference/address_book/addr_data_list.h"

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

constexpr int PageRows = 50;
constexpr int RandomPages = 1000;
constexpr int SameNameContacts = 1000;
constexpr int Runs = 5;
// Sorts by name type, then upper-case last name, last name, upper-case first name and first name;
// the `+ 6` below relies on this text starting with "SELECT".
constexpr const char* OrderedSelect =
    "SELECT CPers_ID, CNamTyp, CNamLegl, CNamQual, Upper(CNamLegl), Upper(CNamQual), C.* FROM "
    "Contact C ORDER BY 2, 5, 3, 6, 4 ";

// Wall time since `since`, converted to milliseconds.
double Millis(Clock::time_point since) {
    return bench::Seconds(since) * 1000.0;
}

/// Contacts `from`..`to` - 1, one role each; the first 1,000 are all "Doe John" with roles
/// that differ, the worst case of the duplicate check.
void FillContacts(TLocalDataSet& db, int from, int to) {
    db.StartTransaction();
    TLocalQuery contact(&db), role(&db);
    contact.SetSQL("INSERT INTO Contact (CPers_ID, CNamTyp, CNamLegl, CNamQual, CCity, CEMail) "
                   "VALUES (:ID, :K, :L, :F, 'Springfield', 'someone@example.org')");
    role.SetSQL("INSERT INTO CRegInfo (CPers_ID, CRegNo_ID, CRoute, CRole, CRegNo) VALUES (:ID, "
                "0, 1, 2, :R)");
    // Seeded with `from`, so each fill range produces the same names on every run.
    std::mt19937 random(static_cast<unsigned>(from));
    for (int id = from; id < to; ++id) {
        // Ids 1 to 1,000 are all name type 2, "Doe John"; only a fill that starts at 1 contains
        // them.
        const bool same = id <= SameNameContacts;
        contact.ParamByName("ID").SetAsInteger(id);
        contact.ParamByName("K").SetAsInteger(same ? 2 : 1 + static_cast<int>(random() % 2));
        contact.ParamByName("L").SetAsString(same ? "Doe"
                                                  : "Name" + std::to_string(random() % 50000));
        contact.ParamByName("F").SetAsString(same ? "John"
                                                  : "First" + std::to_string(random() % 3000));
        contact.ExecSQL();
        role.ParamByName("ID").SetAsInteger(id);
        role.ParamByName("R").SetAsString("R" + std::to_string(id));
        role.ExecSQL();
    }
    db.Commit();
    // Contacts the benchmark saves take keys above the filled ones.
    db.ExecSQL("ALTER SEQUENCE GEN_CONTACT RESTART WITH " + std::to_string(to * 100));
}

// Reads both columns of 50 consecutive rows through GetCell, with every attribute starting unset.
void ReadPage(TAddrDataList& list, int firstRow) {
    for (int row = firstRow; row < firstRow + PageRows; ++row)
        for (int column = 0; column < 2; ++column) {
            std::int32_t a1 = GridAttrUnset, a2 = GridAttrUnset, a3 = GridAttrUnset;
            std::string text;
            list.GetCell(column, row, a1, a2, a3, text);
        }
}

/// The list's old way to a row: the ordered query walked from its first row.
double WalkMillis(TLocalDataSet& db, int row) {
    const auto start = Clock::now();
    auto q = db.NewQuery();
    q->SetSQL(OrderedSelect);
    q->Open();
    // Steps through row + 50 rows, or stops earlier at the end of the result.
    for (int i = 0; i < row + PageRows && !q->Eof(); ++i, q->Next())
        (void)q->Fields(0).AsInteger();
    return Millis(start);
}

double FirstSkipMillis(TLocalDataSet& db, int skip) {
    const auto start = Clock::now();
    auto q = db.NewQuery();
    // Skipping the six characters of "SELECT" gives "SELECT FIRST 50 SKIP :Skip CPers_ID, ..."
    // over the same ordering.
    q->SetSQL(std::string("SELECT FIRST 50 SKIP :Skip") + (OrderedSelect + 6));
    q->ParamByName("Skip").Value = Variant(skip);
    q->Open();
    for (; !q->Eof(); q->Next())
        (void)q->Fields(0).AsInteger();
    return Millis(start);
}

// Takes the vector by value and returns its smallest element; the vector must not be empty.
double Best(std::vector<double> runs) {
    return *std::min_element(runs.begin(), runs.end());
}

/// Prints the figures at the current size; returns the reload's best time.
double Measure(TUser& user, int contacts) {
    // A fresh list for each size, so the first reload starts from nothing.
    TAddrDataList list(user);
    std::printf("\n%d contacts\n", contacts);
    std::vector<double> reloads;
    for (int run = 0; run < Runs; ++run) {
        const auto start = Clock::now();
        list.Reload();
        reloads.push_back(Millis(start));
    }
    std::printf("reload: best %.1f ms (target <= 300 at 100,000)\n", Best(reloads));

    std::mt19937 random(2026);
    std::vector<double> pages;
    for (int i = 0; i < RandomPages; ++i) {
        // The first row falls in [0, contacts - 50), so every page fits. The fixed seed picks the
        // same rows for each size.
        const int first = static_cast<int>(random() % (contacts - PageRows));
        const auto start = Clock::now();
        ReadPage(list, first);
        pages.push_back(Millis(start));
    }
    std::sort(pages.begin(), pages.end());
    std::printf("50-row page by key at %d random rows: mean %.2f ms, p99 %.2f ms (targets 3, "
                "10)\n",
                RandomPages, std::accumulate(pages.begin(), pages.end(), 0.0) / pages.size(),
                pages[pages.size() * 99 / 100]);
    for (int row : {contacts / 4, contacts / 2, contacts - PageRows})
        std::printf("row %d: walk of the ordered query %.1f ms, FIRST 50 SKIP %.1f ms\n", row,
                    WalkMillis(*user.Database, row), FirstSkipMillis(*user.Database, row));

    std::vector<double> duplicates;
    TPerson doe(&user);
    doe.NameType = NaturalPerson;
    doe.LastName = "Doe";
    doe.FirstName = "John";
    // A role line that matches none of the seeded ones, so the check has to compare against all
    // 1,000 "Doe John" contacts.
    doe.Roles = "9<|>9<|>none\r\n";
    for (int run = 0; run < Runs; ++run) {
        const auto start = Clock::now();
        (void)list.IsDuplicate(doe);
        duplicates.push_back(Millis(start));
    }
    std::printf("duplicate check among %d contacts of one name: best %.1f ms (target 100)\n",
                SameNameContacts, Best(duplicates));

    std::vector<double> saves;
    for (int run = 0; run < Runs; ++run) {
        // Each run saves a distinct contact, for example "Bench 10000-3", starting from a cleared
        // record.
        list.Edited.Clear();
        list.Edited.NameType = NaturalPerson;
        list.Edited.LastName = "Saved";
        list.Edited.FirstName = "Bench " + std::to_string(contacts) + "-" + std::to_string(run);
        list.Edited.Roles = "1<|>1<|>A\r\n1<|>2<|>B\r\n2<|>5<|>C\r\n";
        // The save's own work, without the reload it ends with.
        const auto start = Clock::now();
        TLocalDataSet& db = *user.Database;
        // The duplicate check, the key, the row and the roles share one transaction, committed
        // once, as the save does before its reload.
        db.StartTransaction();
        const bool duplicate = list.IsDuplicate(list.Edited);
        auto q = list.NewContactQuery();
        q->Open();
        q->ClearSearch();
        q->BeginSearch(true);
        // The new key comes from GetNextID and is set as the search value before the row is
        // appended.
        list.Edited.Id = db.GetNextID("Contact", "CPers_ID");
        q->FieldByName("CPers_ID").SetAsInteger(list.Edited.Id);
        q->ApplySearch();
        q->Append();
        list.Edited.StoreToRow(*q);
        q->Post();
        q->Close();
        WriteRoles(db, list.Edited);
        db.Commit();
        saves.push_back(Millis(start));
        if (duplicate)
            std::printf("unexpected duplicate\n");
    }
    std::printf("save of a new contact with three roles (without the reload): best %.2f ms "
                "(target 5)\n",
                Best(saves));
    return Best(reloads);
}

} // namespace

/// With a folder argument the database is kept there and filled only once.
int main(int argc, char** argv) {
    const std::string root = bench::MakeProgramRoot("eqir-address-list-bench-");
    bench::WriteFile(GetConfFileName(), "[Location]\nAPPL_HOME=" + root + "\n");
    const std::string path =
        (argc > 1 ? std::string(argv[1]) : root + "/data") + "/address_list.fdb";
    // Decided before the open, so filling happens only when the file did not exist.
    const bool fresh = !std::filesystem::exists(path);
    {
        auto db = bench::OpenBenchDatabase(path);
        if (!db)
            return 1;
        if (fresh)
            FillContacts(*db, 1, 10001);
    }
    bench::PinToCore(0);
    bench::TBenchHost host;
    TUser user(&host, nullptr);
    user.IsLoggedIn = true;
    user.OpenDatabase(path, TDatabaseLogin{"SYSDBA", "bench"});
    std::printf("address list, one core\n");
    const double small = Measure(user, 10000);
    // The second fill adds ids 10001 to 100000, with a random generator seeded afresh.
    if (fresh)
        FillContacts(*user.Database, 10001, 100001);
    const double large = Measure(user, 100000);
    // For example, a best reload of 30 ms at the small size and 150 ms at the large size prints
    // x5.0.
    std::printf("\nreload growth from 10,000 to 100,000 contacts: x%.1f\n", large / small);
    user.Output.Clear();
    std::filesystem::remove_all(root);
    return 0;
}
