#include "corba_fixture.h"

#include "platform/exception.h"

namespace eqir::test {
namespace {

constexpr const char* EngineId = "IDL:GUIEngine:1.0";

/// A screen that answers with what it got and records what ran.
class EchoForm : public TServerForm {
public:
    explicit EchoForm(std::vector<std::string>& journal) {
        RegisterHandler("FMFrmMain_OnShow", [&journal](TServerUser& user) {
            journal.push_back("OnShow:" + user.GetInputStr("TITLE"));
            user.AddOutput("Caption", Variant("[" + user.GetInputStr("TITLE") + "]"));
            user.AddOutput("Lines", Variant(std::string("a\r\nb")));
            user.AddOutput("Count", Variant(std::int32_t{2}));
        });
        RegisterHandler("FMFrmMain_OnDestroy", [&journal](TServerUser& user) {
            journal.push_back("OnDestroy");
            user.AddOutput("Closed", Variant(std::string("1")));
        });
        RegisterHandler("FMFrmMain_OnFail", [&journal](TServerUser& user) {
            journal.push_back("OnFail");
            user.AddOutput("Before", Variant(std::string("x")));
            throw Exception("disk full");
        });
    }
};

class GUIEngineTest : public CorbaFixture {
protected:
    GUIEngineTest() { host.AddScreen(std::make_unique<EchoForm>(journal)); }

    std::vector<std::string> journal;
};

struct Step {
    const char* Event;
    TValues Values;
};

TEST_F(GUIEngineTest, TheSameEventsGiveTheSameAnswersAsTheInProcessClient) {
    const std::vector<Step> script = {
        {"FMFrmMain_OnShow", {}}, // before start-up: not dispatched
        {"Client.OnClientInit", {{"IPAddress", "127.0.0.1"}}},
        {"FMFrmMain_OnShow", {{"TITLE", "Grüße € ☃"}}},
        {"FMFrmMain_OnShow", {{"TITLE", "two\r\nlines; {x}"}}},
        {"FMFrmMain_OnFail", {}},
        {"Client.OnDictionaryWord", {{"Unilang", "en"}, {"Unitext", "Open"}}},
        {"NoSuch_Event", {{"A", "1"}}},
        {"Client.OnClientDone", {}},
        {"FMFrmMain_OnShow", {{"TITLE", "late"}}},
        {"FMFrmMain_OnDestroy", {}},
        {"Client.OnDestroy", {}},
        {"FMFrmMain_OnShow", {{"TITLE", "after the end"}}},
    };
    StartListener();
    auto client = Client();
    const int engine = client->CreateInstance(EngineId);
    std::vector<std::string> overCorba;
    for (const Step& s : script)
        overCorba.push_back(client->ExecuteEvent(engine, s.Event, EncodeEventValues(s.Values)));
    const std::vector<std::string> corbaJournal = journal;

    journal.clear();
    auto session = NewSession();
    TScriptedClient local(*session);
    for (std::size_t i = 0; i < script.size(); ++i) {
        SCOPED_TRACE(script[i].Event);
        std::string expected = local.SendRaw(script[i].Event, EncodeEventValues(script[i].Values));
        // The in-process client has no transport: after logout and after the end the
        // transport answers nothing for the events it holds back.
        if (i == 8 || i == 11)
            expected = "{\r\n;\r\n}";
        EXPECT_EQ(overCorba[i], expected);
    }
    EXPECT_EQ(corbaJournal, (std::vector<std::string>{"OnShow:Grüße € ☃",
                                                      "OnShow:two\r\nlines; {x}", "OnFail",
                                                      "OnDestroy"}));
    EXPECT_EQ(ParseAnswer(overCorba[2]),
              (std::vector<TOutputItem>{
                  {"Caption", "[Grüße € ☃]"}, {"Lines", "a\r\nb"}, {"Count", "2"}}));
}

TEST_F(GUIEngineTest, AfterLogoutOnlyTheEndEventsReachTheSession) {
    struct Case {
        const char* Event;
        bool Reaches;
    };
    const Case cases[] = {
        {"Client.OnClientIdle", false}, {"FMFrmMain_OnShow", false}, {"FMFrmMain_OnFail", false},
        {"FMFrmMain_OnDestroy", true},  {"fmfrmmain_ondestroy", true},
        {"FMFrmMain_OnDestroyed", false},
    };
    StartListener();
    auto client = Client();
    const int engine = client->CreateInstance(EngineId);
    client->ExecuteEvent(engine, "Client.OnClientInit", EncodeEventValues({}));
    client->ExecuteEvent(engine, "Client.OnClientDone", EncodeEventValues({}));
    ASSERT_TRUE(registry.Users()[0]->IsClosing);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Event);
        journal.clear();
        const std::string answer = client->ExecuteEvent(engine, c.Event, EncodeEventValues({}));
        if (c.Reaches) {
            EXPECT_EQ(journal, std::vector<std::string>{"OnDestroy"});
            EXPECT_EQ(ParseAnswer(answer), (std::vector<TOutputItem>{{"Closed", "1"}}));
        } else {
            EXPECT_TRUE(journal.empty());
            EXPECT_EQ(answer, "{\r\n;\r\n}");
        }
    }
    // "Client.OnDestroy", in any case, ends the session; the object answers nothing after it.
    const std::weak_ptr<TServerUser> session = registry.Users()[0];
    client->ExecuteEvent(engine, "client.ondestroy", EncodeEventValues({}));
    EXPECT_EQ(registry.Count(), 0u);
    EXPECT_TRUE(session.expired());
    journal.clear();
    EXPECT_EQ(client->ExecuteEvent(engine, "FMFrmMain_OnDestroy", EncodeEventValues({})),
              "{\r\n;\r\n}");
    EXPECT_TRUE(journal.empty());
    EXPECT_EQ(client->GetFile(engine, "a.xml", "FILE", "c:\\temp"), "");
}

