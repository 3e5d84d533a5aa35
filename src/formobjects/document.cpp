/*
 * Attached documents of a form: each To3Document stands for one file in the application's work
 * folder and derives its type, page count and signature and encryption states from that file. It
 * caches the states until the name changes. A "document" element read under a document, a file
 * entity or a document panel clones a new document from the application's document template. File
 * entities are items of a document collection; they are made from a To3FileCollectionItem and
 * linked back to it by the "_entity" name, and the panels and combo items under that template say
 * which document codes apply and how they are named. Every class writes and reads its fields as
 * XML attributes and as a value stream, each in a fixed order.
 */
#include "formobjects/document.h"

#include "formobjects/application.h"
#include "formobjects/field.h"
#include "formobjects/object_factory.h"
#include "formobjects/page.h"
#include "formobjects/pdf_checks/pdf_document.h"
#include "formobjects/published_property.h"
#include "formobjects/validation.h"
#include "formobjects/xml_element.h"
#include "foundation/xml_simple.h"
#include "multilang/string_value.h"
#include "platform/exception.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "platform/value_stream.h"

namespace eqir {

// ReadXml raises this for a file name that IsSafeDocumentFileName rejects; the list matches the
// characters that function accepts.
const char* const FileNameCharactersMessage =
    "Only the following characters are accepted in file names: a b c d e f g h i j k l m n o p "
    "q r s t u v w x y z A B C D E F G H I J K L M N O P Q R S T U V W X Y Z 0 1 2 3 4 5 6 7 8 "
    "9 . -";

// ---- helpers ----

std::string FileTypeOf(std::string_view fileName) {
    // The extension is lowercased, so "Scan.TIFF" gives "tif"; any unlisted extension, or none,
    // falls through to "pdf".
    const std::string ext = LowerCase(ExtractFileExt(fileName));
    if (ext == ".xml" || ext == ".pxml")
        return "xml";
    if (ext == ".txt" || ext == ".app")
        return "txt";
    if (ext == ".tif" || ext == ".tiff")
        return "tif";
    if (ext == ".zip")
        return "zip";
    if (ext == ".jpg" || ext == ".jpeg")
        return "jpg";
    return "pdf";
}

std::string PageCountFileName(const std::string& fileName) {
    // The pages of a ".pxml" file or of "application-body.xml" are counted in
    // "application-body.pdf". Example: "claims.PXML" maps there, while "annex.pdf" maps to itself.
    if (LowerCase(ExtractFileExt(fileName)) == ".pxml" || fileName == "application-body.xml")
        return "application-body.pdf";
    return fileName;
}

bool IsSafeDocumentFileName(std::string_view fileName) {
    // Only ASCII letters, digits, '.' and '-' are accepted, so a name holds no separator, and with
    // "." and ".." refused it stays one component of the work folder. The empty name passes the
    // loop, so callers test for emptiness themselves.
    if (fileName == "." || fileName == "..")
        return false;
    for (const char c : fileName) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!allowed)
            return false;
    }
    return true;
}

int CountDocuments(const To3Object& object) {
    // The object counts itself when it is a document, then every descendant through the child
    // lists at any depth; templates are not children and are not counted.
    int count = dynamic_cast<const To3Document*>(&object) ? 1 : 0;
    for (int i = 0; i < object.GetChildCount(); ++i)
        count += CountDocuments(*object.GetChild(i));
    return count;
}

namespace {

/// An integer attribute: `def` when it is empty; raises EConvertError for any other text that
/// is no integer.
int AttributeInt(const TXMLTag& element, std::string_view name, int def) {
    const std::string text = element.GetAttribute(name);
    return text.empty() ? def : StrToInt(text);
}

bool AttributeBool(const TXMLTag& element, std::string_view name, bool def) {
    // An absent attribute, or one TryStrToBool cannot read, gives `def`.
    return TryStrToBool(element.GetAttribute(name)).value_or(def);
}

/// The path of a file in the work folder of `object`'s application; empty when the object
/// belongs to no application or the name is no single safe component.
std::string WorkFilePath(const To3Object& object, const std::string& fileName) {
    const To3Application* application = RootApplication(&object);
    if (!application || fileName.empty() || !IsSafeDocumentFileName(fileName))
        return {};
    // The name is appended to the work folder text as it is, so the separator must come from the
    // end of the work folder.
    return application->GetWorkDir() + fileName;
}

int StateNumber(TPdfState state) {
    // Unknown is written as -1, the value ReadState maps back to Unknown, so all three states
    // round-trip through the attributes and the stream.
    switch (state) {
    case TPdfState::No:
        return 0;
    case TPdfState::Yes:
        return 1;
    case TPdfState::Unknown:
        break;
    }
    return -1;
}

/// -1, 0 and 1 set the state; any other number leaves it.
void ReadState(const TXMLTag& element, std::string_view name, TPdfState& state) {
    // An absent attribute defaults to -1, so a file without it leaves the state Unknown and the
    // getter works it out again later. Example: "2" matches no case and keeps what SetFileName
    // set.
    switch (AttributeInt(element, name, -1)) {
    case -1:
        state = TPdfState::Unknown;
        break;
    case 0:
        state = TPdfState::No;
        break;
    case 1:
        state = TPdfState::Yes;
        break;
    default:
        break;
    }
}

/// Each entry followed by "|".
std::string BarTerminatedText(const TStringList& list) {
    // Example: entries "A" and "B" give "A|B|"; an empty list gives an empty text.
    std::string text;
    for (int i = 0; i < list.Count(); ++i)
        text += list[i] + "|";
    return text;
}

/// The pieces at "|" that are not blank, untrimmed, appended to `list`.
void AppendBarPieces(std::string_view text, TStringList& list) {
    std::size_t start = 0;
    // The loop runs while start <= size, so the piece after the last bar is visited. For "A| |B|"
    // the pieces are "A", " ", "B" and "", and only "A" and "B" are added. Earlier entries of
    // `list` are kept.
    while (start <= text.size()) {
        std::size_t end = text.find('|', start);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        if (!Trim(piece).empty())
            list.Add(std::string(piece));
        start = end + 1;
    }
}

/// A new document from the application's template under `parent`, or nullptr when the tree
/// has no template.
To3Object* NewDocumentUnder(To3Object& parent) {
    To3Application* application = RootApplication(&parent);
    // The template is found through the root application; a tree with no application or no
    // template gives nullptr, and the callers fall back to their base class.
    To3Object* documentTemplate = application ? application->GetDocumentTemplate() : nullptr;
    return documentTemplate ? documentTemplate->Clone(&parent, nullptr) : nullptr;
}

/// The page count, signature and encryption of a PDF file read with one opening: the answers of
/// PdfPageCount, IsPDFFileSigned and IsPDFFileEncrypted for a ".pdf" file. An opening error is
/// kept for the signature, whose test lets it reach the caller.
struct TPdfFacts {
    // -1 when the count could not be read or the file could not be opened.
    int PageCount = -1;
    bool Signed = false;
    bool Encrypted = false;
    std::exception_ptr OpenError;
};

TPdfFacts ReadPdfFacts(const std::string& path) {
    TPdfFacts facts;
    std::unique_ptr<TPDFDocument> document;
    try {
        // A failure to open ends the reading at once: no count, signature or encryption test is
        // tried, and the exception is kept for SetFileName to raise.
        document = std::make_unique<TPDFDocument>(path);
    } catch (const std::exception&) {
        facts.OpenError = std::current_exception();
        return facts;
    }
    try {
        // A page count error is taken as -1, and the signature and encryption tests still run.
        facts.PageCount = document->GetPageCount();
    } catch (const std::exception&) {
        facts.PageCount = -1;
    }
    // A file that opens but is not a PDF keeps Signed and Encrypted false.
    if (!document->IsPDF())
        return facts;
    try {
        facts.Signed = document->IsSigned();
    } catch (const std::exception&) {
        facts.Signed = false; // nothing readable, so no signature seen
    }
    try {
        facts.Encrypted = document->IsEncrypted();
    } catch (const std::exception&) {
        // A failing encryption test counts as not encrypted.
        facts.Encrypted = false;
    }
    return facts;
}

/// The first field of the subtree (pre-order) whose ControlName is `controlName` in any case.
To3Field* FindFieldByControlName(To3Object& object, std::string_view controlName) {
    if (auto* field = dynamic_cast<To3Field*>(&object);
        field && SameText(field->GetControlName(), controlName))
        return field;
    for (int i = 0; i < object.GetChildCount(); ++i)
        if (To3Field* found = FindFieldByControlName(*object.GetChild(i), controlName))
            return found;
    return nullptr;
}

} // namespace

