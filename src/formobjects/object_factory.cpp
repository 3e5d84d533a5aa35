/*
 * Keeps the list of form-object classes that may be created by name, beside the general class
 * registry, and makes objects from names. Registering a class adds it to both. A look-up rewrites
 * "TE3..." control names, asks the registry, and refuses any To3Object descendant missing from the
 * creatable list. Creation then calls the class's factory and turns a thrown std::exception into
 * nullptr. One mutex guards the creatable list, which keeps the order in which classes were first
 * registered; the registration sets at the end fix that order.
 */
#include "formobjects/object_factory.h"

#include "formobjects/application.h"
#include "formobjects/document.h"
#include "formobjects/fee.h"
#include "formobjects/note.h"
#include "formobjects/page.h"
#include "formobjects/panels.h"
#include "formobjects/states.h"
#include "formobjects/validation.h"

#include "formobjects/collection.h"
#include "formobjects/field.h"
#include "formobjects/form_control.h"
#include "formobjects/form_object.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <mutex>
#include <vector>

namespace eqir {

namespace {

// Pointers to the static class records, each at most once, in first-registration order, guarded by
// Lock.
struct TCreatableClasses {
    std::mutex Lock;
    std::vector<const TClassInfo*> Classes;
};

TCreatableClasses& Creatable() {
    // A function-local static is built on first use, so registration works whatever order static
    // initialisers run in.
    static TCreatableClasses classes;
    return classes;
}

} // namespace

void RegisterFormObjectClass(const TClassInfo& cls) {
    // The class registry is called before the lock is taken and on every call. Only the creatable
    // list skips repeats.
    ClassRegistry().RegisterClass(cls);
    TCreatableClasses& creatable = Creatable();
    std::lock_guard guard(creatable.Lock);
    // Classes are matched by record address, not by name, so two distinct records with one name
    // would both be listed.
    if (std::find(creatable.Classes.begin(), creatable.Classes.end(), &cls) ==
        creatable.Classes.end())
        creatable.Classes.push_back(&cls);
}

std::vector<std::string> FormObjectClassNames() {
    TCreatableClasses& creatable = Creatable();
    std::lock_guard guard(creatable.Lock);
    // The names are copied while the lock is held, so the caller gets a snapshot.
    std::vector<std::string> names;
    for (const TClassInfo* cls : creatable.Classes)
        names.push_back(cls->ClassName());
    return names;
}

bool IsCreatableFormObjectClass(const TClassInfo& cls) {
    TCreatableClasses& creatable = Creatable();
    std::lock_guard guard(creatable.Lock);
    return std::find(creatable.Classes.begin(), creatable.Classes.end(), &cls) !=
           creatable.Classes.end();
}

// For example, "TE3Edit" becomes "Te3_Edit" and "te3edit" becomes "Te3_edit", because the tail
// keeps its own case. "TE3_Edit" and "te3TabSheet" are returned unchanged.
std::string RewriteControlClassName(std::string_view className) {
    const std::string upper = UpperCase(className);
    if (upper.starts_with("TE3") && !upper.starts_with("TE3_") && upper != "TE3TABSHEET")
        return "Te3_" + std::string(className.substr(3));
    return std::string(className);
}

const TClassInfo* FindCreatableClass(std::string_view className) {
    const TClassInfo* cls = ClassRegistry().GetClass(RewriteControlClassName(className));
    if (!cls)
        return nullptr;
    // A class outside the To3Object tree is returned whenever the registry knows it. A form-object
    // class also needs creatable registration, which keeps the abstract bases out.
    if (cls->InheritsFrom(To3Object::StaticClass()) && !IsCreatableFormObjectClass(*cls))
        return nullptr;
    return cls;
}

namespace {

std::unique_ptr<TComponent> CreateObjectOfClass(const TClassInfo& cls) {
    try {
        return cls.Create();
    } catch (const std::exception&) {
        // Only exceptions derived from std::exception are turned into nullptr here; any other
        // thrown type passes on to the caller.
        return nullptr; // a failing constructor counts as no class
    }
}

} // namespace

std::unique_ptr<TComponent> CreateObjectByClassName(std::string_view className) {
    const TClassInfo* cls = FindCreatableClass(className);
    return cls ? CreateObjectOfClass(*cls) : nullptr;
}

std::unique_ptr<To3Object> CreateFormObjectOfClass(const TClassInfo& cls) {
    std::unique_ptr<TComponent> made = CreateObjectOfClass(cls);
    // An object that is not a To3Object is destroyed with `made` when the function returns
    // nullptr.
    if (!dynamic_cast<To3Object*>(made.get()))
        return nullptr;
    // Ownership moves to the returned pointer only after the type check has passed.
    return std::unique_ptr<To3Object>(static_cast<To3Object*>(made.release()));
}

std::unique_ptr<To3Object> CreateFormObjectByClassName(std::string_view className) {
    const TClassInfo* cls = FindCreatableClass(className);
    return cls ? CreateFormObjectOfClass(*cls) : nullptr;
}

// Repeats are ignored, so calling this after RegisterFormObjectClasses leaves the list's order as
// it was.
void RegisterBaseFormObjectClasses() {
    for (const TClassInfo* cls :
         {&To3Object::StaticClass(), &To3Field::StaticClass(), &To3Collection::StaticClass(),
          &To3CollectionPanel::StaticClass(), &To3Entity::StaticClass(),
          &To3CollectionItem::StaticClass(), &To3RadioButton::StaticClass()})
        RegisterFormObjectClass(*cls);
}

namespace {

// Runs of the full class list that the partial registrations share, in that list's order.
std::vector<const TClassInfo*> StatesNotesAndGridClasses() {
    // The one run that both RegisterPageAndPanelClasses and RegisterFormObjectClasses register, so
    // the two stay in step.
    return {&To3CountryPanel::StaticClass(),   &To3Form::StaticClass(),
            &To3Forms::StaticClass(),          &To3StatesPanel::StaticClass(),
            &To3States::StaticClass(),         &To3StatesTemplate::StaticClass(),
            &To3StatesList::StaticClass(),     &To3State::StaticClass(),
            &To3Pages::StaticClass(),          &To3Notes::StaticClass(),
            &To3Note::StaticClass(),           &To3GridColumn::StaticClass(),
            &To3GridCollection::StaticClass(), &To3Row::StaticClass()};
}

std::vector<const TClassInfo*> ValidationClasses() {
    return {&To3Validation::StaticClass(), &To3Validations::StaticClass(),
            &To3Combobox::StaticClass(), &To3DBRelation::StaticClass(), &To3SubSet::StaticClass()};
}

void RegisterEach(const std::vector<const TClassInfo*>& classes) {
    for (const TClassInfo* cls : classes)
        RegisterFormObjectClass(*cls);
}

} // namespace

// If this runs first, To3Page and these runs come before To3Object in the creatable list. Run
// after the full registration, it adds nothing.
void RegisterPageAndPanelClasses() {
    RegisterFormObjectClass(To3Page::StaticClass());
    RegisterEach(StatesNotesAndGridClasses());
    RegisterEach(ValidationClasses());
}

void RegisterFormObjectClasses() {
    RegisterEach({&To3Object::StaticClass(),
                  &To3Application::StaticClass(),
                  &To3Page::StaticClass(),
                  &To3Field::StaticClass(),
                  &To3Collection::StaticClass(),
                  &To3CollectionPanel::StaticClass(),
                  &To3Entity::StaticClass(),
                  &To3CollectionItem::StaticClass(),
                  &To3Fee::StaticClass(),
                  &To3Fees::StaticClass(),
                  &To3Document::StaticClass(),
                  &To3FileEntity::StaticClass(),
                  &To3DocumentTemplate::StaticClass(),
                  &To3DocumentCollectionPanel::StaticClass(),
                  &To3DocumentCollection::StaticClass(),
                  &To3FileCollectionItem::StaticClass(),
                  &To3DocumentPanel::StaticClass(),
                  &To3DocumentCollectionCombo::StaticClass(),
                  &To3DocumentCollectionPatXML::StaticClass(),
                  &To3DocumentCollectionComboItem::StaticClass(),
                  &To3DocumentPreviewButton::StaticClass(),
                  &To3FeesCollection::StaticClass()});
    // The shared run follows To3FeesCollection. To3FeeTemplate sits between it and the validation
    // run, and To3RadioButton comes last.
    RegisterEach(StatesNotesAndGridClasses());
    RegisterFormObjectClass(To3FeeTemplate::StaticClass());
    RegisterEach(ValidationClasses());
    RegisterFormObjectClass(To3RadioButton::StaticClass());
}

} // namespace eqir
