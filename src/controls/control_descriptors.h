#pragma once
/// The control descriptors: one class per remote control type and its family bases, known by
/// name, each answering which of its properties carry user-visible text.

#include "controls/class_registry.h"

#include <string_view>

namespace eqir {

/// What a descriptor answers about its property names.
class ITranslatableControl {
public:
    virtual ~ITranslatableControl() = default;
    /// Whether the property of that name holds user-visible text.
    virtual bool IsTranslatedProperty(std::string_view propertyName) const = 0;
    /// The plain control class of the family the descriptor belongs to.
    virtual const TClassInfo& GetSimpleClassName() const = 0;
};

/// How a family decides on a property name.
enum class TTranslatedRule {
    /// The upper-cased name occurs anywhere in the list ("CAPT" matches "CAPTION HINT").
    PartOfList,
    /// The upper-cased name is one whole blank-separated word of the list.
    WholeName,
    /// Nothing is translatable.
    Never,
};

/// The answer of one rule for a list of upper-case names separated by one blank.
bool MatchesTranslatedRule(TTranslatedRule rule, std::string_view list,
                           std::string_view propertyName);

/// The descriptor class of that name, whether registered or not (the tab control family is
/// defined but never registered); nullptr for a name that is no descriptor.
const TClassInfo* FindDescriptorClass(std::string_view name);

/// Registers the framework's menu and grid-part classes and every descriptor class in the
/// program's start-up order; running it again changes nothing.
void RegisterControlClasses();

} // namespace eqir
