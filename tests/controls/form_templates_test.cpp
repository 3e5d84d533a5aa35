/*
 * Checks TranslateForm. It reads a form template line by line and builds a key for each
 * translatable property from the chain of form, frame and parent names. It asks the translator for
 * that key, with the property's value as the default. The template is written back with class
 * names upper-cased and empty values shown as snil. The translators here either answer from a
 * key=value dictionary fixture or record the keys they are asked. Further tests cover broken
 * templates, unknown classes, the cache kept per language pair, item lists translated line by
 * line, and concurrent use of the shared cache.
 */
#include "controls/form_templates.h"
#include "controls/translatable_registry.h"
#include "platform/exception.h"
#include "platform/string_list.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

namespace eqir {
namespace {

std::string ReadFixture(const std::string& name) { return test::ReadFixture("templates/" + name); }

/// A translator over a key=value dictionary fixture.
TFormTranslator DictionaryTranslator(int language, const std::string& fixture) {
    // The dictionary is held by shared_ptr, so the copies of the lambda that the returned
    // translator keeps stay valid after this function returns.
    auto dictionary = std::make_shared<TStringList>(ReadFixture(fixture));
    return {language, 2, [dictionary](const std::string& key, const std::string& def) {
                // A key missing from the dictionary answers the template's own value.
                const int index = dictionary->IndexOfName(key);
                return index < 0 ? def : dictionary->ValueFromIndex(index);
            }};
}

/// A translator that records the keys asked with their defaults and answers "<key>".
struct RecordingTranslator {
    // The keys and defaults in the order the translation asked for them.
    std::vector<std::pair<std::string, std::string>> Asked;
    TFormTranslator Translator() {
        // The lambda captures this, so the recorder must outlive every translation made with it.
        return {3, 2, [this](const std::string& key, const std::string& def) {
                    Asked.emplace_back(key, def);
                    return "<" + key + ">";
                }};
    }
};

/// Template lines joined by CR LF.
std::string Lines(std::initializer_list<const char*> lines) {
    // Every line, the last one included, ends with CR LF, as the template fixtures do.
    std::string text;
    for (const char* line : lines) {
        text += line;
        text += "\r\n";
    }
    return text;
}

class FormTemplatesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitTranslatableRegistry(); }
};

TEST_F(FormTemplatesTest, GoldenTranslationWithDictionary) {
    const std::string translated =
        TranslateForm(DictionaryTranslator(3, "dictionary.de.txt"), ReadFixture("FormX.tfm"), "");
    EXPECT_EQ(translated, ReadFixture("FormX.de.expected"));
}

