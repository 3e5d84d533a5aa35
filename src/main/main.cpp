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

// Until SOAP sessions exist every request answers that no session was found.
class NoSessionProcessor : public ISOAPRequestProcessor {
public:
    THttpAnswer Process(const THttpRequest& request) override {
        return Fault(request, "SOAP session not found");
    }
    THttpAnswer Fault(const THttpRequest&, const std::string& message) override {
        THttpAnswer a;
        a.Body = "<?xml version=\"1.0\"?><SOAP-ENV:Envelope "
                 "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
                 "<SOAP-ENV:Fault><faultcode>SOAP-ENV:Server</faultcode><faultstring>" +
                 message + "</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
        return a;
    }
};

} // namespace

int main(int argc, char** argv) {
    SetLegacyCodePage(
        IniReadString(GetConfFileName(), SectionGeneral, KeyLegacyCodePage, "WINDOWS-1252"));
    static TApplicationLogger serverLog;
    static NoSessionProcessor soap;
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
