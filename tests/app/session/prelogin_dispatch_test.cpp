// A file-manager session before its user's login: the start-up and the login screen run,
// nothing else does, until the login succeeds and again after a log-off.

#include "app/login_fixture.h"
#include "app/session/user.h"
#include "server/session/server_form.h"

#include <functional>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

/// A screen of the file manager as any other: it records that it ran and answers.
constexpr const char* ProbeEvent = "FMFrmProbe_OnShow";

class PreLoginDispatchTest : public LoginFixture {
protected:
    PreLoginDispatchTest() {
        SetUserManagement(production, true);
        AddLoginUser(production, 20001, "anna", "anna-pw");
        App().AddForm("FMFrmProbe", [this] {
            auto screen = std::make_unique<TServerForm>();
            screen->RegisterHandler(ProbeEvent, [this](TServerUser& session) {
                ++probeRuns;
                session.AddOutput("FMFrmProbe.Caption", Variant("ran"));
            });
            // The set-up of a form that the session never made.
            screen->RegisterHandler("FMFrmProbe_OnCreate", [this](TServerUser& session) {
                ++probeRuns;
                session.AddOutput("FMFrmProbe.Caption", Variant("made"));
            });
            return screen;
        });
    }
    /// Whether the probe screen ran for this event, and whether it answered.
    bool ProbeRuns(TScriptedClient& client) {
        const int before = probeRuns;
        const std::vector<TOutputItem> out = client.Send(ProbeEvent);
        EXPECT_EQ(out.empty(), probeRuns == before);
        return probeRuns > before;
    }
    std::vector<TOutputItem> Ok(TScriptedClient& client, const std::string& name,
                                const std::string& password) {
        return client.Send("FMFrmAccess_btnOK_OnClick",
                           {{"edtUsername.Text", name}, {"edtPassword.Text", password}});
    }

    int probeRuns = 0;
};

