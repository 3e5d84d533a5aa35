/*
 * Implements To3Application, the root of a form's object tree, which holds the form's descriptive
 * properties and finds objects within the tree. Its class info publishes those properties by name
 * to the property system. LoadFromXmlFile reads the tree, then looks up the pages, fees and
 * subsets objects and picks a first active page, while Notify clears the pages, fees and document
 * template references when those children are removed. XML and stream writing emit the properties
 * in a fixed order, and the stream form first resets every tree id. ResolvePath walks a path text
 * through the tree one token at a time, and FindObjectByPath retries it from the current
 * application and then from this one.
 */
#include "formobjects/application.h"

#include "formobjects/document.h"
#include "formobjects/fee.h"
#include "formobjects/page.h"
#include "formobjects/published_property.h"
#include "formobjects/validation.h"
#include "formobjects/xml_element.h"
#include "foundation/date_texts.h"
#include "foundation/number_texts.h"
#include "foundation/xml_simple.h"
#include "multilang/string_value.h"
#include "platform/exception.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "platform/value_stream.h"

namespace eqir {

namespace {

// Built once on first use and kept for the program's life, so the returned reference stays valid.
const std::vector<std::string>& LoadModeNames() {
    static const std::vector<std::string> names = {"lmImport", "lmNew", "lmTemplate", "lmDraft"};
    return names;
}

// DateProduced needs its own getter and setter because its float value is converted to and from
// text here.
TPropertyInfo DateProducedProperty() {
    TPropertyInfo p;
    p.Name = "DateProduced";
    p.Kind = TPropertyKind::Float;
    p.Get = [](const TComponent& c) {
        return FloatToPointText(static_cast<const To3Application&>(c).GetDateProduced());
    };
    p.Set = [](TComponent& c, std::string_view v) {
        static_cast<To3Application&>(c).SetDateProduced(TextToFloat(v));
    };
    return p;
}

// No setter is given, so the property is read-only: the template's name, or an empty text when
// there is no template.
TPropertyInfo DocumentTemplateProperty() {
    TPropertyInfo p;
    p.Name = "DocumentTemplate";
    p.Kind = TPropertyKind::Class;
    p.Get = [](const TComponent& c) {
        const To3Object* t = static_cast<const To3Application&>(c).GetDocumentTemplate();
        return t ? t->GetName() : std::string();
    };
    return p;
}

} // namespace

const TClassInfo& To3Application::StaticClass() {
    using A = To3Application;
    // Built once on first use. The factory lambda lets the class info create new applications, and
    // DestroyTree is published with a getter only.
    static const TClassInfo info(
        "To3Application", &To3Object::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3Application>(); },
        {
            TextProperty<A>("WorkDir", &A::GetWorkDir, &A::SetWorkDir),
            BoolProperty<A>("DemoVersion", &A::GetDemoVersion, &A::SetDemoVersion),
            TextProperty<A>("FormType", &A::GetFormType, &A::SetFormType),
            TextProperty<A>("Localize", &A::GetLocalize, &A::SetLocalize),
            TextProperty<A>("FormBuild", &A::GetFormBuild, &A::SetFormBuild),
            TextProperty<A>("FormTypeInt", &A::GetFormTypeInt, &A::SetFormTypeInt),
            TextProperty<A>("FormCode", &A::GetFormCode, &A::SetFormCode),
            TextProperty<A>("FormVersion", &A::GetFormVersion, &A::SetFormVersion),
            TextProperty<A>("SoftwareName", &A::GetSoftwareName, &A::SetSoftwareName),
            TextProperty<A>("SoftwareVersion", &A::GetSoftwareVersion, &A::SetSoftwareVersion),
            TextProperty<A>("ReferenceNumber", &A::GetReferenceNumber, &A::SetReferenceNumber),
            TextProperty<A>("Language", &A::GetLanguage, &A::SetLanguage),
            TextProperty<A>("ProceedingsLanguage", &A::GetProceedingsLanguage,
                            &A::SetProceedingsLanguage),
            TextProperty<A>("CountryOfInstallation", &A::GetCountryOfInstallation,
                            &A::SetCountryOfInstallation),
            DateProducedProperty(),
            DocumentTemplateProperty(),
            TextProperty<A>("FirstApplicant", &A::GetFirstApplicant, &A::SetFirstApplicant),
            TextProperty<A>("DTDFileName", &A::GetDTDFileName, &A::SetDTDFileName),
            TextProperty<A>("CustomerId", &A::GetCustomerId, &A::SetCustomerId),
            EnumProperty<A>("LoadMode", LoadModeNames(), &A::GetLoadMode, &A::SetLoadMode),
            BoolProperty<A>("DestroyTree", &A::GetDestroyTree),
        });
    return info;
}

