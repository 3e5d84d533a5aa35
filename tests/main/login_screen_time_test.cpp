// The login screen as a person uses it, on the program's default times and a simulated clock:
// the program's parts run in this process as the program wires them (the application over a
// database with user management, its SOAP sessions and listener on loopback), driven by the
// scripted GUI engine from Connect. What a real wait of minutes or hours would show.

#include "app/session/example_application.h"
#include "controls/form_delivery.h"
#include "controls/translatable_registry.h"
#include "data/database_setup.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "main/program_services.h"
#include "server/session/form_requests.h"
#include "server/soap/soap_http_server.h"
#include "server/soap/soap_session.h"
#include "support/database/test_database.h"
#include "support/program_over_soap.h"
#include "support/simulated_clock.h"
#include "support/soap_client.h"
#include "support/soap_gui_engine.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

/// The program's parts in this process on `clock`, made as the program makes them.
struct TProgramInProcess {
    explicit TProgramInProcess(IClock& clock)
        : Application(ProgramServices(), InitOpenSSL, clock), Sessions(&Application),
          Processor(Sessions, &Application.ServerLog), Listener(Processor, Loopback()) {
        Listener.Start();
    }
    ~TProgramInProcess() { Listener.Stop(); }
    static THttpServerOptions Loopback() {
        THttpServerOptions options;
        options.Address = "127.0.0.1";
        return options;
    }

    // In the program's order: the sessions end before the application.
    TExampleApplication Application;
    TSOAPUserList Sessions;
    TSOAPRequestProcessor Processor;
    TSOAPHttpServer Listener;
};

/// A root folder laid out as the program's, with user management on: the administrator
/// ("admin-pw") and "anna" ("anna-pw"); the program on the default times.
class LoginScreenTimeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        InitTranslatableRegistry();
        SetFormAnswers(FormAnswers());
    }
    static void TearDownTestSuite() { SetFormAnswers({}); }

    LoginScreenTimeTest() {
        for (const char* folder : {"root/bin", "root/log", "root/data/temp"})
            fs::create_directories(dir.File(folder));
        dir.Write("root/config/eqir3-server.conf", DebugProgramConf(dir, database));
        PlaceDemoDatabase(dir, "demo.fdb");
        OverrideProgramPath(dir.File("root/bin/eqir3-server"));
        DefaultLogger().SetFileName(dir.File("root/log/default.log"));
        CreateMissingDatabases(ReadDatabaseSettings());
    }
    ~LoginScreenTimeTest() override {
        program.reset();
        OverrideProgramPath({});
    }

    void Start() { program = std::make_unique<TProgramInProcess>(clock); }
    void Stop() { program.reset(); }
    std::unique_ptr<TSOAPClient> Client(const std::string& from = {}) {
        auto client = std::make_unique<TSOAPClient>(program->Listener.Port());
        client->SourceAddress = from;
        return client;
    }
    /// anna logs in at the login screen; true when the main window opens.
    static bool LogIn(TSoapGuiEngine& engine) { return LogInAtLoginScreen(engine, "anna", "anna-pw"); }
    std::size_t Sessions() const { return program->Application.Users().size(); }
    /// The JOURNAL rows as "UID|JNTYPE|", oldest first, read from the database.
    std::vector<std::string> Journal() const {
        return RowTexts(*ConnectTestDatabase(database),
                        "SELECT UID, JNTYPE FROM JOURNAL ORDER BY JNID");
    }
    /// The server log's lines holding `text`.
    std::vector<std::string> ServerLogLines(const std::string& text) const {
        std::vector<std::string> lines;
        std::string all = dir.Read("root/log/eqir3-server.log");
        for (std::size_t at = 0; at < all.size();) {
            const std::size_t end = std::min(all.find('\n', at), all.size());
            const std::string line = all.substr(at, end - at);
            // "<stamp> L<level> <text> ": the level and the text.
            if (line.find(text) != std::string::npos)
                lines.push_back(line.substr(line.find(" L") + 1, line.size() - line.find(" L") - 2));
            at = end + 1;
        }
        return lines;
    }
    /// The sessions' own log files in the log folder.
    std::vector<std::string> SessionLogFiles() const {
        std::vector<std::string> files;
        for (const auto& entry : fs::directory_iterator(dir.File("root/log"))) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("eqir3-server_") && name != "eqir3-server_ext.log")
                files.push_back(name);
        }
        return files;
    }
    /// The person's login at an ended session: the fault its OK was answered with, the only
    /// thing that went wrong; empty when it was not told so.
    static std::string ToldAtOK(TSoapGuiEngine& engine) {
        const std::size_t before = engine.Problems.size();
        EXPECT_FALSE(LogIn(engine));
        const std::string prefix = "FMFrmAccess_btnOK_OnClick answered the fault ";
        if (engine.Problems.size() != before + 1 || !engine.Problems.back().starts_with(prefix))
            return {};
        return engine.Problems.back().substr(prefix.size());
    }

    TempDir dir;
    std::string database = MakeUserManagedDatabase(dir, {"anna"});
    TSimulatedClock clock;
    std::unique_ptr<TProgramInProcess> program;
};

