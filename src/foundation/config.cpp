#include "foundation/config.h"

#include "foundation/config_keys.h"

#include "platform/ini_file.h"
#include "platform/paths.h"

#include <mutex>
#include <optional>
#include <unistd.h>
#include <vector>

namespace eqir {

namespace {

// Every reader of the main configuration consults the key table from the program's start on.
const bool mainConfigurationCheckInstalled =
    (SetIniValueCheck(&MainConfigurationValueUsable), true);

std::mutex overrideMutex;
std::string programPathOverride;

bool Overridden() {
    std::lock_guard lock(overrideMutex);
    return !programPathOverride.empty();
}

std::string ReadLink(const char* link) {
    std::vector<char> buf(4096);
    const ssize_t n = ::readlink(link, buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// The program folder's parent, without a trailing delimiter.
std::string ProgramParent() { return ExtractFileDir(ExtractFileDir(GetProgramPath())); }

// Base name after the last ":", "\" or "/", without its extension.
std::string ServiceBaseName(const std::string& confFile) {
    auto p = confFile.find_last_of(":\\/");
    const std::string name = p == std::string::npos ? confFile : confFile.substr(p + 1);
    return ChangeFileExt(name, "");
}

std::string ReplaceFirstPercentS(std::string text, const std::string& value) {
    auto p = text.find("%s");
    if (p != std::string::npos)
        text.replace(p, 2, value);
    return text;
}

} // namespace

std::string GetProgramPath() {
    {
        std::lock_guard lock(overrideMutex);
        if (!programPathOverride.empty())
            return programPathOverride;
    }
    // Read once, at start: a program file replaced under the running server (an upgrade,
    // a new layout) reads "<path> (deleted)" from then on, and the configuration, root and
    // logs derived from it must not move with it.
    static const std::string path = ReadLink("/proc/self/exe");
    return path;
}

void OverrideProgramPath(std::string path) {
    std::lock_guard lock(overrideMutex);
    programPathOverride = std::move(path);
}

std::string GetConfFileName() {
    return IncludeTrailingPathDelimiter(ProgramParent()) + "config/" +
           ChangeFileExt(ExtractFileName(GetProgramPath()), ".conf");
}

std::string GetApplHome() {
    if (Overridden())
        return IniReadString(GetConfFileName(), SectionLocation, KeyApplHome, ProgramParent());
    // Fixed at the first call (at start) like the program's path: the data, the log and the
    // instance lock stay where the running server put them when the file is edited.
    static const std::string home =
        IniReadString(GetConfFileName(), SectionLocation, KeyApplHome, ProgramParent());
    return home;
}

// Plain concatenation: a root given with a trailing "/" yields a doubled one, which is harmless.
std::string GetConfigDir() { return GetApplHome() + "/config/"; }
std::string GetLogDir() { return GetApplHome() + "/log/"; }
std::string GetDataDir() { return GetApplHome() + "/data/"; }
std::string GetWorkTempDir() { return GetDataDir() + "temp"; }

std::string ConfigFileIn(const std::string& configDir, const std::string& folder,
                         const std::string& name, const std::string& extension) {
    if (name.empty() || SafeFileComponent(name) != name) {
        return {};
    }
    const std::string base = JoinPath(configDir, folder);
    std::optional<std::string> found = FindFileAnyCase(base, name + extension);
    // A link placed in a served folder may lead anywhere (the configuration file): only a
    // file that really lies inside the folder is served.
    return found && IsPathInside(base, *found) ? *found : std::string();
}

std::string TemplateFileIn(const std::string& configDir, const std::string& name,
                           const std::string& extension) {
    return ConfigFileIn(configDir, "tfm", name, extension);
}

std::string GetFMConfigFile() {
    return IniReadString(GetConfFileName(), SectionLocation, KeyFMConfigFile);
}

std::string GetGuardianExeName() {
    const std::string file = GetFMConfigFile();
    return file.empty() ? std::string() : IniReadString(file, SectionLocation, KeyGuardianExeName);
}

std::string GetUpdateDir() {
    const std::string file = GetFMConfigFile();
    return file.empty() ? std::string() : IniReadString(file, SectionLocation, KeyUpdateDir);
}

std::string GetServiceName(const std::string& confFile) {
    const std::string name = IniReadString(confFile, SectionGeneral, KeyServiceName);
    return name.empty() ? ReplaceFirstPercentS("DUZEVIZAD_%s_Service", ServiceBaseName(confFile))
                        : name;
}

std::string GetServiceDisplayName(const std::string& confFile) {
    const std::string name = IniReadString(confFile, SectionGeneral, KeyServiceDisplayName);
    return name.empty() ? ReplaceFirstPercentS("E-MURAVELO %s Server", ServiceBaseName(confFile))
                        : name;
}

std::string IniReadString(const std::string& file, std::string_view section, std::string_view key,
                          std::string_view def) {
    if (file.empty())
        return std::string(def);
    return TIniFile(file).ReadString(section, key, def);
}

void IniWriteString(const std::string& file, std::string_view section, std::string_view key,
                    std::string_view value) {
    TIniFile(file).WriteString(section, key, value);
}

std::string IniReadSection(const std::string& file, std::string_view section) {
    if (file.empty())
        return {};
    TStringList lines;
    TIniFile(file).ReadSectionValues(section, lines);
    return lines.Text();
}

} // namespace eqir
