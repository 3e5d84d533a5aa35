/*
 * Moves signatories between TSignPerson lists and XML, in both directions. WriteSignaturesToXml
 * replaces the children of every "signatories" section with one signatory per person, or a blank
 * placeholder when the list is empty. It also stores today's date on each person whose date is
 * empty, so writing changes the list. ReadSignatoriesXml reads a request's signatory elements, and
 * ReadInternalSignatories reads the index document's grouped entries. Both only append to the
 * list, and a signature file name is kept only when it is bare.
 */
#include "filing/package/signature_elements.h"

#include "filing/package/package_files.h"
#include "filing/package/xml_nodes.h"
#include "foundation/logger.h"
#include "foundation/xml_manager.h"
#include "platform/datetime.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <cstdio>
#include <vector>

namespace eqir {

namespace {

using namespace xml_nodes;

// Every element is visited: the first-character test keeps the walk of a large request cheap.
void CollectNamed(xmlNode* node, const char* name, std::vector<xmlNode*>& found) {
    // The walk also descends into matching elements, so nested "signatories" sections are all
    // collected, in preorder.
    for (xmlNode* child = node ? node->children : nullptr; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE)
            continue;
        if (child->name && child->name[0] == static_cast<xmlChar>(name[0]) && Named(child, name))
            found.push_back(child);
        if (child->children)
            CollectNamed(child, name, found);
    }
}

// Content is added only for non-empty text, so an empty text gives an empty element.
xmlNode* Add(xmlNode* parent, const char* name, const std::string& text = {}) {
    xmlNode* child = xmlNewChild(parent, nullptr, X(name), nullptr);
    if (!text.empty())
        xmlNodeAddContent(child, X(text.c_str()));
    return child;
}

void SetAttribute(xmlNode* node, const char* name, const std::string& value) {
    xmlSetProp(node, X(name), X(value.c_str()));
}

// next is saved before the unlink and free, because freeing a child invalidates its next pointer.
void RemoveChildren(xmlNode* node) {
    xmlNode* child = node->children;
    while (child) {
        xmlNode* next = child->next;
        xmlUnlinkNode(child);
        xmlFreeNode(child);
        child = next;
    }
}

bool IsOrganisationalDocument(const std::string& xmlFile) {
    const std::string name = UpperCase(ExtractFileName(xmlFile));
    return name == "UK-DOMESTIC-REQUEST.XML" || name == "NP-DOMESTIC-REQUEST.XML";
}

// A natural person is always "natural". A legal person is "organisational" only in the two
// domestic request documents, and "legal" elsewhere.
void WriteSignatory(xmlNode* signatories, TSignPerson& person, bool organisational) {
    xmlNode* signatory = Add(signatories, "signatory");
    xmlNode* name = Add(signatory, "name", person.AppName);
    SetAttribute(name, "name-type",
                 !person.Legal    ? "natural"
                 : organisational ? "organisational"
                                  : "legal");
    // The date is stored on the person, so every later section and document in the same run
    // repeats the same date.
    if (person.Date.empty())
        person.Date = TodayYMD();
    xmlNode* signature = Add(signatory, "electronic-signature");
    SetAttribute(signature, "date", person.Date);
    const bool pkcs7 = person.SignatureKind == SignaturePkcs7;
    // A pkcs7 signer named "Ana" certified by "CA" gives " Ana (Certificado por: CA)". The leading
    // space and marker are the form PlaceOf strips when reading a basic signature back.
    SetAttribute(signature, "place-signed",
                 pkcs7 ? " " + person.Name + " (Certificado por: " + person.Signature + ")"
                       : " " + person.Place + " (Certificado por: " + person.AppName + ")");
    xmlNode* body = Add(signature, pkcs7 ? "enhanced-signature" : "basic-signature");
    // Typed text carries the signature text, a facsimile only its file's bare name, and pkcs7 an
    // empty element inside "enhanced-signature".
    if (person.SignatureKind == SignatureTextString)
        Add(body, "text-string", person.Signature);
    else if (person.SignatureKind == SignatureFaxImage)
        SetAttribute(Add(body, "fax-image"), "file", ExtractFileName(person.File));
    else
        Add(body, "pkcs7");
    Add(signatory, "signatory-capacity", person.Capacity);
}

// Keeps the section's element structure, with an empty name, date and text, when nobody is to
// sign.
void WritePlaceholder(xmlNode* signatories) {
    xmlNode* signatory = Add(signatories, "signatory");
    Add(signatory, "name");
    xmlNode* signature = Add(signatory, "electronic-signature");
    SetAttribute(signature, "date", "");
    Add(Add(signature, "basic-signature"), "text-string");
}

/// The place as written into "place-signed": the signing component's form up to "; Issuer: " from
/// the tenth character on, else this program's own " " + place + " (Certificado por: ...".
std::string PlaceOf(const std::string& placeSigned, bool basic) {
    // With the issuer marker at position 20, characters 9 to 19 are returned. A marker at position
    // 9 or earlier gives an empty place, and the result is capped at 255 characters.
    const std::size_t issuer = placeSigned.find("; Issuer: ");
    if (issuer != std::string::npos)
        return issuer > 9 ? placeSigned.substr(9, std::min<std::size_t>(issuer - 9, 255)) : "";
    // Only basic signatures use this program's own form: " Lisbon (Certificado por: Ana)" finds
    // the marker at 7 and returns "Lisbon".
    const std::size_t by = placeSigned.find(" (Certificado por: ");
    if (basic && by != std::string::npos && !placeSigned.empty() && placeSigned[0] == ' ')
        return placeSigned.substr(1, std::min<std::size_t>(by - 1, 255));
    return {};
}

// The key is copied before the pointer is moved into the list, so AppName is never read through a
// moved-from pointer.
void AddPerson(TSignPersonList& persons, std::unique_ptr<TSignPerson> person) {
    std::string key = person->AppName;
    persons.emplace_back(std::move(key), std::move(person));
}

} // namespace

