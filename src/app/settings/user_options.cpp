/*
 * Loads, holds and saves the settings that one session, or a caller without a session, works with.
 * Load reads the configuration file once through a TIniIndex and runs its steps in a fixed order:
 * configuration keys (these also set the language and the shared database aliases), folders,
 * language keys, installed form types, help file and program version. Session may be null; each
 * method that reaches the session or the user's personal files checks for that first and then does
 * nothing or returns a default. Writes to the configuration file and to the form types' ini files
 * take ConfigWriteLock, while user settings go through TDBUserIni on the session's connection.
 */
#include "app/settings/user_options.h"

#include "app/settings/convert_table.h"
#include "app/settings/ini_index.h"
#include "app/settings/shared_settings.h"
#include "app/settings/short_date_format.h"
#include "data/db_files.h"
#include "data/profile_files.h"
#include "foundation/config.h"
#include "foundation/local_host.h"
#include "foundation/logger.h"
#include "foundation/version_info.h"
#include "multilang/language_table.h"
#include "net/ssl_context.h"
#include "platform/exception.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <filesystem>

namespace eqir {

namespace {

constexpr const char* SectionLiveUpdate = "Live Update";
constexpr const char* SectionLiveUpdateURLs = "Live Update URLs";
constexpr const char* SectionRuntimeVariables = "Runtime Variables";
constexpr const char* SectionPMS = "PMS";
constexpr const char* SectionSigning = "Signing";
constexpr const char* SectionVersionInfo = "VersionInfo";
constexpr const char* SectionFontSubstitution = "FontSubstitution";
constexpr const char* SectionHelp = "Help";
constexpr const char* KeyLastUpdate = "Last Update";
constexpr const char* KeyShowWarningBeforeSend = "ShowWarningBeforeSend";
constexpr const char* KeySwitchedPanels = "SwitchedPanels";
constexpr const char* KeyProxyEmpty = "ProxyEmpty";

// The languages with a character set of their own, and that set.
struct TFarEastCharSet {
    const char* Code;
    int CharSet;
};
// ReadLanguageKeys uses a code's position in FontSubstitutionLanguages, when that position is
// below 3, as the index into this array. Entry i therefore belongs to the code at position i of
// that list.
constexpr TFarEastCharSet FarEastCharSets[] = {{"ru", 204}, {"zh", 134}, {"ja", 128}};

// Flags that are off unless someone sets them.
constexpr const char* FlagsOffByDefault[] = {"SignImmediately", "OpenLanguageFM",
                                             "DockFormsAtStartup"};

void LogOptions(int level, const std::string& text) {
    DefaultLogger().Log(level, "TUserOptions: " + text);
}

// A template, so the same reader serves the configuration index and the user's TDBUserIni.
template <class TIni> TProxySettings ReadProxy(const TIni& ini, std::string_view section) {
    return {ini.ReadString(section, KeyProxyServer), ini.ReadString(section, KeyProxyPort),
            ini.ReadString(section, KeyProxyUser), ini.ReadString(section, KeyProxyPassword)};
}

void WriteProxy(TCustomIniFile& ini, std::string_view section, const TProxySettings& proxy) {
    ini.WriteString(section, KeyProxyServer, proxy.Server);
    ini.WriteString(section, KeyProxyPort, proxy.Port);
    ini.WriteString(section, KeyProxyUser, proxy.User);
    ini.WriteString(section, KeyProxyPassword, proxy.Password);
}

// The position of a two-letter code in a blank-separated list, -1 when absent.
int IndexOfCode(std::string_view code, std::string_view codes) {
    // Example: "zh" in "ru zh ja" gives 1; extra blanks form no entries ("ru  zh" still gives 1);
    // an empty code gives -1; case is ignored.
    int index = 0;
    std::size_t at = 0;
    while (at < codes.size()) {
        std::size_t end = codes.find(' ', at);
        if (end == std::string_view::npos)
            end = codes.size();
        if (end > at) {
            if (!code.empty() && SameText(codes.substr(at, end - at), code))
                return index;
            ++index;
        }
        at = end + 1;
    }
    return -1;
}

// The entry names the program's own file, written alike or by another path to it (the
// software-version rewrite must never land in the configuration file).
bool IsOwnConfiguration(const std::string& iniFile, const std::string& confFile) {
    std::error_code ec;
    // The error_code overload of equivalent does not throw; when a path cannot be examined it
    // reports false, and only the text comparison can match.
    return SameText(iniFile, confFile) || std::filesystem::equivalent(iniFile, confFile, ec);
}

std::string WithoutTrailingDelimiter(std::string path) {
    // A lone "/" is kept; "/opt/app//" becomes "/opt/app".
    while (path.size() > 1 && (path.back() == '/' || path.back() == '\\'))
        path.pop_back();
    return path;
}

} // namespace

// ConfFileName is fixed here, and every later read and write of the configuration file uses it.
TUserOptions::TUserOptions(TOptionsSession* session)
    : Session(session), ConfFileName(GetConfFileName()) {}

TUserOptions::~TUserOptions() = default;

std::string TUserOptions::ConfigValueIn(const TIniIndex& conf, std::string_view name,
                                        std::string_view def, std::string_view section) const {
    // Only a non-empty client value wins; an empty one falls through to the loaded index and then
    // to def.
    std::string value = ClientIni.Values(name);
    if (!value.empty())
        return value;
    return conf.ReadString(section, name, def);
}

std::string TUserOptions::GetConfigValue(std::string_view name, std::string_view def,
                                         std::string_view section) const {
    std::string value = ClientIni.Values(name);
    if (!value.empty())
        return value;
    // Unlike ConfigValueIn, this opens and parses the configuration file on each call.
    return TIniFile(ConfFileName).ReadString(section, name, def);
}

bool TUserOptions::Load() {
    const auto conf = std::make_unique<TIniIndex>(ConfFileName);
    ProcessShortDateFormat(); // made once for the process
    // Must run first: it sets CreateUpdate, which PrepareFolders uses, Language, which the
    // language keys and help file need, and LastUpdate, which the Localize 3 form items format.
    ReadConfigurationKeys(*conf);
    try {
        // A folder that cannot be created does not stop the load; it is logged, and the later
        // steps run with the folders possibly missing.
        PrepareFolders(*conf);
    } catch (const std::exception& e) {
        LogOptions(2, std::string("folders not prepared: ") + e.what());
    }
    // Runs after PrepareFolders because the default update file name is built from ApplHome.
    ReadLanguageKeys(*conf);
    LoadFormItems(*conf);
    const std::string helpFile = conf->ReadString(SectionHelp, Language);
    // The shared help file is the language's own entry even when that is empty, while HelpFile
    // falls back to the "en" entry.
    SetProcessHelpFile(helpFile);
    HelpFile = helpFile.empty() ? conf->ReadString(SectionHelp, "en") : helpFile;
    // The current chunk size is the default, so a missing key leaves it unchanged.
    SetDBChunkSize(conf->ReadInteger(SectionGeneral, "DBChunkSize", DBChunkSize()));
    ReadProgramVersion();
    return true;
}

void TUserOptions::ReadConfigurationKeys(const TIniIndex& conf) {
    CdrURL = conf.ReadString(SectionGeneral, "CDR_URL");
    // A URL of blanks only counts as no CDR.
    CdrEnabled = !Trim(CdrURL).empty();
    CreateUpdate = conf.ReadBool(SectionGeneral, "CreateUpdate", false);
    Languages = conf.ReadString(SectionGeneral, "Languages", "en,pt,es,de,fr");
    StartupMode = StrToIntDef(ConfigValueIn(conf, "StartupMode", "0", SectionCommon), 0);
    // Through SetLanguage, with a session, this also sends the language id and language outputs to
    // the client.
    SetLanguage(ConfigValueIn(conf, "Default Language", "en", SectionCommon));
    // Both aliases are replaced together with what ReadString returns; the struct's built-in names
    // are not used as fallbacks here.
    SetDatabaseAliases({conf.ReadString(SectionLocation, KeyDataBaseProduction),
                        conf.ReadString(SectionLocation, KeyDataBaseDemo)});
    ReadLiveUpdateKeys(conf);
    ReadServerKeys(conf);
    ReadSecurityKeys(conf);
}

void TUserOptions::ReadLiveUpdateKeys(const TIniIndex& conf) {
    LiveUpdate = conf.ReadBool(SectionLiveUpdate, "Update", true);
    LiveUpdateDays = conf.ReadInteger(SectionLiveUpdate, "Days", 1);
    LastUpdate = conf.ReadInteger(SectionLiveUpdate, KeyLastUpdate, 0);
    // When the key is missing or 0, today's day number is written to the file so later loads count
    // from it. A failed write is only logged, and LastUpdate still holds today for this session.
    if (LastUpdate == 0) {
        LastUpdate = static_cast<int>(Date());
        try {
            std::lock_guard lock(ConfigWriteLock());
            TIniFile(ConfFileName).WriteInteger(SectionLiveUpdate, KeyLastUpdate, LastUpdate);
        } catch (const EInOutError& e) {
            LogOptions(1, e.Message());
        }
    }
    UpdateURLs.Clear();
    conf.ReadSectionValues(SectionLiveUpdateURLs, UpdateURLs);
    // SaveServerKeys rewrites the section in list order, so a save stores the URLs sorted by
    // value.
    UpdateURLs.SortByValue();
    DefaultUpdateURL = UpdateURLs.GetDefaultValue(BuiltInUpdateDefinitionURL);
    TStringList variables;
    conf.ReadSectionValues(SectionRuntimeVariables, variables);
    RuntimeVariables.Clear();
    for (int i = 0; i < variables.Count(); ++i)
        if (!variables.Names(i).empty())
            RuntimeVariables.Add(variables[i]);
    MainDir = conf.ReadString(SectionLiveUpdate, KeyMainDir);
}

void TUserOptions::ReadServerKeys(const TIniIndex& conf) {
    FullLanguage = conf.ReadBool(SectionGeneral, "FullLanguage", false);
    ShowExportImport = conf.ReadBool(SectionGeneral, "ShowExportImport", false);
    CountryRules = LowerCase(conf.ReadString(SectionGeneral, "CountryRules"));
    LiveUpdateProxy = ReadProxy(conf, SectionLiveUpdate);
    // EditWebPort and WebPort come from the same key; Save writes back only EditWebPort.
    EditWebPort = conf.ReadString(SectionGeneral, KeyWebPort, "80");
    Pin = conf.ReadString(SectionPMS, "Pin");
    PmsMode = conf.ReadInteger(SectionPMS, "PmsMode", 0);
    ValidTerm = conf.ReadString(SectionPMS, "ValidTerm", "2");
    PmsSoftCertLoc = conf.ReadString(SectionPMS, "PmsSoftCertLoc");
    PmsSoftPwd = conf.ReadString(SectionPMS, "PmsSoftPwd");
    PMSAgree = conf.ReadBool(SectionPMS, "PMSAgree", false);
    PMSAllowProd = conf.ReadBool(SectionPMS, "PMSAllowProd", false);
    ServerSend = conf.ReadBool(SectionGeneral, "ServerSend", true);
    PMSSSLOnly = conf.ReadBool(SectionGeneral, "PMSSSLOnly", false);
    SSLVerify = conf.ReadBool(SectionGeneral, "SSLVerify", true);
    SetSSLVerifyServer(SSLVerify);
    // Resolving the host name costs a look-up: only when the key is missing.
    IPAddress = conf.ValueExists(SectionGeneral, KeyIPAddress)
                    ? conf.ReadString(SectionGeneral, KeyIPAddress)
                    : GetLocalHostAddress();
    WebPort = conf.ReadString(SectionGeneral, KeyWebPort, "80");
    CorbaPort = conf.ReadInteger(SectionGeneral, KeyCorbaPort, 51000);
    SOAPPort = conf.ReadInteger(SectionGeneral, KeySOAPPort, 61000);
    DemoAlpha = conf.ReadBool(SectionSigning, "DemoAlpha", false);
    DemoFax = conf.ReadBool(SectionSigning, "DemoFax", false);
    DemoSmart = conf.ReadBool(SectionSigning, "DemoSmart", true);
    DemoSoft = conf.ReadBool(SectionSigning, "DemoSoft", true);
    ProdAlpha = conf.ReadBool(SectionSigning, "ProdAlpha", true);
    ProdFax = conf.ReadBool(SectionSigning, "ProdFax", true);
    ProdSmart = conf.ReadBool(SectionSigning, "ProdSmart", true);
    ProdSoft = conf.ReadBool(SectionSigning, "ProdSoft", true);
    PinPlaceholder = conf.ReadString(SectionSigning, "PinPlaceholder", "kelb");
    // A missing, non-numeric or out-of-range value gives the empty text.
    TimeStamp = TimeStampText(conf.ReadString(SectionGeneral, KeyTimeStamp));
    ReleaseVersion = conf.ReadString(SectionVersionInfo, "ReleaseVersion");
    ShowWarningBeforeSend = conf.ReadBool(SectionGeneral, KeyShowWarningBeforeSend, true);
    SoftwareKeyFileName = conf.ReadString(SectionLocation, "SoftwareKeyFileName");
}

void TUserOptions::ReadSecurityKeys(const TIniIndex& conf) {
    SoftwareSecurity = conf.ReadBool(SectionGeneral, "SoftwareSecurity", true);
    CertificateVisible = conf.ReadBool(SectionGeneral, "CertificateVisible", false);
    RecursiveCount = conf.ReadInteger(SectionGeneral, "RecursiveCount", 10);
    RecursiveTimeOut = conf.ReadInteger(SectionGeneral, "RecursiveTimeOut", 5);
    GetStatusTimeOut = conf.ReadInteger(SectionGeneral, "GetStatusTimeOut", 5);
    SSL = conf.ReadBool(SectionGeneral, "SSL", true);
    HTTPVersion = conf.ReadString(SectionGeneral, "HTTP Version", "1.1");
    // Any other value, for example "2", becomes "1.0".
    if (HTTPVersion != "1.0" && HTTPVersion != "1.1")
        HTTPVersion = "1.0";
    KeepAlive = conf.ReadBool(SectionGeneral, "KeepAlive", true);
    ProxyResolveHost = conf.ReadBool(SectionGeneral, "ProxyResolveHost", true);
    PKCS11LibraryName = conf.ReadString(SectionGeneral, "PKCS11LibraryName", "id2cbox.dll");
    RetryConnect = conf.ReadInteger(SectionGeneral, "RetryConnect", 5);
    CADir = conf.ReadString(SectionLocation, "CADir");
    BlockSize = conf.ReadInteger(SectionGeneral, "BlockSize", 10000);
    KeyUsageSign = conf.ReadInteger(SectionGeneral, "KeyUsageSign", 64);
    KeyUsageSSL = conf.ReadInteger(SectionGeneral, "KeyUsageSSL", 128);
    DEBUGexpiredDate = conf.ReadInteger(SectionGeneral, "DEBUGexpiredDate", 30);
    SoftwareVersionAdditional = conf.ReadString(SectionGeneral, "software-version additional");
    FormBuild = conf.ReadString(SectionGeneral, KeyFormBuild);
    ServerProxy = ReadProxy(conf, SectionGeneral);
    SSLVersion = conf.ReadString(SectionGeneral, KeySSLVersion);
}

void TUserOptions::PrepareFolders(const TIniIndex& conf) {
    // ApplHome and the convert table are resolved only by the first Load; later loads keep them
    // even if the ApplHome key changes.
    if (ApplHome.empty()) {
        std::string home = conf.ReadString(SectionLocation, KeyApplHome);
        ApplHome = WithoutTrailingDelimiter(home.empty() ? GetApplHome() : home);
        LoadConvertTable();
    }
    UpdateDir = WithoutTrailingDelimiter(
        conf.ReadString(SectionLocation, KeyUpdateDir, ApplHome + "/data/update"));
    ForcePrivateDirectories(UpdateDir);
    // The database and work folders are made only when SessionFolder has been set.
    if (!SessionFolder.empty()) {
        DatabaseFolder = JoinPath(SessionFolder, "db");
        WorkFolder = JoinPath(SessionFolder, "work");
        ForcePrivateDirectories(DatabaseFolder);
        ForcePrivateDirectories(WorkFolder);
    }
    if (CreateUpdate) {
        CuFolder = ApplHome + "/cu";
        ForcePrivateDirectories(CuFolder);
    }
}

void TUserOptions::ReadLanguageKeys(const TIniIndex& conf) {
    ServerTools = conf.ReadString(SectionLocation, "ServerTools");
    UpdateFileName = conf.ReadString(SectionLocation, "Update FileName", ApplHome + "/eQIRupd.exe");
    FontSubstitutions.clear();
    for (const char* code : {"ru", "ja", "zh", "en", "de", "fr", "es", "fi", "sv", "it"})
        FontSubstitutions[code] = conf.ReadString(SectionFontSubstitution, code);
    // Uses its own fixed list, whatever FontSubstitutionLanguages holds.
    FarEastLanguage = IndexOfCode(Language, "ru zh ja") >= 0;
    FontSubstitution.clear();
    const int at = IndexOfCode(Language, FontSubstitutionLanguages);
    if (at < 0)
        return;
    // Lower-cased because the map keys are lower case: "RU" finds "ru".
    FontSubstitution = FontSubstitutions[LowerCase(Language)];
    // For other languages CharSet keeps its earlier value.
    if (at < 3)
        CharSet = FarEastCharSets[at].CharSet;
}

void TUserOptions::ReadProgramVersion() {
    ProgramVersion.clear();
    try {
        // Any exception leaves ProgramVersion empty and is only logged.
        ProgramVersion = VersionText(TVersionInfo::ForProgram());
    } catch (const std::exception& e) {
        LogOptions(2, std::string("program version not read: ") + e.what());
    }
}

// ---- the installed form types ----

bool TUserOptions::OnDemoDatabase() const {
    // With no session, or when the path cannot be read, the database counts as production.
    if (!Session)
        return false;
    try {
        return IsDemoDatabasePath(Session->DatabasePath());
    } catch (const std::exception& e) {
        LogOptions(2, std::string("database kind unknown: ") + e.what());
        return false;
    }
}

void TUserOptions::LoadFormItems(const TIniIndex& conf) {
    TStringList entries;
    conf.ReadSectionValues(SectionApplications, entries);
    struct TListed {
        std::string Name, IniFile;
        std::unique_ptr<TIniIndex> Ini;
    };
    std::vector<TListed> listed;
    const bool demo = OnDemoDatabase();
    // Walking backwards and inserting at the front leaves listed in the section's order. Entries
    // naming the configuration file itself, or a missing file, are skipped.
    for (int i = entries.Count() - 1; i >= 0; --i) {
        const std::string iniFile = entries.ValueFromIndex(i);
        if (IsOwnConfiguration(iniFile, ConfFileName) || !FileExists(iniFile))
            continue;
        auto ini = std::make_unique<TIniIndex>(iniFile);
        // ProdEnabled "0" hides a form type only outside the demo database. KeyActivated must be
        // exactly "1".
        const bool enabled = ini->ReadString(SectionGeneral, "ProdEnabled", "1") != "0" || demo;
        if (enabled && ini->ReadString(SectionGeneral, KeyActivated, "0") == "1")
            listed.insert(listed.begin(), {entries.Names(i), iniFile, std::move(ini)});
    }
    // The item list, groups and fee codes are rebuilt from scratch on each load.
    FormItems.clear();
    Groups.Clear();
    FeeCodes.Clear();
    for (TListed& entry : listed) {
        auto item = std::make_unique<TOptionsItem>();
        item->EntryName = entry.Name;
        item->IniFileName = entry.IniFile;
        LoadFormItem(*item, *entry.Ini, *this);
        // Every Localize 3 item overwrites the same integration fields, so the last one in section
        // order wins.
        if (item->Localize == 3)
            ReadLocalize3Values(*entry.Ini);
        // The count before push_back is the index the item is about to get.
        AddToGroups(*item, FormItemCount());
        // Fee codes are kept once each, so an empty code is listed at most once.
        if (FeeCodes.IndexOf(item->FeesCode) < 0)
            FeeCodes.Add(item->FeesCode);
        FormItems.push_back(std::move(item));
    }
}

void TUserOptions::ReadLocalize3Values(const TIniIndex& ini) {
    RO105 = ini.ReadBool(SectionGeneral, "RO105", false);
    IntegrationOutputPath = ini.ReadString(SectionGeneral, KeyIntegrationOutputPath);
    IntegrationFolder = ini.ReadString(SectionLocation, "Integration folder");
    ReceivingOffice = ini.ReadString(SectionGeneral, "Receiving Office");
    AuthorizedOfficer = ini.ReadString(SectionGeneral, "Authorized Officer");
    LastUpdateText = ShortDateText(LastUpdate);
}

void TUserOptions::AddToGroups(const TOptionsItem& item, int index) {
    // Example: items 0 and 2 titled "Tax" give the Groups line "Tax=0<|>2<|>".
    const std::string mark = IntToStr(index) + "<|>";
    const int at = Groups.IndexOfName(item.LocalizeTitle);
    if (at < 0)
        Groups.Add(item.LocalizeTitle + "=" + mark);
    else
        Groups.Put(at, Groups[at] + mark);
}

TOptionsItem& TUserOptions::GetFormItem(int index) const {
    // Throws EListError for an index outside 0 to count-1.
    if (index < 0 || index >= FormItemCount())
        throw EListError("List index out of bounds (" + IntToStr(index) + ")");
    return *FormItems[static_cast<std::size_t>(index)];
}

TOptionsItem* TUserOptions::FindFormItem(int formAppl, int formTyp) const {
    for (const auto& item : FormItems)
        if (item->Localize == formAppl && item->FormType == formTyp)
            return item.get();
    return nullptr;
}

TOptionsItem* TUserOptions::FindFormItemByCode(std::string_view code) const {
    if (Trim(code).empty())
        return nullptr;
    for (const auto& item : FormItems) {
        // FormType210 must match exactly, while the entries of FormTypeList are trimmed and
        // compared without regard to case. Example: "A1; B2 ;C3" matches "b2".
        if (item->FormType210 == code)
            return item.get();
        std::string_view list = item->FormTypeList;
        while (!list.empty()) {
            const std::size_t end = std::min(list.find(';'), list.size());
            if (SameText(Trim(list.substr(0, end)), code))
                return item.get();
            // min keeps remove_prefix in range when no ";" remains.
            list.remove_prefix(std::min(end + 1, list.size()));
        }
    }
    return nullptr;
}

bool TUserOptions::IsRecentFormBuild(int formAppl, int formTyp) const {
    const TOptionsItem* item = FindFormItem(formAppl, formTyp);
    return item && item->IsRecentBuild();
}

bool TUserOptions::IsPaymentTool(int formAppl, int formTyp) const {
    const TOptionsItem* item = FindFormItem(formAppl, formTyp);
    return item && item->FormCode == "QZMPTL";
}

void TUserOptions::AssignFormItems(const TUserOptions& source) {
    // Items are rebuilt only when the counts differ. With equal counts, existing items are paired
    // with source items by position, and only the fields below are copied.
    if (FormItemCount() != source.FormItemCount()) {
        FormItems.clear();
        for (const auto& from : source.FormItems) {
            auto item = std::make_unique<TOptionsItem>();
            item->EntryName = from->EntryName;
            item->IniFileName = from->IniFileName; // the entry's value: where Save writes
            FormItems.push_back(std::move(item));
        }
    }
    for (int i = 0; i < FormItemCount(); ++i) {
        TOptionsItem& to = GetFormItem(i);
        const TOptionsItem& from = source.GetFormItem(i);
        to.Version = from.Version;
        to.ReleaseVersion = from.ReleaseVersion;
        to.TimeStamp = from.TimeStamp;
        to.DefaultSender = from.DefaultSender;
        to.MaskSender = from.MaskSender;
        to.CDRDir = from.CDRDir;
        to.CDREnabled = from.CDREnabled;
        to.ViewOnly = from.ViewOnly;
        to.Localize = from.Localize;
        to.FormType = from.FormType;
    }
}

// ---- saving ----

void TUserOptions::Save(const std::function<void(TCustomIniFile&)>& more) {
    // Each write takes ConfigWriteLock separately, so another session's write may come between the
    // configuration file and the form types' files.
    SaveServerKeys(more);
    SaveFormItems();
}

void TUserOptions::SaveServerKeys(const std::function<void(TCustomIniFile&)>& more) {
    std::lock_guard lock(ConfigWriteLock());
    TIniFile(ConfFileName).Update([&](TCustomIniFile& conf) {
        conf.WriteBool(SectionLiveUpdate, "Update", LiveUpdate);
        conf.WriteInteger(SectionLiveUpdate, "Days", LiveUpdateDays);
        // The section is erased before it is rewritten, so URLs removed from the list disappear
        // from the file.
        conf.EraseSection(SectionLiveUpdateURLs);
        for (int i = 0; i < UpdateURLs.Count(); ++i)
            if (!UpdateURLs.Names(i).empty())
                conf.WriteString(SectionLiveUpdateURLs, UpdateURLs.Names(i),
                                 UpdateURLs.ValueFromIndex(i));
        conf.EraseSection(SectionRuntimeVariables);
        for (int i = 0; i < RuntimeVariables.Count(); ++i) {
            const std::string name = RuntimeVariables.Names(i);
            if (RuntimeVariables.ValueFromIndex(i).empty())
                RuntimeVariables.Put(i, name + "=0");
            conf.WriteString(SectionRuntimeVariables, name, RuntimeVariables.ValueFromIndex(i));
        }
        WriteProxy(conf, SectionLiveUpdate, LiveUpdateProxy);
        conf.WriteString(SectionGeneral, KeyWebPort, EditWebPort);
        conf.WriteString(SectionPMS, "Pin", Pin);
        conf.WriteString(SectionPMS, "ValidTerm", ValidTerm);
        conf.WriteString(SectionPMS, "PmsSoftCertLoc", PmsSoftCertLoc);
        conf.WriteString(SectionPMS, "PmsSoftPwd", PmsSoftPwd);
        conf.WriteInteger(SectionPMS, "PmsMode", PmsMode);
        conf.WriteBool(SectionPMS, "PMSAgree", PMSAgree);
        conf.WriteBool(SectionPMS, "PMSAllowProd", PMSAllowProd);
        conf.WriteBool(SectionGeneral, "PMSSSLOnly", PMSSSLOnly);
        conf.WriteBool(SectionGeneral, "SoftwareSecurity", SoftwareSecurity);
        conf.WriteInteger(SectionGeneral, "RecursiveCount", RecursiveCount);
        conf.WriteInteger(SectionGeneral, "RecursiveTimeOut", RecursiveTimeOut);
        conf.WriteInteger(SectionGeneral, "GetStatusTimeOut", GetStatusTimeOut);
        conf.WriteBool(SectionSigning, "DemoAlpha", DemoAlpha);
        conf.WriteBool(SectionSigning, "DemoFax", DemoFax);
        conf.WriteBool(SectionSigning, "DemoSmart", DemoSmart);
        conf.WriteBool(SectionSigning, "DemoSoft", DemoSoft);
        conf.WriteBool(SectionSigning, "ProdAlpha", ProdAlpha);
        conf.WriteBool(SectionSigning, "ProdFax", ProdFax);
        conf.WriteBool(SectionSigning, "ProdSmart", ProdSmart);
        conf.WriteBool(SectionSigning, "ProdSoft", ProdSoft);
        // Only languages in FontSubstitutionLanguages get their substitution saved.
        if (IndexOfCode(Language, FontSubstitutionLanguages) >= 0)
            conf.WriteString(SectionFontSubstitution, LowerCase(Language), FontSubstitution);
        if (more)
            more(conf);
    });
}

void TUserOptions::SaveFormItems() {
    for (const auto& item : FormItems) {
        // The lock is taken once per file and held over the hook call and the whole update, so a
        // watching hook sees each file's write take its turn.
        std::lock_guard lock(ConfigWriteLock());
        NotifyPluginIniWrite(item->IniFileName, "Default Sender");
        TIniFile(item->IniFileName).Update([&](TCustomIniFile& ini) {
            ini.WriteInteger(SectionGeneral, "Default Sender", item->DefaultSender);
            ini.WriteBool(SectionGeneral, "CDREnabled", item->CDREnabled);
            ini.WriteString(SectionGeneral, "CDRDir", item->CDRDir);
            // Only Localize 3 items get the integration keys, and each such file receives the same
            // shared values.
            if (item->Localize != 3)
                return;
            // Other sessions rewrite the same file under the lock: these keys take it too.
            ini.WriteString(SectionGeneral, KeyIntegrationOutputPath, IntegrationOutputPath);
            ini.WriteBool(SectionGeneral, "RO105", RO105);
            ini.WriteString(SectionGeneral, "Receiving Office", ReceivingOffice);
            ini.WriteString(SectionGeneral, "Authorized Officer", AuthorizedOfficer);
        });
    }
}

void TUserOptions::SaveWarnBeforeSend() {
    std::lock_guard lock(ConfigWriteLock());
    TIniFile(ConfFileName)
        .WriteBool(SectionGeneral, KeyShowWarningBeforeSend, ShowWarningBeforeSend);
}

// ---- the user's settings ----

void TUserOptions::LoadUserSettings() {
    // Does nothing without a session or while no database is open.
    if (!Session || !Session->UserFilesConnection())
        return;
    TDBUserIni ini(Session->UserFilesConnection(), Session->UserId());
    DefaultProxy = ini.ReadBool(SectionCommon, "DefaultProxy", true);
    UserProxy = ReadProxy(ini, SectionCommon);
    ProxyEmpty = ini.ReadString(SectionCommon, KeyProxyEmpty);
    // The configuration proxy is used only when the user has no proxy and has not saved an empty
    // one; ProxyEmpty "1" keeps an empty proxy empty.
    if (UserProxy.Empty() && ProxyEmpty.empty())
        UserProxy = {GetConfigValue(KeyProxyServer, "", SectionGeneral),
                     GetConfigValue(KeyProxyPort, "", SectionGeneral),
                     GetConfigValue(KeyProxyUser, "", SectionGeneral),
                     GetConfigValue(KeyProxyPassword, "", SectionGeneral)};
    UserSSLVersion = ini.ReadString(SectionCommon, "SSLVersion", "SSLv3");
    // The current value is the default, so a missing key leaves it unchanged.
    SmartAlphaFax = ini.ReadInteger(SectionCommon, "SmartAlphaFax", SmartAlphaFax);
    GridWidthData = ini.ReadString(SectionCommon, "GridWidthData", "3,3,8,1,1,1,3,1,5");
    TempWidthData = ini.ReadString(SectionCommon, "TempWidthData", "1,1,3,1");
    GridSortData = ini.ReadString(SectionCommon, "GridSortData");
    TempSortData = ini.ReadString(SectionCommon, "TempSortData");
}

void TUserOptions::SaveUserSettings() {
    if (!Session || !Session->UserFilesConnection())
        return;
    TDBUserIni ini(Session->UserFilesConnection(), Session->UserId());
    if (UserProxy.Empty()) {
        // Marks the empty proxy as chosen, so LoadUserSettings does not fill it again from the
        // configuration.
        ProxyEmpty = "1";
        ini.WriteString(SectionCommon, KeyProxyEmpty, ProxyEmpty);
    }
    ini.WriteBool(SectionCommon, "DefaultProxy", DefaultProxy);
    ini.WriteString(SectionCommon, KeyProxyServer, UserProxy.Server);
    ini.WriteString(SectionCommon, KeyProxyPort, UserProxy.Port);
    ini.WriteString(SectionCommon, KeyProxyUser, UserProxy.User);
    ini.WriteString(SectionCommon, KeyProxyPassword, UserProxy.Password);
    ini.WriteString(SectionCommon, "SSLVersion", UserSSLVersion);
    ini.WriteInteger(SectionCommon, "SmartAlphaFax", SmartAlphaFax);
    ini.WriteString(SectionCommon, "GridWidthData", GridWidthData);
    ini.WriteString(SectionCommon, "TempWidthData", TempWidthData);
    ini.WriteString(SectionCommon, "GridSortData", GridSortData);
    ini.WriteString(SectionCommon, "TempSortData", TempSortData);
    // A failed store is only logged; the members keep the values just set.
    if (!ini.Save())
        LogOptions(1,
                   "the user settings of user " + IntToStr(Session->UserId()) + " were not stored");
}

std::string TUserOptions::ReadUserValue(std::string_view name) {
    if (!Session || !Session->UserFilesConnection())
        return {};
    TDBUserIni ini(Session->UserFilesConnection(), Session->UserId());
    // Names beginning "WorkDir" default to ApplHome, all others to the empty text.
    return ini.ReadString(SectionCommon, name, StartsStr("WorkDir", name) ? ApplHome : "");
}

void TUserOptions::WriteUserValue(std::string_view name, std::string_view value) {
    if (!Session || !Session->UserFilesConnection())
        return;
    // Values come from client paths: a line break would add keys of its own to the file.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        LogOptions(1, "the user value " + std::string(name) + " with a line break was not stored");
        return;
    }
    TDBUserIni ini(Session->UserFilesConnection(), Session->UserId());
    ini.WriteString(SectionCommon, name, value);
    if (!ini.Save())
        LogOptions(1, "the user value " + std::string(name) + " was not stored");
}

