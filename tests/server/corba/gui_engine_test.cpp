#include "corba_fixture.h"

#include "foundation/base64.h"
#include "platform/boundary.h"
#include "platform/exception.h"
#include "server/corba/gui_engine_impl.h"
#include "server/soap/soap_http_server.h"
#include "server/soap/soap_session.h"
#include "support/session_lock.h"
#include "support/soap_client.h"

#include <atomic>
#include <cstdio>
#include <functional>
#include <new>
#include <string_view>
#include <fstream>
#include <thread>

namespace eqir::test {
namespace {

constexpr const char* GuiEngineId = "IDL:GUIEngine:1.0";

/// A screen that answers with what it got and records what ran (sessions of several engines
/// run at once: the record has a lock).
class EchoForm : public TServerForm {
public:
    EchoForm() {
        RegisterHandler("FMFrmMain_OnShow", [this](TServerUser& user) {
            Note("OnShow:" + user.GetInputStr("TITLE"));
            user.AddOutput("Caption", Variant("[" + user.GetInputStr("TITLE") + "]"));
            user.AddOutput("Lines", Variant(std::string("a\r\nb")));
            user.AddOutput("Count", Variant(std::int32_t{2}));
        });
        RegisterHandler("FMFrmMain_OnDestroy", [this](TServerUser& user) {
            Note("OnDestroy");
            user.AddOutput("Closed", Variant(std::string("1")));
        });
        RegisterHandler("FMFrmMain_OnFail", [this](TServerUser& user) {
            Note("OnFail");
            user.AddOutput("Before", Variant(std::string("x")));
            throw Exception("disk full");
        });
    }

    /// What ran so far, in order.
    std::vector<std::string> Journal() {
        std::lock_guard<std::mutex> lock(mutex_);
        return journal_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        journal_.clear();
    }

private:
    void Note(std::string entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        journal_.push_back(std::move(entry));
    }

    std::vector<std::string> journal_;
    std::mutex mutex_;
};

class GUIEngineTest : public CorbaFixture {
protected:
    GUIEngineTest() : form(host.AddScreen(std::make_unique<EchoForm>())) {}