To3Application::To3Application() : To3Object(StaticClass()) {
    // The application is its own root, so objects attached below it can reach it.
    SetRoot(this);
    auto documentTemplate = std::make_unique<To3DocumentTemplate>();
    documentTemplate->SetName("document");
    DocumentTemplate = Attach(std::move(documentTemplate));
    DateProduced = Now();
}

To3Application::~To3Application() {
    DestroyTree = true;
    // The tree goes while the application still answers as its root, so the objects that go
    // see DestroyTree and tell nobody (a neighbour they would tell may be gone already).
    while (!Children.empty()) {
        // Children are taken from the back and detached one at a time; each unique_ptr destroys
        // its child at the end of the iteration, while this application is still whole.
        std::unique_ptr<To3Object> child = std::move(Children.back());
        Children.pop_back();
        child->AssignParent(nullptr);
    }
}

To3Application* To3Application::GetCurrentApplication() const {
    return static_cast<To3Application*>(CurrentApplication.Get());
}

To3DocumentTemplate* To3Application::GetDocumentTemplate() const {
    return static_cast<To3DocumentTemplate*>(DocumentTemplate.Get());
}

void To3Application::SetFirstApplicant(const std::string& text) {
    // Only a real change updates the variable, so setting the same text again does nothing.
    if (text == FirstApplicant)
        return;
    FirstApplicant = text;
    SetVariable("first_applicant", Variant(text));
}

void To3Application::SetActivePage(To3Object* page) {
    if (ActivePage.Get() != page)
        ActivePage = page;
}

void To3Application::SetCurrentApplication(To3Application* application) {
    if (CurrentApplication.Get() != application)
        CurrentApplication = application;
}

void To3Application::Notify(To3Object* object, int code) {
    To3Object::Notify(object, code);
    // Only the removal of a non-null child matters here; the base class has already handled the
    // notification.
    if (code != ncChildRemoving || !object)
        return;
    // Each reference to the child being removed is cleared, so none is left pointing at an object
    // that is going.
    if (Fees.Get() == object)
        Fees = nullptr;
    if (Pages.Get() == object)
        Pages = nullptr;
    if (DocumentTemplate.Get() == object)
        DocumentTemplate = nullptr;
}

// ---- loading ----

void To3Application::LoadFromXmlFile(const std::string& fileName, bool valuesOnly,
                                     std::string& errorText) {
    std::unique_ptr<TXMLSimpleDocument> document = ParseXMLFile(fileName);
    // A file with no root element raises an exception, but an error while reading the tree is only
    // passed back through errorText, and the lookups below still run on whatever was read.
    if (!document->Root)
        throw EXMLSimpleException("The file " + fileName + " holds no element");
    try {
        ReadXml(*document->Root, valuesOnly);
    } catch (const std::exception& e) {
        errorText = e.what();
    }
    SetCurrentApplication(this);
    Pages = FindByClass(To3Pages::StaticClass());
    Fees = FindByClass(To3Fees::StaticClass());
    SubSets = FindByName("subsets_list", true);
    To3Object* pages = Pages.Get();
    // An active page set earlier is kept; otherwise the first page is chosen, and none at all when
    // there is no pages object or it is empty.
    if (pages && !ActivePage && pages->GetChildCount() > 0)
        SetActivePage(pages->GetChild(0));
}

// ---- XML ----

