/*
 * Tests how a session routes a client event to handlers. Handlers set on the session come before
 * screen handlers, and screens are searched in the order they were added. Names are matched
 * without regard to case, except that before login only the exact "Client.OnClientInit" passes.
 * "DLS_" events go to the session's grids, and a few fixed client events go to host hooks or
 * change session state. Each event runs under the session's re-entrant lock, which the tests check
 * is released on every path or kept when the caller holds it. The answer holds only the output
 * written during that event. The recording screen and grid write into the fixture's journal, which
 * Run clears and returns per event.
 */
#include "session_fixture.h"

#include "platform/exception.h"
#include "server/grid/data_list_server_base.h"
#include "support/session_lock.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace eqir::test {
namespace {

/// A screen whose handlers record "<screen>:<event>" in a shared journal.
class RecordingForm : public TServerForm {
public:
    // One handler per listed name, each pushing "<screen>:<name>". The names are string literals,
    // so the captured pointers stay valid. The journal is the fixture's member and outlives every
    // event run.
    RecordingForm(std::string name, std::vector<std::string>& journal,
                  std::initializer_list<const char*> events)
        : name_(std::move(name)) {
        for (const char* e : events)
            RegisterHandler(
                e, [this, &journal, e](TServerUser&) { journal.push_back(name_ + ":" + e); });
    }

private:
    std::string name_;
};

/// A grid server that records the grid events it gets.
class RecordingGrid : public TDataListServerBase {
public:
    RecordingGrid(std::string name, std::vector<std::string>& journal)
        : name_(std::move(name)), journal_(journal) {}
    // Records "<grid>/<event>", where the event is the part of the name after the grid's name,
    // possibly empty.
    void HandleGridEvent(TServerUser&, std::string_view gridEvent) override {
        journal_.push_back(name_ + "/" + std::string(gridEvent));
    }

private:
    std::string name_;
    std::vector<std::string>& journal_;
};

class DispatchTest : public SessionFixture {
protected:
    // A is added before B, so names both register ("E2", and "e3" against "E3") resolve to A. A
    // also registers a fixed event, a grid-shaped name and Client.OnHelp to show which of them
    // screens can take.
    DispatchTest() {
        host.AddScreen(std::make_unique<RecordingForm>(
            "A", journal,
            std::initializer_list<const char*>{"E1", "E2", "e3", "Client.OnHelp",
                                               "Client.OnDestroy", "DLS_x_y"}));
        host.AddScreen(std::make_unique<RecordingForm>(
            "B", journal, std::initializer_list<const char*>{"E2", "E3", "E4"}));
        host.OnClientInit = [this](TServerUser&) { journal.push_back("host:ClientInit"); };
        host.OnClientMessage = [this](TServerUser&) { journal.push_back("host:ClientMessage"); };
        user = NewSession();
        // Shadows A's "E1" for this session until it is removed.
        user->SetUserHandler("E1", [this](TServerUser&) { journal.push_back("session:E1"); });
    }

    /// Runs the event and returns what ran.
    std::vector<std::string> Run(const std::string& event) {
        // Cleared first so each result lists only the handlers run by this one event.
        journal.clear();
        TScriptedClient(*user).Send(event);
        return journal;
    }