    EchoForm& form;
};

struct Step {
    const char* Event;
    TValues Values;
};

TEST_F(GUIEngineTest, TheSameEventsGiveTheSameAnswersOverCorbaAndOverSoap) {
    // Both transports hold back the same events after logout, save the screens' "_OnDestroy"
    // events, which only CORBA lets through (that rule has its own test).
    const std::vector<Step> script = {
        {"FMFrmMain_OnShow", {}}, // before start-up: not dispatched
        {"Client.OnClientInit", {{"IPAddress", "127.0.0.1"}}},
        {"FMFrmMain_OnShow", {{"TITLE", "Grüße € ☃"}}},
        {"FMFrmMain_OnShow", {{"TITLE", "two lines; {x} <|> \"q\""}}},
        {"FMFrmMain_OnFail", {}},
        {"Client.OnDictionaryWord", {{"Unilang", "en"}, {"Unitext", "Open"}}},
        {"NoSuch_Event", {{"A", "1"}}},
        {"Client.OnClientIdle", {}},
        {"Client.OnClientDone", {}},
        {"FMFrmMain_OnShow", {{"TITLE", "late"}}},
        {"Client.OnClientIdle", {}},
        {"Client.OnDestroy", {}},
    };
    StartListener();
    auto client = Client();
    const int engine = client->CreateInstance(GuiEngineId);
    std::vector<std::string> overCorba;
    for (const Step& s : script)
        overCorba.push_back(client->ExecuteEvent(engine, s.Event, EncodeEventValues(s.Values)));
    const std::vector<std::string> corbaJournal = form.Journal();
    EXPECT_EQ(registry.Count(), 0u);

    form.Clear();
    TSOAPUserList sessions(&registry);
    TSOAPRequestProcessor processor(sessions, &serverLog);
    THttpServerOptions options;
    options.Address = "127.0.0.1";
    TSOAPHttpServer http(processor, options, &serverLog);
    http.Start();
    TSOAPClient soap(http.Port());
    ASSERT_EQ(soap.Connect().Return, "True");
    for (std::size_t i = 0; i < script.size(); ++i) {
        SCOPED_TRACE(script[i].Event);
        const TSOAPReply reply =
            soap.ExecuteEvent(script[i].Event, EncodeEventValues(script[i].Values));
        EXPECT_EQ(reply.Fault, "");
        EXPECT_EQ(overCorba[i], reply.Return);
    }
    http.Stop();
    EXPECT_EQ(form.Journal(), corbaJournal);
    EXPECT_EQ(corbaJournal, (std::vector<std::string>{
                                "OnShow:Grüße € ☃", "OnShow:two lines; {x} <|> \"q\"", "OnFail"}));
    EXPECT_EQ(ParseAnswer(overCorba[2]),
              (std::vector<TOutputItem>{
                  {"Caption", "[Grüße € ☃]"}, {"Lines", "a\r\nb"}, {"Count", "2"}}));
    EXPECT_EQ(overCorba[9], "{\r\n;\r\n}");
}

TEST_F(GUIEngineTest, AfterLogoutOnlyTheEndEventsReachTheSession) {
    struct Case {
        const char* Event;
        bool Reaches;
    };
    const Case cases[] = {
        {"Client.OnClientIdle", false}, {"FMFrmMain_OnShow", false},
        {"FMFrmMain_OnFail", false},    {"FMFrmMain_OnDestroy", true},
        {"fmfrmmain_ondestroy", true},  {"FMFrmMain_OnDestroyed", false},
    };
    StartListener();
    auto client = Client();
    const int engine = client->CreateInstance(GuiEngineId);
    client->ExecuteEvent(engine, "Client.OnClientInit", EncodeEventValues({}));
    client->ExecuteEvent(engine, "Client.OnClientDone", EncodeEventValues({}));
    {
        // Read under the session's lock: the call that set it ran on a broker thread.
        const std::shared_ptr<TServerUser> closing = registry.Users()[0];
        const auto guard = closing->Guard();
        ASSERT_TRUE(closing->IsClosing);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Event);
        form.Clear();
        const std::string answer = client->ExecuteEvent(engine, c.Event, EncodeEventValues({}));
        if (c.Reaches) {
            EXPECT_EQ(form.Journal(), std::vector<std::string>{"OnDestroy"});
            EXPECT_EQ(ParseAnswer(answer), (std::vector<TOutputItem>{{"Closed", "1"}}));
        } else {
            EXPECT_TRUE(form.Journal().empty());
            EXPECT_EQ(answer, "{\r\n;\r\n}");
        }
    }
    // "Client.OnDestroy", in any case, ends the session; the object answers nothing after it.
    const std::weak_ptr<TServerUser> session = registry.Users()[0];
    client->ExecuteEvent(engine, "client.ondestroy", EncodeEventValues({}));
    EXPECT_EQ(registry.Count(), 0u);
    EXPECT_TRUE(session.expired());
    form.Clear();
    EXPECT_EQ(client->ExecuteEvent(engine, "FMFrmMain_OnDestroy", EncodeEventValues({})),
              "{\r\n;\r\n}");
    EXPECT_TRUE(form.Journal().empty());
    EXPECT_EQ(client->GetFile(engine, "a.xml", "FILE", "c:\\temp"), "");
}

TEST_F(GUIEngineTest, EveryEventStartsItsSessionsIdleTimeAgainAndLeavesTheLockFree) {
    StartListener();
    auto client = Client();
    const int engine = client->CreateInstance(GuiEngineId);
    ASSERT_EQ(registry.Count(), 1u);
    const std::shared_ptr<TServerUser> session = registry.Users()[0];
    const char* events[] = {"Client.OnClientInit", "FMFrmMain_OnShow", "Client.OnClientIdle",
                            "FMFrmMain_OnFail", "NoSuchEvent"};
    for (const char* event : events) {
        SCOPED_TRACE(event);
        const std::int64_t before = session->LastRequestTicks();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        client->ExecuteEvent(engine, event, EncodeEventValues({{"TITLE", "t"}}));
        EXPECT_GT(session->LastRequestTicks(), before);
        EXPECT_TRUE(LockFreeForOtherThreads(*session));
    }
}

TEST_F(GUIEngineTest, GetGUIEngineHandsOutThisObjectAndSetGUIEngineIgnoresItsArguments) {
    StartListener();
    auto client = Client();
    const int engine = client->CreateInstance(GuiEngineId);
    EXPECT_EQ(client->GetGUIEngine(engine), "|self|id");
    EXPECT_EQ(client->SetGUIEngine(engine), "");
    EXPECT_EQ(registry.Count(), 1u);
}

TEST_F(GUIEngineTest, StopEndsEverySessionOfTheListener) {
    StartListener();
    auto client = Client();
    client->CreateInstance(GuiEngineId);
    client->CreateInstance(GuiEngineId);
    const std::weak_ptr<TServerUser> first = registry.Users()[0];
    ASSERT_EQ(registry.Count(), 2u);
    listener->Stop();
    EXPECT_EQ(registry.Count(), 0u);
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(listener->Port(), 0);
}

TEST_F(GUIEngineTest, TheIdleCloseEndsASessionWhileItsClientCallsOn) {
    // The idle check ends a session through its engine (its end event, then the object goes)
    // while the client's calls keep coming: each answers the live session, the ended one's
    // empty answer, or fails once the object is gone; the session is let go.
    StartListener();
    auto client = Client();
    const int engine = client->CreateInstance(GuiEngineId);
    ASSERT_EQ(registry.Count(), 1u);
    const std::weak_ptr<TServerUser> session = registry.Users()[0];
    client->ExecuteEvent(engine, "Client.OnClientInit", EncodeEventValues({}));
    std::atomic<bool> ending{false}, ended{false};
    std::atomic<int> live{0}, empty{0}, gone{0};
    std::thread calls([&] {
        for (int i = 0; gone.load() == 0 && empty.load() < 200; ++i) {
            const std::string title = "t" + std::to_string(i);
            const bool afterEnd = ended.load();
            try {
                const std::string answer = client->ExecuteEvent(
                    engine, "FMFrmMain_OnShow", EncodeEventValues({{"TITLE", title}}));
                if (answer == EmptyAnswer) {
                    ++empty;
                    continue;
                }
                EXPECT_FALSE(afterEnd) << title;
                EXPECT_EQ(ParseAnswer(answer)[0], (TOutputItem{"Caption", "[" + title + "]"}));
                ++live;
            } catch (const Exception&) {
                EXPECT_TRUE(ending.load()) << title;
                ++gone;
            }
        }
    });
    EXPECT_TRUE(WaitUntil([&] { return live.load() >= 20; }));
    {
        const std::shared_ptr<TServerUser> user = registry.Users()[0];
        ASSERT_TRUE(user->EndIdle);
        ending = true;
        user->EndIdle(*user, {TSessionEndReason::Idle}); // as the idle check does, holding it
    }
    ended = true;
    calls.join();
    EXPECT_EQ(gone.load(), 1);
    EXPECT_TRUE(WaitUntil([&] { return session.expired(); }));
    EXPECT_EQ(registry.Count(), 0u);
}

TEST_F(GUIEngineTest, APeerWithoutCodeSetNegotiationIsReadInTheLegacyCodePage) {
    StartListener();
    // GIOP 1.0 knows no code sets: this client sends and reads the bytes of its code page.
    TCorbaScriptedClient legacy(
        Corbaloc(), {"-ORBmaxGIOPVersion", "1.0", "-ORBnativeCharCodeSet", "ISO-8859-1"});
    const int engine = legacy.CreateInstance(GuiEngineId);
    legacy.ExecuteEvent(engine, "Client.OnClientInit", EncodeEventValues({}));
    const std::string answer = legacy.ExecuteEvent(engine, "FMFrmMain_OnShow",
                                                   EncodeEventValues({{"TITLE", "\x80 caf\xE9"}}));
    EXPECT_EQ(form.Journal(), std::vector<std::string>{"OnShow:€ café"});
    EXPECT_EQ(ParseAnswer(answer)[0], (TOutputItem{"Caption", "[\x80 caf\xE9]"}));
    // What the code page lacks arrives as "?" instead of failing the whole answer.
    {
        TServerUser& session = *registry.Users()[0];
        auto guard = session.Guard();
        session.SetUserHandler("Test_Snowman", [](TServerUser& user) {
            user.AddOutput("Caption", Variant(std::string("\xE2\x98\x83 \xE2\x82\xAC")));
        });
    }
    EXPECT_EQ(ParseAnswer(legacy.ExecuteEvent(engine, "Test_Snowman", EncodeEventValues({})))[0],
              (TOutputItem{"Caption", "? \x80"}));

    // A peer that negotiates gets UTF-8 as it is.
    form.Clear();
    auto modern = Client();
    const int other = modern->CreateInstance(GuiEngineId);
    modern->ExecuteEvent(other, "Client.OnClientInit", EncodeEventValues({}));
    const std::string utf8 =
        modern->ExecuteEvent(other, "FMFrmMain_OnShow", EncodeEventValues({{"TITLE", "€ café"}}));
    EXPECT_EQ(form.Journal(), std::vector<std::string>{"OnShow:€ café"});
    EXPECT_EQ(ParseAnswer(utf8)[0], (TOutputItem{"Caption", "[€ café]"}));
}

TEST_F(GUIEngineTest, FailuresAreLoggedAndTheCallAnswersWhatItHad) {
    StartListener();
    auto client = Client();
    const int engine = client->CreateInstance(GuiEngineId);
    client->ExecuteEvent(engine, "Client.OnClientInit", EncodeEventValues({}));
    registry.FailRemove = true;

    // The event ran; ending the session failed: the answer is the event's, the failure logged.
    const std::string answer =
        client->ExecuteEvent(engine, "Client.OnDestroy", EncodeEventValues({}));
    EXPECT_TRUE(ParseAnswer(answer).empty());
    EXPECT_NE(answer, "");
    EXPECT_NE(root.Read("log/eqir3-server.log")
                  .find(" L1 TGUIEngine_impl.ExecuteEvent Error:  EventName  Client.OnDestroy  "
                        "\nlist locked\n"),
              std::string::npos);

    // Ending the object ends the session it still holds; that failure is logged the same way.
    EXPECT_EQ(client->TerminateUser(registry.Users()[0]->UserID), "");
    EXPECT_TRUE(test::WaitUntil([&] {
        return root.Read("log/eqir3-server.log")
                   .find(" L1 TGUIEngine_impl.Destroy Error: \nlist locked\n") !=
               std::string::npos;
    }));
    registry.FailRemove = false;
}

TEST_F(GUIEngineTest, EnginesOfTwoClientsRunSideBySideWhileOneClientDies) {
    StartListener();
    auto steady = Client();
    auto doomed = Client();
    const int a = steady->CreateInstance(GuiEngineId);
    const int b = doomed->CreateInstance(GuiEngineId);
    steady->ExecuteEvent(a, "Client.OnClientInit", EncodeEventValues({}));
    doomed->ExecuteEvent(b, "Client.OnClientInit", EncodeEventValues({}));
    const std::string steadyId = registry.Users()[0]->UserID;

    std::vector<std::string> steadyAnswers;
    std::thread other([&] {
        for (int i = 0; i < 20; ++i)
            doomed->ExecuteEvent(b, "FMFrmMain_OnShow",
                                 EncodeEventValues({{"TITLE", "b" + std::to_string(i)}}));
        doomed->Kill();
    });
    for (int i = 0; i < 60; ++i)
        steadyAnswers.push_back(steady->ExecuteEvent(
            a, "FMFrmMain_OnShow", EncodeEventValues({{"TITLE", "a" + std::to_string(i)}})));
    other.join();

    for (int i = 0; i < 60; ++i)
        EXPECT_EQ(ParseAnswer(steadyAnswers[static_cast<std::size_t>(i)])[0],
                  (TOutputItem{"Caption", "[a" + std::to_string(i) + "]"}));
    ASSERT_TRUE(test::WaitUntil([&] { return registry.Count() == 1; }));
    EXPECT_EQ(registry.Users()[0]->UserID, steadyId);
}

/// A session list that runs `OnRemove` as a session is taken off it (the end event's step
/// after the event, outside the session's lock).
class TRemovalHookRegistry : public TFakeUserRegistry {
public:
    using TFakeUserRegistry::TFakeUserRegistry;
    void RemoveUser(TServerUser& user) override {
        if (OnRemove)
            OnRemove();
        TFakeUserRegistry::RemoveUser(user);
    }
    std::function<void()> OnRemove;
};

/// The text of a string the engine handed out, which is freed here.
std::string TakeEngineString(char* text) {
    std::string out = text ? text : "";
    CORBA::string_free(text);
    return out;
}

/// Started while the end event takes the session off the list: a third thread holds the
/// session's lock, and another call of the engine, which found the session, waits for it.
struct TCallWaitingAtTheEnd {
    TCallWaitingAtTheEnd(TServerUser* session, TGUIEngine_impl* servant) : raw(session), engine(servant) {}
    ~TCallWaitingAtTheEnd() { Finish(); }

