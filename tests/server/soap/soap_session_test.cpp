#include "foundation/base64.h"
#include "platform/sysutils.h"
#include "server/session/server_form.h"
#include "server/session/session_fixture.h"
#include "server/session/user_registry.h"
#include "server/soap/soap_session.h"
#include "support/fake_user_registry.h"
#include "support/raw_http_client.h"
#include "support/run_program.h"
#include "support/soap_client.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace eqir {
namespace {

using test::EncodeEventValues;
using test::ParseAnswer;
using test::TOutputItem;

using FakeUsers = test::TFakeUserRegistry;

// A screen whose "Test_Hold" event waits until the test lets it go.
class TestScreen : public TServerForm {
public:
    TestScreen() {
        // Test_Echo copies the event's text input into lbl.Caption and always adds chk.Checked
        // true, so its answer has two items in that order; tests read the echoed text from the
        // first.
        RegisterHandler("Test_Echo", [](TServerUser& u) {
            u.AddOutput("lbl.Caption", Variant(u.GetInputStr("TEXT")));
            u.AddOutput("chk.Checked", Variant(true));
        });
        // Counts itself in holding and wakes WaitHolding, then blocks until Release clears hold;
        // the wait gives up the mutex, so Release and other handlers can still take it meanwhile.
        RegisterHandler("Test_Hold", [this](TServerUser& u) {
            std::unique_lock lock(mutex);
            ++holding;
            changed.notify_all();
            changed.wait(lock, [&] { return !hold; });
            u.AddOutput("held.Caption", Variant("done"));
        });
    }
    // Release is one-way: hold never becomes true again, so every later Test_Hold returns at once,
    // and the fixture's destructor relies on this to free any handler still blocked.
    void Release() {
        std::lock_guard lock(mutex);
        hold = false;
        changed.notify_all();
    }
    // Returns false if no Test_Hold handler has entered within 10 seconds, so callers can fail
    // with ASSERT instead of hanging.
    bool WaitHolding() {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return holding > 0; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    // Starts true so that every Test_Hold blocks until Release.
    bool hold = true;
    // Counts handler entries and is never decremented; reading 1 after a repeated request shows
    // the handler ran only once.
    int holding = 0;
};

class SoapSessionTest : public test::SessionFixture {
protected:
    // Adding the screen to host before Start makes its handlers reachable from the first request;
    // the log file under the temporary root is what the logging tests read back.
    SoapSessionTest() {
        screen = &host.AddScreen(std::make_unique<TestScreen>());
        serverLog.SetFileName(root.File("log/server.log"));
        server.Start();
    }
    // Release comes before Stop so that a handler still blocked in Test_Hold can return before the
    // listener stops.
    ~SoapSessionTest() override {
        screen->Release();
        server.Stop();
    }
    // Binds the listener to loopback only; other options keep their defaults.
    static THttpServerOptions Options() {
        THttpServerOptions o;
        o.Address = "127.0.0.1";
        return o;
    }
    // Connects, then sends Client.OnClientInit, which logs the session in; EXPECT is used rather
    // than ASSERT because ASSERT cannot be used in a function that returns a value.
    test::TSOAPClient LoggedInClient() {
        test::TSOAPClient c(server.Port());
        EXPECT_EQ(c.Connect().Return, "True");
        EXPECT_EQ(c.ExecuteEvent("Client.OnClientInit", EncodeEventValues({{"IPAddress", "127.0.0.1"}})).Fault, "");
        return c;
    }

