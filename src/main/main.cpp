// Entry point of the file-manager server: reads the configuration, opens the server log and
// runs until SIGTERM or SIGINT.

#include "foundation/config.h"
#include "foundation/logger.h"
#include "platform/encoding.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <csignal>
#include <cstdio>
#include <exception>
#include <pthread.h>

namespace {

// Server log: <log folder><program name>.log at the level of [General] DebugMode (default 1).
void OpenServerLog(eqir::TApplicationLogger& log) {
    using namespace eqir;
    const std::string conf = GetConfFileName();
    log.Level = StrToIntDef(IniReadString(conf, SectionGeneral, "DebugMode", "1"), 1);
    const std::string logDir = GetLogDir();
    ForceDirectories(logDir);
    log.SetFileName(logDir + ChangeFileExt(ExtractFileName(GetProgramPath()), ".log"));
}

} // namespace

int main(int argc, char** argv) {
    using namespace eqir;
    (void)argc;
    (void)argv;
    // Block the stop signals in every thread; the main thread waits for them below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    try {
        SetLegacyCodePage(
            IniReadString(GetConfFileName(), SectionGeneral, KeyLegacyCodePage, "WINDOWS-1252"));
        TApplicationLogger serverLog;
        OpenServerLog(serverLog);
        serverLog.Log(0, "Server start");

        int signal = 0;
        sigwait(&stopSignals, &signal);

        serverLog.Log(0, "Server stop");
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, std::string("An error occured in main. Message: ") + e.what());
        std::fprintf(stderr, "eqir3-server: %s\n", e.what());
        return 1;
    }
    return 0;
}
