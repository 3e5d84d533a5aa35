#pragma once
/// A logged-in administrator's session on a fresh database of the program's schema, with the
/// grid's column titles and widths set and recording fakes for the wired services.

#include "app/grid/folder_tree.h"
#include "app/grid/grid_col.h"
#include "app/session/lib_consts.h"
#include "app/session/user.h"
#include "app/settings/user_options.h"
#include "app/app_session_fixture.h"
#include "support/fake_session_services.h"

#include <memory>
#include <string>
#include <vector>

namespace eqir::test {

class GridSessionTest : public AppSessionTest {
protected:
    /// Opens the session; the derived fixture adds its form types and rows afterwards.
    void OpenGridSession() {
        databasePath = NewDatabase();
        admin = ConnectTestDatabase(databasePath);
        user = std::make_unique<TUser>(&host, std::make_shared<TSessionServices>(fakes.Services));
        user->PrepareParts(); // as after the client's first event: settings, columns, executor
        user->IsLoggedIn = true;
        user->OpenDatabase(databasePath, TestLogin());
        user->TVROUser::UserID = AdministratorUserId;
        user->FormColumns->SetTitles(FormColumnFixedTitles);
        user->FormColumns->SetWidthText("3,3,8,1,1,1,3,1,5");
        user->TemplateColumns->SetTitles("Name|Type|Description|Group");
        user->TemplateColumns->SetWidthText("1,1,3,1");
    }

    /// An installed form type of the session's settings, build "1.0." + build.
    TOptionsItem& AddFormType(int localize, int type, const std::string& name,
                              const std::string& build) {
        auto item = std::make_unique<TOptionsItem>();
        item->Localize = localize;
        item->FormType = type;
        item->TemplateName = name;
        item->LocalizeTitle = "Office " + std::to_string(localize);
        item->FormBuild = "1.0." + build;
        item->BuildSuffix = build;
        user->Options->FormItems.push_back(std::move(item));
        return *user->Options->FormItems.back();
    }

    void Exec(const std::string& sql, const TSQLParams& params = {}) {
        ASSERT_TRUE(admin->ExecSQL(sql, params)) << sql;
    }

    /// User management on, holding exactly these privileges.
    void Grant(const std::vector<int>& rights) {
        user->Options->UserManagement = true;
        user->RightsUserID = user->TVROUser::UserID;
        user->Rights.Clear();
        for (int right : rights)
            user->Rights.Add(right);
    }

    TFakeSessionServices fakes;
    std::string databasePath;
    std::unique_ptr<TLocalDataSet> admin;
    std::unique_ptr<TUser> user;
};

} // namespace eqir::test