    std::vector<std::string> journal;
    std::unique_ptr<TServerUser> user;
};

using Ran = std::vector<std::string>;

// Case-insensitive lookup with the session first: "e1" runs the session's E1. "E3" runs A's "e3"
// because A comes before B. "e4" reaches B only because A lacks it. Client.OnDestroy reaches A,
// while Client.OnHelp runs no screen handler although A registers it.
TEST_F(DispatchTest, SessionHandlersComeBeforeScreensAndEarlierScreensBeforeLater) {
    user->IsLoggedIn = true;
    const struct {
        const char* event;
        Ran ran;
    } cases[] = {
        {"E1", {"session:E1"}},
        {"e1", {"session:E1"}},
        {"E2", {"A:E2"}},
        {"E3", {"A:e3"}},
        {"e4", {"B:E4"}},
        {"E5", {}},
        {"Client.OnDestroy", {"A:Client.OnDestroy"}},
        {"Client.OnHelp", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Run(c.event), c.ran) << c.event;
}

// A second registration on a screen under another letter case is ignored, while a session handler
// is replaced even across case. Removing it lets A's handler show through, and removing a name
// never set does nothing.
TEST_F(DispatchTest, AScreenKeepsItsFirstRegistrationAndTheSessionItsLast) {
    user->IsLoggedIn = true;
    auto& extra = host.AddScreen(std::make_unique<TServerForm>());
    extra.RegisterHandler("E9", [this](TServerUser&) { journal.push_back("first"); });
    extra.RegisterHandler("e9", [this](TServerUser&) { journal.push_back("second"); });
    EXPECT_EQ(Run("E9"), Ran{"first"});

    user->SetUserHandler("e1", [this](TServerUser&) { journal.push_back("session:new"); });
    EXPECT_EQ(Run("E1"), Ran{"session:new"});
    user->RemoveUserHandler("E1");
    EXPECT_EQ(Run("E1"), Ran{"A:E1"});
    user->RemoveUserHandler("never-registered");
}

// Before login only the start-up event in its exact case runs; every other name, including screen,
// session and grid events, runs nothing and changes neither login nor closing. The last event is
// still recorded in CurrentEvent although it was dropped.
TEST_F(DispatchTest, BeforeLoginOnlyTheStartUpEventsPassAndOnlyInTheirExactCase) {
    const struct {
        const char* event;
        Ran ran;
    } cases[] = {
        {"Client.OnClientInit", {"host:ClientInit"}},
        {"client.onclientinit", {}},
        {"CLIENT.ONCLIENTINIT", {}},
        {"Client.OnMessage", {}},
        {"Client.OnClientDone", {}},
        {"E1", {}},
        {"E2", {}},
        {"DLS_x_y", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Run(c.event), c.ran) << c.event;
        EXPECT_FALSE(user->IsLoggedIn) << c.event;
        EXPECT_FALSE(user->IsClosing) << c.event;
    }
    EXPECT_EQ(user->CurrentEvent, "DLS_x_y");
}

// Once logged in, the fixed events match in any case: start-up and message go to the host hooks,
// idle runs nothing, and done marks the session closing and logs the logout to the server log.
TEST_F(DispatchTest, AfterLoginTheFixedEventsMatchInAnyCase) {
    user->IsLoggedIn = true;
    EXPECT_EQ(Run("client.onclientinit"), Ran{"host:ClientInit"});
    EXPECT_EQ(Run("CLIENT.ONMESSAGE"), Ran{"host:ClientMessage"});
    EXPECT_EQ(Run("client.onclientidle"), Ran{});
    EXPECT_FALSE(user->IsClosing);
    EXPECT_EQ(Run("client.ONCLIENTDONE"), Ran{});
    EXPECT_TRUE(user->IsClosing);
    const auto server = host.ServerLog();
    ASSERT_FALSE(server.empty());
    EXPECT_EQ(server.back(), "L0 UID = " + user->UserID + " Logged out");
}

// A non-loopback peer is refused and logged to the server log, and no session log file appears. A
// loopback peer is logged in, and the login entry is the first line of the session's own log.
TEST_F(DispatchTest, PMSCommandLogsInOnlyATrustedPeer) {
    TScriptedClient remote(*user, "192.0.2.7");
    remote.Send("Client.OnPMSCommand");
    EXPECT_FALSE(user->IsLoggedIn);
    // Without a login the line goes to the server's log: the session has no file of its own.
    const auto server = host.ServerLog();
    ASSERT_FALSE(server.empty());
    EXPECT_EQ(server.back(), "L1 UID: " + user->UserID +
                                 " Client.OnPMSCommand refused from peer \"192.0.2.7\"");
    EXPECT_FALSE(std::filesystem::exists(user->GetLogFileName()));
    TScriptedClient local(*user, "127.0.0.1");
    local.Send("Client.OnPMSCommand");
    EXPECT_TRUE(user->IsLoggedIn);
    // The login starts the session's own log.
    const auto own = SessionLogOf(*user);
    ASSERT_FALSE(own.empty());
    EXPECT_TRUE(own.front().starts_with("L1 UID = " + user->UserID + " Logged in \n\nUser"))
        << own.front();
}

// The grid name lies between the "DLS_" prefix, matched in any case, and the last underscore, and
// is itself matched in any case. For example, "DLS_grid_x_OnSort" splits into grid "grid_x" and
// event "OnSort", and "DLS_grid_x_" gives an empty event. Names without a registered grid, or with
// no underscore after it, run nothing, not even a session handler of the same name.
TEST_F(DispatchTest, GridEventsGoOnlyToTheSessionsDataListsSplitAtTheLastUnderscore) {
    user->IsLoggedIn = true;
    RecordingGrid addr("ddgAddr", journal), gridX("grid_x", journal);
    user->AddDataList("ddgAddr", addr);
    user->AddDataList("grid_x", gridX);
    user->SetUserHandler("DLS_nolist_OnSort", [this](TServerUser&) { journal.push_back("h"); });
    const struct {
        const char* event;
        Ran ran;
    } cases[] = {
        {"DLS_ddgAddr_OnGetData", {"ddgAddr/OnGetData"}},
        {"dls_DDGADDR_OnSort", {"ddgAddr/OnSort"}},
        {"DLS_grid_x_OnSort", {"grid_x/OnSort"}},
        {"DLS_grid_x_", {"grid_x/"}},
        {"DLS_nolist_OnSort", {}},
        {"DLS_x_y", {}},
        {"DLS_ddgAddr", {}},
        {"DLS_", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Run(c.event), c.ran) << c.event;
    // Removal matches the grid name in any case as well.
    user->RemoveDataList("DDGADDR");
    EXPECT_EQ(Run("DLS_ddgAddr_OnGetData"), Ran{});
}

// Output written before the exception is still answered, false serialised as "0". The error is
// logged once with the event's name, and the next event starts with empty output.
TEST_F(DispatchTest, AFailingHandlerStillAnswersTheOutputWrittenBeforeItAndIsLoggedOnce) {
    user->IsLoggedIn = true;
    user->SetUserHandler("Fail", [](TServerUser& u) {
        u.AddOutput("lbl.Caption", "one");
        u.AddOutput("btn.Enabled", false);
        throw Exception("boom");
    });
    TScriptedClient client(*user);
    EXPECT_EQ(client.Send("Fail"),
              (std::vector<TOutputItem>{{"lbl.Caption", "one"}, {"btn.Enabled", "0"}}));
    EXPECT_EQ(DefaultLog(),
              (std::vector<std::string>{"L1 An error occured in TServerUser.ExecuteEvent "
                                        "(ExecuteProcedure(Fail)). Message: boom \n"}));
    // The next event starts from an empty OUTPUT.
    EXPECT_TRUE(client.Send("E5").empty());
}

// EAbort ends the handler silently: earlier output is answered and nothing is logged.
TEST_F(DispatchTest, TheSilentAbortAnswersTheOutputAndLogsNothing) {
    user->IsLoggedIn = true;
    user->SetUserHandler("Abort", [](TServerUser& u) {
        u.AddOutput("lbl.Caption", "one");
        throw EAbort("stop");
    });
    TScriptedClient client(*user);
    EXPECT_EQ(client.Send("Abort"), (std::vector<TOutputItem>{{"lbl.Caption", "one"}}));
    EXPECT_TRUE(DefaultLog().empty());
}

// Each path must leave the lock free for other threads: a standard exception, a thrown
// non-exception value, truncated input, an unknown event and an empty name. The second log line
// belongs to the thrown 42, which is reported as "Unknown exception".
TEST_F(DispatchTest, TheLockIsReleasedOnEveryPath) {
    user->IsLoggedIn = true;
    user->SetUserHandler("Std", [](TServerUser&) { throw std::runtime_error("std"); });
    user->SetUserHandler("Other", [](TServerUser&) { throw 42; });
    user->SetUserHandler("Input", [](TServerUser&) {});
    const struct {
        const char* event;
        const char* values;
    } cases[] = {{"Std", ""}, {"Other", ""}, {"Input", "{\r\n;\r\nA"}, {"Unknown", ""}, {"", ""}};
    for (const auto& c : cases) {
        user->IExecuteEvent("", "", "", c.event, c.values);
        EXPECT_TRUE(LockFreeForOtherThreads(*user)) << c.event;
    }
    const auto log = DefaultLog();
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1], "L1 An error occured in TServerUser.ExecuteEvent (ExecuteProcedure(Other)). "
                      "Message: Unknown exception \n");
}

// DispatchEvent runs the inner event within the outer one, so both write into one answer.
// CurrentEvent stays "Inner" after it returns, and re-locking from the same thread does not block.
TEST_F(DispatchTest, ChainedEventsRunInsideTheCurrentOneAndJoinItsAnswer) {
    user->IsLoggedIn = true;
    user->SetUserHandler("Outer", [](TServerUser& u) {
        u.AddOutput("o1", 1);
        u.DispatchEvent("Inner");
        u.AddOutput("o2", u.CurrentEvent);
    });
    user->SetUserHandler("Inner", [](TServerUser& u) {
        auto again = u.Guard(); // the session's lock is re-entrant on its own thread
        u.AddOutput("i1", u.CurrentEvent);
    });
    EXPECT_EQ(TScriptedClient(*user).Send("Outer"),
              (std::vector<TOutputItem>{{"o1", "1"}, {"i1", "Inner"}, {"o2", "Inner"}}));
}

// Removing the running handler does not cut it short; its output still arrives, and the next send
// finds no handler.
TEST_F(DispatchTest, AHandlerMayRemoveOrReplaceItselfWhileItRuns) {
    user->IsLoggedIn = true;
    user->SetUserHandler("Once", [](TServerUser& u) {
        const std::string marker = "still alive";
        u.RemoveUserHandler("Once");
        u.AddOutput("m", marker);
    });
    EXPECT_EQ(TScriptedClient(*user).Send("Once"),
              (std::vector<TOutputItem>{{"m", "still alive"}}));
    EXPECT_TRUE(TScriptedClient(*user).Send("Once").empty());
}

TEST_F(DispatchTest, AnUnknownEventChangesNothingAndAnswersTheEmptyOutput) {
    user->IsLoggedIn = true;
    user->SetInput("KEEP", "x");
    // The input values are read and an unknown event answers just the empty output
    // "{\r\n;\r\n}\r\n".
    EXPECT_EQ(TScriptedClient(*user).SendRaw("NoSuchEvent", "{\r\n;\r\nA\r\n1\r\n;\r\n}"),
              "{\r\n;\r\n}\r\n");
    EXPECT_TRUE(user->IsLoggedIn);
    EXPECT_FALSE(user->IsClosing);
    EXPECT_TRUE(DefaultLog().empty());
}

TEST_F(DispatchTest, EachAnswerHoldsItsOwnOutputOnlyWhateverTheSessionAnsweredBefore) {
    user->IsLoggedIn = true;
    user->SetUserHandler("Three", [](TServerUser& u) {
        u.AddOutput("a", 1);
        u.AddOutput("b", 2);
        u.AddOutput("c", 3);
    });
    user->SetUserHandler("One", [](TServerUser& u) { u.AddOutput("x", "y"); });
    // An event of the same session run by a handler answers first; the outer one after it.
    user->SetUserHandler("Nested", [](TServerUser& u) {
        u.AddOutput("inner", u.IExecuteEvent("", "", "", "Three", "", "192.0.2.9"));
        u.AddOutput("peer", u.PeerAddress());
    });
    // Each item is "name\r\nvalue\r\n;\r\n" inside "{\r\n;\r\n" and "}\r\n", e.g. a, b and c with
    // 1, 2 and 3.
    const std::string three = "{\r\n;\r\na\r\n1\r\n;\r\nb\r\n2\r\n;\r\nc\r\n3\r\n;\r\n}\r\n";
    const struct {
        const char* event;
        std::string answer;
    } cases[] = {
        {"Three", three},
        {"One", "{\r\n;\r\nx\r\ny\r\n;\r\n}\r\n"},
        {"Unknown", "{\r\n;\r\n}\r\n"},
        {"Three", three},
        {"Nested", "{\r\n;\r\ninner\r\n{||;||a||1||;||b||2||;||c||3||;||}||\r\n;\r\npeer\r\n"
                   "198.51.100.4\r\n;\r\n}\r\n"},
        {"One", "{\r\n;\r\nx\r\ny\r\n;\r\n}\r\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(user->IExecuteEvent("", "", "", c.event, "", "198.51.100.4"), c.answer)
            << c.event;
    EXPECT_EQ(user->PeerAddress(), ""); // restored after the last event
}

// The held form must answer exactly as the plain form does in a second session with the same
// handlers, and it must keep the caller's hold afterwards. The cases cover CRLF values, missing
// and truncated input, a throwing handler, the peer, an unknown event and an empty name.
TEST_F(DispatchTest, AnEventUnderTheTransportsHoldAnswersAsAloneAndTheHoldStays) {
    // The same handlers in both sessions: the held form's answers are compared with the plain
    // form's in a second session.
    const auto installHandlers = [](TServerUser& session) {
        session.SetUserHandler("Three", [](TServerUser& u) {
            u.AddOutput("a", 1);
            u.AddOutput("b", "x\r\ny");
        });
        session.SetUserHandler("Echo", [](TServerUser& u) { u.AddOutput("v", u.GetInputStr("V")); });
        session.SetUserHandler("Throws", [](TServerUser& u) {
            u.AddOutput("before", 1);
            throw std::runtime_error("std");
        });
        session.SetUserHandler("Peer", [](TServerUser& u) { u.AddOutput("peer", u.PeerAddress()); });
    };
    user->IsLoggedIn = true;
    installHandlers(*user);
    const struct {
        const char* event;
        std::string values;
    } cases[] = {{"Three", ""},
                 {"Echo", "{\r\n;\r\nv\r\nfirst||line\r\n;\r\n}"},
                 {"Echo", ""},
                 {"Throws", ""},
                 {"Peer", ""},
                 {"Unknown", "{\r\n;\r\nA\r\n1\r\n;\r\n}"},
                 {"Echo", "{\r\n;\r\nv"}, // ends early
                 {"", ""}};
    auto alone = NewLoggedInSession();
    installHandlers(*alone);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.event) + " " + c.values);
        // The plain form's answer is taken first and serves as the reference.
        const std::string expected =
            alone->IExecuteEvent("", "", "", c.event, c.values, "203.0.113.7");
        // The test takes the lock as a transport would before handing it to the event.
        const auto guard = user->Guard();
        EXPECT_EQ(user->IExecuteEvent(guard, c.event, c.values, "203.0.113.7"), expected);
        EXPECT_TRUE(guard.owns_lock());
        EXPECT_FALSE(LockFreeForOtherThreads(*user)); // the event did not let the hold go
        EXPECT_EQ(user->PeerAddress(), "");           // restored after the event
    }
    EXPECT_TRUE(LockFreeForOtherThreads(*user));
}

