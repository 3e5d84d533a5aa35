#pragma once
/// The file-manager application with the settings screens registered as the program registers
/// them, over a production and a demonstration database, and sessions logged in through the
/// scripted client's start-up.

#include "admin/admin_services.h"
#include "app/login_fixture.h"
#include "support/scripted_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace eqir::test {

/// "name=value" of each item.
inline std::vector<std::string> Lines(const std::vector<TOutputItem>& items) {
    std::vector<std::string> lines;
    for (const TOutputItem& item : items)
        lines.push_back(item.Name + "=" + item.Value);
    return lines;
}

class SettingsFixture : public LoginFixture {
protected:
    SettingsFixture() { RegisterAdminServices(fakes->Services); }

    struct TLoggedIn {
        std::shared_ptr<TUser> User;
        std::unique_ptr<TScriptedClient> Client;
    };
    /// A session started with name and password on its command line; `loggedIn` says whether
    /// the login is expected to pass.
    TLoggedIn LogIn(const std::string& name, const std::string& password,
                    const std::string& mode = "production", bool loggedIn = true) {
        TLoggedIn s;
        s.User = NewUser();
        s.Client = std::make_unique<TScriptedClient>(*s.User);
        RunStartup(*s.Client,
                   "client.exe username=" + name + " password=" + password + " mode=" + mode);
        EXPECT_EQ(s.User->TVROUser::UserID != NoLoggedInUser, loggedIn) << name;
        s.User->Output.Clear();
        return s;
    }

    /// The session holds exactly these privileges.
    static void Grant(TUser& user, const std::vector<int>& rights) {
        user.RightsUserID = user.TVROUser::UserID;
        user.Rights.Clear();
        for (int right : rights)
            user.Rights.Add(right);
    }
    /// The event's OUTPUT as "name=value" lines.
    static std::vector<std::string> Send(TLoggedIn& s, const std::string& event,
                                         const TValues& values = {}) {
        return Lines(s.Client->Send(event, values));
    }
    /// A follow-up event, sent as the answer its box, dialog or callback named.
    static std::vector<std::string> Step(TLoggedIn& s, const std::string& event,
                                         const TValues& values = {}) {
        s.User->OpenStep(event);
        return Send(s, event, values);
    }
    /// `values` with `changes` replacing values of the same name or added after them.
    static TValues WithChanges(TValues values, const TValues& changes) {
        for (const auto& [name, value] : changes) {
            auto it = std::find_if(values.begin(), values.end(),
                                   [&name](const auto& v) { return v.first == name; });
            if (it != values.end())
                it->second = value;
            else
                values.push_back({name, value});
        }
        return values;
    }

    /// A session on the login screen with the production database open.
    std::shared_ptr<TUser> OnLoginScreen() {
        auto user = NewUser();
        TScriptedClient client(*user);
        RunStartup(client, "client.exe ");
        return user;
    }

    /// The stored "UP" of a row on a connection of its own: "<null>", "<none>" or the value.
    std::string StoredUp(int uid) {
        auto db = Other(production);
        auto q = db->NewQuery();
        q->SetSQL("SELECT UP FROM EUSERS WHERE UID = :UID");
        q->ParamByName("UID").Value = Variant(uid);
        q->Open();
        return q->Eof() ? "<none>" : q->Fields(0).IsNull() ? "<null>" : q->Fields(0).AsString();
    }

    /// Every log file under the root, joined (session logs included).
    std::string AllLogs() const {
        std::string logs;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root.File("")))
            if (entry.is_regular_file() && entry.path().extension() == ".log") {
                std::ifstream in(entry.path(), std::ios::binary);
                logs += std::string(std::istreambuf_iterator<char>(in), {});
            }
        return logs;
    }
};

} // namespace eqir::test
