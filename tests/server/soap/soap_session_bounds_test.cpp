#include "server/session/application_fixture.h"
#include "server/soap/soap_http_server.h"
#include "server/soap/soap_session.h"
#include "support/soap_client.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace eqir::test {
namespace {

namespace fs = std::filesystem;

// The SOAP sessions of a real application object: its session limit and idle time apply.
class SoapSessionBoundsTest : public ApplicationFixture {
protected:
    void Start() {
        App().SetClock(clock);
        sessions = std::make_unique<TSOAPUserList>(&App());
        processor = std::make_unique<TSOAPRequestProcessor>(*sessions, &App().ServerLog);
        THttpServerOptions options;
        options.Address = "127.0.0.1";
        server = std::make_unique<TSOAPHttpServer>(*processor, options);
        server->Start();
    }
    ~SoapSessionBoundsTest() override {
        if (server)
            server->Stop();
        server.reset();
        processor.reset();
        sessions.reset();
    }
    std::size_t WorkFolders() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(root.File("data/temp")), {}));
    }
    std::vector<std::string> IdleLines() const {
        std::vector<std::string> lines;
        for (const auto& line : ServerLog())
            if (line.find("without a request") != std::string::npos)
                lines.push_back(line);
        return lines;
    }

    std::unique_ptr<TSOAPUserList> sessions;
    std::unique_ptr<TSOAPRequestProcessor> processor;
    std::unique_ptr<TSOAPHttpServer> server;
};

TEST_F(SoapSessionBoundsTest, MaxSessionsRefusesTheConnectOneTooManyWithItsText) {
    WriteConf("[General]\nDebugMode=1\nMaxSessions=2\n");
    Start();
    TSOAPClient a(server->Port()), b(server->Port()), c(server->Port());
    EXPECT_EQ(a.Connect().Return, "True");
    EXPECT_EQ(b.Connect().Return, "True");
    const std::size_t folders = WorkFolders();
    const TSOAPReply refused = c.Connect();
    EXPECT_EQ(refused.Status, 200);
    EXPECT_EQ(refused.Fault, "The server has reached its limit of 2 sessions; no new session is made");
    EXPECT_EQ(refused.SessionId, "");
    EXPECT_EQ(sessions->Count(), 2u);
    EXPECT_EQ(App().Users().size(), 2u);
    EXPECT_EQ(WorkFolders(), folders); // nothing was made
    // A session that ends makes room.
    EXPECT_EQ(a.ExecuteEvent("Client.OnDestroy", "{\r\n;\r\n}").Fault, "");
    ASSERT_TRUE(WaitUntil([&] { return sessions->Count() == 1; }));
    EXPECT_EQ(c.Connect().Return, "True");
}

TEST_F(SoapSessionBoundsTest, IdleSessionsEndOnTheClockAndClientIdleKeepsOneAlive) {
    WriteConf("[General]\nDebugMode=1\nSessionIdleMinutes=720\n");
    Start();
    TSOAPClient live(server->Port()), gone(server->Port());
    ASSERT_EQ(live.Connect().Return, "True");
    ASSERT_EQ(gone.Connect().Return, "True");
    for (const auto& user : App().Users())
        user->IsLoggedIn = true; // the idle time of sessions with a user
    std::string goneId, goneDir;
    {
        const auto goneUser = App().Users().at(1);
        goneId = goneUser->UserID;
        goneDir = goneUser->TempDir;
    }
    clock.Advance(std::chrono::minutes(700));
    // The GUI engine's idle event is a request like any other.
    EXPECT_EQ(live.ExecuteEvent("Client.OnClientIdle", "{\r\n;\r\n}").Fault, "");
    clock.Advance(std::chrono::minutes(19)); // 719 minutes for both: nothing ends
    EXPECT_EQ(sessions->Count(), 2u);
    EXPECT_TRUE(IdleLines().empty());
    clock.Advance(std::chrono::minutes(2)); // 721 for the quiet one, 21 for the live one
    EXPECT_EQ(sessions->Count(), 1u);
    EXPECT_EQ(App().Users().size(), 1u);
    EXPECT_EQ(IdleLines(),
              std::vector<std::string>{"L1 Session " + goneId + " ended after 720 minutes without a request"});
    EXPECT_EQ(gone.ExecuteEvent("Client.OnClientIdle", "{\r\n;\r\n}").Fault, "SOAP session not found");
    EXPECT_EQ(live.ExecuteEvent("Client.OnClientIdle", "{\r\n;\r\n}").Fault, "");
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(goneDir); })); // freed with its folder
}

