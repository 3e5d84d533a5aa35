/*
 * Checks that FillLibConsts fills a TLibConsts with texts for the session's language and falls
 * back to English defaults. The fixture installs a translation hook on dicts that answers from a
 * small in-memory table, so each test controls exactly which keys have a translation. The tests
 * cover a fill with no loaded dictionary, the view lookup by index, and fills after SetLanguage
 * switches to the German and French entries.
 */
#include "app/session/lib_consts.h"

#include "app/app_session_fixture.h"
#include "server/session/server_user.h"

#include <map>

namespace eqir::test {
namespace {

class LibConstsTest : public AppSessionTest {
protected:
    LibConstsTest() {
        // German (3) and French (5) translations of a few keys; English keeps the defaults.
        dicts.OnTranslateKey = [this](const std::string& key, const std::string& def, int,
                                      int toId) -> std::string {
            // Looks up the target language id first and then the key. A missing language or a
            // missing key returns the caller's default, which is how untranslated fields keep
            // their English text.
            const auto lang = translations.find(toId);
            if (lang == translations.end())
                return def;
            const auto it = lang->second.find(key);
            return it == lang->second.end() ? def : it->second;
        };
    }
    // As the German assertions below show, keys 20 and 24 feed the two contact columns, 26 and 27
    // the role names, and 16 to 19 the template column titles.
    std::map<int, std::map<std::string, std::string>> translations{
        {3,
         {{"SRC.LibConst.Const.7", "Formulare"},
          {"SRC.LibConst.Const.10", "<keine>"},
          {"SRC.LibConst.Const.20", "Name"},
          {"SRC.LibConst.Const.24", "Firma"},
          {"SRC.LibConst.Const.26", "Anmelder"},
          {"SRC.LibConst.Const.27", "Vertreter"},
          {"SRC.LibConst.Const.16", "Name"},
          {"SRC.LibConst.Const.17", "Typ"},
          {"SRC.LibConst.Const.18", "Beschreibung|Text"},
          {"SRC.LibConst.Const.19", "Gruppe"},
          {"SRC.LibConst.Const.32", "Zu signieren"},
          {"SRC.FrmAbout.lblCopyright.Caption", "E-MURAVELO. Alle Rechte vorbehalten."}}},
        {5, {{"SRC.LibConst.Const.9", "Corbeille %d %s"}, {"SRC.LibConst.Const.34", "Envoyé"}}},
    };
};

TEST_F(LibConstsTest, EmptyDictionaryGivesEveryEnglishDefault) {
    // With the main dictionary unloaded, every field must come out as its built-in default.
    dicts.MainIsLoaded = false;
    TServerUser session(&host);
    TLibConsts c;
    FillLibConsts(c, session);
    EXPECT_EQ(c.NoneText, "<none>");
    EXPECT_EQ(c.ContactColumns, "Full name|Company");
    EXPECT_EQ(c.RoleNames, "1=Applicant|2=Representative");
    EXPECT_EQ(c.OtherText, "other");
    // Several fields are fixed texts that are not translated. The last test checks that they match
    // across languages.
    EXPECT_EQ(c.AllApplicationsName, "Todas as petições");
    EXPECT_EQ(c.DefaultFolderName, "Pasta Padrão");
    EXPECT_EQ(c.FormColumnTitles,
              "Última Alteração|Cod. Referência|Descrição|errorSmall.png|warningSmall.png|"
              "infoSmall.png|Tipo|Attachment.png|Status");
    EXPECT_EQ(c.TemplateColumnTitles, "Name|Type|Description|Group");
    EXPECT_EQ(c.FormsName, "Forms");
    EXPECT_EQ(c.TemplatesName, "Templates");
    EXPECT_EQ(c.TrashName, "Trash");
    EXPECT_EQ(c.ViewAll, "All");
    EXPECT_EQ(c.ViewDraft, "Draft");
    EXPECT_EQ(c.ViewReadyToSign, "Ready to Sign");
    EXPECT_EQ(c.ViewReadyToSend, "Ready to Send");
    EXPECT_EQ(c.ViewSent, "Sent");
    EXPECT_EQ(c.AdminCaption, "User Administration");
    EXPECT_EQ(c.CopyrightText, "E-MURAVELO. All rights reserved.");
    EXPECT_EQ(c.VersionText, "Versão");
    EXPECT_EQ(c.ApplicationCaption, "® File Manager");
    EXPECT_EQ(c.AboutCaption, " About corvane® File Manager");
}

TEST_F(LibConstsTest, ViewsByIndexFollowTheStatusViewNumbers) {
    TServerUser session(&host);
    TLibConsts c;
    FillLibConsts(c, session);
    const std::vector<std::string> expected = {"All", "Draft", "Ready to Sign", "Ready to Send",
                                               "Sent"};
    // Indexes 0 to 4 map to ViewAll through ViewSent, so View(2) is "Ready to Sign". Any index
    // outside that range gives an empty string.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(c.View(i), expected[static_cast<std::size_t>(i)]) << i;
    EXPECT_EQ(c.View(-1), "");
    EXPECT_EQ(c.View(5), "");
}

TEST_F(LibConstsTest, TwoLanguagesTranslateTheirKeysAndLeaveTheFixedTextsAlone) {
    TServerUser session(&host);
    TLibConsts english;
    FillLibConsts(english, session);

    // SetLanguage changes the id the hook receives as toId, so the same session refills with the
    // German entries.
    session.SetLanguage(3);
    TLibConsts german;
    FillLibConsts(german, session);
    EXPECT_EQ(german.FormsName, "Formulare");
    EXPECT_EQ(german.NoneText, "<keine>");
    // Two separate keys are joined with "|" into one column list.
    EXPECT_EQ(german.ContactColumns, "Name|Firma");
    EXPECT_EQ(german.RoleNames, "1=Anmelder|2=Vertreter");
    // A translated title holding "|" becomes two columns.
    EXPECT_EQ(german.TemplateColumnTitles, "Name|Typ|Beschreibung|Text|Gruppe");
    EXPECT_EQ(german.View(2), "Zu signieren");
    EXPECT_EQ(german.TrashName, "Trash"); // no German text: the default
    EXPECT_EQ(german.CopyrightText, "E-MURAVELO. Alle Rechte vorbehalten.");

    session.SetLanguage(5);
    TLibConsts french;
    FillLibConsts(french, session);
    // Format directives in a translation stay text.
    EXPECT_EQ(french.TrashName, "Corbeille %d %s");
    EXPECT_EQ(french.ViewSent, "Envoyé");
    // Key 7 exists only in German, so French falls back to the English default.
    EXPECT_EQ(french.FormsName, "Forms");

    // Both translated fills must leave the fixed texts exactly as the English fill has them.
    for (const TLibConsts* c : {&german, &french}) {
        EXPECT_EQ(c->AllApplicationsName, english.AllApplicationsName);
        EXPECT_EQ(c->DefaultFolderName, english.DefaultFolderName);
        EXPECT_EQ(c->FormColumnTitles, english.FormColumnTitles);
        EXPECT_EQ(c->VersionText, english.VersionText);
    }
}

} // namespace
} // namespace eqir::test
