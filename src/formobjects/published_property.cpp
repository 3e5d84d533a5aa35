/*
 * Reads published properties of a component by name, returning a fallback or false instead of
 * raising. Property lookup goes through the class's property table, and text is turned into an
 * enumeration ordinal with EnumOrdinalFromText.
 */
#include "formobjects/published_property.h"

namespace eqir {

int EnumOrdinalFromText(const std::vector<std::string>& names, std::string_view text) {
    // An integer text is returned as it stands, even when it is negative or beyond the list of
    // names, so "7" gives 7 for a three-name list.
    if (std::optional<std::int32_t> number = TryStrToInt(text))
        return *number;
    // The first name that matches in any case wins; for {"False", "True"}, "true" gives 1.
    for (std::size_t i = 0; i < names.size(); ++i)
        if (SameText(names[i], text))
            return static_cast<int>(i);
    return -1;
}

const TPropertyInfo* FindPublishedProperty(const TComponent* object, std::string_view name) {
    return object ? object->ClassType().FindProperty(name) : nullptr;
}

bool TryGetPropText(const TComponent* object, std::string_view propName, std::string& text) {
    const TPropertyInfo* prop = FindPublishedProperty(object, propName);
    if (!prop || !prop->Get)
        return false;
    // Only Exception is caught; other exception types reach the caller.
    try {
        text = prop->Get(*object);
        return true;
    } catch (const Exception&) {
        return false; // an unreadable property counts as a missing one
    }
}

void GetPropTextDef(const TComponent* object, std::string_view propName, std::string_view def,
                    std::string& text) {
    if (!TryGetPropText(object, propName, text))
        text = def;
}

bool TryPropOrdinalFromText(const TComponent* object, std::string_view propName,
                            std::string_view text, int& value) {
    const TPropertyInfo* prop = FindPublishedProperty(object, propName);
    if (!prop)
        return false;
    const int ordinal = EnumOrdinalFromText(prop->EnumNames, text);
    // A negative integer text, such as "-1", is rejected here like an unknown name.
    if (ordinal < 0)
        return false;
    value = ordinal;
    return true;
}

int PropOrdinalFromTextDef(const TComponent* object, std::string_view propName,
                           std::string_view text, int def) {
    // value starts as def, so it already holds the fallback when the lookup fails.
    int value = def;
    return TryPropOrdinalFromText(object, propName, text, value) ? value : def;
}

} // namespace eqir