TEST_F(SoapSessionBoundsTest, AConnectAloneEndsAfterTheShortIdleTimeUnlessAnEventRuns) {
    WriteConf("[General]\nDebugMode=1\n");
    Start();
    TSOAPClient quiet(server->Port()), idle(server->Port());
    ASSERT_EQ(quiet.Connect().Return, "True");
    ASSERT_EQ(idle.Connect().Return, "True");
    const std::string quietId = App().Users().at(0)->UserID;
    clock.Advance(std::chrono::minutes(1));
    // The start-up event runs before a login (and refuses this client without a version).
    EXPECT_EQ(idle.ExecuteEvent("Client.OnClientInit", "{\r\n;\r\n}").Fault, "");
    clock.Advance(std::chrono::minutes(1)); // 2 minutes for the quiet one, 1 for the other
    EXPECT_EQ(sessions->Count(), 1u);
    EXPECT_EQ(IdleLines(), std::vector<std::string>{"L1 Session " + quietId +
                                                    " ended after 2 minutes without a request "
                                                    "and without a login"});
    EXPECT_EQ(quiet.ExecuteEvent("Client.OnClientIdle", "{\r\n;\r\n}").Fault,
              "SOAP session not found");
    clock.Advance(std::chrono::minutes(1));
    EXPECT_EQ(sessions->Count(), 0u);
}

TEST_F(SoapSessionBoundsTest, EventsDroppedBeforeTheLoginDoNotKeepTheSessionAlive) {
    WriteConf("[General]\nDebugMode=1\n");
    Start();
    const struct {
        const char* event;
        bool runs;
    } cases[] = {
        {"Client.OnClientIdle", false},
        {"FMFrmMain_OnShow", false},
        {"client.onclientinit", false}, // the filter compares exactly
        {"", false},
        {"Client.OnClientInit", true},
    };
    std::vector<std::unique_ptr<TSOAPClient>> clients;
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        clients.push_back(std::make_unique<TSOAPClient>(server->Port()));
        ASSERT_EQ(clients.back()->Connect().Return, "True") << c.event;
        ids.push_back(App().Users().back()->UserID);
    }
    // One event every 50 seconds; the idle time without a login is 2 minutes.
    for (int round = 0; round < 2; ++round) {
        clock.Advance(std::chrono::seconds(50));
        for (std::size_t i = 0; i < clients.size(); ++i)
            EXPECT_EQ(clients[i]->ExecuteEvent(cases[i].event, "{\r\n;\r\n}").Fault, "")
                << cases[i].event;
    }
    clock.Advance(std::chrono::seconds(50));
    std::vector<std::string> ended;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(cases[i].event);
        EXPECT_EQ(clients[i]->ExecuteEvent(cases[i].event, "{\r\n;\r\n}").Fault,
                  cases[i].runs ? "" : "SOAP session not found");
        if (!cases[i].runs)
            ended.push_back("L1 Session " + ids[i] +
                            " ended after 2 minutes without a request and without a login");
    }
    EXPECT_EQ(IdleLines(), ended);
    EXPECT_EQ(sessions->Count(), 1u);
}

TEST_F(SoapSessionBoundsTest, AThousandConnectsFromEachOfTwoAddressesLeaveRoomForOthers) {
    WriteConf("[General]\nDebugMode=1\n"); // the default bounds
    Start();
    std::map<std::string, int> made;
    std::string lastRefusal;
    for (const char* address : {"127.0.0.1", "127.0.0.2"})
        for (int i = 0; i < 1000; ++i) {
            TSOAPClient client(server->Port());
            client.SourceAddress = address;
            const TSOAPReply reply = client.Connect();
            if (reply.Return == "True")
                ++made[address];
            else
                lastRefusal = reply.Fault;
        }
    EXPECT_EQ(made, (std::map<std::string, int>{{"127.0.0.1", 100}, {"127.0.0.2", 100}}));
    EXPECT_EQ(lastRefusal, "The server has reached its limit of 100 sessions without a login "
                           "from the address 127.0.0.2; no new session is made");
    // Most of the table is left to every other address.
    for (const char* address : {"127.0.0.3", "127.0.0.4"}) {
        TSOAPClient other(server->Port());
        other.SourceAddress = address;
        EXPECT_EQ(other.Connect().Return, "True") << address;
    }
    EXPECT_EQ(sessions->Count(), 202u);
}

TEST_F(SoapSessionBoundsTest, TheBoundPerAddressRefusesOnlyThatAddressesConnects) {
    WriteConf("[General]\nDebugMode=1\nMaxPreLoginSessionsPerAddress=2\n");
    Start();
    TSOAPClient a(server->Port()), b(server->Port()), c(server->Port()), other(server->Port());
    other.SourceAddress = "127.0.0.2";
    EXPECT_EQ(a.Connect().Return, "True");
    EXPECT_EQ(b.Connect().Return, "True");
    const TSOAPReply refused = c.Connect();
    EXPECT_EQ(refused.Fault, "The server has reached its limit of 2 sessions without a login from "
                             "the address 127.0.0.1; no new session is made");
    EXPECT_EQ(refused.SessionId, "");
    EXPECT_EQ(other.Connect().Return, "True");
    EXPECT_EQ(sessions->Count(), 3u);
    // One of the first address's sessions logs in: the address may make another.
    App().FindUser(App().Users().at(0)->UserID)->IsLoggedIn = true;
    EXPECT_EQ(c.Connect().Return, "True");
}

} // namespace
} // namespace eqir::test
