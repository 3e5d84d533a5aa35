/*
 * Checks that session lookups translate through the main and database dictionaries once their
 * files are loaded, and fall back otherwise. The fixture sets up the multi-language state, points
 * the host at its own dictionary set, and tears the state down after each test. LoadDictionaries
 * writes both dictionary files and hands their paths to the two dictionaries; tests call it before
 * or after making a session.
 */
#include "session_fixture.h"

#include "multilang/dictionary_builder.h"
#include "multilang/translation.h"
#include "server/session/multilang_dictionaries.h"

namespace eqir::test {
namespace {

// Sessions translating through the real dictionary components loaded from files.
class MultiLanguageDictionariesTest : public SessionFixture {
protected:
    // Sessions reach the dictionaries through host.Dicts, so this wiring must be in place before
    // any session is made.
    MultiLanguageDictionariesTest() {
        InitMultiLanguage();
        host.Dicts = &dicts;
    }
    ~MultiLanguageDictionariesTest() override { DoneMultiLanguage(); }

    // The main file has four language columns, while the database file has only Unilang and
    // German, so database words exist in German alone.
    void LoadDictionaries() {
        MainMultiLanguage()->SetFileName(root.Write(
            "config/main.lgf",
            DictionaryBuilder({{"Unilang:", "Un"}, {"Unitext:", "Ut"}, {"English:", "En"},
                               {"German:", "Ge"}})
                .Add({"SRC.MLD.Caption", "Open_file", "Open file", "Datei oeffnen"})
                .Add({"MLD.Save", "Save_as", "Save as", "Speichern unter"})
                .Bytes()));
        CreateDBMultiLanguage().SetFileName(root.Write(
            "config/e3db.lgf", DictionaryBuilder({{"Unilang:", "Un"}, {"German:", "Ge"}})
                                   .Add({"DB.Status.F", "Entwurf"})
                                   .Bytes()));
    }

    TMultiLanguageDictionaries dicts;
};

TEST_F(MultiLanguageDictionariesTest, SessionTextsComeFromTheLoadedFiles) {
    auto user = NewLoggedInSession();
    user->SetLanguage(3);
    // With no files loaded yet, each lookup returns the default word it was given.
    EXPECT_EQ(user->DictionaryWord("MLD.Caption", "Open"), "Open");
    EXPECT_EQ(user->DBDictionaryWord("Status", "F"), "F");
    EXPECT_EQ(user->TranslateUnitext("Save as"), "Save_as");

    LoadDictionaries();
    EXPECT_EQ(user->DictionaryWord("MLD.Caption", "Open"), "Datei oeffnen");
    EXPECT_EQ(user->DBDictionaryWord("Status", "F"), "Entwurf");
    EXPECT_EQ(user->TranslateUnitext("Save as"), "Speichern unter");
    user->SetLanguage(2);
    EXPECT_EQ(user->DictionaryWord("MLD.Caption", "Open"), "Open file");
    EXPECT_EQ(user->TranslateUnitext("Save as"), "Save as");
}

TEST_F(MultiLanguageDictionariesTest, AnUnknownLanguageFallsBackToTheDefaultAndIsLogged) {
    LoadDictionaries();
    auto user = NewLoggedInSession();
    // Language 200 matches no column, so the lookup returns its default and logs one error line.
    user->SetLanguage(200);
    EXPECT_EQ(user->DBDictionaryWord("Status", "F"), "F");
    EXPECT_EQ(DefaultLog(), std::vector<std::string>{"L1 Error in TServerUser.DBDictionaryWord : "
                                                     "Language \"200\" does not exist. \n"});
}

} // namespace
} // namespace eqir::test
