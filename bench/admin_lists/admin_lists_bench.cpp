// Figures of the administration's lists on one core, embedded: adding 500 persons and 50
// groups to a group 5 levels deep, deleting a person who owns 10,000 forms and 200 folders
// with 50 links, and the folder check tree over 5,000 folders (InitTree, LoadChecks of 1,000
// links with its OUTPUT items, SaveFolderLinks of 1,000 links). isql-fb running the delete's
// statements (its connect-only run subtracted) anchors the delete.

#include "admin/lists/folder_lists.h"
#include "admin/lists/membership_lists.h"
#include "admin/lists/users_lists.h"
#include "admin/principals/admin_rows.h"
#include "admin_bench_session.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace eqir;

namespace {

constexpr int FirstPerson = 100000; // 600 persons; the last one owns forms and folders
constexpr int Owner = FirstPerson + 599;
constexpr int FirstGroup = 200000;  // a chain of 5 (the target at the bottom) and 50 more
// A folder f from 50 up hangs under folder FirstFolder + f % 50. For example, f = 123 goes under
// 300023, giving each of the 50 top-level folders 4950 / 50 = 99 children.
constexpr int FirstFolder = 300000; // 5,000 folders, 50 top-level ones with 99 below each

// All rows go in one transaction. The inner block destroys the four queries before Commit runs.
void Seed(TLocalDataSet& db) {
    db.StartTransaction();
    {
        // Each statement is set once and then executed repeatedly with new parameter values.
        TLocalQuery row(&db), link(&db), form(&db), perm(&db);
        row.SetSQL("INSERT INTO eusers (uid, uname, ufirstname, ulastname, utype, uidparent, "
                   "udisabled) VALUES (:uid, :uname, 'F', 'L', :t, :p, '0')");
        link.SetSQL("INSERT INTO uinherit (uid, uidp) VALUES (:c, :p)");
        // Forms get ids 1 to 10000, all in folder 50003 and all owned by Owner.
        form.SetSQL("INSERT INTO forms (formid, uid, folderid, formtyp) VALUES (:f, :u, 50003, 1)");
        // These are the 200 uperm rows for folders 300000 to 300199 with Owner as uid_owner, which
        // the delete must hand over or remove.
        perm.SetSQL("INSERT INTO uperm (uid, uid_obj, uid_owner) VALUES (:f, 209, :u)");
        auto add = [&](int uid, int type, int parent) {
            row.ParamByName("uid").SetAsInteger(uid);
            // Each name is "row" followed by the uid, for example "row100005".
            row.ParamByName("uname").SetAsString("row" + std::to_string(uid));
            row.ParamByName("t").SetAsInteger(type);
            row.ParamByName("p").SetAsInteger(parent);
            row.ExecSQL();
        };
        // Inserts one uinherit row with c as uid and p as uidp.
        auto join = [&](int c, int p) {
            link.ParamByName("c").SetAsInteger(c);
            link.ParamByName("p").SetAsInteger(p);
            link.ExecSQL();
        };
        for (int i = 0; i < 600; ++i)
            add(FirstPerson + i, KindPerson, 0);
        for (int g = 0; g < 55; ++g)
            add(FirstGroup + g, KindGroup, 0);
        // Links g-1 to g for g = 1 to 4, for example 200000 to 200001.
        for (int g = 1; g < 5; ++g)
            join(FirstGroup + g - 1, FirstGroup + g); // group 0 is 5 levels deep
        for (int f = 0; f < 5000; ++f)
            add(FirstFolder + f, KindFolder, f < 50 ? 0 : FirstFolder + f % 50);
        for (int i = 0; i < 10000; ++i) {
            form.ParamByName("f").SetAsInteger(i + 1);
            form.ParamByName("u").SetAsInteger(Owner);
            form.ExecSQL();
        }
        for (int f = 0; f < 200; ++f) {
            perm.ParamByName("f").SetAsInteger(FirstFolder + f);
            perm.ParamByName("u").SetAsInteger(Owner);
            perm.ExecSQL();
        }
        // Links Owner to groups 200005 to 200054, the 50 links the delete must drop.
        for (int g = 5; g < 55; ++g)
            join(Owner, FirstGroup + g);
    }
    db.Commit();
}

// Each id is followed by a comma, including the last one; for example, Ids(5, 3) is "5,6,7,". A
// count of 0 gives an empty string.
std::string Ids(int first, int count) {
    std::string ids;
    for (int i = 0; i < count; ++i)
        ids += std::to_string(first + i) + ",";
    return ids;
}

// Declared ahead because IsqlDeleteSeconds, defined first, calls it.
double IsqlDeleteRun(const std::string& dir, const std::string& db);

/// The statements of deleting `Owner` run by isql-fb and committed, less a run that only
/// connects; best of three, each on a fresh copy of the seeded file, as ours runs on one.
double IsqlDeleteSeconds(const std::string& dir, const std::string& seeded) {
    // -1 marks "no usable run". It survives when no run's difference is positive, and main then
    // prints a ratio of 0.
    double best = -1;
    for (int run = 0; run < 3; ++run) {
        const std::string db = dir + "/isql-" + std::to_string(run) + ".fdb";
        // The delete commits, so each run needs its own copy. copy_file with default options fails
        // if isql-N.fdb already exists in the folder.
        std::filesystem::copy_file(seeded, db);
        const double s = IsqlDeleteRun(dir, db);
        // Runs that did not outlast the connect-only run (s <= 0) are ignored.
        if (s > 0 && (best < 0 || s < best))
            best = s;
    }
    return best;
}

// Both scripts start with the same connection header, so subtracting connect.sql leaves only the
// statements' time.
double IsqlDeleteRun(const std::string& dir, const std::string& db) {
    const std::string head = bench::IsqlConnect(db);
    std::ofstream(dir + "/connect.sql") << head;
    const std::string uid = std::to_string(Owner);
    // Forms move to uid 10001. Owner's uperm rows move to 10001 only where 10001 has no row for
    // the same uid yet. The DELETE then removes the rest, so no duplicate row is created. Links in
    // both directions and the eusers row go last, then everything commits.
    std::ofstream(dir + "/delete.sql")
        << head << "UPDATE forms SET uid = 10001 WHERE uid = " << uid << ";\n"
        << "UPDATE uperm SET uid_owner = 10001 WHERE uid_owner = " << uid
        << " AND uid_obj = 209 AND NOT EXISTS (SELECT 1 FROM uperm o WHERE o.uid = uperm.uid AND "
           "o.uid_obj = 209 AND o.uid_owner = 10001);\n"
        << "DELETE FROM uperm WHERE uid_owner = " << uid << " AND uid_obj = 209;\n"
        << "DELETE FROM uinherit WHERE uid = " << uid << " OR uidp = " << uid << ";\n"
        << "DELETE FROM eusers WHERE uid = " << uid << ";\nCOMMIT;\n";
    const double connect = bench::IsqlSeconds(dir + "/connect.sql");
    return bench::IsqlSeconds(dir + "/delete.sql") - connect;
}

} // namespace

