#pragma once
/// Run-time class names and ancestry, for code that must recognise a class by its name without
/// linking to it.

#include <string_view>

namespace eqir {

/// The name of a class and its parent's record (nullptr at the root).
struct TClassInfo {
    std::string_view ClassName;
    const TClassInfo* ClassParent = nullptr;
};

/// True when the class or one of its ancestors is named exactly `name`; false for nullptr.
inline bool InheritsFromClassName(const TClassInfo* cls, std::string_view name) {
    for (; cls; cls = cls->ClassParent)
        if (cls->ClassName == name)
            return true;
    return false;
}

} // namespace eqir
