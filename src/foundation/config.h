#pragma once
/// Where the program finds its folders and configuration file, the ini access wrappers every
/// component uses, and the section and key names several components share.

#include <string>
#include <string_view>

namespace eqir {

/// Full path of the running program (from /proc/self/exe).
std::string GetProgramPath();
/// Makes GetProgramPath answer `path` (tests lay out a root folder this way); empty undoes it.
void OverrideProgramPath(std::string path);

/// <parent of the program folder>/config/<program name with ".conf">; independent of APPL_HOME.
std::string GetConfFileName();
/// [Location] APPL_HOME of the main configuration file; default the program folder's parent.
std::string GetApplHome();
/// GetApplHome() + "/config/".
std::string GetConfigDir();
/// "<name><extension>" in the subfolder `folder` of `configDir`, found in any case, when it
/// exists and the name is a single file-name component (names from the client never leave the
/// folder); else empty.
std::string ConfigFileIn(const std::string& configDir, const std::string& folder,
                         const std::string& name, const std::string& extension);
/// ConfigFileIn the folder "tfm": form templates and XML form descriptions.
std::string TemplateFileIn(const std::string& configDir, const std::string& name,
                           const std::string& extension);
/// GetApplHome() + "/log/".
std::string GetLogDir();
/// GetApplHome() + "/data/".
std::string GetDataDir();
/// GetDataDir() + "temp" (no trailing delimiter).
std::string GetWorkTempDir();
/// [Location] FMConfigFile of the main configuration file; default empty.
std::string GetFMConfigFile();
/// [Location] GuardianExeName of the file named by FMConfigFile; default empty.
std::string GetGuardianExeName();
/// [Location] UpdateDir of the file named by FMConfigFile; default empty.
std::string GetUpdateDir();
/// [General] ServiceName of the given file, else "DUZEVIZAD_<base name>_Service".
std::string GetServiceName(const std::string& confFile);
/// [General] ServiceDisplayName of the given file, else "E-MURAVELO <base name> Server".
std::string GetServiceDisplayName(const std::string& confFile);

/// The key's value, or `def` when the file, section or key is missing.
std::string IniReadString(const std::string& file, std::string_view section, std::string_view key,
                          std::string_view def = {});
/// Writes the key, creating file and section as needed; raises EInOutError on failure.
void IniWriteString(const std::string& file, std::string_view section, std::string_view key,
                    std::string_view value);
/// Every entry of the section as "key=value" followed by CR LF; empty when missing.
std::string IniReadSection(const std::string& file, std::string_view section);

// Section and key names shared by several components.
inline constexpr const char* SectionCommon = "Common";
inline constexpr const char* SectionApplications = "eQIR Applications";
inline constexpr const char* SectionLocation = "Location";
inline constexpr const char* SectionGeneral = "General";
inline constexpr const char* SectionAbout = "About";
inline constexpr const char* SectionPatch = "Patch";
inline constexpr const char* SectionCountries = "Countries";
inline constexpr const char* KeyFOPParam = "FOPParam";
inline constexpr const char* KeyXalanParam = "XalanParam";
inline constexpr const char* KeyExeName = "ExeName";
inline constexpr const char* KeyMainDir = "MainDir";
inline constexpr const char* KeyDataBaseProduction = "DataBaseProduction";
inline constexpr const char* KeyDataBaseDemo = "DataBaseDemo";
inline constexpr const char* KeyCorbaPort = "CorbaPort";
inline constexpr const char* KeySOAPPort = "SOAPPort";
inline constexpr const char* KeyLocalize = "Localize";
inline constexpr const char* KeyFormType = "FormType";
inline constexpr const char* KeyProxyServer = "ProxyServer";
inline constexpr const char* KeyProxyPort = "ProxyPort";
inline constexpr const char* KeyProxyUser = "ProxyUser";
inline constexpr const char* KeyProxyPassword = "ProxyPassword";
inline constexpr const char* KeySSLVersion = "SSL Version";
inline constexpr const char* KeyWebPort = "WebPort";
inline constexpr const char* KeyTimeStamp = "Time stamp";
inline constexpr const char* KeyIPAddress = "IPAddress";
inline constexpr const char* KeyFormCode = "FormCode";
inline constexpr const char* KeyFormBuild = "FormBuild";
inline constexpr const char* KeyServiceName = "ServiceName";
inline constexpr const char* KeyServiceDisplayName = "ServiceDisplayName";
inline constexpr const char* KeyFeesCode = "FeesCode";
inline constexpr const char* KeyFMConfigFile = "FMConfigFile";
inline constexpr const char* KeyGuardianExeName = "GuardianExeName";
inline constexpr const char* KeyJavaHome = "JAVA_HOME";
inline constexpr const char* KeyActivated = "Activated";
// Keys of our own Linux layer.
inline constexpr const char* KeyApplHome = "APPL_HOME";
inline constexpr const char* KeyUpdateDir = "UpdateDir";
inline constexpr const char* KeyLogDir = "LogDir";
inline constexpr const char* KeyLegacyCodePage = "LegacyCodePage";
/// [General]: a file the server writes the ports its listeners bound to once they all run
/// (a port configured as 0 is picked by the system); removed when they stop.
inline constexpr const char* KeyBoundPortsFile = "BoundPortsFile";
/// The section of that file, with KeySOAPPort, KeyWebPort and KeyCorbaPort.
inline constexpr const char* SectionBoundPorts = "Ports";

} // namespace eqir