// ---- To3DocumentTemplate ----

const TClassInfo& To3DocumentTemplate::StaticClass() {
    static const TClassInfo info(
        "To3DocumentTemplate", &To3CustomTemplate::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3DocumentTemplate>(); });
    return info;
}

To3DocumentTemplate::To3DocumentTemplate() : To3CustomTemplate(StaticClass()) {
    Name = "document";
}

const TClassInfo& To3DocumentTemplate::GetInstanceClass() const {
    // Clones of this template are To3Document objects.
    return To3Document::StaticClass();
}

To3Object* To3DocumentTemplate::Clone(To3Object* newParent, To3Object* itemRoot) {
    // After the base clone, validations that are direct children of the new document take the name
    // of the page above it, so they appear in page-based validation lists. Deeper validations, and
    // documents outside any page, are left as they are.
    To3Object* document = To3CustomTemplate::Clone(newParent, itemRoot);
    if (To3Object* page = document->FindAncestorOfClass(To3Page::StaticClass()))
        for (int i = 0; i < document->GetChildCount(); ++i)
            if (auto* validation = dynamic_cast<To3Validation*>(document->GetChild(i)))
                validation->SetPageName(page->GetName());
    return document;
}

// ---- To3Document ----

const TClassInfo& To3Document::StaticClass() {
    using D = To3Document;
    // Nine properties use typed getters and setters. The three built by hand below have getters
    // that fill caches, so those getters are not const.
    static const TClassInfo info(
        "To3Document", &To3Object::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3Document>(); },
        {
            TextProperty<D>("DocumentCode", &D::GetDocumentCode, &D::SetDocumentCode),
            TextProperty<D>("FileName", &D::GetFileName, &D::SetFileName),
            TextProperty<D>("FileType", &D::GetFileType, &D::SetFileType),
            TextProperty<D>("SourceFileName", &D::GetSourceFileName, &D::SetSourceFileName),
            TextProperty<D>("DocDetail", &D::GetDocDetail, &D::SetDocDetail),
            IntProperty<D>("FromPage", &D::GetFromPage, &D::SetFromPage),
            IntProperty<D>("PageCount", &D::GetPageCount, &D::SetPageCount),
            IntProperty<D>("ToPage", &D::GetToPage, &D::SetToPage),
            BoolProperty<D>("OtherDoc", &D::GetOtherDoc, &D::SetOtherDoc),
            [] {
                TPropertyInfo p;
                p.Name = "DocumentName";
                p.Get = [](const TComponent& c) {
                    // GetDocumentName may look the name up and store it, hence the const_cast.
                    return const_cast<D&>(static_cast<const D&>(c)).GetDocumentName();
                };
                p.Set = [](TComponent& c, std::string_view v) {
                    static_cast<D&>(c).SetDocumentName(std::string(v));
                };
                return p;
            }(),
            [] {
                TPropertyInfo p;
                p.Name = "IsPDFDigitallySigned";
                // Read-only, since no Set is given; a read may open the file once to fill
                // SignedState.
                p.Kind = TPropertyKind::Boolean;
                p.Get = [](const TComponent& c) {
                    return BoolToText(
                        const_cast<D&>(static_cast<const D&>(c)).GetIsPDFDigitallySigned());
                };
                return p;
            }(),
            [] {
                TPropertyInfo p;
                p.Name = "IsPDFEncrypted";
                // Read-only like the signature; a read may open the file once to fill
                // EncryptedState.
                p.Kind = TPropertyKind::Boolean;
                p.Get = [](const TComponent& c) {
                    return BoolToText(const_cast<D&>(static_cast<const D&>(c)).GetIsPDFEncrypted());
                };
                return p;
            }(),
        });
    return info;
}

To3Document::To3Document() : To3Object(StaticClass()) {}

To3Document::~To3Document() {
    // No notification goes out while the whole tree is being destroyed; otherwise ncChildRemoving
    // is sent for this document.
    if (!TreeIsGoing(this))
        Notify(this, ncChildRemoving);
}

void To3Document::SetDocumentCode(const std::string& text) {
    // The "code" variable is rewritten only on a real change.
    if (text == DocumentCode)
        return;
    DocumentCode = text;
    SetVariable("code", Variant(text));
}

