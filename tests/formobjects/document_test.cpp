/*
 * Tests form documents: file types derived from names, page counts read from the application's
 * work folder, the characters allowed in document file names, and stored versus inspected signed
 * and encrypted states. They also cover the page count kept by draft loads, the document counts of
 * panels and collections, and how documents, file entities and combo items are read from XML and
 * written back. The fixture gives each test a temporary folder set as the application's work
 * folder. Its helpers write PDFs into that folder and load a form file from it. PDFs are built in
 * memory by a test builder, and one test runs qpdf to make an encrypted copy.
 */
#include "formobjects/application.h"
#include "formobjects/document.h"
#include "formobjects/page.h"
#include "formobjects/validation.h"

#include "multilang/string_value.h"
#include "pdf_checks/pdf_builder.h"
#include "platform/exception.h"
#include "platform/value_stream.h"
#include "support/run_program.h"
#include "support/temp_dir.h"
#include "test_objects.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

using test::AddNamed;
using test::ReadXmlText;
using test::TempDir;
using test::WriteXmlText;

const char* const A4 = "[0 0 595.28 841.89]";

/// A document that records what it reports.
class TRecordingDocument : public To3Document {
public:
    // Records each variable as name=value text instead of storing it, so a test can check which
    // variables a change sets and in what order.
    void SetVariable(std::string_view name, const Variant& value) override {
        Log.push_back(std::string(name) + "=" + VariantToText(value));
    }
    std::vector<std::string> Log;
};

class DocumentTest : public ::testing::Test {
protected:
    void SetUp() override {
        test::RegisterFormObjectTestClasses();
        // Documents look for their files in this folder, so every file a test writes through dir
        // is visible to them.
        app.SetWorkDir(dir.Path() + "/");
    }

    /// A PDF of `pages` A4 pages in the work folder.
    std::string WritePdf(const std::string& name, int pages,
                         const std::vector<std::string>& extra = {}) {
        // Every page gets the same box. Extra holds raw PDF objects to add to the file, such as a
        // signature field.
        return dir.Write(name,
                         test::SimplePdf(std::vector<std::string>(pages, A4), "", extra).Build());
    }

    // Writes the form to form.xml in the work folder and loads it, returning the error text. Every
    // successful load in these tests returns an empty string.
    std::string Load(const std::string& xml, bool valuesOnly = false) {
        const std::string file = dir.Write("form.xml", xml);
        std::string errorText;
        app.LoadFromXmlFile(file, valuesOnly, errorText);
        return errorText;
    }

    TempDir dir;
    To3Application app;
};