void To3Application::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3Object::WriteXml(element, valuesOnly);
    // DateProduced is set to the time of writing before it is written out, so every write changes
    // it.
    DateProduced = Now();
    element.SetAttribute("referencenumber", ReferenceNumber);
    element.SetAttribute("language_of_proceedings", LowerCase(ProceedingsLanguage));
    element.SetAttribute("country_of_installation", CountryOfInstallation);
    element.SetAttribute("demoversion", BoolToText(DemoVersion));
    element.SetAttribute("formtype", FormType);
    element.SetAttribute("localize", Localize);
    element.SetAttribute("formbuild", FormBuild);
    element.SetAttribute("formtypeint", FormTypeInt);
    element.SetAttribute("formcode", FormCode);
    element.SetAttribute("formversion", FormVersion);
    element.SetAttribute("softwarename", SoftwareName);
    element.SetAttribute("softwareversion", SoftwareVersion);
    element.SetAttribute("dateproduced", DateTimeToYMDHMSText(DateProduced));
    element.SetAttribute("firstapplicant", FirstApplicant);
    element.SetAttribute("dtdfilename", DTDFileName);
    element.SetAttribute("customerid", CustomerId);
}

void To3Application::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3Object::ReadXml(element, valuesOnly);
    ReferenceNumber = element.GetAttribute("referencenumber");
    ProceedingsLanguage = element.GetAttribute("language_of_proceedings");
    // In values-only mode just the reference number and the language of proceedings are read; all
    // the other properties keep their current values.
    if (valuesOnly)
        return;
    CountryOfInstallation = element.GetAttribute("country_of_installation");
    DemoVersion = TryStrToBool(element.GetAttribute("demoversion")).value_or(false);
    FormType = element.GetAttribute("formtype");
    FormVersion = element.GetAttribute("formversion");
    SoftwareName = element.GetAttribute("softwarename");
    SoftwareVersion = element.GetAttribute("softwareversion");
    DateProduced = YMDHMSTextToDateTime(element.GetAttribute("dateproduced"));
    FirstApplicant = element.GetAttribute("firstapplicant");
    DTDFileName = element.GetAttribute("dtdfilename");
    const std::string customerId = element.GetAttribute("customerid");
    // A missing or empty customer id keeps the current one.
    if (!customerId.empty())
        CustomerId = customerId;
}

// ---- stream form ----

namespace {

void ResetTreeIDs(To3Object& object) {
    // Every object, including the templates of collections, gets -1, recursively through the whole
    // tree.
    object.SetUniqueTreeID(-1);
    if (auto* collection = dynamic_cast<To3CustomCollection*>(&object))
        for (int i = 0; i < collection->GetTemplateCount(); ++i)
            ResetTreeIDs(*collection->GetTemplate(i));
    for (int i = 0; i < object.GetChildCount(); ++i)
        ResetTreeIDs(*object.GetChild(i));
}

} // namespace

void To3Application::WriteToStream(TValueWriter& writer) {
    // The counter starts at 1, every id is reset to -1 and the root takes 0 before the base write.
    // TreeCounter is written after that write, so it holds whatever value the write leaves.
    TreeCounter = 1;
    ResetTreeIDs(*this);
    UniqueTreeID = 0;
    To3Object::WriteToStream(writer);
    writer.WriteInteger(TreeCounter);
    WriteStringValue(writer, ReferenceNumber);
    WriteStringValue(writer, LowerCase(ProceedingsLanguage));
    WriteStringValue(writer, CountryOfInstallation);
    writer.WriteBoolean(DemoVersion);
    WriteStringValue(writer, FormType);
    WriteStringValue(writer, Localize);
    WriteStringValue(writer, FormBuild);
    WriteStringValue(writer, FormTypeInt);
    WriteStringValue(writer, FormCode);
    WriteStringValue(writer, FormVersion);
    WriteStringValue(writer, SoftwareName);
    WriteStringValue(writer, SoftwareVersion);
    WriteStringValue(writer, DateTimeToYMDHMSText(DateProduced));
    WriteStringValue(writer, FirstApplicant);
    WriteStringValue(writer, DTDFileName);
    WriteStringValue(writer, CustomerId);
}

