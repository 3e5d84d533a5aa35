/*
 * Tests the multi-language dictionary layer in two groups. The first covers the free TranslateKey
 * function and the global main and database components. The second builds TMultiLanguage objects
 * over a private TLangSession registry. TranslateKeyTest sets a legacy code page, creates the
 * globals and loads the checked-in fixture before each test, then frees them afterwards. Other
 * dictionaries are generated by DictionaryBuilder into a temp folder. Components on the same
 * registry share its loaded files, which is how AllFind lookups reach other files. The tests cover
 * fallback marking, reference chains, load-once caching, main-column choice, exact error texts,
 * concurrent lookups and the debug log.
 */
#include "multilang/multi_language.h"

#include "dictionary_builder.h"
#include "foundation/config.h"
#include "foundation/string_utils.h"
#include "multilang/language_table.h"
#include "multilang/ml_debug_log.h"
#include "multilang/translation.h"
#include "platform/encoding.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace eqir {
namespace {

using test::ColumnSpec;
using test::DictionaryBuilder;
using test::TempDir;

// Joins the folder from the EQIR_FIXTURES_DIR macro with the fixture's relative path, so the build
// must define that macro.
std::string LanguageFixturePath() {
    return std::string(EQIR_FIXTURES_DIR) + "/multilang/fpc_dictionary.lgf";
}

// Runs the action and returns the message of any ELangException it throws, or "no error" when it
// returns normally. Other exception types pass through and fail the test. Tests use this to
// compare the exact error wording.
std::string LanguageErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ELangException& e) {
        return e.what();
    }
    return "no error";
}

// The process-wide components around the Free Pascal fixture, torn down after each test.
class TranslateKeyTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Set before the components exist, so fixture texts stored in the legacy encoding come
        // back as the UTF-8 the "legacy code page text" case expects.
        SetLegacyCodePage("WINDOWS-1252");
        InitMultiLanguage();
        // Every test of this fixture translates through this file loaded into the main component.
        MainMultiLanguage()->SetFileName(LanguageFixturePath());
    }
    // Freeing the globals after each test lets the plain TEST cases below start with no main
    // component, which one of them asserts.
    void TearDown() override { DoneMultiLanguage(); }
};

TEST_F(TranslateKeyTest, TranslatesWithEveryFallback) {
    // One row per lookup. Language ids index the language table: 0 is the key column, and 1 is the
    // base text, as the "into the key column" and "from base text" rows show.
    struct Case {
        const char* name;
        std::string key;
        std::string def;
        TLanguageId from;
        TLanguageId to;
        std::string result;
    };
    // The expected text is spelled as raw UTF-8 bytes, so the result does not depend on how this
    // source file is encoded.
    const std::string russianHello =
        "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD0\xBC\xD0\xB8\xD1\x80";
    // Fallback order is the target text, then the base text, then the default. A fallback is
    // marked by turning blanks into underscores, or by prefixing one underscore when there is no
    // blank. For example, "Some default text" gives "Some_default_text", "Word" gives "_Word" and
    // a lone "-" is left as it is. Keys that read as numbers, signed or $-hex included, get the
    // marked default.
    const Case cases[] = {
        {"found", "FM3Main.ShowMessage.1", "Default text", 0, 2, "Hello world"},
        {"found in German", "FM3Main.ShowMessage.1", "Default text", 0, 3, "Hallo Welt"},
        {"found in Russian", "FM3Main.ShowMessage.1", "Default text", 0, 4, russianHello},
        {"empty German text: marked base text", "SRC.Save", "Default text", 0, 3, "_Save"},
        {"no Russian text: marked base text", "SRC.Save", "Default text", 0, 4, "_Save"},
        {"missing everywhere: marked default", "No.Such.Key", "Some default text", 0, 2,
         "Some_default_text"},
        {"missing everywhere, one word", "No.Such.Key", "Word", 0, 2, "_Word"},
        {"a lone dash stays a dash", "No.Such.Key", "-", 0, 2, "-"},
        {"reference resolved", "Ref.Key", "Default text", 0, 2, "Shared text"},
        {"reference resolved in German", "Ref.Key", "Default text", 0, 3, "Gemeinsamer Text"},
        {"reference without a Russian text: its base text", "Ref.Key", "Default text", 0, 4,
         "_Shared"},
        {"numeric key: marked default", "123", "Number default", 0, 2, "Number_default"},
        {"signed numeric key", " -5", "Minus five", 0, 2, "Minus_five"},
        {"hex numeric key", "$1F", "Hex", 0, 2, "_Hex"},
        {"letter case tells keys apart", "case", "x", 0, 2, "Lower case"},
        {"legacy code page text", "Case", "x", 0, 3, "Gro\xC3\x9F"},
        {"empty key gives an empty text", "", "Whatever default", 0, 2, ""},
        {"same language gives the key", "Some key", "Default", 2, 2, "Some key"},
        {"from base text", "Hello world", "x", 1, 3, "Hallo Welt"},
        {"into the key column", "Hallo Welt", "x", 3, 0, "FM3Main.ShowMessage.1"},
        {"missing key into the key column: the key, marked", "Not there", "x", 3, 0, "Not_there"},
    };
    // Each case goes through both overloads, the one returning the text and the one filling an out
    // parameter.
    for (const auto& c : cases) {
        EXPECT_EQ(TranslateKey(c.key, c.def, c.from, c.to), c.result) << c.name;
        // Starting the out parameter at "unset" makes a call that never writes it fail the
        // comparison.
        std::string result = "unset";
        TranslateKey(c.key, c.def, c.from, c.to, result);
        EXPECT_EQ(result, c.result) << c.name;
    }
}