void To3Document::SetDocDetail(const std::string& text) {
    // The "details" variable follows the detail text, again only on a change.
    if (text == DocDetail)
        return;
    DocDetail = text;
    SetVariable("details", Variant(text));
}

void To3Document::SetFromPage(int value) {
    // No variable follows the page range, unlike the code and detail setters.
    FromPage = value;
}

void To3Document::SetToPage(int value) {
    ToPage = value;
}

void To3Document::SetFileName(const std::string& text) {
    // An unchanged name returns before anything is reset or published again.
    if (text == FileName)
        return;
    FileName = text;
    // Both states go back to Unknown and the count to 0, so nothing from the previous file
    // outlives the change.
    EncryptedState = TPdfState::Unknown;
    SignedState = TPdfState::Unknown;
    FileType = FileTypeOf(text);
    PageCount = 0;
    // Example: "body.pxml" gets type "xml" and is counted through "application-body.pdf";
    // "scan.tif" gets type "tif", keeps page count 0 and opens no file.
    const std::string countName = PageCountFileName(text);
    if (LowerCase(ExtractFileExt(countName)) == ".pdf") {
        const std::string path = WorkFilePath(*this, countName);
        // A name that IsSafeDocumentFileName rejects, a tree without an application, or a file
        // that does not exist leaves the count at 0.
        if (!path.empty() && FileExists(path)) {
            if (countName == text) {
                // The counted file is the document's own: one opening answers all three.
                const TPdfFacts facts = ReadPdfFacts(path);
                // The name and count, which is -1 when the file could not be opened, are published
                // before an opening error is raised, so those variables are set even when this
                // throws. The states then stay Unknown.
                PageCount = facts.PageCount;
                SetVariable("file_name", Variant(FileName));
                SetVariable("page_count", Variant(PageCount));
                if (facts.OpenError)
                    std::rethrow_exception(facts.OpenError);
                SignedState = facts.Signed ? TPdfState::Yes : TPdfState::No;
                EncryptedState = facts.Encrypted ? TPdfState::Yes : TPdfState::No;
                SetVariable("is_doc_signed", Variant(facts.Signed));
                SetVariable("is_doc_encrypted", Variant(facts.Encrypted));
                return;
            }
            // A PDF counted under another name is counted alone, and the states of the document's
            // own file are left to the getters below.
            PageCount = PdfPageCount(path);
        }
    }
    SetVariable("file_name", Variant(FileName));
    SetVariable("page_count", Variant(PageCount));
    // The getters work out the states here; for any type other than "pdf" both come out false.
    SetVariable("is_doc_signed", Variant(GetIsPDFDigitallySigned()));
    SetVariable("is_doc_encrypted", Variant(GetIsPDFEncrypted()));
}

bool To3Document::GetIsPDFDigitallySigned() {
    // The cached state answers until SetFileName or ReadXml sets it back to Unknown.
    if (SignedState != TPdfState::Unknown)
        return SignedState == TPdfState::Yes;
    bool signedFile = false;
    // Only a document of type "pdf", in any case, whose file exists in the work folder is tested;
    // everything else is recorded as not signed.
    if (LowerCase(FileType) == "pdf") {
        const std::string path = WorkFilePath(*this, FileName);
        if (!path.empty() && FileExists(path))
            signedFile = IsPDFFileSigned(path);
    }
    SignedState = signedFile ? TPdfState::Yes : TPdfState::No;
    return signedFile;
}

bool To3Document::GetIsPDFEncrypted() {
    if (EncryptedState != TPdfState::Unknown)
        return EncryptedState == TPdfState::Yes;
    bool encrypted = false;
    // The same test as the signature: only an existing "pdf" file in the work folder is opened.
    if (LowerCase(FileType) == "pdf") {
        const std::string path = WorkFilePath(*this, FileName);
        if (!path.empty() && FileExists(path))
            encrypted = IsPDFFileEncrypted(path);
    }
    // The answer is cached as Yes or No, so the file is tested at most once until the state is
    // reset.
    EncryptedState = encrypted ? TPdfState::Yes : TPdfState::No;
    return encrypted;
}

std::string To3Document::GetDocumentName() {
    // A stored name, from ReadXml or SetDocumentName, wins without any lookup.
    if (!DocumentName.empty())
        return DocumentName;
    auto* entity = dynamic_cast<To3FileEntity*>(Parent);
    To3FileCollectionItem* item = entity ? entity->GetItem() : nullptr;
    // Without a linked file collection item or a document code no name is found. The empty result
    // is not cached, so a later call searches again.
    if (!item || DocumentCode.empty())
        return DocumentName;
    // The first panel among the item's direct children whose DocumentCode text contains this code
    // supplies the name. Example: a panel with code "X12" matches a document coded "12".
    for (int i = 0; i < item->GetChildCount(); ++i) {
        auto* panel = dynamic_cast<To3DocumentCollectionPanel*>(item->GetChild(i));
        if (!panel || panel->GetDocumentCode().find(DocumentCode) == std::string::npos)
            continue;
        // An other-document takes the text of the entity's field named by the panel's NameControl,
        // a combo takes the name of its item for this exact code, and a plain panel gives its own
        // DocumentName. A match that yields no text still ends the loop.
        if (OtherDoc) {
            if (!panel->GetNameControl().empty())
                if (To3Field* field = FindFieldByControlName(*entity, panel->GetNameControl()))
                    DocumentName = field->GetValue();
        } else if (auto* combo = dynamic_cast<To3DocumentCollectionCombo*>(panel)) {
            if (To3DocumentCollectionComboItem* choice = combo->FindComboItem(DocumentCode))
                DocumentName = choice->DocumentName;
        } else {
            DocumentName = panel->GetDocumentName();
        }
        break;
    }
    return DocumentName;
}

To3Object* To3Document::GetObjectForTag(const TXMLTag& element) {
    // A "document" element under a document makes a new document from the application's template;
    // without a template the base class handles the tag.
    if (element.GetName() == "document")
        if (To3Object* document = NewDocumentUnder(*this))
            return document;
    return To3Object::GetObjectForTag(element);
}

