#include "corba_fixture.h"

#include "foundation/base64.h"
#include "platform/exception.h"
#include "platform/string_list.h"
#include "server/corba/corba_peer.h"
#include "server/soap/soap_session.h"
#include "support/foreign_peer.h"
#include "support/slow_clients.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace eqir::test {
namespace {

constexpr const char* EngineId = "IDL:GUIEngine:1.0";

class GUIEngineFactoryTest : public CorbaFixture {
protected:
    std::vector<std::string> UserIds() {
        std::vector<std::string> ids;
        for (const auto& u : registry.Users())
            ids.push_back(u->UserID);
        return ids;
    }
};

TEST_F(GUIEngineFactoryTest, CreateInstanceTwiceGivesTwoSessionsListedWithTheirConnection) {
    StartListener();
    auto client = Client();
    const int first = client->CreateInstance(EngineId);
    const int second = client->CreateInstance(EngineId);
    ASSERT_NE(first, -1);
    ASSERT_NE(second, -1);
    const auto users = registry.Users();
    ASSERT_EQ(users.size(), 2u);
    EXPECT_NE(users[0]->UserID, users[1]->UserID);
    // A CORBA session's transport key is its object id; it is no SOAP session.
    EXPECT_FALSE(users[0]->IsSOAPSession);
    EXPECT_FALSE(users[0]->SOAPSessionID.empty());
    EXPECT_NE(users[0]->SOAPSessionID, users[1]->SOAPSessionID);

    std::string expected;
    for (const auto& u : users)
        expected += std::string(expected.empty() ? "" : ",") + "UserID=" + u->UserID +
                    ",UserInfo=" + EncodeStringBase64(u->GetUserInfo()) +
                    ",ConnState=Active,USER_INFO_END";
    EXPECT_EQ(client->GetServerUsersInfo(), expected);
}

// Runs for real only in a network namespace of its own (see eqir_foreign_peer_tests).
TEST_F(GUIEngineFactoryTest, ForeignPeerRefusedAtAcceptByALocalInstallation) {
    TForeignPeer foreign;
    if (!foreign.Ready())
        GTEST_SKIP() << foreign.Why();
    // A broker that took the connection answers with a LocateReply; a refused connection gets
    // nothing.
    const std::string request = FactoryLocateRequest();
    const std::string reply = "GIOP\x01\x02\x01\x04";
    for (const bool ownMachineOnly : {false, true}) {
        SCOPED_TRACE(ownMachineOnly ? "local installation" : "office server");
        TCorbaListenerOptions options;
        options.OwnMachineOnly = ownMachineOnly;
        StartListener({}, options);
        const auto port = static_cast<unsigned short>(listener->Port());
        EXPECT_NE(Client()->CreateInstance(EngineId), -1);
        EXPECT_EQ(Exchange(foreign.ConnectHere(port), request, true).rfind(reply, 0), 0u);
        const std::string answer = Exchange(foreign.Connect(port), request, true);
        EXPECT_EQ(answer.rfind(reply, 0) == 0, !ownMachineOnly) << answer.size();
        EXPECT_EQ(answer.empty(), ownMachineOnly) << answer.size();
        listener->Stop();
        listener.reset();
    }
}

TEST_F(GUIEngineFactoryTest, OnlyTheExactEngineRepositoryIdMakesAnEngine) {
    struct Case {
        const char* RepositoryId;
        bool Made;
    };
    const Case cases[] = {
        {"IDL:GUIEngine:1.0", true},
        {"IDL:guiengine:1.0", false},
        {"IDL:GUIEngine:1.1", false},
        {"IDL:VIVAVEVuvuzaDareruv:3.0", false},
        {"IDL:GUIServer/GUIEngine:1.0", false},
        {"", false},
    };
    StartListener();
    auto client = Client();
    std::size_t made = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.RepositoryId);
        EXPECT_EQ(client->CreateInstance(c.RepositoryId) != -1, c.Made);
        made += c.Made ? 1 : 0;
        EXPECT_EQ(registry.Count(), made);
    }
}