    void Start() {
        holder = std::thread([this] {
            raw->Lock();
            held = true;
            WaitUntil([this] { return release.load(); });
            raw->Unlock();
        });
        ASSERT_TRUE(WaitUntil([this] { return held.load(); }));
        // The waiting call is seen by its note, which it makes before the lock: only a
        // session with a user counts a request that is no event.
        raw->IsLoggedIn = true;
        const std::int64_t before = raw->LastRequestTicks();
        waiting = std::thread([this] { answer = TakeEngineString(engine->GetFile("a.xml", "FILE", "")); });
        ASSERT_TRUE(WaitUntil([this, before] { return raw->LastRequestTicks() != before; }));
    }
    /// Lets the lock go; the waiting call's answer.
    std::string Finish() {
        release = true;
        if (holder.joinable())
            holder.join();
        if (waiting.joinable())
            waiting.join();
        return answer;
    }

    TServerUser* raw;
    TGUIEngine_impl* engine;
    std::atomic<bool> held{false}, release{false};
    std::thread holder, waiting;
    std::string answer;
};

TEST_F(GUIEngineTest, ASessionEndedWhileAnotherCallOfItsEngineRunsLivesUntilThatCallIsDone) {
    TRemovalHookRegistry sessions(host);
    auto* servant = new TGUIEngine_impl(&sessions, &serverLog, nullptr);
    PortableServer::ServantBase_var owner = servant;
    ASSERT_EQ(sessions.Count(), 1u);
    TServerUser* const raw = sessions.Users()[0].get();
    const std::weak_ptr<TServerUser> session = sessions.Users()[0];
    const auto event = [&](const char* name, const char* title) {
        return TakeEngineString(servant->ExecuteEvent("", "", "", name,
                                                      EncodeEventValues({{"TITLE", title}}).c_str()));
    };
    event("Client.OnClientInit", "");
    const std::string liveAnswer = TakeEngineString(servant->GetFile("a.xml", "FILE", ""));

    // As the end event takes the session off the list, another call of the engine has found
    // the session and waits for its lock, held by a third thread.
    TCallWaitingAtTheEnd waiting(raw, servant);
    sessions.OnRemove = [&] { waiting.Start(); };
    event("Client.OnDestroy", "");
    sessions.OnRemove = nullptr;
    // The end event has answered; the waiting call still has the session.
    EXPECT_EQ(sessions.Count(), 0u);
    EXPECT_FALSE(session.expired());
    EXPECT_EQ(servant->User(), nullptr);
    // A call that starts now finds no session, and does not hold the ended one.
    EXPECT_EQ(event("FMFrmMain_OnShow", "late"), std::string(EmptyAnswer));
    EXPECT_EQ(waiting.Finish(), liveAnswer);
    // The last call running on it has let the session go.
    EXPECT_TRUE(session.expired());
    EXPECT_EQ(TakeEngineString(servant->GetFile("a.xml", "FILE", "")), "");
}

TEST_F(GUIEngineTest, CallsOfOneEngineFromManyThreadsMeetItsEndSafely) {
    // Threads call the engine while one ends its session: each answer is the live session's
    // or, after the end, the empty one; the session goes once every call is done.
    auto* servant = new TGUIEngine_impl(&registry, &serverLog, nullptr);
    PortableServer::ServantBase_var owner = servant;
    const std::weak_ptr<TServerUser> session = registry.Users()[0];
    TakeEngineString(servant->ExecuteEvent("", "", "", "Client.OnClientInit",
                                           EncodeEventValues({}).c_str()));
    constexpr int kThreads = 8, kCalls = 200;
    std::atomic<int> started{0};
    std::atomic<bool> ended{false};
    std::vector<std::vector<std::pair<bool, std::string>>> answers(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            ++started;
            for (int i = 0; i < kCalls; ++i) {
                const bool afterEnd = ended.load();
                const std::string title = std::to_string(t) + "." + std::to_string(i);
                answers[static_cast<std::size_t>(t)].emplace_back(
                    afterEnd, TakeEngineString(servant->ExecuteEvent(
                                  "", "", "", "FMFrmMain_OnShow",
                                  EncodeEventValues({{"TITLE", title}}).c_str())));
            }
        });
    ASSERT_TRUE(WaitUntil([&] { return started.load() == kThreads; }));
    TakeEngineString(servant->ExecuteEvent("", "", "", "Client.OnDestroy",
                                           EncodeEventValues({}).c_str()));
    ended = true;
    for (std::thread& thread : threads)
        thread.join();
    int live = 0, empty = 0;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kCalls; ++i) {
            const auto& [afterEnd, answer] = answers[static_cast<std::size_t>(t)][static_cast<std::size_t>(i)];
            if (answer == EmptyAnswer) {
                ++empty;
                continue;
            }
            ++live;
            EXPECT_FALSE(afterEnd) << t << "." << i; // no session answers after its end
            const std::string title = std::to_string(t) + "." + std::to_string(i);
            EXPECT_EQ(ParseAnswer(answer)[0], (TOutputItem{"Caption", "[" + title + "]"}));
        }
    }
    EXPECT_EQ(live + empty, kThreads * kCalls);
    EXPECT_TRUE(session.expired());
    EXPECT_EQ(registry.Count(), 0u);
}

