#include "server/host/process_host.h"

#include "foundation/config.h"
#include "foundation/instance_lock.h"
#include "foundation/logger.h"
#include "foundation/string_utils.h"
#include "foundation/user_names.h"
#include "foundation/version_info.h"
#include "platform/boundary.h"
#include "platform/ini_file.h"
#include "platform/ini_read_error.h"
#include "platform/paths.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "server/host/tray_icon.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <optional>
#include <span>
#include <vector>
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

const char* const DefaultSystemctl = "/bin/systemctl";
const char* const DefaultUnitDir = "/etc/systemd/system";
const char* const DefaultLogrotateDir = "/etc/logrotate.d";

// Why a user other than root and this process's own could change what `path` names: the first
// part of its real path that such a user owns or that its group or others may write; nullopt
// when there is none. A sticky folder (/tmp) is no way in: the entry below it, checked first,
// belongs to root or to this user, and only its owner may rename or remove it.
std::optional<std::string> WhoElseCanChange(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(path, ec);
    if (ec)
        return path + " cannot be resolved";
    const uid_t self = ::geteuid();
    for (std::filesystem::path at = real;; at = at.parent_path()) {
        struct stat info {};
        if (::lstat(at.c_str(), &info) != 0)
            return at.string() + " cannot be read";
        if (info.st_uid != 0 && info.st_uid != self)
            return at.string() + " belongs to " + UserNameOf(info.st_uid);
        const bool sticky = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0 && at != real;
        if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky)
            return at.string() + " may be written by " +
                   ((info.st_mode & S_IWOTH) != 0 ? "every user" : "its group");
        if (at == at.root_path())
            return std::nullopt;
    }
}

// What an install runs and where it writes. They decide what this process (root, as a rule)
// runs and overwrites, so they come from the configuration only when no other user can change
// that file; else the built-in ones are used.
struct TInstallPlaces {
    std::string Systemctl = DefaultSystemctl;
    std::string UnitDir = DefaultUnitDir;
    std::string LogrotateDir = DefaultLogrotateDir;
    std::string Untrusted; ///< why the configuration's were not taken, when it names any

    /// The unit of the configuration's root folder, and the logrotate rule named as it.
    std::string UnitFile(const std::string& conf) const {
        return IncludeTrailingPathDelimiter(UnitDir) + ServiceUnitName(conf) + ".service";
    }
    std::string RuleFile(const std::string& conf) const {
        return IncludeTrailingPathDelimiter(LogrotateDir) + ServiceUnitName(conf);
    }
};

TInstallPlaces InstallPlaces(const std::string& conf) {
    TInstallPlaces places;
    const TIniFile ini(conf);
    const bool named = ini.ValueExists(SectionGeneral, "Systemctl") ||
                       ini.ValueExists(SectionGeneral, "SystemdUnitDir") ||
                       ini.ValueExists(SectionGeneral, "LogrotateDir");
    if (!named)
        return places;
    if (const auto why = WhoElseCanChange(conf)) {
        places.Untrusted = *why;
        return places;
    }
    places.Systemctl = ini.ReadString(SectionGeneral, "Systemctl", DefaultSystemctl);
    places.UnitDir = ini.ReadString(SectionGeneral, "SystemdUnitDir", DefaultUnitDir);
    places.LogrotateDir = ini.ReadString(SectionGeneral, "LogrotateDir", DefaultLogrotateDir);
    return places;
}

TInstallPlaces SayInstallPlaces(const std::string& conf) {
    TInstallPlaces places = InstallPlaces(conf);
    if (!places.Untrusted.empty())
        SayError("[General] Systemctl, SystemdUnitDir and LogrotateDir are not taken from " + conf +
                 ", which another user can change (" + places.Untrusted + "); using " +
                 places.Systemctl + ", " + places.UnitDir + " and " + places.LogrotateDir);
    return places;
}