TEST_F(GUIEngineFactoryTest, WithNoSessionTheUsersListIsEmpty) {
    StartListener();
    EXPECT_EQ(Client()->GetServerUsersInfo(), "");
}

TEST_F(GUIEngineFactoryTest, TheFactoryIsReachedByItsIORFileAsByItsObjectKey) {
    StartListener();
    std::ifstream in(root.File("log/factory.ior"));
    std::string ior;
    std::getline(in, ior);
    EXPECT_EQ(ior, listener->FactoryIOR());
    ASSERT_EQ(ior.rfind("IOR:", 0), 0u);
    TCorbaScriptedClient byIor(ior);
    EXPECT_NE(byIor.CreateInstance(EngineId), -1);
    EXPECT_EQ(registry.Count(), 1u);
}

TEST_F(GUIEngineFactoryTest, TerminateUserOfAnUnknownIdEndsNothing) {
    StartListener();
    auto client = Client();
    const int engine = client->CreateInstance(EngineId);
    EXPECT_EQ(client->TerminateUser("99"), "User 99 is not found");
    EXPECT_EQ(client->TerminateUser(""), "User  is not found");
    EXPECT_EQ(registry.Count(), 1u);
    EXPECT_TRUE(
        ParseAnswer(client->ExecuteEvent(engine, "Client.OnClientInit", EncodeEventValues({})))
            .empty());
}

TEST_F(GUIEngineFactoryTest, TerminateUserEndsACorbaSessionAndItsObject) {
    StartListener();
    auto client = Client();
    const int kept = client->CreateInstance(EngineId);
    const int ended = client->CreateInstance(EngineId);
    const std::string endedId = registry.Users()[1]->UserID;
    const std::weak_ptr<TServerUser> endedSession = registry.Users()[1];

    EXPECT_EQ(client->TerminateUser(endedId), "");
    EXPECT_TRUE(test::WaitUntil([&] { return endedSession.expired(); }));
    EXPECT_EQ(UserIds(), std::vector<std::string>{registry.Users()[0]->UserID});
    EXPECT_THROW(client->ExecuteEvent(ended, "Client.OnClientIdle", EncodeEventValues({})),
                 Exception);
    EXPECT_NO_THROW(client->ExecuteEvent(kept, "Client.OnClientIdle", EncodeEventValues({})));
}

TEST_F(GUIEngineFactoryTest, TerminateUserEndsASoapSessionThroughTheSoapSessionList) {
    TSOAPUserList sessions(&registry);
    TCorbaFactorySettings settings;
    settings.SOAPSessions = &sessions;
    StartListener(settings);
    Te3SOAPParser request;
    const std::string soapId =
        sessions.FindOrCreate("", "/soap/IIeQIR3Service", request)->SessionID;
    ASSERT_EQ(registry.Count(), 1u);
    const std::string id = registry.Users()[0]->UserID;
    const std::weak_ptr<TServerUser> user = registry.Users()[0];
    EXPECT_TRUE(registry.Users()[0]->IsSOAPSession);

    EXPECT_EQ(Client()->TerminateUser(id), "");
    EXPECT_EQ(sessions.Find(soapId), nullptr);
    EXPECT_EQ(registry.Count(), 0u);
    EXPECT_TRUE(user.expired());
    // The engine's next request is told.
    EXPECT_EQ(sessions.NotFoundFault(soapId),
              "SOAP session not found: the server ended this session at an administrator's "
              "request; the client must connect again");
}

TEST_F(GUIEngineFactoryTest, TerminateUserOfASoapSessionWithoutASoapListIsLogged) {
    StartListener();
    auto soap = registry.AddUser();
    {
        auto guard = soap->Guard();
        soap->IsSOAPSession = true;
        soap->SOAPSessionID = "18F3A0B2C";
    }
    EXPECT_EQ(Client()->TerminateUser(soap->UserID), "");
    EXPECT_EQ(registry.Count(), 1u);
    EXPECT_NE(root.Read("log/eqir3-server.log")
                  .find("TFGUIEngineFactory_impl.TerminateUser Error: \nThere is no SOAP "
                        "session list\n"),
              std::string::npos);
}