int main() {
    int rc = 0;
    {
        // The database is built and seeded by Seed. If Ready is false, the program exits with 1
        // before any figure is printed.
        bench::TAdminBenchDatabase database("eqir-admin-lists-bench", Seed);
        if (!database.Ready)
            return 1;
        // Before any connection of ours: isql-fb opens the file itself.
        const double isql = IsqlDeleteSeconds(database.Folder, database.Path);
        double ours = 0;
        {
        bench::TAdminBenchSession session(database.Path);
        TUser& user = session.User;
        TAdmin& admin = *session.Admin;

        TGroupsUsersForGroupDataList members(admin);
        // The target is 200000, at the bottom of the five-group chain.
        members.SetGroup(FirstGroup);
        auto start = std::chrono::steady_clock::now();
        members.Append(Ids(FirstPerson, 500) + Ids(FirstGroup + 5, 50));
        std::printf("Append of 500 persons and 50 groups into a group 5 levels deep: %.2f ms\n",
                    bench::Seconds(start) * 1000);
        if (members.CountMembers() != 550)
            rc = 1;

        admin.Users = std::make_unique<TUserDataList>(admin);
        user.AddDGDataListServer("UsersDataList", *admin.Users);
        // The grid must be set up before MoveToRow can be used to find Owner's row.
        admin.Users->OnInitGrid();
        std::int32_t row = -1;
        // This is a linear scan without break, so the last matching row wins. row stays -1 if
        // Owner is not listed.
        for (std::int32_t r = 0; r < admin.Users->RowCount(); ++r)
            if (admin.Users->MoveToRow(r) == Owner)
                row = r;
        // Only DeleteRow is timed; finding the row is not.
        start = std::chrono::steady_clock::now();
        if (!admin.Users->DeleteRow(row))
            rc = 1;
        ours = bench::Seconds(start);
        std::printf("deleting a person with 10,000 forms, 200 folders and 50 links: %.2f ms\n",
                    ours * 1000);

        user.Output.Clear();
        start = std::chrono::steady_clock::now();
        // Creation of the tree is timed as a whole, which includes its InitTree over the 5,000
        // folders.
        admin.FolderAccessTree =
            Te3_TreeViewServer::Create<TFoldersTreeList>(user, "trvFoldersForGroup");
        std::printf("folder tree InitTree over 5,000 folders: %.2f ms\n",
                    bench::Seconds(start) * 1000);
        // The cast relies on Create having made a TFoldersTreeList.
        auto& tree = static_cast<TFoldersTreeList&>(*admin.FolderAccessTree);
        user.Output.Clear();
        start = std::chrono::steady_clock::now();
        // The links are folders 300050 to 301049, all of them below the top-level folders.
        tree.LoadChecks(Ids(FirstFolder + 50, 1000));
        std::printf("LoadChecks of 1,000 links: %.2f ms, %d OUTPUT items\n",
                    bench::Seconds(start) * 1000, user.Output.Count());
        user.Output.Clear();

        admin.FolderGroups = std::make_unique<TFolderGroupsDataList>(admin);
        user.AddDGDataListServer("FolderGroupsDataList", *admin.FolderGroups);
        admin.FolderGroups->OnInitGrid();
        // The scan stops on the row of group 200010. If that group is missing, it stops on the
        // last row.
        for (std::int32_t r = 0; r < admin.FolderGroups->RowCount(); ++r)
            if (admin.FolderGroups->MoveToRow(r) == FirstGroup + 10)
                break;
        admin.FolderGroups->Query().Edit();
        // The linked ids are read before the clock starts, so only SaveFolderLinks is timed.
        const std::string links = tree.GetLinkedIds();
        start = std::chrono::steady_clock::now();
        static_cast<TFolderGroupsDataList&>(*admin.FolderGroups).SaveFolderLinks(links);
        std::printf("SaveFolderLinks of %zu links: %.2f ms\n",
                    static_cast<std::size_t>(std::count(links.begin(), links.end(), ',') + 1),
                    bench::Seconds(start) * 1000);
        // The edit is cancelled and any open transaction rolled back, so the saved links stay
        // uncommitted.
        admin.FolderGroups->CancelEdit();
        admin.RollbackIfActive();
        admin.CloseAdministration();
        }
        std::printf("isql-fb, the delete's statements committed: %.2f ms\n", isql * 1000);
        // If isql is not positive, the ratio is printed as 0 rather than dividing by it.
        std::printf("ours / isql-fb for the delete: %.2f\n", isql > 0 ? ours / isql : 0.0);
    }
    // This runs after the database object's scope has ended.
    ShutdownDatabaseEngine();
    return rc;
}
