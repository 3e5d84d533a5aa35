#pragma once
// The administrator's session and administration of the administration benchmarks, on a
// database file of their own in a temporary folder.

#include "admin/principals/admin.h"
#include "app/session/user.h"
#include "bench_host.h"
#include "data/bench_database.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unistd.h>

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

} // namespace eqir::bench
