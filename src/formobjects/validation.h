#pragma once
/// The results of a form's validation rules, listed per page in the validation pane. A
/// validation has fired when its Value is a true text.

#include "formobjects/form_object.h"
#include "multilang/validation_level.h"

namespace eqir {

/// The list of a form's validation results; told (code 4) when one of them is destroyed.
class To3Validations : public To3Object {
public:
    To3Validations();
    static const TClassInfo& StaticClass();
};

/// One validation result: a message of a level for a page; Value "false" when new.
class To3Validation : public To3Object {
public:
    To3Validation();
    ~To3Validation() override;
    static const TClassInfo& StaticClass();

    const std::string& GetMessage() const { return Message; }
    TValidationLevel GetLevel() const { return Level; }
    const std::string& GetPageName() const { return PageName; }
    const std::string& GetValidationId() const { return ValidationId; }
    bool GetGUIValidation() const { return GUIValidation; }
    void SetMessage(const std::string& text) { Message = text; }
    void SetLevel(TValidationLevel level) { Level = level; }
    void SetPageName(const std::string& text) { PageName = text; }
    void SetValidationId(const std::string& text) { ValidationId = text; }
    void SetGUIValidation(bool flag) { GUIValidation = flag; }

    void WriteToStream(TValueWriter& writer) override;
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    std::string Message;
    TValidationLevel Level = vlGreen;
    std::string PageName;
    std::string ValidationId;
    bool GUIValidation = false;
};

/// True for "TRUE" in any case and for "1".
bool IsTrueText(std::string_view text);

} // namespace eqir