// The out parameter may be the same string as the key or the default, so the lookup must take its
// inputs before writing the result.
TEST_F(TranslateKeyTest, ResultMayBeTheCallersKeyOrDefault) {
    std::string text = "FM3Main.ShowMessage.1";
    // text is key, default and output at once, and it is found, so it becomes the German text.
    TranslateKey(text, text, 0, 3, text);
    EXPECT_EQ(text, "Hallo Welt");
    std::string def = "No key here";
    // The default doubles as output and the key is missing, so the output is the marked default
    // "No_key_here".
    TranslateKey("Missing.Key", def, 0, 3, def);
    EXPECT_EQ(def, "No_key_here");
}

// Runs outside the fixture, so no main component exists. TranslateKey then returns the default
// exactly as given, with its blanks left in place rather than marked.
TEST(TranslateKey, WithoutADictionaryComponentGivesTheDefaultUnmarked) {
    ASSERT_EQ(MainMultiLanguage(), nullptr);
    EXPECT_EQ(TranslateKey("FM3Main.ShowMessage.1", "Default with blanks", 0, 2),
              "Default with blanks");
}

// Id 33 lies outside the language table. The lookup throws ELangException quoting the id, even
// though no file is loaded. Init and Done bracket the call because this is not a fixture test.
TEST(TranslateKey, RefusesALanguageIdOutsideTheTable) {
    InitMultiLanguage();
    EXPECT_EQ(LanguageErrorOf([] { TranslateKey("k", "d", 0, 33); }),
              "Language \"33\" does not exist.");
    DoneMultiLanguage();
}

TEST(MultiLanguageLifecycle, TearDownUnloadsTheNamedFilesAndFreesBothComponents) {
    TempDir dir;
    // A two-column dictionary, the key column plus German, gives the database component its texts.
    const std::string db =
        dir.Write("e3db.lgf", DictionaryBuilder({{"Unilang:", "Un"}, {"German:", "Ge"}})
                                  .Add({"DB.Countries.Germany", "Deutschland"})
                                  .Bytes());
    InitMultiLanguage();
    ASSERT_NE(MainMultiLanguage(), nullptr);
    // A freshly created main component has AllFind set and "Unilang:" as its main column name.
    EXPECT_TRUE(MainMultiLanguage()->AllFind);
    EXPECT_EQ(MainMultiLanguage()->LangMainName, "Unilang:");
    // The database component exists only after CreateDBMultiLanguage is called.
    EXPECT_EQ(DBMultiLanguage(), nullptr);
    TMultiLanguage& second = CreateDBMultiLanguage();
    // A second call returns the same object rather than making another one.
    EXPECT_EQ(&CreateDBMultiLanguage(), &second);
    EXPECT_TRUE(second.AllFind);
    second.SetFileName(db);
    // TranslateByNames takes column names rather than ids. LanguageNames maps an id to its name.
    EXPECT_EQ(DBMultiLanguage()->TranslateByNames("DB.Countries.Germany", "Germany",
                                                  LanguageNames[MainLanguageId], LanguageNames[3]),
              "Deutschland");
    // Lookups through the main component see the database texts too.
    EXPECT_EQ(TranslateKey("DB.Countries.Germany", "Germany", 0, 3), "Deutschland");
    // DoneMultiLanguage frees both components and drops their files from the LangSession registry,
    // so the database file's index goes back to -1.
    DoneMultiLanguage();
    EXPECT_EQ(MainMultiLanguage(), nullptr);
    EXPECT_EQ(DBMultiLanguage(), nullptr);
    EXPECT_EQ(LangSession().IndexOf(db), -1);
}

