#pragma once
/// Classes known by name: each class is described once by a TClassInfo (name, parent, how to
/// construct an instance, its properties by name), and the process-wide registry finds a
/// registered class by its name without regard to case. It stands in for the component
/// framework's class registry and virtual constructors.

#include "platform/exception.h"

#include <functional>
#include <initializer_list>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace eqir {

class TClassInfo;
class TComponent;

/// A class name that no registered class carries ("Class %s not found").
class EClassNotFound : public Exception {
    using Exception::Exception;
};

/// The kinds of value a property holds, as far as callers copying properties by name care.
enum class TPropertyKind { Text, Integer, Boolean, Enumeration, Set, Float, Class, Method, Interface };

/// One property of a class, reached by name: reads and writes its value as text.
struct TPropertyInfo {
    std::string Name;
    TPropertyKind Kind = TPropertyKind::Text;
    /// The value names of an enumeration or set property, in ordinal order.
    std::vector<std::string> EnumNames;
    std::function<std::string(const TComponent&)> Get;
    /// Empty for a read-only property.
    std::function<void(TComponent&, std::string_view)> Set;
};

/// The description of one class: its name, its parent class and its virtual constructor.
class TClassInfo {
public:
    using TFactory = std::function<std::unique_ptr<TComponent>(const TClassInfo&)>;

    TClassInfo(std::string name, const TClassInfo* parent, TFactory create = {},
               std::vector<TPropertyInfo> properties = {});

    const std::string& ClassName() const { return name_; }
    const TClassInfo* ClassParent() const { return parent_; }
    /// A new instance through the class's constructor; raises Exception for an abstract class.
    std::unique_ptr<TComponent> Create() const;
    /// True when this class or one of its ancestors is named exactly `name` (case-sensitive).
    bool InheritsFrom(std::string_view name) const;
    bool InheritsFrom(const TClassInfo& ancestor) const;
    /// The property of that name (any case) of this class or its nearest ancestor having one.
    const TPropertyInfo* FindProperty(std::string_view name) const;
    /// The properties of the class itself, without the inherited ones.
    const std::vector<TPropertyInfo>& OwnProperties() const { return properties_; }

private:
    std::string name_;
    const TClassInfo* parent_;
    TFactory create_;
    std::vector<TPropertyInfo> properties_;
};

/// Root of every object created by class name; knows its class.
class TComponent {
public:
    explicit TComponent(const TClassInfo& classInfo) : class_(&classInfo) {}
    virtual ~TComponent() = default;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;

    const TClassInfo& ClassType() const { return *class_; }
    const std::string& ClassName() const { return class_->ClassName(); }

private:
    const TClassInfo* class_;
};

/// The framework's base classes that descriptors and form objects derive from.
const TClassInfo& PersistentClass();
const TClassInfo& CollectionItemClass();
const TClassInfo& ComponentClass();
const TClassInfo& CustomFormClass();
const TClassInfo& CustomFrameClass();

/// Registered classes by name. Class descriptions are not owned: they live for the whole
/// process (static storage of the module that defines them).
class TClassRegistry {
public:
    /// Registers the class and each of its ancestors not registered yet, up to (not
    /// including) the persistent root. Registering a class again has no effect; another class
    /// of a registered name raises Exception "A class named %s already exists".
    void RegisterClass(const TClassInfo& classInfo);
    void RegisterClasses(std::initializer_list<const TClassInfo*> classes);
    void UnregisterClass(const TClassInfo& classInfo);
    /// The registered class of that name (any case), or nullptr.
    const TClassInfo* GetClass(std::string_view name) const;
    /// The registered class of that name; raises EClassNotFound "Class %s not found".
    const TClassInfo& FindClass(std::string_view name) const;
    /// True when `name` is registered and is, or descends from, a class named exactly
    /// `ancestor`; an unknown name is no descendant of anything.
    bool InheritsFromName(std::string_view name, std::string_view ancestor) const;
    /// The registered names in registration order.
    std::vector<std::string> RegisteredNames() const;

private:
    mutable std::shared_mutex lock_;
    std::unordered_map<std::string, const TClassInfo*> byUpperName_;
    std::vector<const TClassInfo*> order_;
};

/// The process-wide registry.
TClassRegistry& ClassRegistry();

} // namespace eqir
