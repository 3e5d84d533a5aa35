#pragma once
/// The gateway's request document: the request with its one action, the actions' fields and
/// their reading from the action element, and the name tables shared with the answers.

#include "multilang/language_table.h"
#include "platform/datetime.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TXMLTag;

/// Action type numbers; the index into PMSActionNames.
enum TPMSActionType : int {
    patValidate = 0,
    patImport = 1,
    patSign = 2,
    patSend = 3,
    patExport = 4,
    patRemove = 5,
    patInformation = 6,
};

inline constexpr std::array<std::string_view, 7> PMSActionNames{
    "validate", "import", "sign", "send", "export", "remove", "information"};
inline constexpr std::array<std::string_view, 2> PMSModeNames{"demo", "production"};
/// Application states by index: 0 none, 1 draft, 2 ready to sign, 3 ready to send, 4 sent.
inline constexpr std::array<std::string_view, 5> PMSStateNames{"", "draft", "ready_to_sign",
                                                               "ready_to_send", "sent"};
/// The "appstatus" letters of the same states.
inline constexpr std::array<std::string_view, 5> PMSStatusLetters{"", "F", "S", "R", "C"};

inline constexpr std::uint8_t PMSModeDemo = 0;
inline constexpr std::uint8_t PMSModeProduction = 1;

/// Names that the form application's initialisation string sets itself; a request may not
/// pass an office-specific parameter of one of these names.
inline constexpr std::array<std::string_view, 16> PMSReservedInitItems{
    "mode",    "dbalias", "ifffile", "inifile",  "localparentid", "language",
    "proceedingslanguage", "demo", "fmiinifile", "user", "outfile", "folderid",
    "form_status", "formid", "fminifile", "zipfilename"};

/// A document text from outside that may be read: well formed, not nested too deep, without
/// an internal DTD subset (entity bombs, external entities); nothing is loaded to tell.
bool IsReadablePMSDocument(const std::string& text);
/// The state index of an "appstatus" letter; 0 for any other text ("V" included).
int AppStatusToPMSState(std::string_view appStatus);
/// "dd.mm.yyyy hh:nn:ss".
std::string FormatPMSDateTime(TDateTime value);

/// One action of a request. Each subclass reads only its own fields.
class TPMSAction {
public:
    virtual ~TPMSAction() = default;
    virtual int GetActionType() const = 0;
    /// Reads the action element; raises EPMSException for what the element may not hold.
    virtual void ReadXml(const TXMLTag& element) = 0;
    /// Writes the same attributes and children back into an element.
    virtual void WriteXml(TXMLTag& element) const = 0;

    /// Each a name, "=" and a value.
    std::vector<std::string> OfficeSpecificParameters;
    int ApplicationId = -1;
    std::string Procedure;
    /// Folder path, levels separated by "\".
    std::string Folder;
    /// Index into PMSStateNames, 0 for none.
    std::uint8_t ApplicationState = 0;
    std::string OfficeCode;
    bool FinalSignature = false;
    bool HasFacsimile = false;
    std::string FacsimileFile;
    /// The whole "signatories" element as XML.
    std::string Signatories;
    /// Index into PMSStateNames; -1 when the request named no state.
    int ImportState = 0;
    bool PDFPreview = false;

protected:
    void ReadOfficeSpecificParameters(const TXMLTag& element);
    void WriteOfficeSpecificParameters(TXMLTag& element) const;
};

class TPMSValidateAction : public TPMSAction {
public:
    int GetActionType() const override { return patValidate; }
    void ReadXml(const TXMLTag& element) override;
    void WriteXml(TXMLTag& element) const override;
};

class TPMSImportAction : public TPMSAction {
public:
    int GetActionType() const override { return patImport; }
    void ReadXml(const TXMLTag& element) override;
    void WriteXml(TXMLTag& element) const override;
};

class TPMSSignAction : public TPMSAction {
public:
    int GetActionType() const override { return patSign; }
    void ReadXml(const TXMLTag& element) override;
    void WriteXml(TXMLTag& element) const override;
};

class TPMSSendAction : public TPMSAction {
public:
    int GetActionType() const override { return patSend; }
    void ReadXml(const TXMLTag& element) override;
    void WriteXml(TXMLTag& element) const override;
};

/// An action that selects applications by id or by folder, procedure and state.
class TPMSFilterAction : public TPMSAction {
public:
    void ReadXml(const TXMLTag& element) override;
    void WriteXml(TXMLTag& element) const override;
};

class TPMSExportAction : public TPMSFilterAction {
public:
    int GetActionType() const override { return patExport; }
};

class TPMSRemoveAction : public TPMSFilterAction {
public:
    int GetActionType() const override { return patRemove; }
};

class TPMSInformationAction : public TPMSFilterAction {
public:
    int GetActionType() const override { return patInformation; }
};

/// The action's name from PMSActionNames.
std::string GetPMSActionName(const TPMSAction& action);

/// Largest request document read, in bytes ("[PMS] MaxRequestKB"): it comes from outside.
inline constexpr std::size_t DefaultMaxPMSRequestBytes = 1024 * 1024;

/// The parsed request.
class TPMSInput {
public:
    TPMSInput() { Reset(); }

    /// No action, empty user name and password, language English, mode demo.
    void Reset();
    /// Replaces the action by a new one of that type; none for other numbers.
    void CreateAction(int type);
    /// The action; without one raises EAbort ("Operation aborted").
    TPMSAction& GetAction();
    bool HasAction() const { return Action != nullptr; }
    /// Reads a request text. Raises EPMSException 63 for a text that is not a document we
    /// read (blank, malformed, too large, with an internal DTD subset, nested too deep, or an
    /// office-specific parameter that could change the form application's items), 41, 44,
    /// 47 and 59 as the actions' elements require.
    void Load(const std::string& text);

    std::unique_ptr<TPMSAction> Action;
    /// Decoded from Base64; never logged.
    std::string Password;
    std::string UserName;
    TLanguageId Language = EnglishId;
    std::uint8_t Mode = PMSModeDemo;
    /// The request DTD's path; set by the session before Load.
    std::string DTDPath;
    std::size_t MaxRequestBytes = DefaultMaxPMSRequestBytes;
};

} // namespace eqir
