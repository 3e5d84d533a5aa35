/*
 * Tests the writer of the PMS response XML documents: the root attributes for each mode, language
 * and result, exact comparison with golden files, error and message answers, and documents built
 * from an application read from a test database, with or without a form tree. Every written file
 * is also checked by xmllint against the response DTD. A fixture seeds a fresh database with one
 * application in a two-level folder. Form trees loaded from inline XML supply the pages,
 * validations and notes. Further tests pin the order in which validation messages are collected
 * page by page, and where the folder path walk stops.
 */
#include "data/local_data_set.h"
#include "formobjects/application.h"
#include "formobjects/object_factory.h"
#include "formobjects/page.h"
#include "formobjects/validation.h"
#include "gateway/documents/pms_application.h"
#include "gateway/documents/pms_errors.h"
#include "gateway/documents/pms_input.h"
#include "gateway/documents/pms_response.h"
#include "support/database/test_database.h"
#include "support/database/test_forms.h"
#include "support/run_program.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace eqir {
namespace {

// Built by joining the source-directory macro to the literal at compile time, so the DTD is read
// from the source tree and not from the build tree.
const std::string ResponseDtd = EQIR_SOURCE_DIR "/resources/dtd/QIR_2_PMS_response.dtd";

// Valid against the answer's DTD, as xmllint sees it.
void ExpectValid(const std::string& file) {
    // Gathers xmllint's output and streams it into the failure message, so a validation error
    // shows the reason reported by the tool.
    std::string output;
    EXPECT_EQ(test::RunProgramOutput({"xmllint", "--noout", "--dtdvalid", ResponseDtd, file}, output), 0)
        << output;
}

// Builds one return-values item and then three applications: a fully filled one, a draft left at
// its defaults except language, procedure and retries, and one with id 0 and only state and
// retries set. The golden fixture must match these byte for byte, so any change here means
// updating that fixture as well.
TPMSResponseList GoldenList() {
    TPMSResponseList list;
    auto values = std::make_unique<TPMSReturnValues>();
    values->Add(-1, "Export has been completed successfully");
    // The second text holds '<', '&' and double quotes, so the golden file pins how they are
    // escaped in element text.
    values->Add(0, "a < b & \"c\"");
    list.push_back(std::move(values));

    auto sent = std::make_unique<TPMSApplication>();
    sent->ApplicationId = 12;
    sent->Language = LanguageIdByCode("de");
    sent->Procedure = "EP1001";
    // Non-ASCII characters here and in the folder, user and note texts check that UTF-8 is written
    // through unchanged.
    sent->UserReference = "AB 123/45 Ü";
    sent->State = 3;
    // A backslash separates folder levels, the same form that PMSFolderPath returns further down.
    sent->Folder = "Client Ä\\Sub";
    sent->LastSaved = EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 0);
    sent->LastSavedUser = "Jürgen Müller";
    sent->Retries = 2;
    // The second entry has an empty last field, so the golden file also fixes how an empty tab is
    // written.
    sent->ValidationInfo.Add(1, "R-1", "Applicant missing", "Général");
    sent->ValidationInfo.Add(3, "G-1", "ok", "");
    sent->InternalNotes.push_back({"Call", "Ring back — 日本", "Anna", EncodeDate(2024, 1, 2)});
    list.push_back(std::move(sent));

    auto draft = std::make_unique<TPMSApplication>(); // a validated draft: empty id, no state
    draft->Language = 1;
    draft->Procedure = "PCT";
    draft->Retries = 4;
    list.push_back(std::move(draft));

    auto other = std::make_unique<TPMSApplication>();
    other->ApplicationId = 0;
    other->State = 4;
    other->Retries = 5;
    list.push_back(std::move(other));
    return list;
}

TEST(PmsResponseTest, DocumentMatchesTheGoldenFileAndItsDtd) {
    test::TempDir dir;
    const std::string file = dir.File("PMSResponse.xml");
    // Written in production mode for the French language id, and compared with the fixture as raw
    // bytes.
    WritePMSResponse(GoldenList(), PMSModeProduction, LanguageIdByCode("fr"), file, true);
    EXPECT_EQ(dir.Read("PMSResponse.xml"), test::ReadFixture("gateway/response_golden.xml"));
    ExpectValid(file);
}

