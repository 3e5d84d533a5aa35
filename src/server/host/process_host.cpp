#include "server/host/process_host.h"

#include "foundation/config.h"
#include "foundation/instance_lock.h"
#include "foundation/logger.h"
#include "foundation/string_utils.h"
#include "platform/ini_file.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "server/host/tray_icon.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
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

const char* const ProgramName = "eqir3-server";

void SayError(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", ProgramName, text.c_str());
}

// The exit status of `systemctl <args>`; 0 when there is no systemctl (no service to manage).
int RunSystemctl(const std::string& conf, std::vector<std::string> args) {
    const std::string systemctl = IniReadString(conf, SectionGeneral, "Systemctl", "/bin/systemctl");
    if (::access(systemctl.c_str(), X_OK) != 0)
        return 0;
    args.insert(args.begin(), systemctl);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, systemctl.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return 127;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// systemd runs as the init system (sd_booted's test): only then can a unit's service run.
bool SystemdRuns() {
    return DirectoryExists("/run/systemd/system");
}

// A path a unit and a logrotate rule can name: no control characters and no double quote.
bool WritablePathInUnit(const std::string& path) {
    return std::none_of(path.begin(), path.end(), [](char c) {
        return c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
}

bool WriteWhole(const std::string& file, const std::string& text) {
    std::ofstream out(file, std::ios::trunc);
    out << text;
    if (out.flush())
        return true;
    SayError("cannot write " + file);
    return false;
}

int InstallService(const std::string& conf) {
    const std::string root = GetApplHome();
    const std::string program = GetProgramPath();
    if (!WritablePathInUnit(root) || !WritablePathInUnit(program)) {
        SayError("the path of the root folder or of the program holds a double quote or a "
                 "control character, which a unit cannot name: " + program);
        return ExitFailure;
    }
    const auto account = FolderOwner(root);
    if (!account) {
        SayError("cannot read the owner of the root folder " + root);
        return ExitFailure;
    }
    // The server answers every client that reaches its ports and parses what they send: it
    // runs as the owner of its root folder, never as root.
    if (account->Uid == 0) {
        SayError("the root folder " + root + " belongs to root, and the service runs as the "
                 "owner of its root folder; give the folder to the user it should run as "
                 "(chown -R <user>: '" + root + "') and install again");
        return ExitFailure;
    }
    const std::string unitName = ServiceUnitName(conf) + ".service";
    if (unitName.size() > 255) {
        SayError("the unit name " + unitName + " is longer than systemd allows (255)");
        return ExitFailure;
    }
    if (!WriteWhole(ServiceUnitFileName(conf), ServiceUnitText(program, conf, *account)))
        return ExitFailure;
    const std::string rotate = LogrotateFileName(conf);
    if (DirectoryExists(ExtractFileDir(rotate)) &&
        !WriteWhole(rotate, LogrotateText(GetLogDir(), *account)))
        return ExitFailure;
    RunSystemctl(conf, {"daemon-reload"});
    std::printf("%s: installed the unit %s, running as %s\n", ProgramName, unitName.c_str(),
                account->User.c_str());
    return 0;
}

int UninstallService(const std::string& conf) {
    const std::string unitName = ServiceUnitName(conf) + ".service";
    // Stopped before its unit goes: a service whose unit is gone runs on unmanaged.
    const int stopped = RunSystemctl(conf, {"disable", "--now", unitName});
    if (stopped != 0 && SystemdRuns()) {
        SayError("systemctl disable --now " + unitName + " failed (status " +
                 std::to_string(stopped) + "); the unit stays");
        return ExitFailure;
    }
    for (const std::string& file : {LogrotateFileName(conf), ServiceUnitFileName(conf)})
        if (std::remove(file.c_str()) != 0 && errno != ENOENT) {
            SayError("cannot remove " + file);
            return ExitFailure;
        }
    RunSystemctl(conf, {"daemon-reload"});
    return 0;
}

// Says on stderr which HTTP listener did not start; false, also said, when no listener that
// GUI engines reach runs.
bool SayWhatDidNotStart(const TCustomGUIServer& server) {
    for (const auto& failure : server.StartFailures())
        SayError(failure);
    if (server.ClientListenerRunning())
        return true;
    SayError("no listener for GUI engines runs (SOAP, CORBA); the server ends");
    return false;
}

// "/S": stops the instance of this root and waits for it to end; says what it did.
int StopRunningInstance(const std::string& display) {
    using TOutcome = TStopResult::TOutcome;
    const std::string root = GetApplHome();
    const TStopResult result = StopInstance(InstanceLockFileName(display), true, StopExecuteWait);
    switch (result.Outcome) {
    case TOutcome::Stopped:
    case TOutcome::Signalled:
        std::printf("%s: stopped the instance on the root folder %s (pid %d)\n", ProgramName,
                    root.c_str(), static_cast<int>(result.Pid));
        return 0;
    case TOutcome::NotRunning:
        SayError("no instance runs on the root folder " + root);
        return ExitNotRunning;
    case TOutcome::Failed:
    case TOutcome::DidNotEnd:
        break;
    }
    SayError("the instance on the root folder " + root + " was not stopped: " + result.Error);
    return ExitFailure;
}

int WaitForStop(const sigset_t& signals) {
    int signal = 0;
    sigwait(&signals, &signal);
    return signal;
}

int RunForeground(const std::vector<std::string>& params, const TProcessParts& parts,
                  const std::string& conf, const sigset_t& signals) {
    const std::string display = GetServiceDisplayName(conf);
    TCustomGUIServer server(conf, parts.Hooks());
    try {
        server.Start(false);
    } catch (...) {
        SayWhatDidNotStart(server); // the exception itself is said by the caller
        throw;
    }
    if (!SayWhatDidNotStart(server)) {
        server.Stop(false);
        return ExitFailure;
    }
    std::unique_ptr<TTrayIcon> tray;
    if (!Has(params, "/Q")) {
        tray = std::make_unique<TTrayIcon>(parts.ServerLog);
        tray->SetHint(display);
        tray->SetIcon(TIcon{"eqir3-server"});
    }
    WaitForStop(signals);
    tray.reset();
    server.Stop(false);
    return 0;
}

int RunService(const TProcessParts& parts, const std::string& conf, const sigset_t& signals) {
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
        SayError(e.what());
    }
    log(0, "ServiceStart end");
    // A service that serves nobody ends, so that the service manager sees it and may retry.
    if (!server || !SayWhatDidNotStart(*server)) {
        log(1, "No listener for GUI engines runs: the service ends");
        if (server)
            server->Stop(true);
        return ExitFailure;
    }
    WaitForStop(signals);
    log(0, "ServiceStop");
    try {
        server->Stop(true);
        server.reset();
    } catch (const std::exception& e) {
        log(1, std::string("Error in ServiceStop: ") + e.what());
    }
    return 0;
}

} // namespace

std::string SystemdEscape(const std::string& text, bool path) {
    std::string in = text;
    if (path) {
        // Normalised as systemd does: no empty or "." components, no leading or trailing "/".
        std::string simple;
        TStringList parts;
        parts.Delimiter = '/';
        parts.StrictDelimiter = true;
        parts.SetDelimitedText(text);
        for (const auto& part : parts)
            if (!part.String.empty() && part.String != ".")
                simple += (simple.empty() ? "" : "/") + part.String;
        if (simple.empty())
            return "-";
        in = simple;
    }
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == '/')
            out += '-';
        else if (std::isalnum(c) || c == ':' || c == '_' || (c == '.' && i > 0))
            out += static_cast<char>(c);
        else
            out += std::string("\\x") + hex[c >> 4] + hex[c & 15];
    }
    return out;
}

