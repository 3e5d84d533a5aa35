/*
 * Drives form template requests through server sessions against a temporary install tree. It
 * checks that a template file is translated into the session language, cached under its language
 * pair and path, and served again from the cache. It also covers built-in templates kept as
 * program resources, sessions that override where templates live, and name checks that keep
 * client-given image and template names inside their folders. Broken templates must be logged, and
 * the answers given when no form answers are installed are checked too. Before each test the
 * fixture points the program path, logger and dictionary callback at the temporary tree and fake
 * dictionaries, and it restores the program path afterwards.
 */
#include "controls/form_delivery.h"
#include "controls/resources.h"
#include "controls/translatable_registry.h"
#include "foundation/base64.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "platform/string_list.h"
#include "server/session/form_requests.h"
#include "server/session/server_user.h"
#include "server/session/session_host.h"

#include "support/fake_dictionaries.h"
#include "support/scripted_client.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace eqir {
namespace {

// Reads one of the shared fixtures kept under the templates folder.
std::string SessionReadFixture(const std::string& name) {
    return test::ReadFixture("templates/" + name);
}

/// A session whose templates live in a folder of its own, like the file manager's.
class TOwnFolderUser : public TServerUser {
public:
    TOwnFolderUser(TSessionHost* host, std::string folder)
        : TServerUser(host), folder_(std::move(folder)) {}
    // Ignores the program's config layout and looks for name.form in the folder given at
    // construction.
    std::string GetFormFileName(const std::string& name) override {
        return folder_ + "/" + name + ".form";
    }

private:
    std::string folder_;
};

class SessionFormsTest : public ::testing::Test {
protected:
    // The registry is started once for the whole suite, before any session translates a template.
    static void SetUpTestSuite() { InitTranslatableRegistry(); }

    SessionFormsTest() {
        // The .keep files only make the folders exist: bin holds the overridden program path, log
        // holds the logger's file and config/tfm holds the template files.
        root_.Write("bin/.keep", "");
        root_.Write("log/.keep", "");
        root_.Write("data/temp/.keep", "");
        root_.Write("config/tfm/FormX.tfm", SessionReadFixture("FormX.tfm"));
        // With the program path inside bin, the server resolves its config folder under the
        // temporary root, which is where GetFormFileName finds FormX.tfm.
        OverrideProgramPath(root_.File("bin/eqir3-server"));
        DefaultLogger().SetFileName(root_.File("log/default.log"));
        // One key=value fixture per target language.
        languages_[3] = TStringList(SessionReadFixture("dictionary.de.txt"));
        languages_[5] = TStringList(SessionReadFixture("dictionary.fr.txt"));
        // Translation looks up the target language's fixture. Ids 3 and 5 have lists; any other
        // id, or a key missing from the list, returns the default text unchanged.
        dictionaries_.OnTranslateKey = [this](const std::string& key, const std::string& def,
                                              int, int toId) {
            auto it = languages_.find(toId);
            if (it == languages_.end() || it->second.IndexOfName(key) < 0) {
                return def;
            }
            return it->second.Values(key);
        };
        host_.Dicts = &dictionaries_;
        // Installs the default form answers; NothingInstalledAnswersSnil clears them and then puts
        // them back.
        SetFormAnswers(FormAnswers());
    }
    // The program path is process-wide, so it is reset for later tests.
    ~SessionFormsTest() override { OverrideProgramPath({}); }

    std::unique_ptr<TServerUser> NewSession(int language, TSessionHost* host) {
        auto session = std::make_unique<TServerUser>(host);
        session->Language = static_cast<std::uint8_t>(language);
        // Language 2 is the key language, so cache keys read language$2$path, such as 3$2$
        // followed by the template path for a session in language 3.
        session->KeyLanguage = 2;
        return session;
    }

