#pragma once
/// The program settings of one session (or of the gateway, without a session): the values of
/// the configuration file, the session's copy of the client's ini section "Common", the user's
/// own settings in "DBUser.ini", and the installed form types.

#include "app/settings/options_item.h"
#include "app/settings/options_session.h"
#include "foundation/string_list_ext.h"
#include "platform/string_list.h"

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TCustomIniFile;
class TIniIndex;

/// A proxy: server, port, user and password (the password is never logged).
struct TProxySettings {
    std::string Server, Port, User, Password;
    bool Empty() const {
        return Server.empty() && Port.empty() && User.empty() && Password.empty();
    }
};

/// The update site used when "Live Update URLs" names none.
inline constexpr const char* BuiltInUpdateDefinitionURL =
    "https://liveupdate.eqir.invalid/eqir3/liveupdate.xml";

/// The languages whose font substitution the settings keep, in the order that decides which
/// one is the current language's.
inline constexpr const char* FontSubstitutionLanguages = "ru zh ja en de fr es fi sv it";

/// What a settings screen of a higher library keeps for the session while it is open (its
/// tree and grids); opaque here.
class ISettingsScreenLists {
public:
    virtual ~ISettingsScreenLists() = default;
};

/// The per-session state of one settings screen (options or preferences).
struct TSettingsScreenState {
    /// Shown to this session and not closed since.
    bool Open = false;
    /// Set when the screen closes itself: closing asks nothing, saving no restart question.
    bool Closing = false;
    /// The edit a folder dialog of the screen fills.
    std::string FolderEdit;
    std::unique_ptr<ISettingsScreenLists> Lists;
};

/// Settings of one session. Used on the owning session's thread only; what all sessions share
/// lives in shared_settings.h.
class TUserOptions {
public:
    /// Empty lists, CharSet 1, RetryConnect 5; the configuration file is the program's own.
    explicit TUserOptions(TOptionsSession* session);
    virtual ~TUserOptions();
    TUserOptions(const TUserOptions&) = delete;
    TUserOptions& operator=(const TUserOptions&) = delete;

    /// Reads the configuration file, the installed form types, the help file and the program
    /// version anew. True.
    virtual bool Load();
    /// Writes the editable server settings and each form type's editable values back, each
    /// file in one rewrite; `more` adds its keys to the rewrite of the configuration file.
    /// Raises EInOutError when a file cannot be written (each file stays whole).
    void Save(const std::function<void(TCustomIniFile&)>& more = {});
    /// Writes "ShowWarningBeforeSend" to "General"; raises EInOutError as Save.
    void SaveWarnBeforeSend();

    /// Reads the user's values of "DBUser.ini" (only with a session).
    void LoadUserSettings();
    /// Writes the user's values into "DBUser.ini" and stores it (only with a session).
    void SaveUserSettings();
    /// "Common"/name of the user's "DBUser.ini"; names beginning "WorkDir" default to
    /// ApplHome. Empty without a session.
    std::string ReadUserValue(std::string_view name);
    /// Writes "Common"/name of the user's "DBUser.ini" and stores it; dropped without a
    /// session.
    void WriteUserValue(std::string_view name, std::string_view value);
    /// The user's value, else the client ini's or "General" value, else "1" ("0" for
    /// "SignImmediately", "OpenLanguageFM" and "DockFormsAtStartup"); true unless "0".
    bool GetUserFlag(std::string_view name);

    std::string GetClientValue(std::string_view name) const;
    /// Sets the entry of ClientIni and, with a session, has the client write it to its file.
    void SetClientValue(std::string_view name, std::string_view value);
    /// The key's value in ClientIni when not empty, else the configuration file's.
    std::string GetConfigValue(std::string_view name, std::string_view def,
                               std::string_view section) const;

    /// True when `code` (one of "I", "L", "T", "S") is in the client value "SwitchedPanels".
    bool IsPanelSwitched(std::string_view code) const;
    void SetPanelSwitched(std::string_view code, bool on);
    /// Sets Modified; with a session enables or disables the options screen's two buttons.
    void SetModified(bool value);
    /// Sets the user-interface language; with a session also the session's language.
    void SetLanguage(std::string_view code);

    /// "prequest.zip" in DatabaseFolder.
    std::string PendingRequestFileName() const;
    /// The "Signing" flags of the open database's kind; false without a session.
    bool SmartCardAllowed() const;
    bool SoftCertificateAllowed() const;
    /// Fills ConvertTable from "convert/convert.xml" of the configuration folder.
    void LoadConvertTable();

    // ---- installed form types ----
    int FormItemCount() const { return static_cast<int>(FormItems.size()); }
    /// Raises EListError outside 0..FormItemCount()-1.
    TOptionsItem& GetFormItem(int index) const;
    TOptionsItem* FindFormItem(int formAppl, int formTyp) const;
    /// The first form type whose FormType210 is `code` (same case) or whose FormTypeList holds
    /// it as one of its ";"-pieces (any case); nullptr for a blank code.
    TOptionsItem* FindFormItemByCode(std::string_view code) const;
    bool IsRecentFormBuild(int formAppl, int formTyp) const;
    /// The form type exists and its FormCode is "QZMPTL".
    bool IsPaymentTool(int formAppl, int formTyp) const;
    /// Copies the editable values of `source`'s form types, rebuilding the list first when
    /// the counts differ.
    void AssignFormItems(const TUserOptions& source);