// This program runs as root for the install and as the service after it: one that another user
// may replace would run that user's code. False, said, when the layout allows that.
bool ProgramIsSafe(const std::string& program, const std::string& root) {
    const auto why = WhoElseCanChange(program);
    if (!why)
        return true;
    const std::string bin = root + "/bin";
    SayError("another user can replace the program " + program + " (" + *why +
             "); give the root folder, bin/ and its programs to root, writable by root alone "
             "(chown root: '" + root + "' '" + bin + "' '" + bin + "/'*; chmod go-w '" + root +
             "' '" + bin + "' '" + bin + "/'*), keep config/, data/ and log/ the service "
             "user's, and try again");
    return false;
}

// The exit status of `systemctl <args>`; 0 when there is no systemctl (no service to manage).
int RunSystemctl(const std::string& systemctl, std::vector<std::string> args) {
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

// A path systemd takes as a command in a unit: no quote, backslash or control character.
bool NameableInUnit(const std::string& path) {
    return std::none_of(path.begin(), path.end(), [](char c) {
        return c == '"' || c == '\'' || c == '\\' || static_cast<unsigned char>(c) < 0x20 ||
               c == 0x7f;
    });
}

// Writes a new file in the folder and renames it over `file`: a link or a file of that name is
// replaced, never followed or truncated. Root writes only into a folder that no other user can
// change, who could otherwise swap the file once written.
bool WriteWhole(const std::string& file, const std::string& text) {
    const std::string folder = ExtractFileDir(file);
    if (::geteuid() == 0)
        if (const auto why = WhoElseCanChange(folder)) {
            SayError("cannot write " + file + ": root writes only into a folder that no other " +
                     "user can change (" + *why + ")");
            return false;
        }
    std::string temp = IncludeTrailingPathDelimiter(folder) + ".eqir3-install.XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC); // O_CREAT | O_EXCL: no link followed
    bool ok = fd >= 0 && ::fchmod(fd, 0644) == 0;
    for (std::size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    if (fd >= 0)
        ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), file.c_str()) == 0)
        return true;
    if (fd >= 0)
        ::unlink(temp.c_str());
    SayError("cannot write " + file);
    return false;
}

// The account the service runs as, said when it cannot be one.
std::optional<TServiceAccount> ServiceAccount(const std::string& root) {
    const std::string data = root + "/data";
    const auto account = FolderOwner(data);
    if (!account) {
        SayError("cannot read the owner of the data folder " + data);
        return std::nullopt;
    }
    // The server answers every client that reaches its ports and parses what they send: it
    // runs as the owner of the folders it writes, never as root.
    if (account->Uid == 0) {
        SayError("the data folder " + data + " belongs to root, and the service runs as the "
                 "owner of its data folder; give config/, data/ and log/ to the user it should "
                 "run as (chown -R <user>: '" + root + "/config' '" + data + "' '" + root +
                 "/log') and install again");
        return std::nullopt;
    }
    return account;
}

// The unit lets the service write config/, data/ and log/ of its root folder alone, and systemd
// does not start a unit one of whose writable folders is missing. False, said, when one is.
bool ServiceFoldersExist(const std::string& root, const TServiceAccount& account) {
    for (const char* name : {"config", "data", "log"}) {
        const std::string folder = root + "/" + name;
        if (DirectoryExists(folder))
            continue;
        SayError("the folder " + folder + " is missing, and the service writes only config/, " +
                 "data/ and log/ of its root folder; make it (mkdir '" + folder + "'; chown " +
                 account.User + ": '" + folder + "') and install again");
        return false;
    }
    return true;
}

// The answer of `check` asked as the service user: root asks in a child that has taken that
// user's identity, so that the answer is the kernel's own (owners, groups, modes, ACLs and links
// alike). NotAskedAsUser when the child could not take it.
constexpr int NotAskedAsUser = 255;
int AskAsServiceUser(const TServiceAccount& account, const std::string& data,
                     const std::function<int()>& check) {
    if (::geteuid() != 0 || account.Uid == 0)
        return check();
    std::vector<char> buffer(16384);
    passwd pw{};
    passwd* found = nullptr;
    gid_t gid = static_cast<gid_t>(-1);
    std::vector<gid_t> groups(64);
    int count = static_cast<int>(groups.size());
    if (::getpwuid_r(account.Uid, &pw, buffer.data(), buffer.size(), &found) == 0 && found) {
        gid = found->pw_gid;
        if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0)
            count = 0;
    } else {
        struct stat info {};
        gid = ::stat(data.c_str(), &info) == 0 ? info.st_gid : gid;
        count = 0;
    }
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(static_cast<std::size_t>(count), groups.data()) != 0 ||
            ::setgid(gid) != 0 || ::setuid(account.Uid) != 0)
            ::_exit(NotAskedAsUser);
        ::_exit(check());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return NotAskedAsUser;
    return WEXITSTATUS(status);
}

