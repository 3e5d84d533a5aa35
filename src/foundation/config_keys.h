#pragma once
/// The keys of the main configuration and of each user's settings: one typed table (section,
/// key, type, range, default) that every read of the main configuration consults, that the
/// start's check holds the file against, and that doc/configuration.md is held against.
///
/// A key's value that its type or range refuses reads as missing to every reader of the main
/// configuration (TIniFile and IniReadString alike), so each reader takes its default, and the
/// start names the value. A new key is one row of ConfigKeys() in config_keys.cpp plus its
/// row in doc/configuration.md.

#include <climits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

/// How a key's value is read.
enum class TConfigType {
    Text,    ///< any text
    Integer, ///< a whole number (decimal, "$" or "0x" hex) within [Min, Max]
    Decimal, ///< a number, decimals allowed, within [Min, Max]
    Switch,  ///< 0 or 1
    Port,    ///< a listener's TCP port, 0 to 65535 (0: the system picks); else the start stops
};

/// Which settings a key belongs to.
enum class TConfigFile {
    Main, ///< config/eqir3-server.conf
    User, ///< a user's settings kept in the database ([Common]); some fall back to [General]
};

/// One key. Key "*" stands for every key of its section (names given at run time).
struct TConfigKey {
    TConfigFile File;
    const char* Section;
    const char* Key;
    TConfigType Type;
    const char* Default; ///< "" when the reader computes it (the reference says how)
    long long Min = INT_MIN;
    long long Max = INT_MAX;
    bool Clamped = false; ///< its reader takes the nearest bound for a number out of range
};

/// Every key, main configuration first.
std::span<const TConfigKey> ConfigKeys();
/// The sections of the main configuration read whole (their "name=value" lines).
std::span<const char* const> WholeConfigSections();

/// The key of the main configuration, or nullptr when the table does not know it.
const TConfigKey* FindConfigKey(std::string_view section, std::string_view key);
/// True when `value` is one the key's type and range take.
bool ConfigValueUsable(const TConfigKey& key, std::string_view value);

/// The check every read of the main configuration passes (installed by config.cpp): false,
/// the value reads as missing. A port passes: the start's check stops on a bad one.
bool MainConfigurationValueUsable(const std::string& file, std::string_view section,
                                  std::string_view key, std::string_view value);

/// A value or key of the main configuration the start names.
struct TConfigProblem {
    std::string Text;
    bool StopsStart = false; ///< a listener's port the server cannot use
};

/// Holds the file against the table: values their key refuses, keys no reader knows in the
/// known sections. Empty when all is well or the file is missing.
std::vector<TConfigProblem> CheckConfiguration(const std::string& confFile);

} // namespace eqir
