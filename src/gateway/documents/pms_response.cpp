/*
 * Builds the gateway's "QIR_2_PMS_response" XML document and writes it to a file. Each object of a
 * TPMSResponseList appends its own element under the root through WriteXml, in list order. Such an
 * object is an application with its validation messages and notes, or a block of return values.
 * PMSResponseText wraps these elements in a UTF-8 document with a DOCTYPE and the mode, language
 * and result attributes, and WritePMSResponse saves that text. The error and message writers build
 * a one-entry list of return values.
 */
#include "gateway/documents/pms_response.h"

#include "foundation/xml_simple.h"
#include "gateway/documents/pms_input.h"
#include "platform/exception.h"
#include "platform/sysutils.h"

#include <fstream>

namespace eqir {

void TPMSValidationInfo::Add(int severity, const std::string& validationId,
                             const std::string& message, const std::string& guiTab) {
    // The brace order follows the struct's field order (ValidationId, Severity, GUITab, Message),
    // not this method's parameter order.
    items_.push_back({validationId, severity, guiTab, message});
}

void TPMSApplication::WriteXml(TXMLTag& parent) const {
    TXMLTag* element = parent.AddTag("application");
    // The attribute is always written; the value -1 makes it empty rather than omitted.
    element->AddAttribute("application_ID", ApplicationId == -1 ? "" : IntToStr(ApplicationId));
    // A language id of 1 or less writes no "application_language" attribute at all.
    if (Language > 1)
        element->AddAttribute("application_language", LanguageCodeById(Language));
    element->AddAttribute("procedure", Procedure);
    element->AddAttribute("user_reference", UserReference);
    // State 0, or any index past the end of PMSStateNames, writes no "state"; the bound check
    // keeps an out-of-range byte from reading past the table.
    if (State != 0 && State < PMSStateNames.size())
        element->AddAttribute("state", PMSStateNames[State]);
    if (!Folder.empty())
        element->AddAttribute("folder", Folder);
    // The default LastSaved of 0 leaves out "last_saved_date".
    if (LastSaved > 0)
        element->AddAttribute("last_saved_date", FormatPMSDateTime(LastSaved));
    if (!LastSavedUser.empty())
        element->AddAttribute("last_saved_user", LastSavedUser);
    if (State == 3)
        element->AddAttribute("retries_sending", IntToStr(Retries));
    // With no messages the "validation_info" element is left out entirely; each message's text
    // becomes element content, and its severity, ID and tab become attributes.
    if (ValidationInfo.Count() > 0) {
        TXMLTag* info = element->AddTag("validation_info");
        for (int i = 0; i < ValidationInfo.Count(); ++i) {
            const TPMSValidationMessage& m = ValidationInfo.Item(i);
            TXMLTag* message = info->AddTag("validation_message", m.Message);
            message->AddAttribute("severity", IntToStr(m.Severity));
            message->AddAttribute("validation_ID", m.ValidationId);
            message->AddAttribute("gui_tab", m.GUITab);
        }
    }
    // As with validation_info, an empty list writes no "internal_notes" element.
    if (!InternalNotes.empty()) {
        TXMLTag* notes = element->AddTag("internal_notes");
        for (const TPMSInternalNote& n : InternalNotes) {
            TXMLTag* note = notes->AddTag("internal_note", n.Text);
            note->AddAttribute("author", n.Author);
            note->AddAttribute("date", FormatPMSDateTime(n.Date));
            note->AddAttribute("subject", n.Subject);
        }
    }
}

void TPMSReturnValues::Add(int code, const std::string& message) {
    entries_.emplace_back(code, message);
}

void TPMSReturnValues::WriteXml(TXMLTag& parent) const {
    // An object without entries adds nothing, not even an empty "return_values" element.
    if (entries_.empty())
        return;
    TXMLTag* values = parent.AddTag("return_values");
    for (const auto& [code, message] : entries_)
        values->AddTag("return_value", message)->AddAttribute("error_ID", IntToStr(code));
}

std::string PMSResponseText(const TPMSResponseList& list, std::uint8_t mode, TLanguageId language,
                            bool success) {
    TXMLSimpleDocument doc;
    doc.SetUTF8();
    doc.AddDoctype("QIR_2_PMS_response")->SystemId = "QIR_2_PMS_response.dtd";
    TXMLTag* root = doc.CreateRoot("QIR_2_PMS_response");
    // Any mode other than PMSModeProduction takes the name at index 0.
    root->AddAttribute("mode", PMSModeNames[mode == PMSModeProduction ? 1 : 0]);
    root->AddAttribute("language", LanguageCodeById(language));
    root->AddAttribute("result", success ? "success" : "failure");
    // Root attributes are set first, then each object appends its element in list order.
    for (const auto& object : list)
        object->WriteXml(*root);
    return doc.GetXML();
}

void WritePMSResponse(const TPMSResponseList& list, std::uint8_t mode, TLanguageId language,
                      const std::string& fileName, bool success) {
    // A CRLF follows the document text.
    const std::string text = PMSResponseText(list, mode, language, success) + "\r\n";
    // Binary mode keeps the "\r\n" untranslated, and trunc replaces any existing file.
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    out << text;
    out.close();
    // The stream is checked after close, so a failure to open or to flush both raise.
    if (!out)
        throw EInOutError("Cannot write the file \"" + fileName + "\"");
}

namespace {

void WriteOneReturnValue(int code, const std::string& message, std::uint8_t mode,
                         const std::string& fileName, TLanguageId language, bool success) {
    // The list owns the single return-values object through its unique_ptr.
    auto values = std::make_unique<TPMSReturnValues>();
    values->Add(code, message);
    TPMSResponseList list;
    list.push_back(std::move(values));
    WritePMSResponse(list, mode, language, fileName, success);
}

} // namespace

void WritePMSErrorResponse(int code, const std::string& message, std::uint8_t mode,
                           const std::string& fileName, TLanguageId language) {
    // A failure result with the caller's code.
    WriteOneReturnValue(code, message, mode, fileName, language, false);
}

void WritePMSMessageResponse(const std::string& message, std::uint8_t mode,
                             const std::string& fileName, TLanguageId language) {
    // The return value carries PMSSuccessCode (-1), and the result is "success".
    WriteOneReturnValue(PMSSuccessCode, message, mode, fileName, language, true);
}

} // namespace eqir