// The folders a walk to the root folder passes, the root folder last: those of its real path,
// then those of the path as written, whose links the unit's paths go through.
std::vector<std::string> FoldersToRoot(const std::string& root) {
    std::vector<std::string> folders;
    const auto add = [&folders](const std::filesystem::path& path) {
        std::filesystem::path at;
        for (const auto& part : path)
            if (!part.empty())
                folders.push_back((at /= part).string());
    };
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(root, ec);
    if (!ec)
        add(real);
    add(root);
    return folders;
}

// False, said with the folder and what lets the service user pass it, when that user cannot
// reach the root folder: every other check as that user would fail for that one reason.
bool ServicePassesToRoot(const std::string& root, const TServiceAccount& account) {
    std::vector<std::string> folders = FoldersToRoot(root);
    folders.resize(std::min<std::size_t>(folders.size(), NotAskedAsUser - 1)); // an exit status
    const int first = AskAsServiceUser(account, root + "/data", [&folders] {
        for (std::size_t i = 0; i < folders.size(); ++i)
            if (::access(folders[i].c_str(), X_OK) != 0)
                return static_cast<int>(i) + 1;
        return 0;
    });
    if (first == 0 || first == NotAskedAsUser)
        return true; // the checks after it say what the user cannot do
    const std::string& folder = folders[static_cast<std::size_t>(first - 1)];
    const std::string& user = account.User;
    SayError("the service runs as " + user + ", who cannot pass " +
             (folder == root ? "the root folder " + root
                             : "the folder " + folder + " on the way to the root folder " + root) +
             "; let it pass (chmod o+x '" + folder + "', which lets every user pass it, or " +
             "setfacl -m u:" + user + ":x '" + folder + "', of the package acl, for " + user +
             " alone) or lay out the root folder where " + user +
             " can reach it, such as under /srv, and install again");
    return false;
}

// What the service user cannot do of what the service must: read the configuration, write
// config/ (the server options write the configuration there), data/ and log/, asked as that
// user.
std::vector<std::string> ServiceCannot(const std::string& root, const std::string& conf,
                                       const TServiceAccount& account) {
    const std::string config = root + "/config";
    const std::string data = root + "/data";
    const std::string log = root + "/log";
    constexpr int AllFailed = 15;
    int failed = AskAsServiceUser(account, data, [&] {
        int bits = 0;
        const int fd = ::open(conf.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0 && errno != ENOENT)
            bits |= 1;
        if (fd >= 0)
            ::close(fd);
        if (::access(data.c_str(), W_OK | X_OK) != 0)
            bits |= 2;
        if (::access(log.c_str(), W_OK | X_OK) != 0)
            bits |= 4;
        if (::access(config.c_str(), W_OK | X_OK) != 0)
            bits |= 8;
        return bits;
    });
    if (failed == NotAskedAsUser)
        failed = AllFailed;
    std::vector<std::string> cannot;
    if (failed & 1)
        cannot.push_back("read the configuration " + conf + " (chown " + account.User + ": '" +
                         conf + "', or chmod a+r '" + conf + "' when root keeps it)");
    if (failed & 8)
        cannot.push_back("write " + config + " (chown -R " + account.User + ": '" + config + "')");
    if (failed & 2)
        cannot.push_back("write " + data + " (chown -R " + account.User + ": '" + data + "')");
    if (failed & 4)
        cannot.push_back("write " + log + " (chown -R " + account.User + ": '" + log + "')");
    return cannot;
}