// Writes zero-padded year, month and day; the 16-byte buffer leaves room beyond the eight digits
// of a four-digit year.
std::string TodayYMD() {
    const DateParts today = DecodeDate(Now());
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02d%02d", today.Year, today.Month, today.Day);
    return text;
}

// The root counts when it is itself "signatories", and sections below it are found at any depth.
bool WriteSignaturesToXml(const std::string& xmlFile, TSignPersonList& persons,
                          bool skipIncomplete) {
    TXMLManager xml(xmlFile);
    xmlNode* root = xml.Document ? xmlDocGetRootElement(xml.Document) : nullptr;
    std::vector<xmlNode*> sections;
    if (root) {
        if (Named(root, "signatories"))
            sections.push_back(root);
        CollectNamed(root, "signatories", sections);
    }
    // Without any section nothing is saved and the result is false.
    if (sections.empty())
        return false;
    const bool organisational = IsOrganisationalDocument(xmlFile);
    for (xmlNode* section : sections) {
        RemoveChildren(section);
        if (persons.empty())
            WritePlaceholder(section);
        // Every section gets the same persons. With skipIncomplete, a person without an appname is
        // left out unless both a signature and a file are set.
        for (auto& [key, person] : persons) {
            if (skipIncomplete && person->AppName.empty() &&
                (person->Signature.empty() || person->File.empty()))
                continue;
            WriteSignatory(section, *person, organisational);
        }
    }
    xml.SaveToFile(xmlFile);
    return true;
}

