#include "server/session/application_fixture.h"

#include "platform/exception.h"
#include "server/corba/corba_listener.h"
#include "support/corba_scripted_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

namespace eqir::test {
namespace {

constexpr const char* BoundsEngineId = "IDL:GUIEngine:1.0";

// GUI engines over CORBA with a real application object: the same bounds as over SOAP.
class CorbaSessionBoundsTest : public ApplicationFixture {
protected:
    void Start() {
        App().SetClock(clock);
        TCorbaFactorySettings settings;
        settings.Registry = &App();
        settings.ServerLog = &App().ServerLog;
        TCorbaListenerOptions options;
        options.LogDir = root.File("log");
        listener = std::make_unique<TCorbaListener>(std::move(settings), options);
        listener->Start(0);
    }
    ~CorbaSessionBoundsTest() override {
        if (listener)
            listener->Stop();
    }
    std::unique_ptr<TCorbaScriptedClient> Client() {
        return std::make_unique<TCorbaScriptedClient>(
            "corbaloc::127.0.0.1:" + std::to_string(listener->Port()) + "/FGUIEngineFactory");
    }

    std::unique_ptr<TCorbaListener> listener;
};

// Engines at the login screen as over SOAP: a silent one ends 30 minutes after its last
// request, one whose start-up events keep coming stays until its 4 hours at the login screen
// are over; one that logged in stays. Each end has its line.
TEST_F(CorbaSessionBoundsTest, EnginesWithoutALoginEndAtTheirTimesAtTheLoginScreen) {
    WriteConf("[General]\nDebugMode=1\nIPAddress=10.0.0.5\n"); // a server for other machines
    App().ClientVersions = "3.0.1.4";
    Start();
    auto client = Client();
    const int silent = client->CreateInstance(BoundsEngineId);
    const int talking = client->CreateInstance(BoundsEngineId);
    const int user = client->CreateInstance(BoundsEngineId);
    ASSERT_EQ(App().Users().size(), 3u);
    const std::string silentId = App().Users().at(0)->UserID;
    const std::string talkingId = App().Users().at(1)->UserID;
    const std::string refused = EncodeEventValues({{"ClientVersion", "1.0.0.0"}});
    client->ExecuteEvent(user, "Client.OnClientInit",
                         EncodeEventValues({{"ClientVersion", "3.0.1.4"}}));
    ASSERT_TRUE(App().Users().at(2)->IsLoggedIn);
    for (int minute = 25; minute < 240; minute += 25) {
        clock.Advance(std::chrono::minutes(25));
        EXPECT_NO_THROW(client->ExecuteEvent(talking, "Client.OnClientInit", refused)) << minute;
        EXPECT_NO_THROW(client->ExecuteEvent(user, "Client.OnClientIdle", "{\r\n;\r\n}"));
        if (minute == 25)
            EXPECT_NO_THROW(client->ExecuteEvent(silent, "Client.OnClientIdle", "{\r\n;\r\n}"));
        else
            EXPECT_THROW(client->ExecuteEvent(silent, "Client.OnClientIdle", "{\r\n;\r\n}"),
                         Exception);
    }
    EXPECT_EQ(App().Users().size(), 2u);
    clock.Advance(std::chrono::minutes(15)); // 240 minutes after they began
    EXPECT_EQ(App().Users().size(), 1u);
    EXPECT_THROW(client->ExecuteEvent(talking, "Client.OnClientInit", refused), Exception);
    EXPECT_NO_THROW(client->ExecuteEvent(user, "Client.OnClientIdle", "{\r\n;\r\n}"));
    const auto log = ServerLog();
    for (const std::string& wanted :
         {"L1 Session " + silentId +
              " ended without a login, after 30 min at the login screen without a request; it "
              "lived 30 min",
          "L1 Session " + talkingId +
              " ended without a login, after 4 h at the login screen; it lived 4 h"})
        EXPECT_NE(std::find(log.begin(), log.end(), wanted), log.end()) << wanted;
}

// A flood of engines refused at a bound of the sessions writes one count a minute below
// DebugMode 3, and a line for each refusal from DebugMode 3 on.
TEST_F(CorbaSessionBoundsTest, RefusedEnginesAreCountedOnceAMinuteBelowTheDetailLevel) {
    struct Case {
        int DebugMode;
        std::size_t DetailLines, SummaryLines;
    };
    constexpr std::size_t kRefused = 25;
    const Case cases[] = {{1, 0, 1}, {3, kRefused, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE("DebugMode " + std::to_string(c.DebugMode));
        listener.reset();
        app.reset();
        root.Write("log/eqir3-server.log", "");
        WriteConf("[General]\nDebugMode=" + std::to_string(c.DebugMode) +
                  "\nMaxPreLoginSessions=0\nMaxPreLoginSessionsPerAddress=2\n");
        Start();
        auto client = Client();
        ASSERT_NE(client->CreateInstance(BoundsEngineId), -1);
        ASSERT_NE(client->CreateInstance(BoundsEngineId), -1);
        for (std::size_t i = 0; i < kRefused; ++i)
            ASSERT_EQ(client->CreateInstance(BoundsEngineId), -1) << i;
        // The idle check writes what a minute counted; a second minute has nothing to add.
        clock.Advance(std::chrono::minutes(1));
        clock.Advance(std::chrono::minutes(1));
        const auto log = ServerLog();
        const auto lines = [&](const std::string& part) {
            return static_cast<std::size_t>(
                std::count_if(log.begin(), log.end(), [&](const std::string& e) {
                    return e.find(part) != std::string::npos;
                }));
        };
        EXPECT_EQ(lines("L1 TFGUIEngineFactory_impl.CreateInstance refused: The server has reached "
                        "its limit of 2 sessions without a login from the address 127.0.0.1"),
                  c.DetailLines);
        EXPECT_EQ(lines("L1 " + std::to_string(kRefused) +
                        " new sessions refused at a bound of the sessions in the last minute "
                        "(each is logged from DebugMode 3)"),
                  c.SummaryLines);
        EXPECT_EQ(lines("refused at a bound of the sessions"), c.SummaryLines);
    }
}

} // namespace
} // namespace eqir::test