// False, said with what to change, when the service user could not run the root's service.
bool ServiceCanRunRoot(const std::string& root, const std::string& conf,
                       const TServiceAccount& account) {
    const std::vector<std::string> cannot = ServiceCannot(root, conf, account);
    if (cannot.empty())
        return true;
    std::string text = "the service runs as " + account.User + ", who cannot ";
    for (std::size_t i = 0; i < cannot.size(); ++i)
        text += (i == 0 ? "" : i + 1 == cannot.size() ? " and cannot " : ", cannot ") + cannot[i];
    SayError(text + "; change that and install again");
    return false;
}

// The root folder decides whom the service runs as; a configuration that another user can
// change may not move it away from the folder above bin/.
bool RootIsOwn(const std::string& conf, const std::string& root, const std::string& program) {
    std::error_code ec;
    const auto above =
        std::filesystem::weakly_canonical(ExtractFileDir(ExtractFileDir(program)), ec);
    if (std::filesystem::weakly_canonical(root, ec) == above)
        return true;
    const auto why = WhoElseCanChange(conf);
    if (!why)
        return true;
    SayError("[Location] " + std::string(KeyApplHome) + " in " + conf + " names the root folder " +
             root + ", and another user can change that file (" + *why + "); remove " +
             KeyApplHome + " (the root folder is the one above bin/) and try again");
    return false;
}

int InstallService(const std::string& conf) {
    const std::string root = ExcludeTrailingPathDelimiter(GetApplHome());
    const std::string program = GetProgramPath();
    if (!NameableInUnit(root) || !NameableInUnit(program)) {
        SayError("the path of the root folder or of the program holds a quote, a backslash or a "
                 "control character, which systemd does not take in a unit's command: " +
                 program);
        return ExitFailure;
    }
    if (!ProgramIsSafe(program, root) || !RootIsOwn(conf, root, program))
        return ExitFailure;
    const auto account = ServiceAccount(root);
    if (!account || !ServiceFoldersExist(root, *account) || !ServicePassesToRoot(root, *account) ||
        !ServiceCanRunRoot(root, conf, *account))
        return ExitFailure;
    const std::string unitName = ServiceUnitName(conf) + ".service";
    if (unitName.size() > 255) {
        SayError("the unit name " + unitName + " is longer than systemd allows (255)");
        return ExitFailure;
    }
    const TInstallPlaces places = SayInstallPlaces(conf);
    if (!WriteWhole(places.UnitFile(conf), ServiceUnitText(program, conf, root, *account)))
        return ExitFailure;
    const std::string logDir = GetLogDir();
    const bool rotate = DirectoryExists(places.LogrotateDir);
    if (rotate && logDir.find_first_of("{}") != std::string::npos) {
        // logrotate reads a brace as a block's edge even inside quotes.
        SayError("no logrotate rule written: logrotate cannot name the log folder " + logDir +
                 ", whose path holds \"{\" or \"}\"");
    } else if (rotate && !WriteWhole(places.RuleFile(conf), LogrotateText(logDir, *account))) {
        return ExitFailure;
    }
    RunSystemctl(places.Systemctl, {"daemon-reload"});
    std::printf("%s: installed the unit %s, running as %s\n", ProgramName, unitName.c_str(),
                account->User.c_str());
    return 0;
}

int UninstallService(const std::string& conf) {
    const std::string root = ExcludeTrailingPathDelimiter(GetApplHome());
    const std::string program = GetProgramPath();
    if (!ProgramIsSafe(program, root) || !RootIsOwn(conf, root, program))
        return ExitFailure;
    const TInstallPlaces places = SayInstallPlaces(conf);
    const std::string unitName = ServiceUnitName(conf) + ".service";
    // Stopped before its unit goes: a service whose unit is gone runs on unmanaged.
    const int stopped = RunSystemctl(places.Systemctl, {"disable", "--now", unitName});
    if (stopped != 0 && SystemdRuns()) {
        SayError("systemctl disable --now " + unitName + " failed (status " +
                 std::to_string(stopped) + "); the unit stays");
        return ExitFailure;
    }
    // unlink removes a link itself, never what it names.
    for (const std::string& file : {places.RuleFile(conf), places.UnitFile(conf)})
        if (::unlink(file.c_str()) != 0 && errno != ENOENT) {
            SayError("cannot remove " + file);
            return ExitFailure;
        }
    RunSystemctl(places.Systemctl, {"daemon-reload"});
    std::printf("%s: removed the unit %s\n", ProgramName, unitName.c_str());
    return 0;
}