TEST_F(GUIEngineFactoryTest, KillingTheClientEndsItsSessionsWhileTheFactoryStays) {
    StartListener();
    auto doomed = Client();
    doomed->CreateInstance(EngineId);
    doomed->CreateInstance(EngineId);
    auto survivor = Client();
    const int kept = survivor->CreateInstance(EngineId);
    const std::string keptId = registry.Users()[2]->UserID;
    ASSERT_EQ(registry.Count(), 3u);

    doomed->Kill();
    ASSERT_TRUE(test::WaitUntil([&] { return registry.Count() == 1; }));
    EXPECT_EQ(UserIds(), std::vector<std::string>{keptId});
    EXPECT_TRUE(
        ParseAnswer(survivor->ExecuteEvent(kept, "Client.OnClientIdle", EncodeEventValues({})))
            .empty());
    // The factory still makes engines.
    auto newcomer = Client();
    EXPECT_NE(newcomer->CreateInstance(EngineId), -1);
    EXPECT_EQ(registry.Count(), 2u);
}

TEST_F(GUIEngineFactoryTest, AnIdleConnectionKeepsItsSessions) {
    StartListener();
    auto client = Client();
    client->CreateInstance(EngineId);
    const auto user = registry.Users()[0];
    const std::string key = user->SOAPSessionID;
    // Several rounds of the connection watch pass over a live, silent connection.
    std::vector<std::string> infos;
    for (int i = 0; i < 5; ++i)
        infos.push_back(client->GetServerUsersInfo());
    for (const std::string& info : infos)
        EXPECT_NE(info.find("ConnState=Active"), std::string::npos);
    EXPECT_EQ(registry.Count(), 1u);
}

