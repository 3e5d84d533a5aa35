/*
 * Reads the gateway's request document into TPMSInput. Load checks size and structure with
 * libxml2, then parses the text into a simple XML tree. From the root's attributes it reads user,
 * Base64 password, mode and language. It then creates the action named by the root's first child
 * element and lets that action read the element. Each action reads and writes only its own
 * attributes and children; the export, remove and information actions share one filter reader.
 * Office-specific parameters are checked before being stored as "name=value" items.
 */
#include "gateway/documents/pms_input.h"

#include "foundation/base64.h"
#include "foundation/xml_simple.h"
#include "gateway/documents/pms_errors.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>

namespace eqir {

namespace {

// Attribute names of the request are exact.
const TXMLAttribute* ExactAttribute(const TXMLBaseAttrTag& element, std::string_view name) {
    // Attribute names are compared exactly, with case, unlike the case-insensitive table lookups
    // of IndexIn.
    for (const auto& attribute : element.Attributes)
        if (attribute->GetQName() == name)
            return attribute.get();
    return nullptr;
}

// A missing attribute reads as empty, so callers cannot tell it from an empty value.
std::string AttributeText(const TXMLBaseAttrTag& element, std::string_view name) {
    const TXMLAttribute* attribute = ExactAttribute(element, name);
    return attribute ? attribute->GetValue() : std::string();
}

// Keeps only children of kind 4, cast to TXMLTag. Other children are skipped, so indices here
// differ from indices in Children.
std::vector<const TXMLTag*> ChildElements(const TXMLTag& element) {
    std::vector<const TXMLTag*> children;
    for (const auto& child : element.Children)
        if (child->GetKind() == 4)
            children.push_back(static_cast<const TXMLTag*>(child.get()));
    return children;
}

// Index of `name` in a table without regard to case; -1 when it is none of them.
template <std::size_t N>
int IndexIn(const std::array<std::string_view, N>& table, std::string_view name) {
    // SameText ignores case, so "Import" gives 1; the first match wins.
    for (std::size_t i = 0; i < N; ++i)
        if (SameText(table[i], name))
            return static_cast<int>(i);
    return -1;
}

// A missing tag or non-numeric text gives -1, the same value as no id.
int ReadApplicationId(const TXMLTag& element) {
    const TXMLTag* id = element.FindTag("application_id");
    return id ? StrToIntDef(Trim(id->GetValue()), -1) : -1;
}

bool IsParameterNameChar(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
}

// A "||" sequence, a CR, an LF or a double quote each count as breaking the string.
bool BreaksInitString(std::string_view text) {
    return text.find("||") != std::string_view::npos ||
           text.find_first_of("\r\n\"") != std::string_view::npos;
}

// An office-specific parameter ends up as an item of the form application's initialisation
// string and inside a quoted command line: it may neither set one of the items the server sets
// nor break the string apart.
void CheckOfficeParameter(const std::string& name, const std::string& value) {
    // Every name character must be a letter, digit, '_', '.' or '-'. Reserved names are compared
    // without case, so "USER" is refused like "user".
    bool safe = !BreaksInitString(name) && !BreaksInitString(value);
    for (char c : name)
        safe = safe && IsParameterNameChar(c);
    for (std::string_view reserved : PMSReservedInitItems)
        safe = safe && !SameText(reserved, name);
    // Any failure raises code 63, the same code a malformed request gets.
    if (!safe)
        throw EPMSException::Code(63);
}

} // namespace

// The document check: well-formed, without an internal DTD subset (entity bombs, external
// entities), nothing loaded from anywhere; the SYSTEM id is never read.
bool IsReadablePMSDocument(const std::string& text) {
    // Blank or whitespace-only text is refused before parsing.
    if (Trim(text).empty())
        return false;
    // XML_PARSE_NONET keeps the parser off the network; the error and warning flags silence
    // libxml2's reports.
    xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), "meta", nullptr,
                                  XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    if (doc == nullptr)
        return false;
    // A DOCTYPE with declarations inside it has internal-subset children and is refused. A DOCTYPE
    // with only an external id has no such children and passes.
    const bool subset = doc->intSubset != nullptr && doc->intSubset->children != nullptr;
    const bool root = xmlDocGetRootElement(doc) != nullptr;
    // The document is freed right away; only the verdict is kept, and Load parses the text again
    // with ParseXMLText.
    xmlFreeDoc(doc);
    return root && !subset;
}

int AppStatusToPMSState(std::string_view appStatus) {
    if (appStatus.empty())
        return 0;
    // The search starts at 1, so the empty letter at index 0 never matches. The comparison keeps
    // case: "R" gives 3, while "V" and "r" give 0.
    for (std::size_t i = 1; i < PMSStatusLetters.size(); ++i)
        if (PMSStatusLetters[i] == appStatus)
            return static_cast<int>(i);
    return 0;
}

std::string FormatPMSDateTime(TDateTime value) {
    return FormatDateTime("dd.mm.yyyy hh:nn:ss", value);
}