    test::TempDir root_;
    test::TScriptedHost host_;
    std::map<int, TStringList> languages_;
    test::TFakeDictionaries dictionaries_;
};

TEST_F(SessionFormsTest, TemplateFileTranslatedIntoTheSessionLanguage) {
    auto session = NewSession(3, &host_);
    // The lowercase name still finds FormX.tfm, so the template lookup ignores case.
    EXPECT_EQ(session->GetFormFileName("formx"), root_.File("config/tfm/FormX.tfm"));
    EXPECT_EQ(RequestForm(*session, "formx"), SessionReadFixture("FormX.de.expected"));
}

TEST_F(SessionFormsTest, TwoLanguagesTwoCacheEntries) {
    auto german = NewSession(3, &host_);
    auto french = NewSession(5, &host_);
    const std::string de = RequestForm(*german, "FormX");
    const std::string fr = RequestForm(*french, "FormX");
    EXPECT_NE(de, fr);
    EXPECT_NE(fr.find("\r\nValider\r\n"), std::string::npos);
    const std::string file = root_.File("config/tfm/FormX.tfm");
    // Each answer is cached under its own key, made of the session language, the key language and
    // the file path.
    EXPECT_EQ(FormTemplateCache().Find("3$2$" + file), de);
    EXPECT_EQ(FormTemplateCache().Find("5$2$" + file), fr);

    // a changed file is not read again for a pair already cached
    root_.Write("config/tfm/FormX.tfm", "broken");
    EXPECT_EQ(RequestForm(*german, "FormX"), de);
}

TEST_F(SessionFormsTest, BuiltInAboutBoxIsCachedUnderItsResourceName) {
    auto session = NewSession(3, &host_);
    const std::string answer = RequestForm(*session, "FRMABOUT");
    EXPECT_NE(answer, "snil");
    // A built-in template has no file, so its cache key ends with the resource name in place of a
    // path.
    EXPECT_EQ(FormTemplateCache().Find("3$2$FRMABOUT_tfm"), answer);
    EXPECT_EQ(RequestForm(*session, "FRMABOUT"), answer);
}

TEST_F(SessionFormsTest, WithoutApplicationOnlyBuiltInTemplatesAreServed) {
    // A session with no host can still reach the built-in FrmValid template, while the file-based
    // FormX answers snil.
    auto session = NewSession(3, nullptr);
    EXPECT_EQ(RequestForm(*session, "FormX"), "snil");
    EXPECT_NE(RequestForm(*session, "FrmValid"), "snil");
}

TEST_F(SessionFormsTest, OverriddenTemplateFileNameIsUsed) {
    root_.Write("own/Special.form", SessionReadFixture("FormX.tfm"));
    TOwnFolderUser session(&host_, root_.File("own"));
    session.Language = 3;
    session.KeyLanguage = 2;
    // The override's .form file is read and translated exactly as the config/tfm template would
    // be.
    EXPECT_EQ(RequestForm(session, "Special"), SessionReadFixture("FormX.de.expected"));
}

TEST_F(SessionFormsTest, JavaFormRequestOfAMissingDescription) {
    auto session = NewSession(3, &host_);
    EXPECT_EQ(RequestJavaForm(*session, "NoSuchDescription"), "snil");
}

TEST_F(SessionFormsTest, ClientNamesNeverLeaveTheirFolder) {
    root_.Write("config/img/Logo.png", "png");
    root_.Write("config/secret.png", "secret");
    auto session = NewSession(2, &host_);
    // Each case pairs a client-given name with whether a file name should come back.
    struct Case {
        std::string Name;
        bool Found;
    };
    // Only the bare name of a file in config/img matches, in any case. All of these give an empty
    // file name: parent references, slashes, backslashes, an empty name, an absolute path and a
    // name holding a NUL byte.
    const std::vector<Case> images = {
        {"Logo", true},         {"LOGO", true},           {"../secret", false},
        {"img/Logo", false},    {"..", false},            {"", false},
        {"..\\secret", false}, {root_.File("config/secret"), false},
        {std::string("Logo\0x", 6), false},
    };
    for (const Case& c : images) {
        EXPECT_EQ(!session->GetImageFileName(c.Name).empty(), c.Found) << c.Name;
    }
    // The returned name keeps the file's own case, not the case that was asked for.
    EXPECT_EQ(session->GetImageFileName("logo"), root_.File("config/img/Logo.png"));
    const std::vector<Case> templates = {
        {"FormX", true}, {"../tfm/FormX", false}, {"tfm/FormX", false}, {"/FormX", false},
    };
    for (const Case& c : templates) {
        EXPECT_EQ(!session->GetFormFileName(c.Name).empty(), c.Found) << c.Name;
    }
}

TEST_F(SessionFormsTest, BrokenTemplateAnswersSnilAndIsLogged) {
    // This template has seven CRLF lines, with indices 0 to 6, and the log is expected to name
    // index 7.
    root_.Write("config/tfm/Broken.tfm", "{\r\nVersion\r\n0.80\r\n}\r\n;\r\n{\r\n[\r\n");
    auto session = NewSession(3, &host_);
    EXPECT_EQ(RequestForm(*session, "Broken"), "snil");
    const std::string log = root_.Read("log/default.log");
    EXPECT_NE(log.find("Error in TServerUser.IGetFile : List index out of bounds (7)"),
              std::string::npos)
        << log;
    // A failed template leaves no cache entry for its language pair and path.
    EXPECT_FALSE(FormTemplateCache().Find("3$2$" + root_.File("config/tfm/Broken.tfm")));
}

TEST_F(SessionFormsTest, BuiltInResourcesAnswerImageRequests) {
    const std::string bytes(*FindProgramResource("FRMVALID_TFM"));
    // Built-in resources are answered as Base64 of their bytes, found whatever the case of the
    // name; an unknown name gives an empty answer.
    EXPECT_EQ(RequestImageResource("frmvalid_tfm"), EncodeStringBase64(bytes));
    EXPECT_EQ(RequestImageResource("NOSUCH_PNG"), "");
}

TEST_F(SessionFormsTest, NothingInstalledAnswersSnil) {
    auto session = NewSession(3, &host_);
    // With an empty set of answers, forms and Java forms answer snil and image resources answer
    // empty, even for built-in names.
    SetFormAnswers({});
    EXPECT_EQ(RequestForm(*session, "FRMABOUT"), "snil");
    EXPECT_EQ(RequestJavaForm(*session, "FRMABOUT"), "snil");
    EXPECT_EQ(RequestImageResource("frmvalid_tfm"), "");
    SetFormAnswers(FormAnswers());
    EXPECT_NE(RequestForm(*session, "FRMABOUT"), "snil");
}

} // namespace
} // namespace eqir