// The path itself when it exists, else the nearest folder above it that does: what decides who
// can make it.
std::string ExistingPart(const std::string& path) {
    std::filesystem::path at(path);
    std::error_code ec;
    while (!std::filesystem::exists(std::filesystem::symlink_status(at, ec)) &&
           at.has_relative_path())
        at = at.parent_path();
    return at.string();
}

// Root runs the server only on a root folder that is root's alone: the server answers every
// client and writes where its configuration and folders say, so a configuration or a folder
// that another user can change would let that user lead root. False, said with the user and
// what to run instead, when another user can change them.
bool RootMayRunServer(const std::string& conf) {
    if (::geteuid() != 0)
        return true;
    const std::string root = ExcludeTrailingPathDelimiter(GetApplHome());
    std::optional<std::string> why;
    std::optional<uid_t> user; // the service's user of a root laid out for one: data/'s owner
    for (const std::string& path : {root + "/data", root + "/config", root + "/log", conf, root}) {
        const std::string part = ExistingPart(path);
        struct stat info {};
        if (!user && ::lstat(part.c_str(), &info) == 0 && info.st_uid != 0)
            user = info.st_uid;
        if (!why)
            why = WhoElseCanChange(part);
    }
    if (!why)
        return true;
    std::string text = *why + ": root does not run the server of a root folder that another "
                              "user can change, since it would act on what that user writes; ";
    if (user) {
        const std::string name = UserNameOf(*user);
        text += "run it as " + name + " (runuser -u " + name + " -- '" + GetProgramPath() +
                "' /A) or as the service that /INSTALL writes (systemctl start '" +
                ServiceUnitName(conf) + ".service')";
    } else {
        text += "make its folders root's alone (chmod go-w), or give config/, data/ and log/ to "
                "the user it should run as (chown -R <user>: '" +
                root + "/config' '" + root + "/data' '" + root + "/log') and run it as that user";
    }
    SayError(text);
    return false;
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

int WaitForStop(const sigset_t& signals, const TProcessParts& parts) {
    int signal = 0;
    sigwait(&signals, &signal);
    // A first step that fails (no thread to be had when memory is short) leaves the stop to go on.
    if (parts.StopBegins)
        RunBounded("The stop's first step", parts.StopBegins);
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
    WaitForStop(signals, parts);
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
    WaitForStop(signals, parts);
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
    // The folder is a glob pattern's part: its own "*", "?", "[" and "\\" are taken literally.
    std::string folder;
    for (char c : IncludeTrailingPathDelimiter(ExcludeTrailingPathDelimiter(logDir))) {
        if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
            folder += '\\';
        folder += c;
    }
    // Rotated as the service's user: root never follows links in a folder that user writes.
    // Session logs ("<program>_<n>.log") end in a digit and are left out: the server removes
    // them after SessionLogDays, and a rotated copy would keep a session's text past that.
    return "# Written by /INSTALL; removed by /UNINSTALL.\n\"" + folder +
           "*[!0-9].log\" {\n"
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

// A path as a unit's command or path list takes it, in double quotes so that blanks stay in it.
// Only specifiers ("%") are resolved there: "$" is no variable in a path and stays one.
std::string QuotedUnitPath(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '%')
            out += c;
        out += c;
    }
    return out + "\"";
}

// A service that fails at once (its ports taken) is started again every RestartSec until
// StartLimitBurst starts have come within StartLimitIntervalSec; then systemd leaves it failed.
constexpr int UnitRestartSec = 10;
constexpr int UnitStartLimitBurst = 5;
constexpr int UnitStartLimitIntervalSec = 300;
static_assert(UnitStartLimitIntervalSec > UnitStartLimitBurst * UnitRestartSec,
              "the start limit must trip before the interval is over");