// A person at the login screen presses keys and switches between the demonstration and the
// production database every 30 seconds for three and a half minutes, then logs in.
TEST_F(LoginScreenTimeTest, EventsEveryThirtySecondsForThreeAndAHalfMinutesThenOKOpensTheMainWindow) {
    Start();
    auto client = Client();
    TSoapGuiEngine engine(*client, "");
    ASSERT_TRUE(StartToLoginScreen(engine));
    const auto choose = [&](bool demo) {
        engine.Set("FMFrmAccess", "rbnDemo.Checked", demo ? "True" : "False");
        return engine.Raise("FMFrmAccess", "rbnDemo", "OnChange");
    };
    for (int step = 1; step <= 7; ++step) {
        clock.Advance(std::chrono::seconds(30));
        SCOPED_TRACE(step * 30);
        if (step % 2 == 1 && step < 7) {
            EXPECT_TRUE(engine.Raise("FMFrmAccess", "FMFrmAccess", "OnKeyDown"));
        } else {
            EXPECT_TRUE(choose(step == 2 || step == 6)); // back to production at the end
        }
        EXPECT_EQ(engine.Problems, std::vector<std::string>{});
    }
    EXPECT_TRUE(LogIn(engine));
    EXPECT_EQ(engine.Problems, std::vector<std::string>{});
    EXPECT_EQ(Journal(), std::vector<std::string>{"20001|0|"});
}

// A silent login screen ends after its 30 minutes without a request, to the second; its OK is
// told that the server ended the session, why, and that the client must connect again, which
// works at once.
TEST_F(LoginScreenTimeTest, ASilentLoginScreenEndsAfterItsTimeAndItsOKIsToldWhy) {
    Start();
    auto client = Client();
    TSoapGuiEngine engine(*client, "");
    ASSERT_TRUE(StartToLoginScreen(engine));
    clock.Advance(std::chrono::minutes(30) - std::chrono::seconds(1));
    EXPECT_EQ(Sessions(), 1u);
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(Sessions(), 0u);
    EXPECT_EQ(ToldAtOK(engine), "SOAP session not found: the server ended this session without a "
                                "login, after 30 min at the login screen without a request; the "
                                "client must connect again");
    auto again = Client();
    TSoapGuiEngine person(*again, "");
    ASSERT_TRUE(StartToLoginScreen(person));
    EXPECT_TRUE(LogIn(person));
    EXPECT_EQ(person.Problems, std::vector<std::string>{});
}

