#include "session_fixture.h"

#include "platform/exception.h"
#include "server/session/db_src_cash.h"

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace eqir::test {
namespace {

/// Dictionaries that translate by tagging the key with the target language's code, count
/// every lookup, and fail for language 99.
class FakeDictionaries : public TSessionDictionaries {
public:
    bool MainLoaded() const override { return mainLoaded; }
    std::string TranslateKey(const std::string& key, const std::string& def, int fromId,
                             int toId) const override {
        if (toId == 99)
            throw Exception("unknown language 99");
        std::lock_guard lock(mutex_);
        ++calls[key + "@" + std::to_string(toId)];
        if (key.find("missing") != std::string::npos)
            return def;
        return "[" + std::to_string(fromId) + ">" + LanguageCodeById(toId) + "]" + key;
    }
    std::string LanguageCodeById(int id) const override {
        static const std::map<int, std::string> codes = {{1, ""}, {2, "en"}, {5, "de"}, {7, "fr"}};
        auto it = codes.find(id);
        return it == codes.end() ? "" : it->second;
    }
    bool DBLoaded() const override { return dbLoaded; }
    std::string TranslateDBKey(const std::string& key, const std::string&, int toId) const override {
        if (toId == 99)
            throw Exception("no column");
        return "db:" + key + ":" + LanguageCodeById(toId);
    }
    int Calls(const std::string& keyAtLanguage) const {
        std::lock_guard lock(mutex_);
        auto it = calls.find(keyAtLanguage);
        return it == calls.end() ? 0 : it->second;
    }

    bool mainLoaded = true;
    bool dbLoaded = true;

private:
    mutable std::mutex mutex_;
    mutable std::map<std::string, int> calls;
};

class SessionTextsTest : public SessionFixture {
protected:
    SessionTextsTest() {
        host.Dicts = &dicts;
        user = NewLoggedInSession();
    }
    FakeDictionaries dicts;
    std::unique_ptr<TServerUser> user;
};

TEST_F(SessionTextsTest, DictionaryWordTranslatesEachKeyOncePerLanguageForAllSessions) {
    EXPECT_EQ(user->DictionaryWord("T1.Caption", "Open"), "[0>en]SRC.T1.Caption");
    auto other = NewLoggedInSession();
    EXPECT_EQ(other->DictionaryWord("t1.caption", "Open"), "[0>en]SRC.T1.Caption");
    EXPECT_EQ(dicts.Calls("SRC.T1.Caption@2"), 1);
    EXPECT_GE(user->DictionaryIndex, 0);

    other->SetLanguage(5);
    EXPECT_EQ(other->DictionaryIndex, -1);
    EXPECT_EQ(other->DictionaryWord("T1.Caption", "Open"), "[0>de]SRC.T1.Caption");
    EXPECT_EQ(dicts.Calls("SRC.T1.Caption@5"), 1);
    // A key the dictionary lacks keeps the first caller's default for everyone.
    EXPECT_EQ(user->DictionaryWord("T1.missing", "first"), "first");
    EXPECT_EQ(user->DictionaryWord("T1.missing", "second"), "first");
}

TEST_F(SessionTextsTest, DictionaryWordGivesTheDefaultWithoutDictionaryForTheKeyLanguageOrOnFailure) {
    user->SetLanguage(0);
    EXPECT_EQ(user->DictionaryWord("T2.a", "def"), "def");
    user->SetLanguage(2);
    dicts.mainLoaded = false;
    EXPECT_EQ(user->DictionaryWord("T2.a", "def"), "def");
    dicts.mainLoaded = true;
    user->SetLanguage(99);
    EXPECT_EQ(user->DictionaryWord("T2.a", "def"), "def");
    EXPECT_EQ(DefaultLog(),
              std::vector<std::string>{"L1 Error in DictionaryWord : unknown language 99 \r\n"});
    EXPECT_EQ(dicts.Calls("SRC.T2.a@2"), 0);
}

TEST_F(SessionTextsTest, TranslateUnitextBuildsItsKeyFromTheText) {
    EXPECT_EQ(user->TranslateUnitext("Save as"), "[1>en]Save_as");
    EXPECT_EQ(user->TranslateUnitext("Cancel"), "[1>en]_Cancel");
    dicts.mainLoaded = false;
    EXPECT_EQ(user->TranslateUnitext("Save as"), "Save_as");
    EXPECT_EQ(user->TranslateUnitext(""), "_");
}

TEST_F(SessionTextsTest, DBDictionaryWordTranslatesDatabaseValues) {
    EXPECT_EQ(user->DBDictionaryWord("Status", "F"), "db:DB.Status.F:en");
    user->SetLanguage(0);
    EXPECT_EQ(user->DBDictionaryWord("Status", "F"), "F");
    user->SetLanguage(2);
    dicts.dbLoaded = false;
    EXPECT_EQ(user->DBDictionaryWord("Status", "F"), "F");
    dicts.dbLoaded = true;
    user->SetLanguage(99);
    EXPECT_EQ(user->DBDictionaryWord("Status", "F"), "F");
    EXPECT_EQ(DefaultLog(),
              std::vector<std::string>{"L1 Error in TServerUser.DBDictionaryWord : no column \r\n"});
}

TEST_F(SessionTextsTest, TheDictionaryWordEventAnswersLangText) {
    TScriptedClient client(*user);
    EXPECT_EQ(client.Send("Client.OnDictionaryWord", {{"Unilang", "T3.k"}, {"Unitext", "Text"}}),
              (std::vector<TOutputItem>{{"LangText", "[0>en]SRC.T3.k"}}));
    user->SetLanguage(0);
    EXPECT_EQ(client.Send("Client.OnDictionaryWord", {{"Unilang", "T3.k"}, {"Unitext", "Text"}}),
              (std::vector<TOutputItem>{{"LangText", "Text"}}));
}

// Two sessions run events on their own threads through a shared screen while a third thread
// reads the shared text cache; run under ThreadSanitizer as well.
TEST_F(SessionTextsTest, ConcurrentSessionsShareScreensAndTheTextCache) {
    constexpr int kEvents = 200;
    constexpr int kKeys = 20;
    auto& screen = host.AddScreen(std::make_unique<TServerForm>());
    screen.RegisterHandler("Frm_btn_OnClick", [](TServerUser& u) {
        const int n = u.GetInputInt("N");
        u.AddOutput("lbl.Caption", u.DictionaryWord("T4.k" + std::to_string(n % kKeys), "d"));
        u.AddOutput("lbl.Tag", n);
    });
    auto en = NewLoggedInSession();
    auto de = NewLoggedInSession();
    de->SetLanguage(5);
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
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    for (int k = 0; k < kKeys; ++k) {
        EXPECT_EQ(dicts.Calls("SRC.T4.k" + std::to_string(k) + "@2"), 1);
        EXPECT_EQ(dicts.Calls("SRC.T4.k" + std::to_string(k) + "@5"), 1);
    }
}

TEST(TextCacheTest, LanguagesAreFoundWithoutRegardToCaseAndBadIndexesRaise) {
    TDBSrcCash cache;
    const int a = cache.LanguageIndex("xx");
    EXPECT_EQ(cache.LanguageIndex("XX"), a);
    EXPECT_NE(cache.LanguageIndex("yy"), a);
    EXPECT_THROW(cache.Lookup(7, "k", [] { return std::string("v"); }), EListError);
    EXPECT_THROW(cache.Lookup(a, "k", []() -> std::string { throw Exception("fails"); }), Exception);
    EXPECT_EQ(cache.TextCount(a), 0);
    EXPECT_EQ(cache.Lookup(a, "k", [] { return std::string("v"); }), "v");
    EXPECT_EQ(cache.Lookup(a, "K", [] { return std::string("other"); }), "v");
}

} // namespace
} // namespace eqir::test
