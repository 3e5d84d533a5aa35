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
    /// With the listener's bound on bodies before a login (0: none).
    void Start(std::size_t anonymousBodyBytes = THttpServerOptions().MaxAnonymousBodyBytes) {
        App().SetClock(clock);
        sessions = std::make_unique<TSOAPUserList>(&App());
        processor = std::make_unique<TSOAPRequestProcessor>(*sessions, &App().ServerLog);
        THttpServerOptions options;
        options.Address = "127.0.0.1";
        options.MaxAnonymousBodyBytes = anonymousBodyBytes;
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
            if (line.starts_with("L1 Session ") && line.find(" ended ") != std::string::npos)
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
    for (const auto& user : App().Users())
        user->IsLoggedIn = true; // sessions with a user: none makes room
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
    EXPECT_EQ(IdleLines(), std::vector<std::string>{"L1 Session " + goneId +
                                                    " ended after 12 h without a request; it "
                                                    "lived 12 h"});
    // The next request is told that the server ended the session, why, and what to do.
    EXPECT_EQ(gone.ExecuteEvent("Client.OnClientIdle", "{\r\n;\r\n}").Fault,
              "SOAP session not found: the server ended this session after 12 h without a "
              "request; the client must connect again");
    EXPECT_EQ(live.ExecuteEvent("Client.OnClientIdle", "{\r\n;\r\n}").Fault, "");
    EXPECT_TRUE(WaitUntil([&] { return !fs::exists(goneDir); })); // freed with its folder
}

// A silent login screen ends at its time; its next request is told that the server ended it,
// why and that the client must connect again. An id the server never made or long forgot is
// only not found.
TEST_F(SoapSessionBoundsTest, ASilentSessionEndsAtItsTimeAndItsNextRequestIsToldWhy) {
    WriteConf("[General]\nDebugMode=1\nPreLoginIdleMinutes=10\n");
    Start();
    TSOAPClient quiet(server->Port()), unknown(server->Port());
    ASSERT_EQ(quiet.Connect().Return, "True");
    const std::string quietId = App().Users().at(0)->UserID;
    clock.Advance(std::chrono::seconds(599));
    EXPECT_EQ(sessions->Count(), 1u);
    clock.Advance(std::chrono::seconds(1));
    EXPECT_EQ(sessions->Count(), 0u);
    EXPECT_EQ(IdleLines(), std::vector<std::string>{
                               "L1 Session " + quietId +
                               " ended without a login, after 10 min at the login screen without "
                               "a request; it lived 10 min"});
    const std::string told = "SOAP session not found: the server ended this session without a "
                             "login, after 10 min at the login screen without a request; the "
                             "client must connect again";
    for (const char* method : {"ExecuteEvent", "GetFile", "OnMessage"}) {
        const TSOAPReply reply = method == std::string("ExecuteEvent")
                                     ? quiet.ExecuteEvent("FMFrmAccess_btnOK_OnClick", "{\r\n;\r\n}")
                                     : quiet.Call(method, {});
        EXPECT_EQ(reply.Status, 200) << method;
        EXPECT_EQ(reply.Fault, told) << method;
    }
    unknown.SessionId = std::string(32, 'A');
    EXPECT_EQ(unknown.ExecuteEvent("Client.OnClientIdle", "{\r\n;\r\n}").Fault, "SOAP session not found");
    unknown.SessionId = "not an id";
    EXPECT_EQ(unknown.ExecuteEvent("Client.OnClientIdle", "{\r\n;\r\n}").Fault, "SOAP session not found");
    // A new Connect works at once.
    EXPECT_EQ(quiet.Connect().Return, "True");
}

