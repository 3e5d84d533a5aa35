#pragma once
/// A logged-in administrator's session over a database of many applications, with the main
/// window created: what the main window's benchmarks start from.

#include "app/grid/form_list.h"
#include "app/session/lib_consts.h"
#include "app/main_window/main_window_life.h"
#include "app/settings/options_item.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "bench_host.h"
#include "data/bench_database.h"
#include "foundation/config.h"
#include "program_root.h"

#include <filesystem>
#include <memory>
#include <string>

namespace eqir::bench {

/// The program root, the database (kept in `keepFolder` when given, filled only once) and
/// the session, created in that order.
class TMainWindowSession {
public:
    TMainWindowSession(int applications, const std::string& keepFolder) {
        root_ = MakeProgramRoot("eqir-main-window-bench-");
        WriteFile(GetConfFileName(), "[Location]\nAPPL_HOME=" + root_ + "\n");
        const std::string path =
            (keepFolder.empty() ? root_ + "/data" : keepFolder) + "/main_window.fdb";
        const bool fresh = !std::filesystem::exists(path);
        {
            auto db = OpenBenchDatabase(path);
            if (!db)
                return;
            if (fresh)
                FillApplications(*db, applications);
        }
        User = std::make_unique<TUser>(&host_, nullptr);
        User->IsLoggedIn = true;
        User->OpenDatabase(path, TDatabaseLogin{"SYSDBA", "bench"});
        User->TVROUser::UserID = AdministratorUserId;
        auto item = std::make_unique<TOptionsItem>();
        item->Localize = 19; // the form type FillApplications writes
        item->FormType = 1;
        item->TemplateDescription = "Bench form";
        item->TemplateType = "BF";
        User->Options->FormItems.push_back(std::move(item));
        FillLibConsts(*User->Constants, *User);
        OnCreateMainWindow(*User);
        User->Output.Clear();
    }
    ~TMainWindowSession() {
        User.reset();
        std::filesystem::remove_all(root_);
    }
    bool Ready() const { return User != nullptr; }

    std::unique_ptr<TUser> User;

private:
    TBenchHost host_;
    std::string root_;
};

} // namespace eqir::bench
