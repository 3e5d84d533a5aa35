#pragma once
/// The settings state that all sessions share: the database aliases and the help file that
/// every settings load refreshes, the lock under which settings files are written, and the
/// cache of the form types' "_bo.xml" codes. Each value is read and written whole under its
/// own lock, so a load in one session never shows another a half-changed value.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace eqir {

class TVersionInfo;

/// The production and demonstration database aliases ([Location] "DataBaseProduction" and
/// "DataBaseDemo"), changed together.
struct TDatabaseAliases {
    std::string Production = "eVAM";
    std::string Demo = "eVAM_d";
};

/// The data layer's file names of the two databases when no alias is configured.
inline constexpr const char* ProductionDatabaseFile = "eVAM.fdb";
inline constexpr const char* DemoDatabaseFile = "eVAM_d.fdb";

/// The aliases of the last settings load; the built-in names before the first.
TDatabaseAliases DatabaseAliases();
void SetDatabaseAliases(TDatabaseAliases aliases);
/// True when `databasePath` names the demonstration database: it equals the demo alias, as
/// written or as the data layer resolves it, without regard to case.
bool IsDemoDatabasePath(std::string_view databasePath);
/// The same for the production database.
bool IsProductionDatabasePath(std::string_view databasePath);

/// The help file of the last settings load.
std::string ProcessHelpFile();
void SetProcessHelpFile(std::string file);

/// Held while a settings file is written: the configuration file and the form types' own ini
/// files. Never held while calling out, so it nests with no other lock.
std::mutex& ConfigWriteLock();

/// Called under ConfigWriteLock just before each write to a form type's ini file (file and
/// key); empty to remove. Lets a test watch that writes take turns.
using TPluginIniWriteHook = std::function<void(const std::string& file, std::string_view key)>;
void SetPluginIniWriteHook(TPluginIniWriteHook hook);
/// Runs the hook, when one is set. The caller holds ConfigWriteLock.
void NotifyPluginIniWrite(const std::string& file, std::string_view key);

/// The "formtype" attribute of the root element of `boXmlFile`, read at the first request
/// for that file and answered from the cache afterwards for the whole process (a changed file
/// is seen after a restart). A missing or unreadable file gives and caches the empty text.
std::string CachedFormTypeList(const std::string& boXmlFile);

/// The version text of a version block: its "FileVersion" string, and for a debug build "." and
/// the low 32 bits of the product version followed by "SpecialBuild"; empty when not Valid.
std::string VersionText(const TVersionInfo& info);
/// VersionText of a program file, kept per file and read again only when the file changes
/// (size, time or file identity); empty for a missing file.
std::string ProgramFileVersion(const std::string& exeName);

} // namespace eqir