// The listeners' bounds in all stand far above one address's share only with room for many
// descriptors; systemd's default soft limit (1024) would be the bound.
constexpr int UnitOpenFiles = 65536;

// What the service may do besides serving: the server parses what every client sends, so it
// may write only its own folders and reach the kernel's and other users' parts no further
// than it needs. Left out, for what the server needs: PrivateDevices and ProtectClock (a
// device allow list), since a PKCS#11 module may reach its token's device itself;
// MemoryDenyWriteExecute, since the formatter's Java compiles code as it runs. The embedded
// database's lock files (/tmp/firebird) go into the private /tmp: Firebird also locks the
// database file itself, so no engine outside the service opens it meanwhile.
std::string SandboxText(const std::string& root) {
    return "NoNewPrivileges=yes\n"
           "ProtectSystem=strict\n"
           "ReadWritePaths=" +
           QuotedUnitPath(root + "/config") + " " + QuotedUnitPath(root + "/data") + " " +
           QuotedUnitPath(root + "/log") +
           "\n"
           "ProtectHome=read-only\n"
           "PrivateTmp=yes\n"
           "ProtectKernelTunables=yes\n"
           "ProtectKernelModules=yes\n"
           "ProtectKernelLogs=yes\n"
           "ProtectControlGroups=yes\n"
           "ProtectHostname=yes\n"
           "ProtectProc=invisible\n"
           // AF_NETLINK: the server lists its own addresses.
           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
           "RestrictNamespaces=yes\n"
           "RestrictRealtime=yes\n"
           "RestrictSUIDSGID=yes\n"
           "LockPersonality=yes\n"
           "CapabilityBoundingSet=\n"
           "SystemCallArchitectures=native\n"
           "SystemCallFilter=@system-service\n"
           "SystemCallErrorNumber=EPERM\n";
}

} // namespace

std::string ServiceUnitText(const std::string& programPath, const std::string& confFile,
                            const std::string& root, const TServiceAccount& account) {
    const TIniFile ini(confFile);
    const bool server = OnAServer(ini.ReadString(SectionLocation, KeyDataBaseProduction, "")) ||
                        OnAServer(ini.ReadString(SectionLocation, KeyDataBaseDemo, ""));
    std::string unit = "# Written by /INSTALL; removed by /UNINSTALL.\n[Unit]\nDescription=" +
                       UnitText(GetServiceDisplayName(confFile)) + "\n";
    if (server)
        unit += "Wants=firebird3.0.service\nAfter=network.target firebird3.0.service\n";
    else
        unit += "After=network.target\n";
    unit += "StartLimitIntervalSec=" + std::to_string(UnitStartLimitIntervalSec) +
            "\nStartLimitBurst=" + std::to_string(UnitStartLimitBurst) +
            "\n\n[Service]\nType=simple\nUser=" + account.User +
            "\nExecStart=" + QuotedUnitPath(programPath) +
            "\nRestart=on-failure\nRestartSec=" + std::to_string(UnitRestartSec) +
            "\nRestartPreventExitStatus=" + std::to_string(ExitAlreadyRunning) +
            "\nKillSignal=SIGTERM\n"
            "TimeoutStopSec=60\n"
            "LimitNOFILE=" + std::to_string(UnitOpenFiles) + "\n" +
            SandboxText(root) + "\n[Install]\nWantedBy=multi-user.target\n";
    return unit;
}