// The held form runs only with a lock that currently owns this session's mutex. An unlocked guard,
// an empty one or another session's guard throw Exception, run no handler, and do not take this
// session's lock.
TEST_F(DispatchTest, AnEventWithoutAHoldOfItsOwnSessionRunsNoHandler) {
    user->IsLoggedIn = true;
    const auto other = NewLoggedInSession();
    user->SetUserHandler("E9", [this](TServerUser&) { journal.push_back("session:E9"); });
    {
        std::unique_lock<std::recursive_mutex> notHeld = user->Guard();
        notHeld.unlock();
        EXPECT_THROW(user->IExecuteEvent(notHeld, "E9", ""), Exception);
    }
    EXPECT_THROW(user->IExecuteEvent(std::unique_lock<std::recursive_mutex>(), "E9", ""),
                 Exception);
    {
        const auto otherHeld = other->Guard();
        EXPECT_THROW(user->IExecuteEvent(otherHeld, "E9", ""), Exception);
        EXPECT_TRUE(LockFreeForOtherThreads(*user));
    }
    EXPECT_TRUE(journal.empty());
    {
        const auto held = user->Guard();
        user->IExecuteEvent(held, "E9", "");
    }
    EXPECT_EQ(journal, Ran{"session:E9"});
}

// A plain event from another thread must wait for the whole hold, including work done after the
// held event, not only for the event itself.
TEST_F(DispatchTest, AnotherEventOfTheSessionWaitsForTheTransportsWholeHold) {
    user->IsLoggedIn = true;
    std::vector<std::string> order; // written only under the session's lock
    user->SetUserHandler("Slow", [&](TServerUser&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        order.push_back("slow");
    });
    user->SetUserHandler("Fast", [&](TServerUser&) { order.push_back("fast"); });
    std::atomic<bool> started{false};
    std::thread second;
    {
        const auto guard = user->Guard();
        second = std::thread([&] {
            started = true;
            user->IExecuteEvent("", "", "", "Fast", "");
        });
        // Spin until the thread runs, then sleep so it is most likely already blocked on the lock.
        // "fast" comes last either way, since the lock is held until the block ends.
        while (!started)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20)); // it now waits for the lock
        user->IExecuteEvent(guard, "Slow", "");
        // After the event, in the same hold (a transport's own checks run here).
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        order.push_back("hold ends");
    }
    second.join();
    EXPECT_EQ(order, (Ran{"slow", "hold ends", "fast"}));
}