// ---- the component over a registry of its own ----

class MultiLanguageTest : public ::testing::Test {
protected:
    // Writes the builder's bytes under name in the temp folder and returns the full path.
    std::string Write(const std::string& name, const DictionaryBuilder& builder) {
        return dir.Write(name, builder.Bytes());
    }
    // Every component is built on the fixture's registry, so with AllFind set, files loaded by one
    // component are searched by the others.
    TMultiLanguage Component(bool allFind = true) {
        TMultiLanguage component(registry);
        component.AllFind = allFind;
        return component;
    }
    // Wraps TranslateByNames with "DEF" as the default. When notFound is given, these tests show
    // it set to 2 when the target-language text is returned. It is set to 1 when the base text or
    // the default comes back instead.
    std::string Translate(const TMultiLanguage& component, const std::string& key,
                          std::string_view from, std::string_view to,
                          std::uint8_t* notFound = nullptr, const std::string& def = "DEF") {
        return component.TranslateByNames(key, def, from, to, notFound);
    }

    TempDir dir;
    // A fresh registry per test keeps loaded files from leaking between tests.
    TLangSession registry;
};

TEST_F(MultiLanguageTest, ACycleOfReferencesCountsAsNotFound) {
    // Rows hold the key, the base text and the English text. std::nullopt leaves the English text
    // absent, so the lookup goes on to the base text.
    const std::string file = Write("loops.lgf", DictionaryBuilder(test::KeyBaseEnglish())
                                                    .Add({"\\Self\\", "\\Self\\", std::nullopt})
                                                    .Add({"\\A\\", "\\B\\", std::nullopt})
                                                    .Add({"\\B\\", "\\A\\", std::nullopt})
                                                    .Add({"Chain", "\\C1\\", std::nullopt})
                                                    .Add({"\\C1\\", "\\C2\\", std::nullopt})
                                                    .Add({"\\C2\\", "x", "End of chain"})
                                                    .Add({"\\", "Single backslash", "One"})
                                                    .Add({"Plain", "\\", std::nullopt}));
    TMultiLanguage component = Component();
    component.SetFileName(file);
    struct Case {
        const char* key;
        const char* result;
        int notFound;
    };
    const Case cases[] = {
        {"\\Self\\", "DEF", 1}, {"\\A\\", "DEF", 1}, {"Chain", "End of chain", 2},
        {"\\", "One", 2},       {"Plain", "\\", 1}, // a lone backslash is no reference
    };
    for (const auto& c : cases) {
        // 9 is a value no outcome uses, so a lookup that never writes notFound fails the check.
        std::uint8_t notFound = 9;
        EXPECT_EQ(Translate(component, c.key, "Unilang:", "English:", &notFound), c.result)
            << c.key;
        EXPECT_EQ(notFound, c.notFound) << c.key;
    }
}