// ---- paths ----

namespace {

bool IsPathDelimiter(char c) {
    // These characters end a path token, and the one that ends a token decides how ResolvePath
    // resolves it.
    return c == '(' || c == ')' || c == '.' || c == '[' || c == ']' || c == '{' || c == '}';
}

/// The first object below `object` that `matches`: the direct children in order, then each
/// child's own search in order; `object` itself is no candidate.
template <class Match> To3Object* FindBelow(To3Object& object, const Match& matches) {
    for (int i = 0; i < object.GetChildCount(); ++i)
        if (matches(*object.GetChild(i)))
            return object.GetChild(i);
    for (int i = 0; i < object.GetChildCount(); ++i)
        if (To3Object* found = FindBelow(*object.GetChild(i), matches))
            return found;
    return nullptr;
}

To3Object* FindDocumentByCode(To3Object& object, std::string_view code) {
    return FindBelow(object, [code](To3Object& o) {
        auto* document = dynamic_cast<To3Document*>(&o);
        // The document code must match exactly, case included.
        return document && document->GetDocumentCode() == code;
    });
}

To3Object* FindFeeByCode(To3Object& object, std::string_view code) {
    return FindBelow(object, [code](To3Object& o) {
        auto* fee = dynamic_cast<To3Fee*>(&o);
        return fee && fee->GetCode() == code;
    });
}

To3Object* FindChildByID(To3Object& object, int id) {
    // Only direct children are searched, and the first with the id wins.
    for (int i = 0; i < object.GetChildCount(); ++i)
        if (object.GetChild(i)->GetID() == id)
            return object.GetChild(i);
    return nullptr;
}

/// FindObject (To3Object, names, values): the first object of the subtree in post-order whose
/// properties read as the values; names[0] is "name", compared first without reading the
/// property by name, which costs much more on a large tree.
To3Object* FindNamedObject(To3Object& object, const std::vector<std::string>& names,
                           const std::vector<Variant>& values, const std::string& name) {
    for (int i = 0; i < object.GetChildCount(); ++i)
        if (To3Object* found = FindNamedObject(*object.GetChild(i), names, values, name))
            return found;
    // high is the last index of names. The cheap name comparison comes first, so ObjectMatches
    // runs only on objects with the same name.
    const int high = static_cast<int>(names.size()) - 1;
    return SameText(object.GetName(), name) &&
                   To3Object::ObjectMatches(&object, To3Object::StaticClass(), names, values, high)
               ? &object
               : nullptr;
}

/// The object of a "{name=value;...}" token: among the objects named like `current`.
To3Object* FindByItems(To3Object& current, To3Object& start, std::string_view token) {
    // "{code=A;kind=B}" arrives here as "code=A;kind=B" and gives the names name, code and kind,
    // with the values current's name, A and B.
    TStringList items;
    items.Delimiter = ';';
    items.SetDelimitedText(token);
    if (items.Count() == 0)
        return nullptr;
    std::vector<std::string> names{"name"};
    std::vector<Variant> values{Variant(current.GetName())};
    for (int i = 0; i < items.Count(); ++i) {
        names.push_back(items.Names(i));
        values.emplace_back(items.ValueFromIndex(i));
    }
    const std::string name = current.GetName();
    // The subtree of current is searched first, then the whole tree from start.
    if (To3Object* found = FindNamedObject(current, names, values, name))
        return found;
    return FindNamedObject(start, names, values, name);
}

} // namespace

