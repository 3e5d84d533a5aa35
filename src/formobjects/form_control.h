#pragma once
/// Form objects that stand for single controls of a form: the control base, radio buttons,
/// entities (a group of controls such as a panel), control panels and the menu separator.

#include "formobjects/form_object.h"

namespace eqir {

/// A form object bound to a remote control by ControlName and ControlType.
class To3Control : public To3Object {
public:
    To3Control();
    static const TClassInfo& StaticClass();

protected:
    explicit To3Control(const TClassInfo& cls);
};

/// A radio button: setting it to "true" clears its sibling radio buttons.
class To3RadioButton : public To3Control {
public:
    To3RadioButton();
    static const TClassInfo& StaticClass();
    void SetValue(const std::string& text) override;
};

/// A group of controls (panel, group box, tab sheet ...). In values mode it writes its
/// position among its parent's entities ("sequence") and its ID.
class To3Entity : public To3Control {
public:
    To3Entity();
    static const TClassInfo& StaticClass();
    void WriteXml(TXmlElement& element, bool valuesOnly) override;
    void ReadXml(const TXMLTag& element, bool valuesOnly) override;

protected:
    explicit To3Entity(const TClassInfo& cls);
};

/// A control that drives the controls of a panel.
class To3ControlPanel : public To3Control {
public:
    To3ControlPanel();
    static const TClassInfo& StaticClass();
    /// The object's class name.
    virtual std::string GetPanelClassName() const;
    /// The name of a control the panel drives, as written; unchanged here.
    std::string ResolveControlName(const std::string& name) const { return name; }

protected:
    explicit To3ControlPanel(const TClassInfo& cls);
};

/// A separator line of a menu; allowed as a child under the name "-".
class To3MenuSeparator : public To3Object {
public:
    To3MenuSeparator();
    static const TClassInfo& StaticClass();
};

} // namespace eqir