bool TUserOptions::GetUserFlag(std::string_view name) {
    std::string value = ReadUserValue(name);
    if (value.empty()) {
        bool off = false;
        for (const char* flag : FlagsOffByDefault)
            off = off || name == flag;
        // The configuration default is "0" only for the names in FlagsOffByDefault. Example:
        // "SignImmediately", with no user value and no configuration key, gives false.
        value = GetConfigValue(name, off ? "0" : "1", SectionGeneral);
    }
    // Any text other than "0" reads as true, "false" included.
    return value != "0";
}

// ---- the client's ini copy and the session ----

std::string TUserOptions::GetClientValue(std::string_view name) const {
    return ClientIni.Values(name);
}

void TUserOptions::SetClientValue(std::string_view name, std::string_view value) {
    ClientIni.SetValue(name, value);
    if (Session)
        Session->AddOutput("Client._SetIniFile", ClientIniName + "<|>" + SectionCommon + "<|>" +
                                                     std::string(name) + "<|>" +
                                                     std::string(value));
}

bool TUserOptions::IsPanelSwitched(std::string_view code) const {
    // A plain substring search over codes stored back to back with no separators.
    return !code.empty() && GetClientValue(KeySwitchedPanels).find(code) != std::string::npos;
}

void TUserOptions::SetPanelSwitched(std::string_view code, bool on) {
    std::string panels = GetClientValue(KeySwitchedPanels);
    if (!code.empty())
        panels = StringReplace(panels, code, "");
    if (on)
        panels += code;
    SetClientValue(KeySwitchedPanels, panels);
}

