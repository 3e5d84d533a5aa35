// Entry point of the file-manager server.

#include "app/session/example_application.h"
#include "app/session/open_administrator.h"
#include "app/session/open_logins.h"
#include "controls/form_delivery.h"
#include "controls/translatable_registry.h"
#include "crypto/crypto_settings.h"
#include "crypto/pkcs11_module.h"
#include "data/database_setup.h"
#include "data/fb_database.h"
#include "filing/transmission/ledger/filing_ledger.h"
#include "filing/transmission/ledger/receipt_reserve.h"
#include "filing/transmission/ledger/send_record_outcome.h"
#include "foundation/config.h"
#include "foundation/config_keys.h"
#include "foundation/durable_step.h"
#include "foundation/logger.h"
#include "gateway/actions/gateway_services.h"
#include "gateway/sending/pms_send.h"
#include "main/program_services.h"
#include "platform/boundary.h"
#include "platform/encoding.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/process_memory.h"
#include "server/corba/corba_listener.h"
#include "server/host/process_host.h"
#include "server/session/form_requests.h"
#include "server/session/server_application.h"
#include "server/soap/soap_session.h"

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace eqir;

// The application object (which owns the server log) and the SOAP sessions it serves; the
// sessions end before the application.
struct TServerProgram {
    explicit TServerProgram(TProcessParts& parts) : Parts(parts) {
        Parts.ServerLog = &Application.ServerLog;
        // Failures that end a thread's unit of work or a destructor go to the server log.
        SetUncaughtSink(
            [log = &Application.ServerLog](std::string_view line) { log->Log(1, line); });
        RegisterGatewayServices(SoapSessions, Application, &Application.ServerLog);
        // The lease, the start's settle and the retry behind it, before any send runs.
        Ledger = std::make_unique<TLedgerUpkeep>(&Application.ServerLog);
        // Sends accepted before a stop or a crash go out first.
        StartGatewaySendQueue(&Application.ServerLog);
    }
    ~TServerProgram() {
        StopGatewaySendQueue();
        Ledger.reset();
        Parts.ServerLog = nullptr;
        SetUncaughtSink(nullptr);
    }

    TProcessParts& Parts;
    TExampleApplication Application{ProgramServices()};
    TSOAPUserList SoapSessions{&Application};
    TSOAPRequestProcessor Soap{SoapSessions, &Application.ServerLog};
    std::unique_ptr<TLedgerUpkeep> Ledger;
};

// Other machines that reach a server whose user management is off enter as Administrator
// without a password: said at every start, on stderr and in the server's log.
void WarnOfOpenAdministrator(TApplicationLogger& log) {
    const std::string text = OpenAdministratorWarning(GetConfFileName(), ReadDatabaseSettings());
    if (text.empty())
        return;
    std::fprintf(stderr, "eqir3-server: %s\n", text.c_str());
    log.Log(1, text);
}

// What the start finds wrong in the configuration, said on stderr at once and in the server's
// log once it is open.
std::vector<std::string> SayOnStderr(std::vector<std::string> texts) {
    for (const std::string& text : texts)
        std::fprintf(stderr, "eqir3-server: %s\n", text.c_str());
    return texts;
}

// The configuration held against the key table: each value the readers do not take and each
// key none reads, and the ports the server cannot use (which stop a start), as said.
struct TConfigurationFindings {
    std::vector<std::string> Named;
    std::string Stops; ///< empty when the start goes on
};

TConfigurationFindings ConfigurationFindings() {
    TConfigurationFindings findings;
    const std::string conf = GetConfFileName();
    std::string stops;
    for (const TConfigProblem& problem : CheckConfiguration(conf)) {
        if (problem.StopsStart)
            stops += (stops.empty() ? "" : "; ") + problem.Text;
        else
            findings.Named.push_back("the configuration " + conf + ": " + problem.Text);
    }
    if (!stops.empty())
        findings.Stops = "the configuration " + conf + ": " + stops;
    return findings;
}

// The findings that let the start go on; one that stops it is said in the server's log too
// (the application that keeps that log is not made) and ends the start.
std::vector<std::string> CheckConfigurationAtStart() {
    TConfigurationFindings findings = ConfigurationFindings();
    if (!findings.Stops.empty()) {
        TApplicationLogger serverLog;
        serverLog.SetFileName(GetLogDir() +
                              ChangeFileExt(ExtractFileName(GetProgramPath()), ".log"));
        serverLog.Log(1, findings.Stops);
        throw std::runtime_error(findings.Stops);
    }
    return findings.Named;
}

// A production database in a folder that is not there cannot be made: said where the one
// starting the server looks, not only in the database's log.
std::vector<std::string> MissingDatabaseFolder(const TDatabaseSettings& settings) {
    const std::string& path = settings.ProductionPath;
    // The data folder itself is made by the start.
    const std::string folder = ExtractFileDir(path);
    if (!path.starts_with('/') || DirectoryExists(folder) || folder + "/" == GetDataDir())
        return {};
    return {"the production database " + path + " cannot be made: its folder " +
            ExtractFileDir(path) + " does not exist; make the folder or set [" + SectionLocation +
            "] " + KeyDataBaseProduction + " in " + GetConfFileName()};
}

} // namespace

