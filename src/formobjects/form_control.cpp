/*
 * Defines the class records and behaviour of the control form objects. Each class has a static
 * TClassInfo built once with a factory, and each default constructor hands its own record to a
 * protected constructor, so a subclass can hand in its record instead. Radio buttons keep at most
 * one "true" among their sibling radio buttons; entities write their position among entity
 * siblings and their ID in values mode and take the ID back on reading.
 */
#include "formobjects/form_control.h"

#include "formobjects/published_property.h"
#include "formobjects/xml_element.h"
#include "foundation/xml_simple.h"

namespace eqir {

namespace {

template <class T> TClassInfo::TFactory FactoryOf() {
    // The factory makes a default-constructed T; the class record passed in is ignored.
    return [](const TClassInfo&) { return std::make_unique<T>(); };
}

} // namespace

// ---- To3Control ----

const TClassInfo& To3Control::StaticClass() {
    // ControlName and ControlType are published here through To3Object's own accessors, so every
    // control reaches them by name.
    static const TClassInfo info(
        "To3Control", &To3Object::StaticClass(), FactoryOf<To3Control>(),
        {
            TextProperty<To3Object>("ControlName", &To3Object::GetControlName,
                                    &To3Object::SetControlName),
            TextProperty<To3Object>("ControlType", &To3Object::GetControlType,
                                    &To3Object::SetControlType),
        });
    return info;
}

To3Control::To3Control() : To3Control(StaticClass()) {}
To3Control::To3Control(const TClassInfo& cls) : To3Object(cls) {}

// ---- To3RadioButton ----

const TClassInfo& To3RadioButton::StaticClass() {
    static const TClassInfo info("To3RadioButton", &To3Control::StaticClass(),
                                 FactoryOf<To3RadioButton>());
    return info;
}

To3RadioButton::To3RadioButton() : To3Control(StaticClass()) {}

void To3RadioButton::SetValue(const std::string& text) {
    // The base setter runs first, so Value already holds the new text when it is tested.
    To3Control::SetValue(text);
    if (!Parent || Value != "true")
        return;
    for (int i = 0; i < Parent->GetChildCount(); ++i) {
        auto* sibling = dynamic_cast<To3RadioButton*>(Parent->GetChild(i));
        // Siblings are set through SetValue; their text "false" is not "true", so the calls stop
        // there.
        if (sibling && sibling != this && sibling->GetValue() == "true")
            sibling->SetValue("false");
    }
}

// ---- To3Entity ----

const TClassInfo& To3Entity::StaticClass() {
    static const TClassInfo info("To3Entity", &To3Control::StaticClass(), FactoryOf<To3Entity>());
    return info;
}

To3Entity::To3Entity() : To3Entity(StaticClass()) {}
To3Entity::To3Entity(const TClassInfo& cls) : To3Control(cls) {}

void To3Entity::WriteXml(TXmlElement& element, bool valuesOnly) {
    if (valuesOnly) {
        int sequence = 1; // an entity without parent is the first of its own
        if (Parent) {
            // The count runs up to and including this object and counts only entities: for
            // children [entity, field, entity = this] the sequence is 2.
            sequence = 0;
            for (int i = 0; i < Parent->GetChildCount(); ++i) {
                To3Object* sibling = Parent->GetChild(i);
                if (dynamic_cast<To3Entity*>(sibling))
                    ++sequence;
                if (sibling == this)
                    break;
            }
        }
        element.SetAttribute("sequence", IntToStr(sequence));
        element.SetAttribute("id", IntToStr(ID));
    }
    To3Control::WriteXml(element, valuesOnly);
}

void To3Entity::ReadXml(const TXMLTag& element, bool valuesOnly) {
    To3Control::ReadXml(element, valuesOnly);
    if (!valuesOnly)
        return;
    // Only an integer id replaces ID; a missing or bad attribute keeps the current one.
    if (std::optional<std::int32_t> id = TryStrToInt(element.GetAttribute("id")))
        ID = *id;
}

// ---- To3ControlPanel ----

const TClassInfo& To3ControlPanel::StaticClass() {
    static const TClassInfo info("To3ControlPanel", &To3Control::StaticClass(),
                                 FactoryOf<To3ControlPanel>());
    return info;
}

To3ControlPanel::To3ControlPanel() : To3ControlPanel(StaticClass()) {}
To3ControlPanel::To3ControlPanel(const TClassInfo& cls) : To3Control(cls) {}

std::string To3ControlPanel::GetPanelClassName() const {
    // ClassName comes from the object's own class record, so each subclass panel reports its own
    // name.
    return ClassName();
}

// ---- To3MenuSeparator ----

const TClassInfo& To3MenuSeparator::StaticClass() {
    static const TClassInfo info("To3MenuSeparator", &To3Object::StaticClass(),
                                 FactoryOf<To3MenuSeparator>());
    return info;
}

To3MenuSeparator::To3MenuSeparator() : To3Object(StaticClass()) {}

} // namespace eqir