TEST(PmsResponseTest, RootAttributesForModesLanguagesAndResults) {
    struct Case {
        std::uint8_t Mode;
        TLanguageId Language;
        bool Success;
        std::string Root;
    };
    // Demo mode writes an empty language attribute for both language id 0 and id 1. Production
    // with the English id writes "en". The result attribute follows only the success flag.
    const Case cases[] = {
        {PMSModeDemo, 0, false, "<QIR_2_PMS_response mode=\"demo\" language=\"\" result=\"failure\""},
        {PMSModeDemo, 1, true, "<QIR_2_PMS_response mode=\"demo\" language=\"\" result=\"success\""},
        {PMSModeProduction, EnglishId, true, "<QIR_2_PMS_response mode=\"production\" language=\"en\" result=\"success\""},
    };
    for (const Case& c : cases) {
        // An empty list still gives the prologue and a root element.
        const std::string text = PMSResponseText({}, c.Mode, c.Language, c.Success);
        EXPECT_NE(text.find(c.Root), std::string::npos) << text;
        // Position 0 means the text begins with the XML declaration, then CRLF, then the DOCTYPE.
        // Nothing may come before them.
        EXPECT_EQ(text.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!DOCTYPE QIR_2_PMS_response SYSTEM "
                            "\"QIR_2_PMS_response.dtd\">"),
                  0u)
            << text;
    }
}

TEST(PmsResponseTest, ErrorAndMessageDocuments) {
    test::TempDir dir;
    const std::string file = dir.File("r.xml");
    // An error answer carries the given id, here 12, on its single return value, and sets the
    // result to failure.
    WritePMSErrorResponse(12, "Username or password is incorrect", PMSModeDemo, file, EnglishId);
    EXPECT_NE(dir.Read("r.xml").find("result=\"failure\""), std::string::npos);
    EXPECT_NE(dir.Read("r.xml").find("<return_value error_ID=\"12\">Username or password is incorrect</return_value>"),
              std::string::npos)
        << dir.Read("r.xml");
    ExpectValid(file);
    // A message answer uses error id -1 and the result success. Language id 0 gives an empty
    // language attribute even in production mode.
    WritePMSMessageResponse("Removing has been completed successfully", PMSModeProduction, file, 0);
    EXPECT_NE(dir.Read("r.xml").find("mode=\"production\" language=\"\" result=\"success\""), std::string::npos);
    EXPECT_NE(dir.Read("r.xml").find("error_ID=\"-1\">Removing has been completed successfully<"), std::string::npos);
    ExpectValid(file);
}

// ---- one application read from the database ----

std::string FormXml(int blockingCount) {
    // Two pages and four fixed validations: a fired yellow, a fired red that is not a GUI
    // validation, a fired green, and an unfired red GUI validation. "TRUE", "1" and "true" all
    // count as fired, and "false" does not.
    std::string xml = "<form name=\"f\"><pages name=\"pages\">"
                      "<page name=\"General\" content=\"General information\"/>"
                      "<page name=\"Parties\" content=\"Parties é\"/></pages>"
                      "<validations name=\"validations\">"
                      "<validation name=\"y1\" pagename=\"General\" level=\"vlYellow\" message=\"Y1\" "
                      "validationid=\"Y-1\" value=\"TRUE\"/>"
                      "<validation name=\"r0\" pagename=\"General\" level=\"vlRed\" message=\"not GUI\" "
                      "validationid=\"R-0\" value=\"1\"/>"
                      "<validation name=\"g1\" pagename=\"Parties\" level=\"vlGreen\" message=\"G1\" "
                      "validationid=\"G-1\" value=\"true\"/>"
                      "<validation name=\"x1\" pagename=\"Parties\" level=\"vlRed\" message=\"not fired\" "
                      "validationid=\"X-1\" gui-validation=\"true\" value=\"false\"/>";
    // Adds blockingCount fired red GUI validations B-1 … B-n on the Parties page. These are the
    // only ones that block import and preview.
    for (int i = 1; i <= blockingCount; ++i)
        xml += "<validation name=\"b" + std::to_string(i) + "\" pagename=\"Parties\" level=\"vlRed\" message=\"B" +
               std::to_string(i) + "\" validationid=\"B-" + std::to_string(i) +
               "\" gui-validation=\"true\" value=\"1\"/>";
    // Two notes, whose subject, author, text and compact date attributes feed the notes of the
    // information answer.
    xml += "</validations><notes name=\"notes\">"
           "<note name=\"n1\" subject=\"Call\" author=\"Anna\" notetext=\"Ring back\" notedate=\"20240102\"/>"
           "<note name=\"n2\" subject=\"Fee\" author=\"Bo\" notetext=\"Paid ✓\" notedate=\"20240203\"/>"
           "</notes></form>";
    return xml;
}