// The server stops and starts again: a client of the stopped server is told why its session
// is gone; the note was kept in a file only the server reads, and is read once.
TEST_F(SoapSessionBoundsTest, AClientOfAStoppedServerIsToldAtTheNextStart) {
    WriteConf("[General]\nDebugMode=1\n");
    Start();
    TSOAPClient before(server->Port());
    ASSERT_EQ(before.Connect().Return, "True");
    const std::string id = before.SessionId;
    server->Stop();
    server.reset();
    processor.reset();
    sessions.reset(); // the stop
    ASSERT_TRUE(fs::exists(root.File("data/ended-sessions")));
    EXPECT_EQ(fs::status(root.File("data/ended-sessions")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    Start();
    EXPECT_FALSE(fs::exists(root.File("data/ended-sessions")));
    TSOAPClient after(server->Port());
    after.SessionId = id;
    EXPECT_EQ(after.ExecuteEvent("Client.OnClientIdle", "{\r\n;\r\n}").Fault,
              "SOAP session not found: the server ended this session because the server "
              "stopped; the client must connect again");
    EXPECT_EQ(after.Connect().Return, "True");
}

// Clients that never log in but keep talking, one event every 9 minutes for 35 minutes: an
// event the session runs (the start-up, also refused) is a request, one it drops is none. One
// that logs in stays.
TEST_F(SoapSessionBoundsTest, BeforeTheLoginOnlyTheEventsTheSessionRunsAreRequests) {
    WriteConf("[General]\nDebugMode=1\nIPAddress=10.0.0.5\n"); // a server for other machines
    App().ClientVersions = "3.0.1.4";
    Start();
    const std::string refusedVersion = EncodeEventValues({{"ClientVersion", "1.0.0.0"}});
    const struct {
        const char* event;
        std::string values;
        bool stays;
    } cases[] = {
        {"Client.OnClientIdle", "{\r\n;\r\n}", false},
        {"FMFrmMain_OnShow", "{\r\n;\r\n}", false},
        {"client.onclientinit", refusedVersion, false}, // the filter compares exactly
        {"", "{\r\n;\r\n}", false},
        {"Client.OnClientInit", refusedVersion, true}, // the start-up runs, and refuses
        {"Client.OnClientInit", EncodeEventValues({{"ClientVersion", "3.0.1.4"}}), true},
    };
    std::vector<std::unique_ptr<TSOAPClient>> clients;
    std::vector<std::string> ids;
    for (const auto& c : cases) {
        clients.push_back(std::make_unique<TSOAPClient>(server->Port()));
        ASSERT_EQ(clients.back()->Connect().Return, "True") << c.event;
        ids.push_back(App().Users().back()->UserID);
    }
    for (int round = 0; round < 3; ++round) {
        clock.Advance(std::chrono::minutes(9));
        for (std::size_t i = 0; i < clients.size(); ++i)
            EXPECT_EQ(clients[i]->ExecuteEvent(cases[i].event, cases[i].values).Fault, "")
                << cases[i].event;
    }
    clock.Advance(std::chrono::minutes(8)); // 35 minutes after they began
    std::vector<std::string> ended;
    for (std::size_t i = 0; i < clients.size(); ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + cases[i].event);
        const std::string fault = clients[i]->ExecuteEvent(cases[i].event, cases[i].values).Fault;
        EXPECT_EQ(fault.starts_with("SOAP session not found: the server ended this session "
                                    "without a login, after 30 min at the login screen"),
                  !cases[i].stays)
            << fault;
        EXPECT_EQ(fault.empty(), cases[i].stays) << fault;
        if (!cases[i].stays)
            ended.push_back("L1 Session " + ids[i] +
                            " ended without a login, after 30 min at the login screen without a "
                            "request; it lived 30 min");
    }
    EXPECT_EQ(IdleLines(), ended);
    EXPECT_EQ(sessions->Count(), 2u);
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
// client from another address is still served, logs in and stays while they go on, and once
// they fall silent theirs end.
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
    for (const auto& [address, held] : heldWithoutALogin())
        EXPECT_LE(held, 100) << address;
    clock.Advance(std::chrono::minutes(10));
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
    // Silent for the time at the login screen, theirs end; the user's stays.
    clock.Advance(std::chrono::minutes(20));
    EXPECT_EQ(fresh.ExecuteEvent("Client.OnClientIdle", "{\r\n;\r\n}").Fault, "");
    clock.Advance(std::chrono::minutes(10));
    EXPECT_EQ(sessions->Count(), 1u);
    EXPECT_EQ(fresh.ExecuteEvent("Client.OnClientIdle", "{\r\n;\r\n}").Fault, "");
}

// Bad requests of 20 MB, without a session and within one: each costs the logs a short line
// and its fault quotes no more than an excerpt of what was sent.
TEST_F(SoapSessionBoundsTest, ABadRequestOfTwentyMegabytesCostsTheLogsAShortLine) {
    WriteConf("[General]\nDebugMode=1\n");
    Start(0); // such bodies before a login are read, not refused by the listener
    const std::string huge(20 * 1024 * 1024, 'a');
    const auto logBytes = [&] {
        std::uintmax_t bytes = 0;
        for (const auto& entry : fs::recursive_directory_iterator(root.File("log")))
            if (entry.is_regular_file())
                bytes += entry.file_size();
        return bytes;
    };
    // Parsing 20 MB in a sanitizer build on a loaded machine takes longer than a client's
    // usual silence: the answer is waited for, not taken as missing.
    const int answerMs = 60000 * WaitScale();
    const auto raw = [&](const std::string& body) {
        RawHttpClient client(server->Port());
        client.SilenceMs = answerMs;
        client.Send(PostRequest("/soap/IIeQIR3Service", body));
        const RawHttpAnswer answer = client.Read();
        return TSOAPClient::ReadReply(answer.Status, answer.Body);
    };
    TSOAPClient session(server->Port());
    session.SilenceMs = answerMs;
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
