/*
 * Registers the class info of the validation list and of one validation, whose properties are
 * published by name. A validation writes its fields to the value stream and to XML in the same
 * order, with Level turned into its name text, and reads XML back with Level held to the known
 * range. Destroying a validation while its tree is not going tells the validation list found in
 * that tree that it changed. IsTrueText decides whether a validation's Value counts as fired.
 */
#include "formobjects/validation.h"

#include "formobjects/application.h"
#include "formobjects/published_property.h"
#include "formobjects/xml_element.h"
#include "foundation/xml_simple.h"
#include "multilang/string_value.h"
#include "platform/value_stream.h"

namespace eqir {

namespace {

// Texts of the Level property. WriteToStream, WriteXml and ReadXml reach them only through the
// "Level" property lookups, never through this list directly.
const std::vector<std::string>& LevelNames() {
    static const std::vector<std::string> names = {"vlGreen", "vlYellow", "vlRed"};
    return names;
}

} // namespace

const TClassInfo& To3Validations::StaticClass() {
    // The factory makes an empty list; the list has no published properties of its own.
    static const TClassInfo info(
        "To3Validations", &To3Object::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3Validations>(); });
    return info;
}

To3Validations::To3Validations() : To3Object(StaticClass()) {}

const TClassInfo& To3Validation::StaticClass() {
    // GetPropTextDef and PropOrdinalFromTextDef find these properties by these exact names, so
    // renaming one breaks the text conversion of Level.
    static const TClassInfo info(
        "To3Validation", &To3Object::StaticClass(),
        [](const TClassInfo&) { return std::make_unique<To3Validation>(); },
        {
            TextProperty<To3Validation>("Message", &To3Validation::GetMessage,
                                        &To3Validation::SetMessage),
            EnumProperty<To3Validation>("Level", LevelNames(), &To3Validation::GetLevel,
                                        &To3Validation::SetLevel),
            TextProperty<To3Validation>("PageName", &To3Validation::GetPageName,
                                        &To3Validation::SetPageName),
            TextProperty<To3Validation>("ValidationId", &To3Validation::GetValidationId,
                                        &To3Validation::SetValidationId),
            BoolProperty<To3Validation>("GUIValidation", &To3Validation::GetGUIValidation,
                                        &To3Validation::SetGUIValidation),
        });
    return info;
}

// A new validation has not fired, since IsTrueText("false") is false.
To3Validation::To3Validation() : To3Object(StaticClass()) {
    Value = "false";
}

To3Validation::~To3Validation() {
    // The list is found from the tree's root, which outlives a freed validation; while the
    // whole tree goes the root reference has expired and nobody is told.
    if (TreeIsGoing(this))
        return;
    // GetRoot can give null, for example for an object not yet attached, so the topmost parent
    // reached through Parent stands in for it.
    To3Object* top = GetRoot();
    if (!top) {
        top = Parent;
        while (top && top->GetParent())
            top = top->GetParent();
    }
    if (!top)
        return;
    TObjectRef list = top->FindByClass(To3Validations::StaticClass());
    if (!list) {
        // FindByClass looks for the exact class; a derived list counts as well.
        std::function<To3Object*(To3Object*)> find = [&](To3Object* o) -> To3Object* {
            if (dynamic_cast<To3Validations*>(o))
                return o;
            for (int i = 0; i < o->GetChildCount(); ++i)
                if (To3Object* found = find(o->GetChild(i)))
                    return found;
            return nullptr;
        };
        list = find(top);
    }
    // Only a list that was found and is not this object is notified.
    if (To3Object* validations = list.Get(); validations && validations != this)
        validations->Notify(validations, ncChanged);
}

// Readers of the stream depend on this order: base fields, Message, level name, PageName,
// ValidationId, then the boolean. The level goes as its name, for example "vlYellow", and falls
// back to "vlGreen".
void To3Validation::WriteToStream(TValueWriter& writer) {
    To3Object::WriteToStream(writer);
    WriteStringValue(writer, Message);
    std::string level;
    GetPropTextDef(this, "Level", "vlGreen", level);
    WriteStringValue(writer, level);
    WriteStringValue(writer, PageName);
    WriteStringValue(writer, ValidationId);
    writer.WriteBoolean(GUIValidation);
}

void To3Validation::WriteXml(TXmlElement& element, bool valuesOnly) {
    To3Object::WriteXml(element, valuesOnly);
    element.SetAttribute("message", Message);
    std::string level;
    GetPropTextDef(this, "Level", "vlGreen", level);
    element.SetAttribute("level", level);
    element.SetAttribute("pagename", PageName);
    element.SetAttribute("validationid", ValidationId);
    // Written as BoolToText's text, which ReadXml parses again with TryStrToBool.
    element.SetAttribute("gui-validation", BoolToText(GUIValidation));
}

void To3Validation::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3Object::ReadXml(element, valuesOnly);
    Message = element.GetAttribute("message");
    // A level text that matches no name gives vlGreen through the default.
    Level = static_cast<TValidationLevel>(
        PropOrdinalFromTextDef(this, "Level", element.GetAttribute("level"), vlGreen));
    if (Level < vlGreen || Level > vlRed)
        Level = vlGreen; // a number outside the levels
    PageName = element.GetAttribute("pagename");
    ValidationId = element.GetAttribute("validationid");
    // A missing or unparsable attribute reads as false.
    GUIValidation = TryStrToBool(element.GetAttribute("gui-validation")).value_or(false);
}

// For example "true", "True" and "1" are true; "yes", "0" and " 1" are false.
bool IsTrueText(std::string_view text) {
    return UpperCase(text) == "TRUE" || text == "1";
}

} // namespace eqir
