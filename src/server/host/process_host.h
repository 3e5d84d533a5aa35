#pragma once
/// The program's entry: command-line switches, the single-instance lock, foreground ("/A") or
/// service mode, and the systemd unit that the install switches write and remove.

#include "server/host/gui_server.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace eqir {

/// What the host needs of the rest of the program, made once the instance lock is held.
struct TProcessParts {
    /// The application object's lifetime: made after the lock is taken, freed before it is
    /// released (it writes "Server start" and "Server stop").
    std::function<std::shared_ptr<void>()> MakeApplication;
    /// Listener hooks for TCustomGUIServer.
    std::function<TGUIServerHooks()> Hooks;
    TApplicationLogger* ServerLog = nullptr;
    /// Called once a stop signal came, before the listeners stop: ends the work a stop would
    /// otherwise wait for (statements that run long). None: nothing to end.
    std::function<void()> StopBegins;
    /// "--check": says on stderr what a start would say of the configuration and databases,
    /// starts nothing; answers the exit code. None: nothing to say.
    std::function<int()> Check;
};

/// Exit codes besides 0. After ExitFailure (no listener that GUI engines reach, a start that
/// failed, an install that could not be done) a service manager may start the program again;
/// ExitAlreadyRunning says that another instance serves the root folder, so a restart would
/// meet the same.
inline constexpr int ExitFailure = 1;
inline constexpr int ExitAlreadyRunning = 3;
/// A switch the program does not know: refused with the usage, nothing run.
inline constexpr int ExitUsage = 2;
/// "/S" found no instance running on the root folder (the code LSB scripts give it).
inline constexpr int ExitNotRunning = 7;

/// Runs the program with its parameters (without the program name); returns the exit code.
/// "--help" ("-h", "/?") prints the usage and "--version" the version, on stdout, and answer 0;
/// any switch but those and "/A", "/Q", "/S", "/INSTALL", "/UNINSTALL", "-MLDEBUG", "--check" (in
/// any case) is refused with the usage on stderr (ExitUsage). None of these starts a server.
/// Foreground and service mode run until SIGTERM, SIGINT or SIGHUP; what keeps them from
/// serving is also said on stderr. A configuration that is there but cannot be read stops all
/// but "/S" (ExitFailure, said on stderr and in the log). Root runs neither on a root folder whose
/// configuration or folders another user can change (ExitFailure, said with that user and what to
/// run instead).
/// "--check" runs TProcessParts::Check and writes no log.
/// "/S" stops the instance of the root folder and waits for it: 0 and a line on stdout once it
/// ended, ExitNotRunning when none runs, ExitFailure when it could not be stopped or did not end
/// in time (each said on stderr). "/S", "/INSTALL" and "/UNINSTALL" write no log.
int RunProcessHost(const std::vector<std::string>& params, const TProcessParts& parts);

/// The account a service of a root folder runs as: the owner of its data folder. The root
/// folder and bin/ stay root's, since root runs the program for /INSTALL.
struct TServiceAccount {
    uid_t Uid = 0;
    std::string User;  ///< the user's name, its number when it has none
    std::string Group; ///< the user's primary group, likewise
};
/// The owner of `folder`; nullopt when it cannot be read.
std::optional<TServiceAccount> FolderOwner(const std::string& folder);

/// The systemd unit of this program: Type=simple, run as `account`, restarted after a failure
/// within a start limit, stopped by SIGTERM, with room for 65536 open files, ordered after the
/// Firebird server when the configuration names databases on a server, and sandboxed: it may
/// write config/, data/ and log/ of `root` alone.
std::string ServiceUnitText(const std::string& programPath, const std::string& confFile,
                            const std::string& root, const TServiceAccount& account);
/// The unit's name: the service name and the root folder, escaped as systemd escapes names and
/// paths, so that each root folder has a unit of its own; without ".service".
std::string ServiceUnitName(const std::string& confFile);

/// `text` escaped as `systemd-escape` does (with `path`: as `systemd-escape --path`).
std::string SystemdEscape(const std::string& text, bool path);

/// The logrotate rule for the program's log folder, rotated as `account`; the sessions' own
/// logs are left to the server, which removes them after "SessionLogDays". The logger opens the
/// file for each line, so a rotated file needs no signal: the next line makes a new one.
std::string LogrotateText(const std::string& logDir, const TServiceAccount& account);

} // namespace eqir