// The script answers the message box with ModalResult 6, which is delivered to the event named in
// the box's fifth field. The Client._Callback "Later" runs with scripted value X. History records
// Ask, Ask_Done and Later in that order.
TEST_F(DispatchTest, TheScriptedClientAnswersMessageBoxesAndCallbacksFromItsScript) {
    user->IsLoggedIn = true;
    user->SetUserHandler("Ask", [](TServerUser& u) {
        u.AddOutput("Client._ShowMessage",
                    Variant::Array({"Warning", "Sure?", "0", "&Yes,&No", "Ask_Done"}));
        u.AddOutput("Client._Callback", "Later");
    });
    user->SetUserHandler(
        "Ask_Done", [](TServerUser& u) { u.AddOutput("answer", u.GetInputStr("ModalResult")); });
    user->SetUserHandler("Later", [](TServerUser& u) { u.AddOutput("later", u.GetInputStr("X")); });
    TScriptedClient client(*user);
    client.AnswerMessageBox({{"ModalResult", "6"}});
    client.AnswerCallback("Later", {{"X", "y"}});
    client.Send("Ask");
    ASSERT_EQ(client.MessageBoxes().size(), 1u);
    EXPECT_EQ(SplitArray(client.MessageBoxes()[0].Value),
              (std::vector<std::string>{"Warning", "Sure?", "0", "&Yes,&No", "Ask_Done"}));
    ASSERT_EQ(client.History().size(), 3u);
    EXPECT_EQ(client.History()[1].Output, (std::vector<TOutputItem>{{"answer", "6"}}));
    EXPECT_EQ(client.History()[2].Output, (std::vector<TOutputItem>{{"later", "y"}}));
}

} // namespace
} // namespace eqir::test