std::string ServiceUnitName(const std::string& confFile) {
    // The service name as a unit's prefix (only the characters a unit name allows), and the
    // root folder as its instance: "@" keeps the two apart, so no two roots share a name.
    std::string prefix = GetServiceName(confFile);
    for (char& c : prefix)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != ':' && c != '_' && c != '.' &&
            c != '-')
            c = '_';
    std::error_code ec;
    std::string root = std::filesystem::weakly_canonical(GetApplHome(), ec).string();
    if (ec)
        root = GetApplHome();
    return (prefix.empty() ? std::string(ProgramName) : prefix) + "@" + SystemdEscape(root, true);
}

std::string ServiceUnitFileName(const std::string& confFile) {
    const std::string dir =
        IniReadString(confFile, SectionGeneral, "SystemdUnitDir", "/etc/systemd/system");
    return IncludeTrailingPathDelimiter(dir) + ServiceUnitName(confFile) + ".service";
}

std::string LogrotateFileName(const std::string& confFile) {
    const std::string dir =
        IniReadString(confFile, SectionGeneral, "LogrotateDir", "/etc/logrotate.d");
    return IncludeTrailingPathDelimiter(dir) + ServiceUnitName(confFile);
}

std::optional<TServiceAccount> FolderOwner(const std::string& folder) {
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return std::nullopt;
    TServiceAccount account;
    account.Uid = info.st_uid;
    account.User = std::to_string(info.st_uid);
    gid_t gid = info.st_gid;
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(info.st_uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
        account.User = found->pw_name;
        gid = found->pw_gid;
    }
    account.Group = std::to_string(gid);
    group gr{};
    group* foundGroup = nullptr;
    if (::getgrgid_r(gid, &gr, buffer.data(), buffer.size(), &foundGroup) == 0 && foundGroup)
        account.Group = foundGroup->gr_name;
    return account;
}

