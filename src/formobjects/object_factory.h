#pragma once
/// Creation of form objects by class name. A form-object class is created by name only when it
/// was registered for creation (abstract bases such as To3Control are known to the class
/// registry as ancestors but are not creatable). Each library registers the classes it builds
/// at start-up; the registry is only read afterwards.

#include "controls/class_registry.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class To3Object;

/// Registers a form-object class for creation by name and in the class registry; registering
/// it again changes nothing. Start-up only.
void RegisterFormObjectClass(const TClassInfo& cls);
/// The class names registered for creation, in registration order.
std::vector<std::string> FormObjectClassNames();
/// True when the class was registered for creation.
bool IsCreatableFormObjectClass(const TClassInfo& cls);

/// The name the class registry is asked for: a name starting with "TE3" (any case) but not
/// with "TE3_" and not "TE3TABSHEET" becomes "Te3_" followed by the name from its fourth
/// character.
std::string RewriteControlClassName(std::string_view className);
/// A new object of the class of that name (any case, after RewriteControlClassName): a
/// creatable form object or any other registered class. nullptr when there is no such class or
/// its construction raises; never raises.
std::unique_ptr<TComponent> CreateObjectByClassName(std::string_view className);
/// CreateObjectByClassName when the object made is a form object; nullptr otherwise.
std::unique_ptr<To3Object> CreateFormObjectByClassName(std::string_view className);
/// The class CreateObjectByClassName makes for that name, or nullptr: one look-up serves many
/// objects of one name.
const TClassInfo* FindCreatableClass(std::string_view className);
/// CreateFormObjectByClassName for a class FindCreatableClass gave.
std::unique_ptr<To3Object> CreateFormObjectOfClass(const TClassInfo& cls);

/// Registers the classes of this library (To3Object, To3Field, To3Collection,
/// To3CollectionPanel, To3Entity, To3CollectionItem, To3RadioButton) in that order.
void RegisterBaseFormObjectClasses();
/// Registers the page, window, states, validation, note and panel classes in the relative order of
/// the full class list: To3Page, To3CountryPanel, To3Form, To3Forms, To3StatesPanel, To3States,
/// To3StatesTemplate, To3StatesList, To3State, To3Pages, To3Notes, To3Note,
/// To3GridColumn, To3GridCollection, To3Row, To3Validation, To3Validations, To3Combobox,
/// To3DBRelation, To3SubSet.
void RegisterPageAndPanelClasses();

/// Registers every creatable form-object class, in this order: To3Object, To3Application,
/// To3Page, To3Field, To3Collection, To3CollectionPanel, To3Entity, To3CollectionItem, To3Fee,
/// To3Fees, To3Document, To3FileEntity, To3DocumentTemplate, To3DocumentCollectionPanel,
/// To3DocumentCollection, To3FileCollectionItem, To3DocumentPanel, To3DocumentCollectionCombo,
/// To3DocumentCollectionPatXML, To3DocumentCollectionComboItem, To3DocumentPreviewButton,
/// To3FeesCollection, To3CountryPanel, To3Form, To3Forms, To3StatesPanel, To3States,
/// To3StatesTemplate, To3StatesList, To3State, To3Pages, To3Notes, To3Note, To3GridColumn,
/// To3GridCollection, To3Row, To3FeeTemplate, To3Validation, To3Validations, To3Combobox,
/// To3DBRelation, To3SubSet, To3RadioButton. Call it before the two partial registrations so
/// the list keeps this order.
void RegisterFormObjectClasses();

} // namespace eqir
