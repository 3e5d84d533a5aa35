/*
 * Tests how sessions translate keys and texts through the host's dictionaries and share
 * translations in one text cache. A fake dictionary tags each result with the source language id
 * and the target code, gives back the default for keys containing "missing", and throws for
 * language 99. Each test can therefore see which path a call took and how often the dictionary was
 * asked. On failure the caller gets its default and the error appears in the default log. A
 * concurrency test drives two sessions through one shared screen while another thread uses the
 * cache, and a plain test checks the cache's own index and lookup rules.
 */
#include "session_fixture.h"

#include "platform/exception.h"
#include "server/session/db_src_cash.h"
#include "support/fake_dictionaries.h"

#include <atomic>
#include <thread>

namespace eqir::test {
namespace {

class SessionTextsTest : public SessionFixture {
protected:
    SessionTextsTest() {
        // Keys are tagged with the target language's code; language 99 fails.
        dicts.Codes = {{1, ""}, {2, "en"}, {5, "de"}, {7, "fr"}};
        dicts.OnTranslateKey = [this](const std::string& key, const std::string& def, int fromId,
                                      int toId) {
            if (toId == 99)
                throw Exception("unknown language 99");
            if (key.find("missing") != std::string::npos)
                return def;
            // For example, key SRC.T1.Caption asked from language 0 into language 2 gives
            // "[0>en]SRC.T1.Caption".
            return "[" + std::to_string(fromId) + ">" + dicts.LanguageCodeById(toId) + "]" + key;
        };
        dicts.OnTranslateDBKey = [this](const std::string& key, const std::string&, int toId) {
            if (toId == 99)
                throw Exception("no column");
            return "db:" + key + ":" + dicts.LanguageCodeById(toId);
        };
        host.Dicts = &dicts;
        user = NewLoggedInSession();
    }
    TFakeDictionaries dicts;
    std::unique_ptr<TServerUser> user;
};

TEST_F(SessionTextsTest, DictionaryWordTranslatesEachKeyOncePerLanguageForAllSessions) {
    // The key is prefixed with "SRC." and translated from language 0.
    EXPECT_EQ(user->DictionaryWord("T1.Caption", "Open"), "[0>en]SRC.T1.Caption");
    auto other = NewLoggedInSession();
    // A second session asking in other case gets the same cached text, and the dictionary was
    // asked only once for language 2.
    EXPECT_EQ(other->DictionaryWord("t1.caption", "Open"), "[0>en]SRC.T1.Caption");
    EXPECT_EQ(dicts.KeyCalls("SRC.T1.Caption@2"), 1);
    EXPECT_GE(user->DictionaryIndex, 0);

    other->SetLanguage(5);
    // Changing the language resets the dictionary index to -1 until the next lookup.
    EXPECT_EQ(other->DictionaryIndex, -1);
    EXPECT_EQ(other->DictionaryWord("T1.Caption", "Open"), "[0>de]SRC.T1.Caption");
    EXPECT_EQ(dicts.KeyCalls("SRC.T1.Caption@5"), 1);
    // A key the dictionary lacks keeps the first caller's default for everyone.
    EXPECT_EQ(user->DictionaryWord("T1.missing", "first"), "first");
    EXPECT_EQ(user->DictionaryWord("T1.missing", "second"), "first");
}

TEST_F(SessionTextsTest, DictionaryWordGivesTheDefaultWithoutDictionaryForTheKeyLanguageOrOnFailure) {
    user->SetLanguage(0);
    // Language 0, an unloaded main dictionary and a failing language each give the default, and
    // only the failure is logged.
    EXPECT_EQ(user->DictionaryWord("T2.a", "def"), "def");
    user->SetLanguage(2);
    dicts.MainIsLoaded = false;
    EXPECT_EQ(user->DictionaryWord("T2.a", "def"), "def");
    dicts.MainIsLoaded = true;
    user->SetLanguage(99);
    EXPECT_EQ(user->DictionaryWord("T2.a", "def"), "def");
    EXPECT_EQ(DefaultLog(),
              std::vector<std::string>{"L1 Error in DictionaryWord : unknown language 99 \n"});
    // Neither the language 0 call nor the call made while the dictionary was unloaded reached it,
    // so nothing for language 2 was asked.
    EXPECT_EQ(dicts.KeyCalls("SRC.T2.a@2"), 0);
}

TEST_F(SessionTextsTest, TranslateUnitextBuildsItsKeyFromTheText) {
    // The key is the text with spaces turned into underscores, translated from language 1. A
    // single word gets a leading underscore and empty text becomes "_". Without a dictionary, the
    // key itself is returned.
    EXPECT_EQ(user->TranslateUnitext("Save as"), "[1>en]Save_as");
    EXPECT_EQ(user->TranslateUnitext("Cancel"), "[1>en]_Cancel");
    dicts.MainIsLoaded = false;
    EXPECT_EQ(user->TranslateUnitext("Save as"), "Save_as");
    EXPECT_EQ(user->TranslateUnitext(""), "_");
}

TEST_F(SessionTextsTest, TranslateTextUsesTheTextAsItsKeyBetweenTheGivenLanguages) {
    struct Case {
        const char* name;
        std::string text;
        int from, to;
        bool loaded;
        std::string expected;
    };
    const Case cases[] = {
        {"from another language than Unitext", "Save as", 5, 7, true, "[5>fr]Save as"},
        {"into a language other than the session's", "Cancel", 1, 5, true, "[1>de]Cancel"},
        {"no translation keeps the text", "missing text", 2, 5, true, "missing text"},
        {"no dictionary keeps the text", "Save as", 5, 7, false, "Save as"},
        {"empty text stays empty", "", 5, 7, true, ""},
    };
    for (const Case& c : cases) {
        dicts.MainIsLoaded = c.loaded;
        // The text itself is the key, translated between the given languages whatever the
        // session's language is.
        EXPECT_EQ(user->TranslateText(c.text, c.from, c.to), c.expected) << c.name;
    }
    dicts.MainIsLoaded = true;
    // A failure returns the text and logs the error under TServerUser.TranslateText.
    EXPECT_EQ(user->TranslateText("Save as", 2, 99), "Save as");
    EXPECT_EQ(DefaultLog(), std::vector<std::string>{
                                "L1 Error in TServerUser.TranslateText : unknown language 99 \n"});
}

TEST_F(SessionTextsTest, DBDictionaryWordTranslatesDatabaseValues) {
    // Database keys take the form DB.<field>.<value>, and every fallback returns the value itself.
    EXPECT_EQ(user->DBDictionaryWord("Status", "F"), "db:DB.Status.F:en");
    user->SetLanguage(0);
    EXPECT_EQ(user->DBDictionaryWord("Status", "F"), "F");
    user->SetLanguage(2);
    dicts.DBIsLoaded = false;
    EXPECT_EQ(user->DBDictionaryWord("Status", "F"), "F");
    dicts.DBIsLoaded = true;
    user->SetLanguage(99);
    EXPECT_EQ(user->DBDictionaryWord("Status", "F"), "F");
    EXPECT_EQ(DefaultLog(),
              std::vector<std::string>{"L1 Error in TServerUser.DBDictionaryWord : no column \n"});
}

TEST_F(SessionTextsTest, TheDictionaryWordEventAnswersLangText) {
    TScriptedClient client(*user);
    // Unilang is the key and Unitext the default, and the answer is a single LangText item.
    EXPECT_EQ(client.Send("Client.OnDictionaryWord", {{"Unilang", "T3.k"}, {"Unitext", "Text"}}),
              (std::vector<TOutputItem>{{"LangText", "[0>en]SRC.T3.k"}}));
    user->SetLanguage(0);
    EXPECT_EQ(client.Send("Client.OnDictionaryWord", {{"Unilang", "T3.k"}, {"Unitext", "Text"}}),
              (std::vector<TOutputItem>{{"LangText", "Text"}}));
}

// Two sessions run events on their own threads through a shared screen while a third thread
// reads the shared text cache; run under ThreadSanitizer as well.
TEST_F(SessionTextsTest, ConcurrentSessionsShareScreensAndTheTextCache) {
    // Each session sends 200 events over 20 keys, so each key is asked for 10 times per language.
    constexpr int kEvents = 200;
    constexpr int kKeys = 20;
    // One screen and its handler serve both sessions.
    auto& screen = host.AddScreen(std::make_unique<TServerForm>());
    screen.RegisterHandler("Frm_btn_OnClick", [](TServerUser& u) {
        const int n = u.GetInputInt("N");
        u.AddOutput("lbl.Caption", u.DictionaryWord("T4.k" + std::to_string(n % kKeys), "d"));
        u.AddOutput("lbl.Tag", n);
    });
    auto en = NewLoggedInSession();
    auto de = NewLoggedInSession();
    de->SetLanguage(5);
    // done stops the reader, and failures is counted from all three threads.
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    auto drive = [&](TServerUser& session, const std::string& code) {
        TScriptedClient client(session);
        for (int n = 0; n < kEvents; ++n) {
            const auto out = client.Send("Frm_btn_OnClick", {{"N", std::to_string(n)}});
            const std::string expected = "[0>" + code + "]SRC.T4.k" + std::to_string(n % kKeys);
            if (out != std::vector<TOutputItem>{{"lbl.Caption", expected}, {"lbl.Tag", std::to_string(n)}})
                ++failures;
        }
    };
    std::thread reader([&] {
        // The reader asks for its own keys in language fr, which the sessions never use, and reads
        // the en count in between.
        TDBSrcCash& cache = SharedTextCache();
        const int fr = cache.LanguageIndex("fr");
        int n = 0;
        while (!done) {
            const std::string key = "SRC.T4.reader" + std::to_string(n++ % kKeys);
            if (cache.Lookup(fr, key, [&] { return "fr:" + key; }) != "fr:" + key)
                ++failures;
            cache.TextCount(cache.LanguageIndex("en"));
        }
    });
    std::thread t1([&] { drive(*en, "en"); });
    std::thread t2([&] { drive(*de, "de"); });
    t1.join();
    t2.join();
    // Set only after both sessions finish, so the reader runs for their whole length.
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    for (int k = 0; k < kKeys; ++k) {
        // Despite the concurrent lookups, each key reached the dictionary exactly once per
        // language.
        EXPECT_EQ(dicts.KeyCalls("SRC.T4.k" + std::to_string(k) + "@2"), 1);
        EXPECT_EQ(dicts.KeyCalls("SRC.T4.k" + std::to_string(k) + "@5"), 1);
    }
}

TEST(TextCacheTest, LanguagesAreFoundWithoutRegardToCaseAndBadIndexesRaise) {
    TDBSrcCash cache;
    const int a = cache.LanguageIndex("xx");
    // Language codes match without regard to case, and a new code gets a new index.
    EXPECT_EQ(cache.LanguageIndex("XX"), a);
    EXPECT_NE(cache.LanguageIndex("yy"), a);
    // Index 7 raises EListError. A throwing producer passes its exception on and stores nothing,
    // so the count stays 0.
    EXPECT_THROW(cache.Lookup(7, "k", [] { return std::string("v"); }), EListError);
    EXPECT_THROW(cache.Lookup(a, "k", []() -> std::string { throw Exception("fails"); }), Exception);
    EXPECT_EQ(cache.TextCount(a), 0);
    EXPECT_EQ(cache.Lookup(a, "k", [] { return std::string("v"); }), "v");
    // Keys match without regard to case, and the first stored value stays.
    EXPECT_EQ(cache.Lookup(a, "K", [] { return std::string("other"); }), "v");
}

} // namespace
} // namespace eqir::test
