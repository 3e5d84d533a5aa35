/*
 * Holds the table of every configuration key the server reads, with its file, section, type,
 * default and bounds, and answers questions about it: finding a key in a section, judging whether
 * a value suits a key, and checking a whole main configuration file. MainConfigurationValueUsable
 * is installed as the ini readers' value check at program start and judges only values of the main
 * configuration file. CheckConfiguration reads that file as written and reports, per section and
 * key, unknown keys in fully listed sections and refused values. Describe and UsedInstead word
 * what was expected and what the readers take instead.
 */
#include "foundation/config_keys.h"

#include "foundation/config.h"
#include "foundation/secret_mask.h"
#include "platform/ini_file.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <sstream>

namespace eqir {

namespace {

// The upper bound meaning "none": Describe words a key whose Max reaches it as "at least Min", and
// the number makers default to it.
constexpr long long NoMax = INT_MAX;

// Each maker fills one table entry; fields not given, such as Min, Max and Clamped, take
// TConfigKey's member defaults or zero.
constexpr TConfigKey ConfText(const char* section, const char* key, const char* def = "") {
    // Any string is usable for text, so its bounds play no part.
    return {TConfigFile::Main, section, key, TConfigType::Text, def};
}
// Without bounds given, a number from 0 up is accepted, which Describe words as "a whole number of
// at least 0".
constexpr TConfigKey ConfNumber(const char* section, const char* key, const char* def,
                                long long min = 0, long long max = INT_MAX) {
    return {TConfigFile::Main, section, key, TConfigType::Integer, def, min, max};
}
// A number whose reader itself takes the nearest bound for one out of range.
constexpr TConfigKey ConfClamped(const char* section, const char* key, const char* def,
                                 long long min, long long max) {
    return {TConfigFile::Main, section, key, TConfigType::Integer, def, min, max, true};
}
// Minutes or days whose reader takes any number: "no bound" (0) below 0, the most above it.
constexpr TConfigKey ConfDecimal(const char* section, const char* key, const char* def) {
    // Example: PreLoginIdleMinutes=99999999 is above 10000000, so UsedInstead reports 10000000; -5
    // is below 0, so it reports 0.
    return {TConfigFile::Main, section, key, TConfigType::Decimal, def, 0, 10000000, true};
}
// Switches accept only 0 and 1, parsed as whole numbers by ConfigValueUsable.
constexpr TConfigKey ConfSwitch(const char* section, const char* key, const char* def) {
    return {TConfigFile::Main, section, key, TConfigType::Switch, def, 0, 1};
}
// Every port lies in [General]; 0 is in range and accepted, and a value outside 0 to 65535 is
// reported as keeping the server from starting.
constexpr TConfigKey ConfPort(const char* key, const char* def) {
    return {TConfigFile::Main, "General", key, TConfigType::Port, def, 0, 65535};
}
// Entries for each user's settings file; FindConfigKey and KeysListed look only at main-file
// entries, so these never match a key of the main configuration.
constexpr TConfigKey UserKey(const char* key, TConfigType type, const char* def = "") {
    // A switch user key gets the range 0 to 1, every other user key 0 up to INT_MAX.
    return {
        TConfigFile::User, "Common", key, type, def, 0, type == TConfigType::Switch ? 1 : INT_MAX};
}

// Shorthands that keep the user-key lines of the table short.
constexpr TConfigType TextType = TConfigType::Text;
constexpr TConfigType SwitchType = TConfigType::Switch;

// Defaults are the ones the readers apply; "" where a reader computes its own (the reference
// says how). Keys in alphabetical order per section, as in doc/configuration.md.
constexpr TConfigKey ConfigKeyTable[] = {
    // [General]
    ConfNumber("General", "AppStopTimeout", "10"),
    ConfNumber("General", "BlockSize", "10000", 1),
    ConfText("General", "BoundPortsFile"),
    ConfText("General", "CDR_URL"),
    ConfSwitch("General", "CertificateVisible", "0"),
    ConfNumber("General", "CertType", "0"),
    ConfText("General", "CorbaAdminPeers"),
    ConfClamped("General", "CorbaIdleSeconds", "120", 1, NoMax),
    ConfClamped("General", "CorbaMaxConnections", "", 0, NoMax),
    ConfClamped("General", "CorbaMaxConnectionsPerAddress", "256", 0, NoMax),
    ConfPort("CorbaPort", "11000"),
    ConfText("General", "CountryCode"),
    ConfText("General", "CountryRules"),
    ConfSwitch("General", "CreateUpdate", "0"),
    ConfNumber("General", "DBChunkSize", "262144", 1),
    ConfNumber("General", "DEBUGexpiredDate", "30"),
    ConfNumber("General", "DebugMode", "1"),
    ConfSwitch("General", "DisableCORBA", "1"),
    ConfSwitch("General", "DisableWebServer", ""),
    ConfText("General", "EnrolWebsite"),
    ConfText("General", "FormBuild"),
    ConfSwitch("General", "FullLanguage", "0"),
    ConfNumber("General", "GetStatusTimeOut", "5"),
    ConfText("General", "GRUWebsite"),
    ConfText("General", "HTTP Version", "1.1"),
    ConfNumber("General", "HttpBodyBytesPerSecond", "1024"),
    ConfClamped("General", "HttpBodySeconds", "20", 0, NoMax),
    ConfClamped("General", "HttpHeadSeconds", "20", 0, NoMax),
    ConfClamped("General", "HttpIdleSeconds", "120", 1, NoMax),
    ConfClamped("General", "HttpMaxBodyBeforeLoginKB", "64", 0, NoMax),
    ConfNumber("General", "HttpMaxBodyMB", "256", 1, 1 << 20),
    ConfClamped("General", "HttpMaxConnections", "", 0, NoMax),
    ConfClamped("General", "HttpMaxConnectionsPerAddress", "256", 0, NoMax),
    ConfText("General", "IPAddress"),
    ConfSwitch("General", "KeepAlive", "1"),
    ConfNumber("General", "KeyUsageSign", "64"),
    ConfNumber("General", "KeyUsageSSL", "128"),
    ConfText("General", "Languages", "en,pt,es,de,fr"),
    ConfText("General", "LegacyCodePage", "WINDOWS-1252"),
    ConfNumber("General", "LoginPauseSeconds", "60"),
    ConfText("General", "LogrotateDir", "/etc/logrotate.d"),
    ConfNumber("General", "MaxPreLoginSessions", ""),
    ConfNumber("General", "MaxPreLoginSessionsPerAddress", ""),
    ConfNumber("General", "MaxSessions", "1000"),
    ConfSwitch("General", "OpenLanguageFM", "0"),
    ConfText("General", "PKCS11LibraryName", "id2cbox.dll"),
    ConfSwitch("General", "PMSSSLOnly", "0"),
    ConfDecimal("General", "PreLoginIdleMinutes", "30"),
    ConfDecimal("General", "PreLoginMaxMinutes", "240"),
    ConfDecimal("General", "PreLoginMinSeconds", "60"),
    ConfDecimal("General", "PreLoginReconnects", "10"),
    ConfDecimal("General", "PreLoginRetrySeconds", "2"),
    ConfText("General", "ProxyNtlmDomain"),
    ConfText("General", "ProxyNtlmV1", "0"),
    ConfText("General", "ProxyPassword"),
    ConfNumber("General", "ProxyPort", "", 1, 65535),
    ConfSwitch("General", "ProxyResolveHost", "1"),
    ConfText("General", "ProxyServer"),
    ConfText("General", "ProxyUser"),
    ConfClamped("General", "ReceiptReserveKB", "16384", 0, 1048576),
    ConfNumber("General", "RecursiveCount", "10"),
    ConfNumber("General", "RecursiveTimeOut", "5"),
    ConfText("General", "ReleasedServers"),
    ConfSwitch("General", "RememberLastUsed", "1"),
    ConfNumber("General", "RenderTimeoutSeconds", "600", 1),
    ConfNumber("General", "RetryConnect", "5"),
    ConfText("General", "SecretNames", "PASSWORD,PWD,PIN,SECRET,CONFIRM,VERIFICATION"),
    ConfSwitch("General", "ServerSend", "1"),
    ConfText("General", "ServiceDisplayName"),
    ConfText("General", "ServiceName"),
    ConfDecimal("General", "SessionIdleMinutes", "720"),
    ConfDecimal("General", "SessionLogDays", "30"),
    ConfClamped("General", "SettleRetrySeconds", "60", 1, 3600),
    ConfSwitch("General", "ShowExportImport", "0"),
    ConfSwitch("General", "ShowWarningBeforeSend", "1"),
    ConfSwitch("General", "SignImmediately", "0"),
    ConfPort("SOAPPort", "21000"),
    ConfClamped("General", "SOAPWorkers", "64", 1, NoMax),
    ConfText("General", "software-version additional"),
    ConfSwitch("General", "SoftwareSecurity", "1"),
    ConfSwitch("General", "SSL", "1"),
    ConfText("General", "SSL Version"),
    ConfSwitch("General", "SSLVerify", "1"),
    ConfText("General", "Systemctl", "/bin/systemctl"),
    ConfText("General", "SystemdUnitDir", "/etc/systemd/system"),
    ConfText("General", "Time stamp"),
    ConfText("General", "TLSMinVersion", "TLSv1.2"),
    ConfText("General", "TrustedPeers"),
    ConfSwitch("General", "WarnUserRefExist", "1"),
    ConfPort("WebPort", "80"),
    // [Location]
    ConfText("Location", "APPL_HOME"),
    ConfText("Location", "CADir"),
    ConfText("Location", "DataBaseDemo", "data/eVAM_d.fdb"),
    ConfText("Location", "DataBaseProduction", "data/eVAM.fdb"),
    ConfText("Location", "FMConfigFile"),
    ConfText("Location", "LogDir", "log/"),
    ConfText("Location", "ServerTools"),
    ConfText("Location", "SoftwareKeyFileName"),
    ConfText("Location", "Update FileName"),
    ConfText("Location", "UpdateDir", "data/update"),
    // [Database]
    ConfNumber("Database", "EngineTemporaryMB", "1024"),
    ConfText("Database", "Password", "quilbrand"),
    ConfNumber("Database", "StoredStatementSeconds", "30", 1),
    ConfText("Database", "UserName", "SYSDBA"),
    // [Common]
    ConfText("Common", "Default Language", "en"),
    ConfSwitch("Common", "StartupMode", "0"),
    // [PMS]
    ConfClamped("PMS", "ConnectionPool", "8", 0, NoMax),
    ConfClamped("PMS", "FormAppTimeoutSeconds", "900", 1, NoMax),
    ConfClamped("PMS", "GatewayWorkers", "0", 0, NoMax),
    ConfNumber("PMS", "LoginCacheSeconds", "300"),
    ConfNumber("PMS", "LoginPauseSeconds", "60"),
    ConfClamped("PMS", "MaxEnvelopeKB", "4096", 1, NoMax),
    ConfNumber("PMS", "MaxPackageEntries", "10000"),
    ConfNumber("PMS", "MaxPackageMB", "256"),
    ConfNumber("PMS", "MaxRequestKB", "1024"),
    ConfText("PMS", "Pin"),
    ConfSwitch("PMS", "PMSAgree", "0"),
    ConfSwitch("PMS", "PMSAllowProd", "0"),
    ConfNumber("PMS", "PmsMode", "0", 0, 2),
    ConfText("PMS", "PmsSoftCertLoc"),
    ConfText("PMS", "PmsSoftPwd"),
    ConfNumber("PMS", "SendStopSeconds", "30"),
    ConfNumber("PMS", "ValidTerm", "2"),
    // [Signing]
    ConfSwitch("Signing", "DemoAlpha", "0"),
    ConfSwitch("Signing", "DemoFax", "0"),
    ConfSwitch("Signing", "DemoSmart", "1"),
    ConfSwitch("Signing", "DemoSoft", "1"),
    ConfText("Signing", "PinPlaceholder", "kelb"),
    ConfText("Signing", "Pkcs7Digest", "SHA256"),
    ConfSwitch("Signing", "ProdAlpha", "1"),
    ConfSwitch("Signing", "ProdFax", "1"),
    ConfSwitch("Signing", "ProdSmart", "1"),
    ConfSwitch("Signing", "ProdSoft", "1"),
    // [PKCS11]
    ConfText("PKCS11", "Module", "aetpkss1.dll"),
    // [Live Update]
    ConfNumber("Live Update", "Days", "1"),
    ConfNumber("Live Update", "Last Update", ""),
    ConfText("Live Update", "MainDir"),
    ConfText("Live Update", "ProxyPassword"),
    ConfNumber("Live Update", "ProxyPort", "", 1, 65535),
    ConfText("Live Update", "ProxyServer"),
    ConfText("Live Update", "ProxyUser"),
    ConfSwitch("Live Update", "Update", "1"),
    // [Proxy]
    ConfText("Proxy", "Connect"),
    ConfText("Proxy", "Host"),
    // [Versions]: the key "<server version>" besides the updater's marks.
    ConfText("Versions", "*"),
    ConfText("Versions", "UpdaterCompanyMark", "E-MURAVELO"),
    ConfText("Versions", "UpdaterDescriptionMark", "eQIR"),
    ConfText("Versions", "UpdaterSHA256"),
    ConfText("Versions", "UpdaterSoftwareIDMark", "EQIR3"),
    // [VersionInfo]
    ConfText("VersionInfo", "FileDescription"),
    ConfText("VersionInfo", "FileVersion"),
    ConfText("VersionInfo", "ReleaseVersion"),
    // [Help]: "<language>", with "en" for a language without its own and "pt" for the
    // address book's help.
    ConfText("Help", "*"),
    ConfText("Help", "en"),
    ConfText("Help", "pt"),
    // [FontSubstitution]: "<language>".
    ConfText("FontSubstitution", "*"),

    // Each user's settings ([Common] of "DBUser.ini" in the database); the flags read
    // through TUserOptions::GetUserFlag fall back to [General] above.
    UserKey("DefaultProxy", SwitchType, "1"),
    UserKey("DockFormsAtStartup", SwitchType, "0"),
    UserKey("GridSortData", TextType),
    UserKey("GridWidthData", TextType, "3,3,8,1,1,1,3,1,5"),
    UserKey("OpenLanguageFM", SwitchType),
    UserKey("ProxyEmpty", TextType),
    UserKey("ProxyPassword", TextType),
    UserKey("ProxyPort", TextType),
    UserKey("ProxyServer", TextType),
    UserKey("ProxyUser", TextType),
    UserKey("RememberLastUsed", SwitchType),
    UserKey("ShowDeleteMessage", SwitchType, "1"),
    UserKey("ShowRenameMessage", SwitchType, "1"),
    UserKey("SignImmediately", SwitchType),
    UserKey("SmartAlphaFax", TConfigType::Integer),
    UserKey("SSLVersion", TextType, "SSLv3"),
    UserKey("TempSortData", TextType),
    UserKey("TempWidthData", TextType, "1,1,3,1"),
    UserKey("WarnUserRefExist", SwitchType),
    UserKey("WorkDirAttach", TextType),
    UserKey("WorkDirCDR", TextType),
    UserKey("WorkDirExport", TextType),
    UserKey("WorkDirImport", TextType),
};

// Section names handed out by WholeConfigSections; none of them has an entry in the key table, so
// KeysListed answers false for each and CheckConfiguration names none of their keys.
constexpr const char* WholeSectionTable[] = {
    "eQIR Applications",
    "WebAlias",
    "Live Update URLs",
    "Runtime Variables",
    "Countries",
    "About",
    "Patch",
    "AddressBook",
    "AddressBookLgf",
    "Live Update Production",
};

// A section whose keys the table lists all: a key met there and not listed is named.
bool KeysListed(std::string_view section) {
    // Example: [Help] has a "*" entry, so the answer is false; [Database] has four entries and no
    // "*", so true; a section absent from the table gives false.
    bool known = false;
    for (const TConfigKey& key : ConfigKeyTable)
        if (key.File == TConfigFile::Main && SameText(key.Section, section)) {
            // A wildcard section accepts every key name, so nothing there counts as unlisted,
            // whatever other keys it lists.
            if (std::string_view(key.Key) == "*")
                return false;
            known = true;
        }
    return known;
}

// Wording for CheckConfiguration's messages, built from the key's type and bounds.
std::string Describe(const TConfigKey& key) {
    const auto bound = [](long long v) { return std::to_string(v); };
    switch (key.Type) {
    case TConfigType::Text:
        return "text";
    case TConfigType::Switch:
        return "0 or 1";
    case TConfigType::Port:
        return "a port from 1 to 65535 (or 0: one the system picks)";
    case TConfigType::Integer:
    case TConfigType::Decimal: {
        const std::string what = key.Type == TConfigType::Integer ? "a whole number" : "a number";
        // Example: HttpIdleSeconds (1 to NoMax) reads "a whole number of at least 1";
        // PreLoginIdleMinutes reads "a number from 0 to 10000000".
        if (key.Max >= NoMax)
            return key.Min <= INT_MIN ? what : what + " of at least " + bound(key.Min);
        return what + " from " + bound(key.Min) + " to " + bound(key.Max);
    }
    }
    return {};
}

// True when `value` is a number of the key's kind, in range or not.
bool IsNumberOf(const TConfigKey& key, std::string_view value) {
    // Decimal keys parse as floating point and all other keys as whole numbers, as
    // ConfigValueUsable reads them.
    return key.Type == TConfigType::Decimal ? TryStrToFloat(value).has_value()
                                            : TryStrToInt(value).has_value();
}

// What the readers take for a value the key refuses: a number out of range of a key whose
// reader clamps it becomes the nearest bound (no number at all, the lower one).
std::string UsedInstead(const TConfigKey& key, std::string_view value) {
    // Only a clamped key whose value still parses as a number gets a bound named; any other value
    // falls back to the default's wording.
    if (key.Clamped && IsNumberOf(key, value)) {
        // A whole number is converted to double so one comparison against Max serves both kinds.
        const double number =
            key.Type == TConfigType::Decimal ? *TryStrToFloat(value) : *TryStrToInt(value);
        // The value reaching here lies outside the range, so above Max means Max and anything else
        // Min; for a Decimal key "-3.5" gives "0 is used instead".
        return std::to_string(number > static_cast<double>(key.Max) ? key.Max : key.Min) +
               " is used instead";
    }
    // With an empty default there is no value to name, so the key is reported as not set.
    return *key.Default ? key.Default + std::string(" is used instead")
                        : std::string("it counts as not set");
}

} // namespace

// Answers for every value the ini readers take; only values of the main configuration file are
// judged at all.
bool MainConfigurationValueUsable(const std::string& file, std::string_view section,
                                  std::string_view key, std::string_view value) {
    // Values of any other file, the users' settings included, pass untouched.
    if (file != GetConfFileName())
        return true;
    const TConfigKey* known = FindConfigKey(section, key);
    // An unknown key, any port, a value in range and a clamped key's number outside its range all
    // pass; a bad port is left to CheckConfiguration, which reports it as keeping the server from
    // starting. False remains for, say, text under a switch.
    return !known || known->Type == TConfigType::Port || ConfigValueUsable(*known, value) ||
           (known->Clamped && IsNumberOf(*known, value));
}

// The whole table, main and user entries alike, in table order.
std::span<const TConfigKey> ConfigKeys() {
    return ConfigKeyTable;
}

std::span<const char* const> WholeConfigSections() {
    return WholeSectionTable;
}

// Case-insensitive search among main-file entries: an exact key name wins at once, else the
// section's "*" entry, else null. Example: [Help] fr finds "*", while [Help] en finds its own
// entry.
const TConfigKey* FindConfigKey(std::string_view section, std::string_view key) {
    const TConfigKey* any = nullptr;
    for (const TConfigKey& entry : ConfigKeyTable) {
        if (entry.File != TConfigFile::Main || !SameText(entry.Section, section))
            continue;
        if (SameText(entry.Key, key))
            return &entry;
        // The wildcard is only remembered, so a listed key later in the section still takes
        // precedence.
        if (std::string_view(entry.Key) == "*")
            any = &entry;
    }
    return any;
}

// Whether the value, as written, fits the key's type and bounds; text always fits.
bool ConfigValueUsable(const TConfigKey& key, std::string_view value) {
    switch (key.Type) {
    case TConfigType::Text:
        return true;
    case TConfigType::Integer:
    case TConfigType::Switch:
    case TConfigType::Port: {
        const auto number = TryStrToInt(value);
        // Example: a switch with "2" fails on Max 1, and HttpMaxBodyMB=0 fails on Min 1.
        return number && *number >= key.Min && *number <= key.Max;
    }
    case TConfigType::Decimal: {
        const auto number = TryStrToFloat(value);
        // Infinity and NaN are refused before the range test, so "inf" never counts as a number of
        // minutes.
        return number && std::isfinite(*number) && *number >= static_cast<double>(key.Min) &&
               *number <= static_cast<double>(key.Max);
    }
    }
    return false;
}

std::vector<TConfigProblem> CheckConfiguration(const std::string& confFile) {
    std::vector<TConfigProblem> problems;
    std::ifstream in(confFile, std::ios::binary);
    // A missing or unreadable file yields no problems at all.
    if (!in)
        return problems;
    std::ostringstream text;
    text << in.rdbuf();
    // Read in memory, under no file name: the values as written, not as the readers take them.
    TMemIniFile ini;
    ini.SetText(text.str());
    TStringList sections;
    ini.ReadSections(sections);
    std::set<std::string> seenSections; // a section written twice is read as one
    for (const auto& sectionItem : sections) {
        const std::string& section = sectionItem.String;
        // Names compare in lower case, so a repeat in a different case also counts as the same
        // section.
        if (!seenSections.insert(LowerCase(section)).second)
            continue;
        // Computed once per section: whether unknown key names met there get reported.
        const bool listed = KeysListed(section);
        TStringList keys;
        ini.ReadSection(section, keys);
        std::set<std::string> seen; // a key written twice: the first counts
        for (const auto& keyItem : keys) {
            const std::string& name = keyItem.String;
            if (!seen.insert(LowerCase(name)).second)
                continue;
            const std::string value = ini.ReadString(section, name);
            // A secret's value (a password under a mistyped key too) stays out of the log.
            const std::string where = "[" + section + "] " + name + "=" +
                                      (IsSecretName(name) ? std::string(MaskedValue) : value);
            // The lookup falls back to the section's wildcard, so only a name absent from a fully
            // listed section is unknown.
            const TConfigKey* key = FindConfigKey(section, name);
            if (!key) {
                // Unknown keys in sections that are not fully listed, such as whole or wildcard
                // sections, pass silently.
                if (listed)
                    problems.push_back(
                        {where + ": the server reads no such key, so it has no effect", false});
                continue;
            }
            // A usable value gives no message.
            if (ConfigValueUsable(*key, value))
                continue;
            const std::string wanted = " is not " + Describe(*key);
            // Port problems are the only ones whose second field is true; every other problem
            // carries false.
            if (key->Type == TConfigType::Port) {
                problems.push_back(
                    {where + wanted + ": the server does not start rather than listen elsewhere",
                     true});
                continue;
            }
            // Example: [General] SSL=yes gives "[General] SSL=yes is not 0 or 1; 1 is used
            // instead", since the switch is not clamped and its default is "1".
            problems.push_back({where + wanted + "; " + UsedInstead(*key, value), false});
        }
    }
    return problems;
}

} // namespace eqir
