#pragma once
/// The schema of the form-object classes, built once at start-up and only read afterwards:
/// which classes each form-object class may contain, which remote control classes it may
/// stand for, which control property carries which object property, and which property holds
/// a panel's content. Lists keep the order in which their entries were added.

#include "controls/class_registry.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace eqir {

/// A class named in the schema: its name there and its class record (nullptr while the class
/// is not built into the program).
struct TSchemaClass {
    std::string Name;
    const TClassInfo* Class = nullptr;
};

/// The schema record of one form-object class.
struct To3ClassType {
    std::string ClassName;
    const TClassInfo* Class = nullptr;
    /// The classes it may contain; the menu separator is entered under the name "-".
    std::vector<TSchemaClass> AllowedChildren;
    /// The control classes it may stand for.
    std::vector<TSchemaClass> BindableControls;

    /// Appends an entry; nothing when one of that name is present.
    void AddAllowedChild(std::string name, const TClassInfo* cls);
    void AddBindableControl(std::string name, const TClassInfo* cls);
};

/// One control class's bindings: lines "control property=object property".
struct TControlPropertyBinding {
    std::string ControlClass;
    std::vector<std::string> Lines;
};

/// The property that holds the content of a panel class.
struct TContentProperty {
    std::string PropertyName;
    std::string ClassName;
};

/// Fills the schema from the tables of the program (again, when run again). Classes are
/// resolved by name: form-object classes through the class registry, control classes among
/// the control descriptors. Start-up only, after every form-object class is registered.
void BuildFormObjectSchema();
/// The schema record of a class, created empty on first use.
const To3ClassType& GetClassType(const TClassInfo& cls);
/// The record of a class name (any case) in the schema, or nullptr.
const To3ClassType* FindClassType(std::string_view className);
const std::vector<TControlPropertyBinding>& ControlPropertyBindings();
const std::vector<TContentProperty>& ContentProperties();
/// "Mask", "InputMode", "AllEvents", "MaxLength": the field properties handed to the control.
const std::vector<std::string>& FieldPassProperties();

} // namespace eqir