namespace {

// The switches that run the program, in any case; "-MLDEBUG" is read by the dictionaries.
constexpr const char* RunSwitches[] = {"/A", "/Q", "/S", "/INSTALL", "/UNINSTALL", "-MLDEBUG"};
constexpr const char* HelpSwitches[] = {"--help", "-h", "/?"};
constexpr const char* VersionSwitch = "--version";
constexpr const char* CheckSwitch = "--check";

bool IsOneOf(const std::string& param, std::span<const char* const> switches) {
    return std::any_of(switches.begin(), switches.end(),
                       [&](const char* known) { return SameText(param, known); });
}

std::string UsageText() {
    return std::string("usage: ") + ProgramName + " [/A [/Q]] [-MLDEBUG]\n" +
           "       " + ProgramName + " /S | /INSTALL | /UNINSTALL | --check | --help | --version\n" +
           "Serves the root folder above the program's bin/ folder; switches in any case.\n"
           "  (none)      run in service mode, as the systemd unit runs it\n"
           "  /A          run in the foreground until SIGTERM, SIGINT or SIGHUP (Ctrl-C)\n"
           "  /Q          with /A: without the tray icon's state\n"
           "  /S          stop the server running on this root folder and wait for it to end\n"
           "  /INSTALL    write the systemd unit and the logrotate rule of this root folder\n"
           "  /UNINSTALL  stop and disable the unit, and remove it and the rule\n"
           "  -MLDEBUG    log the dictionaries' look-ups\n"
           "  --check     say what a start would say of the configuration and the databases\n"
           "              (values not taken, ports it cannot use, an open Administrator) and\n"
           "              start nothing; status 1 when a start would stop\n"
           "  --help, -h, /?  print this text\n"
           "  --version   print the program's version\n";
}

// --help and --version answer and end; an unknown switch is refused before anything runs.
std::optional<int> AnswerSwitches(const std::vector<std::string>& params) {
    for (const std::string& param : params)
        if (!IsOneOf(param, RunSwitches) && !IsOneOf(param, HelpSwitches) &&
            !SameText(param, VersionSwitch) && !SameText(param, CheckSwitch)) {
            SayError("unknown switch " + param);
            std::fputs(UsageText().c_str(), stderr);
            return ExitUsage;
        }
    for (const std::string& param : params) {
        if (IsOneOf(param, HelpSwitches)) {
            std::fputs(UsageText().c_str(), stdout);
            return 0;
        }
        if (SameText(param, VersionSwitch)) {
            std::printf("%s %s\n", ProgramName, ProgramBuildText().c_str());
            return 0;
        }
    }
    return std::nullopt;
}

} // namespace

int RunProcessHost(const std::vector<std::string>& params, const TProcessParts& parts) {
    if (const std::optional<int> answered = AnswerSwitches(params))
        return *answered;
    SetCmdLineParams(params);
    const std::string conf = GetConfFileName();
    const std::string display = GetServiceDisplayName(conf);
    if (Has(params, "/S") || Has(params, "/INSTALL") || Has(params, "/UNINSTALL") ||
        Has(params, CheckSwitch)) {
        // Root runs these on root folders whose log folder the service's user writes: they
        // say what they do on stderr and write no log.
        DefaultLogger().SetFileName({});
    }
    // "/S" of a user who may not read the configuration still finds the instance of the
    // default name and says whose it is.
    if (Has(params, "/S"))
        return StopRunningInstance(display);
    // A configuration that is there but cannot be read is not replaced by built-in settings:
    // the server would serve other ports and databases, and its next write would lose the file.
    if (const auto why = IniFileReadError(conf)) {
        const std::string text = "cannot read the configuration " + conf + ": " + *why +
                                 "; nothing starts on built-in settings in its place";
        SayError(text);
        DefaultLogger().Log(1, text);
        return ExitFailure;
    }
    if (Has(params, CheckSwitch))
        return parts.Check ? parts.Check() : 0;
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

    if (!RootMayRunServer(conf))
        return ExitFailure;
    ForcePrivateDirectories(GetDataDir());
    const std::string lockFile = InstanceLockFileName(display);
    TInstanceLock lock(lockFile, 500);
    if (lock.OpenError() != 0) {
        SayError("cannot open the instance lock " + lockFile + ": " +
                 std::strerror(lock.OpenError()));
        return ExitFailure;
    }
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
        DefaultLogger().Log(1, std::string("The start failed: ") + e.what());
        SayError(e.what());
        exitCode = ExitFailure;
    }
    application.reset();
    return exitCode;
}

} // namespace eqir
