/*
 * Writes one application's export record as a small XML document, and sets the status letter and
 * attachment count in another XML file.
 */
#include "filing/package/plugin_data.h"

#include "foundation/xml_manager.h"

#include <libxml/tree.h>

namespace eqir {

namespace {

// The pointer is valid only while the string lives, so every use below passes it within the same
// call.
const xmlChar* X(const std::string& text) {
    return reinterpret_cast<const xmlChar*>(text.c_str());
}

} // namespace

// Integers are written in decimal and the status as one character, so AppStatus 'S' with Attach 3
// gives AppStatus="S" and Attach="3".
void WritePluginData(const std::string& fileName, const TPlugin210Data& data) {
    TXMLManager xml;
    xml.Document = xml.NewDocument("plugin-data");
    xmlNode* form =
        xmlNewChild(xmlDocGetRootElement(xml.Document), nullptr, X("form-data"), nullptr);
    const std::pair<const char*, std::string> attributes[] = {
        {"Ref", data.Ref},
        {"Lang", data.Lang},
        {"ApplicantLegal", data.ApplicantLegal},
        {"Localize", std::to_string(data.Localize)},
        {"FormTyp", std::to_string(data.FormTyp)},
        {"Attach", std::to_string(data.Attach)},
        {"AppStatus", std::string(1, data.AppStatus)},
        {"LastSaved", data.LastSaved},
    };
    // The attributes are set in the table's order.
    for (const auto& [name, value] : attributes)
        xmlSetProp(form, X(name), X(value));
    xml.SaveToFile(fileName);
}

void SetFormStatusInXml(const std::string& xmlFile, char status, std::int32_t attachCount) {
    WriteXmlTagText(xmlFile, "formstatus", std::string(1, status));
    WriteXmlTagText(xmlFile, "attachcount", std::to_string(attachCount));
}

} // namespace eqir
