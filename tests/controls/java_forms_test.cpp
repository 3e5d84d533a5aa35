/*
 * Checks the Java form path. TElementMap loads ui-classes.xml from a folder and maps element names
 * to control classes, matching names without regard to case. TranslateJavaForm walks an XML form
 * description and asks for translations of the mapped elements' attributes. It uses the same key
 * scheme as the template translation. Results are cached per language pair and form name, with the
 * name compared without regard to case. An unnamed description is translated every time, and an
 * unparsable one is answered unchanged. DeliverJavaForm serves files from the template folder and
 * logs each request.
 */
#include "controls/form_delivery.h"
#include "controls/java_forms.h"
#include "controls/translatable_registry.h"
#include "foundation/xml_simple.h"
#include "platform/sysutils.h"

#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace eqir {
namespace {

std::string JavaReadFixture(const std::string& name) {
    return test::ReadFixture("templates/" + name);
}

class JavaFormsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitTranslatableRegistry(); }

    void SetUp() override {
        dir_.Write("ui-classes.xml", JavaReadFixture("ui-classes.xml"));
        elements_ = TElementMap::Load(dir_.Path());
        // the caches live as long as the process: every test caches under names of its own
        static int run = 0;
        suffix_ = "-" + std::to_string(++run);
    }

    /// Records the keys asked; answers "<key>", and two lines for the panel's hint.
    TFormTranslator Recording(int language) {
        return {language, 2, [this](const std::string& key, const std::string& def) {
                    asked_.emplace_back(key, def);
                    // The panel's hint comes back as two lines, which shows how line breaks are
                    // written into an attribute.
                    return key == "FormJ.pnlBottom.Hint" ? "Unten\r\nLeiste" : "<" + key + ">";
                }};
    }

    test::TempDir dir_;
    TElementMap elements_;
    std::vector<std::pair<std::string, std::string>> asked_;
    std::string suffix_;
};

TEST_F(JavaFormsTest, ElementMapTakesNamedElementsOnly) {
    // Only elements that name a class count. qir-label is known but has no class, so, like an
    // unknown element, it answers "".
    EXPECT_EQ(elements_.Count(), 5);
    EXPECT_EQ(elements_.ClassOf("qir-button"), "Te3_SpeedButton");
    EXPECT_EQ(elements_.ClassOf("QIR-BUTTON"), "Te3_SpeedButton");
    EXPECT_EQ(elements_.ClassOf("qir-label"), "");
    EXPECT_EQ(elements_.ClassOf("qir-nothing"), "");
}

TEST_F(JavaFormsTest, ElementMapOfMissingOrForeignFilesIsEmpty) {
    struct Case {
        const char* What;
        const char* Content; // nullptr: no file
    };
    const std::vector<Case> cases = {
        {"no file", nullptr},
        {"another root", "<classes><element obj-el=\"a\" delphi-name=\"Te3_Panel\"/></classes>"},
        {"not XML", "<elements><element obj-el=\"a\""},
    };
    for (const Case& c : cases) {
        test::TempDir dir;
        if (c.Content != nullptr) {
            dir.Write("ui-classes.xml", c.Content);
        }
        // A missing file, another root element and broken XML all give an empty map rather than an
        // error.
        EXPECT_EQ(TElementMap::Load(dir.Path()).Count(), 0) << c.What;
    }
}

TEST_F(JavaFormsTest, NamedElementsAreTranslatedUnderTheirPath) {
    const std::string answer =
        TranslateJavaForm(Recording(3), elements_, JavaReadFixture("FormJ.xml"), "");
    // The keys follow document order and nest under the parent names, as template keys do. The
    // hint's "||" reaches the translator as a CR LF break, and each combo line is asked
    // separately.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"FormJ.Caption", "Customer"},
        {"FormJ.pnlBottom.Caption", ""},
        {"FormJ.pnlBottom.Hint", "Bottom\r\npanel"},
        {"FormJ.pnlBottom.btnOK.Caption", "OK"},
        {"FormJ.cmbTitle.ItemsString.1_", "Mr"},
        {"FormJ.cmbTitle.ItemsString.2_", "Mrs"},
        {"FormJ.edt.Hint", "h"},
    };
    EXPECT_EQ(asked_, expected);

    std::unique_ptr<TXMLSimpleDocument> document = ParseXMLText(answer);
    TXMLTag& root = *document->Root;
    EXPECT_EQ(root.GetAttribute("Caption"), "<FormJ.Caption>");
    EXPECT_EQ(root.GetAttribute("Left"), "10");
    TXMLTag& panel = *root.FindTag("qir-panel");
    // The translator's CR LF is written back into the attribute as "||".
    EXPECT_EQ(panel.GetAttribute("Hint"), "Unten||Leiste");
    EXPECT_EQ(panel.FindTag("qir-appRef")->GetAttribute("Caption"), "OK");
    TXMLTag& combo = *root.FindTag("qir-combo");
    EXPECT_EQ(combo.GetAttribute("ItemsString"),
              "1<|><FormJ.cmbTitle.ItemsString.1_>||2<|><FormJ.cmbTitle.ItemsString.2_>");
    // The combo's Text keeps its value, and the edit's Caption keeps "c" and is never asked.
    EXPECT_EQ(combo.GetAttribute("Text"), "Mr");
    EXPECT_EQ(root.FindTag("qir-edit")->GetAttribute("Caption"), "c");
}