std::string GetPMSActionName(const TPMSAction& action) {
    const int type = action.GetActionType();
    // An action type outside the table gives an empty name.
    return type >= 0 && type < static_cast<int>(PMSActionNames.size())
               ? std::string(PMSActionNames[static_cast<std::size_t>(type)])
               : std::string();
}

// ---- actions ----

void TPMSAction::ReadOfficeSpecificParameters(const TXMLTag& element) {
    const TXMLTag* parameters = element.FindTag("office_specific_parameters");
    // Without the element, OfficeCode and the parameter list stay as they were.
    if (!parameters)
        return;
    OfficeCode = AttributeText(*parameters, "office_code");
    // Children of any other name are skipped. Each parameter is checked before it is stored, so a
    // bad one aborts the read after the earlier ones were already kept.
    for (const TXMLTag* child : ChildElements(*parameters)) {
        if (child->GetQName() != "office_specific_parameter")
            continue;
        const std::string name = AttributeText(*child, "name");
        const std::string value = AttributeText(*child, "value");
        CheckOfficeParameter(name, value);
        // Name "a" with value "b=c" is stored as "a=b=c".
        OfficeSpecificParameters.push_back(name + "=" + value);
    }
}

void TPMSAction::WriteOfficeSpecificParameters(TXMLTag& element) const {
    if (OfficeCode.empty() && OfficeSpecificParameters.empty())
        return;
    TXMLTag* parameters = element.AddTag("office_specific_parameters");
    parameters->AddAttribute("office_code", OfficeCode);
    for (const std::string& item : OfficeSpecificParameters) {
        // Splitting at the first '=' restores name "a" and value "b=c" from "a=b=c". An item
        // without '=' writes an empty value.
        const auto eq = item.find('=');
        TXMLTag* parameter = parameters->AddTag("office_specific_parameter");
        parameter->AddAttribute("name", item.substr(0, eq));
        parameter->AddAttribute("value", eq == std::string::npos ? "" : item.substr(eq + 1));
    }
}

void TPMSValidateAction::ReadXml(const TXMLTag& element) {
    // Only the exact text "yes" turns the preview on.
    PDFPreview = AttributeText(element, "pdf_preview") == "yes";
    ReadOfficeSpecificParameters(element);
}

void TPMSValidateAction::WriteXml(TXMLTag& element) const {
    if (PDFPreview)
        element.AddAttribute("pdf_preview", "yes");
    WriteOfficeSpecificParameters(element);
}

void TPMSImportAction::ReadXml(const TXMLTag& element) {
    const std::string state = AttributeText(element, "import_state");
    // No attribute gives 0. A known name matches without case ("Draft" gives 1), and an unknown
    // name gives -1.
    ImportState = state.empty() ? 0 : IndexIn(PMSStateNames, state);
    if (const TXMLTag* folder = element.FindTag("folder"))
        Folder = folder->GetValue();
    ReadOfficeSpecificParameters(element);
}

void TPMSImportAction::WriteXml(TXMLTag& element) const {
    // Only positive states are written, so 0 and -1 both write nothing.
    if (ImportState > 0)
        element.AddAttribute("import_state", PMSStateNames[static_cast<std::size_t>(ImportState)]);
    if (!Folder.empty())
        element.AddTag("folder", Folder);
    WriteOfficeSpecificParameters(element);
}

void TPMSSignAction::ReadXml(const TXMLTag& element) {
    FinalSignature = AttributeText(element, "final_signature") == "yes";
    ApplicationId = ReadApplicationId(element);
    const TXMLTag* signatories = element.FindTag("signatories");
    if (!signatories)
        return;
    std::string xml;
    const_cast<TXMLTag*>(signatories)->GetXML(xml);
    Signatories = xml;
    const auto children = ChildElements(*signatories);
    // The signatories element must hold exactly one child element whose local name is "signatory"
    // in any case; otherwise code 47 is raised. Signatories has already been stored by then.
    if (children.size() != 1 || !SameText(children[0]->LocalName, "signatory"))
        throw EPMSException::Code(47);
    const TXMLTag* step = children[0];
    // The walk goes signatory, electronic-signature, basic-signature, fax-image. It becomes null
    // at the first missing level, so HasFacsimile is true only when all three tags exist.
    for (const char* name : {"electronic-signature", "basic-signature", "fax-image"})
        step = step ? step->FindTag(name) : nullptr;
    HasFacsimile = step != nullptr;
    if (step)
        FacsimileFile = AttributeText(*step, "file");
}

void TPMSSignAction::WriteXml(TXMLTag& element) const {
    if (FinalSignature)
        element.AddAttribute("final_signature", "yes");
    if (ApplicationId >= 0)
        element.AddTag("application_id", IntToStr(ApplicationId));
    if (!Signatories.empty())
        element.SetInnerXML(Signatories);
}

void TPMSSendAction::ReadXml(const TXMLTag& element) { ApplicationId = ReadApplicationId(element); }

