#include "app/shared_settings.h"

#include "data/database_setup.h"
#include "foundation/global_string_list.h"
#include "foundation/xml_manager.h"
#include "platform/sysutils.h"

#include <any>
#include <optional>

namespace eqir {

namespace {

// The data layer's name of the demonstration database when none is configured.
constexpr const char* DefaultDemoDatabaseFile = "eVAM_d.fdb";

struct TSharedState {
    std::mutex Mutex;
    TDatabaseAliases Aliases;
    std::string HelpFile;
    TPluginIniWriteHook WriteHook;
};

TSharedState& Shared() {
    static TSharedState state;
    return state;
}

TGlobalStringList& FormTypeCache() {
    static TGlobalStringList* cache = [] {
        auto* list = new TGlobalStringList; // lives until the process ends
        list->SetCaseSensitive(true);       // server paths differ by case
        return list;
    }();
    return *cache;
}

// The cached text of the file, or nullopt when it has not been read yet.
std::optional<std::string> FindCachedFormType(TStringList& list, const std::string& file) {
    const int at = list.IndexOf(file);
    if (at < 0)
        return std::nullopt;
    return std::any_cast<std::string>(list.Objects(at));
}

} // namespace

TDatabaseAliases DatabaseAliases() {
    std::lock_guard lock(Shared().Mutex);
    return Shared().Aliases;
}

void SetDatabaseAliases(TDatabaseAliases aliases) {
    std::lock_guard lock(Shared().Mutex);
    Shared().Aliases = std::move(aliases);
}

bool IsDemoDatabasePath(std::string_view databasePath) {
    if (databasePath.empty())
        return false;
    const std::string demo = DatabaseAliases().Demo;
    return SameText(databasePath, demo) ||
           SameText(databasePath, ResolveDataPath(demo, DefaultDemoDatabaseFile));
}

std::string ProcessHelpFile() {
    std::lock_guard lock(Shared().Mutex);
    return Shared().HelpFile;
}

void SetProcessHelpFile(std::string file) {
    std::lock_guard lock(Shared().Mutex);
    Shared().HelpFile = std::move(file);
}

std::mutex& ConfigWriteLock() {
    static std::mutex lock;
    return lock;
}

void SetPluginIniWriteHook(TPluginIniWriteHook hook) {
    std::lock_guard lock(ConfigWriteLock());
    Shared().WriteHook = std::move(hook);
}

void NotifyPluginIniWrite(const std::string& file, std::string_view key) {
    // The caller holds ConfigWriteLock, which also guards the hook.
    if (Shared().WriteHook)
        Shared().WriteHook(file, key);
}

std::string CachedFormTypeList(const std::string& boXmlFile) {
    TGlobalStringList& cache = FormTypeCache();
    if (auto known =
            cache.Locked([&](TStringList& list) { return FindCachedFormType(list, boXmlFile); }))
        return *known;
    // Read outside the lock; when two sessions read at once the first stored text wins.
    const std::string read = ReadXmlTagText(boXmlFile, "", "formtype");
    return cache.Locked([&](TStringList& list) {
        if (auto known = FindCachedFormType(list, boXmlFile))
            return *known;
        list.AddObject(boXmlFile, read);
        return read;
    });
}

} // namespace eqir