TEST_F(GUIEngineTest, ACallDoneJustBeforeTheEndNeverLetsGoOfASessionALaterCallStillHas) {
    // Rounds: one thread calls the engine without pause, so a call of it is often finishing as
    // the end event starts; meanwhile a call that found the session waits at its lock. Whatever
    // the finishing call saw of the count and of the end, the session outlives the waiting call.
    for (int round = 0; round < 40; ++round) {
        TRemovalHookRegistry sessions(host);
        auto* servant = new TGUIEngine_impl(&sessions, &serverLog, nullptr);
        PortableServer::ServantBase_var owner = servant;
        TServerUser* const raw = sessions.Users()[0].get();
        const std::weak_ptr<TServerUser> session = sessions.Users()[0];
        const std::string liveAnswer = TakeEngineString(servant->GetFile("a.xml", "FILE", ""));
        // The busy thread's events note their request only under the session's lock, so the
        // waiting call below is seen by its own note; they stop while the end is taken.
        std::atomic<bool> stop{false}, quiet{false}, busyInCall{false};
        std::thread busy([&] {
            while (!stop.load()) {
                if (quiet.load()) {
                    std::this_thread::yield();
                    continue;
                }
                busyInCall = true;
                TakeEngineString(servant->ExecuteEvent("", "", "", "FMFrmMain_OnShow",
                                                       EncodeEventValues({}).c_str()));
                busyInCall = false;
            }
        });
        TCallWaitingAtTheEnd waiting(raw, servant);
        sessions.OnRemove = [&] {
            quiet = true;
            waiting.Start();
        };
        TakeEngineString(servant->ExecuteEvent("", "", "", "Client.OnDestroy",
                                               EncodeEventValues({}).c_str()));
        sessions.OnRemove = nullptr;
        // The busy thread's last call is over (unless it, too, waits at the lock: then it
        // holds the session itself).
        WaitUntil([&] { return !busyInCall.load(); }, std::chrono::milliseconds(200));
        EXPECT_FALSE(session.expired()) << "round " << round;
        const std::string waitingAnswer = waiting.Finish();
        stop = true;
        busy.join();
        EXPECT_EQ(waitingAnswer, liveAnswer) << "round " << round;
        EXPECT_TRUE(session.expired()) << "round " << round;
        if (HasFailure())
            break;
    }
}