    // ---- state ----
    TOptionsSession* const Session;
    /// The configuration file read and written (the program's ".conf").
    std::string ConfFileName;
    bool Modified = false;
    std::vector<std::unique_ptr<TOptionsItem>> FormItems;
    TStringListExt UpdateURLs;
    /// The update site chosen from UpdateURLs.
    std::string DefaultUpdateURL;
    TStringList RuntimeVariables;
    TStringList ConvertTable;
    /// Name = a LocalizeTitle, value = the indexes of its form types, each followed by "<|>".
    TStringList Groups;
    TStringList FeeCodes;
    TStringList ClientIni;
    std::string ClientIniName;
    std::string SessionFolder;
    std::string DatabaseFolder;
    std::string WorkFolder;
    std::string CuFolder;
    std::string LastAccountName;
    bool UserManagement = false;
    bool FolderManager = false;
    bool FarEastLanguage = false;
    std::string FontSubstitution;
    int CharSet = 1;
    bool CdrEnabled = false;
    std::string ProgramVersion;
    std::string HelpFile;
    int RetryConnect = 5;
    /// The options and the preferences screens of this session.
    TSettingsScreenState OptionsScreen;
    TSettingsScreenState PreferencesScreen;
    /// Set by the executor while a transmission runs, cleared at its end.
    bool TransmissionActive = false;
    /// Set before the client's signing component is started, cleared when a transmission starts.
    bool SigningActive = false;
    /// The current transmission's error log (in DatabaseFolder, named after the package; the
    /// receipt files share its folder and base name) and its debug log.
    std::string ErrorLogPath;
    std::string DebugLogPath;

    // ---- configuration file, in the order Load reads it ----
    std::string CdrURL;
    bool CreateUpdate = false;
    std::string Languages;
    int StartupMode = 0;
    /// The user-interface language code.
    std::string Language;
    bool LiveUpdate = true;
    int LiveUpdateDays = 1;
    /// Day number of the last live-update check.
    int LastUpdate = 0;
    std::string MainDir;
    bool FullLanguage = false;
    bool ShowExportImport = false;
    /// The client folder the last selection export wrote into (with its final "\\").
    std::string ExportFolder;
    std::string CountryRules;
    TProxySettings LiveUpdateProxy;
    /// The options screen's copy of "WebPort", written back by Save.
    std::string EditWebPort;
    std::string Pin;
    int PmsMode = 0;
    std::string ValidTerm;
    std::string PmsSoftCertLoc;
    std::string PmsSoftPwd;
    bool PMSAgree = false;
    bool PMSAllowProd = false;
    bool ServerSend = true;
    bool PMSSSLOnly = false;
    bool SSLVerify = true;
    std::string IPAddress;
    std::string WebPort;
    int CorbaPort = 51000;
    int SOAPPort = 61000;
    bool DemoAlpha = false, DemoFax = false, DemoSmart = true, DemoSoft = true;
    bool ProdAlpha = true, ProdFax = true, ProdSmart = true, ProdSoft = true;
    /// What the PIN field shows for the kinds whose PIN the client's component asks itself.
    std::string PinPlaceholder = "kelb";
    std::string TimeStamp;
    std::string ReleaseVersion;
    bool ShowWarningBeforeSend = true;
    std::string SoftwareKeyFileName;
    bool SoftwareSecurity = true;
    bool CertificateVisible = false;
    int RecursiveCount = 10;
    int RecursiveTimeOut = 5;
    int GetStatusTimeOut = 5;
    bool SSL = true;
    std::string HTTPVersion;
    bool KeepAlive = true;
    bool ProxyResolveHost = true;
    std::string PKCS11LibraryName;
    std::string CADir;
    int BlockSize = 10000;
    int KeyUsageSign = 64;
    int KeyUsageSSL = 128;
    int DEBUGexpiredDate = 30;
    std::string SoftwareVersionAdditional;
    std::string FormBuild;
    /// The server's default proxy ("General").
    TProxySettings ServerProxy;
    /// The TLS method name of the server's default proxy ("General" "SSL Version").
    std::string SSLVersion;
    /// The root folder, without a trailing "/".
    std::string ApplHome;
    std::string UpdateDir;
    std::string ServerTools;
    std::string UpdateFileName;
    /// Language code -> font substitution, for the ten languages.
    std::map<std::string, std::string> FontSubstitutions;

    // ---- from the plug-in ini of a form type with Localize 3 (the last one listed) ----
    bool RO105 = false;
    std::string IntegrationOutputPath;
    std::string IntegrationFolder;
    std::string ReceivingOffice;
    std::string AuthorizedOfficer;
    /// LastUpdate as short date text.
    std::string LastUpdateText;

    // ---- the user's "DBUser.ini" ----
    bool DefaultProxy = true;
    TProxySettings UserProxy;
    std::string ProxyEmpty;
    /// The user's TLS method name.
    std::string UserSSLVersion;
    int SmartAlphaFax = 0;
    std::string GridWidthData;
    std::string TempWidthData;
    std::string GridSortData;
    std::string TempSortData;

private:
    std::string ConfigValueIn(const TIniIndex& conf, std::string_view name, std::string_view def,
                              std::string_view section) const;
    void ReadConfigurationKeys(const TIniIndex& conf);
    void ReadLiveUpdateKeys(const TIniIndex& conf);
    void ReadServerKeys(const TIniIndex& conf);
    void ReadSecurityKeys(const TIniIndex& conf);
    void PrepareFolders(const TIniIndex& conf);
    void ReadLanguageKeys(const TIniIndex& conf);
    void LoadFormItems(const TIniIndex& conf);
    void ReadLocalize3Values(const TIniIndex& ini);
    void AddToGroups(const TOptionsItem& item, int index);
    void ReadProgramVersion();
    void SaveServerKeys(const std::function<void(TCustomIniFile&)>& more);
    void SaveFormItems();
    bool OnDemoDatabase() const;
    bool convertTableRead_ = false;
};

} // namespace eqir
