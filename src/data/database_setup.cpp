#include "data/database_setup.h"

#include "data/sql_text.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace eqir {

namespace {

constexpr const char* SectionDatabase = "Database";

bool PathExists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// "host:path", "host/port:path" name a server; a plain path has no ":" before its first "/".
bool IsServerName(const std::string& path) {
    const std::size_t colon = path.find(':');
    const std::size_t slash = path.find('/');
    return colon != std::string::npos && (slash == std::string::npos || colon < slash);
}

// A database under construction is "<name>.creating-<pid>"; one left by a process that is gone
// (killed or crashed mid-way) is removed, one of a running process is left to it.
void RemoveAbandonedBuilds(const std::string& path) {
    const std::string folder = ExtractFileDir(path);
    const std::string prefix = ExtractFileName(path) + ".creating-";
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder.empty() ? "." : folder, ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!StartsStr(prefix, name))
            continue;
        const std::string digits = name.substr(prefix.size());
        const int pid = StrToIntDef(digits, 0);
        if (pid <= 0 || IntToStr(pid) != digits)
            continue;
        if (::kill(pid, 0) == 0 || errno != ESRCH)
            continue;
        if (::unlink(it->path().c_str()) == 0)
            DefaultLogger().Log(0, "Removed an unfinished database: " + it->path().string());
    }
}

} // namespace

std::string ResolveDataPath(const std::string& value, const std::string& fallback) {
    const std::string v = value.empty() ? fallback : value;
    if (IsServerName(v) || StartsStr("/", v))
        return v;
    return GetDataDir() + v;
}

TDatabaseSettings ReadDatabaseSettings() {
    const std::string conf = GetConfFileName();
    TDatabaseSettings s;
    s.ProductionPath =
        ResolveDataPath(IniReadString(conf, SectionLocation, KeyDataBaseProduction), "eVAM.fdb");
    s.DemoPath =
        ResolveDataPath(IniReadString(conf, SectionLocation, KeyDataBaseDemo), "eVAM_d.fdb");
    s.Login.UserName = IniReadString(conf, SectionDatabase, "UserName", "SYSDBA");
    s.Login.Password = IniReadString(conf, SectionDatabase, "Password", "quilbrand");
    return s;
}

void RunSchemaScript(TFbAttachment& attachment, const std::string& script) {
    for (const std::string& statement : SplitSQLScript(script))
        attachment.ExecuteImmediate(statement);
}

bool CreateDatabaseIfMissing(const std::string& path, const TDatabaseLogin& login,
                             bool forcedWrites) {
    if (path.empty() || IsServerName(path) || PathExists(path))
        return true;
    RemoveAbandonedBuilds(path);
    const std::string building = path + ".creating-" + std::to_string(::getpid());
    ::unlink(building.c_str());
    try {
        TFbConnectParams params;
        params.DatabaseName = building;
        params.UserName = login.UserName;
        params.Password = login.Password;
        // Each schema statement commits on its own; waiting for the disk on every one of
        // them would take seconds. The finished file gets the wanted setting.
        params.ForcedWrites = 0;
        auto attachment = TFbAttachment::Create(params);
        try {
            RunSchemaScript(*attachment, SchemaScript());
            attachment->Detach();
            if (forcedWrites) {
                params.ForcedWrites = 1;
                TFbAttachment::Attach(params)->Detach();
            }
        } catch (...) {
            attachment.reset();
            ::unlink(building.c_str());
            throw;
        }
        // The embedded engine opens the file in this process only: nobody else needs it.
        if (::chmod(building.c_str(), EmbeddedDatabaseMode) != 0)
            throw EDatabaseError("Cannot protect " + building + ": " + std::strerror(errno));
        // link() fails when another process made the file meanwhile: theirs stays.
        if (::link(building.c_str(), path.c_str()) != 0 && errno != EEXIST) {
            const std::string err = std::strerror(errno);
            ::unlink(building.c_str());
            throw EDatabaseError("Cannot create " + path + ": " + err);
        }
        ::unlink(building.c_str());
        DefaultLogger().Log(0, "Database created: " + path);
        return true;
    } catch (const Exception& e) {
        DefaultLogger().Log(1, "An error occured in CreateDatabaseIfMissing(" + path +
                                   "). Message: " + e.Message());
        return false;
    }
}

bool CreateMissingDatabases(const TDatabaseSettings& settings) {
    ForcePrivateDirectories(GetDataDir());
    const bool production = CreateDatabaseIfMissing(settings.ProductionPath, settings.Login);
    const bool demo = CreateDatabaseIfMissing(settings.DemoPath, settings.Login);
    return production && demo;
}

} // namespace eqir
