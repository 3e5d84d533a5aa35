#pragma once
// The administrator's session and administration of the administration benchmarks, on a
// database file of their own in a temporary folder.

#include "admin/principals/admin.h"
#include "app/session/user.h"
#include "bench_host.h"
#include "data/bench_database.h"
#include "data/local_query.h"
#include "isql_seconds.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace eqir::bench {

/// A temporary folder with a database made from the schema and filled by `seed`.
struct TAdminBenchDatabase {
    explicit TAdminBenchDatabase(const std::string& name,
                                 const std::function<void(TLocalDataSet&)>& seed)
        : Folder(std::filesystem::temp_directory_path().string() + "/" + name + "-" +
                 std::to_string(::getpid())),
          Path(Folder + "/bench.fdb") {
        std::filesystem::create_directories(Folder);
        if (const auto db = OpenBenchDatabase(Path)) {
            seed(*db);
            Ready = true;
        }
    }
    ~TAdminBenchDatabase() { std::filesystem::remove_all(Folder); }

    std::string Folder;
    std::string Path;
    bool Ready = false;
};

/// The administrator logged in on the database, with the administration locked.
struct TAdminBenchSession {
    explicit TAdminBenchSession(const std::string& path) : User(&Host, nullptr) {
        User.IsLoggedIn = true;
        User.OpenDatabase(path, {"SYSDBA", "bench"});
        User.TVROUser::UserID = AdministratorUserId;
        Admin = std::make_unique<TAdmin>(User);
        Admin->StartTransactionAndLock();
    }

    TBenchHost Host;
    TUser User;
    std::unique_ptr<TAdmin> Admin;
};

/// Rows of "eusers" (names made from the uid) and links of "uinherit", prepared once.
struct TRowSeeder {
    TLocalDataSet& Db;
    TLocalQuery Row{&Db};
    TLocalQuery Link{&Db};
    explicit TRowSeeder(TLocalDataSet& db) : Db(db) {
        Row.SetSQL("INSERT INTO eusers (uid, uname, ufirstname, ulastname, utype, uidparent, "
                   "udisabled) VALUES (:uid, :uname, :f, :l, :t, :p, '0')");
        Link.SetSQL("INSERT INTO uinherit (uid, uidp) VALUES (:c, :p)");
    }
    void Add(int uid, int type, int parent = 0) {
        Row.ParamByName("uid").SetAsInteger(uid);
        Row.ParamByName("uname").SetAsString("row" + std::to_string(uid));
        Row.ParamByName("f").SetAsString("First" + std::to_string(uid % 977));
        Row.ParamByName("l").SetAsString("Last" + std::to_string(uid));
        Row.ParamByName("t").SetAsInteger(type);
        Row.ParamByName("p").SetAsInteger(parent);
        Row.ExecSQL();
    }
    void Join(int child, int parent) {
        Link.ParamByName("c").SetAsInteger(child);
        Link.ParamByName("p").SetAsInteger(parent);
        Link.ExecSQL();
    }
};

/// The first line of an isql-fb script on `path`: connect, and no column headings.
inline std::string IsqlConnect(const std::string& path) {
    return "CONNECT '" + path + "' USER 'SYSDBA' PASSWORD 'bench';\nSET HEADING OFF;\n";
}

} // namespace eqir::bench
