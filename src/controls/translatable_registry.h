#pragma once
/// The process-wide answer to "does this property of this control class hold user-visible
/// text": one shared descriptor instance per class name, asked through ITranslatableControl.

#include "controls/class_registry.h"

#include <string_view>

namespace eqir {

/// Start-up of the registry: registers the control classes and allows questions.
void InitTranslatableRegistry();
/// End of the registry: frees the instances; later questions answer false.
void DoneTranslatableRegistry();

/// Creates the empty list when there is none.
void CreateTranslatableRegistry();
/// The index of the entry of that class name (any case), creating the class's one instance
/// when there is none; raises EClassNotFound for a class name nobody registered.
int RegisterTranslatableClass(std::string_view className);
/// Whether the property of the control class holds user-visible text; false before start-up.
bool IsTranslatable(std::string_view className, std::string_view propertyName);
/// The instance's own answer; a menu item without the interface translates its caption and hint.
bool IsTranslatableInstance(const TComponent& instance, std::string_view propertyName);
/// Frees every instance and the list.
void FreeTranslatableRegistry();

} // namespace eqir
