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

// An engine that keeps sending the start-up event without ever logging in ends two minutes
// after it began; one that logged in stays.
TEST_F(CorbaSessionBoundsTest, AnEngineThatNeverLogsInEndsItsTimeAfterItBeganWhateverItSends) {
    WriteConf("[General]\nDebugMode=1\nIPAddress=10.0.0.5\n"); // a server for other machines
    App().ClientVersions = "3.0.1.4";
    Start();
    auto client = Client();
    const int anonymous = client->CreateInstance(BoundsEngineId);
    const int user = client->CreateInstance(BoundsEngineId);
    ASSERT_EQ(App().Users().size(), 2u);
    const std::string anonymousId = App().Users().at(0)->UserID;
    const std::string refused = EncodeEventValues({{"ClientVersion", "1.0.0.0"}});
    client->ExecuteEvent(user, "Client.OnClientInit",
                         EncodeEventValues({{"ClientVersion", "3.0.1.4"}}));
    ASSERT_TRUE(App().Users().at(1)->IsLoggedIn);
    for (int round = 0; round < 2; ++round) {
        clock.Advance(std::chrono::seconds(50));
        EXPECT_NO_THROW(client->ExecuteEvent(anonymous, "Client.OnClientInit", refused));
        EXPECT_NO_THROW(client->ExecuteEvent(user, "Client.OnClientIdle", "{\r\n;\r\n}"));
    }
    clock.Advance(std::chrono::seconds(20)); // two minutes after they began
    EXPECT_EQ(App().Users().size(), 1u);
    EXPECT_THROW(client->ExecuteEvent(anonymous, "Client.OnClientInit", refused), Exception);
    EXPECT_NO_THROW(client->ExecuteEvent(user, "Client.OnClientIdle", "{\r\n;\r\n}"));
    const auto log = ServerLog();
    const std::string wanted =
        "L1 Session " + anonymousId + " ended 2 minutes after it began, without a login";
    EXPECT_NE(std::find(log.begin(), log.end(), wanted), log.end()) << wanted;
}

} // namespace
} // namespace eqir::test