// Each test gets a new temporary database holding application 12 in folder 60002, with its retry
// count, filing language, last-saved time and user names set to match the information golden file.
class PmsApplicationTest : public ::testing::Test {
protected:
    PmsApplicationTest() {
        // The function-local static runs registration once per process. It must happen before any
        // form XML is loaded.
        static const bool registered = [] {
            RegisterFormObjectClasses();
            return true;
        }();
        (void)registered;
        db = test::ConnectTestDatabase(test::MakeTestDatabase(dir));
        EXPECT_TRUE(db->ExecSQL("INSERT INTO LOCALIZE (ID_LOCALIZE, LO_NAME, FORMTYP, ID_PARENT) VALUES (1, 'EP1001', 1, 1)"));
        // Folder 60002 is a child of 60001, so the folder path of application 12 reads "Client
        // Ä\Sub".
        test::InsertTestFolder(*db, 60001, 0, "Client Ä");
        test::InsertTestFolder(*db, 60002, 60001, "Sub");
        test::InsertTestForm(*db, {.FormID = 12, .RefNo = "AB 123/45", .Status = 'R', .Folder = 60002});
        // The last-saved time is bound as a date-time parameter and not written into the SQL text.
        EXPECT_TRUE(db->ExecSQL("UPDATE FORMS SET RETRY = 2, FILLANG = 'de', LASTSAVED = :L WHERE FORMID = 12",
                                {{"L", Variant::FromDateTime(EncodeDate(2024, 3, 5) + EncodeTime(14, 7, 9, 0))}}));
        EXPECT_TRUE(db->ExecSQL("UPDATE EUSERS SET UFIRSTNAME = 'Jürgen', ULASTNAME = 'Müller' WHERE UID = 10001"));
    }

    // Writes FormXml into the temporary directory and loads it as a tree. Any load error fails the
    // test, but the tree is still returned.
    std::unique_ptr<To3Application> Tree(int blockingCount) {
        auto tree = std::make_unique<To3Application>();
        std::string error;
        tree->LoadFromXmlFile(dir.Write("form.xml", FormXml(blockingCount)), false, error);
        EXPECT_EQ(error, "");
        return tree;
    }

    test::TempDir dir;
    std::unique_ptr<TLocalDataSet> db;
};

// With a tree, the information answer must equal the golden fixture. With a null tree, the same
// application is written without validation messages and the result is failure, while the folder
// path stays.
TEST_F(PmsApplicationTest, InformationWithTreeCarriesValidationsAndNotes) {
    auto tree = Tree(1);
    const std::string file = dir.File("PMSResponse.xml");
    WritePMSInformationResponse(*db, tree.get(), 12, PMSModeDemo, file, EnglishId);
    EXPECT_EQ(dir.Read("PMSResponse.xml"), test::ReadFixture("gateway/information_golden.xml"));
    ExpectValid(file);
    // Without a tree: the same application, no messages, "failure".
    WritePMSInformationResponse(*db, nullptr, 12, PMSModeDemo, file, EnglishId);
    const std::string bare = dir.Read("PMSResponse.xml");
    EXPECT_NE(bare.find("result=\"failure\""), std::string::npos);
    EXPECT_NE(bare.find("folder=\"Client Ä\\Sub\""), std::string::npos) << bare;
    EXPECT_EQ(bare.find("validation_info"), std::string::npos);
    ExpectValid(file);
}

// A validated draft (status 'V') and an id with no row, 999, each still yield exactly one item,
// with ApplicationId -1 and State 0. The writer then renders the id as an empty attribute.
TEST_F(PmsApplicationTest, ValidatedDraftAndUnknownIdGiveAnEmptyId) {
    test::InsertTestForm(*db, {.FormID = 13, .RefNo = "V1", .Status = 'V'});
    for (int id : {13, 999}) {
        TPMSResponseList list;
        LoadPMSApplication(*db, nullptr, id, false, list);
        ASSERT_EQ(list.size(), 1u);
        // The cast relies on LoadPMSApplication appending a TPMSApplication as the only item.
        const auto& app = static_cast<const TPMSApplication&>(*list[0]);
        EXPECT_EQ(app.ApplicationId, -1) << id;
        EXPECT_EQ(app.State, 0) << id;
        const std::string text = PMSResponseText(list, PMSModeDemo, EnglishId, false);
        EXPECT_NE(text.find("application_ID=\"\""), std::string::npos) << text;
    }
}

