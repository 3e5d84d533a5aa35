/*
 * Exercises To3Application end to end: its starting tree, path lookup through ResolvePath and
 * FindObjectByPath, loading from XML in full and values-only modes, writing XML and the binary
 * stream form, notifications while the tree is destroyed, and the registry of form object classes.
 * ApplicationTest registers the test classes and owns a temporary folder; its Load helper writes a
 * text to that folder and loads it. PathTest builds one fixed tree in SetUp, and the path table
 * and later path tests all resolve against that tree. Loading throws on malformed XML but reports
 * reading errors through an error text, and writing is checked by attribute order, by xmllint and
 * by reading the file back.
 */
#include "formobjects/application.h"
#include "formobjects/document.h"
#include "formobjects/fee.h"
#include "formobjects/note.h"
#include "formobjects/page.h"
#include "formobjects/validation.h"

#include "foundation/date_texts.h"
#include "multilang/string_value.h"
#include "pdf_checks/pdf_builder.h"
#include "platform/exception.h"
#include "platform/value_stream.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "test_objects.h"

#include <gtest/gtest.h>

#include <cmath>

namespace eqir {
namespace {

using test::AddNamed;
using test::ReadXmlText;
using test::TempDir;
using test::WriteXmlText;

class ApplicationTest : public ::testing::Test {
protected:
    // Runs before every test, so class lookup by name is ready for each load and for the
    // registration test.
    void SetUp() override { test::RegisterFormObjectTestClasses(); }

    /// Writes `xml` into the temp folder and loads it into `app`; answers ErrorText.
    std::string Load(To3Application& app, const std::string& xml, bool valuesOnly = false) {
        // Every call writes to the same name, form.xml, so a second Load in one test replaces the
        // first file.
        const std::string file = dir.Write("form.xml", xml);
        std::string errorText;
        // Reading errors come back in errorText; a malformed file throws out of this call instead,
        // as the parse error test expects.
        app.LoadFromXmlFile(file, valuesOnly, errorText);
        return errorText;
    }

    // gtest builds a new fixture for each test, so each test gets its own folder.
    TempDir dir;
};

/// An application that records what it reports.
class TRecordingApplication : public To3Application {
public:
    // Records every reported change as "name=value" text, so a test can check both which reports
    // were made and their order.
    void SetVariable(std::string_view name, const Variant& value) override {
        Log.push_back(std::string(name) + "=" + VariantToText(value));
    }
    std::vector<std::string> Log;
};

TEST_F(ApplicationTest, NewApplicationIsItsOwnRootWithTheDocumentTemplateFirst) {
    // Taken before the application exists, so DateProduced can be checked to lie between this
    // moment and Now().
    const TDateTime before = Now();
    To3Application app;
    EXPECT_EQ(app.GetRoot(), &app);
    // A new application has exactly one child, the document template.
    ASSERT_EQ(app.GetChildCount(), 1);
    To3Object* first = app.GetChild(0);
    EXPECT_EQ(first, app.GetDocumentTemplate());
    EXPECT_EQ(first->ClassName(), "To3DocumentTemplate");
    EXPECT_EQ(first->GetName(), "document");
    EXPECT_EQ(first->GetRoot(), &app);
    // The default load mode is lmImport and the tree is not marked as being destroyed.
    EXPECT_EQ(app.GetLoadMode(), lmImport);
    EXPECT_FALSE(app.GetDestroyTree());
    EXPECT_GE(app.GetDateProduced(), before);
    EXPECT_LE(app.GetDateProduced(), Now());
    EXPECT_EQ(WriteXmlText(app, false).find("document"), std::string::npos)
        << "the template is never written";
    // The registry hands back the class's own static descriptor rather than a copy.
    EXPECT_EQ(FindFormObjectClass("To3Application"), &To3Application::StaticClass());
}

TEST_F(ApplicationTest, FirstApplicantReportsOnlyAChange) {
    TRecordingApplication app;
    app.SetFirstApplicant("Ann");
    // Setting the same name again must not report anything, which is why Log holds only two
    // entries.
    app.SetFirstApplicant("Ann");
    app.SetFirstApplicant("Bob");
    EXPECT_EQ(app.Log, (std::vector<std::string>{"first_applicant=Ann", "first_applicant=Bob"}));
}

TEST_F(ApplicationTest, RemovingAChildClearsTheReferencesToIt) {
    To3Application app;
    // One page list with a single page and one fee list; loading also makes P1 the active page.
    const std::string file =
        dir.Write("f.xml", "<form><pages name=\"pages\"><page name=\"P1\"/></pages>"
                           "<fees name=\"fees\"/></form>");
    std::string errorText;
    app.LoadFromXmlFile(file, false, errorText);
    ASSERT_EQ(errorText, "");
    ASSERT_NE(app.GetPages(), nullptr);
    ASSERT_NE(app.GetFees(), nullptr);
    // Freeing a child through FreeObject must also clear the application's cached pointer to it,
    // or the getters below would return freed objects.
    To3Object::FreeObject(app.GetPages());
    To3Object::FreeObject(app.GetFees());
    To3Object::FreeObject(app.GetDocumentTemplate());
    EXPECT_EQ(app.GetPages(), nullptr);
    EXPECT_EQ(app.GetFees(), nullptr);
    EXPECT_EQ(app.GetDocumentTemplate(), nullptr);
    // The active page lived inside the page list, so freeing the list also has to clear the active
    // page reference.
    EXPECT_EQ(app.GetActivePage(), nullptr) << "the page went with its list";
}

// ---- paths ----

class PathTest : public ApplicationTest {
protected:
    // Builds the tree the path table resolves against: Pages with Page1 and Page2, two Applicants
    // each holding a Street, a.b, x with c1 and c2, three Inventors, docs with documents coded
    // OTHER and PDOC, and Fees holding three fees.
    void SetUp() override {
        ApplicationTest::SetUp();
        pages = AddNamed<To3Pages>(app, "Pages");
        page1 = AddNamed<To3Page>(*pages, "Page1");
        AddNamed<To3Page>(*pages, "Page2");
        To3Object* applicants = AddNamed(app, "Applicants");
        AddNamed(*AddNamed(*applicants, "Applicant"), "Street")->SetValue("first");
        // The second applicant's Street, the target of the 1-based index in Applicants[2].Street.
        street2 = AddNamed(*AddNamed(*applicants, "Applicant"), "Street");
        street2->SetValue("second");
        b = AddNamed(*AddNamed(app, "a"), "b");
        To3Object* x = AddNamed(app, "x");
        AddNamed(*x, "c1");
        c2 = AddNamed(*x, "c2");
        To3Object* inventors = AddNamed(app, "Inventors");
        for (int i = 0; i < 3; ++i)
            inventor[i] = AddNamed(*inventors, "Inventor");
        To3Object* docs = AddNamed(app, "docs");
        AddNamed<To3Document>(*docs, "d1")->SetDocumentCode("OTHER");
        pdoc = AddNamed<To3Document>(*AddNamed(*docs, "inner"), "d2");
        pdoc->SetDocumentCode("PDOC");
        To3Object* fees = AddNamed<To3Fees>(app, "Fees");
        feeA = AddNamed<To3Fee>(*fees, "fee");
        feeA->SetCode("FEE_A");
        // A fee whose code is the text "15"; Fees(15) must still return id15, showing an integer
        // inside parentheses is tried as a child ID first.
        auto* code15 = AddNamed<To3Fee>(*fees, "fee");
        code15->SetCode("15");
        id15 = AddNamed<To3Fee>(*fees, "fee");
        id15->SetCode("FEE_B");
        // The fee with ID 15 carries a different code, FEE_B, so a match on it can only come from
        // the ID.
        id15->SetID(15);
    }