// Fields whose elements are missing keep their previous values in person.
void ReadSignatoryElement(xmlNode* signatory, TSignPerson& person) {
    if (xmlNode* name = FirstChild(signatory, "name")) {
        // Any name-type other than "natural" marks the person legal. Both the name and the appname
        // are taken from the trimmed name text.
        person.Legal = Attribute(name, "name-type") != "natural";
        person.AppName = person.Name = Trim(Text(name));
    }
    if (xmlNode* signature = FirstChild(signatory, "electronic-signature")) {
        // A basic signature is preferred to an enhanced one, and only a basic signature lets
        // PlaceOf read this program's own place form.
        xmlNode* body = FirstChild(signature, "basic-signature");
        const bool basic = body != nullptr;
        if (!body)
            body = FirstChild(signature, "enhanced-signature");
        person.Place = PlaceOf(Attribute(signature, "place-signed"), basic);
        if (xmlNode* text = FirstChild(body, "text-string")) {
            person.SignType = SignTypedText;
            person.SignatureKind = SignatureTextString;
            person.Signature = Trim(Text(text));
        } else if (xmlNode* fax = FirstChild(body, "fax-image")) {
            person.SignType = SignFacsimile;
            person.SignatureKind = SignatureFaxImage;
            const std::string file = Attribute(fax, "file");
            if (IsBarePackageName(file))
                person.File = file;
            else if (!file.empty())
                DefaultLogger().Log(1, "Signature file name refused: " + file);
        } else if (FirstChild(body, "pkcs7")) {
            // Only the kind is set here; SignType keeps whatever value the person already had.
            person.SignatureKind = SignaturePkcs7;
        }
    }
    if (xmlNode* capacity = FirstChild(signatory, "signatory-capacity"))
        person.Capacity = Trim(Text(capacity));
}

// Only the root or its direct "signatories" child is read, unlike the writer, which finds sections
// at any depth. The result is true when at least one signatory was appended.
bool ReadSignatoriesXml(const std::string& xmlFile, TSignPersonList& persons) {
    TXMLManager xml(xmlFile);
    xmlNode* root = xml.Document ? xmlDocGetRootElement(xml.Document) : nullptr;
    xmlNode* section = Named(root, "signatories") ? root : FirstChild(root, "signatories");
    bool any = false;
    for (xmlNode* child = section ? section->children : nullptr; child; child = child->next) {
        if (!Named(child, "signatory"))
            continue;
        auto person = std::make_unique<TSignPerson>();
        ReadSignatoryElement(child, *person);
        AddPerson(persons, std::move(person));
        any = true;
    }
    return any;
}

void ReadInternalSignatory(xmlNode* signatory, TSignPerson& person) {
    auto field = [&](const char* name) { return Text(FirstChild(signatory, name)); };
    person.Name = field("name");
    // The type defaults to 1, typed text, when missing or not a number. Only the type is trimmed;
    // the other fields are taken as written.
    person.SignType = StrToIntDef(Trim(field("type")), 1);
    person.AppName = field("appname");
    person.Company = field("company");
    person.ForCompany = field("bcompany") == "1";
    person.Legal = field("blegal") == "1";
    person.Signature = field("signature");
    person.Place = field("place");
    const std::string file = field("file");
    if (IsBarePackageName(file))
        person.File = file;
    else if (!file.empty())
        DefaultLogger().Log(1, "Signature file name refused: " + file);
    person.Capacity = field("capacity");
    person.Date = field("date");
}

// Reads signatories/group/person/signatory, skipping any signatory without a name element, and
// derives each kind from its sign type.
void ReadInternalSignatories(const std::string& internalFile, TSignPersonList& persons) {
    TXMLManager xml(internalFile);
    xmlNode* root = xml.Document ? xmlDocGetRootElement(xml.Document) : nullptr;
    // When the root's localize is "3", each capacity gets "|" and the signatory's final name
    // appended.
    const bool pct = Trim(Text(FirstChild(root, "localize"))) == "3";
    xmlNode* section = FirstChild(root, "signatories");
    for (xmlNode* group = section ? section->children : nullptr; group; group = group->next) {
        if (!Named(group, "group"))
            continue;
        for (xmlNode* entry = group->children; entry; entry = entry->next) {
            if (!Named(entry, "person"))
                continue;
            for (xmlNode* s = entry->children; s; s = s->next) {
                if (!Named(s, "signatory") || !FirstChild(s, "name"))
                    continue;
                auto p = std::make_unique<TSignPerson>();
                ReadInternalSignatory(s, *p);
                p->SignatureKind = SignatureKindOf(p->SignType);
                // With company "Corp" and both name and appname empty, both become "Corp". Without
                // a company, the name falls back to the appname.
                if (p->AppName.empty())
                    p->AppName = p->Company;
                if (p->Name.empty())
                    p->Name = !p->Company.empty() ? p->Company : p->AppName;
                if (pct)
                    p->Capacity += "|" + p->Name;
                AddPerson(persons, std::move(p));
            }
        }
    }
}

} // namespace eqir