void TPMSSendAction::WriteXml(TXMLTag& element) const {
    if (ApplicationId >= 0)
        element.AddTag("application_id", IntToStr(ApplicationId));
}

void TPMSFilterAction::ReadXml(const TXMLTag& element) {
    ApplicationId = ReadApplicationId(element);
    // Any id other than -1 makes folder, procedure and state irrelevant.
    if (ApplicationId != -1)
        return;
    if (const TXMLTag* folder = element.FindTag("folder"))
        Folder = folder->GetValue();
    if (const TXMLTag* procedure = element.FindTag("procedure"))
        Procedure = procedure->GetValue();
    const TXMLTag* state = element.FindTag("application_state");
    if (!state)
        return;
    const auto children = ChildElements(*state);
    // With no child, or several, the state stays 0 without an error.
    if (children.size() != 1)
        return;
    const int index = IndexIn(PMSStateNames, children[0]->LocalName);
    // Unknown names give -1 and raise code 59 with the qualified name, for example "Invalid
    // application status requested: archived".
    if (index < 1)
        throw EPMSException::Code(59, {children[0]->GetQName()});
    ApplicationState = static_cast<std::uint8_t>(index);
}

void TPMSFilterAction::WriteXml(TXMLTag& element) const {
    // An id is written alone, mirroring ReadXml, where an id excludes the other fields.
    if (ApplicationId >= 0) {
        element.AddTag("application_id", IntToStr(ApplicationId));
        return;
    }
    if (!Folder.empty())
        element.AddTag("folder", Folder);
    if (!Procedure.empty())
        element.AddTag("procedure", Procedure);
    if (ApplicationState > 0)
        element.AddTag("application_state")->AddTag(PMSStateNames[ApplicationState]);
}

// ---- the request ----

void TPMSInput::Reset() {
    Action.reset();
    UserName.clear();
    Password.clear();
    Language = EnglishId;
    Mode = PMSModeDemo;
}

void TPMSInput::CreateAction(int type) {
    // The old action is dropped first, so an unknown type leaves none, and GetAction then raises
    // EAbort.
    Action.reset();
    switch (type) {
    case patValidate:
        Action = std::make_unique<TPMSValidateAction>();
        break;
    case patImport:
        Action = std::make_unique<TPMSImportAction>();
        break;
    case patSign:
        Action = std::make_unique<TPMSSignAction>();
        break;
    case patSend:
        Action = std::make_unique<TPMSSendAction>();
        break;
    case patExport:
        Action = std::make_unique<TPMSExportAction>();
        break;
    case patRemove:
        Action = std::make_unique<TPMSRemoveAction>();
        break;
    case patInformation:
        Action = std::make_unique<TPMSInformationAction>();
        break;
    default:
        break;
    }
}

TPMSAction& TPMSInput::GetAction() {
    if (!Action)
        throw EAbort();
    return *Action;
}

void TPMSInput::Load(const std::string& text) {
    // Resetting first means a failed or partial load keeps no earlier action or credentials.
    Reset();
    // The size is checked before any parsing; by default at most 1024 × 1024 bytes are read.
    if (text.size() > MaxRequestBytes || !IsReadablePMSDocument(text))
        throw EPMSException::Code(63);
    // A copy of a request beside the DTD is never kept.
    if (!DTDPath.empty()) {
        // The file is DTDPath with its extension changed to ".xml"; it is deleted on every Load if
        // present.
        const std::string stale = ChangeFileExt(DTDPath, ".xml");
        if (FileExists(stale))
            std::remove(stale.c_str());
    }
    std::unique_ptr<TXMLSimpleDocument> doc;
    try {
        doc = ParseXMLText(text);
    } catch (const std::exception&) {
        // Any std::exception from parsing becomes code 63.
        throw EPMSException::Code(63);
    }
    // Without a root, the fields keep the values Reset gave them.
    if (!doc || !doc->Root)
        return;
    const TXMLTag& root = *doc->Root;
    UserName = AttributeText(root, "user_name");
    Password = DecodeStringBase64(AttributeText(root, "password"));
    // Only "production" (in any case) selects production; a missing or other value selects demo.
    Mode = IndexIn(PMSModeNames, AttributeText(root, "mode")) == 1 ? PMSModeProduction : PMSModeDemo;
    const std::string language = AttributeText(root, "language");
    // A missing language gives 0, replacing the English default set by Reset.
    Language = language.empty() ? 0 : LanguageIdByCode(language);

    const auto children = ChildElements(root);
    // Without a child element there is no action, and GetAction raises later.
    if (children.empty())
        return;
    // Only the first child element names the action; later siblings are ignored.
    const int type = IndexIn(PMSActionNames, children[0]->LocalName);
    // An unknown name, for example "archive", raises code 41: "Command archive is not supported".
    if (type < 0)
        throw EPMSException::Code(41, {children[0]->GetQName()});
    CreateAction(type);
    Action->ReadXml(*children[0]);
}

} // namespace eqir
