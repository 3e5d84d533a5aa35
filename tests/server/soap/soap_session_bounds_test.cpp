#include "server/session/application_fixture.h"
#include "server/soap/soap_http_server.h"
#include "server/soap/soap_session.h"
#include "support/raw_http_client.h"
#include "support/soap_client.h"
#include "support/wait_until.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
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
            if (line.find("without a request") != std::string::npos ||
                line.find("after it began, without a login") != std::string::npos)
                lines.push_back(line);
        return lines;
    }

    std::unique_ptr<TSOAPUserList> sessions;
    std::unique_ptr<TSOAPRequestProcessor> processor;
    std::unique_ptr<TSOAPHttpServer> server;
};

TEST_F(SoapSessionBoundsTest, MaxSessionsRefusesTheConnectOneTooManyWithItsText) {
    WriteConf("[General]\nDebugMode=1\nMaxSessions=2\nMaxPreLoginSessions=2\n");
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

TEST_F(SoapSessionBoundsTest, AConnectAloneEndsTheShortTimeAfterItBeganWhatever) {
    WriteConf("[General]\nDebugMode=1\n");
    Start();
    TSOAPClient quiet(server->Port()), busy(server->Port());
    ASSERT_EQ(quiet.Connect().Return, "True");
    ASSERT_EQ(busy.Connect().Return, "True");
    const std::string quietId = App().Users().at(0)->UserID;
    const std::string busyId = App().Users().at(1)->UserID;
    clock.Advance(std::chrono::minutes(1));
    // The start-up event runs before a login (and refuses this client without a version).
    EXPECT_EQ(busy.ExecuteEvent("Client.OnClientInit", "{\r\n;\r\n}").Fault, "");
    clock.Advance(std::chrono::minutes(1)); // 2 minutes for both
    EXPECT_EQ(sessions->Count(), 0u);
    EXPECT_EQ(IdleLines(),
              (std::vector<std::string>{
                  "L1 Session " + quietId + " ended 2 minutes after it began, without a login",
                  "L1 Session " + busyId + " ended 2 minutes after it began, without a login"}));
    EXPECT_EQ(quiet.ExecuteEvent("Client.OnClientIdle", "{\r\n;\r\n}").Fault,
              "SOAP session not found");
    EXPECT_EQ(busy.ExecuteEvent("Client.OnClientInit", "{\r\n;\r\n}").Fault,
              "SOAP session not found");
}

// A client that never logs in but keeps talking, one event every 50 seconds: whatever it
// sends, its session ends two minutes after it began. One that logs in stays.
TEST_F(SoapSessionBoundsTest, NoEventBeforeTheLoginKeepsTheSessionAlive) {
    WriteConf("[General]\nDebugMode=1\nIPAddress=10.0.0.5\n"); // a server for other machines
    App().ClientVersions = "3.0.1.4";
    Start();
    const std::string refusedVersion = EncodeEventValues({{"ClientVersion", "1.0.0.0"}});
    const struct {
        const char* event;
        std::string values;
        bool loggedIn;
    } cases[] = {
        {"Client.OnClientIdle", "{\r\n;\r\n}", false},
        {"FMFrmMain_OnShow", "{\r\n;\r\n}", false},
        {"client.onclientinit", refusedVersion, false}, // the filter compares exactly
        {"", "{\r\n;\r\n}", false},
        {"Client.OnClientInit", refusedVersion, false}, // the start-up refuses the version
        {"Client.OnClientInit", EncodeEventValues({{"ClientVersion", "3.0.1.4"}}), true},
    };
    std::vector<std::unique_ptr<TSOAPClient>> clients;
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        clients.push_back(std::make_unique<TSOAPClient>(server->Port()));
        ASSERT_EQ(clients.back()->Connect().Return, "True") << c.event;
        ids.push_back(App().Users().back()->UserID);
    }
    for (int round = 0; round < 2; ++round) {
        clock.Advance(std::chrono::seconds(50));
        for (std::size_t i = 0; i < clients.size(); ++i)
            EXPECT_EQ(clients[i]->ExecuteEvent(cases[i].event, cases[i].values).Fault, "")
                << cases[i].event;
    }
    clock.Advance(std::chrono::seconds(20)); // two minutes after they began
    std::vector<std::string> ended;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + cases[i].event);
        EXPECT_EQ(clients[i]->ExecuteEvent(cases[i].event, cases[i].values).Fault,
                  cases[i].loggedIn ? "" : "SOAP session not found");
        if (!cases[i].loggedIn)
            ended.push_back("L1 Session " + ids[i] +
                            " ended 2 minutes after it began, without a login");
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

