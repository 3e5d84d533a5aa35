/*
 * Owns the two process-wide TMultiLanguage components and sends TranslateKey through the main one.
 * Each component is owned by a unique_ptr and published through an atomic pointer. Init, Create
 * and Done serialize on lifecycleMutex, while MainMultiLanguage and DBMultiLanguage only load the
 * atomics.
 */
#include "multilang/translation.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace eqir {

namespace {

// Set up and torn down on one thread while no session exists; lookups only read the pointers.
std::mutex lifecycleMutex;
std::unique_ptr<TMultiLanguage> mainComponent;
std::unique_ptr<TMultiLanguage> dbComponent;
std::atomic<TMultiLanguage*> mainPointer{nullptr};
std::atomic<TMultiLanguage*> dbPointer{nullptr};

std::string_view ColumnName(TLanguageId id) {
    // Ids index LanguageNames, and an id out of range raises the same message as a missing column.
    if (id >= LanguageNames.size())
        throw ELangException("Language \"" + std::to_string(id) + "\" does not exist.");
    return LanguageNames[id];
}

void Release(std::unique_ptr<TMultiLanguage>& component, std::atomic<TMultiLanguage*>& pointer) {
    if (!component)
        return;
    // The pointer is cleared first so that new callers see nullptr. The exclusive lock then waits
    // for lookups holding the registry lock shared before the file is removed and the component
    // freed.
    pointer = nullptr;
    {
        std::unique_lock lock(LangSession().Mutex());
        LangSession().RemoveFile(component->FileName());
    }
    component.reset();
}

} // namespace

void InitMultiLanguage() {
    std::lock_guard lock(lifecycleMutex);
    // A second call keeps the existing component.
    if (mainComponent)
        return;
    auto component = std::make_unique<TMultiLanguage>();
    component->AllFind = true;
    component->LangMainName = std::string(LanguageNames[MainLanguageId]);
    mainComponent = std::move(component);
    mainPointer = mainComponent.get();
}

void DoneMultiLanguage() {
    std::lock_guard lock(lifecycleMutex);
    Release(mainComponent, mainPointer);
    Release(dbComponent, dbPointer);
}

TMultiLanguage* MainMultiLanguage() {
    return mainPointer.load();
}

TMultiLanguage* DBMultiLanguage() {
    return dbPointer.load();
}

TMultiLanguage& CreateDBMultiLanguage() {
    std::lock_guard lock(lifecycleMutex);
    // The component is created once, with no file and no main column chosen; later calls return
    // the same object.
    if (!dbComponent) {
        dbComponent = std::make_unique<TMultiLanguage>();
        dbComponent->AllFind = true;
        dbPointer = dbComponent.get();
    }
    return *dbComponent;
}

void TranslateKey(const std::string& key, const std::string& def, TLanguageId fromId,
                  TLanguageId toId, std::string& result) {
    result = TranslateKey(key, def, fromId, toId);
}

std::string TranslateKey(const std::string& key, const std::string& def, TLanguageId fromId,
                         TLanguageId toId) {
    const TMultiLanguage* component = MainMultiLanguage();
    if (!component)
        return def;
    std::uint8_t notFound = 1;
    // ColumnName can throw before any lookup is made.
    std::string result =
        component->TranslateByNames(key, def, ColumnName(fromId), ColumnName(toId), &notFound);
    // Only 1 is marked; results reported as 0 or 2 pass through unchanged.
    if (notFound == 1)
        result = MarkUntranslated(result);
    // This check runs after marking, so it also sees a text that MarkUntranslated produced.
    if (result == "_-")
        result = "-"; // a lone dash stays a dash
    return result;
}

} // namespace eqir