void To3Document::WriteXml(TXmlElement& element, bool valuesOnly) {
    // The states are written as -1, 0 or 1, so a later ReadXml can restore them without opening
    // the file.
    To3Object::WriteXml(element, valuesOnly);
    element.SetAttribute("documentcode", DocumentCode);
    element.SetAttribute("filename", FileName);
    element.SetAttribute("filetype", FileType);
    element.SetAttribute("sourcefilename", SourceFileName);
    element.SetAttribute("pagecount", IntToStr(PageCount));
    element.SetAttribute("docdetail", DocDetail);
    element.SetAttribute("documentname", DocumentName);
    element.SetAttribute("frompage", IntToStr(FromPage));
    element.SetAttribute("topage", IntToStr(ToPage));
    element.SetAttribute("otherdoc", BoolToText(OtherDoc));
    element.SetAttribute("encrypted", IntToStr(StateNumber(EncryptedState)));
    element.SetAttribute("signed", IntToStr(StateNumber(SignedState)));
}

void To3Document::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3Object::ReadXml(element, valuesOnly);
    SetDocumentCode(element.GetAttribute("documentcode"));
    // FileType is first taken from the file, but SetFileName below works it out again from the
    // name whenever the name changes.
    FileType = element.GetAttribute("filetype");
    SourceFileName = element.GetAttribute("sourcefilename");
    SetDocDetail(element.GetAttribute("docdetail"));
    DocumentName = element.GetAttribute("documentname");
    SetFromPage(AttributeInt(element, "frompage", 0));
    SetToPage(AttributeInt(element, "topage", 0));
    OtherDoc = AttributeBool(element, "otherdoc", false);
    const To3Application* application = RootApplication(this);
    // Only a draft load reads the stored page count, and SetFileName below replaces it whenever
    // the file name differs from the current one.
    if (application && application->GetLoadMode() == lmDraft)
        PageCount = AttributeInt(element, "pagecount", 0);
    // The name is checked before anything looks for it in the work folder.
    const std::string fileName = element.GetAttribute("filename");
    // An unacceptable name raises before SetFileName can build a path from it; an empty name
    // passes.
    if (!fileName.empty() && !IsSafeDocumentFileName(fileName))
        throw Exception(FileNameCharactersMessage);
    SetFileName(fileName);
    // The states are read after SetFileName, so stored values override the ones it worked out; an
    // absent attribute sets Unknown, and the getters work the state out later.
    ReadState(element, "encrypted", EncryptedState);
    ReadState(element, "signed", SignedState);
}

void To3Document::WriteToStream(TValueWriter& writer) {
    // The fields follow the base fields in a fixed order, booleans and numbers before texts, and a
    // reader must take them in that order.
    To3Object::WriteToStream(writer);
    writer.WriteBoolean(OtherDoc);
    writer.WriteInteger(PageCount);
    writer.WriteInteger(ToPage);
    writer.WriteInteger(FromPage);
    writer.WriteInteger(StateNumber(EncryptedState));
    writer.WriteInteger(StateNumber(SignedState));
    WriteStringValue(writer, DocumentCode);
    WriteStringValue(writer, FileName);
    WriteStringValue(writer, FileType);
    WriteStringValue(writer, SourceFileName);
    WriteStringValue(writer, DocDetail);
    WriteStringValue(writer, DocumentName);
}

// ---- To3DocumentCollectionPanel ----

namespace {

TPropertyInfo ListProperty(std::string name,
                           std::function<const TStringList&(const TComponent&)> get,
                           std::function<void(TComponent&, const TStringList&)> set) {
    // A string-list property: it is published as Class kind and moves as the list's text in both
    // directions.
    TPropertyInfo p;
    p.Name = std::move(name);
    p.Kind = TPropertyKind::Class;
    // A read gives the list's text; a write builds a new TStringList from the text and hands it to
    // the setter.
    p.Get = [get](const TComponent& c) { return get(c).Text(); };
    // A null setter leaves Set empty, so the list is published read-only, as ComboItems is.
    if (set)
        p.Set = [set](TComponent& c, std::string_view v) { set(c, TStringList(v)); };
    return p;
}

} // namespace

const TClassInfo& To3DocumentCollectionPanel::StaticClass() {
    using P = To3DocumentCollectionPanel;
    static const TClassInfo info(
        "To3DocumentCollectionPanel", &To3ControlPanel::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3DocumentCollectionPanel>(); },
        {
            TextProperty<P>("DocumentCode", &P::GetDocumentCode, &P::SetDocumentCode),
            TextProperty<P>("SelectControl", &P::GetSelectControl, &P::SetSelectControl),
            TextProperty<P>("DetailControl", &P::GetDetailControl, &P::SetDetailControl),
            TextProperty<P>("FromControl", &P::GetFromControl, &P::SetFromControl),
            TextProperty<P>("ToControl", &P::GetToControl, &P::SetToControl),
            TextProperty<P>("NameControl", &P::GetNameControl, &P::SetNameControl),
            TextProperty<P>("RenameFileName", &P::GetRenameFileName, &P::SetRenameFileName),
            ListProperty(
                "DisableCodesList",
                [](const TComponent& c) -> const TStringList& {
                    return static_cast<const P&>(c).GetDisableCodesList();
                },
                [](TComponent& c, const TStringList& l) {
                    static_cast<P&>(c).SetDisableCodesList(l);
                }),
            TextProperty<P>("DocumentName", &P::GetDocumentName, &P::SetDocumentName),
            BoolProperty<P>("Multiple", &P::GetMultiple, &P::SetMultiple),
            IntProperty<P>("GroupIndex", &P::GetGroupIndex, &P::SetGroupIndex),
            TextProperty<P>("AdmissibleFileExtension", &P::GetAdmissibleFileExtension,
                            &P::SetAdmissibleFileExtension),
        });
    return info;
}

To3DocumentCollectionPanel::To3DocumentCollectionPanel()
    : To3DocumentCollectionPanel(StaticClass()) {}
To3DocumentCollectionPanel::To3DocumentCollectionPanel(const TClassInfo& cls)
    : To3ControlPanel(cls) {}

void To3DocumentCollectionPanel::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3ControlPanel::WriteXml(element, valuesOnly);
    element.SetAttribute("documentcode", DocumentCode);
    // The XML gets the control names after ResolveControlName, while ReadXml and the stream keep
    // the names as stored.
    element.SetAttribute("detailcontrol", ResolveControlName(DetailControl));
    element.SetAttribute("fromcontrol", ResolveControlName(FromControl));
    element.SetAttribute("tocontrol", ResolveControlName(ToControl));
    element.SetAttribute("selectcontrol", ResolveControlName(SelectControl));
    element.SetAttribute("namecontrol", ResolveControlName(NameControl));
    // Disabled codes are written bar-terminated, as in "A|B|", and AppendBarPieces splits them
    // again on reading.
    element.SetAttribute("disabledcodes", BarTerminatedText(DisableCodesList));
    element.SetAttribute("documentname", DocumentName);
    element.SetAttribute("multiple", BoolToText(Multiple));
    element.SetAttribute("groupindex", IntToStr(GroupIndex));
    element.SetAttribute("admissiblefileextension", AdmissibleFileExtension);
    element.SetAttribute("renamefilename", RenameFileName);
}

