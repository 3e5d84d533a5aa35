#pragma once
/// Published properties of the form-object classes: helpers that build a class's property
/// table from its getters and setters, and the readers that take a property by name with a
/// fallback instead of an error. Booleans read as "true"/"false", enumerations as their names.

#include "controls/class_registry.h"
#include "platform/sysutils.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

/// A text property; without a setter it is read-only.
template <class T, class R>
TPropertyInfo TextProperty(std::string name, R (T::*get)() const,
                           void (T::*set)(const std::string&) = nullptr) {
    TPropertyInfo p;
    p.Name = std::move(name);
    p.Kind = TPropertyKind::Text;
    p.Get = [get](const TComponent& c) { return std::string((static_cast<const T&>(c).*get)()); };
    if (set)
        p.Set = [set](TComponent& c, std::string_view v) {
            (static_cast<T&>(c).*set)(std::string(v));
        };
    return p;
}

/// A Boolean property; set from "true"/"false" in any case or a number.
template <class T>
TPropertyInfo BoolProperty(std::string name, bool (T::*get)() const,
                           void (T::*set)(bool) = nullptr) {
    TPropertyInfo p;
    p.Name = std::move(name);
    p.Kind = TPropertyKind::Boolean;
    p.EnumNames = {"False", "True"};
    p.Get = [get](const TComponent& c) {
        return std::string((static_cast<const T&>(c).*get)() ? "true" : "false");
    };
    if (set)
        p.Set = [set](TComponent& c, std::string_view v) {
            (static_cast<T&>(c).*set)(StrToBool(v));
        };
    return p;
}

/// An integer property; setting a text that is no integer raises EConvertError.
template <class T>
TPropertyInfo IntProperty(std::string name, int (T::*get)() const, void (T::*set)(int) = nullptr) {
    TPropertyInfo p;
    p.Name = std::move(name);
    p.Kind = TPropertyKind::Integer;
    p.Get = [get](const TComponent& c) { return IntToStr((static_cast<const T&>(c).*get)()); };
    if (set)
        p.Set = [set](TComponent& c, std::string_view v) {
            (static_cast<T&>(c).*set)(StrToInt(v));
        };
    return p;
}

/// The ordinal of an enumeration value name (any case) or of an integer text; -1 when neither.
int EnumOrdinalFromText(const std::vector<std::string>& names, std::string_view text);

/// An enumeration property of `names` (in ordinal order): read as the value's name, set from
/// a name (any case) or an ordinal; anything else raises EConvertError.
template <class T, class E>
TPropertyInfo EnumProperty(std::string name, std::vector<std::string> names, E (T::*get)() const,
                           void (T::*set)(E) = nullptr) {
    TPropertyInfo p;
    p.Name = std::move(name);
    p.Kind = TPropertyKind::Enumeration;
    p.EnumNames = std::move(names);
    p.Get = [get, names = p.EnumNames](const TComponent& c) {
        const int ordinal = static_cast<int>((static_cast<const T&>(c).*get)());
        return ordinal >= 0 && ordinal < static_cast<int>(names.size())
                   ? names[static_cast<std::size_t>(ordinal)]
                   : IntToStr(ordinal);
    };
    if (set)
        p.Set = [set, names = p.EnumNames](TComponent& c, std::string_view v) {
            const int ordinal = EnumOrdinalFromText(names, v);
            if (ordinal < 0 || ordinal >= static_cast<int>(names.size()))
                throw EConvertError("Invalid property value: " + std::string(v));
            (static_cast<T&>(c).*set)(static_cast<E>(ordinal));
        };
    return p;
}

/// The published property of that name (any case) of the object's class, or nullptr.
const TPropertyInfo* FindPublishedProperty(const TComponent* object, std::string_view name);

/// True and the property's text when the object has a published property of that name and
/// reading it does not raise; false otherwise.
bool TryGetPropText(const TComponent* object, std::string_view propName, std::string& text);
/// TryGetPropText, with `def` when it fails.
void GetPropTextDef(const TComponent* object, std::string_view propName, std::string_view def,
                    std::string& text);
/// When the object has the property: an integer text gives that integer, otherwise the ordinal
/// of the value name (any case) in the property's type. True only when a value at or above 0
/// was found; any error gives false.
bool TryPropOrdinalFromText(const TComponent* object, std::string_view propName,
                            std::string_view text, int& value);
/// TryPropOrdinalFromText returning `def` on failure.
int PropOrdinalFromTextDef(const TComponent* object, std::string_view propName,
                           std::string_view text, int def);

} // namespace eqir
