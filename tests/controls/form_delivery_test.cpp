/*
 * Checks how a form template is delivered. DeliverForm resolves a name against the configuration
 * folder and translates the file found there. It logs the sending, caches the result per language
 * pair and path, and answers "snil" when nothing can be served. Names with a dot are paths inside
 * the configuration folder; anything reaching outside it, whether directly, through "..", or
 * through a symbolic link, is refused. When no file exists, a built-in resource template is used.
 * GetFormText does the same for a session, using its own languages, dictionary, form files and
 * application flag.
 */
#include "controls/form_delivery.h"
#include "controls/resources.h"
#include "controls/translatable_registry.h"
#include "foundation/config.h"

#include "support/fake_form_session.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace eqir {
namespace {

// A header block holding one form control, then two empty blocks, each block closed and separated
// by a ";" line, all with CR LF line ends.
constexpr const char* Template =
    "{\r\n[\r\nClassName\r\nTe3_ClientForm\r\nParent\r\nsnil\r\nName\r\nFormT\r\n"
    "Caption\r\nTitle\r\n]\r\n}\r\n;\r\n{\r\n}\r\n;\r\n{\r\n}\r\n";

class FormDeliveryTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InitTranslatableRegistry(); }

    void SetUp() override {
        config_ = dir_.Path() + "/config/";
        dir_.Write("config/tfm/FormT.tfm", Template);
        dir_.Write("config/other/Named.tfm", Template);
        dir_.Write("outside/Secret.tfm", Template);
        context_.ConfigDir = config_;
        // The translator answers "key=default", so the form caption Title comes back as
        // "FormT.Caption=Title".
        context_.Translator = {4, 2, [](const std::string& key, const std::string& def) {
                                   return key + "=" + def;
                               }};
        context_.Log = [this](int level, const std::string& text) {
            logged_.push_back(std::to_string(level) + " " + text);
        };
        // A bare name such as "formt" is expected to resolve to config/tfm/FormT.tfm through
        // TemplateFileIn.
        context_.GetFormFileName = [this](const std::string& name) {
            return TemplateFileIn(config_, name, ".tfm");
        };
    }

    // The translated output repeats the template with its class name in upper case and the caption
    // replaced.
    static std::string Translated(const std::string& caption) {
        return "{\r\n[\r\nClassName\r\nTE3_CLIENTFORM\r\nParent\r\nsnil\r\nName\r\nFormT\r\n"
               "Caption\r\n" +
               caption + "\r\n]\r\n}\r\n;\r\n{\r\n}\r\n;\r\n{\r\n}\r\n";
    }

    test::TempDir dir_;
    std::string config_;
    TFormDeliveryContext context_;
    std::vector<std::string> logged_;
};

TEST_F(FormDeliveryTest, TemplateFileOfTheConfigurationFolder) {
    EXPECT_EQ(DeliverForm(context_, "formt"), Translated("FormT.Caption=Title"));
    EXPECT_EQ(logged_, std::vector<std::string>{"3 Sent form: formt"});
    // The cache key joins the translator's two numbers and the file path with "$". For {4, 2} and
    // FormT that is "4$2$" followed by the path under config_.
    EXPECT_TRUE(FormTemplateCache().Find("4$2$" + config_ + "tfm/FormT.tfm").has_value());
}

TEST_F(FormDeliveryTest, NamesWithADotArePathsInsideTheConfigurationFolder) {
    struct Case {
        std::string FileName;
        bool Served;
    };
    const std::vector<Case> cases = {
        {"other/Named.tfm", true},
        {config_ + "other/Named.tfm", true},
        {config_ + "tfm/../other/Named.tfm", true},
        {"../outside/Secret.tfm", false},
        {dir_.Path() + "/outside/Secret.tfm", false},
        {config_ + "../outside/Secret.tfm", false},
        {"/etc/hostname.x", false},
        {"other/Missing.tfm", false},
    };
    for (const Case& c : cases) {
        // "snil" is the answer for anything refused or missing, so every other answer counts as
        // served.
        EXPECT_EQ(DeliverForm(context_, c.FileName) != "snil", c.Served) << c.FileName;
    }
}

TEST_F(FormDeliveryTest, SymbolicLinkOutOfTheConfigurationFolderIsRefused) {
    std::filesystem::create_symlink(dir_.Path() + "/outside", config_ + "link");
    // The path is inside the folder by name, yet the link leads out of it, so the file is refused.
    EXPECT_EQ(DeliverForm(context_, "link/Secret.tfm"), "snil");
}

TEST_F(FormDeliveryTest, BuiltInTemplateWhenNoFileExists) {
    std::string resource;
    ASSERT_TRUE(LoadResourceText("FRMSPLASH_TFM", resource));
    const std::string answer = DeliverForm(context_, "FrmSplash");
    EXPECT_NE(answer, "snil");
    // A built-in template is cached under the form name with a "_tfm" suffix in place of a path.
    EXPECT_EQ(FormTemplateCache().Find("4$2$FrmSplash_tfm"), answer);
    // the same pair is answered from the cache
    EXPECT_EQ(DeliverForm(context_, "FrmSplash"), answer);
}

TEST_F(FormDeliveryTest, NothingToDeliver) {
    // "tfm/FormT" has no dot, so it is taken as a form name rather than a path and no form is
    // found. The empty name finds nothing either.
    for (const char* name : {"NoSuchForm", "", "../tfm/FormT", "tfm/FormT"}) {
        EXPECT_EQ(DeliverForm(context_, name), "snil") << name;
    }
}

TEST_F(FormDeliveryTest, FoundFileWithoutApplicationIsNotServed) {
    // The file exists, but without an application it is not served.
    context_.HasApplication = false;
    EXPECT_EQ(DeliverForm(context_, "FormT"), "snil");
}

TEST_F(FormDeliveryTest, ASessionAnswersInItsLanguageFromItsTemplateAndLogsIt) {
    test::TFakeFormSession session;
    session.Language = 9;
    session.KeyLanguage = 1;
    session.Dictionary = {{"FormT.Caption", "Titel"}};
    session.FormFiles = {{"FormT", dir_.File("config/tfm/FormT.tfm")}};
    EXPECT_EQ(GetFormText(session, "FormT"), Translated("Titel"));
    EXPECT_EQ(session.Logged, std::vector<std::string>{"3 Sent form: FormT"});
    // The session's language pair 9 and 1 makes the key "9$1$" followed by the session's own file
    // path.
    EXPECT_TRUE(FormTemplateCache().Find("9$1$" + dir_.File("config/tfm/FormT.tfm")).has_value());
    // without an application object a found file is not served, whatever is cached
    session.Application = false;
    EXPECT_EQ(GetFormText(session, "FormT"), "snil");
    // a name the session has no file of falls back to the built-in template
    session.Application = true;
    EXPECT_NE(GetFormText(session, "FrmSplash"), "snil");
    // A name with neither a session file nor a built-in template still answers "snil".
    EXPECT_EQ(GetFormText(session, "NoSuchForm"), "snil");
}

} // namespace
} // namespace eqir