void To3DocumentCollectionPanel::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3ControlPanel::ReadXml(element, valuesOnly);
    DocumentCode = element.GetAttribute("documentcode");
    DetailControl = element.GetAttribute("detailcontrol");
    FromControl = element.GetAttribute("fromcontrol");
    ToControl = element.GetAttribute("tocontrol");
    SelectControl = element.GetAttribute("selectcontrol");
    NameControl = element.GetAttribute("namecontrol");
    // The pieces are appended to the list already held, with blank pieces dropped.
    AppendBarPieces(element.GetAttribute("disabledcodes"), DisableCodesList);
    DocumentName = element.GetAttribute("documentname");
    // Multiple is false when the attribute is absent or unreadable; GroupIndex is 0 when absent
    // and raises on any other text that is no integer.
    Multiple = AttributeBool(element, "multiple", false);
    GroupIndex = AttributeInt(element, "groupindex", 0);
    AdmissibleFileExtension = element.GetAttribute("admissiblefileextension");
    RenameFileName = element.GetAttribute("renamefilename");
}

void To3DocumentCollectionPanel::WriteToStream(TValueWriter& writer) {
    To3ControlPanel::WriteToStream(writer);
    // Booleans and numbers come first, then the texts; the control names go out as stored,
    // unresolved.
    writer.WriteBoolean(Multiple);
    writer.WriteInteger(GroupIndex);
    WriteStringValue(writer, DocumentCode);
    WriteStringValue(writer, DetailControl);
    WriteStringValue(writer, FromControl);
    WriteStringValue(writer, ToControl);
    WriteStringValue(writer, SelectControl);
    WriteStringValue(writer, NameControl);
    WriteStringValue(writer, BarTerminatedText(DisableCodesList));
    WriteStringValue(writer, DocumentName);
    WriteStringValue(writer, AdmissibleFileExtension);
    WriteStringValue(writer, RenameFileName);
}

// ---- To3DocumentCollectionPatXML ----

const TClassInfo& To3DocumentCollectionPatXML::StaticClass() {
    using P = To3DocumentCollectionPatXML;
    static const TClassInfo info(
        "To3DocumentCollectionPatXML", &To3DocumentCollectionPanel::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3DocumentCollectionPatXML>(); },
        {
            TextProperty<P>("ClaimsDetailControl", &P::GetClaimsDetailControl,
                            &P::SetClaimsDetailControl),
            TextProperty<P>("AbstractDetailControl", &P::GetAbstractDetailControl,
                            &P::SetAbstractDetailControl),
            TextProperty<P>("DrawingsDetailControl", &P::GetDrawingsDetailControl,
                            &P::SetDrawingsDetailControl),
        });
    return info;
}

To3DocumentCollectionPatXML::To3DocumentCollectionPatXML()
    : To3DocumentCollectionPanel(StaticClass()) {}

void To3DocumentCollectionPatXML::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3DocumentCollectionPanel::WriteXml(element, valuesOnly);
    // The three extra controls follow the panel's attributes and are written as stored, without
    // ResolveControlName.
    element.SetAttribute("claimsdetailcontrol", ClaimsDetailControl);
    element.SetAttribute("abstractdetailcontrol", AbstractDetailControl);
    element.SetAttribute("drawingsdetailcontrol", DrawingsDetailControl);
}

void To3DocumentCollectionPatXML::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3DocumentCollectionPanel::ReadXml(element, valuesOnly);
    // The three extra controls are read after all of the panel's own attributes.
    ClaimsDetailControl = element.GetAttribute("claimsdetailcontrol");
    AbstractDetailControl = element.GetAttribute("abstractdetailcontrol");
    DrawingsDetailControl = element.GetAttribute("drawingsdetailcontrol");
}

void To3DocumentCollectionPatXML::WriteToStream(TValueWriter& writer) {
    To3DocumentCollectionPanel::WriteToStream(writer);
    WriteStringValue(writer, ClaimsDetailControl);
    WriteStringValue(writer, AbstractDetailControl);
    WriteStringValue(writer, DrawingsDetailControl);
}

// ---- To3DocumentCollectionComboItem ----

const TClassInfo& To3DocumentCollectionComboItem::StaticClass() {
    using I = To3DocumentCollectionComboItem;
    // Only DocumentCode and DocumentName are published; the other fields travel through the
    // combo's XML and stream writers.
    static const TClassInfo info(
        "To3DocumentCollectionComboItem", &ComponentClass(),
        [](const TClassInfo&) { return std::make_unique<I>(); },
        {
            [] {
                TPropertyInfo p;
                p.Name = "DocumentCode";
                p.Get = [](const TComponent& c) { return static_cast<const I&>(c).DocumentCode; };
                p.Set = [](TComponent& c, std::string_view v) {
                    static_cast<I&>(c).DocumentCode = std::string(v);
                };
                return p;
            }(),
            [] {
                TPropertyInfo p;
                p.Name = "DocumentName";
                p.Get = [](const TComponent& c) { return static_cast<const I&>(c).DocumentName; };
                p.Set = [](TComponent& c, std::string_view v) {
                    static_cast<I&>(c).DocumentName = std::string(v);
                };
                return p;
            }(),
        });
    return info;
}

To3DocumentCollectionComboItem::To3DocumentCollectionComboItem() : TComponent(StaticClass()) {}

namespace {

void WriteComboItemXml(const To3DocumentCollectionComboItem& item, TXmlElement& element) {
    // Writes the same attributes ReadComboItemXml reads, with the disabled codes bar-terminated.
    element.SetAttribute("documentcode", item.DocumentCode);
    element.SetAttribute("disabledcodes", BarTerminatedText(item.DisableCodesList));
    element.SetAttribute("documentname", item.DocumentName);
    element.SetAttribute("multiple", BoolToText(item.Multiple));
    element.SetAttribute("otherdoc", BoolToText(item.OtherDoc));
    element.SetAttribute("admissiblefileextension", item.AdmissibleFileExtension);
    element.SetAttribute("renamefilename", item.RenameFileName);
}

void ReadComboItemXml(To3DocumentCollectionComboItem& item, const TXMLTag& element) {
    item.DocumentCode = element.GetAttribute("documentcode");
    AppendBarPieces(element.GetAttribute("disabledcodes"), item.DisableCodesList);
    item.DocumentName = element.GetAttribute("documentname");
    // When they are absent, "multiple" and "otherdoc" read as false.
    item.Multiple = AttributeBool(element, "multiple", false);
    item.OtherDoc = AttributeBool(element, "otherdoc", false);
    item.AdmissibleFileExtension = element.GetAttribute("admissiblefileextension");
    item.RenameFileName = element.GetAttribute("renamefilename");
}

} // namespace