// The engine's reference names the configured address, or else the one the engine reached,
// so that a broker that shares connections by address keeps one for the factory and the engine.
TEST_F(GUIEngineFactoryTest, TheEngineReferenceNamesTheConfiguredAddressOrTheOneReached) {
    struct Case {
        const char* Name;
        const char* Reached;
        const char* Configured;
        const char* Named;
    };
    const Case cases[] = {
        {"loopback reached", "127.0.0.1", "", "127.0.0.1"},
        {"another loopback address reached", "127.0.0.2", "", "127.0.0.2"},
        {"the configured address first", "127.0.0.2", "127.0.0.3", "127.0.0.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TCorbaFactorySettings settings;
        settings.EngineAddress = c.Configured;
        StartListener(settings);
        TCorbaScriptedClient client("corbaloc::" + std::string(c.Reached) + ":" +
                                    std::to_string(listener->Port()) + "/FGUIEngineFactory");
        const int engine = client.CreateInstance(EngineId);
        ASSERT_NE(engine, -1);
        EXPECT_EQ(client.ReferenceHost(engine), c.Named);
        EXPECT_NO_THROW(client.ExecuteEvent(engine, "Client.OnClientIdle", EncodeEventValues({})));
        EXPECT_EQ(client.GetGUIEngine(engine), "|self|id");
        listener->Stop();
        listener.reset();
    }
}

// A broker that moves an engine's calls to a second connection (the reference names another
// address than the factory was reached at) and closes the idle first one after its scan keeps
// the session; once the engine is killed, its last connection closes and the session ends,
// with a line that says why.
TEST_F(GUIEngineFactoryTest, ASessionLivesWhileItsBrokerClosesAnIdleConnectionAndEndsWithItsLast) {
    TCorbaFactorySettings settings;
    settings.EngineAddress = "127.0.0.1";
    StartListener(settings);
    const int port = listener->Port();
    TCorbaScriptedClient client("corbaloc::127.0.0.2:" + std::to_string(port) +
                                    "/FGUIEngineFactory",
                                {"-ORBnativeCharCodeSet", "UTF-8", "-ORBoutConScanPeriod", "2",
                                 "-ORBscanGranularity", "1"});
    const int engine = client.CreateInstance(EngineId);
    ASSERT_NE(engine, -1);
    ASSERT_EQ(registry.Count(), 1u);
    const auto user = registry.Users()[0];
    const std::string userId = user->UserID;
    user->IsLoggedIn = true;
    ASSERT_TRUE(test::CorbaConnectionOpenAt("127.0.0.2", port));
    // The engine works on over its own connection while the broker's scan closes the first.
    ASSERT_TRUE(WaitUntil([&] {
        client.ExecuteEvent(engine, "Client.OnClientIdle", EncodeEventValues({}));
        return !test::CorbaConnectionOpenAt("127.0.0.2", port);
    }));
    listener->CheckEngineConnections();
    EXPECT_NO_THROW(client.ExecuteEvent(engine, "Client.OnClientIdle", EncodeEventValues({})));
    EXPECT_EQ(registry.Count(), 1u);
    const auto log = [&] {
        std::ostringstream text;
        text << std::ifstream(root.File("log/eqir3-server.log")).rdbuf();
        return text.str();
    };
    EXPECT_EQ(log().find("ended"), std::string::npos);

    client.Kill();
    ASSERT_TRUE(WaitUntil([&] { return registry.Count() == 0; }));
    EXPECT_NE(log().find("Session " + userId +
                         " ended when every connection of its GUI engine had closed"),
              std::string::npos);
}

TEST_F(GUIEngineFactoryTest, AdministrationCallsAnswerOnlyAllowedPeers) {
    struct Case {
        const char* Peer;
        std::vector<std::string> AdminPeers;
        bool Allowed;
    };
    const Case cases[] = {
        {"192.0.2.7", {}, false},
        {"192.0.2.7", {"192.0.2.8"}, false},
        {"192.0.2.7", {"192.0.2.8", " 192.0.2.7 "}, true},
        {"::ffff:192.0.2.7", {"192.0.2.7"}, true},
        {"127.0.0.1", {}, true},
        {"::1", {}, true},
    };
    host.DebugLevel = 3; // so that the session has a log to hand out
    serverLog.Log(0, "server started");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Peer);
        TCorbaFactorySettings settings;
        settings.AdminPeers = c.AdminPeers;
        const std::string peer = c.Peer;
        settings.PeerHost = [peer] { return peer; };
        StartListener(settings);
        auto client = Client();
        client->CreateInstance(EngineId);
        const std::string id = registry.Users()[0]->UserID;
        client->ExecuteEvent(1, "Client.OnClientInit", EncodeEventValues({}));

        const std::string users = client->GetServerUsersInfo();
        const std::string serverLog = client->GetUserLog("-1");
        const std::string sessionLog = client->GetUserLog(id);
        const std::string terminated = client->TerminateUser(id);
        if (c.Allowed) {
            EXPECT_EQ(users.rfind("UserID=" + id + ",", 0), 0u);
            EXPECT_NE(sessionLog, "");
            EXPECT_EQ(terminated, "");
            EXPECT_TRUE(test::WaitUntil([&] { return registry.Count() == 0; }));
        } else {
            EXPECT_EQ(users, "");
            EXPECT_EQ(serverLog, "");
            EXPECT_EQ(sessionLog, "");
            EXPECT_EQ(terminated, "User " + id + " is not found");
            EXPECT_EQ(registry.Count(), 1u);
            EXPECT_NE(root.Read("log/eqir3-server.log")
                          .find("TFGUIEngineFactory_impl.TerminateUser refused to " + peer),
                      std::string::npos);
        }
        client.reset();
        listener->Stop();
        listener.reset();
        for (const auto& u : registry.Users())
            registry.RemoveUser(*u);
    }
}