int main(int argc, char** argv) {
    // Before any thread: the allocator's arenas, and with them the address space that held
    // connections cost, are bounded.
    BoundAllocatorArenas();
    // The sessions' own logs are named by this start's time (taken once, here).
    RunLogMark();
    SetLegacyCodePage(
        IniReadString(GetConfFileName(), SectionGeneral, KeyLegacyCodePage, "WINDOWS-1252"));
    TProcessParts parts;
    TServerProgram* program = nullptr;
    parts.MakeApplication = [&parts, &program] {
        // A missing production or demonstration database is made from the built-in schema;
        // a failure is logged (into a log folder made first) and shows again when a session
        // connects. The signing settings are read here, once the server may log, not for the
        // switches that root runs.
        ForcePrivateDirectories(GetLogDir());
        std::vector<std::string> said = SayOnStderr(CheckConfigurationAtStart());
        ReadCryptoSettings(GetConfFileName());
        for (std::string& text : SayOnStderr(MissingDatabaseFolder(ReadDatabaseSettings())))
            said.push_back(std::move(text));
        CreateMissingDatabases(ReadDatabaseSettings());
        // The application's start cleans the session folders: never one whose receipt a record
        // names as its only copy.
        SetReceiptsNamedByRecords(&ReceiptsNamedAsLost);
        // An upload of the office's receipt that finds the data folder full takes the room
        // held for receipts.
        SetRefusedReceiptWriter(&WriteRefusedReceipt);
        auto made = std::make_shared<TServerProgram>(parts);
        // The logins that the sessions of a killed run left open, before any session comes.
        CloseOpenLoginsOfEndedRun(ReadDatabaseSettings().Login, [&made](const std::string& text) {
            made->Application.ServerLog.Log(1, text);
        });
        for (const std::string& text : said)
            made->Application.ServerLog.Log(1, text);
        WarnOfOpenAdministrator(made->Application.ServerLog);
        program = made.get();
        return std::shared_ptr<void>(made.get(), [made, &program](void*) mutable {
            program = nullptr;
            made.reset();
        });
    };
    parts.Hooks = [&parts, &program] {
        TGUIServerHooks hooks;
        hooks.Soap = &program->Soap;
        hooks.ServerLog = parts.ServerLog;
        hooks.HaveApplication = true;
        // The gateway registers its session makers, which answer a fault naming PmsMode on
        // both paths while that is 0.
        hooks.GatewayEnabled = [&program](const std::string& path) {
            return program && program->SoapSessions.HasMaker(path);
        };
        // With "PMSSSLOnly" the gateway answers only peers of this machine, such as the TLS
        // proxy in front of it: its requests carry passwords.
        hooks.GatewayPeerAllowed = [&program](const std::string& peer) {
            return !TIniFile(GetConfFileName()).ReadBool(SectionGeneral, "PMSSSLOnly", false) ||
                   (program && program->Application.IsTrustedPeer(peer));
        };
        hooks.MakeCorba = [&program]() -> std::unique_ptr<ICorbaListener> {
            return MakeCorbaListener(GetConfFileName(), program->Application,
                                     program->Application.ServerLog, &program->SoapSessions);
        };
        hooks.Publish = [&program](const std::string& address, const std::string& webPort,
                                   bool webListening) {
            if (program)
                program->Application.SetAddress(address, webPort, webListening);
        };
        return hooks;
    };
    // What a start would say, without starting: for an upgrade's layout and for administrators.
    parts.Check = [] {
        TConfigurationFindings findings = ConfigurationFindings();
        std::vector<std::string> texts = std::move(findings.Named);
        if (!findings.Stops.empty())
            texts.push_back(findings.Stops);
        for (std::string& text : MissingDatabaseFolder(ReadDatabaseSettings()))
            texts.push_back(std::move(text));
        const std::string open =
            OpenAdministratorWarning(GetConfFileName(), ReadDatabaseSettings());
        if (!open.empty())
            texts.push_back(open);
        SayOnStderr(texts);
        return findings.Stops.empty() ? 0 : ExitFailure;
    };
    // Sessions reading stored texts end their statements, so the stop waits for none of them.
    parts.StopBegins = [] { ShortenStatementDeadlines(StopStatementGrace); };
    // Control classes by name and the sessions' template answers live as long as the process.
    InitTranslatableRegistry();
    SetFormAnswers(FormAnswers());
    const int exitCode = RunProcessHost(std::vector<std::string>(argv + 1, argv + argc), parts);
    DoneTranslatableRegistry();
    ShutdownPkcs11();
    return exitCode;
}
