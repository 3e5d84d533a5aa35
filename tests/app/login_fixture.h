/*
 * Base fixture for login and client start-up tests. The constructor creates production and demo
 * databases under a temporary root and writes a configuration naming both. App() builds the
 * application lazily over shared fake services and the fixture's clock, and NewUser adds sessions
 * that the fixture keeps alive. RunStartup sends the three start-up messages in order. The static
 * helpers each open a separate connection, so they only see committed rows.
 */
#pragma once
/// A file-manager application over two databases of the program's schema (production and
/// demonstration), with recording services and a simulated clock, and the scripted client
/// steps of a client start-up.

#include "app/session/example_application.h"
#include "app/session/passwords.h"
#include "app/session/user.h"
#include "data/local_query.h"
#include "foundation/sha1.h"
#include "server/session/application_fixture.h"
#include "support/database/test_database.h"
#include "support/fake_session_services.h"
#include "support/scripted_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace eqir::test {

/// Iterations of the salted passwords the fixture stores (the login reads any count).
inline constexpr int FixturePasswordIterations = 1000;

class LoginFixture : public ApplicationFixture {
protected:
    LoginFixture() {
        // The empty file places a config directory under the root before the configuration is
        // written.
        root.Write("config/.keep", "");
        production = MakeTestDatabase(root, "data/production.fdb");
        demo = MakeTestDatabase(root, "data/demo.fdb");
        WriteConf(Conf());
    }
    ~LoginFixture() override {
        // The fixture's references to the sessions are dropped before the application that created
        // them is destroyed.
        users.clear();
        app.reset();
    }

    /// The configuration: no local-installation check, the two databases, `extra` lines.
    std::string Conf(const std::string& extra = "", const std::string& productionPath = "") {
        const TDatabaseLogin login = TestLogin();
        // The extra lines land inside [General], and an empty productionPath falls back to the
        // fixture's production database; Conf("", "x.fdb") therefore names x.fdb for production
        // while keeping the demo path.
        return "[General]\nDebugMode=4\nIPAddress=10.0.0.5\n" + extra +
               "\n[Location]\nDataBaseProduction=" +
               (productionPath.empty() ? production : productionPath) +
               "\nDataBaseDemo=" + demo + "\n[Database]\nUserName=" + login.UserName +
               "\nPassword=" + login.Password + "\n";
    }

    TExampleApplication& App() {
        if (!app) {
            // The aliasing constructor shares ownership of fakes while pointing at its Services
            // member, so those services outlive the application even if the fixture replaces
            // fakes.
            auto services = std::shared_ptr<TSessionServices>(fakes, &fakes->Services);
            app = std::make_unique<TExampleApplication>(services, [] { return true; }, clock);
            app->ClientVersions = "*";
        }
        // app is held through its base type; the cast gives back the TExampleApplication built
        // just above.
        return static_cast<TExampleApplication&>(*app);
    }

    std::shared_ptr<TUser> NewUser() {
        // If AddUser returns something other than a TUser, the cast yields null; the expectation
        // records a failure, but the null pointer is still stored and returned.
        auto user = std::dynamic_pointer_cast<TUser>(App().AddUser());
        EXPECT_NE(user, nullptr);
        users.push_back(user);
        return user;
    }

    /// "Client.OnClientInit" with the command line, then the two start-up callbacks; the
    /// OUTPUT of each step.
    struct TStartup {
        std::vector<TOutputItem> Init, Step1, Step2;
    };
    static TStartup RunStartup(TScriptedClient& client, const std::string& commandLine,
                               const std::string& iniText = "",
                               const std::string& clientDirectory = "") {
        TStartup s;
        // Only Init carries the command line and addresses; iniText travels as the ModalResult of
        // the first callback.
        s.Init = client.Send("Client.OnClientInit", {{"IPAddress", "10.1.1.1"},
                                                     {"CommandLine", commandLine},
                                                     {"ClientDirectory", clientDirectory}});
        s.Step1 = client.Send("OnClientInit_1", {{"ModalResult", iniText}});
        s.Step2 = client.Send("OnClientInit_2");
        return s;
    }

    /// A connection of its own to a database (sees committed rows only).
    static std::unique_ptr<TLocalDataSet> Other(const std::string& path) {
        return ConnectTestDatabase(path);
    }
    static void Exec(const std::string& path, const std::string& sql, const TSQLParams& params = {}) {
        // A fresh connection per call, so the statement commits on its own and does not depend on
        // any session's open transaction.
        ASSERT_TRUE(Other(path)->ExecSQL(sql, params)) << sql;
    }
    static std::string Text(const std::string& path, const std::string& sql,
                            const TSQLParams& params = {}) {
        auto db = Other(path);
        auto q = db->NewQuery();
        q->SetSQL(sql);
        for (const auto& [name, value] : params)
            q->ParamByName(name).Value = value;
        q->Open();
        return q->Eof() ? std::string("<none>") : q->Fields(0).AsString();
    }
    /// The journal rows as "UID:JNTYPE", oldest first.
    static std::vector<std::string> Journal(const std::string& path) {
        auto db = Other(path);
        auto q = db->NewQuery();
        // Ordering by JNID gives insertion order, oldest first.
        q->SetSQL("SELECT UID, JNTYPE FROM JOURNAL ORDER BY JNID");
        q->Open();
        std::vector<std::string> rows;
        for (; !q->Eof(); q->Next())
            rows.push_back(q->Fields(0).AsString() + ":" + q->Fields(1).AsString());
        return rows;
    }

    /// A login user with a salted password (nullptr: none stored).
    static void AddLoginUser(const std::string& path, int uid, const std::string& name,
                             const char* password, const std::string& disabled = "0") {
        // UTYPE 4 and parent 0 are fixed for every user added here; a null password stores NULL in
        // UP, otherwise a salted hash with FixturePasswordIterations.
        Exec(path,
             "INSERT INTO EUSERS (UID, UNAME, UFIRSTNAME, ULASTNAME, UTYPE, UIDPARENT, UDISABLED, "
             "UP) VALUES (:UID, :UNAME, 'First', :LAST, 4, 0, :D, :UP)",
             {{"UID", Variant(uid)},
              {"UNAME", Variant(name)},
              {"LAST", Variant(name)},
              {"D", Variant(disabled)},
              {"UP", password ? Variant(MakePasswordHash(password, FixturePasswordIterations))
                              : Variant::Null()}});
    }
    static void SetUserManagement(const std::string& path, bool on) {
        // User management is switched through the UDISABLED flag of the row with UID 0: '0' when
        // on, '1' when off.
        Exec(path, on ? "UPDATE EUSERS SET UDISABLED = '0' WHERE UID = 0"
                      : "UPDATE EUSERS SET UDISABLED = '1' WHERE UID = 0");
    }

    // Created at member initialisation, so fakes exists before any App() call can alias it.
    std::shared_ptr<test::TFakeSessionServices> fakes = std::make_shared<TFakeSessionServices>();
    std::vector<std::shared_ptr<TUser>> users;
    std::string production;
    std::string demo;
};

} // namespace eqir::test
