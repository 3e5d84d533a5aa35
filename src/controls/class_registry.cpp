/*
 * Keeps a run-time table of class descriptions, each with a name, a parent, an optional factory
 * and its own properties, where lookups walk the parent chain. The registry maps upper-cased names
 * to descriptions, so name lookups ignore case, and keeps the registration order for listing.
 * Registering a class also registers its ancestors up to TPersistent. Reads take a shared lock and
 * changes an exclusive one. The built-in descriptions are function-local statics made on first
 * use.
 */
#include "controls/class_registry.h"

#include "platform/sysutils.h"

#include <mutex>

namespace eqir {

TClassInfo::TClassInfo(std::string name, const TClassInfo* parent, TFactory create,
                       std::vector<TPropertyInfo> properties)
    : name_(std::move(name)), parent_(parent), create_(std::move(create)),
      properties_(std::move(properties)) {}

std::unique_ptr<TComponent> TClassInfo::Create() const {
    // An empty factory marks an abstract class, such as TPersistent, which is built without one.
    if (!create_) {
        throw Exception("Cannot create an instance of abstract class " + name_);
    }
    return create_(*this);
}

bool TClassInfo::InheritsFrom(std::string_view name) const {
    // Compares names exactly (case-sensitive), unlike the registry's lookups; a class counts as
    // inheriting from itself.
    for (const TClassInfo* c = this; c != nullptr; c = c->parent_) {
        if (c->name_ == name) {
            return true;
        }
    }
    return false;
}

bool TClassInfo::InheritsFrom(const TClassInfo& ancestor) const {
    for (const TClassInfo* c = this; c != nullptr; c = c->parent_) {
        if (c == &ancestor) {
            return true;
        }
    }
    return false;
}

// Searches the class's own properties before each ancestor's, so a derived property hides an
// ancestor's of the same name (compared by SameText).
const TPropertyInfo* TClassInfo::FindProperty(std::string_view name) const {
    for (const TClassInfo* c = this; c != nullptr; c = c->parent_) {
        for (const TPropertyInfo& p : c->properties_) {
            if (SameText(p.Name, name)) {
                return &p;
            }
        }
    }
    return nullptr;
}

namespace {

template <typename T>
TClassInfo::TFactory FactoryOf() {
    // The factory passes the description to the new instance's constructor.
    return [](const TClassInfo& info) { return std::make_unique<T>(info); };
}

} // namespace

const TClassInfo& PersistentClass() {
    static const TClassInfo info("TPersistent", nullptr);
    return info;
}

const TClassInfo& CollectionItemClass() {
    static const TClassInfo info("TCollectionItem", &PersistentClass(), FactoryOf<TComponent>());
    return info;
}

const TClassInfo& ComponentClass() {
    static const TClassInfo info("TComponent", &PersistentClass(), FactoryOf<TComponent>());
    return info;
}

const TClassInfo& CustomFormClass() {
    static const TClassInfo info("TCustomForm", &ComponentClass(), FactoryOf<TComponent>());
    return info;
}

const TClassInfo& CustomFrameClass() {
    static const TClassInfo info("TCustomFrame", &ComponentClass(), FactoryOf<TComponent>());
    return info;
}

void TClassRegistry::RegisterClass(const TClassInfo& classInfo) {
    std::unique_lock guard(lock_);
    // Stops before TPersistent, so that one never enters the table; registering a TCustomForm
    // descendant adds it, then TCustomForm and TComponent unless one was met earlier.
    for (const TClassInfo* c = &classInfo; c != nullptr && c != &PersistentClass();
         c = c->ClassParent()) {
        auto [it, added] = byUpperName_.emplace(UpperCase(c->ClassName()), c);
        // The name taken by another description raises; taken by this one, its ancestors went in
        // with it, so the walk ends.
        if (!added) {
            if (it->second != c) {
                throw Exception("A class named " + c->ClassName() + " already exists");
            }
            break; // its ancestors were registered with it
        }
        order_.push_back(c);
    }
}

void TClassRegistry::RegisterClasses(std::initializer_list<const TClassInfo*> classes) {
    for (const TClassInfo* c : classes) {
        RegisterClass(*c);
    }
}

void TClassRegistry::UnregisterClass(const TClassInfo& classInfo) {
    std::unique_lock guard(lock_);
    auto it = byUpperName_.find(UpperCase(classInfo.ClassName()));
    // Only this very description is removed; its ancestors stay registered.
    if (it == byUpperName_.end() || it->second != &classInfo) {
        return;
    }
    byUpperName_.erase(it);
    // Keeps the remaining entries in registration order.
    std::erase(order_, &classInfo);
}

const TClassInfo* TClassRegistry::GetClass(std::string_view name) const {
    std::shared_lock guard(lock_);
    auto it = byUpperName_.find(UpperCase(name));
    return it == byUpperName_.end() ? nullptr : it->second;
}

const TClassInfo& TClassRegistry::FindClass(std::string_view name) const {
    const TClassInfo* found = GetClass(name);
    if (found == nullptr) {
        // GetClass answers nullptr instead of raising.
        throw EClassNotFound("Class " + std::string(name) + " not found");
    }
    return *found;
}

bool TClassRegistry::InheritsFromName(std::string_view name, std::string_view ancestor) const {
    const TClassInfo* found = GetClass(name);
    return found != nullptr && found->InheritsFrom(ancestor);
}

std::vector<std::string> TClassRegistry::RegisteredNames() const {
    std::shared_lock guard(lock_);
    std::vector<std::string> names;
    names.reserve(order_.size());
    for (const TClassInfo* c : order_) {
        names.push_back(c->ClassName());
    }
    return names;
}

TClassRegistry& ClassRegistry() {
    // One registry for the whole process.
    static TClassRegistry registry;
    return registry;
}

} // namespace eqir
