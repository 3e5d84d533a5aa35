#pragma once
/// Starting other programs: a program and its argument vector, started with posix_spawn and
/// never through a shell, so no argument can change what is run.

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

namespace eqir {

/// Starts `program` (a path, or a name looked up in PATH) with `args` (argv[1...]) in the
/// caller's folder and returns its process id without waiting; the child is reaped when it
/// ends. Returns 0 and logs "Cannot start application <program args>" when it cannot start.
pid_t StartProcess(const std::string& program, const std::vector<std::string>& args);
/// Starts the program in `workingFolder` (the caller's when empty), its input from
/// /dev/null, and waits without a time limit until it ends. Returns its exit status, or -1
/// (after the same log line as StartProcess) when it could not be started.
int RunHiddenAndWait(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workingFolder);
/// How RunAndWaitWithin runs a program.
struct TRunOptions {
    /// The child's working folder; the caller's when empty.
    std::string WorkingFolder;
    /// Zero: wait without a limit, the child in the caller's process group. Otherwise the
    /// child leads a process group of its own, which is killed as a whole at the limit, so
    /// that programs it started (a Java runtime behind a script) end with it.
    std::chrono::milliseconds TimeLimit{0};
    /// When set, the child's standard output and error are appended to this file.
    std::string OutputFile;
};

/// How a program run by RunAndWaitWithin ended.
struct TRunOutcome {
    bool Started = false;
    bool TimedOut = false; ///< killed at the time limit
    int ExitCode = -1;     ///< exit status, 128 + signal when killed by one, -1 when not run
};

/// Starts the program (input from /dev/null) and waits for its end or the time limit. A
/// start failure is logged as by StartProcess; a kill at the limit is logged too.
TRunOutcome RunAndWaitWithin(const std::string& program, const std::vector<std::string>& args,
                             const TRunOptions& options);
/// Opening a file with its associated program needs a desktop, which a server does not
/// have: logs and returns the shell's "no association" result, 31.
int ShellExecuteFile(const std::string& file, const std::string& parameters);
/// Always true: the modern code paths are the only ones.
bool IsWindowsVistaOrLater();

} // namespace eqir