To3Object* To3Application::ResolvePath(To3Object* start, std::string_view path,
                                       bool withTemplates) {
    if (!start || path.empty())
        return nullptr;
    To3Object* current = start;
    To3Object* result = start;
    bool documentCode = false;
    bool feeCode = false;
    std::size_t tokenStart = 0;
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char delimiter = path[i];
        if (!IsPathDelimiter(delimiter))
            continue;
        // The token is the text between the previous delimiter and this one.
        const std::string_view token = path.substr(tokenStart, i - tokenStart);
        tokenStart = i + 1;
        // A delimiter that follows another, as ')' then '.', ends an empty token and leaves
        // current unchanged.
        if (token.empty())
            continue;
        result = nullptr;
        switch (delimiter) {
        case '.':
        case '[':
        case '{':
            result = current->FindByName(token, withTemplates);
            break;
        case '(': {
            // Padding with blanks makes only whole words match: DOCUMENTCODES is found at 0 and
            // FEES at 14, and any other token gives npos.
            const std::size_t at =
                std::string(" DOCUMENTCODES FEES ").find(" " + UpperCase(token) + " ");
            if (at == 0) {
                documentCode = true;
                // After DOCUMENTCODES, current looks up its own name without templates, and the
                // token of the next ')' is taken as a document code.
                result = current->FindByName(current->GetName(), false);
            } else {
                if (at == 14)
                    feeCode = true;
                result = current->FindByName(token, false);
            }
            break;
        }
        case ')': {
            // Within parentheses the token is a document code after DOCUMENTCODES, otherwise an id
            // when it is a number, otherwise a fee code after FEES; any other token leaves result
            // null and ends the walk.
            const std::optional<std::int32_t> number = TryStrToInt(token);
            if (documentCode) {
                result = FindDocumentByCode(*current, token);
                documentCode = false;
            } else if (number) {
                result = FindChildByID(*current, *number);
            } else if (feeCode) {
                result = FindFeeByCode(*current, token);
                feeCode = false;
            }
            break;
        }
        case ']': {
            const std::optional<std::int32_t> number = TryStrToInt(token);
            // Brackets hold a 1-based index: "pages[2]" finds the child named pages, then its
            // second child; 0, negatives and numbers above the child count fail.
            if (number && *number > 0 && current->GetChildCount() >= *number)
                result = current->GetChild(*number - 1);
            break;
        }
        case '}':
            result = FindByItems(*current, *start, token);
            break;
        default:
            break;
        }
        // Each step continues from the object it found, and a failed step ends the whole walk.
        current = result;
        if (!result)
            return nullptr;
    }
    // No delimiter at all, so the whole path is a single name looked up from start.
    if (tokenStart == 0)
        return start->FindByName(path, withTemplates);
    // Text after the last delimiter is a final name, such as the "c" in "a.b.c"; a path ending in
    // a delimiter returns the result of its last step.
    if (result && tokenStart < path.size())
        result = current->FindByName(path.substr(tokenStart), withTemplates);
    return result;
}

To3Object* To3Application::FindObjectByPath(To3Object* start, std::string_view path,
                                            bool withTemplates) {
    // The path is tried from start, then from the current application when that is another object,
    // and last from this application.
    To3Object* found = ResolvePath(start, path, withTemplates);
    To3Application* current = GetCurrentApplication();
    if (!found && start != current && current)
        found = ResolvePath(current, path, withTemplates);
    if (!found && current != this)
        found = ResolvePath(this, path, withTemplates);
    return found;
}

void To3Application::CollectPageValidations(To3Object* object, std::string_view pageName,
                                            std::vector<To3Validation*>& list) {
    if (!object)
        return;
    // The walk is pre-order, so a validation comes before those below it in the list; the page
    // name must match exactly.
    if (auto* validation = dynamic_cast<To3Validation*>(object);
        validation && validation->GetPageName() == pageName)
        list.push_back(validation);
    for (int i = 0; i < object->GetChildCount(); ++i)
        CollectPageValidations(object->GetChild(i), pageName, list);
}

std::vector<To3Validation*> To3Application::GetPageValidations(std::string_view pageName) {
    std::vector<To3Validation*> list;
    CollectPageValidations(this, pageName, list);
    return list;
}

// ---- helpers ----

To3Application* RootApplication(const To3Object* object) {
    // Gives null for a null object and for a tree whose root is not an application.
    return object ? dynamic_cast<To3Application*>(object->GetRoot()) : nullptr;
}

bool TreeIsGoing(const To3Object* object) {
    // True once the root application has set DestroyTree, which the shown code does in its
    // destructor; false for objects whose root is not an application.
    const To3Application* application = RootApplication(object);
    return application && application->GetDestroyTree();
}

} // namespace eqir
