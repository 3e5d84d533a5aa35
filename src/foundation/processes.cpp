/*
 * Starts other programs through one Spawn helper, which builds the argument vector, picks
 * posix_spawnp for a bare name or posix_spawn for a path, and logs a start failure. Each caller
 * fills a SpawnActions with the child's file actions (input from /dev/null, an output file, a
 * working folder) before Spawn reads them. Started children are reaped by the blocking WaitFor, by
 * the deadline loop of WaitUntil, or by a detached thread. With a time limit the child leads its
 * own process group, and the whole group is killed when the deadline passes.
 */
#include "foundation/processes.h"

#include "foundation/logger.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace eqir {

namespace {

// The shell's "no application is associated with the file" result.
constexpr int SeErrNoAssoc = 31;

// Joins the program and its arguments with single blanks, for log lines only; arguments are not
// quoted, so "tool" with {"a b"} gives "tool a b".
std::string CommandText(const std::string& program, const std::vector<std::string>& args) {
    std::string text = program;
    for (const auto& a : args)
        text += " " + a;
    return text;
}

// Ties a posix_spawn_file_actions_t to a scope so every return path destroys it; copying is
// deleted because two copies would destroy it twice.
class SpawnActions {
public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* Get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

// Spawns the program; 0 (and the failure logged) when it cannot start.
pid_t Spawn(const std::string& program, const std::vector<std::string>& args, SpawnActions& actions,
            const posix_spawnattr_t* attributes = nullptr) {
    // argv[0] is the program, then the arguments, then the null terminator posix_spawn needs,
    // hence room for size + 2; the pointers stay valid because the caller's strings outlive the
    // spawn call.
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // An empty program is refused with ENOENT before anything is spawned; a name without "/" is
    // searched in PATH, any name with "/" is taken as a path.
    int rc =
        program.empty() ? ENOENT
        : program.find('/') == std::string::npos
            ? posix_spawnp(&pid, program.c_str(), actions.Get(), attributes, argv.data(), environ)
            : posix_spawn(&pid, program.c_str(), actions.Get(), attributes, argv.data(), environ);
    if (rc != 0) {
        // posix_spawn reports its error as the result rather than in errno, so rc is the value
        // strerror turns into text.
        DefaultLogger().Log(1, "Cannot start application " + CommandText(program, args) + " (" +
                                   std::strerror(rc) + ")");
        // No child has pid 0, so 0 serves as the failure result.
        return 0;
    }
    return pid;
}

// Blocks until the child ends, retrying when a signal interrupts waitpid; -1 on any other waitpid
// failure. A normal exit gives its status, a kill by signal 128 + the signal, so SIGKILL (9) gives
// 137.
int WaitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// The same mapping as WaitFor, for a status WaitUntil has already collected.
int ExitCodeOf(int status) {
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// Stands for the wait status of a child that someone else reaped.
constexpr int GoneStatus = -1;

// Waits until the child ends or the deadline passes; true when it ended (status filled).
// A process file descriptor lets poll() wait on the child without a polling loop.
bool WaitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline, int& status) {
    // Gives -1 on kernels without pidfd_open, which sends the loop to the sleeping branch.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    for (;;) {
        // WNOHANG returns 0 while the child runs and its pid once it has ended and been reaped.
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        // ECHILD means the pid is no longer a child of this process to wait for, so it is treated
        // as ended.
        if (done < 0 && errno == ECHILD) {
            status = GoneStatus; // reaped elsewhere: it has ended, how is unknown
            done = pid;
        }
        // Errors other than EINTR end the wait with false, which makes the caller kill and wait as
        // at the deadline.
        if (done == pid || (done < 0 && errno != EINTR)) {
            if (pidfd >= 0)
                ::close(pidfd);
            return done == pid;
        }
        // The remaining time is rounded down to milliseconds; at zero or below the wait gives up.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            if (pidfd >= 0)
                ::close(pidfd);
            return false;
        }
        // poll wakes when the child exits or the time runs out, capped at 60000 ms to fit its int
        // timeout; either way the next waitpid, not poll's result, decides.
        if (pidfd >= 0) {
            pollfd item{pidfd, POLLIN, 0};
            ::poll(&item, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
        } else {
            // Kernels without process descriptors: check a few times a second.
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(20)));
        }
    }
}

} // namespace