TEST_F(GUIEngineTest, GetGUIEngineHandsOutThisObjectAndSetGUIEngineIgnoresItsArguments) {
    StartListener();
    auto client = Client();
    const int engine = client->CreateInstance(EngineId);
    EXPECT_EQ(client->GetGUIEngine(engine), "|self|id");
    EXPECT_EQ(client->SetGUIEngine(engine), "");
    EXPECT_EQ(registry.Count(), 1u);
}

TEST_F(GUIEngineTest, StopEndsEverySessionOfTheListener) {
    StartListener();
    auto client = Client();
    client->CreateInstance(EngineId);
    client->CreateInstance(EngineId);
    const std::weak_ptr<TServerUser> first = registry.Users()[0];
    ASSERT_EQ(registry.Count(), 2u);
    listener->Stop();
    EXPECT_EQ(registry.Count(), 0u);
    EXPECT_TRUE(first.expired());
    EXPECT_EQ(listener->Port(), 0);
}

TEST_F(GUIEngineTest, APeerWithoutCodeSetNegotiationIsReadInTheLegacyCodePage) {
    StartListener();
    // GIOP 1.0 knows no code sets: this client sends and reads the bytes of its code page.
    TCorbaScriptedClient legacy(Corbaloc(), {"-ORBmaxGIOPVersion", "1.0",
                                             "-ORBnativeCharCodeSet", "ISO-8859-1"});
    const int engine = legacy.CreateInstance(EngineId);
    legacy.ExecuteEvent(engine, "Client.OnClientInit", EncodeEventValues({}));
    const std::string answer = legacy.ExecuteEvent(
        engine, "FMFrmMain_OnShow", EncodeEventValues({{"TITLE", "\x80 caf\xE9"}}));
    EXPECT_EQ(journal, std::vector<std::string>{"OnShow:€ café"});
    EXPECT_EQ(ParseAnswer(answer)[0], (TOutputItem{"Caption", "[\x80 caf\xE9]"}));

    // A peer that negotiates gets UTF-8 as it is.
    journal.clear();
    auto modern = Client();
    const int other = modern->CreateInstance(EngineId);
    modern->ExecuteEvent(other, "Client.OnClientInit", EncodeEventValues({}));
    const std::string utf8 = modern->ExecuteEvent(
        other, "FMFrmMain_OnShow", EncodeEventValues({{"TITLE", "€ café"}}));
    EXPECT_EQ(journal, std::vector<std::string>{"OnShow:€ café"});
    EXPECT_EQ(ParseAnswer(utf8)[0], (TOutputItem{"Caption", "[€ café]"}));
}

} // namespace
} // namespace eqir::test