TEST_F(GUIEngineTest, TwoEndEventsAtOnceAmongManyCallsEndTheSessionOnce) {
    // Rounds: two end events arrive together while eight threads call the engine; the session
    // ends once, no call answers live after both ends have answered, and it is let go.
    for (int round = 0; round < 20; ++round) {
        auto* servant = new TGUIEngine_impl(&registry, &serverLog, nullptr);
        PortableServer::ServantBase_var owner = servant;
        const std::weak_ptr<TServerUser> session = registry.Users()[0];
        TakeEngineString(servant->ExecuteEvent("", "", "", "Client.OnClientInit",
                                               EncodeEventValues({}).c_str()));
        std::atomic<int> started{0}, endsDone{0};
        std::atomic<bool> go{false};
        std::vector<std::thread> threads;
        std::atomic<int> liveAfterEnd{0};
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                ++started;
                for (int i = 0; i < 50; ++i) {
                    const bool afterEnd = endsDone.load() == 2;
                    const std::string answer = TakeEngineString(servant->ExecuteEvent(
                        "", "", "", "FMFrmMain_OnShow", EncodeEventValues({}).c_str()));
                    if (afterEnd && answer != EmptyAnswer)
                        ++liveAfterEnd;
                }
            });
        for (int e = 0; e < 2; ++e)
            threads.emplace_back([&] {
                ++started;
                WaitUntil([&] { return go.load(); });
                TakeEngineString(servant->ExecuteEvent("", "", "", "Client.OnDestroy",
                                                       EncodeEventValues({}).c_str()));
                ++endsDone;
            });
        ASSERT_TRUE(WaitUntil([&] { return started.load() == 10; }));
        go = true;
        for (std::thread& thread : threads)
            thread.join();
        EXPECT_EQ(liveAfterEnd.load(), 0) << "round " << round;
        EXPECT_TRUE(session.expired()) << "round " << round;
        EXPECT_EQ(registry.Count(), 0u) << "round " << round;
        EXPECT_EQ(servant->User(), nullptr);
        if (HasFailure())
            break;
    }
}