TEST_F(FormTemplatesTest, KeysFollowTheControlTree) {
    struct Case {
        const char* What;
        std::string Text;
        std::vector<std::pair<std::string, std::string>> Keys;
    };
    // A snil value is asked with an empty default. "||" inside a value becomes a CR LF line break
    // in the default, and Left is never asked. A parent that is nil in any case, or unknown,
    // places the control under the current form. After a frame, its name stays part of the path,
    // so lbl2 with a snil parent is keyed F.frm.lbl2. Item lists are asked line by line with
    // numbered keys ending in "_", but only for combo box classes. Te3_Edit's list is not asked.
    const std::vector<Case> cases = {
        {"form properties are keyed by form name, a panel's child by the panel",
         Lines({"{", "Version", "0.80", "}", ";", "{",
                "[", "ClassName", "Te3_ClientForm", "Parent", "snil", "Name", "FormAbout",
                "Caption", "About", "]",
                "[", "ClassName", "Te3_Panel", "Parent", "FormAbout", "Name", "pnlBottom",
                "Caption", "snil", "]",
                "[", "ClassName", "Te3_SpeedButton", "Parent", "pnlBottom", "Name", "btnOK",
                "Caption", "Close", "Hint", "a||b", "Left", "3", "]",
                "}", ";", "{", "}", ";", "{", "}"}),
         {{"FormAbout.Caption", "About"},
          {"FormAbout.pnlBottom.Caption", ""},
          {"FormAbout.pnlBottom.btnOK.Caption", "Close"},
          {"FormAbout.pnlBottom.btnOK.Hint", "a\r\nb"}}},
        {"nil in any case and unknown parents sit under the current form",
         Lines({"{", "[", "ClassName", "Te3_ClientForm", "Parent", "NIL", "Name", "F",
                "Caption", "c", "]",
                "[", "ClassName", "Te3_Label", "Parent", "Nil", "Name", "lblA", "Caption", "a",
                "]",
                "[", "ClassName", "Te3_Label", "Parent", "pnlNowhere", "Name", "lblB",
                "Caption", "b", "]",
                "}", ";", "{", "}", ";", "{", "}"}),
         {{"F.Caption", "c"}, {"F.lblA.Caption", "a"}, {"F.lblB.Caption", "b"}}},
        {"a frame starts a form name of its own",
         Lines({"{", "[", "ClassName", "Te3_ClientForm", "Parent", "snil", "Name", "F",
                "Caption", "c", "]",
                "[", "ClassName", "Te3_ClientFrame", "Parent", "F", "Name", "frm",
                "Caption", "f", "]",
                "[", "ClassName", "Te3_Label", "Parent", "frm", "Name", "lbl1", "Caption",
                "in", "]",
                "[", "ClassName", "Te3_Label", "Parent", "snil", "Name", "lbl2", "Caption",
                "top", "]",
                "}", ";", "{", "}", ";", "{", "}"}),
         {{"F.Caption", "c"},
          {"F.frm.Caption", "f"},
          {"F.frm.lbl1.Caption", "in"},
          {"F.frm.lbl2.Caption", "top"}}},
        {"item lists of both combo boxes go line by line, other classes as one text",
         Lines({"{", "[", "ClassName", "Te3_ClientForm", "Parent", "snil", "Name", "F", "]",
                "[", "ClassName", "TE3_CCOMBOBOX", "Parent", "F", "Name", "cc",
                "itemsstring", "A<|>x||B<|>y", "]",
                "[", "ClassName", "Te3_Edit", "Parent", "F", "Name", "ed", "ItemsString",
                "A<|>x", "Hint", "h", "]",
                "}", ";", "{", "}", ";", "{", "}"}),
         {{"F.cc.itemsstring.1_", "x"}, {"F.cc.itemsstring.2_", "y"}, {"F.ed.Hint", "h"}}},
    };
    // Each case gets a fresh recorder, so the keys of one case cannot leak into the next.
    for (const Case& c : cases) {
        RecordingTranslator recorder;
        TranslateForm(recorder.Translator(), c.Text, "");
        EXPECT_EQ(recorder.Asked, c.Keys) << c.What;
    }
}

TEST_F(FormTemplatesTest, TemplateWithoutHeaderKeepsItsShape) {
    // Only the caption changes. The empty Tag is written as snil, and the events and inputs blocks
    // come back unchanged.
    const std::string text = Lines({"{", "[", "ClassName", "Te3_ClientForm", "Parent", "snil",
                                    "Name", "F", "Caption", "Hello", "Tag", "", "]", "}", ";",
                                    "{", "F.OnShow", "F_OnShow", "TNotifyEvent", "}", ";", "{",
                                    "F_OnShow", "[", "]", "}"});
    RecordingTranslator recorder;
    EXPECT_EQ(TranslateForm(recorder.Translator(), text, ""),
              Lines({"{", "[", "ClassName", "TE3_CLIENTFORM", "Parent", "snil", "Name", "F",
                     "Caption", "<F.Caption>", "Tag", "snil", "]", "}", ";", "{", "F.OnShow",
                     "F_OnShow", "TNotifyEvent", "}", ";", "{", "F_OnShow", "[", "]", "}"}));
}

TEST_F(FormTemplatesTest, BrokenTemplatesRaiseListIndexErrors) {
    struct Case {
        const char* What;
        std::string Text;
    };
    // Each text ends before the parser finds what it needs, and the read past the last line
    // surfaces as a string list error. Empty text fails the same way.
    const std::vector<Case> cases = {
        {"empty text", ""},
        {"header never closed", Lines({"{", "Version", "0.80"})},
        {"control group cut short",
         Lines({"{", "[", "ClassName", "Te3_Panel", "Parent", "snil", "Name"})},
        {"property without value",
         Lines({"{", "[", "ClassName", "Te3_Panel", "Parent", "snil", "Name", "p", "Hint"})},
        {"events block missing",
         Lines({"{", "[", "ClassName", "Te3_Panel", "Parent", "snil", "Name", "p", "]", "}"})},
        {"inputs block not closed",
         Lines({"{", "}", ";", "{", "}", ";", "{", "}", ";", "{", "F_OnShow", "["})},
    };
    for (const Case& c : cases) {
        RecordingTranslator recorder;
        EXPECT_THROW(TranslateForm(recorder.Translator(), c.Text, ""), EStringListError)
            << c.What;
    }
}