// ---- To3DocumentCollectionCombo ----

const TClassInfo& To3DocumentCollectionCombo::StaticClass() {
    static const TClassInfo info(
        "To3DocumentCollectionCombo", &To3DocumentCollectionPanel::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3DocumentCollectionCombo>(); },
        {ListProperty(
            "ComboItems",
            [](const TComponent& c) -> const TStringList& {
                return static_cast<const To3DocumentCollectionCombo&>(c).GetComboItems();
            },
            nullptr)});
    return info;
}

To3DocumentCollectionCombo::To3DocumentCollectionCombo()
    : To3DocumentCollectionPanel(StaticClass()) {}

// ownedItems_ frees the items; ComboItems holds only raw pointers to them.
To3DocumentCollectionCombo::~To3DocumentCollectionCombo() = default;

To3DocumentCollectionComboItem*
To3DocumentCollectionCombo::FindComboItem(std::string_view documentCode) const {
    // The item is looked up by its DocumentCode text. No entry, or an entry whose object is no
    // item pointer, gives nullptr.
    const int index = ComboItems.IndexOf(documentCode);
    if (index < 0)
        return nullptr;
    const std::any& object = ComboItems.Objects(index);
    // The pointer form of any_cast gives null on a type mismatch instead of throwing.
    auto* const* item = std::any_cast<To3DocumentCollectionComboItem*>(&object);
    return item ? *item : nullptr;
}

To3DocumentCollectionComboItem*
To3DocumentCollectionCombo::AddComboItem(std::unique_ptr<To3DocumentCollectionComboItem> item) {
    To3DocumentCollectionComboItem* raw = item.get();
    // ownedItems_ holds ownership, while ComboItems keeps the raw pointer under the item's code
    // for FindComboItem, usable as long as the combo lives.
    ownedItems_.push_back(std::move(item));
    ComboItems.AddObject(raw->DocumentCode, std::any(raw));
    return raw;
}

void To3DocumentCollectionCombo::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3DocumentCollectionPanel::WriteXml(element, valuesOnly);
    // Combo items are written only when the combo sits directly in a file collection item;
    // elsewhere only the panel attributes go out.
    if (!dynamic_cast<To3FileCollectionItem*>(Parent))
        return;
    for (const auto& item : ownedItems_)
        WriteComboItemXml(*item, element.AppendElement("documentcollectioncomboitem"));
}

void To3DocumentCollectionCombo::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3DocumentCollectionPanel::ReadXml(element, valuesOnly);
    for (const auto& node : element.Children) {
        // Only nodes of kind 4 named "documentcollectioncomboitem" make items; other nodes are
        // skipped.
        if (node->GetKind() != 4)
            continue;
        const auto& child = static_cast<const TXMLTag&>(*node);
        if (child.GetName() != "documentcollectioncomboitem")
            continue;
        // The item is built through the class factory by name; an object of any other class is
        // skipped and freed with `made`.
        std::unique_ptr<TComponent> made =
            CreateObjectByClassName("To3DocumentCollectionComboItem");
        auto* item = dynamic_cast<To3DocumentCollectionComboItem*>(made.get());
        if (!item)
            continue;
        // Ownership moves from the TComponent pointer to a typed one without a second object being
        // made.
        made.release();
        std::unique_ptr<To3DocumentCollectionComboItem> owned(item);
        // The item is read before AddComboItem, because it is filed under its DocumentCode when
        // added.
        ReadComboItemXml(*owned, child);
        AddComboItem(std::move(owned));
    }
}

void To3DocumentCollectionCombo::WriteToStream(TValueWriter& writer) {
    To3DocumentCollectionPanel::WriteToStream(writer);
    // This follows the same rule as WriteXml: items are streamed only under a file collection
    // item, as a list with seven fields per item.
    if (!dynamic_cast<To3FileCollectionItem*>(Parent))
        return;
    writer.WriteListBegin();
    for (const auto& item : ownedItems_) {
        WriteStringValue(writer, item->DocumentCode);
        WriteStringValue(writer, BarTerminatedText(item->DisableCodesList));
        WriteStringValue(writer, item->DocumentName);
        writer.WriteBoolean(item->Multiple);
        writer.WriteBoolean(item->OtherDoc);
        WriteStringValue(writer, item->AdmissibleFileExtension);
        WriteStringValue(writer, item->RenameFileName);
    }
    writer.WriteListEnd();
}

// ---- To3DocumentPreviewButton ----

const TClassInfo& To3DocumentPreviewButton::StaticClass() {
    using B = To3DocumentPreviewButton;
    static const TClassInfo info(
        "To3DocumentPreviewButton", &To3ControlPanel::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3DocumentPreviewButton>(); },
        {TextProperty<B>("FromPageControl", &B::GetFromPageControl, &B::SetFromPageControl)});
    return info;
}

To3DocumentPreviewButton::To3DocumentPreviewButton() : To3ControlPanel(StaticClass()) {}

void To3DocumentPreviewButton::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3ControlPanel::WriteXml(element, valuesOnly);
    // The one extra attribute follows the panel's own.
    element.SetAttribute("frompagecontrol", FromPageControl);
}

void To3DocumentPreviewButton::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3ControlPanel::ReadXml(element, valuesOnly);
    FromPageControl = element.GetAttribute("frompagecontrol");
}

void To3DocumentPreviewButton::WriteToStream(TValueWriter& writer) {
    To3ControlPanel::WriteToStream(writer);
    WriteStringValue(writer, FromPageControl);
}

// ---- To3FileCollectionItem ----

