/*
 * Places signatory records read from a request document into the signatories section of an
 * internal XML file. CopySignatoriesToForm reads the records and hands them to
 * MergeSignatoriesIntoInternal. That function sorts each record into a group by the class of its
 * capacity (CapacityClass, then GroupFor) and appends it under the group's merged-person entry,
 * which is made when first needed. WriteInternalSignatory is the element writer that the
 * tree-saving code also uses. The file is saved only when at least one record was placed.
 */
#include "filing/signatories/internal_signatories.h"

#include "filing/package/signature_elements.h"
#include "filing/package/xml_nodes.h"
#include "filing/signatories/sign_tree.h"
#include "foundation/logger.h"
#include "foundation/xml_manager.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"

#include <array>

namespace eqir {

namespace {

using namespace xml_nodes;

/// The person that receives signatories merged from elsewhere.
constexpr const char* MergedPersonName = "<outros>";

// Every field gets its element even when empty, so a blank field is written as an empty element
// rather than left out.
void AddText(xmlNode* parent, const char* name, const std::string& text) {
    xmlNode* child = xmlNewChild(parent, nullptr, X(name), nullptr);
    if (!text.empty())
        xmlNodeAddContent(child, X(text.c_str()));
}

/// "(Applicant)", "(Representative)" or "(Unknown)": the first that begins with the capacity
/// up to its first blank.
std::string CapacityClass(const std::string& capacity) {
    // Matches on the capacity's first word: "(Applicant) 2" has the head "(Applicant)" and gives
    // "(Applicant)", and "(Rep" gives "(Representative)". An empty capacity, or one that begins
    // with a blank, has an empty head, which every entry begins with, so it yields "(Applicant)".
    static constexpr std::array<const char*, 3> Classes = {"(Applicant)", "(Representative)",
                                                           "(Unknown)"};
    const std::string head = capacity.substr(0, capacity.find(' '));
    for (const char* entry : Classes)
        if (std::string_view(entry).starts_with(head))
            return entry;
    return "(Unknown)";
}

// Returns the first group whose name fits the class; "(Unknown)" takes the first group that is
// neither the applicant nor the representative group. Null means the caller skips the record.
xmlNode* GroupFor(xmlNode* section, const std::string& capacityClass) {
    for (xmlNode* group = section->children; group; group = group->next) {
        if (!Named(group, "group"))
            continue;
        const std::string name = Attribute(group, "name");
        const bool applicants = IsApplicantGroup(name);
        const bool representatives = IsRepresentativeGroup(name);
        if ((capacityClass == "(Applicant)" && applicants) ||
            (capacityClass == "(Representative)" && representatives) ||
            (capacityClass == "(Unknown)" && !applicants && !representatives))
            return group;
    }
    return nullptr;
}

// Reuses the last existing "<outros>" person, so repeated merges collect under one entry instead
// of adding a new one each time. The angle brackets make the tree treat it as the entry for
// unlisted signers.
xmlNode* MergedPerson(xmlNode* group) {
    xmlNode* last = nullptr;
    for (xmlNode* person = group->children; person; person = person->next)
        if (Named(person, "person") && Attribute(person, "name") == MergedPersonName)
            last = person;
    if (last)
        return last;
    xmlNode* person = xmlNewChild(group, nullptr, X("person"), nullptr);
    xmlSetProp(person, X("name"), X(MergedPersonName));
    xmlSetProp(person, X("employee_name"), X(""));
    return person;
}

} // namespace

// Turns each separator into a line break and looks the text up in the resulting line list. For
// example, "b" in "a;b;c" with ";" gives 1. With an empty separator the text is split only at the
// line breaks it already holds.
int IndexOfPiece(std::string_view text, std::string_view separated, std::string_view separator) {
    TStringList pieces;
    pieces.SetText(separator.empty() ? std::string(separated)
                                     : StringReplace(separated, separator, "\n"));
    return pieces.IndexOf(text);
}

// Flags are written as "1" or left empty, the file is reduced to its bare name, and a missing date
// becomes today.
void WriteInternalSignatory(xmlNode* person, const TSignPerson& record) {
    xmlNode* signatory = xmlNewChild(person, nullptr, X("signatory"), nullptr);
    AddText(signatory, "name", record.Name);
    AddText(signatory, "type", IntToStr(record.SignType));
    AddText(signatory, "appname", record.AppName);
    AddText(signatory, "company", record.Company);
    AddText(signatory, "bcompany", record.ForCompany ? "1" : "");
    AddText(signatory, "blegal", record.Legal ? "1" : "");
    AddText(signatory, "signature", record.Signature);
    AddText(signatory, "place", record.Place);
    AddText(signatory, "file", SafeFileComponent(record.File));
    AddText(signatory, "capacity", record.Capacity);
    AddText(signatory, "date", record.Date.empty() ? TodayYMD() : record.Date);
}

// Returns false without writing when the file is missing or has no signatories section. Records
// whose capacity class finds no group are skipped silently.
bool MergeSignatoriesIntoInternal(const std::string& internalFile, TSignPersonList& records) {
    if (!FileExists(internalFile))
        return false;
    TXMLManager xml(internalFile);
    xmlNode* root = xml.Document ? xmlDocGetRootElement(xml.Document) : nullptr;
    xmlNode* section = FirstChild(root, "signatories");
    if (!section)
        return false;
    bool placed = false;
    for (const auto& [key, record] : records) {
        xmlNode* group = GroupFor(section, CapacityClass(record->Capacity));
        if (!group)
            continue;
        WriteInternalSignatory(MergedPerson(group), *record);
        placed = true;
    }
    // Saving only when something was placed leaves an unchanged file untouched.
    if (placed)
        xml.SaveToFile(internalFile);
    return placed;
}

// An empty record list places nothing and so returns false.
bool CopySignatoriesToForm(const std::string& internalFile, const std::string& requestFile) {
    TSignPersonList records;
    ReadSignatoriesXml(requestFile, records);
    return MergeSignatoriesIntoInternal(internalFile, records);
}

} // namespace eqir