// After a log-off the session is at the login screen again: a long pause there ends it, and
// the user's one login has one logout, row and line, written at the log-off.
TEST_F(LoginScreenTimeTest, ALogOffFollowedByALongPauseEndsTheSessionWithOneLogout) {
    Start();
    auto client = Client();
    TSoapGuiEngine engine(*client, "");
    ASSERT_TRUE(StartToLoginScreen(engine));
    ASSERT_TRUE(LogIn(engine));
    const std::string id = program->Application.Users().at(0)->UserID;
    clock.Advance(std::chrono::minutes(5));
    engine.Click("FMFrmMain", "mniLogOff");
    ASSERT_EQ(engine.ModalForm(), "FMFrmAccess");
    EXPECT_EQ(Journal(), (std::vector<std::string>{"20001|0|", "20001|1|"}));
    clock.Advance(std::chrono::minutes(30));
    EXPECT_EQ(Sessions(), 0u);
    EXPECT_EQ(Journal(), (std::vector<std::string>{"20001|0|", "20001|1|"}));
    EXPECT_EQ(ServerLogLines(" Logged out").size(), 1u);
    EXPECT_EQ(ServerLogLines(" ended "),
              std::vector<std::string>{"L1 Session " + id +
                                       " ended after 30 min at the login screen without a "
                                       "request, after a log-off; it lived 35 min"});
    EXPECT_EQ(ToldAtOK(engine), "SOAP session not found: the server ended this session after 30 "
                                "min at the login screen without a request, after a log-off; the "
                                "client must connect again");
}

// However a session ends, a user's login is logged out once, in JOURNAL and in the server's
// log; a session without a login writes neither, nor a log file of its own.
TEST_F(LoginScreenTimeTest, EveryEndOfALoggedInSessionLogsItOutOnce) {
    struct Case {
        const char* name;
        bool logIn;
        std::function<void(TSOAPClient&)> end;
    };
    const auto destroy = [](TSOAPClient& client) {
        client.ExecuteEvent("Client.OnDestroy", "{\r\n;\r\n}");
    };
    const auto idle = [this](TSOAPClient&) { clock.Advance(std::chrono::hours(12)); };
    const auto stop = [this](TSOAPClient&) { Stop(); };
    const Case cases[] = {
        {"the idle time", true, idle},
        {"the client's Client.OnDestroy", true, destroy},
        {"the client's quit", true,
         [](TSOAPClient& client) {
             client.ExecuteEvent("Client.OnClientDone", "{\r\n;\r\n}");
             client.ExecuteEvent("Client.OnDestroy", "{\r\n;\r\n}");
         }},
        {"the server's stop", true, stop},
        {"without a login: the time at the login screen", false, idle},
        {"without a login: Client.OnDestroy", false, destroy},
        {"without a login: the server's stop", false, stop},
        {"without a login: room for a newcomer", false,
         [this](TSOAPClient&) {
             program->Application.MaxPreLoginSessions = 1;
             // A place at the login screen is held a minute against a newcomer.
             clock.Advance(std::chrono::seconds(60));
             EXPECT_EQ(Client("127.0.0.2")->Connect().Return, "True");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Start();
        const std::size_t rows = Journal().size();
        const std::size_t ins = ServerLogLines(" Logged in ").size();
        const std::size_t outs = ServerLogLines(" Logged out").size();
        const std::size_t files = SessionLogFiles().size();
        {
            auto client = Client();
            TSoapGuiEngine engine(*client, "");
            ASSERT_TRUE(StartToLoginScreen(engine));
            if (c.logIn) {
                ASSERT_TRUE(LogIn(engine));
            }
            c.end(*client);
            // The end is through once the session is off the list (after its answer is sent).
            if (program) {
                EXPECT_TRUE(WaitUntil([&] { return !program->Sessions.Find(client->SessionId); }));
            }
        }
        Stop();
        const std::vector<std::string> journal = Journal();
        const std::vector<std::string> added(journal.begin() + static_cast<std::ptrdiff_t>(rows),
                                             journal.end());
        EXPECT_EQ(added, (c.logIn ? std::vector<std::string>{"20001|0|", "20001|1|"}
                                  : std::vector<std::string>{}));
        EXPECT_EQ(ServerLogLines(" Logged in ").size() - ins, c.logIn ? 1u : 0u);
        EXPECT_EQ(ServerLogLines(" Logged out").size() - outs, c.logIn ? 1u : 0u);
        EXPECT_EQ(SessionLogFiles().size() - files, c.logIn ? 1u : 0u);
    }
}

} // namespace
} // namespace eqir::test