TEST_F(GUIEngineFactoryTest, UserLogsAreHandedOutWithLinesJoinedAndSecretsMasked) {
    host.DebugLevel = 3; // event values reach the session log
    StartListener();
    serverLog.Log(0, "server started");
    auto client = Client();
    const int engine = client->CreateInstance(EngineId);
    auto user = registry.Users()[0];
    // The session's own log starts at its login: the start-up logs it in, a later event's
    // values are in it.
    client->ExecuteEvent(engine, "Client.OnClientInit", EncodeEventValues({}));
    client->ExecuteEvent(engine, "Client.OnClientIdle",
                         EncodeEventValues({{"LOGIN", "anna"}, {"PASSWORD", "Geheim-42"}}));

    const std::string sessionLog = DecodeStringBase64(client->GetUserLog(user->UserID));
    EXPECT_NE(sessionLog.find("anna"), std::string::npos);
    EXPECT_EQ(sessionLog.find("Geheim-42"), std::string::npos);
    EXPECT_NE(sessionLog.find("********"), std::string::npos);
    // The file's lines (ended by LF, inside a message by CR LF) joined by CR LF, without a
    // break after the last one.
    std::string file;
    for (const char c : ReadFile(user->GetLogFileName())) {
        if (c == '\n' && (file.empty() || file.back() != '\r'))
            file += '\r';
        file += c;
    }
    while (!file.empty() && (file.back() == '\n' || file.back() == '\r'))
        file.pop_back();
    EXPECT_EQ(sessionLog, file);

    const std::string server = DecodeStringBase64(client->GetUserLog("-1"));
    EXPECT_NE(server.find("server started"), std::string::npos);
    EXPECT_EQ(server.find("Geheim-42"), std::string::npos);
    EXPECT_EQ(client->GetUserLog("4711"), "");
}

TEST_F(GUIEngineFactoryTest, AMissingLogFileIsAnErrorForTheCaller) {
    StartListener();
    serverLog.SetFileName(root.File("log/none/eqir3-server.log"));
    auto client = Client();
    EXPECT_THROW(client->GetUserLog("-1"), Exception);
    EXPECT_EQ(client->GetServerUsersInfo(), ""); // the factory answers on
}

TEST_F(GUIEngineFactoryTest, ASecondListenerFailsWithoutHarmingTheFirst) {
    StartListener();
    TCorbaListener second({&registry, &serverLog, {}, nullptr, {}, {}}, {});
    EXPECT_THROW(second.Start(0), Exception);
    auto client = Client();
    EXPECT_NE(client->CreateInstance(EngineId), -1);
}

TEST_F(GUIEngineFactoryTest, ABusyPortIsAnErrorAndAFreeOneWorksAfterIt) {
    const int holder = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(holder, 1), 0);
    socklen_t length = sizeof address;
    getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);

    TCorbaListener refused({&registry, &serverLog, {}, nullptr, {}, {}}, {});
    EXPECT_THROW(refused.Start(ntohs(address.sin_port)), Exception);
    EXPECT_EQ(refused.Port(), 0);
    close(holder);

    StartListener();
    EXPECT_NE(Client()->CreateInstance(EngineId), -1);
}