const TClassInfo& To3FileCollectionItem::StaticClass() {
    using F = To3FileCollectionItem;
    static const TClassInfo info(
        "To3FileCollectionItem", &To3CollectionItem::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3FileCollectionItem>(); },
        {
            TextProperty<F>("FilesFilter", &F::GetFilesFilter, &F::SetFilesFilter),
            TextProperty<F>("OriginalFileNameControl", &F::GetOriginalFileNameControl,
                            &F::SetOriginalFileNameControl),
            TextProperty<F>("PageNumberControl", &F::GetPageNumberControl,
                            &F::SetPageNumberControl),
            TextProperty<F>("FileExtensionControl", &F::GetFileExtensionControl,
                            &F::SetFileExtensionControl),
            ListProperty(
                "DisableFileCollectionItemList",
                [](const TComponent& c) -> const TStringList& {
                    return static_cast<const F&>(c).GetDisableFileCollectionItemList();
                },
                [](TComponent& c, const TStringList& l) {
                    static_cast<F&>(c).SetDisableFileCollectionItemList(l);
                }),
        });
    return info;
}

To3FileCollectionItem::To3FileCollectionItem() : To3CollectionItem(StaticClass()) {}

const TClassInfo& To3FileCollectionItem::GetInstanceClass() const {
    // Items of a file collection are To3FileEntity objects.
    return To3FileEntity::StaticClass();
}

To3Object* To3FileCollectionItem::Clone(To3Object* newParent, To3Object* itemRoot) {
    // The base clone updates the count and index. The item is then renamed to the template's name
    // plus "_entity" (for example "annex" gives "annex_entity"), the name that LinkItem and the
    // collection's tag lookup look for, and linked back to this template.
    To3Object* made = To3CollectionItem::Clone(newParent, itemRoot);
    made->SetName(Name + "_entity");
    if (auto* entity = dynamic_cast<To3FileEntity*>(made))
        entity->SetItem(this);
    return made;
}

void To3FileCollectionItem::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3CollectionItem::WriteXml(element, valuesOnly);
    element.SetAttribute("filesfilter", FilesFilter);
    element.SetAttribute("disablefilecollectionitemlist",
                         BarTerminatedText(DisableFileCollectionItemList));
    element.SetAttribute("originalfilenamecontrol", OriginalFileNameControl);
    element.SetAttribute("pagenumbercontrol", PageNumberControl);
    element.SetAttribute("fileextensioncontrol", FileExtensionControl);
}

void To3FileCollectionItem::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3CollectionItem::ReadXml(element, valuesOnly);
    FilesFilter = element.GetAttribute("filesfilter");
    AppendBarPieces(element.GetAttribute("disablefilecollectionitemlist"),
                    DisableFileCollectionItemList);
    OriginalFileNameControl = element.GetAttribute("originalfilenamecontrol");
    PageNumberControl = element.GetAttribute("pagenumbercontrol");
    FileExtensionControl = element.GetAttribute("fileextensioncontrol");
}

void To3FileCollectionItem::WriteToStream(TValueWriter& writer) {
    To3CollectionItem::WriteToStream(writer);
    WriteStringValue(writer, FilesFilter);
    WriteStringValue(writer, BarTerminatedText(DisableFileCollectionItemList));
    WriteStringValue(writer, OriginalFileNameControl);
    WriteStringValue(writer, PageNumberControl);
    WriteStringValue(writer, FileExtensionControl);
}

// ---- To3FileEntity ----

const TClassInfo& To3FileEntity::StaticClass() {
    using E = To3FileEntity;
    static const TClassInfo info(
        "To3FileEntity", &To3Entity::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3FileEntity>(); },
        {
            TextProperty<E>("FileName", &E::GetFileName, &E::SetFileName),
            TextProperty<E>("SourceFileName", &E::GetSourceFileName, &E::SetSourceFileName),
            IntProperty<E>("PageCount", &E::GetPageCount, &E::SetPageCount),
            TextProperty<E>("DocumentName", &E::GetDocumentName, &E::SetDocumentName),
            IntProperty<E>("DocumentCount", &E::GetDocumentCount),
        });
    return info;
}

To3FileEntity::To3FileEntity() : To3Entity(StaticClass()) {}

To3FileCollectionItem* To3FileEntity::GetItem() const {
    // In this file Item is set only by SetItem and LinkItem, both with a To3FileCollectionItem or
    // nullptr.
    return static_cast<To3FileCollectionItem*>(Item.Get());
}

void To3FileEntity::SetItem(To3FileCollectionItem* item) {
    Item = item;
}

int To3FileEntity::GetDocumentCount() const {
    // Only direct children that are documents count, unlike CountDocuments, which walks the whole
    // subtree.
    int count = 0;
    for (int i = 0; i < GetChildCount(); ++i)
        if (dynamic_cast<const To3Document*>(GetChild(i)))
            ++count;
    return count;
}

void To3FileEntity::SetFileName(const std::string& text) {
    if (text != FileName) {
        FileName = text;
        // A name that is no single safe component stays text and is never looked for.
        const std::string path = WorkFilePath(*this, PageCountFileName(text));
        // Example: "body.pxml" is counted through "application-body.pdf", and a missing file gives
        // 0.
        PageCount = !path.empty() && FileExists(path) ? PdfPageCount(path) : 0;
        // Only a change notifies the parent and publishes the name and count again.
        Notify(Parent, ncChanged);
        SetVariable("file_name", Variant(FileName));
        SetVariable("page_count", Variant(PageCount));
    }
    // "document_count" is refreshed on every call, even with an unchanged name.
    SetVariable("document_count", Variant(GetDocumentCount()));
}

void To3FileEntity::LinkItem() {
    auto* collection = dynamic_cast<To3Collection*>(Parent);
    if (!collection)
        return;
    // The link is cleared first, so an entity whose name matches no file template ends up
    // unlinked; outside a To3Collection the link is left as it is.
    Item = nullptr;
    for (int i = 0; i < collection->GetTemplateCount(); ++i) {
        auto* item = dynamic_cast<To3FileCollectionItem*>(collection->GetTemplate(i));
        // The template whose name plus "_entity" equals this entity's name is the one that made
        // it.
        if (item && item->GetName() + "_entity" == Name) {
            Item = item;
            return;
        }
    }
}

void To3FileEntity::SetParent(To3Object* newParent) {
    To3Entity::SetParent(newParent);
    // Every move to a new parent links the entity again against that parent's templates.
    LinkItem();
}

To3Object* To3FileEntity::GetObjectForTag(const TXMLTag& element) {
    if (element.GetName() == "document")
        if (To3Object* document = NewDocumentUnder(*this))
            return document;
    return To3Entity::GetObjectForTag(element);
}