    // Members are built in declaration order and destroyed in reverse, and each takes a reference
    // or pointer to one declared above it, so the listener goes first and the registry last.
    FakeUsers users{host};
    TSOAPUserList sessions{&users};
    TApplicationLogger serverLog;
    TSOAPRequestProcessor processor{sessions, &serverLog};
    TSOAPHttpServer server{processor, Options(), &serverLog};
    // The screen is owned by host once added; this pointer is set in the constructor.
    TestScreen* screen = nullptr;
};

// Every request finds its path's rules in any case of the path, short or long.
TEST(SoapSessionPathRulesTest, PathsAreFoundInAnyCaseWhateverTheirLength) {
    // The list gets no registry: only path rules are looked up here, and no session is made.
    TSOAPUserList list(nullptr);
    // Each maker's Make returns an empty pointer; only its MTOM flag and envelope limit matter
    // here.
    const auto maker = [](bool mtom, std::size_t limit) {
        return TSOAPSessionMaker{[](Te3SOAPParser&) { return std::shared_ptr<TBaseSOAPServerUser>(); },
                                 mtom, limit};
    };
    // at128 is 128 characters and at129 is 129, so lookups are checked on both sides of a
    // 128-character length; longPath, at 314 characters, is well beyond both.
    const std::string at128 = "/" + std::string(127, 'q');
    const std::string at129 = "/" + std::string(128, 'r');
    const std::string longPath = "/mtom/" + std::string(300, 'x') + "/Service";
    list.RegisterMaker(at128, maker(false, 128));
    list.RegisterMaker(at129, maker(true, 129));
    list.RegisterMaker(longPath, maker(true, 4096));
    struct Case {
        std::string Path;
        bool Mtom;
        std::size_t Limit;
        bool Served;
    };
    // The service path is served with rules false and 0 although nothing here registers it. A
    // one-character-short prefix, an empty path, at129 cut to 128 characters and longPath with one
    // extra character each match no rule and are not served.
    const Case cases[] = {
        {"/soap/IIeQIR3Service", false, 0, true},
        {"/SOAP/iieqir3service", false, 0, true},
        {"/soap/IIeQIR3Servic", false, 0, false},
        {"", false, 0, false},
        {at128, false, 128, true},
        {UpperCase(at128), false, 128, true},
        {at129, true, 129, true},
        {UpperCase(at129), true, 129, true},
        {at129.substr(0, 128), false, 0, false},
        {longPath, true, 4096, true},
        {UpperCase(longPath), true, 4096, true},
        {longPath + "x", false, 0, false},
    };
    for (const Case& c : cases) {
        // The trace shows only the first 40 characters plus the length, which is what tells the
        // long paths apart.
        SCOPED_TRACE(c.Path.substr(0, 40) + " (" + std::to_string(c.Path.size()) + ")");
        const TSOAPUserList::TPathRules rules = list.PathRules(c.Path);
        EXPECT_EQ(rules.Mtom, c.Mtom);
        EXPECT_EQ(rules.MaxEnvelopeBytes, c.Limit);
        EXPECT_EQ(list.HasMaker(c.Path), c.Served);
    }
}

TEST_F(SoapSessionTest, ConnectMakesASessionWithARandomId) {
    test::TSOAPClient a(server.Port()), b(server.Port());
    const auto first = a.Connect();
    EXPECT_EQ(first.Return, "True");
    EXPECT_EQ(first.Fault, "");
    // The id is 32 uppercase hexadecimal characters, and a second Connect must get a different
    // one.
    EXPECT_EQ(first.SessionId.size(), 32u);
    EXPECT_EQ(first.SessionId.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    EXPECT_NE(b.Connect().SessionId, first.SessionId);
    // Each Connect adds one user to the registry; the first is a's, since a connected first.
    ASSERT_EQ(users.Users().size(), 2u);
    auto user = users.Users()[0];
    EXPECT_TRUE(user->IsSOAPSession);
    EXPECT_EQ(user->SOAPSessionID, first.SessionId);
}

// A body past the bound for anybody (64 KiB) is read for a session logged in now, which names
// itself at the body's start; for a session without a login, an unknown one, a log-off, or none
// (a Connect), the answer is 413. Within the bound every request is read. The gateway's paths
// keep the listener's own bound: each of their requests logs in.
TEST_F(SoapSessionTest, ABodyPastTheBoundForAnybodyIsReadOnlyForASessionLoggedInNow) {
    // 200 KiB is past the 64 KiB bound and 60 KiB is within it; the same text goes into every
    // case's EventValues.
    const std::string large(200 * 1024, 'v'), small(60 * 1024, 'v');
    auto loggedIn = LoggedInClient();
    test::TSOAPClient withoutLogin(server.Port());
    ASSERT_EQ(withoutLogin.Connect().Return, "True");
    test::TSOAPClient unknown(server.Port());
    // A well-formed id that no Connect returned, so the session lookup fails.
    unknown.SessionId = "0123456789ABCDEF0123456789ABCDEF";
    // Never connects: its only request here is a Connect, which carries no session.
    test::TSOAPClient none(server.Port());
    struct Case {
        const char* Name;
        test::TSOAPClient* Client;
        std::string Method;
        const std::string* Text;
        int Status;
    };
    const Case cases[] = {
        {"logged in, large", &loggedIn, "ExecuteEvent", &large, 200},
        {"logged in, within the bound", &loggedIn, "ExecuteEvent", &small, 200},
        {"without a login, large", &withoutLogin, "ExecuteEvent", &large, 413},
        {"without a login, within the bound", &withoutLogin, "ExecuteEvent", &small, 200},
        {"unknown session, large", &unknown, "ExecuteEvent", &large, 413},
        {"Connect, large", &none, "Connect", &large, 413},
        {"Connect, within the bound", &none, "Connect", &small, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto reply = c.Client->Call(
            c.Method, {{"EventName", "Test_Echo"}, {"EventValues", EncodeEventValues({{"Text", *c.Text}})}});
        EXPECT_EQ(reply.Status, c.Status);
        // Only the logged-in session's echo is read back, to show the large text arrived whole.
        if (c.Client == &loggedIn) {
            EXPECT_EQ(ParseAnswer(reply.Return).front(), (TOutputItem{"lbl.Caption", *c.Text}));
        }
    }
    // After a log-off the session is without a login again.
    users.Users().front()->IsLoggedIn = false;
    // front() is loggedIn's session, the first one connected in this test; the same large event is
    // now refused.
    EXPECT_EQ(loggedIn.ExecuteEvent("Test_Echo", EncodeEventValues({{"Text", large}})).Status, 413);
    // Another path keeps the bound unless its maker says otherwise (the gateway's, while on).
    THttpRequest gateway;
    gateway.Path = "/mtom/IIPMSGateway";
    gateway.Body = large;
    // Before any maker is registered for the gateway path, neither a login nor the path itself
    // lifts the bound.
    EXPECT_FALSE(processor.LoginMayEnlarge(gateway));
    EXPECT_FALSE(processor.LargeBodyAllowed(gateway));
    bool gatewayOn = true;
    TSOAPSessionMaker maker;
    maker.Make = [](Te3SOAPParser&) { return nullptr; };
    // The callback reads gatewayOn by reference, so LargeBodyAllowed follows it on every call
    // without registering the maker again.
    maker.LargeBodyAllowed = [&gatewayOn](const THttpRequest&) { return gatewayOn; };
    sessions.RegisterMaker(gateway.Path, maker);
    EXPECT_TRUE(processor.LoginMayEnlarge(gateway));
    EXPECT_TRUE(processor.LargeBodyAllowed(gateway));
    gatewayOn = false;
    EXPECT_FALSE(processor.LargeBodyAllowed(gateway));
}

TEST_F(SoapSessionTest, EventsRunInTheSessionAndAnswerTheirOutput) {
    auto client = LoggedInClient();
    // A non-ASCII text checks that the echo comes through the envelope's encoding unchanged.
    const auto reply = client.ExecuteEvent("Test_Echo", EncodeEventValues({{"Text", "héllo"}}));
    EXPECT_EQ(reply.Fault, "");
    EXPECT_EQ(reply.SessionId, client.SessionId);
    EXPECT_EQ(ParseAnswer(reply.Return),
              (std::vector<TOutputItem>{{"lbl.Caption", "héllo"}, {"chk.Checked", "1"}}));
    // The same event in-process gives the same answer text.
    TServerUser direct(&host);
    // Set by hand, since no Client.OnClientInit is sent to this user, which is built straight on
    // host with no SOAP layer.
    direct.IsLoggedIn = true;
    EXPECT_EQ(direct.IExecuteEvent("", "", "", "Test_Echo", EncodeEventValues({{"Text", "héllo"}})),
              reply.Return);
}

TEST_F(SoapSessionTest, MethodsAndSessionIdsThatAreNotServed) {
    auto client = LoggedInClient();
    // The method name is given in lowercase and is still served, so method names are matched
    // without regard to case.
    const auto served = client.Call("executeevent", {{"EventName", "Test_Echo"}, {"EventValues", EncodeEventValues({})}});
    EXPECT_EQ(served.Fault, "");
    EXPECT_EQ(served.Status, 200);
    // Faults come with 200 like every other answer: GUI engines read them so.
    const auto unknown = client.Call("Ping", {});
    // An unknown method gets a fault that names it, not a transport error.
    EXPECT_EQ(unknown.Fault, "Method Ping is not supported!");
    EXPECT_EQ(unknown.Status, 200);
    test::TSOAPClient stranger(server.Port());
    // A well-formed id that matches no session on the list.
    stranger.SessionId = "0123456789ABCDEF0123456789ABCDEF";
    const auto lost = stranger.ExecuteEvent("Test_Echo", EncodeEventValues({}));
    EXPECT_EQ(lost.Fault, "SOAP session not found");
    EXPECT_EQ(lost.Status, 200);
    test::RawHttpClient raw(server.Port());
    // A body that is not XML still gets 200 and a fault inside a reply that ReadReply can parse.
    raw.Send(test::PostRequest("/soap/IIeQIR3Service", "not xml at all"));
    const auto answer = raw.Read();
    EXPECT_EQ(answer.Status, 200);
    EXPECT_FALSE(test::TSOAPClient::ReadReply(answer.Status, answer.Body).Fault.empty());
}

TEST_F(SoapSessionTest, ARepeatedRequestGetsTheFirstAnswerOrWait) {
    auto client = LoggedInClient();
    // R7 is the client's request id; sending it again with other input must give back the first
    // answer.
    const auto first = client.ExecuteEvent("Test_Echo", EncodeEventValues({{"Text", "one"}}), "R7");
    const auto again = client.ExecuteEvent("Test_Echo", EncodeEventValues({{"Text", "two"}}), "R7");
    EXPECT_EQ(again.Return, first.Return); // nothing ran twice
    EXPECT_EQ(ParseAnswer(again.Return)[0].Value, "one");

    // R8 blocks in Test_Hold on its own thread until Release.
    std::thread running([&] {
        const auto held = client.ExecuteEvent("Test_Hold", EncodeEventValues({}), "R8");
        EXPECT_EQ(ParseAnswer(held.Return), (std::vector<TOutputItem>{{"held.Caption", "done"}}));
    });
    ASSERT_TRUE(screen->WaitHolding());
    test::TSOAPClient second(server.Port());
    // A second connection on the same session sends R8 while the first run is still inside the
    // handler, and is told to wait instead of running it again.
    second.SessionId = client.SessionId;
    EXPECT_EQ(second.ExecuteEvent("Test_Hold", EncodeEventValues({}), "R8").Return, "wait");
    screen->Release();
    running.join();
    // After the release the repeat gets the stored answer of the first run, and holding staying at
    // 1 shows that Test_Hold was entered only once.
    EXPECT_EQ(ParseAnswer(second.ExecuteEvent("Test_Hold", EncodeEventValues({}), "R8").Return)[0].Value, "done");
    EXPECT_EQ(screen->holding, 1);
}

TEST_F(SoapSessionTest, OnlyARequestIDThatIsNotEmptyMakesARepeat) {
    struct Case {
        const char* RequestID;
        const char* SecondAnswer; // the Text echoed to the second of two requests
    };
    const Case cases[] = {
        {"", "two"},  // no id: two requests, both run
        {"A", "one"}, // the shortest id: the second is a repeat
    };
    for (const Case& c : cases) {
        // A fresh session per case keeps the first case's answers from being taken as repeats in
        // the second.
        auto client = LoggedInClient();
        const auto first =
            client.ExecuteEvent("Test_Echo", EncodeEventValues({{"Text", "one"}}), c.RequestID);
        const auto second =
            client.ExecuteEvent("Test_Echo", EncodeEventValues({{"Text", "two"}}), c.RequestID);
        EXPECT_EQ(ParseAnswer(first.Return)[0].Value, "one") << "[" << c.RequestID << "]";
        EXPECT_EQ(ParseAnswer(second.Return)[0].Value, c.SecondAnswer) << "[" << c.RequestID << "]";
    }
}

TEST_F(SoapSessionTest, AFinishedRequestWithAnEmptyAnswerIsRepeatedEmpty) {
    auto client = LoggedInClient();
    // OnMessage finishes with an empty Return; the repeat of M1 must also be empty, so an empty
    // stored answer is given back as it is.
    const auto first = client.Call("OnMessage", {{"MessageType", "Info"}, {"ParamString", "x"}}, "M1");
    EXPECT_EQ(first.Fault, "");
    EXPECT_EQ(first.Return, "");
    EXPECT_EQ(client.Call("OnMessage", {{"MessageType", "Info"}, {"ParamString", "x"}}, "M1").Return, "");
}

TEST_F(SoapSessionTest, FilesAndCommandsReachTheSession) {
    auto client = LoggedInClient();
    // A file outside the session's folder is refused; one inside comes back in Base64.
    EXPECT_EQ(client.GetFile("passwd", "FILE", "/etc/passwd").Return, "snil");
    auto user = users.Users().at(0);
    std::string dir;
    {
        // TempDir is read under the user's guard, which is released at the end of the block,
        // before any request is sent, so the later requests do not wait on it.
        auto guard = user->Guard();
        dir = user->TempDir;
    }
    // TempDir is joined to the name without a separator, so it is expected to end with one.
    std::ofstream(dir + "a.txt") << "abc";
    EXPECT_EQ(client.GetFile("a.txt", "FILE", dir + "a.txt").Return, "YWJj");
    // A command to a GUI engine must be accepted without a fault; its Return is not checked.
    EXPECT_EQ(client.Call("CommandGUIEngine", {{"EngineName", "e"}, {"ParamString", "localid=7"},
                                               {"IDEngine", "1"}, {"Command", "InitStr"}})
                  .Fault,
              "");
}

// A file travels in Base64 inside the envelope: up to the XML reader's bound it is stored
// whole, past it the engine is told the bound, never a reader's error about line 0.
TEST_F(SoapSessionTest, AFileIsStoredWholeUpToTheEnvelopeBoundAndRefusedPastItWithItsSize) {
    auto client = LoggedInClient();
    const auto user = users.Users().at(0);
    std::string dir;
    {
        auto guard = user->Guard();
        dir = user->TempDir;
    }
    struct Case {
        const char* Name;
        std::size_t Bytes;
        const char* Fault;
    };
    // Base64 grows data by 4/3. 10 MiB becomes 13,981,016 characters, under the 134,217,728 bytes
    // of 131072 KB, while 100 MiB becomes 139,810,136, over it, so only the second case fails and
    // names the bound.
    const Case cases[] = {
        {"10 MB", std::size_t{10} << 20, ""},
        {"100 MB", std::size_t{100} << 20, "SOAP error: The envelope is larger than 131072 KB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        std::string bytes(c.Bytes, '\0');
        // Every 4096th byte gets its block number, truncated to a char, so a short or shifted file
        // compares unequal.
        for (std::size_t i = 0; i < bytes.size(); i += 4096)
            bytes[i] = static_cast<char>(i / 4096);
        const std::string file = dir + "big.bin";
        // Raises how long the client waits in silence, for the slow transfer of a large envelope.
        client.SilenceMs = 120000;
        const auto reply = client.SetFile(EncodeStringBase64(bytes), "FILE", file);
        EXPECT_EQ(reply.Fault, c.Fault);
        if (*c.Fault == '\0') {
            EXPECT_EQ(reply.Return, "Ok");
            EXPECT_TRUE(test::ReadFileBytes(file) == bytes);
        } else {
            // A refused file must not leave a partial file behind.
            EXPECT_FALSE(std::filesystem::exists(file));
        }
        // Removed after each case so the next one starts without the file.
        std::filesystem::remove(file);
    }
}

TEST_F(SoapSessionTest, ClosingAndDestroyingTheSession) {
    auto client = LoggedInClient();
    // Client.OnClientDone ends the login; a later event then answers with an empty list instead of
    // running.
    EXPECT_EQ(client.ExecuteEvent("Client.OnClientDone", EncodeEventValues({})).Fault, "");
    EXPECT_EQ(client.ExecuteEvent("Test_Echo", EncodeEventValues({{"Text", "x"}})).Return, "{\r\n;\r\n}");
    // Client.OnDestroy ends the session itself rather than only its login.
    EXPECT_EQ(client.ExecuteEvent("Client.OnDestroy", EncodeEventValues({})).Fault, "");
    // The session leaves the list once its answer is sent.
    EXPECT_TRUE(test::WaitUntil([&] { return sessions.Count() == 0; }));
    EXPECT_TRUE(users.Users().empty());
    // Once the session is removed its id is unknown, and any request gets the not-found fault.
    EXPECT_EQ(client.ExecuteEvent("Test_Echo", EncodeEventValues({})).Fault, "SOAP session not found");
}

// Events of a session keep coming while its user logs out again and again: an event either
// runs before the logout or answers empty after it, never runs its handler in a session that
// is closing (the closing check and the event are one hold of the session's lock).
TEST_F(SoapSessionTest, NoEventHandlerRunsInASessionWhileItsLogoutIsThrough) {
    // ran counts handler runs and ranClosing those that saw the user marked closing; the second
    // must stay 0.
    std::atomic<int> ran{0}, ranClosing{0};
    screen->RegisterHandler("Test_Closing", [&](TServerUser& u) {
        ++ran;
        if (u.IsClosing)
            ++ranClosing;
        u.AddOutput("ran.Caption", Variant(true));
    });
    // Built straight on the registry, with no listener, so events can be fired from threads as
    // fast as they run.
    Te3SOAPServerUser session(&users);
    const std::shared_ptr<TServerUser> user = session.User();
    ASSERT_NE(user, nullptr);
    // Logs the session in once; each round below logs it out with Client.OnClientDone.
    session.ExecuteEvent("", "", EncodeEventValues({{"IPAddress", "127.0.0.1"}}), "Client.OnClientInit", "",
                         "127.0.0.1");
    constexpr int kLogouts = 300;
    std::atomic<bool> done{false};
    std::atomic<int> empty{0};
    std::vector<std::thread> events;
    // Three threads fire Test_Closing until done is set, counting empty answers, which are the
    // expected result after a logout.
    for (int t = 0; t < 3; ++t)
        events.emplace_back([&] {
            while (!done)
                if (session.ExecuteEvent("", "", EncodeEventValues({}), "Test_Closing", "", "127.0.0.1") ==
                    EmptyAnswer)
                    ++empty;
        });
    for (int i = 0; i < kLogouts; ++i) {
        const int before = ran.load();
        // Waits for two more handler runs before each logout so every round has events running in
        // it; a stall ends the loop with a failure instead of hanging.
        if (!test::WaitUntil([&] { return ran.load() >= before + 2; })) {
            ADD_FAILURE() << "no event ran in round " << i;
            break;
        }
        session.ExecuteEvent("", "", EncodeEventValues({}), "Client.OnClientDone", "", "127.0.0.1");
        // Yields so the event threads can reach the session while it is closing.
        std::this_thread::yield();
        // IsClosing is cleared under the user's guard, so the flag does not change while another
        // holder of the guard is reading it.
        const auto guard = user->Guard();
        user->IsClosing = false; // logged in again for the next round
    }
    done = true;
    for (auto& t : events)
        t.join();
    // Printing the counts on failure shows how far the races went.
    EXPECT_EQ(ranClosing.load(), 0) << ran.load() << " events ran, " << empty.load() << " answered empty";
    EXPECT_GT(ran.load(), 2 * kLogouts);
}

// Events keep coming from three threads while the session's "Client.OnDestroy" runs, round
// after round: each runs before the destroy or is told that the session ended. None runs its
// handler after the destroy, none is answered empty: an event taken before the destroy that
// gets the session's lock after it finds the session ended.
TEST_F(SoapSessionTest, NoHandlerRunsAfterTheDestroyAndEveryLaterEventIsToldTheSessionEnded) {
    // Holds the address of the user whose Client.OnDestroy ran, so Test_Count can tell that it ran
    // on that user afterwards.
    std::atomic<const TServerUser*> destroyed{nullptr};
    std::atomic<int> ranAfter{0};
    screen->RegisterHandler("Client.OnDestroy", [&](TServerUser& u) { destroyed = &u; });
    screen->RegisterHandler("Test_Count", [&](TServerUser& u) {
        if (destroyed.load() == &u)
            ++ranAfter;
        u.AddOutput("ran.Caption", Variant(true));
    });
    constexpr int kRounds = 300, kThreads = 3;
    std::atomic<int> ran{0}, told{0}, empty{0}, other{0};
    for (int round = 0; round < kRounds; ++round) {
        destroyed = nullptr; // a new session may take a freed one's address
        // A new session each round, destroyed inside the round and freed at the end of the loop
        // body.
        Te3SOAPServerUser session(&users);
        ASSERT_NE(session.User(), nullptr);
        session.ExecuteEvent("", "", EncodeEventValues({}), "Client.OnClientInit", "", "127.0.0.1");
        ASSERT_TRUE(session.User()->IsLoggedIn);
        std::atomic<int> sent{0};
        std::vector<std::thread> events;
        for (int t = 0; t < kThreads; ++t)
            events.emplace_back([&] {
                // Each thread sends events until one is answered empty or throws, so it ends with
                // exactly one count among empty, told and other.
                for (;;) {
                    ++sent;
                    try {
                        if (session.ExecuteEvent("", "", EncodeEventValues({}), "Test_Count", "",
                                                 "127.0.0.1") == EmptyAnswer) {
                            ++empty;
                            return;
                        }
                        ++ran;
                    } catch (const Exception& e) {
                        // Only the session-not-found message counts as told; any other exception
                        // counts as other.
                        ++(std::string(e.what()) == SOAPSessionNotFound ? told : other);
                        return;
                    }
                }
            });
        // Waits until the threads have sent at least two events each on average, so the destroy
        // meets events already in flight.
        EXPECT_TRUE(test::WaitUntil([&] { return sent.load() >= 2 * kThreads; }));
        session.ExecuteEvent("", "", EncodeEventValues({}), "Client.OnDestroy", "", "127.0.0.1");
        for (auto& t : events)
            t.join();
        EXPECT_NE(destroyed.load(), nullptr) << "the destroy's own handler did not run";
    }
    EXPECT_EQ(ranAfter.load(), 0);
    EXPECT_EQ(empty.load(), 0) << "events answered empty instead of being told";
    EXPECT_EQ(other.load(), 0);
    // With no empty or other endings, every thread of every round ends as told: 300 rounds times 3
    // threads is 900.
    EXPECT_EQ(told.load(), kRounds * kThreads);
    // More runs than thread endings shows that events did run before each destroy.
    EXPECT_GT(ran.load(), kRounds * kThreads);
}

// A finished session stays listed until the answer to its "Client.OnDestroy" is sent; a
// request arriving in between (as the listener's workers run them) answers nothing more.
TEST_F(SoapSessionTest, ARequestRightBehindClientOnDestroyFindsNoSession) {
    auto client = LoggedInClient();
    const auto request = [&](const std::string& method,
                             const std::vector<std::pair<std::string, std::string>>& params,
                             const std::string& requestId) {
        THttpRequest r;
        r.Method = "POST";
        r.Path = "/soap/IIeQIR3Service";
        r.Version = "HTTP/1.1";
        r.ContentType = "text/xml";
        r.PeerAddress = "127.0.0.1";
        // RequestBody builds the envelope this client would post, with the given method,
        // parameters and request id.
        r.Body = client.RequestBody(method, params, requestId);
        return r;
    };
    const auto event = [&](const std::string& name, const std::string& requestId) {
        return request("ExecuteEvent",
                       {{"EventName", name}, {"EventValues", EncodeEventValues({{"Text", "x"}})}},
                       requestId);
    };
    // The listener is done with the client's requests, their after-sent steps too.
    ASSERT_TRUE(test::WaitUntil([&] { return server.Pool().Running == 0; }));
    // Process is called directly, so the listener never runs AfterSent, and the session stays
    // listed until the test runs that step itself.
    THttpAnswer destroyed = processor.Process(event("Client.OnDestroy", "D1"));
    const auto destroyReply = test::TSOAPClient::ReadReply(200, destroyed.Body);
    ASSERT_EQ(destroyReply.Fault, "");
    ASSERT_TRUE(destroyed.AfterSent); // not run yet: the answer is on its way
    ASSERT_EQ(sessions.Count(), 1u);
    const struct {
        const char* name;
        THttpRequest request;
    } cases[] = {
        {"an event", event("Test_Echo", "E1")},
        {"a second Client.OnDestroy", event("Client.OnDestroy", "E2")},
        {"a file",
         request("GetFile", {{"FileName", "a.txt"}, {"FileType", "FILE"}, {"Path", "a"}}, "E3")},
        {"a command", request("CommandGUIEngine", {{"Command", "InitStr"}}, "E4")},
        {"a message", request("OnMessage", {{"MessageType", "CLIENTERROR"}}, "E5")},
    };
    std::vector<THttpAnswer> answers;
    // Each later request, of any kind, or a second destroy under a new id, finds the ended session
    // gone even though it is still listed.
    for (const auto& c : cases) {
        answers.push_back(processor.Process(c.request));
        const auto reply = test::TSOAPClient::ReadReply(200, answers.back().Body);
        EXPECT_EQ(reply.Fault, "SOAP session not found") << c.name;
        EXPECT_EQ(reply.Return, "") << c.name;
    }
    // The answer to the "Client.OnDestroy" itself, sent again, is still its own.
    answers.push_back(processor.Process(event("Client.OnDestroy", "D1")));
    const auto repeat = test::TSOAPClient::ReadReply(200, answers.back().Body);
    EXPECT_EQ(repeat.Fault, "");
    EXPECT_EQ(repeat.Return, destroyReply.Return);
    // Running the destroy's step, and any step the later answers carry, removes the session and
    // its user.
    destroyed.AfterSent();
    for (const THttpAnswer& answer : answers)
        if (answer.AfterSent)
            answer.AfterSent();
    EXPECT_EQ(sessions.Count(), 0u);
    EXPECT_TRUE(users.Users().empty());
}

TEST_F(SoapSessionTest, ConcurrentDestroyAndRequestLeaveNoDanglingSession) {
    auto client = LoggedInClient();
    // H1 blocks in Test_Hold; a second client on the same session then sends Client.OnDestroy
    // while it runs.
    std::thread held([&] { client.ExecuteEvent("Test_Hold", EncodeEventValues({}), "H1"); });
    ASSERT_TRUE(screen->WaitHolding());
    test::TSOAPClient other(server.Port());
    other.SessionId = client.SessionId;
    std::thread destroyer([&] { other.ExecuteEvent("Client.OnDestroy", EncodeEventValues({}), "D1"); });
    // The release may come before or after the destroy reaches the server; either order must end
    // with the session off the list.
    screen->Release();
    held.join();
    destroyer.join();
    EXPECT_TRUE(test::WaitUntil([&] { return sessions.Count() == 0; }));
}

TEST_F(SoapSessionTest, ConcurrentConnectsEventsAndEndsKeepEverySessionApart) {
    // Sessions come and go while others run events: every answer belongs to its own session
    // and what ended is off the list.
    constexpr int kStaying = 4, kComing = 4, kRounds = 15, kEvents = 20;
    std::vector<test::TSOAPClient> staying;
    for (int i = 0; i < kStaying; ++i)
        staying.push_back(LoggedInClient());
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kStaying; ++i)
        threads.emplace_back([&, i] {
            // Each staying thread sends 20 × 15 / 4 = 75 echoes, each with text unique to its
            // thread and count, so an answer from another session would not match.
            for (int n = 0; n < kEvents * kRounds / 4; ++n) {
                const std::string text = "s" + std::to_string(i) + "-" + std::to_string(n);
                const auto items = ParseAnswer(
                    staying[i].ExecuteEvent("Test_Echo", EncodeEventValues({{"Text", text}})).Return);
                if (items.empty() || items[0].Value != text)
                    ++wrong;
            }
        });
    for (int i = 0; i < kComing; ++i)
        threads.emplace_back([&, i] {
            for (int round = 0; round < kRounds; ++round) {
                // Each round makes, uses and destroys a fresh session, so sessions are added and
                // removed while the staying ones run.
                test::TSOAPClient c = LoggedInClient();
                const std::string text = "c" + std::to_string(i) + "-" + std::to_string(round);
                const auto items =
                    ParseAnswer(c.ExecuteEvent("Test_Echo", EncodeEventValues({{"Text", text}})).Return);
                if (items.empty() || items[0].Value != text)
                    ++wrong;
                if (!c.ExecuteEvent("Client.OnDestroy", EncodeEventValues({})).Fault.empty())
                    ++wrong;
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
    // Removal happens after each destroy's answer is sent, so the count is awaited rather than
    // read at once.
    EXPECT_TRUE(test::WaitUntil([&] { return sessions.Count() == kStaying; }));
    EXPECT_EQ(users.Users().size(), static_cast<std::size_t>(kStaying));
    for (auto& c : staying)
        EXPECT_NE(sessions.Find(c.SessionId), nullptr);
}

TEST_F(SoapSessionTest, ASessionBeingMadeDoesNotHoldUpOtherSessions) {
    auto client = LoggedInClient();
    std::mutex mutex;
    std::condition_variable changed;
    bool adding = false, release = false;
    // Holds the newcomer's Connect inside the registry's add until releaseAdd, and signals once it
    // is inside.
    users.BeforeAdd = [&] {
        std::unique_lock lock(mutex);
        adding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    };
    auto releaseAdd = [&] {
        std::lock_guard lock(mutex);
        release = true;
        changed.notify_all();
    };
    test::TSOAPClient newcomer(server.Port());
    std::thread connecting([&] { EXPECT_EQ(newcomer.Connect().Return, "True"); });
    {
        std::unique_lock lock(mutex);
        // The echo is only sent once the Connect is known to be blocked in the add.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return adding; }));
    }
    auto echo = std::async(std::launch::async, [&] {
        return client.ExecuteEvent("Test_Echo", EncodeEventValues({{"Text", "meanwhile"}}));
    });
    // A 10-second wait: if the blocked add held up the existing session, the echo would not be
    // ready.
    const bool answered = echo.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Released before any ASSERT, so the blocked Connect can finish and its thread can be joined
    // even when the check fails.
    releaseAdd();
    connecting.join();
    ASSERT_TRUE(answered);
    EXPECT_EQ(ParseAnswer(echo.get().Return)[0].Value, "meanwhile");
    // Both the first client's session and the newcomer's are listed once the add completes.
    EXPECT_EQ(sessions.Count(), 2u);
}

// The dump of a request at the debug level that writes envelopes takes time linear in its
// parameters: a logged-in session may send a hundred thousand.
TEST(SoapDumpTest, TheDumpOfAHundredThousandParametersTakesLinearTime) {
    Te3SOAPParser message;
    message.MethodName = "ExecuteEvent";
    {
        // Parameters are added through a batch that is finished before the dump.
        Te3SOAPParamList::TBatch params(message.Params);
        for (int i = 0; i < 100000; ++i)
            params.PutValue("p" + std::to_string(i), "v" + std::to_string(i));
        params.Finish();
    }
    // Thread CPU time leaves out time spent waiting, so the 2-second bound measures only the
    // dump's own work.
    timespec start{}, end{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &start);
    const std::string dump = MaskedEnvelopeText(message);
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &end);
    EXPECT_LT(static_cast<double>(end.tv_sec - start.tv_sec) +
                  static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9,
              2.0);
    // Each parameter appears as a typed string element; the first 2000 characters are printed on
    // failure.
    EXPECT_NE(dump.find("<p1 xsi:type=\"xsd:string\">v1</p1>"), std::string::npos) << dump.substr(0, 2000);
}

TEST_F(SoapSessionTest, SoapDumpsMaskSecrets) {
    // Level 5 makes the server log the request and response envelopes that are read below.
    serverLog.Level = 5;
    auto client = LoggedInClient();
    client.ExecuteEvent("Test_Echo", EncodeEventValues({{"Text", "visible"}, {"edtPassword.Text", "s3cr3t"}}));
    const std::string log = root.Read("log/server.log");
    EXPECT_NE(log.find("Client request: "), std::string::npos);
    EXPECT_NE(log.find("Server Response: "), std::string::npos);
    EXPECT_NE(log.find("visible"), std::string::npos);
    // The password field's value must be masked while the ordinary text stays visible.
    EXPECT_EQ(log.find("s3cr3t"), std::string::npos);
}

TEST_F(SoapSessionTest, NoPlantedSecretReachesAnyLogAtAnyDebugMode) {
    struct List {
        const char* What;
        std::string Values;
    };
    // Each list is a set of event values in the brace-and-separator form, either well-formed or
    // broken in one way, with a secret in a password or PIN field, after a lone CR, or inside
    // pairs in a value.
    const List lists[] = {
        {"well-formed", "{\r\n;\r\nText\r\nanna\r\n;\r\nedtPassword.Text\r\nPlantedA\r\n;\r\n}"},
        {"no closing brace", "{\r\n;\r\nedtPassword.Text\r\nPlantedB\r\n;\r\n"},
        {"cut after a value", "{\r\n;\r\nedtPIN.Text\r\nPlantedC"},
        {"a missing separator", "{\r\n;\r\nText\r\nanna\r\nedtPassword.Text\r\nPlantedD\r\n;\r\n}"},
        {"a leading empty line", "\r\n{\r\n;\r\nedtPassword.Text\r\nPlantedE\r\n;\r\n}"},
        {"a lone CR in the value", "{\r\n;\r\nedtPassword.Text\r\nPlan\rtedF\r\n;\r\n}"},
        {"pairs in a value", "{\r\n;\r\nInit\r\nuser=a||pin=PlantedG\r\n;\r\n}"},
    };
    // tedF is the tail after the lone CR in the sixth list; H to J come from the command and
    // message parameter strings below.
    const char* planted[] = {"PlantedA", "PlantedB", "PlantedC", "PlantedD", "PlantedE",
                             "tedF",     "PlantedG", "PlantedH", "PlantedI", "PlantedJ"};
    // Each mode is set on both the log and the host, with a fresh logged-in client each time.
    for (int mode : {1, 3, 5}) {
        serverLog.Level = mode;
        host.DebugLevel = mode;
        auto client = LoggedInClient();
        for (const List& l : lists)
            client.ExecuteEvent("Test_Echo", l.Values);
        client.Call("CommandGUIEngine",
                    {{"EngineName", "e"},
                     {"ParamString", "user=a||password=PlantedH||pin=PlantedI"},
                     {"IDEngine", "1"},
                     {"Command", "InitStr"}});
        client.Call("OnMessage", {{"MessageType", "ClientError"},
                                  {"ParamString", "user=a||password=PlantedJ"}});
    }
    std::string logs;
    // Every regular file under the log folder, in any subfolder, is read and joined, so a secret
    // written to any log would be found.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root.File("log")))
        if (entry.is_regular_file())
            logs += root.Read(std::filesystem::relative(entry.path(), root.Path()).string());
    for (const char* secret : planted)
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    // The dumps were written, error path included, with everything else in them.
    for (const char* seen : {"-stream-begin-", "Client request: ", "Input parameters",
                             "CommandGUIEngine", "OnMessage", "edtPassword.Text", "anna", "user=a"})
        EXPECT_NE(logs.find(seen), std::string::npos) << seen;
}

// Standard toolkits write a value's CR as a character reference before a literal LF; their
// multi-line event values must read exactly as the GUI engine's.
TEST_F(SoapSessionTest, ZeepAndGsoapClientsFromTheServedWsdlGetTheGuiEnginesAnswer) {
    // Text holds two lines joined by a double bar and Memo holds a CRLF; the engine-style client's
    // answer is the reference.
    const std::string values =
        EncodeEventValues({{"Text", "first line||second line"}, {"Memo", "a\r\nb"}});
    auto engine = LoggedInClient();
    const auto expected = engine.ExecuteEvent("Test_Echo", values);
    ASSERT_EQ(expected.Fault, "");
    // The double bar in Text comes back as a CRLF in the caption.
    ASSERT_EQ(ParseAnswer(expected.Return),
              (std::vector<TOutputItem>{{"lbl.Caption", "first line\r\nsecond line"}, {"chk.Checked", "1"}}));

    const std::string url = "http://127.0.0.1:" + std::to_string(server.Port());
    std::string wsdl;
    std::ifstream in(EQIR_SOURCE_DIR "/resources/wsdl/IIeQIR3Service.xml", std::ios::binary);
    wsdl.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The WSDL's %HREF% placeholders become this listener's address, so a toolkit client built
    // from it calls here.
    wsdl = StringReplace(wsdl, "%HREF%", url, rfReplaceAll);
    const std::string wsdlFile = root.Write("served.wsdl", wsdl);
    const std::string valuesFile = root.Write("values.txt", values);

    // The gSOAP client takes the service URL, the event name and the values file, and writes its
    // Return to gsoap.out, which must equal the reference byte for byte.
    ASSERT_EQ(test::RunProgram({EQIR_GSOAP_CLIENT, url + "/soap/IIeQIR3Service", "Test_Echo", valuesFile},
                               root.File("gsoap.out")),
              0);
    EXPECT_EQ(root.Read("gsoap.out"), expected.Return);
    // The zeep client reads the served WSDL instead of a URL.
    ASSERT_EQ(test::RunProgram({"/usr/bin/python3", EQIR_SOURCE_DIR "/tests/support/zeep_event_client.py",
                                wsdlFile, "Test_Echo", valuesFile},
                               root.File("zeep.out")),
              0);
    EXPECT_EQ(root.Read("zeep.out"), expected.Return);
    // Each toolkit's session logged in and ran the event: no error reached the default log.
    EXPECT_EQ(DefaultLog(), std::vector<std::string>{});
}

// The gateway's sessions are made by the makers it registers; its paths are served only with
// PmsMode not "0" and a maker for the path.
class GatewayTestSession : public TBaseSOAPServerUser {
public:
    // Answers with the method name and the meta parameter, so a test can see that its call reached
    // this session.
    bool Execute(Te3SOAPParser& message, const std::string&) override {
        message.SetReturn("gateway " + message.MethodName + " " + message.GetParam("meta"));
        return true;
    }
    // Reports itself finished after every call.
    bool FinishedSession() override { return true; }
};

TEST_F(SoapSessionTest, GatewayPathsAreServedByARegisteredMakerOnlyWhenEnabled) {
    // The maker sets the gateway namespace on both the session and the message, so the reply is in
    // that namespace; its MTOM flag is false.
    sessions.RegisterMaker("/soap/IIPMSGateway", {[](Te3SOAPParser& m) -> std::shared_ptr<TBaseSOAPServerUser> {
                                                      auto s = std::make_shared<GatewayTestSession>();
                                                      s->Namespace = "urn:SOAPServer_Intf-IIPMSGateway";
                                                      m.Namespace = s->Namespace;
                                                      return s;
                                                  },
                                                  false});
    std::string pmsMode = "0";
    THttpServerOptions options = Options();
    // The callback reads pmsMode by reference, so each case switches the gateway on or off without
    // restarting the listener.
    options.GatewayEnabled = [&](const std::string& path) { return GatewayPathServed(pmsMode, sessions, path); };
    TSOAPHttpServer gateway(processor, options, &serverLog);
    gateway.Start();
    // The count of sessions already listed, so the end can check that every gateway session was
    // removed.
    const std::size_t before = sessions.Count();
    struct Case {
        const char* Name;
        std::string PmsMode;
        std::string Path;
        int Status;
    };
    const Case cases[] = {
        {"off by default", "0", "/soap/IIPMSGateway", 404},
        {"on with a maker", "1", "/soap/IIPMSGateway", 200},
        {"any case of the path", "1", "/SOAP/iipmsgateway", 200},
        {"any other mode text but 0", "yes", "/soap/IIPMSGateway", 200},
        {"on without a maker", "1", "/mtom/IIPMSGateway", 404},
    };
    for (const Case& c : cases) {
        pmsMode = c.PmsMode;
        // A client posting to the case's path on the second listener.
        test::TSOAPClient client(gateway.Port(), c.Path);
        const auto reply = client.Call("validate", {{"meta", "<x/>"}});
        EXPECT_EQ(reply.Status, c.Status) << c.Name;
        if (c.Status == 200) {
            EXPECT_EQ(reply.Fault, "") << c.Name;
            EXPECT_EQ(reply.Return, "gateway validate <x/>") << c.Name;
        }
    }
    // A gateway session serves one call and is gone after its answer.
    EXPECT_TRUE(test::WaitUntil([&] { return sessions.Count() == before; }));
    gateway.Stop();
}

} // namespace
} // namespace eqir
