#pragma once
/// The program's entry: command-line switches, the single-instance lock, foreground ("/A") or
/// service mode, and the systemd unit that the install switches write and remove.

#include "server/host/gui_server.h"

#include <functional>
#include <memory>
#include <string>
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
};

/// Runs the program with its parameters (without the program name); returns the exit code.
/// Foreground and service mode run until SIGTERM or SIGINT.
int RunProcessHost(const std::vector<std::string>& params, const TProcessParts& parts);

/// The systemd unit of this program: Type=simple, stopped by SIGTERM, ordered after the
/// Firebird server when the configuration names databases on a server.
std::string ServiceUnitText(const std::string& programPath, const std::string& confFile);
/// Where the unit goes: [General] SystemdUnitDir, default /etc/systemd/system.
std::string ServiceUnitFileName(const std::string& confFile);

/// The logrotate rule for the program's log folder. The logger opens the file for each line,
/// so a rotated file needs no signal: the next line makes a new one.
std::string LogrotateText(const std::string& logDir);
/// Where the rule goes beside the unit: [General] LogrotateDir, default /etc/logrotate.d; it
/// is written only when that folder exists (logrotate is installed).
std::string LogrotateFileName(const std::string& confFile);

} // namespace eqir
