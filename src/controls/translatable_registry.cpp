/*
 * Keeps one process-wide sorted list of control class names, each with a single instance created
 * through ClassRegistry, guarded by one mutex. IsTranslatable registers a class the first time it
 * is asked about, then asks that class's instance, either through ITranslatableControl or, for
 * menu items, through a fixed rule. InitTranslatableRegistry must run first; before it, and after
 * DoneTranslatableRegistry, IsTranslatable answers false.
 */
#include "controls/translatable_registry.h"

#include "controls/control_descriptors.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace eqir {

namespace {

struct TEntry {
    std::string Name;
    std::unique_ptr<TComponent> Instance;
};

/// The sorted list of class name -> instance, and whether start-up has been done.
struct TTranslatableRegistry {
    std::mutex Lock;
    bool Started = false;
    // The optional tells "no list" apart from an empty list. FreeTranslatableRegistry resets it,
    // and RegisterLocked creates it again on demand.
    std::optional<std::vector<TEntry>> List;
};

TTranslatableRegistry& Registry() {
    static TTranslatableRegistry registry;
    return registry;
}

/// Binary search of the sorted list; the insert point when absent.
std::pair<int, bool> Find(const std::vector<TEntry>& list, std::string_view name) {
    // The list is ordered by CompareText, so "tbutton" and "TButton" find the same entry; when the
    // name is absent, the index is the point where it would be inserted.
    auto it = std::lower_bound(list.begin(), list.end(), name,
                               [](const TEntry& e, std::string_view n) {
                                   return CompareText(e.Name, n) < 0;
                               });
    const bool found = it != list.end() && CompareText(it->Name, name) == 0;
    return {static_cast<int>(it - list.begin()), found};
}

int RegisterLocked(TTranslatableRegistry& registry, std::string_view className) {
    if (!registry.List) {
        registry.List.emplace();
    }
    auto [index, found] = Find(*registry.List, className);
    if (found) {
        return index;
    }
    // FindClass raises for an unknown name before anything is inserted, so a failed registration
    // leaves the list as it was.
    std::unique_ptr<TComponent> instance = ClassRegistry().FindClass(className).Create();
    // Inserting at the search index keeps the order that Find's binary search relies on; with
    // "TButton" and "TMemo" in the list, "TLabel" goes in at index 1.
    registry.List->insert(registry.List->begin() + index,
                          TEntry{std::string(className), std::move(instance)});
    return index;
}

constexpr std::string_view MenuItemClassName = "TMenuItem";
constexpr std::string_view MenuItemTranslated = "CAPTION HINT";

} // namespace

void InitTranslatableRegistry() {
    RegisterControlClasses();
    TTranslatableRegistry& registry = Registry();
    std::lock_guard guard(registry.Lock);
    // Started is set only after RegisterControlClasses has run, so a question never reaches
    // FindClass before the classes are registered.
    registry.Started = true;
}

void DoneTranslatableRegistry() {
    // The instances are freed first; once Started is false, IsTranslatable answers false without
    // creating new ones.
    FreeTranslatableRegistry();
    TTranslatableRegistry& registry = Registry();
    std::lock_guard guard(registry.Lock);
    registry.Started = false;
}

void CreateTranslatableRegistry() {
    TTranslatableRegistry& registry = Registry();
    std::lock_guard guard(registry.Lock);
    if (!registry.List) {
        registry.List.emplace();
    }
}

int RegisterTranslatableClass(std::string_view className) {
    TTranslatableRegistry& registry = Registry();
    std::lock_guard guard(registry.Lock);
    return RegisterLocked(registry, className);
}

bool IsTranslatable(std::string_view className, std::string_view propertyName) {
    TTranslatableRegistry& registry = Registry();
    const TComponent* instance = nullptr;
    {
        std::lock_guard guard(registry.Lock);
        if (!registry.Started) {
            return false;
        }
        const int index = RegisterLocked(registry, className);
        instance = (*registry.List)[index].Instance.get();
    }
    // Instances never change after creation, so the question itself needs no lock.
    return IsTranslatableInstance(*instance, propertyName);
}

bool IsTranslatableInstance(const TComponent& instance, std::string_view propertyName) {
    if (auto* translatable = dynamic_cast<const ITranslatableControl*>(&instance)) {
        return translatable->IsTranslatedProperty(propertyName);
    }
    // A menu item that lacks the interface is translated only when the property is one of the
    // words in "CAPTION HINT".
    if (instance.ClassType().InheritsFrom(MenuItemClassName)) {
        return MatchesTranslatedRule(TTranslatedRule::PartOfList, MenuItemTranslated,
                                     propertyName);
    }
    return false;
}

void FreeTranslatableRegistry() {
    TTranslatableRegistry& registry = Registry();
    std::lock_guard guard(registry.Lock);
    registry.List.reset();
}

} // namespace eqir