TEST_F(FormTemplatesTest, UnknownClassWithPropertiesFails) {
    RecordingTranslator recorder;
    // Te3_TabControl is not registered. Because it carries a Hint, the property check throws
    // EClassNotFound.
    const std::string text = Lines({"{", "[", "ClassName", "Te3_TabControl", "Parent", "snil",
                                    "Name", "t", "Hint", "x", "]", "}", ";", "{", "}", ";", "{",
                                    "}"});
    EXPECT_THROW(TranslateForm(recorder.Translator(), text, ""), EClassNotFound);
}

TEST_F(FormTemplatesTest, CacheHoldsOneEntryPerLanguagePair) {
    // the cache lives as long as the process: a name of this run's own
    static int run = 0;
    const std::string name = "/cfg/tfm/CacheCase" + std::to_string(++run) + ".tfm";
    const std::string text = ReadFixture("FormX.tfm");
    const TFormTranslator german = DictionaryTranslator(3, "dictionary.de.txt");
    const TFormTranslator french = DictionaryTranslator(5, "dictionary.fr.txt");
    // The count is taken relative to the entries other tests have already left.
    const std::size_t before = FormTemplateCache().Count();

    const std::string de = TranslateForm(german, text, name);
    const std::string fr = TranslateForm(french, text, name);
    EXPECT_NE(de, fr);
    EXPECT_NE(fr.find("\r\nClient\r\n"), std::string::npos);
    EXPECT_EQ(FormTemplateCache().Count(), before + 2);
    // The keys are built as language, "$2$" and name, so German and French each have their own
    // entry for the same file.
    EXPECT_EQ(FormTemplateCache().Find("3$2$" + name), de);
    EXPECT_EQ(FormTemplateCache().Find("5$2$" + name), fr);

    // a later request of the pair is answered from the cache, whatever the text now says
    EXPECT_EQ(TranslateForm(german, "changed", name), de);
    EXPECT_EQ(FormTemplateCache().Count(), before + 2);
}

TEST(TranslateItemsStringTest, OnlyTheLastFieldOfEachLineIsTranslated) {
    struct Case {
        const char* Text;
        const char* Expected;
    };
    // Only the field after the last "<|>" of each line is translated, keyed K.1_, K.2_ and so on
    // by line number. In the last case, "x<|>\r\n<|>y\r\n" splits into "x<|>", "<|>y" and a
    // trailing empty line. Those lines get keys 1_, 2_ and 3_, with defaults "", "y" and "".
    const std::vector<Case> cases = {
        {"", ""},
        {"1<|>Mr\r\n2<|>Mrs", "1<|><K.1_:Mr>\r\n2<|><K.2_:Mrs>"},
        {"plain", "<K.1_:plain>"},
        {"a<|>b<|>c", "a<|>b<|><K.1_:c>"},
        {"x<|>\r\n<|>y\r\n", "x<|><K.1_:>\r\n<|><K.2_:y>\r\n<K.3_:>"},
    };
    const TFormTranslator translator{1, 2, [](const std::string& key, const std::string& def) {
                                         return "<" + key + ":" + def + ">";
                                     }};
    for (const Case& c : cases) {
        EXPECT_EQ(TranslateItemsString(translator, "K", c.Text), c.Expected) << c.Text;
    }
}

} // namespace
} // namespace eqir

namespace eqir {
namespace {

// Eight threads share one form name. Even-numbered threads use language 10 and odd-numbered ones
// language 11, so each pair is requested by four threads at once.
TEST_F(FormTemplatesTest, ConcurrentSessionsShareTheCache) {
    const std::string text = ReadFixture("FormX.tfm");
    const std::string name = "concurrent-case";
    constexpr int Threads = 8;
    std::vector<std::string> answers(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            // two language pairs, each asked by four threads at once
            const TFormTranslator translator{
                10 + t % 2, 2, [t](const std::string& key, const std::string& def) {
                    // Captions are answered with the pair's own marker, which makes the two pairs'
                    // texts differ.
                    return key.ends_with("Caption") ? "L" + std::to_string(t % 2) : def;
                }};
            for (int i = 0; i < 50; ++i) {
                // Each thread writes only its own slot, so the answers vector needs no lock.
                answers[t] = TranslateForm(translator, text, name);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < Threads; ++t) {
        // Every thread must agree with the first thread of its pair, and the cache entry must
        // match that answer.
        EXPECT_EQ(answers[t], answers[t % 2]);
        EXPECT_EQ(FormTemplateCache().Find(std::to_string(10 + t % 2) + "$2$" + name), answers[t]);
    }
    EXPECT_NE(answers[0], answers[1]);
}

} // namespace
} // namespace eqir