std::string LogrotateText(const std::string& logDir, const TServiceAccount& account) {
    // Rotated as the service's user: root never follows links in a folder that user writes.
    return "# Written by /INSTALL; removed by /UNINSTALL.\n\"" +
           IncludeTrailingPathDelimiter(ExcludeTrailingPathDelimiter(logDir)) +
           "*.log\" {\n"
           "    su " + account.User + " " + account.Group + "\n"
           "    weekly\n"
           "    rotate 8\n"
           "    maxsize 100M\n"
           "    compress\n"
           "    delaycompress\n"
           "    missingok\n"
           "    notifempty\n"
           "}\n";
}

namespace {

// A value as systemd reads it literally: "%" would start a specifier.
std::string UnitText(const std::string& text) {
    std::string out;
    for (char c : text)
        out += c == '%' ? std::string("%%")
                        : std::string(1, static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    while (!out.empty() && (out.back() == '\\' || out.back() == ' '))
        out.pop_back(); // a line ending in "\" would go on on the next
    return out;
}

// A command's word in double quotes: blanks stay in it; "\", '"', "%" and "$" are literal.
std::string QuotedCommandWord(const std::string& word) {
    std::string out = "\"";
    for (char c : word) {
        if (c == '\\' || c == '"')
            out += '\\';
        else if (c == '%' || c == '$')
            out += c;
        out += c;
    }
    return out + "\"";
}

} // namespace

std::string ServiceUnitText(const std::string& programPath, const std::string& confFile,
                            const TServiceAccount& account) {
    const TIniFile ini(confFile);
    const bool server = OnAServer(ini.ReadString(SectionLocation, KeyDataBaseProduction, "")) ||
                        OnAServer(ini.ReadString(SectionLocation, KeyDataBaseDemo, ""));
    std::string unit = "# Written by /INSTALL; removed by /UNINSTALL.\n[Unit]\nDescription=" +
                       UnitText(GetServiceDisplayName(confFile)) + "\n";
    if (server)
        unit += "Wants=firebird3.0.service\nAfter=network.target firebird3.0.service\n";
    else
        unit += "After=network.target\n";
    unit += "\n[Service]\nType=simple\nUser=" + account.User +
            "\nExecStart=" + QuotedCommandWord(programPath) +
            "\nRestart=on-failure\nRestartSec=10\n"
            "RestartPreventExitStatus=" + std::to_string(ExitAlreadyRunning) +
            "\nKillSignal=SIGTERM\n"
            "TimeoutStopSec=60\n\n[Install]\nWantedBy=multi-user.target\n";
    return unit;
}

int RunProcessHost(const std::vector<std::string>& params, const TProcessParts& parts) {
    SetCmdLineParams(params);
    const std::string conf = GetConfFileName();
    const std::string display = GetServiceDisplayName(conf);
    if (Has(params, "/S"))
        return StopRunningInstance(display);
    if (Has(params, "/INSTALL"))
        return InstallService(conf);
    if (Has(params, "/UNINSTALL"))
        return UninstallService(conf);

    // The stop signals are taken by sigwait below, never by a handler in another thread.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    // The terminal of a foreground server closed: stopped as by SIGTERM, not cut off.
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    ForcePrivateDirectories(GetDataDir());
    const std::string lockFile = InstanceLockFileName(display);
    TInstanceLock lock(lockFile, 500);
    if (!lock.Held()) {
        const auto holder = InstanceLockHolder(lockFile);
        SayError("another instance runs on the root folder " + GetApplHome() +
                 (holder ? " (pid " + std::to_string(*holder) + ")" : std::string()));
        return ExitAlreadyRunning;
    }
    int exitCode = 0;
    std::shared_ptr<void> application;
    try {
        application = parts.MakeApplication ? parts.MakeApplication() : nullptr;
        if (Has(params, "/A"))
            exitCode = RunForeground(params, parts, conf, signals);
        else
            exitCode = RunService(parts, conf, signals);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, std::string("Error in REZaz5 : ") + e.what());
        SayError(e.what());
        exitCode = ExitFailure;
    }
    application.reset();
    return exitCode;
}

} // namespace eqir