TEST_F(MultiLanguageTest, ReferenceChainsResolveUpToTheDepthLimit) {
    // "Start<n>" refers to "\\n-1\\", which refers on until "\\n-0\\" holds the text.
    struct Case {
        int References;
        const char* Result;
        int NotFound;
    };
    const Case cases[] = {
        {TMultiLanguage::MaxReferenceDepth, "End of chain", 2},
        {TMultiLanguage::MaxReferenceDepth + 1, "DEF", 1},
    };
    for (const Case& c : cases) {
        DictionaryBuilder builder(test::KeyBaseEnglish());
        // Both cases load into the same registry with AllFind on, so the tag keeps their keys from
        // colliding across the two files.
        const std::string tag = std::to_string(c.References);
        builder.Add(
            {"Start" + tag, "b", "\\" + tag + "-" + std::to_string(c.References - 1) + "\\"});
        // Counts down so that each row's text names the next row's key, ending at the n-0 row.
        for (int i = c.References - 1; i > 0; --i)
            builder.Add({"\\" + tag + "-" + std::to_string(i) + "\\", "b",
                         "\\" + tag + "-" + std::to_string(i - 1) + "\\"});
        builder.Add({"\\" + tag + "-0\\", "b", "End of chain"});
        TMultiLanguage component = Component();
        // Each case gets its own file, since a file already in the registry would not be read
        // again.
        component.SetFileName(Write("chain" + tag + ".lgf", builder));
        std::uint8_t notFound = 9;
        EXPECT_EQ(Translate(component, "Start" + tag, "Unilang:", "English:", &notFound), c.Result)
            << c.References;
        EXPECT_EQ(notFound, c.NotFound) << c.References;
    }
}

TEST_F(MultiLanguageTest, SearchesEveryDictionaryInLoadOrderWithAllFind) {
    const std::string first =
        Write("first.lgf", DictionaryBuilder(test::KeyBaseEnglish())
                               .Add({"Both", "b", "From the first"})
                               .Add({"OnlyBase", "Base of the first", std::nullopt}));
    const std::string second = Write("second.lgf", DictionaryBuilder(test::KeyBaseEnglish())
                                                       .Add({"Both", "b", "From the second"})
                                                       .Add({"Later", "b", "Only in the second"}));
    TMultiLanguage one = Component();
    one.SetFileName(first);
    TMultiLanguage two = Component();
    two.SetFileName(second);
    // one never loaded second.lgf, yet finds its key, because AllFind searches every file in the
    // registry.
    EXPECT_EQ(Translate(one, "Later", "Unilang:", "English:"), "Only in the second");
    // Both files hold "Both", and the first file loaded wins, even for the component that loaded
    // the second.
    EXPECT_EQ(Translate(two, "Both", "Unilang:", "English:"), "From the first");

    // With AllFind off, only two's own file is searched, and "OnlyBase" is in the first.
    two.AllFind = false; // only its own file
    EXPECT_EQ(Translate(two, "OnlyBase", "Unilang:", "English:"), "DEF");
    std::uint8_t notFound = 9;
    // "OnlyBase" has no English text, so its base text comes back, marked by notFound = 1.
    EXPECT_EQ(Translate(one, "OnlyBase", "Unilang:", "English:", &notFound), "Base of the first");
    EXPECT_EQ(notFound, 1);

    // A component with no file and AllFind off has nothing to search.
    TMultiLanguage unnamed = Component(false);
    EXPECT_EQ(Translate(unnamed, "Both", "Unilang:", "English:", &notFound), "DEF");
    EXPECT_EQ(notFound, 1);
    // A column no dictionary has: the default.
    EXPECT_EQ(Translate(one, "Both", "Unilang:", "German:", &notFound), "DEF");
    EXPECT_EQ(notFound, 1);
}

TEST_F(MultiLanguageTest, ReadsAFileOnceHoweverOftenItIsNamed) {
    const std::string file =
        Write("once.lgf", DictionaryBuilder(test::KeyBaseEnglish()).Add({"K", "b", "First load"}));
    const std::string other =
        Write("other.lgf", DictionaryBuilder(test::KeyBaseEnglish()).Add({"O", "b", "o"}));
    TMultiLanguage component = Component();
    component.SetFileName(file);
    // The file changes on disk after its first load, and the later lookup still sees the first
    // content.
    dir.Write("once.lgf",
              DictionaryBuilder(test::KeyBaseEnglish()).Add({"K", "b", "Second"}).Bytes());
    // Naming a file again, from this or another component, reuses its registry entry. That leaves
    // two entries, once.lgf and other.lgf.
    component.SetFileName(other);
    component.SetFileName(file);
    TMultiLanguage another = Component();
    another.SetFileName(file);
    EXPECT_EQ(registry.Count(), 2);
    EXPECT_EQ(Translate(another, "K", "Unilang:", "English:"), "First load");
}

