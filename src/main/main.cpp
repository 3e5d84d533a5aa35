// Entry point of the file-manager server.

#include "controls/form_delivery.h"
#include "controls/translatable_registry.h"
#include "data/database_setup.h"
#include "foundation/config.h"
#include "foundation/logger.h"
#include "platform/encoding.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "server/process_host.h"
#include "server/soap_session.h"

#include <memory>

namespace {

using namespace eqir;

// Server log: <log folder><program name>.log at the level of [General] DebugMode (default 1).
class ServerLogOwner {
public:
    explicit ServerLogOwner(TApplicationLogger& log) : log_(log) {
        const std::string conf = GetConfFileName();
        log_.Level = StrToIntDef(IniReadString(conf, SectionGeneral, "DebugMode", "1"), 1);
        const std::string logDir = GetLogDir();
        ForceDirectories(logDir);
        log_.SetFileName(logDir + ChangeFileExt(ExtractFileName(GetProgramPath()), ".log"));
        // A missing production or demonstration database is made from the built-in schema;
        // a failure is logged and shows again when a session connects.
        CreateMissingDatabases(ReadDatabaseSettings());
        log_.Log(0, "Server start");
    }
    ~ServerLogOwner() { log_.Log(0, "Server stop"); }

private:
    TApplicationLogger& log_;
};

} // namespace

int main(int argc, char** argv) {
    SetLegacyCodePage(
        IniReadString(GetConfFileName(), SectionGeneral, KeyLegacyCodePage, "WINDOWS-1252"));
    static TApplicationLogger serverLog;
    static TSOAPUserList soapSessions(nullptr);
    static TSOAPRequestProcessor soap(soapSessions, &serverLog);
    TProcessParts parts;
    parts.ServerLog = &serverLog;
    parts.MakeApplication = [] { return std::make_shared<ServerLogOwner>(serverLog); };
    parts.Hooks = [] {
        TGUIServerHooks hooks;
        hooks.Soap = &soap;
        hooks.ServerLog = &serverLog;
        hooks.HaveApplication = false;
        return hooks;
    };
    // Control classes by name and the sessions' template answers live as long as the process.
    InitTranslatableRegistry();
    InstallFormRequests();
    const int exitCode = RunProcessHost(std::vector<std::string>(argv + 1, argv + argc), parts);
    DoneTranslatableRegistry();
    return exitCode;
}