// With twelve blocking validations, the preview refusal (error 72) names only the first ten ids
// and then "...". With exactly ten it names all ten and adds no ellipsis. The import refusal
// (error 70) names no ids and lists only the blocking validations.
TEST_F(PmsApplicationTest, ImportAndPreviewRefusalsListBlockingValidations) {
    auto tree = Tree(12);
    const std::string file = dir.File("PMSResponse.xml");
    WritePMSPreviewDeniedResponse(*db, tree.get(), 12, PMSModeDemo, file, EnglishId);
    const std::string preview = dir.Read("PMSResponse.xml");
    EXPECT_NE(preview.find("<return_value error_ID=\"72\">PDF Preview denied. Please first correct all issues "
                           "resulting in severity 1 GUI validation messages: B-1, B-2, B-3, B-4, B-5, B-6, B-7, "
                           "B-8, B-9, B-10...</return_value>"),
              std::string::npos)
        << preview;
    // The return values must come before the application element in the document.
    EXPECT_LT(preview.find("return_values"), preview.find("<application "));
    // A preview refusal still lists every fired message, the yellow one included.
    EXPECT_NE(preview.find("validation_ID=\"Y-1\""), std::string::npos); // all messages listed
    ExpectValid(file);

    auto ten = Tree(10);
    WritePMSPreviewDeniedResponse(*db, ten.get(), 12, PMSModeDemo, file, EnglishId);
    EXPECT_NE(dir.Read("PMSResponse.xml").find("B-9, B-10</return_value>"), std::string::npos);

    WritePMSImportDeniedResponse(*db, tree.get(), 12, PMSModeDemo, file, EnglishId);
    const std::string import = dir.Read("PMSResponse.xml");
    EXPECT_NE(import.find("<return_value error_ID=\"70\">Import denied. Please first correct all issues resulting "
                          "in severity 1 GUI validation messages</return_value>"),
              std::string::npos);
    // Only fired red GUI validations: not the yellow, the green, the non-GUI red or the unfired one.
    for (const char* absent : {"Y-1", "G-1", "R-0", "X-1"})
        EXPECT_EQ(import.find(std::string("\"") + absent + "\""), std::string::npos) << absent;
    EXPECT_NE(import.find("validation_ID=\"B-12\""), std::string::npos);
    ExpectValid(file);
}

// Validations out of page order, one inside a page, pages sharing a name, a page nobody names,
// a name in other case and one naming no page.
const char* const PageOrderFormXml =
    "<form name=\"f\"><pages name=\"pages\">"
    "<page name=\"B\" content=\"Second\"><validation name=\"vn\" pagename=\"A\" level=\"vlRed\" "
    "message=\"nested\" validationid=\"N-1\" gui-validation=\"true\" value=\"1\"/></page>"
    "<page name=\"A\" content=\"First\"/><page name=\"C\" content=\"Empty\"/>"
    "<page name=\"A\" content=\"Again\"/></pages><validations name=\"validations\">"
    "<validation name=\"b1\" pagename=\"B\" level=\"vlRed\" message=\"b\" validationid=\"B-1\" "
    "gui-validation=\"true\" value=\"TRUE\"/>"
    "<validation name=\"a1\" pagename=\"A\" level=\"vlYellow\" message=\"a\" validationid=\"A-1\" value=\"TRUE\"/>"
    "<validation name=\"z1\" pagename=\"Z\" level=\"vlRed\" message=\"z\" validationid=\"Z-1\" "
    "gui-validation=\"true\" value=\"TRUE\"/>"
    "<validation name=\"l1\" pagename=\"a\" level=\"vlRed\" message=\"l\" validationid=\"L-1\" "
    "gui-validation=\"true\" value=\"TRUE\"/>"
    "<validation name=\"a2\" pagename=\"A\" level=\"vlRed\" message=\"off\" validationid=\"A-2\" "
    "gui-validation=\"true\" value=\"false\"/>"
    "<validation name=\"a3\" pagename=\"A\" level=\"vlRed\" message=\"red\" validationid=\"A-3\" "
    "gui-validation=\"true\" value=\"1\"/>"
    "</validations></form>";