void TUserOptions::SetModified(bool value) {
    Modified = value;
    if (!Session)
        return;
    Session->AddOutput("spbReset.Enabled", value);
    Session->AddOutput("spbSave.Enabled", value);
}

void TUserOptions::SetLanguage(std::string_view code) {
    Language = std::string(code);
    if (!Session)
        return;
    // An unknown code falls back to EnglishId.
    Session->SetLanguageId(LanguageIdByCodeDef(code, EnglishId));
    Session->AddOutput("Client._ClearLangTextLists", "");
    Session->AddOutput("Client.Language", Language);
}

std::string TUserOptions::PendingRequestFileName() const {
    return JoinPath(DatabaseFolder, "prequest.zip");
}

bool TUserOptions::SmartCardAllowed() const {
    if (!Session)
        return false;
    // The demo database picks the Demo flag and every other database the Prod flag.
    return OnDemoDatabase() ? DemoSmart : ProdSmart;
}

bool TUserOptions::SoftCertificateAllowed() const {
    if (!Session)
        return false;
    return OnDemoDatabase() ? DemoSoft : ProdSoft;
}

void TUserOptions::LoadConvertTable() {
    // Can run before ApplHome is set, in which case the program's home directory is resolved for
    // this call alone.
    const std::string home = ApplHome.empty() ? WithoutTrailingDelimiter(GetApplHome()) : ApplHome;
    ReadConvertTable(home + "/config/convert/convert.xml", ConvertTable);
}

} // namespace eqir