TEST_F(DocumentTest, FileTypeOfTable) {
    struct Case {
        const char* Name;
        const char* Type;
    };
    // Only the last extension counts, so a.xml.pdf is pdf. Case is ignored, tiff maps to tif, jpeg
    // to jpg, app to txt and pxml to xml. An unknown extension, no extension at all and an empty
    // name all give pdf.
    const Case cases[] = {
        {"a.PDF", "pdf"}, {"a.pdf", "pdf"},     {"a.tiff", "tif"}, {"a.TIF", "tif"},
        {"a.app", "txt"}, {"a.txt", "txt"},     {"a.docx", "pdf"}, {"noext", "pdf"},
        {"a.xml", "xml"}, {"a.PXML", "xml"},    {"a.zip", "zip"},  {"a.jpeg", "jpg"},
        {"a.JPG", "jpg"}, {"a.xml.pdf", "pdf"}, {"", "pdf"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FileTypeOf(c.Name), c.Type) << c.Name;
}

TEST_F(DocumentTest, PagesAreCountedFromTheWorkFolderWithTheApplicationBodyRule) {
    WritePdf("application-body.pdf", 3);
    WritePdf("two.pdf", 2);
    dir.Write("notes.txt", "text");
    struct Case {
        const char* Name;
        int Pages;
        const char* Type;
    };
    // An xml or pxml document takes no pages from itself. In this table application-body.xml and
    // claims.pxml take the three pages of application-body.pdf, while a differently cased name and
    // other.xml get 0. A missing PDF and a text file also give 0.
    const Case cases[] = {
        {"application-body.xml", 3, "xml"},
        {"claims.pxml", 3, "xml"},
        {"Application-body.xml", 0, "xml"}, // the name is compared exactly
        {"other.xml", 0, "xml"},
        {"two.pdf", 2, "pdf"},
        {"gone.pdf", 0, "pdf"},
        {"notes.txt", 0, "txt"},
    };
    for (const auto& c : cases) {
        auto* document = AddNamed<To3Document>(app, "d");
        document->SetFileName(c.Name);
        EXPECT_EQ(document->GetPageCount(), c.Pages) << c.Name;
        EXPECT_EQ(document->GetFileType(), c.Type) << c.Name;
    }
    // Without an application there is no work folder, so even an existing PDF counts 0 pages.
    To3Document loose; // without an application nothing is looked for
    loose.SetFileName("two.pdf");
    EXPECT_EQ(loose.GetPageCount(), 0);
}

TEST_F(DocumentTest, SetFileNameReportsAndFixesBothStatesAtOnce) {
    WritePdf("s.pdf", 1, {"<< /FT /Sig /T (Signature1) >>"});
    auto* document =
        static_cast<TRecordingDocument*>(app.Attach(std::make_unique<TRecordingDocument>()));
    // A single SetFileName sets four variables in a fixed order and fixes both the signed and
    // encrypted states from the file.
    document->SetFileName("s.pdf");
    EXPECT_EQ(document->Log,
              (std::vector<std::string>{"file_name=s.pdf", "page_count=1", "is_doc_signed=true",
                                        "is_doc_encrypted=false"}));
    EXPECT_EQ(document->GetSignedState(), TPdfState::Yes);
    EXPECT_EQ(document->GetEncryptedState(), TPdfState::No);
    document->Log.clear();
    // Setting the same name again makes no report at all.
    document->SetFileName("s.pdf");
    EXPECT_TRUE(document->Log.empty()) << "an unchanged name does nothing";
}

TEST_F(DocumentTest, FileNameCharactersAreCheckedBeforeTheFileIsLookedFor) {
    const std::string message =
        "Only the following characters are accepted in file names: a b c d e f g h i j k l m n "
        "o p q r s t u v w x y z A B C D E F G H I J K L M N O P Q R S T U V W X Y Z 0 1 2 3 "
        "4 5 6 7 8 9 . -";
    // The refusal message lists each accepted character, separated by spaces: ASCII letters,
    // digits, dot and hyphen.
    EXPECT_EQ(std::string(FileNameCharactersMessage), message);
    WritePdf("my file.pdf", 2);
    struct Case {
        const char* Name;
        bool Accepted;
    };
    // Spaces, underscores and path separators are refused, as are . and .. themselves. A run of
    // three dots and an empty name pass.
    const Case cases[] = {
        {"my file.pdf", false}, {"a_b.pdf", false}, {"../two.pdf", false},   {"x/y.pdf", false},
        {".", false},           {"..", false},      {"\xc3\xa4.pdf", false}, {"A-b.9.PDF", true},
        {"...", true},          {"", true},
    };
    for (const auto& c : cases) {
        To3Application form;
        form.SetWorkDir(dir.Path() + "/");
        const std::string file =
            dir.Write("form.xml", std::string("<form><object name=\"before\"/>"
                                              "<document name=\"doc\" filename=\"") +
                                      c.Name + "\"/><object name=\"after\"/></form>");
        std::string errorText;
        form.LoadFromXmlFile(file, false, errorText);
        EXPECT_EQ(errorText, c.Accepted ? "" : message) << c.Name;
        auto* document = dynamic_cast<To3Document*>(form.FindByName("doc", false));
        ASSERT_NE(document, nullptr) << c.Name;
        // A refused name stops the load at that document: the document exists, but the object
        // after it is never read.
        EXPECT_EQ(form.FindByName("after", false) != nullptr, c.Accepted) << c.Name;
        if (!c.Accepted) {
            EXPECT_EQ(document->GetFileName(), "") << "a refused name is never taken";
            EXPECT_EQ(document->GetPageCount(), 0) << c.Name;
        }
    }
    EXPECT_TRUE(IsSafeDocumentFileName("application-body.pdf"));
}

TEST_F(DocumentTest, StoredStatesOverrideTheFileAndMinusOneInspectsAgain) {
    const std::string plain = WritePdf("plain.pdf", 1);
    const std::string encrypted = dir.File("enc.pdf");
    // Runs qpdf to write an encrypted copy of plain.pdf as enc.pdf, and the test stops if the
    // program fails.
    ASSERT_EQ(test::RunProgram({"qpdf", "--encrypt", "", "owner", "256", "--", plain, encrypted}),
              0);
    // The stored value 1 forces encrypted, 0 forces not encrypted or not signed, and -1 leaves the
    // state unknown. Any other number, such as 5, keeps what the file says.
    EXPECT_EQ(Load("<form><document name=\"one\" filename=\"plain.pdf\" encrypted=\"1\" "
                   "signed=\"0\"/>"
                   "<document name=\"unknown\" filename=\"plain.pdf\" encrypted=\"-1\" "
                   "signed=\"-1\"/>"
                   "<document name=\"other\" filename=\"enc.pdf\" encrypted=\"5\"/>"
                   "<document name=\"zero\" filename=\"enc.pdf\" encrypted=\"0\"/></form>"),
              "");
    auto* one = static_cast<To3Document*>(app.FindByName("one", false));
    EXPECT_TRUE(one->GetIsPDFEncrypted()) << "whatever the file holds";
    EXPECT_FALSE(one->GetIsPDFDigitallySigned());
    auto* unknown = static_cast<To3Document*>(app.FindByName("unknown", false));
    EXPECT_EQ(unknown->GetEncryptedState(), TPdfState::Unknown);
    EXPECT_EQ(unknown->GetSignedState(), TPdfState::Unknown);
    WritePdf("plain.pdf", 1, {"<< /FT /Sig /T (Signature1) >>"}); // the file changes meanwhile
    // An unknown state is settled by inspecting the file on the next read, so a signature added
    // after loading is seen.
    EXPECT_TRUE(unknown->GetIsPDFDigitallySigned()) << "the next reading inspects the file";
    EXPECT_EQ(unknown->GetSignedState(), TPdfState::Yes);
    EXPECT_FALSE(unknown->GetIsPDFEncrypted());
    auto* other = static_cast<To3Document*>(app.FindByName("other", false));
    EXPECT_EQ(other->GetEncryptedState(), TPdfState::Yes) << "another number keeps the file's";
    EXPECT_EQ(other->GetPageCount(), 1);
    auto* zero = static_cast<To3Document*>(app.FindByName("zero", false));
    EXPECT_FALSE(zero->GetIsPDFEncrypted());

    auto* missing = AddNamed<To3Document>(app, "missing");
    missing->SetFileName("gone.pdf");
    // A missing file settles the state as No at once, so a file that appears later is not
    // inspected.
    EXPECT_EQ(missing->GetSignedState(), TPdfState::No) << "a missing file is remembered";
    WritePdf("gone.pdf", 1, {"<< /FT /Sig /T (Signature1) >>"});
    EXPECT_FALSE(missing->GetIsPDFDigitallySigned());
}

TEST_F(DocumentTest, DraftLoadsKeepTheStoredPageCountUnlessThereIsAFile) {
    WritePdf("three.pdf", 3);
    struct Case {
        TLoadMode Mode;
        const char* FileName;
        int Pages;
    };
    // A draft load keeps the stored pagecount of 7 only when no file name is given. A file name,
    // even a missing file, overrides it, and import and new loads never keep it.
    const Case cases[] = {
        {lmDraft, "", 7},
        {lmDraft, "three.pdf", 3},
        {lmDraft, "missing.pdf", 0},
        {lmImport, "", 0},
        {lmNew, "", 0},
        {lmImport, "three.pdf", 3},
    };
    for (const auto& c : cases) {
        To3Application form;
        form.SetWorkDir(dir.Path() + "/");
        form.SetLoadMode(c.Mode);
        const std::string file =
            dir.Write("form.xml", std::string("<form><document name=\"doc\" pagecount=\"7\" "
                                              "filename=\"") +
                                      c.FileName + "\"/></form>");
        std::string errorText;
        form.LoadFromXmlFile(file, false, errorText);
        EXPECT_EQ(errorText, "");
        auto* document = static_cast<To3Document*>(form.FindByName("doc", false));
        EXPECT_EQ(document->GetPageCount(), c.Pages) << c.Mode << " " << c.FileName;
    }
}

TEST_F(DocumentTest, DocumentCountsOfPanelAndCollection) {
    auto* panel = AddNamed<To3DocumentPanel>(app, "panel");
    EXPECT_EQ(panel->GetDocumentCount(), 0);
    AddNamed<To3Document>(*panel, "d1");
    EXPECT_EQ(panel->GetDocumentCount(), 1);
    AddNamed<To3Document>(*panel, "d2");
    AddNamed<To3Document>(*AddNamed(*panel, "inner"), "d3");
    // A document panel reports 1 once it holds any document, however many it has, including one
    // nested deeper.
    EXPECT_EQ(panel->GetDocumentCount(), 1) << "three documents still count as one";
    EXPECT_EQ(GetPropertyText(panel, "DocumentCount"), "1");

    auto* collection = AddNamed<To3DocumentCollection>(app, "col");
    EXPECT_EQ(collection->GetDocumentCount(), 0);
    AddNamed<To3Document>(*collection, "d1");
    AddNamed<To3Document>(*AddNamed<To3FileEntity>(*collection, "e"), "d2");
    AddNamed<To3Document>(*collection, "d3");
    // A document collection counts each document, including the one inside a file entity.
    EXPECT_EQ(collection->GetDocumentCount(), 3);
}

TEST_F(DocumentTest, DocumentElementsAreMadeFromTheApplicationTemplate) {
    To3Object* templ = app.GetDocumentTemplate();
    AddNamed<To3Validation>(*templ, "check");
    auto* page = AddNamed<To3Page>(*AddNamed<To3Pages>(app, "pages"), "PageA");
    auto* panel = AddNamed<To3DocumentPanel>(*page, "panel");
    // Each document element under the panel is cloned from the application's document template, so
    // it is named document and carries a copy of the template's validation.
    ReadXmlText(*panel, "<panel><document/><document/></panel>", true);
    ASSERT_EQ(panel->GetChildCount(), 2);
    auto* document = dynamic_cast<To3Document*>(panel->GetChild(0));
    ASSERT_NE(document, nullptr);
    EXPECT_EQ(document->GetName(), "document");
    auto* check = dynamic_cast<To3Validation*>(document->GetChild(0));
    ASSERT_NE(check, nullptr);
    // The copied validation takes the name of the page that holds the panel, while the template's
    // own validation keeps an empty page name.
    EXPECT_EQ(check->GetPageName(), "PageA") << "the validations name the page";
    EXPECT_EQ(static_cast<To3Validation*>(templ->GetChild(0))->GetPageName(), "");
}

TEST_F(DocumentTest, FileEntitiesAreNamedAfterTheirTemplateAndLinkedToIt) {
    WritePdf("a.pdf", 2);
    dir.Write("notes.txt", "text");
    // The disabled list is bar-terminated: x| |y| reads as x and y, with the blank entry dropped.
    EXPECT_EQ(Load("<form><documentcollection name=\"docs\">"
                   "<filecollectionitem name=\"annex\" filesfilter=\"*.pdf\" "
                   "disablefilecollectionitemlist=\"x| |y|\"/>"
                   "<fileentity name=\"annex_entity\" filename=\"a.pdf\"/>"
                   "<fileentity name=\"other_entity\" filename=\"notes.txt\"/>"
                   "<fileentity name=\"annex_entity\" filename=\"../a.pdf\"/>"
                   "</documentcollection></form>"),
              "");
    auto* collection = static_cast<To3DocumentCollection*>(app.FindByName("docs", false));
    ASSERT_EQ(collection->GetTemplateCount(), 1);
    auto* annex = static_cast<To3FileCollectionItem*>(collection->GetTemplate(0));
    EXPECT_EQ(annex->GetFilesFilter(), "*.pdf");
    EXPECT_EQ(annex->GetDisableFileCollectionItemList().Text(), TStringList("x\ny").Text());
    ASSERT_EQ(collection->GetChildCount(), 3);
    auto* linked = static_cast<To3FileEntity*>(collection->GetChild(0));
    // An entity named after the template plus _entity is linked to that template and counts its
    // PDF's pages.
    EXPECT_EQ(linked->GetItem(), annex);
    EXPECT_EQ(linked->GetPageCount(), 2);
    auto* other = static_cast<To3FileEntity*>(collection->GetChild(1));
    EXPECT_EQ(other->GetItem(), nullptr);
    // An existing file that is not a PDF gives -1, unlike the 0 of a missing file.
    EXPECT_EQ(other->GetPageCount(), -1) << "an existing file that is no PDF";
    auto* unsafe = static_cast<To3FileEntity*>(collection->GetChild(2));
    EXPECT_EQ(unsafe->GetFileName(), "../a.pdf") << "kept as text";
    // A name with a path part is kept as text but never looked up in the work folder, so its page
    // count stays 0.
    EXPECT_EQ(unsafe->GetPageCount(), 0) << "but never looked for";

    // Cloning a file collection item makes a To3FileEntity named after it plus _entity and linked
    // back to it.
    To3Object* made = annex->Clone(collection, nullptr);
    EXPECT_EQ(made->ClassName(), "To3FileEntity");
    EXPECT_EQ(made->GetName(), "annex_entity");
    EXPECT_EQ(static_cast<To3FileEntity*>(made)->GetItem(), annex);

    // values mode: an element named after the template makes a linked entity
    ReadXmlText(*collection, "<docs><annex_entity filename=\"a.pdf\"/></docs>", true);
    auto* read = static_cast<To3FileEntity*>(collection->GetChild(collection->GetChildCount() - 1));
    EXPECT_EQ(read->GetName(), "annex_entity");
    EXPECT_EQ(read->GetItem(), annex);
    EXPECT_EQ(read->GetFileName(), "a.pdf");
    ReadXmlText(*collection,
                "<docs><annex_entity><document documentcode=\"PRIO\"/></annex_entity></docs>",
                true);
    To3Object* holder = collection->GetChild(collection->GetChildCount() - 1);
    ASSERT_EQ(holder->GetChildCount(), 1);
    auto* attached = dynamic_cast<To3Document*>(holder->GetChild(0));
    ASSERT_NE(attached, nullptr) << "a document element under an entity makes a document";
    EXPECT_EQ(attached->GetDocumentCode(), "PRIO");

    To3Object* elsewhere = AddNamed(app, "elsewhere");
    linked->SetParent(elsewhere);
    EXPECT_EQ(linked->GetItem(), annex) << "outside a collection the link stays";
}

TEST_F(DocumentTest, DocumentNameComesFromThePanelsOfTheEntityTemplate) {
    auto* collection = AddNamed<To3DocumentCollection>(app, "col");
    auto owned = std::make_unique<To3FileCollectionItem>();
    owned->SetName("annex");
    // Attach places the template in the collection's template list and returns a pointer to the
    // object it now owns.
    auto* annex = static_cast<To3FileCollectionItem*>(collection->Attach(std::move(owned)));
    auto* plain = AddNamed<To3DocumentCollectionPanel>(*annex, "plain");
    plain->SetDocumentCode("PRIO|POWER");
    plain->SetDocumentName("Plain name");
    plain->SetNameControl("nameEdit");
    auto* combo = AddNamed<To3DocumentCollectionCombo>(*annex, "combo");
    combo->SetDocumentCode("DRAW|OTHER");
    combo->SetDocumentName("Combo name");
    auto item = std::make_unique<To3DocumentCollectionComboItem>();
    item->DocumentCode = "DRAW";
    item->DocumentName = "Drawings";
    combo->AddComboItem(std::move(item));

    To3Object* entity = annex->Clone(collection, nullptr);
    auto* field = AddNamed<To3Field>(*entity, "f");
    field->SetControlName("NAMEEDIT");
    field->SetValue("Typed name");

    struct Case {
        const char* Code;
        bool OtherDoc;
        const char* Name;
    };
    // A code listed by the plain panel gives the panel's name. With OtherDoc set, it gives the
    // value of the entity field whose control name matches NameControl without regard to case. A
    // combo code gives the name of the combo item with that code. A code with no combo item, an
    // unknown code or an empty code gives an empty name.
    const Case cases[] = {
        {"POWER", false, "Plain name"}, {"POWER", true, "Typed name"}, {"DRAW", false, "Drawings"},
        {"OTHER", false, ""},           {"NONE", false, ""},           {"", false, ""},
    };
    for (const auto& c : cases) {
        auto* document = AddNamed<To3Document>(*entity, "d");
        document->SetDocumentCode(c.Code);
        document->SetOtherDoc(c.OtherDoc);
        EXPECT_EQ(document->GetDocumentName(), c.Name) << c.Code << " " << c.OtherDoc;
        // Each case frees its document, so every case starts with only the field f under the
        // entity.
        To3Object::FreeObject(document);
    }
    auto* stored = AddNamed<To3Document>(*entity, "d");
    stored->SetDocumentCode("POWER");
    stored->SetDocumentName("Given");
    // A document name set directly is returned as is, ahead of any lookup through the panels.
    EXPECT_EQ(stored->GetDocumentName(), "Given");
}

TEST_F(DocumentTest, DocumentXmlAttributesInOrderAndBack) {
    auto* document = AddNamed<To3Document>(app, "doc");
    document->SetDocumentCode("PDOC");
    document->SetDocDetail("detail");
    document->SetFromPage(2);
    document->SetToPage(5);
    document->SetOtherDoc(true);
    document->SetSourceFileName("C:\\in\\x.pdf");
    document->SetDocumentName("Name");
    document->SetFileName("missing.pdf");
    TXmlElement element("document");
    // True selects values mode. The file type is derived from the name, and encrypted is written
    // as 0 because the missing file settled the state as No.
    document->WriteXml(element, true);
    std::vector<std::string> names;
    for (const auto& [name, value] : element.Attributes())
        names.push_back(name);
    EXPECT_EQ(names,
              (std::vector<std::string>{"documentcode", "filename", "filetype", "sourcefilename",
                                        "pagecount", "docdetail", "documentname", "frompage",
                                        "topage", "otherdoc", "encrypted", "signed"}));
    EXPECT_EQ(element.GetAttribute("encrypted"), "0");
    EXPECT_EQ(element.GetAttribute("filetype"), "pdf");

    auto* back = AddNamed<To3Document>(app, "back");
    // The document is written in full mode and read back into another document, which then takes
    // the written name doc along with every field set above.
    ReadXmlText(*back, WriteXmlText(*document, false, "document"), false);
    EXPECT_EQ(back->GetName(), "doc");
    EXPECT_EQ(back->GetDocumentCode(), "PDOC");
    EXPECT_EQ(back->GetDocDetail(), "detail");
    EXPECT_EQ(back->GetFromPage(), 2);
    EXPECT_EQ(back->GetToPage(), 5);
    EXPECT_TRUE(back->GetOtherDoc());
    EXPECT_EQ(back->GetSourceFileName(), "C:\\in\\x.pdf");
    EXPECT_EQ(back->GetFileName(), "missing.pdf");
    EXPECT_EQ(back->GetDocumentName(), "Name");
}

TEST_F(DocumentTest, PanelAttributesAndBarTerminatedLists) {
    auto* panel = AddNamed<To3DocumentCollectionPatXML>(app, "p");
    ReadXmlText(*panel,
                "<documentcollectionpatxml name=\"p\" documentcode=\"DESC\" detailcontrol=\"dc\" "
                "disabledcodes=\"A| B |  ||\" groupindex=\"3\" multiple=\"true\" "
                "claimsdetailcontrol=\"cl\" abstractdetailcontrol=\"ab\" "
                "drawingsdetailcontrol=\"dr\"/>",
                false);
    // Entries are split on bars, and entries that hold only blanks are dropped. Other entries keep
    // their surrounding spaces.
    ASSERT_EQ(panel->GetDisableCodesList().Count(), 2);
    EXPECT_EQ(panel->GetDisableCodesList()[0], "A");
    EXPECT_EQ(panel->GetDisableCodesList()[1], " B ") << "kept untrimmed";
    EXPECT_EQ(panel->GetGroupIndex(), 3);
    EXPECT_TRUE(panel->GetMultiple());
    EXPECT_EQ(panel->GetClaimsDetailControl(), "cl");
    TXmlElement element("x");
    panel->WriteXml(element, true);
    // Each kept entry is written back followed by a bar.
    EXPECT_EQ(element.GetAttribute("disabledcodes"), "A| B |");
    EXPECT_EQ(element.GetAttribute("drawingsdetailcontrol"), "dr");

    auto* docPanel = AddNamed<To3DocumentPanel>(app, "dp");
    ReadXmlText(*docPanel, "<dp documentcode=\"X\" multiple=\"true\"/>", true);
    // Values mode skips the panel's own attributes, so the code is only taken on the full-mode
    // read that follows.
    EXPECT_EQ(docPanel->GetDocumentCode(), "") << "values mode reads no panel attributes";
    ReadXmlText(*docPanel, "<dp name=\"dp\" documentcode=\"X\" multiple=\"true\"/>", false);
    EXPECT_EQ(docPanel->GetDocumentCode(), "X");
    EXPECT_TRUE(docPanel->GetMultiple());
}

TEST_F(DocumentTest, ComboItemsAreChildElementsOfAFileCollectionItemsCombo) {
    auto* collection = AddNamed<To3DocumentCollection>(app, "col");
    ReadXmlText(*collection,
                "<documentcollection name=\"col\"><filecollectionitem name=\"annex\">"
                "<documentcollectioncombo name=\"combo\" documentcode=\"A|B\">"
                "<documentcollectioncomboitem documentcode=\"A\" documentname=\"Alpha\" "
                "disabledcodes=\"B|\" otherdoc=\"true\"/>"
                "<documentcollectioncomboitem documentcode=\"B\" documentname=\"Beta\"/>"
                "</documentcollectioncombo></filecollectionitem></documentcollection>",
                false);
    auto* annex = static_cast<To3Object*>(collection->GetTemplate(0));
    ASSERT_NE(annex, nullptr);
    auto* combo = dynamic_cast<To3DocumentCollectionCombo*>(annex->GetChild(0));
    ASSERT_NE(combo, nullptr);
    // Combo items are kept in the combo's own list, so the combo has no form-object children.
    EXPECT_EQ(combo->GetChildCount(), 0) << "combo items are no form objects";
    ASSERT_EQ(combo->GetComboItems().Count(), 2);
    To3DocumentCollectionComboItem* alpha = combo->FindComboItem("A");
    ASSERT_NE(alpha, nullptr);
    EXPECT_EQ(alpha->DocumentName, "Alpha");
    EXPECT_TRUE(alpha->OtherDoc);
    // Multiple is false because the element has no multiple attribute.
    EXPECT_FALSE(alpha->Multiple);
    EXPECT_EQ(alpha->DisableCodesList.Count(), 1);
    EXPECT_EQ(combo->FindComboItem("B")->DocumentName, "Beta");

    TXmlElement element("documentcollectioncombo");
    // In full mode each combo item is written back as a child element, in the order it was read.
    combo->WriteXml(element, false);
    const auto children = element.ChildElements();
    ASSERT_EQ(children.size(), 2u);
    EXPECT_EQ(children[0]->Name(), "documentcollectioncomboitem");
    EXPECT_EQ(children[0]->GetAttribute("documentname"), "Alpha");
    EXPECT_EQ(children[0]->GetAttribute("disabledcodes"), "B|");

    auto* loose = AddNamed<To3DocumentCollectionCombo>(app, "loose");
    auto item = std::make_unique<To3DocumentCollectionComboItem>();
    item->DocumentCode = "Z";
    loose->AddComboItem(std::move(item));
    TXmlElement outside("documentcollectioncombo");
    loose->WriteXml(outside, false);
    // The loose combo sits directly under the application, not under a file collection item, so
    // its combo item is not written.
    EXPECT_TRUE(outside.ChildElements().empty()) << "only under a file collection item";
}

} // namespace
} // namespace eqir
