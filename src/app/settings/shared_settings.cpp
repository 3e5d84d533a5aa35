/*
 * Holds the settings state that outlives any one session. A function-local TSharedState carries
 * the database aliases and the help file, each read or replaced whole under its Mutex. Its
 * plugin-ini write hook is set and run under ConfigWriteLock instead. Beside it sit two caches:
 * the "formtype" texts of "_bo.xml" files in a global string list that lasts for the process, and
 * program version texts keyed by path and checked against the file's stat stamp. A settings load
 * writes the aliases and help file through the setters, and the database-path checks take a fresh
 * copy of the aliases on each call.
 */
#include "app/settings/shared_settings.h"

#include "data/database_setup.h"
#include "foundation/global_string_list.h"
#include "foundation/version_info.h"
#include "foundation/xml_manager.h"
#include "platform/sysutils.h"

#include <any>
#include <map>
#include <optional>
#include <sys/stat.h>

namespace eqir {

namespace {

// Mutex guards only Aliases and HelpFile; WriteHook is read and replaced under ConfigWriteLock, so
// this mutex does not order it against ini writers.
struct TSharedState {
    std::mutex Mutex;
    TDatabaseAliases Aliases;
    std::string HelpFile;
    TPluginIniWriteHook WriteHook;
};

// A function-local static is built on the first call, so no other translation unit can reach it
// before it is initialised.
TSharedState& Shared() {
    static TSharedState state;
    return state;
}

TGlobalStringList& FormTypeCache() {
    static TGlobalStringList* cache = [] {
        // Never deleted, so the cache stays usable even by code that runs while other statics are
        // being destroyed.
        auto* list = new TGlobalStringList; // lives until the process ends
        list->SetCaseSensitive(true);       // server paths differ by case
        return list;
    }();
    return *cache;
}

// The cached text of the file, or nullopt when it has not been read yet.
std::optional<std::string> FindCachedFormType(TStringList& list, const std::string& file) {
    // IndexOf honours the case-sensitive setting, so "/a/B_bo.xml" and "/a/b_bo.xml" are separate
    // entries.
    const int at = list.IndexOf(file);
    if (at < 0)
        return std::nullopt;
    // any_cast throws std::bad_any_cast unless the stored object is a std::string;
    // CachedFormTypeList stores nothing else.
    return std::any_cast<std::string>(list.Objects(at));
}

// What identifies one state of a file: a replaced or rewritten program differs in one of them.
struct TFileStamp {
    dev_t Device = 0;
    ino_t Inode = 0;
    off_t Size = 0;
    timespec Modified{};
    // Every field has to match, so a copy over the same path (new inode) or an in-place rewrite
    // (new size or time) both count as a new file.
    bool operator==(const TFileStamp& other) const {
        return Device == other.Device && Inode == other.Inode && Size == other.Size &&
               Modified.tv_sec == other.Modified.tv_sec &&
               Modified.tv_nsec == other.Modified.tv_nsec;
    }
};

// stat follows symbolic links, so the stamp describes the target file; any stat failure, such as a
// missing file, gives nullopt.
std::optional<TFileStamp> StampOf(const std::string& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        return std::nullopt;
    return TFileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim};
}

} // namespace

std::string VersionText(const TVersionInfo& info) {
    if (!info.Valid())
        return {};
    std::string version = info.GetVersionString("FileVersion");
    const TFixedFileInfo* fixed = info.GetFixedFileInfo();
    if (fixed && (fixed->FileFlags & VS_FF_DEBUG))
        version += "." + std::to_string(fixed->ProductVersionLS) + info.GetSpecialBuild();
    return version;
}

std::string ProgramFileVersion(const std::string& exeName) {
    struct TKnown {
        TFileStamp Stamp;
        std::string Version;
    };
    static std::mutex mutex;
    static std::map<std::string, TKnown> known;
    // The stamp is taken before the version is read, so a file changed during the read gets a
    // different stamp on the next call and is read again.
    const std::optional<TFileStamp> stamp = StampOf(exeName);
    if (!stamp)
        return {};
    {
        std::lock_guard lock(mutex);
        const auto at = known.find(exeName);
        if (at != known.end() && at->second.Stamp == *stamp)
            return at->second.Version;
    }
    // The lock is not held while the file is read. Two threads may then read the same file at
    // once, and the later store replaces the earlier one.
    std::string version = VersionText(TVersionInfo(exeName));
    std::lock_guard lock(mutex);
    known[exeName] = {*stamp, version};
    return version;
}

TDatabaseAliases DatabaseAliases() {
    std::lock_guard lock(Shared().Mutex);
    // A copy is returned, so callers never see the two aliases from different loads.
    return Shared().Aliases;
}

void SetDatabaseAliases(TDatabaseAliases aliases) {
    std::lock_guard lock(Shared().Mutex);
    Shared().Aliases = std::move(aliases);
}

namespace {

bool NamesDatabase(std::string_view databasePath, const std::string& alias, const char* file) {
    // An empty path never matches. Otherwise it matches the alias itself, or the path the data
    // layer resolves for it, both compared without regard to case.
    return !databasePath.empty() &&
           (SameText(databasePath, alias) || SameText(databasePath, ResolveDataPath(alias, file)));
}

} // namespace

bool IsDemoDatabasePath(std::string_view databasePath) {
    return NamesDatabase(databasePath, DatabaseAliases().Demo, DemoDatabaseFile);
}

bool IsProductionDatabasePath(std::string_view databasePath) {
    return NamesDatabase(databasePath, DatabaseAliases().Production, ProductionDatabaseFile);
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