// "id@tab" of each collected message in order.
std::vector<std::string> CollectedIdsAndTabs(To3Application& tree, bool onlyBlocking) {
    TPMSValidationInfo info;
    CollectPMSValidationMessages(tree, info, onlyBlocking);
    std::vector<std::string> out;
    for (int i = 0; i < info.Count(); ++i)
        out.push_back(info.Item(i).ValidationId + "@" + info.Item(i).GUITab);
    return out;
}

// The same list asked page by page of the tree itself.
std::vector<std::string> PageByPageIdsAndTabs(To3Application& tree, bool onlyBlocking) {
    // Serves as the reference for the collector. For each page child in order, it keeps the
    // validations that GetPageValidations returns for that page's name, filters them on fired (and
    // on red GUI when onlyBlocking), and uses the page content as the tab.
    std::vector<std::string> out;
    To3Object* pages = tree.GetPages();
    for (int i = 0; pages && i < pages->GetChildCount(); ++i) {
        // Assumes every child of the pages object is a To3Page.
        const auto* page = dynamic_cast<const To3Page*>(pages->GetChild(i));
        for (To3Validation* v : tree.GetPageValidations(page->GetName()))
            if (IsTrueText(v->GetValue()) && (!onlyBlocking || (v->GetLevel() == vlRed && v->GetGUIValidation())))
                out.push_back(v->GetValidationId() + "@" + page->GetContent());
    }
    return out;
}

// Pages are visited in document order B, A, C, A, and each A lists N-1, A-1, A-3. So a validation
// nested inside page B still belongs to the page it names, and document order puts it first. Z-1
// names no page and L-1 differs only in case, so neither appears. C has none, and unfired A-2 is
// never listed.
TEST(PmsValidationMessagesTest, EachPageListsTheFiredValidationsNamingItInDocumentOrder) {
    static const bool registered = [] {
        RegisterFormObjectClasses();
        return true;
    }();
    (void)registered;
    test::TempDir dir;
    To3Application tree;
    std::string error;
    tree.LoadFromXmlFile(dir.Write("pages.xml", PageOrderFormXml), false, error);
    ASSERT_EQ(error, "");
    const struct {
        bool OnlyBlocking;
        std::vector<std::string> Expected;
    } cases[] = {
        {false, {"B-1@Second", "N-1@First", "A-1@First", "A-3@First", "N-1@Again", "A-1@Again", "A-3@Again"}},
        {true, {"B-1@Second", "N-1@First", "A-3@First", "N-1@Again", "A-3@Again"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CollectedIdsAndTabs(tree, c.OnlyBlocking), c.Expected) << c.OnlyBlocking;
        // Both orders must agree exactly, duplicates from the repeated page A included.
        EXPECT_EQ(CollectedIdsAndTabs(tree, c.OnlyBlocking), PageByPageIdsAndTabs(tree, c.OnlyBlocking))
            << c.OnlyBlocking;
    }
}

// Folders 61001 and 61002 are each other's parent. The walk from 61001 lists each of them once and
// then stops, giving "Pong\Ping".
TEST_F(PmsApplicationTest, FolderPathsStopAtCyclesAndDepth) {
    test::InsertTestFolder(*db, 61001, 61002, "Ping");
    test::InsertTestFolder(*db, 61002, 61001, "Pong");
    EXPECT_EQ(PMSFolderPath(*db, 61001), "Pong\\Ping"); // each folder once
    int parent = 0;
    // Builds a chain 300 deep, with L1 at the root and L300 deepest.
    for (int level = 1; level <= 300; ++level) {
        test::InsertTestFolder(*db, 62000 + level, parent, "L" + std::to_string(level));
        parent = 62000 + level;
    }
    const std::string path = PMSFolderPath(*db, parent);
    // The path holds MaxPMSFolderLevels names, one more than the backslashes. It ends at L300, so
    // the levels kept are the ones nearest the folder itself.
    EXPECT_EQ(std::count(path.begin(), path.end(), '\\'), MaxPMSFolderLevels - 1);
    EXPECT_EQ(path.substr(path.size() - 5), "\\L300");
    EXPECT_EQ(PMSFolderPath(*db, 60002), "Client Ä\\Sub");
    // Folder 0 and a folder with no row both give an empty path.
    EXPECT_EQ(PMSFolderPath(*db, 0), "");
    EXPECT_EQ(PMSFolderPath(*db, 99999), "");
}

} // namespace
} // namespace eqir