TEST_F(MultiLanguageTest, TakesANameWithoutFolderFromTheProgramFolder) {
    dir.Write("bin/named.lgf",
              DictionaryBuilder(test::KeyBaseEnglish()).Add({"K", "b", "e"}).Bytes());
    // A bare name resolves against the folder of the program path. The name is resolved inside
    // SetFileName, so the override can be cleared right after it.
    OverrideProgramPath(dir.File("bin/eqir3-server"));
    TMultiLanguage component = Component();
    component.SetFileName("named.lgf");
    OverrideProgramPath("");
    EXPECT_EQ(component.FileName(), dir.File("bin/named.lgf"));
    // The registry finds the entry under a differently cased path, so its path lookup ignores
    // letter case.
    EXPECT_EQ(registry.IndexOf(dir.File("BIN/NAMED.LGF")), 0);
    EXPECT_EQ(Translate(component, "K", "Unilang:", "English:"), "e");
}

TEST_F(MultiLanguageTest, ChoosesTheMainColumnOrSaysWhyNot) {
    const std::string file =
        Write("main.lgf", DictionaryBuilder(test::KeyBaseEnglish()).Add({"K", "b", "e"}));
    {
        TMultiLanguage component = Component();
        component.SetFileName(file);
        // With neither LangMainName nor LangMainNumber set, the first column becomes the main one.
        EXPECT_EQ(component.MainLanguage().Name, "Unilang:");
    }
    {
        TMultiLanguage component = Component();
        // The name matches ignoring case. The current and previous languages start at the main
        // column too, which is index 2 in the three-column KeyBaseEnglish layout.
        component.LangMainName = "english:";
        component.SetFileName(file);
        EXPECT_EQ(component.MainLanguage().Name, "English:");
        EXPECT_EQ(component.CurrentLanguage().Name, "English:");
        EXPECT_EQ(component.PreviousLanguage().Index, 2);
    }
    {
        TMultiLanguage component = Component();
        // A number picks the column by index, with 1 being the second column.
        component.LangMainNumber = 1;
        component.SetFileName(file);
        EXPECT_EQ(component.MainLanguage().Name, "Unitext:");
    }
    TMultiLanguage byName = Component();
    byName.LangMainName = "Klingon:";
    // An unknown name or an out-of-range index throws at load time, quoting the name or the
    // number.
    EXPECT_EQ(LanguageErrorOf([&] { byName.SetFileName(file); }),
              "Language \"Klingon:\" does not exist.");
    TMultiLanguage byNumber = Component();
    byNumber.LangMainNumber = 3;
    EXPECT_EQ(LanguageErrorOf([&] { byNumber.SetFileName(file); }),
              "Language \"3\" does not exist.");

    TMultiLanguage missing = Component();
    // A file that does not exist yields "No languages in dictionary." It still takes index 1 in
    // the registry, after main.lgf.
    EXPECT_EQ(LanguageErrorOf([&] { missing.SetFileName(dir.File("none.lgf")); }),
              "No languages in dictionary.");
    EXPECT_EQ(registry.IndexOf(dir.File("none.lgf")), 1); // registered all the same
}

TEST_F(MultiLanguageTest, AnUnreadableFileStaysRegisteredWithoutWords) {
    const std::string good =
        Write("good.lgf", DictionaryBuilder(test::KeyBaseEnglish()).Add({"K", "b", "Good"}));
    // Plain text with no dictionary layout, used to provoke the format error.
    const std::string bad = dir.Write("bad.lgf", "not a dictionary at all");
    TMultiLanguage component = Component();
    component.SetFileName(good);
    TMultiLanguage broken = Component();
    // The format error names the path. The file stays registered at index 1 with no words, and the
    // broken component still finds "K" in good.lgf through AllFind.
    EXPECT_EQ(LanguageErrorOf([&] { broken.SetFileName(bad); }),
              "File " + bad + " is not MultiLanguage dictinary.");
    EXPECT_EQ(registry.IndexOf(bad), 1);
    EXPECT_EQ(Translate(broken, "K", "Unilang:", "English:"), "Good");
}