// Ten addresses open sessions without a login as fast as they can and keep them talking; a
// client from another address is still served, logs in and stays while they go on.
TEST_F(SoapSessionBoundsTest, ANewClientIsServedWhileTenAddressesFlood) {
    // 1000 places, 500 without a login, 100 an address; a server for other machines.
    WriteConf("[General]\nDebugMode=1\nIPAddress=10.0.0.5\n");
    App().ClientVersions = "3.0.1.4";
    Start();
    const std::string refusedVersion = EncodeEventValues({{"ClientVersion", "1.0.0.0"}});
    std::vector<std::unique_ptr<TSOAPClient>> flood;
    const auto floodOnce = [&] {
        for (int a = 1; a <= 10; ++a)
            for (int i = 0; i < 100; ++i) {
                auto client = std::make_unique<TSOAPClient>(server->Port());
                client->SourceAddress = "127.0.1." + std::to_string(a);
                if (client->Connect().Return == "True")
                    flood.push_back(std::move(client));
            }
    };
    const auto floodTalks = [&] {
        for (const auto& client : flood)
            client->ExecuteEvent("Client.OnClientInit", refusedVersion);
    };
    const auto heldWithoutALogin = [&] {
        std::map<std::string, int> held;
        for (const auto& user : App().Users())
            if (!user->IsLoggedIn)
                ++held[user->ConnectAddress];
        return held;
    };
    floodOnce();
    EXPECT_EQ(sessions->Count(), 500u); // their share of the table
    EXPECT_EQ(heldWithoutALogin().size(), 10u);
    clock.Advance(std::chrono::seconds(50));
    floodTalks();

    TSOAPClient fresh(server->Port());
    fresh.SourceAddress = "127.0.2.1";
    ASSERT_EQ(fresh.Connect().Return, "True");
    EXPECT_EQ(
        fresh.ExecuteEvent("Client.OnClientInit", EncodeEventValues({{"ClientVersion", "3.0.1.4"}}))
            .Fault,
        "");
    const auto freshUser = App().Users().back();
    EXPECT_EQ(freshUser->ConnectAddress, "127.0.2.1");
    EXPECT_TRUE(freshUser->IsLoggedIn);

    floodOnce(); // they ask again, and again talk
    floodTalks();
    EXPECT_EQ(sessions->Count(), 501u);
    for (const auto& [address, held] : heldWithoutALogin())
        EXPECT_LE(held, 100) << address;
    EXPECT_EQ(fresh.ExecuteEvent("Client.OnClientIdle", "{\r\n;\r\n}").Fault, "");
    clock.Advance(std::chrono::seconds(50));
    floodTalks();
    // Whatever they sent, theirs end two minutes after they began; the user's stays.
    clock.Advance(std::chrono::seconds(80));
    EXPECT_EQ(sessions->Count(), 1u);
    EXPECT_EQ(fresh.ExecuteEvent("Client.OnClientIdle", "{\r\n;\r\n}").Fault, "");
}

// Bad requests of 20 MB, without a session and within one: each costs the logs a short line
// and its fault quotes no more than an excerpt of what was sent.
TEST_F(SoapSessionBoundsTest, ABadRequestOfTwentyMegabytesCostsTheLogsAShortLine) {
    WriteConf("[General]\nDebugMode=1\n");
    Start();
    const std::string huge(20 * 1024 * 1024, 'a');
    const auto logBytes = [&] {
        std::uintmax_t bytes = 0;
        for (const auto& entry : fs::recursive_directory_iterator(root.File("log")))
            if (entry.is_regular_file())
                bytes += entry.file_size();
        return bytes;
    };
    const auto raw = [&](const std::string& body) {
        RawHttpClient client(server->Port());
        client.Send(PostRequest("/soap/IIeQIR3Service", body));
        const RawHttpAnswer answer = client.Read();
        return TSOAPClient::ReadReply(answer.Status, answer.Body);
    };
    TSOAPClient session(server->Port());
    ASSERT_EQ(session.Connect().Return, "True");
    const std::string envelope =
        "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
        "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>";
    const struct {
        const char* name;
        std::function<TSOAPReply()> send;
        const char* fault; ///< the start of the fault
    } cases[] = {
        {"no XML", [&] { return raw(huge); }, "Parser error!"},
        {"a tag that never ends", [&] { return raw("<" + huge); }, "SOAP error: Wrong XML format"},
        {"no envelope", [&] { return raw("<a>" + huge + "</a>"); }, "SOAP error: Wrong XML format"},
        {"an unknown method",
         [&] { return raw(envelope + "<" + huge + "/></SOAP-ENV:Body></SOAP-ENV:Envelope>"); },
         "Method aaaa"},
        {"event values that end early",
         [&] { return session.ExecuteEvent("Client.OnClientInit", "{\r\n;\r\nA\r\n" + huge); }, ""},
        {"a file type", [&] { return session.GetFile("x.txt", huge, "/tmp/x.txt"); }, ""},
        {"an upload without a login", [&] { return session.SetFile("x.txt", huge, "/tmp/x.txt"); },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uintmax_t before = logBytes();
        const TSOAPReply reply = c.send();
        EXPECT_EQ(reply.Status, 200);
        EXPECT_EQ(reply.Fault.substr(0, std::strlen(c.fault)), c.fault);
        EXPECT_LT(reply.Fault.size(), 200u);
        EXPECT_LT(logBytes() - before, 64u * 1024);
    }
}

} // namespace
} // namespace eqir::test
