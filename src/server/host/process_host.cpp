#include "server/host/process_host.h"

#include "foundation/config.h"
#include "foundation/instance_lock.h"
#include "foundation/logger.h"
#include "foundation/string_utils.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "server/host/tray_icon.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace eqir {

namespace {

bool Has(const std::vector<std::string>& params, const char* sw) {
    for (const auto& p : params)
        if (SameText(p, sw))
            return true;
    return false;
}

// A database name "host:path" or "host/port:path" lives on a server; "/path" and "C:\x" do not.
bool OnAServer(const std::string& database) {
    const auto colon = database.find(':');
    return colon != std::string::npos && colon > 1 && database[0] != '/';
}

void RunSystemctl(const char* verb, const std::string& unit) {
    const char* systemctl = "/bin/systemctl";
    if (::access(systemctl, X_OK) != 0)
        return;
    std::vector<std::string> args = {systemctl, verb};
    if (!unit.empty())
        args.push_back(unit);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, systemctl, nullptr, nullptr, argv.data(), environ) == 0) {
        int status;
        ::waitpid(pid, &status, 0);
    }
}

int InstallService(const std::string& conf) {
    const std::string file = ServiceUnitFileName(conf);
    std::ofstream out(file, std::ios::trunc);
    out << ServiceUnitText(GetProgramPath(), conf);
    if (!out.flush()) {
        std::fprintf(stderr, "Cannot write %s\n", file.c_str());
        return 1;
    }
    const std::string rotate = LogrotateFileName(conf);
    if (DirectoryExists(ExtractFileDir(rotate))) {
        std::ofstream rule(rotate, std::ios::trunc);
        rule << LogrotateText(GetLogDir());
        if (!rule.flush()) {
            std::fprintf(stderr, "Cannot write %s\n", rotate.c_str());
            return 1;
        }
    }
    RunSystemctl("daemon-reload", "");
    return 0;
}

int UninstallService(const std::string& conf) {
    RunSystemctl("disable", GetServiceName(conf) + ".service");
    if (std::remove(LogrotateFileName(conf).c_str()) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "Cannot remove %s\n", LogrotateFileName(conf).c_str());
        return 1;
    }
    if (std::remove(ServiceUnitFileName(conf).c_str()) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "Cannot remove %s\n", ServiceUnitFileName(conf).c_str());
        return 1;
    }
    RunSystemctl("daemon-reload", "");
    return 0;
}

int WaitForStop(const sigset_t& signals) {
    int signal = 0;
    sigwait(&signals, &signal);
    return signal;
}

void RunForeground(const std::vector<std::string>& params, const TProcessParts& parts,
                   const std::string& conf, const sigset_t& signals) {
    const std::string display = GetServiceDisplayName(conf);
    TCustomGUIServer server(conf, parts.Hooks());
    server.Start(false);
    std::unique_ptr<TTrayIcon> tray;
    if (!Has(params, "/Q")) {
        tray = std::make_unique<TTrayIcon>(parts.ServerLog);
        tray->SetHint(display);
        tray->SetIcon(TIcon{"eqir3-server"});
    }
    WaitForStop(signals);
    tray.reset();
    server.Stop(false);
}

void RunService(const TProcessParts& parts, const std::string& conf, const sigset_t& signals) {
    auto log = [&](int level, const std::string& text) {
        if (parts.ServerLog)
            parts.ServerLog->Log(level, text);
    };
    log(0, "ServiceStart begin");
    std::unique_ptr<TCustomGUIServer> server;
    try {
        server = std::make_unique<TCustomGUIServer>(conf, parts.Hooks());
        server->Start(true);
    } catch (const std::exception& e) {
        log(1, std::string("Error in ServiceStart: ") + e.what());
    }
    log(0, "ServiceStart end");
    WaitForStop(signals);
    log(0, "ServiceStop");
    try {
        if (server)
            server->Stop(true);
        server.reset();
    } catch (const std::exception& e) {
        log(1, std::string("Error in ServiceStop: ") + e.what());
    }
}

} // namespace

std::string ServiceUnitFileName(const std::string& confFile) {
    const std::string dir =
        IniReadString(confFile, SectionGeneral, "SystemdUnitDir", "/etc/systemd/system");
    return IncludeTrailingPathDelimiter(dir) + SafeFileComponent(GetServiceName(confFile)) +
           ".service";
}

std::string LogrotateFileName(const std::string& confFile) {
    const std::string dir =
        IniReadString(confFile, SectionGeneral, "LogrotateDir", "/etc/logrotate.d");
    return IncludeTrailingPathDelimiter(dir) + SafeFileComponent(GetServiceName(confFile));
}

std::string LogrotateText(const std::string& logDir) {
    return "# Written by /INSTALL; removed by /UNINSTALL.\n" +
           IncludeTrailingPathDelimiter(ExcludeTrailingPathDelimiter(logDir)) +
           "*.log {\n"
           "    weekly\n"
           "    rotate 8\n"
           "    maxsize 100M\n"
           "    compress\n"
           "    delaycompress\n"
           "    missingok\n"
           "    notifempty\n"
           "}\n";
}

std::string ServiceUnitText(const std::string& programPath, const std::string& confFile) {
    const TIniFile ini(confFile);
    const bool server = OnAServer(ini.ReadString(SectionLocation, KeyDataBaseProduction, "")) ||
                        OnAServer(ini.ReadString(SectionLocation, KeyDataBaseDemo, ""));
    std::string unit = "[Unit]\nDescription=" + GetServiceDisplayName(confFile) + "\n";
    if (server)
        unit += "Wants=firebird3.0.service\nAfter=network.target firebird3.0.service\n";
    else
        unit += "After=network.target\n";
    unit += "\n[Service]\nType=simple\nExecStart=" + programPath +
            "\nKillSignal=SIGTERM\n"
            "TimeoutStopSec=60\n\n[Install]\nWantedBy=multi-user.target\n";
    return unit;
}

int RunProcessHost(const std::vector<std::string>& params, const TProcessParts& parts) {
    SetCmdLineParams(params);
    const std::string conf = GetConfFileName();
    const std::string display = GetServiceDisplayName(conf);
    if (Has(params, "/S")) {
        StopExecute(display, false);
        return 0;
    }
    if (Has(params, "/INSTALL"))
        return InstallService(conf);
    if (Has(params, "/UNINSTALL"))
        return UninstallService(conf);

    // The stop signals are taken by sigwait below, never by a handler in another thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    ForcePrivateDirectories(GetDataDir());
    TInstanceLock lock(InstanceLockFileName(display), 500);
    if (!lock.Held())
        return 0; // another instance runs
    std::shared_ptr<void> application;
    try {
        application = parts.MakeApplication ? parts.MakeApplication() : nullptr;
        if (Has(params, "/A"))
            RunForeground(params, parts, conf, signals);
        else
            RunService(parts, conf, signals);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, std::string("Error in REZaz5 : ") + e.what());
    }
    application.reset();
    return 0;
}

} // namespace eqir