TEST_F(GUIEngineTest, FilesMessagesAndCommandsReachTheSession) {
    StartListener();
    auto client = Client();
    const int engine = client->CreateInstance(GuiEngineId);
    client->ExecuteEvent(engine, "Client.OnClientInit", EncodeEventValues({}));
    const auto user = registry.Users()[0];
    std::string tempDir;
    {
        auto guard = user->Guard();
        tempDir = user->TempDir;
    }
    const std::string bytes("up\0load \xFF", 9);
    const std::string data = EncodeStringBase64(bytes);

    EXPECT_EQ(client->SetFile(engine, data, "FILE", tempDir + "up.bin"), "Ok");
    EXPECT_EQ(ReadFile(tempDir + "up.bin"), bytes);
    EXPECT_EQ(client->GetFile(engine, "up.bin", "FILE", tempDir + "up.bin"), data);
    // Outside the session's folder nothing is stored or sent.
    EXPECT_EQ(client->SetFile(engine, data, "FILE", root.File("log/up.bin")), "snil");
    EXPECT_FALSE(std::ifstream(root.File("log/up.bin")).good());
    EXPECT_EQ(client->GetFile(engine, "passwd", "FILE", "/etc/passwd"), "snil");

    EXPECT_EQ(client->CommandGUIEngine(engine, "FM", "localid=7", "1", "InitStr"), "");
    {
        auto guard = user->Guard();
        EXPECT_EQ(user->LocalID, 7);
    }
    EXPECT_EQ(client->OnMessage(engine, "CLIENTERROR", "boom"), "");
}

