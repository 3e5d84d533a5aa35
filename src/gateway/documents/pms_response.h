#pragma once
/// The gateway's response document: the objects an answer lists and the writer of the
/// "QIR_2_PMS_response" document.

#include "multilang/language_table.h"
#include "platform/datetime.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace eqir {

class TXMLTag;

/// An object of the answer; appends itself to the root element.
class TPMSBaseClass {
public:
    virtual ~TPMSBaseClass() = default;
    virtual void WriteXml(TXMLTag& parent) const = 0;
};

struct TPMSValidationMessage {
    std::string ValidationId;
    /// 1 red, 2 yellow, 3 green.
    int Severity = 0;
    std::string GUITab;
    std::string Message;
};

struct TPMSInternalNote {
    std::string Subject;
    std::string Text;
    std::string Author;
    TDateTime Date = 0;
};

/// The fired validations of one application, in order.
class TPMSValidationInfo {
public:
    void Add(int severity, const std::string& validationId, const std::string& message,
             const std::string& guiTab);
    int Count() const { return static_cast<int>(items_.size()); }
    const TPMSValidationMessage& Item(int index) const { return items_.at(static_cast<std::size_t>(index)); }

private:
    std::vector<TPMSValidationMessage> items_;
};

/// One "application" element.
class TPMSApplication : public TPMSBaseClass {
public:
    void WriteXml(TXMLTag& parent) const override;

    /// -1 for none (written as an empty "application_ID").
    int ApplicationId = -1;
    std::string Procedure;
    std::string LastSavedUser;
    std::string Folder;
    std::string UserReference;
    /// Index into PMSStateNames.
    std::uint8_t State = 0;
    TDateTime LastSaved = 0;
    TPMSValidationInfo ValidationInfo;
    std::vector<TPMSInternalNote> InternalNotes;
    int Retries = 0;
    TLanguageId Language = 0;
};

/// A "return_values" element: entries of a code and its message.
class TPMSReturnValues : public TPMSBaseClass {
public:
    void Add(int code, const std::string& message);
    int Count() const { return static_cast<int>(entries_.size()); }
    void WriteXml(TXMLTag& parent) const override;

private:
    std::vector<std::pair<int, std::string>> entries_;
};

using TPMSResponseList = std::vector<std::unique_ptr<TPMSBaseClass>>;

/// Code of the return value of a success message.
inline constexpr int PMSSuccessCode = -1;

/// The response document's text: root "QIR_2_PMS_response" with mode, language code and
/// result, each object of the list in order, UTF-8 declaration and the DOCTYPE.
std::string PMSResponseText(const TPMSResponseList& list, std::uint8_t mode, TLanguageId language,
                            bool success);
/// Writes PMSResponseText to the file; raises EInOutError when it cannot be written.
void WritePMSResponse(const TPMSResponseList& list, std::uint8_t mode, TLanguageId language,
                      const std::string& fileName, bool success);
/// A failure document with the one return value (code, message).
void WritePMSErrorResponse(int code, const std::string& message, std::uint8_t mode,
                           const std::string& fileName, TLanguageId language);
/// A success document with the one return value (-1, message).
void WritePMSMessageResponse(const std::string& message, std::uint8_t mode,
                             const std::string& fileName, TLanguageId language);

} // namespace eqir