namespace {

int ConnectRaw(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True once the server has closed its end (end of file or reset), without waiting.
bool ClosedByServer(int fd) {
    char byte;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT);
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

std::size_t ThreadCount() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

} // namespace

// Connections hold no thread while they wait, and one that made no engine (silent, or stuck
// in half a GIOP message) is closed after the idle time, while an engine's silent connection
// keeps its session.
TEST_F(GUIEngineFactoryTest, ConnectionsWithoutAnEngineAreClosedAfterTheIdleTimeWithBoundedThreads) {
    TCorbaListenerOptions options;
    options.IdleWithoutEngine = std::chrono::seconds(1);
    options.MaxThreads = 4;
    StartListener({}, options);
    auto engine = Client();
    const int id = engine->CreateInstance(EngineId);
    ASSERT_NE(id, -1);
    const std::size_t threadsBefore = ThreadCount();
    std::vector<int> stray;
    for (int i = 0; i < 20; ++i) {
        stray.push_back(ConnectRaw(listener->Port()));
        ASSERT_GE(stray.back(), 0);
        if (i % 2 == 0) { // half a header
            ASSERT_EQ(::send(stray.back(), "GIOP\x01\x02", 6, MSG_NOSIGNAL), 6);
        }
    }
    EXPECT_TRUE(WaitUntil([&] {
        return std::all_of(stray.begin(), stray.end(), [](int fd) { return ClosedByServer(fd); });
    }));
    EXPECT_LE(ThreadCount(), threadsBefore + 4); // not one thread per connection
    for (int fd : stray)
        ::close(fd);
    // The engine was as silent as the others all the while.
    EXPECT_EQ(registry.Count(), 1u);
    EXPECT_NO_THROW(engine->ExecuteEvent(id, "Client.OnClientIdle", EncodeEventValues({})));
    EXPECT_EQ(registry.Count(), 1u);
}

// The first connections have their own threads and the later ones share the pool; every
// engine is served, and the threads stay within the bound however many connections there are.
TEST_F(GUIEngineFactoryTest, EnginesPastTheOwnThreadsAreServedByThePoolWithinTheThreadBound) {
    TCorbaListenerOptions options;
    options.MaxThreads = 4; // two connections with their own thread, two pool threads
    StartListener({}, options);
    std::vector<std::unique_ptr<TCorbaScriptedClient>> clients;
    std::vector<int> engines;
    std::size_t threadsWithOne = 0; // the broker starts a helper of its own with the first
    for (int i = 0; i < 7; ++i) {
        clients.push_back(Client());
        engines.push_back(clients.back()->CreateInstance(EngineId));
        ASSERT_NE(engines.back(), -1) << "client " << i;
        if (i == 0)
            threadsWithOne = ThreadCount();
    }
    EXPECT_EQ(registry.Count(), clients.size());
    for (int round = 0; round < 3; ++round)
        for (std::size_t i = 0; i < clients.size(); ++i)
            EXPECT_TRUE(ParseAnswer(clients[i]->ExecuteEvent(engines[i], "Client.OnClientIdle",
                                                             EncodeEventValues({})))
                            .empty())
                << "client " << i << ", round " << round;
    // The first connection's own thread is counted in threadsWithOne.
    EXPECT_LE(ThreadCount(), threadsWithOne + options.MaxThreads - 1);
}

// A pool thread serves one connection after another: each engine made through it belongs to
// the connection that asked, so ending one client ends its sessions only.
TEST_F(GUIEngineFactoryTest, PoolThreadsTakeEachRequestsConnectionAsTheyGoFromOneToAnother) {
    TCorbaListenerOptions options;
    options.MaxThreads = 4; // two connections with their own thread, two pool threads
    StartListener({}, options);
    std::vector<std::unique_ptr<TCorbaScriptedClient>> clients;
    std::vector<std::vector<int>> engines(6);
    for (std::size_t i = 0; i < engines.size(); ++i) {
        clients.push_back(Client());
        engines[i].push_back(clients.back()->CreateInstance(EngineId));
        ASSERT_NE(engines[i].back(), -1) << "client " << i;
    }
    // The pool's connections take turns, each call and each new engine on another one.
    for (int round = 0; round < 3; ++round) {
        for (std::size_t i = 2; i < clients.size(); ++i) {
            EXPECT_TRUE(ParseAnswer(clients[i]->ExecuteEvent(engines[i][0], "Client.OnClientIdle",
                                                             EncodeEventValues({})))
                            .empty())
                << "client " << i << ", round " << round;
            engines[i].push_back(clients[i]->CreateInstance(EngineId));
            ASSERT_NE(engines[i].back(), -1) << "client " << i << ", round " << round;
        }
    }
    const std::size_t all = 6 + 4 * 3;
    ASSERT_EQ(registry.Count(), all);
    for (const std::size_t doomed : {3u, 4u}) {
        const std::size_t before = registry.Count();
        clients[doomed]->Kill();
        ASSERT_TRUE(test::WaitUntil([&] { return registry.Count() == before - 4; }))
            << "client " << doomed << ": " << registry.Count() << " sessions left";
    }
    // The others' sessions stay, every one of them.
    EXPECT_EQ(registry.Count(), all - 8);
    for (const std::size_t i : {0u, 1u, 2u, 5u})
        for (const int engine : engines[i])
            EXPECT_TRUE(ParseAnswer(clients[i]->ExecuteEvent(engine, "Client.OnClientIdle",
                                                             EncodeEventValues({})))
                            .empty())
                << "client " << i << ", engine " << engine;
}

// The watch looks at the connections almost without a pause: a connection that makes its
// engine while the kernel's tables are being read is judged by a later reading, never by one
// begun before it was there.
TEST_F(GUIEngineFactoryTest, EnginesMadeWhileTheWatchReadsTheTablesKeepTheirSessions) {
    TCorbaFactorySettings settings;
    settings.Registry = &registry;
    settings.ServerLog = &serverLog;
    TCorbaListenerOptions options;
    options.ConnectionCheckPeriod = std::chrono::milliseconds(1);
    listener = std::make_unique<TCorbaListener>(std::move(settings), options);
    listener->Start(0);
    std::vector<std::unique_ptr<TCorbaScriptedClient>> clients;
    std::vector<int> engines;
    for (int i = 0; i < 16; ++i) {
        clients.push_back(Client());
        engines.push_back(clients.back()->CreateInstance(EngineId));
        ASSERT_NE(engines.back(), -1) << "client " << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // many passes of the watch
    EXPECT_EQ(registry.Count(), clients.size());
    for (std::size_t i = 0; i < clients.size(); ++i)
        EXPECT_NO_THROW(clients[i]->ExecuteEvent(engines[i], "Client.OnClientIdle",
                                                 EncodeEventValues({})))
            << "client " << i;
}

// Beyond an address's bound or the bound in all, the broker closes a connection as it accepts
// it, unread: no pass of the watch is needed (none comes here), so a flood holds no more than
// the bounds. Each refused one is counted for the watch's next line.
TEST_F(GUIEngineFactoryTest, ConnectionsBeyondTheBoundsAreClosedAsTheyAreAccepted) {
    struct Case {
        const char* Name;
        std::size_t PerAddress, InAll;
        std::size_t FromFirst, FromSecond;     // opened from 127.0.0.21, then from 127.0.0.22
        std::size_t ClosedFirst, ClosedSecond; // SIZE_MAX: either, as the broker's threads look
        std::size_t ClosedInAll;
    };
    const Case cases[] = {
        {"two beyond an address's bound", 3, 100, 5, 2, 2, 0, 2},
        {"one beyond the bound in all", 0, 3, 2, 2, SIZE_MAX, SIZE_MAX, 1},
        {"both bounds just held", 3, 6, 3, 3, 0, 0, 0},
    };
    constexpr auto kAcceptTestNeverIdle = std::chrono::hours(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        TCorbaListenerOptions options;
        options.ConnectionCheckPeriod = kAcceptTestNeverIdle; // the watch never looks
        options.MaxConnectionsPerAddress = c.PerAddress;
        options.MaxConnections = c.InAll;
        listener = std::make_unique<TCorbaListener>(
            TCorbaFactorySettings{&registry, &serverLog, {}, nullptr, {}, {}}, options);
        listener->Start(0);
        const auto port = static_cast<std::uint16_t>(listener->Port());
        const std::string halfHeader("GIOP\x01\x02", 6);
        TSlowClients first, second;
        ASSERT_EQ(first.Open(port, "127.0.0.21", c.FromFirst, halfHeader), c.FromFirst);
        ASSERT_EQ(second.Open(port, "127.0.0.22", c.FromSecond, halfHeader), c.FromSecond);
        const std::size_t closed = c.ClosedInAll;
        const auto closedAsSaid = [](const TSlowClients& from, std::size_t said) {
            return said == SIZE_MAX || from.ClosedByServer() == said;
        };
        std::size_t refused = 0, open = 0;
        EXPECT_TRUE(WaitUntil([&] {
            const TCorbaSweep looked = SweepCorbaConnections(port, kAcceptTestNeverIdle, {}, {});
            refused += looked.OverAddress + looked.OverInAll;
            open = looked.Open;
            return open == c.FromFirst + c.FromSecond - closed && refused == closed &&
                   first.ClosedByServer() + second.ClosedByServer() == closed &&
                   closedAsSaid(first, c.ClosedFirst) && closedAsSaid(second, c.ClosedSecond);
        })) << open
            << " open, " << refused << " refused, closed " << first.ClosedByServer() << " and "
            << second.ClosedByServer();
        listener->Stop();
    }
}

// A newcomer refused at the bound in all (no address holds a crowd, and none has waited a
// second: the admission rule gives no place yet) is not kept out until the idle time: the next
// look closes the connection that has waited longest for a request, and the next try gets in.
TEST_F(GUIEngineFactoryTest, ANewcomerRefusedAtTheBoundInAllGetsInAtItsNextTry) {
    constexpr auto kRoomTestNeverIdle = std::chrono::hours(1);
    TCorbaListenerOptions options;
    options.ConnectionCheckPeriod = kRoomTestNeverIdle; // the test looks itself
    options.MaxConnections = 3;
    listener = std::make_unique<TCorbaListener>(
        TCorbaFactorySettings{&registry, &serverLog, {}, nullptr, {}, {}}, options);
    listener->Start(0);
    const auto port = static_cast<std::uint16_t>(listener->Port());
    TCorbaConnectionBounds bounds;
    bounds.InAll = 3;
    const std::string halfHeader("GIOP\x01\x02", 6);
    TSlowClients flood;
    for (int i = 0; i < 3; ++i) { // one at a time: the first is the longest silent
        ASSERT_EQ(flood.Open(port, "127.0.0." + std::to_string(33 + i), 1, halfHeader), 1u);
        ASSERT_TRUE(WaitUntil([&] {
            return SweepCorbaConnections(port, kRoomTestNeverIdle, {}, {}).Open == flood.Size();
        }));
    }
    TSlowClients newcomer;
    ASSERT_EQ(newcomer.Open(port, "127.0.0.32", 1, ""), 1u);
    ASSERT_TRUE(WaitUntil([&] { return newcomer.ClosedByServer() == 1; })) << "not refused";
    const TCorbaSweep swept = SweepCorbaConnections(port, kRoomTestNeverIdle, {}, bounds);
    EXPECT_EQ(swept.OverInAll, 2u); // the newcomer, and the one closed to make room
    EXPECT_EQ(swept.Open, 2u);
    EXPECT_TRUE(WaitUntil([&] { return flood.ClosedByServer() == 1; }));
    TSlowClients again;
    ASSERT_EQ(again.Open(port, "127.0.0.32", 1, ""), 1u);
    EXPECT_TRUE(WaitUntil(
        [&] { return SweepCorbaConnections(port, kRoomTestNeverIdle, {}, {}).Open == 3; }));
    EXPECT_EQ(again.ClosedByServer(), 0u);
    // Without newcomers the bound is held and nothing more goes.
    EXPECT_EQ(SweepCorbaConnections(port, kRoomTestNeverIdle, {}, bounds).OverInAll, 0u);
    EXPECT_EQ(flood.ClosedByServer(), 1u);
}

} // namespace
} // namespace eqir::test
