#pragma once
/// The administration window driven as the GUI engine drives it: the main window's command,
/// the window's creation and showing, each grid's set-up and each frame's second step, on the
/// screens the admin library registers.

#include "admin/admin_fixture.h"
#include "admin/admin_services.h"
#include "admin/screens/admin_screens.h"
#include "admin/screens/form_admin.h"
#include "app/main_window/main_form.h"
#include "controls/resources.h"
#include "platform/string_list.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace eqir::test {

/// The template and screen of each of the seven screens.
inline const std::vector<std::pair<std::string, std::string>> Screens = {
    {"FrmAdmin", "FormAdmin"},
    {"FrmUser", "FrameUsers"},
    {"FrmGroups", "FrameGroups"},
    {"FrmProfiles", "FrameProfiles"},
    {"FrmMapping", "FrameMapping"},
    {"FrmFolders", "FrameFolders"},
    {"FrmAddObjectDialog", "FormAddObjectDialog"}};

/// The controls, event bindings (control event, server event) and input lists of a template.
struct TTemplate {
    std::set<std::string> Controls;
    std::vector<std::pair<std::string, std::string>> Bindings;
    std::map<std::string, std::vector<std::string>> Inputs;
};

inline TTemplate ReadTemplate(const std::string& name) {
    std::string text;
    EXPECT_TRUE(LoadResourceText(name + "_tfm", text)) << name;
    const TStringList lines(text);
    TTemplate t;
    int block = 0;
    for (int i = 0; i < lines.Count(); ++i) {
        if (lines[i] == "{") {
            ++block;
            continue;
        }
        if (lines[i] == "}" || lines[i] == ";")
            continue;
        if (block == 2 && lines[i] == "[" && lines[i + 1] == "ClassName")
            t.Controls.insert(lines[i + 6]);
        if (block == 3) {
            t.Bindings.emplace_back(lines[i], lines[i + 1]);
            i += 2;
        }
        if (block == 4 && lines[i + 1] == "[") {
            std::vector<std::string>& values = t.Inputs[lines[i]];
            for (i += 2; lines[i] != "]"; ++i)
                values.push_back(lines[i]);
        }
    }
    return t;
}

class AdminWindowTest : public AdminTest {
protected:
    void SetUp() override {
        OpenGridSession();
        RegisterAdminServices(*services);
        RegisterAdministrationServices(*services);
        host.AddScreen(std::make_unique<TFormMain>());
        for (const auto& [name, factory] : services->Screens)
            host.AddScreen(factory());
        user = Session(AdministratorUserId, "Admin");
        client = std::make_unique<TScriptedClient>(*user);
    }
    void TearDown() override {
        client.reset();
        AdminTest::TearDown();
    }

    /// A logged-in session of `uid` with the program's services, user management on.
    std::unique_ptr<TUser> Session(std::int32_t uid, const std::string& name) {
        auto session = std::make_unique<TUser>(&host, services);
        session->IsLoggedIn = true;
        session->OpenDatabase(databasePath, TestLogin());
        session->TVROUser::UserID = uid;
        session->FullName = name;
        session->Options->UserManagement = true;
        session->Options->FolderManager = true;
        Settle(*session);
        return session;
    }

    /// Opens the window as the client would and returns every OUTPUT item of the opening.
    std::vector<TOutputItem> OpenWindow(TScriptedClient& c) {
        std::vector<TOutputItem> all;
        auto send = [&](const std::string& event, const TValues& values = {}) {
            for (TOutputItem& item : c.Send(event, values))
                all.push_back(std::move(item));
        };
        send("FMFrmMain_mniAdministration_OnClick");
        send("FormAdmin_OnCreate");
        send("FormAdmin_OnShow");
        for (const auto& [list, grid] : AdminGrids)
            send(std::string("DLS_") + list + "_OnInitGrid", {{"Table", grid}});
        for (const char* frame : {"FrameUsers", "FrameGroups", "FrameProfiles", "FrameMapping"})
            send(std::string(frame) + "_Init2");
        send("FrameFolders_sgdGroupsFolders_OnDLClick", {{"sgdGroupsFolders._Row", "0"}});
        send("FrameUsers_RefreshData");
        return all;
    }

    /// Sends the event, then each event its answer asks the client to send back (one level),
    /// as the GUI engine does; returns the first answer.
    std::vector<TOutputItem> Follow(const std::string& event, const TValues& values = {}) {
        std::vector<TOutputItem> out = client->Send(event, values);
        for (const std::string& callback : ValuesOf(out, "Client._Callback"))
            client->Send(callback);
        return out;
    }

    /// "name=value" of each item.
    static std::vector<std::string> Lines(const std::vector<TOutputItem>& items) {
        std::vector<std::string> lines;
        for (const TOutputItem& item : items)
            lines.push_back(item.Name + "=" + item.Value);
        return lines;
    }
    /// The values of the items of that name.
    static std::vector<std::string> ValuesOf(const std::vector<TOutputItem>& items,
                                             const std::string& name) {
        std::vector<std::string> values;
        for (const TOutputItem& item : items)
            if (item.Name == name)
                values.push_back(item.Value);
        return values;
    }
    TAdmin& Admin() { return static_cast<TAdmin&>(*user->Admin); }
    /// One number read through the window's administration (its uncommitted changes too).
    std::int32_t InAdmin(const std::string& sql) {
        auto q = Admin().Database().NewQuery();
        q->SetSQL(sql);
        q->Open();
        return q->Fields(0).AsInteger();
    }

    std::shared_ptr<TSessionServices> services = std::make_shared<TSessionServices>();
    std::unique_ptr<TScriptedClient> client;
};

} // namespace eqir::test