TEST_F(JavaFormsTest, UnparsableDescriptionIsAnsweredAsItCame) {
    const std::string broken = "<qir-form Name=\"F\" Caption=\"x\"></qir-panel>";
    EXPECT_EQ(TranslateJavaForm(Recording(3), elements_, broken, "broken" + suffix_), broken);
    // The unparsable text is cached as it came, under the language pair and name.
    EXPECT_EQ(JavaFormCache().Find("3$2$broken" + suffix_), broken);
}

TEST_F(JavaFormsTest, CachedPerLanguagePair) {
    const std::string xml = JavaReadFixture("FormJ.xml");
    const std::string name = "pair" + suffix_;
    const std::string de = TranslateJavaForm(Recording(3), elements_, xml, name);
    const std::string fr = TranslateJavaForm(Recording(5), elements_, xml, name);
    EXPECT_EQ(de, fr); // same recording translator: same text, but two entries
    // Each translation of FormJ asks 7 keys, so two languages make 14.
    EXPECT_EQ(asked_.size(), 14u);
    // The upper-case name finds language 3's entry, so "<other/>" is not read and no key is asked.
    EXPECT_EQ(TranslateJavaForm(Recording(3), elements_, "<other/>", UpperCase(name)), de);
    EXPECT_EQ(asked_.size(), 14u);
    EXPECT_TRUE(JavaFormCache().Find("5$2$" + name).has_value());
    // a description without a name is never answered from the cache
    EXPECT_EQ(TranslateJavaForm(Recording(3), elements_, xml, ""), de);
    // Without a name the form is translated again, adding its 7 keys.
    EXPECT_EQ(asked_.size(), 21u);
    // An unnamed "<other/>" is translated itself rather than answered from any cache, so the
    // answer starts with "<other".
    EXPECT_EQ(TranslateJavaForm(Recording(3), elements_, "<other/>", "").rfind("<other", 0), 0u);
}

TEST_F(JavaFormsTest, DeliveryFromTheTemplateFolderOrNothing) {
    const std::string config = dir_.Path() + "/config/";
    dir_.Write("config/ui-classes.xml", JavaReadFixture("ui-classes.xml"));
    dir_.Write("config/tfm/FormJ.xml", JavaReadFixture("FormJ.xml"));
    std::vector<std::string> logged;
    TFormDeliveryContext context;
    context.ConfigDir = config;
    context.Translator = Recording(9);
    context.Elements = &elements_;
    context.Log = [&logged](int level, const std::string& text) {
        logged.push_back(std::to_string(level) + " " + text);
    };
    const std::string answer = DeliverJavaForm(context, "formj");
    // The translator's angle brackets are escaped in the attribute that the delivered XML carries.
    EXPECT_NE(answer.find("Caption=\"&lt;FormJ.Caption&gt;\""), std::string::npos);
    EXPECT_EQ(DeliverJavaForm(context, "NoSuchForm"), "snil");
    // A path out of the folder answers "snil", yet every request is logged, including the refused
    // and missing ones.
    EXPECT_EQ(DeliverJavaForm(context, "../../etc/passwd"), "snil");
    EXPECT_EQ(logged, (std::vector<std::string>{"3 Sent java form: formj",
                                                "3 Sent java form: NoSuchForm",
                                                "3 Sent java form: ../../etc/passwd"}));
}

} // namespace
} // namespace eqir
