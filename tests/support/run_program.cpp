#include "support/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace eqir::test {

namespace {

// Starts the program with the file actions (which it consumes); the pid, or -1.
pid_t Start(std::vector<std::string>& args, posix_spawn_file_actions_t& actions) {
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int WaitExit(pid_t pid) {
    if (pid < 0)
        return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

int RunProgram(std::vector<std::string> args, const std::string& output, bool withErrors) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (withErrors)
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    return WaitExit(Start(args, actions));
}

std::string ProgramOutput(std::vector<std::string> args) {
    std::string out;
    RunProgramOutput(std::move(args), out);
    return out;
}

int RunProgramOutput(std::vector<std::string> args, std::string& out) {
    out.clear();
    int fds[2];
    // Close-on-exec: programs other threads start meanwhile must not hold the pipe open.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const pid_t pid = Start(args, actions);
    ::close(fds[1]);
    // Read while the program runs, so a long output cannot fill the pipe.
    char buf[4096];
    ssize_t n;
    while (pid >= 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    return WaitExit(pid);
}

} // namespace eqir::test