void To3FileEntity::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3Entity::WriteXml(element, valuesOnly);
    element.SetAttribute("filename", FileName);
    element.SetAttribute("documentname", DocumentName);
    element.SetAttribute("sourcefilename", SourceFileName);
    element.SetAttribute("pagecount", IntToStr(PageCount));
}

void To3FileEntity::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3Entity::ReadXml(element, valuesOnly);
    DocumentName = element.GetAttribute("documentname");
    SourceFileName = element.GetAttribute("sourcefilename");
    const To3Application* application = RootApplication(this);
    // As for documents, a draft load reads the stored count, and SetFileName replaces it when the
    // name changes.
    if (application && application->GetLoadMode() == lmDraft)
        PageCount = AttributeInt(element, "pagecount", 0);
    SetFileName(element.GetAttribute("filename"));
    // Linking comes after reading, so the name read in takes part in the match.
    LinkItem();
}

void To3FileEntity::WriteToStream(TValueWriter& writer) {
    To3Entity::WriteToStream(writer);
    WriteStringValue(writer, FileName);
    WriteStringValue(writer, DocumentName);
    WriteStringValue(writer, SourceFileName);
    writer.WriteInteger(PageCount);
    // The link to the template goes last, as an object reference.
    WriteObjectRef(Item.Get(), writer);
}

// ---- To3DocumentCollection ----

const TClassInfo& To3DocumentCollection::StaticClass() {
    using C = To3DocumentCollection;
    static const TClassInfo info(
        "To3DocumentCollection", &To3Collection::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3DocumentCollection>(); },
        {
            IntProperty<C>("DocumentCount", &C::GetDocumentCount),
            BoolProperty<C>("ShowOriginalFileName", &C::GetShowOriginalFileName,
                            &C::SetShowOriginalFileName),
        });
    return info;
}

To3DocumentCollection::To3DocumentCollection() : To3Collection(StaticClass()) {}

int To3DocumentCollection::GetDocumentCount() const {
    // Counts documents at any depth among the children, including those inside file entities.
    return CountDocuments(*this);
}

void To3DocumentCollection::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3Collection::WriteXml(element, valuesOnly);
    element.SetAttribute("show_original_filename", BoolToText(ShowOriginalFileName));
}

void To3DocumentCollection::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3Collection::ReadXml(element, valuesOnly);
    // Files holding values only leave ShowOriginalFileName as it was.
    if (!valuesOnly)
        ShowOriginalFileName = AttributeBool(element, "show_original_filename", false);
}

void To3DocumentCollection::WriteToStream(TValueWriter& writer) {
    To3Collection::WriteToStream(writer);
    writer.WriteBoolean(ShowOriginalFileName);
}

// ---- To3DocumentPanel ----

const TClassInfo& To3DocumentPanel::StaticClass() {
    using P = To3DocumentPanel;
    static const TClassInfo info(
        "To3DocumentPanel", &To3ControlPanel::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3DocumentPanel>(); },
        {
            BoolProperty<P>("Multiple", &P::GetMultiple, &P::SetMultiple),
            TextProperty<P>("FileCheckControl", &P::GetFileCheckControl, &P::SetFileCheckControl),
            TextProperty<P>("DocumentCode", &P::GetDocumentCode, &P::SetDocumentCode),
            TextProperty<P>("FileExtension", &P::GetFileExtension, &P::SetFileExtension),
            TextProperty<P>("RenameFileName", &P::GetRenameFileName, &P::SetRenameFileName),
            TextProperty<P>("FileNameControl", &P::GetFileNameControl, &P::SetFileNameControl),
            TextProperty<P>("AttachControl", &P::GetAttachControl, &P::SetAttachControl),
            IntProperty<P>("DocumentCount", &P::GetDocumentCount),
        });
    return info;
}

To3DocumentPanel::To3DocumentPanel() : To3ControlPanel(StaticClass()) {}

To3DocumentPanel::~To3DocumentPanel() {
    // The handler hears ncChanged unless no handler is set or the whole tree is being destroyed.
    if (NotifyHandler && !TreeIsGoing(this))
        NotifyHandler(this, ncChanged);
}

int To3DocumentPanel::GetDocumentCount() const {
    // This count is only ever 0 or 1: it is 1 as soon as any child's subtree holds a document.
    for (int i = 0; i < GetChildCount(); ++i)
        if (CountDocuments(*GetChild(i)) > 0)
            return 1;
    return 0;
}

To3Object* To3DocumentPanel::GetObjectForTag(const TXMLTag& element) {
    // As for documents and file entities, a "document" element makes a new document from the
    // template, when there is one.
    if (element.GetName() == "document")
        if (To3Object* document = NewDocumentUnder(*this))
            return document;
    return To3ControlPanel::GetObjectForTag(element);
}

void To3DocumentPanel::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3ControlPanel::WriteXml(element, valuesOnly);
    element.SetAttribute("filecheckcontrol", FileCheckControl);
    element.SetAttribute("documentcode", DocumentCode);
    element.SetAttribute("filenamecontrol", FileNameControl);
    element.SetAttribute("attachcontrol", AttachControl);
    element.SetAttribute("fileextension", FileExtension);
    element.SetAttribute("renamefilename", RenameFileName);
    element.SetAttribute("multiple", BoolToText(Multiple));
}

void To3DocumentPanel::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3ControlPanel::ReadXml(element, valuesOnly);
    // A values file only refreshes "document_count", worked out after the base reading; the
    // panel's setup attributes are read from full files only.
    if (valuesOnly) {
        SetVariable("document_count", Variant(GetDocumentCount()));
        return;
    }
    FileCheckControl = element.GetAttribute("filecheckcontrol");
    DocumentCode = element.GetAttribute("documentcode");
    FileNameControl = element.GetAttribute("filenamecontrol");
    AttachControl = element.GetAttribute("attachcontrol");
    FileExtension = element.GetAttribute("fileextension");
    RenameFileName = element.GetAttribute("renamefilename");
    Multiple = AttributeBool(element, "multiple", false);
}

void To3DocumentPanel::WriteToStream(TValueWriter& writer) {
    To3ControlPanel::WriteToStream(writer);
    // The texts come first and Multiple last, the reverse of the panel's XML order, and a reader
    // must follow this order.
    WriteStringValue(writer, FileCheckControl);
    WriteStringValue(writer, DocumentCode);
    WriteStringValue(writer, FileNameControl);
    WriteStringValue(writer, AttachControl);
    WriteStringValue(writer, FileExtension);
    WriteStringValue(writer, RenameFileName);
    writer.WriteBoolean(Multiple);
}

} // namespace eqir
