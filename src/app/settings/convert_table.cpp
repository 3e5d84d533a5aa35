/*
 * Reads the form-code conversion XML into `table` as "from=targets" lines. ChildElements gives the
 * element tags that FindTags returns for a name. FirstLineTrimmed turns an element's text into a
 * name, and TargetsOf joins the targets of one "from" element. The table is cleared first, and
 * again on any exception, so it never keeps entries of an earlier or half-read file.
 */
#include "app/settings/convert_table.h"

#include "foundation/logger.h"
#include "foundation/xml_simple.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <vector>

namespace eqir {

namespace {

// Trims before cutting at the first line break, so leading blank lines do not yield an empty name:
// "\n  QZ1 \nX" trims to "QZ1 \nX", is cut to "QZ1 " and trimmed to "QZ1".
std::string FirstLineTrimmed(const std::string& text) {
    const std::string trimmed = Trim(text);
    return Trim(trimmed.substr(0, trimmed.find_first_of("\r\n")));
}

// FindTags fills base-tag pointers; only those that are TXMLTag elements are kept, and other kinds
// are dropped.
std::vector<TXMLTag*> ChildElements(const TXMLTag& parent, std::string_view name) {
    std::vector<TXMLBaseTag*> found;
    parent.FindTags(name, found);
    std::vector<TXMLTag*> elements;
    for (TXMLBaseTag* tag : found)
        if (auto* element = dynamic_cast<TXMLTag*>(tag))
            elements.push_back(element);
    return elements;
}

std::string TargetsOf(const TXMLTag& from) {
    std::string joined;
    auto add = [&joined](const std::string& entry) {
        if (!joined.empty())
            joined += "||";
        joined += entry;
    };
    for (const TXMLTag* to : ChildElements(from, "to")) {
        const std::string target = FirstLineTrimmed(to->GetValue());
        const std::vector<TXMLTag*> paths = ChildElements(*to, "path");
        // A "to" without paths still adds "target<|>", so the target is not lost: to A with paths
        // p1 and p2, then to B without paths, gives "A<|>p1||A<|>p2||B<|>".
        if (paths.empty())
            add(target + "<|>");
        for (const TXMLTag* path : paths)
            add(target + "<|>" + Trim(path->GetValue()));
    }
    return joined;
}

} // namespace

void ReadConvertTable(const std::string& fileName, TStringList& table) {
    table.Clear();
    if (!FileExists(fileName))
        return;
    try {
        const auto document = ParseXMLFile(fileName);
        if (!document->Root)
            return;
        for (const TXMLTag* from : ChildElements(*document->Root, "from"))
            table.Add(FirstLineTrimmed(from->GetValue()) + "=" + TargetsOf(*from));
    } catch (const std::exception& e) {
        table.Clear();
        DefaultLogger().Log(2, "Conversion table \"" + fileName + "\" not read: " + e.what());
    }
}

} // namespace eqir