// A file goes over CORBA as large as over SOAP once the engine has a login; a request past its
// bound (before a login the broker's old one) is answered with the box naming the bound, its
// rest read and dropped, and the engine goes on on the same connection.
TEST_F(GUIEngineTest, FilesAsLargeAsOverSoapGoOverCorbaAndOnePastItsBoundGetsTheBox) {
    StartListener();
    // The engine's broker may send such messages.
    TCorbaScriptedClient client(
        Corbaloc(), {"-ORBnativeCharCodeSet", "UTF-8", "-ORBgiopMaxMsgSize", "300000000"});
    const int engine = client.CreateInstance(GuiEngineId);
    client.ExecuteEvent(engine, "Client.OnClientInit", EncodeEventValues({}));
    const auto user = registry.Users()[0];
    std::string tempDir;
    {
        auto guard = user->Guard();
        tempDir = user->TempDir;
    }
    const std::string file = tempDir + "big.bin";
    struct Case {
        const char* Name;
        bool LoggedIn;
        std::size_t Bytes;
        const char* Answer; // empty: stored whole
    };
    const Case cases[] = {
        {"10 MB with a login", true, std::size_t{10} << 20, ""},
        {"3 MB before a login", false, std::size_t{3} << 20,
         "CORBA error: The message is larger than 2048 KB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        user->IsLoggedIn = c.LoggedIn;
        std::string bytes(c.Bytes, '\0');
        for (std::size_t i = 0; i < bytes.size(); i += 4096)
            bytes[i] = static_cast<char>(i / 4096 + 1);
        const std::string data = EncodeStringBase64(bytes);
        const std::string answer = client.SetFile(engine, data, "FILE", file);
        if (*c.Answer == '\0') {
            EXPECT_EQ(answer, "Ok");
            EXPECT_TRUE(ReadFile(file) == bytes);
            EXPECT_TRUE(client.GetFile(engine, "big.bin", "FILE", file) == data);
        } else {
            EXPECT_EQ(answer, c.Answer);
            EXPECT_FALSE(std::ifstream(file).good());
        }
        std::remove(file.c_str());
        EXPECT_NO_THROW(client.ExecuteEvent(engine, "Client.OnClientIdle", EncodeEventValues({})));
    }
    // Past the bound with a login: read on and dropped, nothing of it kept.
    user->IsLoggedIn = true;
    EXPECT_EQ(client.SetFileFilled(engine, (std::size_t{128} << 20) + 1, 'A', "FILE", file),
              "CORBA error: The message is larger than 131072 KB");
    EXPECT_FALSE(std::ifstream(file).good());
    EXPECT_NO_THROW(client.ExecuteEvent(engine, "Client.OnClientIdle", EncodeEventValues({})));
    EXPECT_EQ(registry.Count(), 1u);
}

/// A session whose engine commands fail.
class FailingCommandUser : public TServerUser {
public:
    using TServerUser::TServerUser;
    std::string ICommandGUIEngine(const std::string&, const std::string&, const std::string&,
                                  const std::string& command) override {
        throw Exception("no engine for " + command);
    }
};

TEST_F(GUIEngineTest, AFailingCommandIsLoggedWithItsNameAndAnswersEmpty) {
    registry.Make = [](TSessionHost& h) { return std::make_shared<FailingCommandUser>(&h); };
    StartListener();
    auto client = Client();
    const int engine = client->CreateInstance(GuiEngineId);
    EXPECT_EQ(client->CommandGUIEngine(engine, "FM", "a=1", "7", "Refresh"), "");
    EXPECT_NE(root.Read("log/eqir3-server.log")
                  .find(" L1 TGUIEngine_impl.CommandGUIEngine Error:  Command  Refresh  \nno "
                        "engine for Refresh\n"),
              std::string::npos);
}

/// An exception class of the kind an engine's library throws: not derived from std::exception.
struct EngineOwnFailure {};

/// A session whose engine command "FAIL" fails with a class no handler knows.
class OwnFailureCommandUser : public TServerUser {
public:
    using TServerUser::TServerUser;
    std::string ICommandGUIEngine(const std::string& engineName, const std::string& paramString,
                                  const std::string& idEngine,
                                  const std::string& command) override {
        if (command == "FAIL")
            throw EngineOwnFailure();
        return TServerUser::ICommandGUIEngine(engineName, paramString, idEngine, command);
    }
};

/// Failures the broker's interceptors meet, as the test plans them: at the next accept, at the
/// next request.
std::atomic<int> g_failAccepts{0}, g_failRequests{0};

void FailPlannedPeer(std::string_view point) {
    std::atomic<int>& planned = point == "accept" ? g_failAccepts : g_failRequests;
    for (int left = planned.load(); left > 0;)
        if (planned.compare_exchange_weak(left, left - 1))
            throw std::bad_alloc();
}

// A failure that no handler takes inside a remote call (no memory as the broker's interceptor
// notes the request or judges a new connection, an engine's own exception in the session)
// fails that call or connection alone: the client gets the broker's exception, the server log
// names the failure, and the next call is answered.
TEST_F(GUIEngineTest, AFailureNoHandlerTookFailsOnlyItsCallAndTheNextIsAnswered) {
    registry.Make = [](TSessionHost& h) { return std::make_shared<OwnFailureCommandUser>(&h); };
    SetUncaughtSink([this](std::string_view line) { serverLog.Log(1, line); });
    SetCorbaPeerHookForTests(FailPlannedPeer);
    StartListener();
    auto client = Client();
    const int engine = client->CreateInstance(GuiEngineId);
    ASSERT_NE(engine, -1);
    struct Case {
        const char* Name;
        std::function<void()> Plan;
        const char* Command;
        const char* Raised;
        const char* Logged;
    };
    const Case cases[] = {
        {"no memory noting the request's peer", [] { g_failRequests = 1; }, "InitStr",
         "NO_MEMORY", " L1 CORBA: a request refused: std::bad_alloc"},
        {"the engine's own exception in the session", [] {}, "FAIL", "INTERNAL",
         " L1 TGUIEngine_impl.CommandGUIEngine: "
         "eqir::test::(anonymous namespace)::EngineOwnFailure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        c.Plan();
        try {
            client->CommandGUIEngine(engine, "FM", "localid=7", "1", c.Command);
            ADD_FAILURE() << "the call was answered";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.Raised), std::string::npos) << e.what();
        }
        EXPECT_EQ(client->CommandGUIEngine(engine, "FM", "localid=7", "1", "InitStr"), "");
        EXPECT_NE(root.Read("log/eqir3-server.log").find(c.Logged), std::string::npos)
            << root.Read("log/eqir3-server.log");
    }
    // A connection the broker could not judge is refused; the next one is served.
    g_failAccepts = 1;
    EXPECT_THROW(Client()->CreateInstance(GuiEngineId), Exception);
    EXPECT_EQ(g_failAccepts.load(), 0);
    EXPECT_NE(root.Read("log/eqir3-server.log")
                  .find(" L1 CORBA: a connection refused: std::bad_alloc"),
              std::string::npos);
    EXPECT_NE(Client()->CreateInstance(GuiEngineId), -1);
    SetCorbaPeerHookForTests(nullptr);
    SetUncaughtSink(nullptr);
}

} // namespace
} // namespace eqir::test