TEST_F(PreLoginDispatchTest, OnlyTheLoginScreenRunsUntilTheUsersLoginAndAgainAfterALogOff) {
    auto user = NewUser();
    TScriptedClient client(*user);
    client.Send("Client.OnClientIdle"); // the first event sends the session's language
    const struct Step {
        const char* what;
        std::function<void()> act;
        bool loggedIn;
    } steps[] = {
        {"connected only", [] {}, false},
        {"on the login screen", [&] { RunStartup(client, "client.exe"); }, false},
        {"a wrong password", [&] { Ok(client, "anna", "wrong"); }, false},
        {"an unknown name", [&] { Ok(client, "nobody", "x"); }, false},
        {"logged in", [&] { Ok(client, "anna", "anna-pw"); }, true},
        {"logged off",
         [&] {
             client.Send("ShowMainForm");
             user->ExecState.LogOffRequested = true;
             client.Send("ShowAccesForm");
         },
         false},
        {"logged in again", [&] { Ok(client, "anna", "anna-pw"); }, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(user->IsLoggedIn.load(), step.loggedIn);
        EXPECT_EQ(ProbeRuns(client), step.loggedIn);
    }
}

TEST_F(PreLoginDispatchTest, TheLoginScreenAndTheStartUpRunBeforeTheLoginButNothingElse) {
    auto user = NewUser();
    TScriptedClient client(*user);
    client.Send("Client.OnClientIdle"); // the first event sends the session's language
    // Before the client start-up not even the login screen runs.
    EXPECT_TRUE(client.Send("FMFrmAccess_OnShow").empty());
    EXPECT_TRUE(client.Send("OnClientInit_2").empty());
    const TStartup startup = RunStartup(client, "client.exe");
    EXPECT_FALSE(startup.Step1.empty());
    ASSERT_FALSE(startup.Step2.empty());
    EXPECT_EQ(startup.Step2.back(), (TOutputItem{"FMFrmAccess._ShowModal", "ShowMainForm"}));
    EXPECT_FALSE(user->IsLoggedIn.load());
    const struct {
        const char* event;
        bool answers;
    } cases[] = {
        {"FMFrmAccess_OnShow", true},
        {"fmfrmaccess_onshow", true}, // names compare as the screens' registries do
        {"FMFrmAccess_rbnDemo_OnChange", true},
        {"Client.OnDictionaryWord", true},
        {"Client.OnMessage", false},
        {"ShowAccesForm", false},
        {"ExportXmlToFileComplete", false},
        {"ServerUser_OnSendFiles", false},
        {"DLS_BuildAboutList_OnGetData", false}, // a grid the start-up registered
        {ProbeEvent, false},
    };
    for (const auto& c : cases) {
        const std::vector<TOutputItem> out =
            client.Send(c.event, {{"ModalResult", "True"}, {"MType", "3"}, {"Unitext", "x"}});
        EXPECT_EQ(!out.empty(), c.answers) << c.event;
    }
    EXPECT_EQ(probeRuns, 0);
}

/// The set-up events a GUI engine sends as it makes the screens of the start-up, in its order,
/// whether each answers, and a second round in which none does.
struct TSetUpCase {
    const char* event;
    bool answers;
};
constexpr TSetUpCase StartUpScreensSetUp[] = {
    {"FMFrmMain_OnCreate", true},
    {"DLS_FormIntNotesDataList_OnInitGrid", true},
    {"DLS_DataListValid_OnInitGrid", true},
    // Sent twice: the second makes nothing again.
    {"FMFrmMain_OnCreate", false},
    {"DLS_DataListValid_OnInitGrid", false},
    // A form the session did not make, and lists that no screen of the start-up shows.
    {"FMFrmProbe_OnCreate", false},
    {"FMFrmAddrBook_OnCreate", false},
    {"DLS_FormGridList_OnInitGrid", false},
    {"DLS_FormGridList_OnGetData", false},
    {"DLS_BuildAboutList_OnInitGrid", false},
};

TEST_F(PreLoginDispatchTest, TheStartUpsScreensAreSetUpOnceBeforeTheLoginAndAgainAfterALogOff) {
    auto user = NewUser();
    TScriptedClient client(*user);
    client.Send("Client.OnClientIdle"); // the first event sends the session's language
    // Before the start-up made them, no screen is set up.
    EXPECT_TRUE(client.Send("FMFrmMain_OnCreate").empty());
    const auto setUp = [&](const char* cycle) {
        for (const TSetUpCase& c : StartUpScreensSetUp) {
            const std::vector<TOutputItem> out =
                client.Send(c.event, {{"Table", "grid"}, {"BeginRow", "0"}, {"Count", "1"}});
            EXPECT_EQ(!out.empty(), c.answers) << cycle << ": " << c.event;
        }
        EXPECT_FALSE(user->IsLoggedIn.load()) << cycle;
        EXPECT_EQ(probeRuns, 0) << cycle;
    };
    client.Send("Client.OnClientInit", {{"IPAddress", "10.1.1.1"}, {"CommandLine", "client.exe"}});
    client.Send("OnClientInit_1", {{"ModalResult", ""}});
    setUp("start-up");
    // The window made before the login holds the file grid that its show binds.
    EXPECT_NE(user->FormList, nullptr);
    client.Send("OnClientInit_2");
    ASSERT_FALSE(Ok(client, "anna", "anna-pw").empty());
    EXPECT_TRUE(user->IsLoggedIn.load());
    client.Send("ShowMainForm");
    user->ExecState.LogOffRequested = true;
    client.Send("ShowAccesForm");
    ASSERT_FALSE(user->IsLoggedIn.load());
    setUp("log-off");
}

TEST_F(PreLoginDispatchTest, ScreensMadeForALoginFromTheCommandLineAreSetUpBeforeIt) {
    for (const char* commandLine :
         {"client.exe username=anna password=anna-pw mode=production",
          "client.exe username=anna password=anna-pw mode=prod -silent"}) {
        SCOPED_TRACE(commandLine);
        auto user = NewUser();
        TScriptedClient client(*user);
        client.Send("Client.OnClientInit",
                    {{"IPAddress", "10.1.1.1"}, {"CommandLine", commandLine}});
        client.Send("OnClientInit_1", {{"ModalResult", ""}});
        EXPECT_FALSE(client.Send("FMFrmMain_OnCreate").empty());
        EXPECT_FALSE(client.Send("DLS_DataListValid_OnInitGrid").empty());
        EXPECT_FALSE(user->IsLoggedIn.load());
        client.Send("OnClientInit_2");
        EXPECT_TRUE(user->IsLoggedIn.load());
        EXPECT_NE(user->FormList, nullptr);
    }
}

TEST_F(PreLoginDispatchTest, ClientOnPMSCommandLogsNoSessionInFromAnyPeer) {
    // Loopback and the machine's own addresses are the peers the gateway is trusted from.
    for (const char* peer : {"127.0.0.1", "::1", "10.9.8.7"}) {
        SCOPED_TRACE(peer);
        auto user = NewUser();
        TScriptedClient client(*user, peer);
        RunStartup(client, "client.exe");
        EXPECT_TRUE(client.Send("Client.OnPMSCommand").empty());
        EXPECT_FALSE(user->IsLoggedIn.load());
        EXPECT_FALSE(ProbeRuns(client));
        // The login still opens the session.
        ASSERT_FALSE(Ok(client, "anna", "anna-pw").empty());
        EXPECT_TRUE(ProbeRuns(client));
    }
}

TEST_F(PreLoginDispatchTest, ALoginFromTheCommandLineOpensTheSessionAtOnce) {
    const struct {
        const char* what;
        const char* commandLine;
        bool loggedIn;
    } cases[] = {
        {"name and password", "client.exe username=anna password=anna-pw mode=production", true},
        {"a wrong password", "client.exe username=anna password=nope mode=production", false},
        {"no mode: the login screen", "client.exe username=anna password=anna-pw", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto user = NewUser();
        TScriptedClient client(*user);
        RunStartup(client, c.commandLine);
        EXPECT_EQ(user->IsLoggedIn.load(), c.loggedIn);
        EXPECT_EQ(ProbeRuns(client), c.loggedIn);
    }
}

TEST_F(PreLoginDispatchTest, WithoutUserManagementTheLoginScreenStillComesFirst) {
    SetUserManagement(production, false);
    auto user = NewUser();
    TScriptedClient client(*user);
    RunStartup(client, "client.exe");
    EXPECT_FALSE(ProbeRuns(client));
    ASSERT_FALSE(Ok(client, "", "").empty());
    EXPECT_TRUE(user->IsLoggedIn.load());
    EXPECT_EQ(user->TVROUser::UserID, AdministratorUID);
    EXPECT_TRUE(ProbeRuns(client));
}

} // namespace
} // namespace eqir::test