TRunOutcome RunAndWaitWithin(const std::string& program, const std::vector<std::string>& args,
                             const TRunOptions& options) {
    TRunOutcome outcome;
    SpawnActions actions;
    // Actions run in the child in the order added: standard input, then the output file, then the
    // chdir, so a relative OutputFile is opened in the caller's folder.
    posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!options.OutputFile.empty()) {
        posix_spawn_file_actions_addopen(actions.Get(), STDOUT_FILENO, options.OutputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0644);
        // Added after the open, so standard error shares standard output's open file and offset
        // and both append to the same file.
        posix_spawn_file_actions_adddup2(actions.Get(), STDOUT_FILENO, STDERR_FILENO);
    }
    if (!options.WorkingFolder.empty())
        posix_spawn_file_actions_addchdir_np(actions.Get(), options.WorkingFolder.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Zero or a negative limit means no limit and no process group of its own.
    const bool limited = options.TimeLimit.count() > 0;
    if (limited) {
        // Group 0 makes the child's group id equal to its pid, so kill(-pid) reaches the child and
        // everything it started in that group.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    // Taken before the spawn, so the time the spawn takes counts against the limit.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = Spawn(program, args, actions, &attributes);
    posix_spawnattr_destroy(&attributes);
    // Started stays false and ExitCode keeps its -1 default.
    if (pid == 0)
        return outcome;
    outcome.Started = true;
    if (!limited) {
        outcome.ExitCode = WaitFor(pid);
        return outcome;
    }
    int status = 0;
    if (WaitUntil(pid, start + options.TimeLimit, status)) {
        // A child reaped elsewhere ended in an unknown way, so it reports -1.
        outcome.ExitCode = status == GoneStatus ? -1 : ExitCodeOf(status);
        return outcome;
    }
    ::kill(-pid, SIGKILL); // before reaping, so the group id cannot have been reused
    outcome.TimedOut = true;
    // Collects the killed child, normally giving 137.
    outcome.ExitCode = WaitFor(pid);
    // A limit of 30000 ms is logged as "30 s", one of 1500 ms as "1500 ms".
    const auto ms = options.TimeLimit.count();
    DefaultLogger().Log(
        1, "Application " + CommandText(program, args) + " killed at its time limit of " +
               (ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms"));
    return outcome;
}

pid_t StartProcess(const std::string& program, const std::vector<std::string>& args) {
    SpawnActions actions;
    // No file actions: the child shares the caller's standard streams and folder.
    pid_t pid = Spawn(program, args, actions);
    if (pid > 0)
        std::thread([pid] { WaitFor(pid); }).detach(); // no zombie is left behind
    return pid;
}

// Only standard input is redirected; output goes to the caller's streams. -1 comes both from a
// failed start and from a failed waitpid.
int RunHiddenAndWait(const std::string& program, const std::vector<std::string>& args,
                     const std::string& workingFolder) {
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.Get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (!workingFolder.empty())
        posix_spawn_file_actions_addchdir_np(actions.Get(), workingFolder.c_str());
    pid_t pid = Spawn(program, args, actions);
    if (pid == 0)
        return -1;
    return WaitFor(pid);
}

// Opens nothing: it always logs and returns SeErrNoAssoc.
int ShellExecuteFile(const std::string& file, const std::string& parameters) {
    DefaultLogger().Log(1, "Cannot open " + file + (parameters.empty() ? "" : " " + parameters) +
                               ": no associated application on this system");
    return SeErrNoAssoc;
}

bool IsWindowsVistaOrLater() { return true; }

} // namespace eqir