TEST_F(MultiLanguageTest, ConcurrentLookupsAgree) {
    DictionaryBuilder builder(test::KeyBaseEnglish());
    // Every third key (i % 3 == 0) has no English text, so its lookup returns the base text with
    // notFound 1. The other keys return the English text with 2.
    for (int i = 0; i < 500; ++i)
        builder.Add(
            {"Key." + std::to_string(i), "Base " + std::to_string(i),
             i % 3 ? std::optional<std::string>("Text " + std::to_string(i)) : std::nullopt});
    TMultiLanguage component = Component();
    component.SetFileName(Write("many.lgf", builder));
    std::vector<std::thread> threads;
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        // Each thread counts mismatches in its own slot of wrong, so no shared counter needs
        // locking. The counts are read only after every join.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round)
                for (int i = 0; i < 500; ++i) {
                    std::uint8_t notFound = 9;
                    const std::string got = Translate(component, "Key." + std::to_string(i),
                                                      "Unilang:", "English:", &notFound);
                    const std::string want = (i % 3 ? "Text " : "Base ") + std::to_string(i);
                    if (got != want || notFound != (i % 3 ? 2 : 1))
                        ++wrong[static_cast<std::size_t>(t)];
                }
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (int t = 0; t < 8; ++t)
        EXPECT_EQ(wrong[static_cast<std::size_t>(t)], 0) << "thread " << t;
}

TEST_F(MultiLanguageTest, WritesEachMissingWordOnceToTheDebugLog) {
    const std::string logFile = dir.File("log/MLDebug.log");
    dir.Write("log/.keep", "");
    // Points the process-wide log at a temp file and empties it, so the read below sees only this
    // test's entries.
    TMLDebugLog::Instance().SetFileName(logFile);
    TMLDebugLog::Instance().Clear();
    const std::vector<ColumnSpec> columns = {
        {"Unilang:", "Un"}, {"Unitext:", "Ut"}, {"German:", "De"}};
    const std::string file = Write("debug.lgf", DictionaryBuilder(columns).Add({"K", "b", "d"}));

    TMultiLanguage quiet = Component();
    quiet.SetFileName(file);
    // The quiet component loaded its file without the -mldebug switch, so its miss writes nothing.
    Translate(quiet, "Missing.Word", "Unilang:", "German:");
    EXPECT_EQ(dir.Read("log/MLDebug.log"), ""); // without -MLDEBUG nothing is written

    // A separate registry makes this component read the file afresh rather than reuse the entry
    // that quiet loaded.
    TLangSession debugRegistry;
    // The switch is taken while SetFileName runs, so the parameters are reset right after. The
    // lowercase spelling matches too.
    SetCmdLineParams({"/A", "-mldebug"});
    TMultiLanguage component(debugRegistry);
    component.AllFind = true;
    component.SetFileName(file);
    SetCmdLineParams({});
    std::vector<std::thread> threads;
    // Four threads miss the same word 50 times each, yet it must be logged once.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 50; ++i)
                Translate(component, "Missing.Word", "Unilang:", "German:");
        });
    for (auto& thread : threads)
        thread.join();
    // A found key and an empty key add nothing to the log.
    Translate(component, "K", "Unilang:", "German:");
    Translate(component, "", "Unilang:", "German:");
    // Detaching and clearing the log keeps later tests from writing into this temp folder.
    TMLDebugLog::Instance().SetFileName("");
    TMLDebugLog::Instance().Clear();
    // Once, though the base-text lookup misses the word again.
    const std::string entry = "Un>Missing.Word\r\nUt>Missing.Word\r\nDe>Missing.Word\r\n"
                              "-ParentObject:>Unknown\r\n-ClassObject:>Nil\r\n-ObjectName:>Nil\r\n"
                              "-PropertyName:>Unknown\r\n-Items:>Unknown\r\n\r\n";
    EXPECT_EQ(dir.Read("log/MLDebug.log"), entry);
}

} // namespace
} // namespace eqir