    To3Application app;
    To3Object* pages = nullptr;
    To3Object* page1 = nullptr;
    To3Object* street2 = nullptr;
    To3Object* b = nullptr;
    To3Object* c2 = nullptr;
    // Zero-initialised so every slot is null until SetUp fills it.
    To3Object* inventor[3] = {};
    To3Document* pdoc = nullptr;
    To3Fee* feeA = nullptr;
    To3Fee* id15 = nullptr;
};

TEST_F(PathTest, PathTable) {
    struct Case {
        const char* Path;
        To3Object* Expected;
    };
    // Each row pairs a path with the object expected: a name may be found below the top level
    // (Page1), empty segments are skipped (a..b, .a.b), [n] counts from 1 so x[0] and x[3] find
    // nothing, DocumentCodes and Fees match their keyword in any case but the code only exactly,
    // and a lone "[" answers the start object itself.
    const Case cases[] = {
        {"Pages.Page1", page1},
        {"Page1", page1},
        {"Pages.NoSuch", nullptr},
        {"Applicants[2].Street", street2},
        {"Applicants[2]", street2->GetParent()},
        {"a.b", b},
        {"a..b", b},
        {".a.b", b},
        {"x[0]", nullptr},
        {"x[-1]", nullptr},
        {"x[abc]", nullptr},
        {"x[2]", c2},
        {"x[3]", nullptr},
        {"Inventor{id=3}", inventor[2]},
        {"Inventor{id=1}", inventor[0]},
        {"Inventor{id=4}", nullptr},
        {"Inventor{}", inventor[0]}, // an empty token changes nothing
        {"Inventor{ }", nullptr},    // a token without items finds nothing
        {"DocumentCodes(PDOC)", pdoc},
        {"documentcodes(PDOC)", pdoc},
        {"DocumentCodes(pdoc)", nullptr},
        {"DocumentCodes(NONE)", nullptr},
        {"Fees(FEE_A)", feeA},
        {"fees(FEE_A)", feeA},
        {"Fees(15)", id15},
        {"Fees(FEE_C)", nullptr},
        {"Nothing(FEE_A)", nullptr},
        {"", nullptr},
        {"nowhere", nullptr},
        {"[", &app},
    };
    // The false argument keeps templates out of the search; the templates test shows the effect of
    // true.
    for (const auto& c : cases)
        EXPECT_EQ(To3Application::ResolvePath(&app, c.Path, false), c.Expected) << c.Path;
    // A null start object finds nothing even for a path that exists in the tree.
    EXPECT_EQ(To3Application::ResolvePath(nullptr, "Pages", false), nullptr);
}

TEST_F(PathTest, IntegerInParenthesesIsAChildIdBeforeTheFeeCodeFlag) {
    // Fees(15) leaves the fee-code flag set: a later ")" still looks for a fee code.
    To3Object* nested = AddNamed<To3Fee>(*id15, "fee");
    static_cast<To3Fee*>(nested)->SetCode("INNER");
    // The first parentheses pick id15 by ID; the second pair is then read as a fee code below it,
    // which finds the nested fee.
    EXPECT_EQ(To3Application::ResolvePath(&app, "Fees(15)(INNER)", false), nested);
}

TEST_F(PathTest, TemplatesAreSearchedOnlyWhenAsked) {
    auto* collection = AddNamed<To3Collection>(app, "col");
    auto owned = std::make_unique<To3CollectionItem>();
    owned->SetName("item");
    // Attach takes ownership of the item as the collection's template and returns a pointer to it,
    // so fields can be added beneath it.
    To3Object* itemTemplate = collection->Attach(std::move(owned));
    To3Object* field = AddNamed(*itemTemplate, "tfield");
    // The field exists only inside the template, so a search that skips templates finds nothing.
    EXPECT_EQ(To3Application::ResolvePath(&app, "col.tfield", false), nullptr);
    EXPECT_EQ(To3Application::ResolvePath(&app, "col.tfield", true), field);
}

TEST_F(PathTest, FindObjectByPathFallsBackToTheCurrentApplicationThenItself) {
    // app is its own current application, the tree the fallback below lands in.
    app.SetCurrentApplication(&app);
    To3Application other;
    To3Object* loose = AddNamed(other, "loose");
    // other points at app as its current application, although loose lives in other's tree.
    other.SetCurrentApplication(&app);
    // The static lookup searches only from loose, which has no Pages below it.
    EXPECT_EQ(To3Application::ResolvePath(loose, "Pages.Page1", false), nullptr);
    // The member lookup falls back to the current application's tree when the start object finds
    // nothing, so Page1 is found in app.
    EXPECT_EQ(other.FindObjectByPath(loose, "Pages.Page1", false), page1);

    To3Application third; // no current application: its own tree is searched last
    AddNamed(third, "own");
    // GetChild(1) because child 0 is always the document template a new application starts with.
    EXPECT_EQ(third.FindObjectByPath(loose, "own", false), third.GetChild(1));
    // With no start object and no match anywhere, the answer is null.
    EXPECT_EQ(third.FindObjectByPath(nullptr, "missing", false), nullptr);
}

TEST_F(PathTest, PageValidationsInPreOrderWithExactPageName) {
    To3Object* list = AddNamed<To3Validations>(app, "validations");
    auto* v1 = AddNamed<To3Validation>(*list, "v1");
    v1->SetPageName("Page1");
    auto* v2 = AddNamed<To3Validation>(*v1, "v2");
    v2->SetPageName("Page1");
    // v3's page name differs from Page1 only in case and is left out, so page names match exactly.
    AddNamed<To3Validation>(*list, "v3")->SetPageName("page1");
    // v4 hangs under Page1 itself, outside the validations list.
    auto* v4 = AddNamed<To3Validation>(*page1, "v4");
    v4->SetPageName("Page1");
    // Pre-order over the whole tree: Pages comes before the validations list, so v4 leads, then v1
    // and its child v2.
    EXPECT_EQ(app.GetPageValidations("Page1"), (std::vector<To3Validation*>{v4, v1, v2}));
    EXPECT_TRUE(app.GetPageValidations("NoPage").empty());
    std::vector<To3Validation*> fromList;
    // Collecting from the list alone walks only that subtree, so v4 is not reached.
    To3Application::CollectPageValidations(list, "Page1", fromList);
    EXPECT_EQ(fromList, (std::vector<To3Validation*>{v1, v2}));
}

// ---- loading ----

TEST_F(ApplicationTest, LoadReadsAnyRootNameAndSetsTheQuickReferences) {
    // The root element's tag is "anything", showing the loader does not require a particular root
    // name.
    To3Application app;
    const std::string errorText =
        Load(app, "<anything name=\"root\" referencenumber=\"R-1\" formtype=\"EP1001\">"
                  "<object name=\"subsets_list\"/>"
                  "<pages name=\"pages\"><page name=\"First\"/><page name=\"Second\"/></pages>"
                  "<fees name=\"fees\"/></anything>");
    EXPECT_EQ(errorText, "");
    EXPECT_EQ(app.GetName(), "root");
    EXPECT_EQ(app.GetReferenceNumber(), "R-1");
    EXPECT_EQ(app.GetFormType(), "EP1001");
    ASSERT_NE(app.GetPages(), nullptr);
    EXPECT_EQ(app.GetPages()->ClassName(), "To3Pages");
    ASSERT_NE(app.GetActivePage(), nullptr);
    // With no active page set before loading, the first page in the list becomes active.
    EXPECT_EQ(app.GetActivePage()->GetName(), "First");
    ASSERT_NE(app.GetFees(), nullptr);
    EXPECT_EQ(app.GetFees()->ClassName(), "To3Fees");
    ASSERT_NE(app.GetSubSets(), nullptr);
    // The subsets reference is found by the object's name subsets_list, although its tag is a
    // plain object.
    EXPECT_EQ(app.GetSubSets()->GetName(), "subsets_list");
    // Loading sets the application as its own current application.
    EXPECT_EQ(app.GetCurrentApplication(), &app);
    EXPECT_EQ(app.GetChild(0), app.GetDocumentTemplate()) << "the template stays first";
}

TEST_F(ApplicationTest, LoadWithoutPagesLeavesPagesAndActivePageEmpty) {
    To3Application app;
    // A form without pages, fees or subsets leaves all those references null, and no error text
    // results.
    EXPECT_EQ(Load(app, "<form name=\"f\"><object name=\"o\"/></form>"), "");
    EXPECT_EQ(app.GetPages(), nullptr);
    EXPECT_EQ(app.GetActivePage(), nullptr);
    EXPECT_EQ(app.GetFees(), nullptr);

    To3Application empty; // pages without children: no active page either
    // A page list with no pages sets the pages reference but leaves no page to make active.
    EXPECT_EQ(Load(empty, "<form><pages name=\"pages\"/></form>"), "");
    EXPECT_NE(empty.GetPages(), nullptr);
    EXPECT_EQ(empty.GetActivePage(), nullptr);
}

TEST_F(ApplicationTest, AnActivePageSetBeforeTheLoadStays) {
    To3Application app;
    // A standalone object outside the tree, used only to show the load does not replace an active
    // page already set.
    To3Object other;
    app.SetActivePage(&other);
    EXPECT_EQ(Load(app, "<form><pages name=\"pages\"><page name=\"P\"/></pages></form>"), "");
    EXPECT_EQ(app.GetActivePage(), &other);
}

TEST_F(ApplicationTest, CustomerIdIsKeptWhenTheFileHasNone) {
    struct Case {
        const char* Attribute;
        bool ValuesOnly;
        const char* Expected;
    };
    const Case cases[] = {
        {"", false, "C-1"},
        {" customerid=\"\"", false, "C-1"},
        {" customerid=\"C-2\"", false, "C-2"},
        {" customerid=\"C-2\"", true, "C-1"}, // full mode only
    };
    for (const auto& c : cases) {
        To3Application app;
        app.SetCustomerId("C-1");
        // Builds a one-element form such as <form customerid="C-2"/> from the row's attribute
        // text.
        EXPECT_EQ(Load(app, std::string("<form") + c.Attribute + "/>", c.ValuesOnly), "");
        EXPECT_EQ(app.GetCustomerId(), c.Expected) << c.Attribute << " " << c.ValuesOnly;
    }
}

TEST_F(ApplicationTest, ProceedingsLanguageIsLowerCasedOnWriteOnly) {
    To3Application app;
    // Values-only loading still reads the language and keeps its case as written.
    EXPECT_EQ(Load(app, "<form language_of_proceedings=\"EN\"/>", true), "");
    EXPECT_EQ(app.GetProceedingsLanguage(), "EN");
    TXmlElement element("form");
    // Writing lower-cases the language only in the attribute; the property keeps "EN".
    app.WriteXml(element, true);
    EXPECT_EQ(element.GetAttribute("language_of_proceedings"), "en");
    EXPECT_EQ(app.GetProceedingsLanguage(), "EN");
}

TEST_F(ApplicationTest, FullModeOnlyAttributesAndTheUnreadOnes) {
    // One element carrying every application attribute, loaded once in full mode and once in
    // values-only mode.
    const std::string xml =
        "<form referencenumber=\"R\" language_of_proceedings=\"DE\" "
        "country_of_installation=\"AT\" demoversion=\"true\" formtype=\"T\" localize=\"L\" "
        "formbuild=\"B\" formtypeint=\"I\" formcode=\"C\" formversion=\"V\" softwarename=\"S\" "
        "softwareversion=\"SV\" dateproduced=\"20240305 13:14:15\" firstapplicant=\"Ann\" "
        "dtdfilename=\"d.dtd\" customerid=\"K\"/>";
    To3Application full;
    EXPECT_EQ(Load(full, xml), "");
    EXPECT_EQ(full.GetReferenceNumber(), "R");
    EXPECT_EQ(full.GetProceedingsLanguage(), "DE");
    EXPECT_EQ(full.GetCountryOfInstallation(), "AT");
    EXPECT_TRUE(full.GetDemoVersion());
    EXPECT_EQ(full.GetFormType(), "T");
    EXPECT_EQ(full.GetFormVersion(), "V");
    EXPECT_EQ(full.GetSoftwareName(), "S");
    EXPECT_EQ(full.GetSoftwareVersion(), "SV");
    // dateproduced is read in the "YYYYMMDD HH:MM:SS" form that DateTimeToYMDHMSText produces.
    EXPECT_EQ(DateTimeToYMDHMSText(full.GetDateProduced()), "20240305 13:14:15");
    EXPECT_EQ(full.GetFirstApplicant(), "Ann");
    EXPECT_EQ(full.GetDTDFileName(), "d.dtd");
    EXPECT_EQ(full.GetCustomerId(), "K");
    for (const std::string& unread :
         {full.GetLocalize(), full.GetFormBuild(), full.GetFormTypeInt(), full.GetFormCode()})
        EXPECT_EQ(unread, "") << "written but never read";

    To3Application values;
    // In values-only mode only the reference number and language are read here; form type, demo
    // flag and first applicant keep their defaults.
    EXPECT_EQ(Load(values, xml, true), "");
    EXPECT_EQ(values.GetReferenceNumber(), "R");
    EXPECT_EQ(values.GetProceedingsLanguage(), "DE");
    EXPECT_EQ(values.GetFormType(), "");
    EXPECT_FALSE(values.GetDemoVersion());
    EXPECT_EQ(values.GetFirstApplicant(), "");

    To3Application badDate;
    // A date in another form sets DateProduced to 0 without any error text.
    EXPECT_EQ(Load(badDate, "<form dateproduced=\"2024-03-05\"/>"), "");
    EXPECT_EQ(badDate.GetDateProduced(), 0);
}

TEST_F(ApplicationTest, ParseErrorRaisesAndReadingErrorGoesToErrorTextKeepingThePartialTree) {
    To3Application broken;
    // An unclosed element is a parse error and throws instead of filling errorText.
    EXPECT_THROW(Load(broken, "<form><unclosed></form>"), Exception);

    To3Application app;
    // February 30 is not a valid note date, which triggers a reading error after "before" and
    // "notes" have been read.
    const std::string errorText =
        Load(app, "<form><object name=\"before\"/>"
                  "<notes name=\"notes\"><note name=\"n\" notedate=\"20240230\"/></notes>"
                  "<object name=\"after\"/></form>");
    EXPECT_NE(errorText, "");
    EXPECT_NE(app.FindByName("before", false), nullptr) << "what was read is kept";
    EXPECT_NE(app.FindByName("notes", false), nullptr);
    EXPECT_EQ(app.FindByName("after", false), nullptr) << "the reading stopped at the note";
    // Even after the error the load still sets the current application.
    EXPECT_EQ(app.GetCurrentApplication(), &app) << "the load still finishes its steps";

    To3Application badNumber;
    // A fee schedule of "12x" is not a number, so reading fails while the fee list already exists.
    const std::string numberError =
        Load(badNumber, "<form><fees name=\"fees\" fee-amounts-unlocked=\"true\">"
                        "<fee name=\"fee\" code=\"A\" feeschedule=\"12x\"/></fees></form>");
    EXPECT_NE(numberError, "");
    EXPECT_NE(badNumber.GetFees(), nullptr);
}

TEST_F(ApplicationTest, WriteSetsDateProducedAndTheAttributesInOrder) {
    To3Application app;
    app.SetName("app");
    // A zero date shows the write stamps DateProduced itself rather than keeping the set value.
    app.SetDateProduced(0);
    app.SetProceedingsLanguage("FR");
    app.SetDemoVersion(true);
    app.SetLocalize("loc");
    app.SetCustomerId("K1");
    const TDateTime before = Now();
    TXmlElement element("form");
    app.WriteXml(element, false);
    // TDateTime counts days, so 1.0/86400 is one second of slack below the moment taken before the
    // write.
    EXPECT_GE(app.GetDateProduced(), before - 1.0 / 86400);
    std::vector<std::string> names;
    for (const auto& [name, value] : element.Attributes())
        names.push_back(name);
    // Attributes common to every object come first, then the application's own in a fixed order,
    // which the stream form below follows too.
    const std::vector<std::string> expected = {"name",
                                               "content",
                                               "controlname",
                                               "controltype",
                                               "readonly",
                                               "visible",
                                               "enabled",
                                               "value",
                                               "id",
                                               "annexf",
                                               "referencenumber",
                                               "language_of_proceedings",
                                               "country_of_installation",
                                               "demoversion",
                                               "formtype",
                                               "localize",
                                               "formbuild",
                                               "formtypeint",
                                               "formcode",
                                               "formversion",
                                               "softwarename",
                                               "softwareversion",
                                               "dateproduced",
                                               "firstapplicant",
                                               "dtdfilename",
                                               "customerid"};
    EXPECT_EQ(names, expected);
    // The property was set as "FR"; only the written attribute is lower case.
    EXPECT_EQ(element.GetAttribute("language_of_proceedings"), "fr");
    EXPECT_EQ(element.GetAttribute("demoversion"), "true");
    EXPECT_EQ(element.GetAttribute("localize"), "loc");
    EXPECT_EQ(element.GetAttribute("dateproduced"), DateTimeToYMDHMSText(app.GetDateProduced()));

    // The customer id appears in values mode as well, though loading reads it only in full mode.
    TXmlElement values("form"); // values mode writes the same attributes
    app.WriteXml(values, true);
    EXPECT_EQ(values.GetAttribute("customerid"), "K1");
}

TEST_F(ApplicationTest, WrittenFilesAreWellFormedAndLoadBack) {
    To3Application app;
    // The ampersand and angle brackets must be escaped on write and restored on read.
    app.SetReferenceNumber("R & <1>");
    AddNamed<To3Page>(*AddNamed<To3Pages>(app, "pages"), "P1");
    const std::string file = dir.File("out.xml");
    for (const bool valuesOnly : {false, true}) {
        TXmlElement root("application");
        app.WriteXml(root, valuesOnly);
        SaveXmlDocument(root, file);
        // xmllint with --noout exits with 0 only for a well-formed file; both write modes are
        // checked.
        EXPECT_EQ(test::RunProgram({"xmllint", "--noout", file}), 0) << valuesOnly;
    }
    TXmlElement root("application");
    app.WriteXml(root, false);
    SaveXmlDocument(root, file);
    To3Application back;
    std::string errorText;
    back.LoadFromXmlFile(file, false, errorText);
    EXPECT_EQ(errorText, "");
    EXPECT_EQ(back.GetReferenceNumber(), "R & <1>");
    ASSERT_NE(back.GetActivePage(), nullptr);
    EXPECT_EQ(back.GetActivePage()->GetName(), "P1");
}

TEST_F(ApplicationTest, TreeOfEveryKindIsWrittenWellFormedAndReadBackInFull) {
    // A two-page PDF in the temporary folder, which the document and file entity must count after
    // reading back.
    dir.Write("body.pdf", test::SimplePdf({"[0 0 595 842]", "[0 0 595 842]"}).Build());
    To3Application app;
    // The work directory ends in a slash; the documents name only body.pdf, and both trees are
    // given the same directory.
    app.SetWorkDir(dir.Path() + "/");
    auto* page = AddNamed<To3Page>(*AddNamed<To3Pages>(app, "pages"), "P1");
    auto* panel = AddNamed<To3DocumentPanel>(*page, "bodypanel");
    panel->SetDocumentCode("DESC");
    // Cloning the document template under the panel creates the panel's document, which the
    // readback counts as one.
    To3Object* body = app.GetDocumentTemplate()->Clone(panel, nullptr);
    static_cast<To3Document*>(body)->SetDocumentCode("DESC");
    static_cast<To3Document*>(body)->SetFileName("body.pdf");
    auto* collection = AddNamed<To3DocumentCollection>(*page, "annexes");
    auto owned = std::make_unique<To3FileCollectionItem>();
    owned->SetName("annex");
    // The file collection item becomes the collection's template; the combo placed in it is
    // reachable only when templates are searched.
    auto* annex = static_cast<To3FileCollectionItem*>(collection->Attach(std::move(owned)));
    auto* combo = AddNamed<To3DocumentCollectionCombo>(*annex, "combo");
    auto item = std::make_unique<To3DocumentCollectionComboItem>();
    item->DocumentCode = "PRIO";
    item->DocumentName = "Priority document";
    combo->AddComboItem(std::move(item));
    To3Object* entity = AddNamed<To3FileEntity>(*collection, "annex_entity");
    static_cast<To3FileEntity*>(entity)->SetFileName("body.pdf");
    auto* fees = AddNamed<To3Fees>(app, "fees");
    fees->SetDate(EncodeDate(2024, 3, 5));
    auto feeTemplate = std::make_unique<To3FeeTemplate>();
    feeTemplate->SetName("fee");
    To3Object* templ = fees->Attach(std::move(feeTemplate));
    // A fee cloned from the fee template, so the fee list holds a template and one real fee.
    auto* fee = static_cast<To3Fee*>(templ->Clone(fees, nullptr));
    fee->SetCode("FEE_A");
    fee->SetChecked(true);
    fee->SetFixedReduction(true);
    fee->SetFeeSchedule(100);
    fee->SetReduction(30);
    fee->SetQuantity(2);
    AddNamed<To3FeesCollection>(*page, "feespanel")->SetTotalControl("total");

    const std::string file = dir.File("out.xml");
    for (const bool valuesOnly : {true, false}) {
        TXmlElement root("application");
        app.WriteXml(root, valuesOnly);
        SaveXmlDocument(root, file);
        EXPECT_EQ(test::RunProgram({"xmllint", "--noout", file}), 0) << valuesOnly;
    }
    To3Application back;
    back.SetWorkDir(dir.Path() + "/");
    // The readback uses lmDraft instead of the default lmImport load mode.
    back.SetLoadMode(lmDraft);
    std::string errorText;
    back.LoadFromXmlFile(file, false, errorText);
    EXPECT_EQ(errorText, "");
    auto* readBody = dynamic_cast<To3Document*>(
        To3Application::ResolvePath(&back, "DocumentCodes(DESC)", false));
    ASSERT_NE(readBody, nullptr);
    // Two pages, matching the two media boxes of the PDF built above.
    EXPECT_EQ(readBody->GetPageCount(), 2);
    EXPECT_EQ(readBody->GetFileName(), "body.pdf");
    auto* readPanel = dynamic_cast<To3DocumentPanel*>(back.FindByName("bodypanel", false));
    ASSERT_NE(readPanel, nullptr);
    EXPECT_EQ(readPanel->GetDocumentCode(), "DESC");
    EXPECT_EQ(readPanel->GetDocumentCount(), 1);
    auto* readEntity = dynamic_cast<To3FileEntity*>(back.FindByName("annex_entity", false));
    ASSERT_NE(readEntity, nullptr);
    ASSERT_NE(readEntity->GetItem(), nullptr);
    // After reading, the file entity is linked to the collection item named annex.
    EXPECT_EQ(readEntity->GetItem()->GetName(), "annex");
    EXPECT_EQ(readEntity->GetPageCount(), 2);
    auto* readCombo = dynamic_cast<To3DocumentCollectionCombo*>(
        To3Application::ResolvePath(&back, "annexes.combo", true));
    ASSERT_NE(readCombo, nullptr);
    ASSERT_NE(readCombo->FindComboItem("PRIO"), nullptr);
    EXPECT_EQ(readCombo->FindComboItem("PRIO")->DocumentName, "Priority document");
    auto* readFee = dynamic_cast<To3Fee*>(To3Application::ResolvePath(&back, "fees(FEE_A)", false));
    ASSERT_NE(readFee, nullptr);
    // 140 equals quantity 2 times schedule 100 plus the factor −60, and −60 equals the reduction
    // 30 times the quantity 2, negated.
    EXPECT_EQ(readFee->GetAmount(), 140);
    EXPECT_EQ(readFee->Factor(), -60);
    ASSERT_NE(back.GetFees(), nullptr);
    // The fee list's date survives the round trip as 5 March 2024.
    EXPECT_EQ(DateToDMYText(static_cast<To3Fees*>(back.GetFees())->GetDate()), "05.03.2024");
    auto* readFeesPanel = dynamic_cast<To3FeesCollection*>(back.FindByName("feespanel", false));
    ASSERT_NE(readFeesPanel, nullptr);
    EXPECT_EQ(readFeesPanel->GetTotalControl(), "total");
}

// ---- destruction ----

TEST_F(ApplicationTest, NothingIsToldWhileTheTreeIsDestroyed) {
    std::vector<std::pair<std::string, int>> calls;
    {
        auto app = std::make_unique<To3Application>();
        To3Object* list = AddNamed<To3Validations>(*app, "validations");
        AddNamed<To3Validation>(*app, "v")->SetPageName("P");
        auto* panel = AddNamed<To3DocumentPanel>(*app, "panel");
        AddNamed<To3Document>(*panel, "doc");
        // Records the name and code of every notification, with an empty name for a null object.
        app->SetNotifyHandler([&calls](To3Object* object, int code) {
            calls.emplace_back(object ? object->GetName() : "", code);
        });
        // The validation v hangs directly under the application, so the list stays empty.
        ASSERT_EQ(list->GetChildCount(), 0);
        calls.clear();
        // Destroying the whole application must not call the handler even once.
        app.reset();
        EXPECT_TRUE(calls.empty()) << calls.size() << " notifications during destruction";
    }
    // Outside a destruction the same objects do tell: the check is not simply off.
    To3Application app;
    auto* panel = AddNamed<To3DocumentPanel>(app, "panel");
    AddNamed<To3Document>(*panel, "doc");
    app.SetNotifyHandler([&calls](To3Object* object, int code) {
        calls.emplace_back(object ? object->GetName() : "", code);
    });
    calls.clear();
    // Freeing one panel outside a destruction does notify: removal before and after, a change on
    // the panel, then the removal of its document.
    To3Object::FreeObject(panel);
    const std::vector<std::pair<std::string, int>> expected = {{"panel", ncChildRemoving},
                                                               {"panel", ncChildRemoved},
                                                               {"panel", ncChanged},
                                                               {"doc", ncChildRemoving}};
    EXPECT_EQ(calls, expected);
}

// ---- registration ----

TEST_F(ApplicationTest, TheFortyThreeClassesAreRegisteredInTheirOrder) {
    const std::vector<std::string> expected = {"To3Object",
                                               "To3Application",
                                               "To3Page",
                                               "To3Field",
                                               "To3Collection",
                                               "To3CollectionPanel",
                                               "To3Entity",
                                               "To3CollectionItem",
                                               "To3Fee",
                                               "To3Fees",
                                               "To3Document",
                                               "To3FileEntity",
                                               "To3DocumentTemplate",
                                               "To3DocumentCollectionPanel",
                                               "To3DocumentCollection",
                                               "To3FileCollectionItem",
                                               "To3DocumentPanel",
                                               "To3DocumentCollectionCombo",
                                               "To3DocumentCollectionPatXML",
                                               "To3DocumentCollectionComboItem",
                                               "To3DocumentPreviewButton",
                                               "To3FeesCollection",
                                               "To3CountryPanel",
                                               "To3Form",
                                               "To3Forms",
                                               "To3StatesPanel",
                                               "To3States",
                                               "To3StatesTemplate",
                                               "To3StatesList",
                                               "To3State",
                                               "To3Pages",
                                               "To3Notes",
                                               "To3Note",
                                               "To3GridColumn",
                                               "To3GridCollection",
                                               "To3Row",
                                               "To3FeeTemplate",
                                               "To3Validation",
                                               "To3Validations",
                                               "To3Combobox",
                                               "To3DBRelation",
                                               "To3SubSet",
                                               "To3RadioButton"};
    // Guards the list itself, so the comparison below cannot pass with a shortened list.
    ASSERT_EQ(expected.size(), 43u);
    EXPECT_EQ(FormObjectClassNames(), expected);
    for (const std::string& name : expected)
        EXPECT_NE(CreateObjectByClassName(name), nullptr) << name;
    // These names are not registered, so no object is created for them.
    for (const char* abstract : {"To3Control", "To3ControlPanel", "To3CustomTemplate",
                                 "To3CustomCollection", "To3MenuSeparator"})
        EXPECT_EQ(CreateObjectByClassName(abstract), nullptr) << abstract;
}

// ---- stream form ----

TEST_F(ApplicationTest, GoldenStreamOfASmallTree) {
    To3Application app;
    app.SetName("app");
    app.SetReferenceNumber("R1");
    app.SetProceedingsLanguage("EN");
    app.SetCountryOfInstallation("AT");
    app.SetDemoVersion(true);
    app.SetFormType("T");
    app.SetFormCode("C");
    app.SetFirstApplicant("Ann");
    app.SetCustomerId("K");
    app.SetDateProduced(EncodeDate(2024, 3, 5));
    auto* collection = AddNamed<To3Collection>(app, "col");
    auto owned = std::make_unique<To3CollectionItem>();
    owned->SetName("item");
    To3Object* itemTemplate = collection->Attach(std::move(owned));
    // Item template and document template carry old numbers that the write must replace.
    itemTemplate->SetUniqueTreeID(7); // stale numbers from an earlier write are reset
    app.GetDocumentTemplate()->SetUniqueTreeID(9);

    TValueWriter writer;
    app.WriteToStream(writer);
    TValueReader r(writer.Bytes());
    // The head every object writes: "1", the ReadOnly, Visible and Enabled flags, the name, then
    // four empty texts.
    auto expectHead = [&r](const std::string& name) {
        EXPECT_EQ(r.ReadString(), "1");
        EXPECT_FALSE(r.ReadBoolean()); // ReadOnly
        EXPECT_TRUE(r.ReadBoolean());  // Visible
        EXPECT_TRUE(r.ReadBoolean());  // Enabled
        EXPECT_EQ(r.ReadString(), name);
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(r.ReadString(), ""); // Content, ControlName, ControlType, Value
    };
    // Each child starts with a true flag, its tree number and its class name.
    auto expectObject = [&r](int number, const std::string& cls) {
        EXPECT_TRUE(r.ReadBoolean());
        EXPECT_EQ(r.ReadInteger(), number);
        EXPECT_EQ(r.ReadString(), cls);
    };
    auto expectNoItemRootNoChildren = [&r]() {
        EXPECT_FALSE(r.ReadBoolean()) << "no ItemRoot";
        r.ReadListBegin();
        r.ReadListEnd();
    };
    expectHead("app");
    // The application writes its own head without a number of its own; its ID stays 0 afterwards.
    EXPECT_FALSE(r.ReadBoolean()) << "no ItemRoot";
    r.ReadListBegin();
    // Numbering runs in pre-order from 1: document template 1, collection 2, its item template 3.
    expectObject(1, "To3DocumentTemplate");
    expectHead("document");
    expectNoItemRootNoChildren();
    expectObject(2, "To3Collection");
    // A collection writes its list of templates before its own head and children.
    r.ReadListBegin(); // templates first
    expectObject(3, "To3CollectionItem");
    expectHead("item");
    expectNoItemRootNoChildren();
    // The item template adds a Multiple flag and two empty texts after its children.
    EXPECT_TRUE(r.ReadBoolean()); // Multiple
    EXPECT_EQ(r.ReadString(), "");
    EXPECT_EQ(r.ReadString(), "");
    r.ReadListEnd();
    expectHead("col");
    expectNoItemRootNoChildren();
    r.ReadListEnd();
    // The counter written after the tree is one past the last number given out, here 4.
    EXPECT_EQ(r.ReadInteger(), 4) << "one more than the objects numbered";
    // The language is lower-cased in the stream just as in XML.
    const std::vector<std::string> texts1 = {"R1", "en", "AT"};
    for (const auto& t : texts1)
        EXPECT_EQ(r.ReadString(), t);
    EXPECT_TRUE(r.ReadBoolean());
    const std::vector<std::string> texts2 = {
        "T", "", "", "", "C", "", "", "", "20240305 00:00:00", "Ann", "", "K"};
    for (const auto& t : texts2)
        EXPECT_EQ(r.ReadString(), t);
    EXPECT_TRUE(r.AtEnd());
    EXPECT_EQ(app.GetUniqueTreeID(), 0);
    // The stale 7 has been replaced by the number this write gave out.
    EXPECT_EQ(itemTemplate->GetUniqueTreeID(), 3);

    TValueWriter again; // a second write numbers the same way
    app.WriteToStream(again);
    // Because every write starts numbering afresh, the second stream matches the first byte for
    // byte.
    EXPECT_EQ(again.Bytes(), writer.Bytes());
}

} // namespace
} // namespace eqir
